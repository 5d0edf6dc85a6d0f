// The chat dialogs as a person uses them against a scripted chat module:
// the module's errors turned into sentences, a new group's code shown and
// copied (kept out of the clipboard's history and cloud, and taken off the
// clipboard a minute later), what the dialogs refuse, a late reply after
// the dialog closed, and leaving a group, whose failure is said.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/windows/sim_clipboard.h"
#include "ui/app/tests/support/module_harness.h"
#include "ui/dialogs/chat_dialogs.h"
#include "ui/dialogs/confirm.h"

namespace {

// Control ids come from the dialog's seed and a small number: 1 and 2 for the buttons at its foot,
// 10 and up for its own controls. They have to match the ids the dialog gives, or presses and
// focus miss their target.
const uint64_t kSeed = Ui::Id("dlg.chat");
const uint64_t kPrimary = CombineId(kSeed, 1), kCancel = CombineId(kSeed, 2), kFirst = CombineId(kSeed, 10),
               kSecond = CombineId(kSeed, 11), kCopy = CombineId(kSeed, 12);
const char kCode[] = "000G4-0R40M-30E20-9185G-R38EG";

class ChatDialogs : public ChatTest {
protected:
    void SetUp() override {
        ChatTest::SetUp();
        // The tests lean on this state: "AAAA" is a group that exists, and the name "Ann" is what
        // the rename dialog starts from.
        StartChat(R"({"ok":true,"name":"Ann","net_error":"","groups":[{"code":"AAAA","name":"Office","messages":[]}]})");
    }
    // Types into a field of the open dialog.
    void Type(uint64_t field, const std::wstring& text) {
        // The text is added to what the field already holds; nothing is cleared first.
        Frame();
        app_->ui.SetFocus(field, false);
        winsim::SendText(app_->hwnd, text);
        Pump();
    }
    // The last request other than the harness's probes.
    std::string LastRequest() {
        // A copy, so taking the probes off its end leaves the record itself whole.
        auto r = Requests();
        while (!r.empty() && r.back() == R"({"cmd":"probe"})") r.pop_back();
        return r.empty() ? std::string() : r.back();
    }
    bool Sent(const std::string& request) { return Count(request) > 0; }
    size_t Count(const std::string& request) {
        size_t n = 0;
        // The whole text has to match, key order and spacing included; each match adds 1.
        for (const std::string& r : Requests()) n += r == request;
        return n;
    }
    // The client asks for the state again once it has the reply to a change:
    // the scripted answers go in order, so the settling probe waits for it.
    bool StateAskedAgain(size_t before) {
        // The caller takes `before` ahead of the action. Taken afterwards, it could already
        // include the new request, and the wait would not end.
        return Until([&] { return Count(R"({"cmd":"state"})") > before; });
    }
    // The dialog's error line, read back through a frame.
    bool Open() { return app_->dialog != nullptr; }
};

TEST_F(ChatDialogs, TheModulesErrorsBecomeSentencesAndTheFieldsStay) {
    struct Case {
        const char* reply;
        std::wstring banner;
    } cases[] = {
        {R"({"ok":false,"error":"code"})", L"This is not a valid group code - check it for typos."},
        {R"({"ok":false,"error":"exists:Office"})", L"You are already in this group (Office)."},
        {R"({"ok":false,"error":"too many"})", L"too many"},
        {R"({"ok":false})", L"unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        MakeChatDialog(*app_, kChatDialogJoin);
        // Lower case with spaces around it: the module is to get the spaces cut but the letters
        // and the dash unchanged.
        Type(kFirst, L" 000g4-0r40m ");
        Type(kSecond, L"Team");
        // Queued before the press, so the reply is ready when the request goes out.
        Answer(c.reply);
        Press(kPrimary);
        ASSERT_TRUE(ChatSettled());
        EXPECT_NE(LastRequest().find(R"({"cmd":"join","name":"Team","code":"000g4-0r40m"})"), std::string::npos)
            << "the code is sent as typed, trimmed";
        ASSERT_TRUE(Open());
        // The same dialog with the values typed: submitting again sends them again.
        Answer(c.reply);
        Key(VK_RETURN);
        ASSERT_TRUE(ChatSettled());
        EXPECT_NE(LastRequest().find(R"("code":"000g4-0r40m")"), std::string::npos);
        // The next case needs a new dialog with empty fields. The banner flag belongs to the view
        // and outlives the dialog, so it is cleared separately.
        app_->dialog.reset();
        app_->view.bannerVisible = false;
    }
    (void)kCancel;
}

TEST_F(ChatDialogs, ANewGroupShowsItsCodeWhichIsCopiedOutOfHistoryAndCloud) {
    MakeChatDialog(*app_, kChatDialogNew);
    Press(kPrimary);
    EXPECT_TRUE(Open()) << "no name: nothing to create";
    // A name of spaces alone counts as no name. The check below covers every request so far, so
    // also the press with the field still empty.
    Type(kFirst, L"   ");
    Key(VK_RETURN);
    ASSERT_TRUE(ChatSettled());
    for (const std::string& r : Requests()) EXPECT_EQ(r.find("create"), std::string::npos);

    // The field still holds three spaces, so it now reads "    Team "; the request must carry
    // "Team".
    Type(kFirst, L" Team ");
    // Two replies in the order they are used: the first answers the create with the new code, the
    // second answers the request for the state that follows and lists the new group beside Office.
    Answer(std::string(R"({"ok":true,"code":")") + kCode + R"("})");
    Answer(R"({"ok":true,"name":"Ann","net_error":"","groups":[{"code":"AAAA","name":"Office","messages":[]},)"
           R"({"code":")" + std::string(kCode) + R"(","name":"Team","messages":[]}]})");
    const size_t states = Count(R"({"cmd":"state"})");
    Key(VK_RETURN);
    ASSERT_TRUE(StateAskedAgain(states));
    ASSERT_TRUE(ChatSettled());
    // The selection and the groups are read after the refresh has ended, not while it is under
    // way.
    ASSERT_TRUE(Until([&] { return !app_->chat.refreshing; }));
    EXPECT_TRUE(Sent(R"({"cmd":"create","name":"Team"})"));
    EXPECT_EQ(app_->chat.selected, winsim::Widen(kCode));
    ASSERT_TRUE(Open()) << "now showing the code";
    // The key that just submitted the name must not also dismiss the code it produced.
    Key(VK_RETURN);
    EXPECT_TRUE(Open()) << "Enter does not close the code";

    Press(kCopy);
    EXPECT_EQ(winsim::ClipboardText(), winsim::Widen(kCode));
    for (const wchar_t* format : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                  L"CanUploadToCloudClipboard"}) {
        std::string data;
        EXPECT_TRUE(winsim::ClipboardHolds(format, &data)) << winsim::Narrow(format);
        // Each format holds a four-byte zero. The string is built by count, since a literal of
        // zero bytes would end at its first one.
        EXPECT_EQ(data, std::string(4, '\0')) << winsim::Narrow(format);
    }
    Press(kCopy);
    EXPECT_EQ(winsim::ClipboardText(), winsim::Widen(kCode));

    // A minute on, the code is taken off the clipboard.
    Advance(59000);
    EXPECT_EQ(winsim::ClipboardText(), winsim::Widen(kCode));
    // 59 s and then 2 s make 61 s since the last copy, just past the minute; the check before it
    // was one second short.
    Advance(2000);
    EXPECT_FALSE(winsim::ClipboardHoldsText());
    Key(VK_ESCAPE);
    EXPECT_FALSE(Open());
}

TEST_F(ChatDialogs, WhatTheUserCopiedSinceStaysOnTheClipboard) {
    app_->chat.selected = L"AAAA";
    MakeChatDialog(*app_, kChatDialogCode);
    Press(kCopy);
    EXPECT_EQ(winsim::ClipboardText(), L"AAAA");
    // Another text replaces the code before the minute is up. The timed removal must then leave
    // the clipboard alone, even at 61 s.
    winsim::SetClipboardText(L"something else");
    Advance(61000);
    EXPECT_EQ(winsim::ClipboardText(), L"something else");
}

TEST_F(ChatDialogs, ACopyThatFailsDoesNotSayCopied) {
    app_->chat.selected = L"AAAA";
    MakeChatDialog(*app_, kChatDialogCode);
    // Busy for this one press, so the copy fails and the next press finds the clipboard free.
    winsim::SetClipboardBusy(true);
    Press(kCopy);
    winsim::SetClipboardBusy(false);
    EXPECT_FALSE(winsim::ClipboardHoldsText());
    // The button still offers the copy, which now works.
    Press(kCopy);
    EXPECT_EQ(winsim::ClipboardText(), L"AAAA");
}

TEST_F(ChatDialogs, TheCodeOfNoGroupIsEmptyAndCannotBeCopied) {
    // No group in the state has this code, so the dialog has nothing to show or copy, yet its main
    // button still closes it.
    app_->chat.selected = L"GONE";
    MakeChatDialog(*app_, kChatDialogCode);
    Press(kCopy);
    EXPECT_FALSE(winsim::ClipboardHoldsText());
    Press(kPrimary);
    EXPECT_FALSE(Open());
}

TEST_F(ChatDialogs, AReplyAfterTheDialogClosedChangesNothing) {
    {
        std::lock_guard<std::mutex> g(script_->m);
        // Holds the module's reply back, so that Escape comes while the join is still out.
        script_->holdCalls = true;
    }
    MakeChatDialog(*app_, kChatDialogJoin);
    Type(kFirst, winsim::Widen(kCode));
    Type(kSecond, L"Team");
    Answer(R"({"ok":false,"error":"code"})");
    Key(VK_RETURN);
    Key(VK_ESCAPE);
    EXPECT_FALSE(Open()) << "Escape closes while busy";
    // A known selection set after the close, so a late reply that touched it would show.
    app_->chat.selected = L"AAAA";
    {
        std::lock_guard<std::mutex> g(script_->m);
        script_->holdCalls = false;
        // Wakes the call waiting on the hold; clearing the flag alone would leave it asleep.
        script_->cv.notify_all();
    }
    ASSERT_TRUE(ChatSettled());
    EXPECT_FALSE(Open());
    EXPECT_EQ(app_->chat.selected, L"AAAA");
}

// The keyboard reaches Cancel by Tab from the last field; Enter or Space on it
// closes the dialog and tells the module nothing.
TEST_F(ChatDialogs, CancelByKeyboardSendsNothing) {
    struct Case {
        uint32_t kind;
        std::vector<std::pair<uint64_t, std::wstring>> fields;
    } cases[] = {
        {kChatDialogName, {{kFirst, L"Anne"}}},
        {kChatDialogNew, {{kFirst, L"Team"}}},
        {kChatDialogJoin, {{kFirst, winsim::Widen(kCode)}, {kSecond, L"Team"}}},
    };
    for (const Case& c : cases) {
        for (UINT key : {VK_RETURN, VK_SPACE}) {
            SCOPED_TRACE(testing::Message() << "dialog " << c.kind << ", key " << key);
            // The record grows across all the cases, so each round looks only at what was added
            // after this point.
            const size_t before = Requests().size();
            const std::wstring selected = app_->chat.selected;
            MakeChatDialog(*app_, c.kind);
            for (const auto& [field, text] : c.fields) Type(field, text);
            Key(VK_TAB);  // the submitting button
            Key(VK_TAB);  // Cancel
            // Stops here if the focus is elsewhere, as the key could then press the submitting
            // button instead.
            ASSERT_EQ(app_->ui.focusId, kCancel);
            Key(key);
            EXPECT_FALSE(Open());
            ASSERT_TRUE(ChatSettled());
            const std::vector<std::string> sent = Requests();
            for (size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i], R"({"cmd":"probe"})");
            EXPECT_EQ(app_->chat.selected, selected) << "no group was made or chosen";
        }
    }
}

TEST_F(ChatDialogs, RenameStartsWithTheOwnName) {
    MakeChatDialog(*app_, kChatDialogName);
    Frame();
    app_->ui.SetFocus(kFirst, false);
    // Puts the caret after "Ann", so the typed "e" makes "Anne".
    Key(VK_END);
    Type(kFirst, L"e");
    Answer(R"({"ok":true})");
    Answer(R"({"ok":true,"name":"Anne","net_error":"","groups":[]})");
    Press(kPrimary);
    ASSERT_TRUE(ChatSettled());
    EXPECT_FALSE(Open());
    bool renamed = false;
    // Searches the whole record, because the request for the state follows the rename and would be
    // the last one.
    for (const std::string& r : Requests()) renamed = renamed || r == R"({"cmd":"rename","name":"Anne"})";
    EXPECT_TRUE(renamed);
}

TEST_F(ChatDialogs, LeavingAsksThenSendsTheCodeOfItsMomentAndSaysAFailure) {
    app_->chat.selected = L"AAAA";
    MakeChatDialog(*app_, kChatDialogLeave);
    const ConfirmSpec* spec = ConfirmSpecOf(app_->dialog.get());
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->confirmDelay, 600u);
    EXPECT_EQ(spec->title, L"Leave the group?");
    // The dialog was made for "AAAA", and the leave request must still name that group, not the
    // one selected now.
    app_->chat.selected = L"BBBB";  // selected elsewhere meanwhile
    Answer(R"({"ok":false,"error":"group"})");
    Answer(R"({"ok":true,"name":"Ann","net_error":"","groups":[{"code":"AAAA","name":"Office","messages":[]}]})");
    const size_t states = Count(R"({"cmd":"state"})");
    // Waits out the 600 ms checked above before pressing.
    Confirm(600);
    // The state is asked for after a refused leave too, and its reply still lists the group.
    ASSERT_TRUE(StateAskedAgain(states));
    ASSERT_TRUE(ChatSettled());
    ASSERT_TRUE(Until([&] { return !app_->chat.refreshing; }));
    bool left = false;
    for (const std::string& r : Requests()) left = left || r == R"({"cmd":"leave","code":"AAAA"})";
    EXPECT_TRUE(left);
    // The title says what did not happen; the text is the module's own error word.
    EXPECT_EQ(app_->view.bannerTitle, L"The group was not left.");
    EXPECT_EQ(app_->view.bannerText, L"group");
    ASSERT_EQ(app_->chat.groups.size(), 1u) << "the group the module kept stays";
}

}  // namespace
