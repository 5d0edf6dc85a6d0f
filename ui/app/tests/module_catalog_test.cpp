// The module catalog and the state of its entries: demo states read from the
// user's registry (whatever a value holds), the real module's state from the
// service's list, and the actions on both kinds as the marketplace starts
// them: install, on and off, uninstall after its question, and their
// outcomes on the registry, the service and the page shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/sim_registry.h"
#include "ui/app/tests/support/module_harness.h"
#include "ui/dialogs/confirm.h"

namespace {

// Asks the registry itself and not ReadDemoState, so a test sees the raw bits that an action
// wrote. RRF_RT_REG_DWORD makes the call fail for a value of another type, and a missing value
// fails too; the caller may use `value` only after true.
bool ReadDemoValue(const wchar_t* id, DWORD& value) {
    DWORD size = sizeof value;
    return RegGetValueW(HKEY_CURRENT_USER, kMarketDemoKey, id, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
           ERROR_SUCCESS;
}

class ModuleCatalogTest : public ModulesTest {};

TEST_F(ModuleCatalogTest, TheCatalogHoldsTheRealModuleFirstAndFourDemos) {
    const auto& catalog = ModuleCatalog();
    // An ASSERT, because the loop below indexes `ids` by the catalog's size: a sixth entry would
    // read past the array.
    ASSERT_EQ(catalog.size(), 5u);
    const wchar_t* ids[] = {L"lan-messages", L"netmap", L"hwaudit", L"schedule", L"traffic"};
    for (size_t i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(std::wstring(catalog[i].id), ids[i]);
        // Index 0 is the one entry that the service runs; the demos follow it, so the position
        // alone decides the flag here.
        EXPECT_EQ(catalog[i].demo, i != 0);
        // Compares addresses, not contents: the lookup has to hand back the catalog's own entry
        // and not a copy of it.
        EXPECT_EQ(FindCatalogItem(ids[i]), &catalog[i]);
    }
    EXPECT_EQ(FindCatalogItem(L"LAN-MESSAGES"), nullptr) << "ids compare exactly";
    // The shipped module keeps its history: the card does not claim otherwise.
    for (const wchar_t* feature : catalog[0].features)
        EXPECT_EQ(std::wstring(feature).find(L"not stored"), std::wstring::npos);
}

// Bit 2 means installed and bit 4 means enabled, each read on its own: 6 gives both, 4 gives
// enabled without installed, and 0xF9 in the lowest byte (1111 1001) has just these two bits
// clear. A value of another type or length reads as neither, even when its first byte is 6.
TEST_F(ModuleCatalogTest, ADemoStateReadsOnlyTheBitsOfADword) {
    struct Case {
        const char* what;
        DWORD type;
        std::vector<uint8_t> bytes;
        bool installed, enabled;
    } cases[] = {
        {"installed and on", REG_DWORD, {6, 0, 0, 0}, true, true},
        {"installed, off", REG_DWORD, {2, 0, 0, 0}, true, false},
        {"on without installed", REG_DWORD, {4, 0, 0, 0}, false, true},
        {"other bits only", REG_DWORD, {0xF9, 0xFF, 0xFF, 0xFF}, false, false},
        {"every bit", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, true, true},
        {"a text", REG_SZ, {'6', 0, 0, 0}, false, false},
        {"a binary of a dword's size", REG_BINARY, {6, 0, 0, 0}, false, false},
        {"a quadword", REG_QWORD, {6, 0, 0, 0, 0, 0, 0, 0}, false, false},
        {"too short", REG_DWORD, {6}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The value is written behind the program's back, so a state remembered from the case
        // before has to be dropped first, or it could be read again.
        ResetDemoStateCache();
        // Type and length go in exactly as the case gives them, which is how a REG_DWORD of a
        // single byte comes about. Each case overwrites the one before under the same name.
        RegSetKeyValueW(HKEY_CURRENT_USER, kMarketDemoKey, L"netmap", c.type, c.bytes.data(),
                        static_cast<DWORD>(c.bytes.size()));
        const DemoModuleState s = ReadDemoState(L"netmap");
        EXPECT_EQ(s.installed, c.installed);
        EXPECT_EQ(s.enabled, c.enabled);
    }
    ResetDemoStateCache();
    EXPECT_FALSE(ReadDemoState(L"traffic").installed) << "a missing value";
}

TEST_F(ModuleCatalogTest, AnIdOutsideTheCatalogIsNeverInstalledAndItsActionsDoNothing) {
    // The service's list carries the fields of a module "other", switched on and approved. That
    // must not be enough: an id counts only when the catalog has it.
    StartWithModules(ChatModuleJson(R"("id":"other","enabled":true,"approved_version":"1")"));
    // An unknown id, an empty one, and one that differs from "netmap" only in its capital letter.
    for (const wchar_t* id : {L"other", L"", L"Netmap"}) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(id)));
        EXPECT_FALSE(IsModuleInstalled(*app_, id));
        EXPECT_FALSE(IsModuleEnabled(*app_, id));
        InstallModule(*app_, id);
        SetModuleOn(*app_, id, true);
        app_->UninstallModule(id);
        Pump();
        // Neither an approval nor the uninstall question may open for such an id.
        EXPECT_EQ(app_->dialog, nullptr);
        EXPECT_FALSE(app_->view.bannerVisible);
        EXPECT_EQ(app_->page, kPageOverview);
    }
    // Lets a request that was started after all reach the service before it is counted; without
    // this the count could be 0 merely because it was taken too early.
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_module"), 0u);
}

