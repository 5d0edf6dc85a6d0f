// The question before a module is turned on: the lists it shows for what the
// module declares, its Turn on button armed only after 1.5 s and never for an
// unverified file, and the grant it sends, as a person answers it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/app/tests/support/module_harness.h"
#include "ui/dialogs/module_approval.h"

namespace {

// Drives the approval dialog in a simulated app and reads the outcome from the commands a fake
// service received. A test starts the app with a module, opens the dialog, moves the clock short
// of or past the arming delay, then presses a button or key. The row texts are checked apart from
// this, by plain calls on modules built by hand. The button ids must match those the dialog itself
// uses.
const uint64_t kTurnOn = CombineId(Ui::Id("dlg.module"), 1);
const uint64_t kCancel = CombineId(Ui::Id("dlg.module"), 2);

class ModuleApproval : public ModulesTest {
protected:
    // The approval of the module the service now reports.
    void Open(const std::string& fields = "") {
        // The extra JSON members override or extend the module's description, for example with
        // another grant. The app has to reload it before the dialog opens, or the dialog would
        // show the earlier state.
        SetModules(ChatModuleJson(fields));
        ASSERT_TRUE(ReloadModules());
        InstallModule(*app_, kChatModuleId);
        ASSERT_NE(app_->dialog, nullptr);
        Frame();
    }
    // Lets pending work finish before counting, so that 0 means nothing was sent rather than not
    // sent yet.
    size_t Sent() {
        EXPECT_TRUE(Settle());
        return service_->Count("set_module");
    }
};

TEST(ModuleApprovalRows, WhatTheModuleMayDoFollowsItsDeclaration) {
    // This test has no fixture to set the language, so it does so itself.
    CurrentLanguage = 0;
    const std::wstring nothingElse =
        L"Nothing else: it cannot change rules or settings, turn protection off, or reach the internet.";
    ModuleItem bare;
    bare.name = L"LAN Chat";
    EXPECT_EQ(ModuleMayDoRows(bare), std::vector<std::wstring>{nothingElse});
    EXPECT_EQ(ModuleAddsRows(bare).size(), 4u);

    ModuleItem item;
    item.name = L"Chat \"x\" %s";
    item.permissions = {L"status.read", L"events.read", L"notify", L"files.write"};
    // 6 is TCP and 17 is UDP. The direction picks the wording: "in" receives on a port, "out"
    // sends to a port, "both" sends and receives on it.
    item.network = {{L"in", L"local", L"talking", 6, 80},
                    {L"out", L"local", L"sending and receiving messages of your groups", 17, 47652},
                    {L"both", L"local", L"%s%n", 17, 9}};
    // Permissions come first, then network entries, both in declared order, and the closing limit
    // last. An unknown permission is listed by its raw id instead of being dropped.
    const std::vector<std::wstring> expected = {
        L"Find out whether Brackmoor protection is on, and the Brackmoor version.",
        L"Read the list of blocked connections (program, address, port).",
        L"Show notifications at the clock, marked with its name.",
        L"A permission this version of Brackmoor does not know: files.write",
        L"Receive TCP on port 80, only from the local network \u2013 talking.",
        L"Send UDP to port 47652, only in the local network \u2013 sending and receiving messages of your groups.",
        // The service's texts are data, never a format.
        L"Send and receive UDP on port 9, only in the local network \u2013 %s%n.",
        nothingElse};
    EXPECT_EQ(ModuleMayDoRows(item), expected);
    EXPECT_EQ(ModuleAddsRows(item)[0],
              L"Allow rules \u201EModule: Chat \"x\" %s\u201C for this program and its port only.");
}

TEST_F(ModuleApproval, TurnOnArmsAfterItsDelayAndSendsTheGrantShown) {
    StartWithModules(ChatModuleJson());
    Open();
    Press(kTurnOn);
    EXPECT_NE(app_->dialog, nullptr) << "not armed yet";
    Advance(1400);
    Press(kTurnOn);
    EXPECT_NE(app_->dialog, nullptr) << "not armed yet";
    EXPECT_EQ(Sent(), 0u);

    // 1400 + 100 = 1500 ms, the moment the button arms. The two earlier presses were dropped, not
    // queued.
    Advance(100);
    Press(kTurnOn);
    ASSERT_TRUE(Until([&] { return service_->Count("set_module") == 1; }));
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(service_->Last("set_module").Dump(),
              R"({"cmd":"set_module","id":"lan-messages","enabled":true,"grant":"grant-1"})");
    // The banner is read only once changingId is empty again, which marks the change as finished.
    ASSERT_TRUE(Until([&] { return app_->modules.changingId.empty(); }));
    EXPECT_EQ(app_->view.bannerTitle, L"The module is on. It starts for every user who signs in to this computer.");
}

TEST_F(ModuleApproval, TheGrantIsTheOneShownEvenWhenTheModuleChangesMeanwhile) {
    StartWithModules(ChatModuleJson());
    Open();
    // The app now knows grant-2 while the open dialog still shows what came with grant-1. Sending
    // the newer grant would approve something the person has not seen.
    SetModules(ChatModuleJson(R"("grant":"grant-2")"));
    ASSERT_TRUE(ReloadModules());
    SetModuleReply(R"({"ok":false,"error":"The module's permissions differ from what was shown - please look at them again."})");
    Advance(1500);
    Press(kTurnOn);
    ASSERT_TRUE(Until([&] { return service_->Count("set_module") == 1; }));
    EXPECT_EQ(service_->Last("set_module").Get("grant").AsWString(), L"grant-1");
    ASSERT_TRUE(Until([&] { return app_->modules.changingId.empty(); }));
    EXPECT_EQ(app_->view.bannerKind, 3u);
    EXPECT_EQ(app_->view.bannerTitle, L"The service rejected the change.");
}

TEST_F(ModuleApproval, AnUnverifiedModuleCannotBeTurnedOn) {
    StartWithModules(ChatModuleJson());
    Open(R"("verified":false,"problem":"The file is not the one shipped with this version.")");
    // Far beyond the 1500 ms delay, so it is the failed verification that holds the button back,
    // for the mouse and for Enter.
    Advance(5000);
    Press(kTurnOn);
    Key(VK_RETURN);
    EXPECT_NE(app_->dialog, nullptr);
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(ModuleApproval, CancelAndEscapeSendNothing) {
    StartWithModules(ChatModuleJson());
    Open();
    // Past the arming delay, so the missing command is due to Escape and not to a button still
    // waiting.
    Advance(2000);
    Key(VK_ESCAPE);
    EXPECT_EQ(app_->dialog, nullptr);
    Open();
    // The focus starts on Cancel: Enter there is no approval.
    Advance(2000);
    Key(VK_RETURN);
    EXPECT_EQ(app_->dialog, nullptr);
    Open();
    // Pressed without any wait: the delay holds back Turn on, not Cancel. The count that follows
    // covers all three dialogs.
    Press(kCancel);
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(Sent(), 0u);
}

}  // namespace