TEST_F(ModuleCatalogTest, ADemoIsInstalledOnTurnedOffAndUninstalledInTheRegistry) {
    // Enabled without installed: offered again, and installing writes both.
    RegSetKeyValueW(HKEY_CURRENT_USER, kMarketDemoKey, L"schedule", REG_DWORD, "\x04\0\0\0", 4);
    StartWithModules("");
    EXPECT_FALSE(IsModuleInstalled(*app_, L"schedule"));
    EXPECT_TRUE(IsModuleEnabled(*app_, L"schedule"));

    // The registry holds 4 at this point; installing adds the missing bit, 4 + 2 = 6, and opens
    // the module's page.
    InstallModule(*app_, L"schedule");
    DWORD value = 0;
    ASSERT_TRUE(ReadDemoValue(L"schedule", value));
    EXPECT_EQ(value, 6u);
    EXPECT_EQ(app_->view.bannerKind, 1u);
    EXPECT_EQ(app_->view.bannerTitle, L"Time rules was installed (demo).");
    EXPECT_EQ(app_->page, kPageModule);
    EXPECT_EQ(app_->modulePage, L"schedule");

    SetModuleOn(*app_, L"schedule", false);
    ASSERT_TRUE(ReadDemoValue(L"schedule", value));
    // Turning off clears the enabled bit alone, 6 - 4 = 2, so the demo stays installed.
    EXPECT_EQ(value, 2u);
    EXPECT_TRUE(IsModuleInstalled(*app_, L"schedule"));
    EXPECT_FALSE(IsModuleEnabled(*app_, L"schedule"));

    // A page whose module was turned off gives way to the marketplace.
    Frame();
    // Holds only once a frame has run after the module was turned off.
    EXPECT_EQ(app_->page, kPageMarket);

    // Uninstalled from its own page: back to the marketplace's grid.
    SetModuleOn(*app_, L"schedule", true);
    OpenModulePage(*app_, L"schedule");
    // Set by hand so that the check after the uninstall can tell a cleared detail view from one
    // that was never open.
    app_->marketDetail = L"schedule";
    // Opens the question and changes nothing yet; the registry is written when the dialog is
    // confirmed.
    app_->UninstallModule(L"schedule");
    const ConfirmSpec* spec = ConfirmSpecOf(app_->dialog.get());
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->title, L"Uninstall Time rules?");
    EXPECT_EQ(spec->confirmDelay, 1500u);
    Confirm(1500);
    // The read has to succeed: uninstalling leaves the value in place with 0 in it and does not
    // delete it.
    ASSERT_TRUE(ReadDemoValue(L"schedule", value));
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(app_->page, kPageMarket);
    EXPECT_TRUE(app_->marketDetail.empty());
    EXPECT_EQ(service_->Count("set_module"), 0u) << "a demo never reaches the service";

    // Uninstalled from the marketplace's detail view: the view stays.
    InstallModule(*app_, L"traffic");
    // Installing opened the module's own page, so the test goes back to the marketplace before it
    // uninstalls from there.
    app_->SetPage(kPageMarket);
    app_->marketDetail = L"traffic";
    app_->UninstallModule(L"traffic");
    Confirm(1500);
    EXPECT_EQ(app_->page, kPageMarket);
    EXPECT_EQ(app_->marketDetail, L"traffic");
    EXPECT_FALSE(IsModuleInstalled(*app_, L"traffic"));
}

TEST_F(ModuleCatalogTest, AnUninstallThatIsNotConfirmedInTimeChangesNothing) {
    StartWithModules("");
    InstallModule(*app_, L"hwaudit");
    app_->UninstallModule(L"hwaudit");
    Confirm(1000);  // not armed: the Tab reaches Cancel
    // The dialog closes on Cancel as well, so its absence proves nothing about the outcome; the
    // installed state in the next check does.
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_TRUE(IsModuleInstalled(*app_, L"hwaudit"));
}

// An approved version makes the module installed. It counts as enabled when "enabled" is set and
// no new approval is needed, whether or not it is installed, as the last case shows.
TEST_F(ModuleCatalogTest, TheRealModuleFollowsTheServicesList) {
    struct Case {
        const char* what;
        std::string fields;
        bool installed, enabled;
    } cases[] = {
        {"not added", "", false, false},
        {"added, off", R"("approved_version":"1.2.2")", true, false},
        {"added, on", R"("approved_version":"1.2.2","enabled":true)", true, true},
        {"on, but its permissions changed", R"("approved_version":"1.2.2","enabled":true,"needs_approval":true)",
         true, false},
        {"on without an entry", R"("enabled":true)", false, true},
    };
    StartWithModules(ChatModuleJson());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetModules(ChatModuleJson(c.fields));
        // The states come from the list last received, so each case has to wait for its own list,
        // or it would be judged by the one before.
        ASSERT_TRUE(ReloadModules());
        EXPECT_EQ(IsModuleInstalled(*app_, kChatModuleId), c.installed);
        EXPECT_EQ(IsModuleEnabled(*app_, kChatModuleId), c.enabled);
    }
}

TEST_F(ModuleCatalogTest, BeforeTheServicesListTheRealModuleCannotBeInstalled) {
    StartWithModules(ChatModuleJson());
    app_->modules = ModuleListState();  // as before the first reply
    EXPECT_FALSE(IsModuleInstalled(*app_, kChatModuleId));
    // With no entry to show permissions from, installing ends in an error banner and not in the
    // approval dialog.
    InstallModule(*app_, kChatModuleId);
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(app_->view.bannerKind, 3u);
    EXPECT_EQ(app_->view.bannerTitle, L"The change was not applied.");
    EXPECT_EQ(app_->view.bannerText, L"The Brackmoor service is not available.");
}

TEST_F(ModuleCatalogTest, TurningOnAsksUnlessTheSameModuleWasApprovedBefore) {
    // An approved version alone does not suffice: "needs_approval" forces the question although
    // "enabled" is already true.
    StartWithModules(ChatModuleJson(R"("approved_version":"1.2.2","needs_approval":true,"enabled":true)"));
    SetModuleOn(*app_, kChatModuleId, true);
    ASSERT_NE(app_->dialog, nullptr) << "the approval opens instead of a change";
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_module"), 0u);
    // Drops the approval unanswered, so that the check for no dialog below speaks of the second
    // attempt alone.
    app_->dialog.reset();

    // Approved and unchanged: on again at once, with its own grant.
    SetModules(ChatModuleJson(R"("approved_version":"1.2.2")"));
    ASSERT_TRUE(ReloadModules());
    SetModuleOn(*app_, kChatModuleId, true);
    EXPECT_EQ(app_->dialog, nullptr);
    ASSERT_TRUE(Until([&] { return service_->Count("set_module") == 1; }));
    // SetModuleOn is given no grant; the one sent is taken from the module's entry in the list.
    EXPECT_EQ(service_->Last("set_module").Dump(),
              R"({"cmd":"set_module","id":"lan-messages","enabled":true,"grant":"grant-1"})");

    // Off, and uninstalled after its question.
    ASSERT_TRUE(Until([&] { return app_->modules.changingId.empty(); }));
    SetModuleOn(*app_, kChatModuleId, false);
    ASSERT_TRUE(Until([&] { return service_->Count("set_module") == 2; }));
    EXPECT_EQ(service_->Last("set_module").Dump(),
              R"({"cmd":"set_module","id":"lan-messages","enabled":false,"grant":""})");
    ASSERT_TRUE(Until([&] { return app_->modules.changingId.empty(); }));
    ASSERT_TRUE(Settle());
    app_->UninstallModule(kChatModuleId);
    Confirm(1500);
    ASSERT_TRUE(Until([&] { return service_->Count("set_module") == 3; }));
    // Removing is sent as turning off with "remove" added, and with an empty grant as for any
    // turning off.
    EXPECT_EQ(service_->Last("set_module").Dump(),
              R"({"cmd":"set_module","id":"lan-messages","enabled":false,"grant":"","remove":true})");
}

TEST_F(ModuleCatalogTest, OpeningTheChatReadsItsOpenConversation) {
    StartWithModules("");
    app_->chat.selected = L"AAAA";
    app_->chat.unread[L"AAAA"] = 3;
    app_->chat.unread[L"BBBB"] = 2;
    OpenModulePage(*app_, kChatModuleId);
    EXPECT_EQ(app_->page, kPageModule);
    EXPECT_EQ(app_->modulePage, L"lan-messages");
    // Only the selected conversation becomes read on opening; BBBB keeps its 2 unread messages
    // until it is selected itself.
    EXPECT_EQ(app_->chat.unread[L"AAAA"], 0);
    EXPECT_EQ(app_->chat.unread[L"BBBB"], 2);
    EXPECT_TRUE(app_->chatScrollToEnd);
}

TEST_F(ModuleCatalogTest, OnlyTheShippedModulesOwnTextsAreTranslated) {
    StartWithModules("");
    CurrentLanguage = FindLanguage(L"de");
    // Stops here when German is not found, since the checks below need a language whose texts
    // differ from the English ones.
    ASSERT_GT(CurrentLanguage, 0);
    EXPECT_NE(TranslateModuleText(L"LAN Chat"), L"LAN Chat");
    EXPECT_NE(TranslateModuleText(L"sending and receiving messages of your groups"),
              L"sending and receiving messages of your groups");
    // One small letter apart from "LAN Chat": the text has to match exactly, or it is passed
    // through unchanged.
    EXPECT_EQ(TranslateModuleText(L"LAN chat"), L"LAN chat");
    EXPECT_EQ(TranslateModuleText(L"Network map"), L"Network map") << "a catalog name, not a module's own";
}

}  // namespace
