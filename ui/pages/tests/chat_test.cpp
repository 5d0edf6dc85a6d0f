// The chat page and its state: what a state reply of the module becomes
// (within the page's limits, whatever the module sends), sending from the
// composer with its 1,200-byte limit and a failed send that gives the text
// back, the group list that scrolls to every group, unread counts, the
// times of messages, and the cards while the module is off or not yet read.
#include <gtest/gtest.h>

#include <string>

#include "ui/app/chat_backend.h"
#include "ui/app/tests/support/module_harness.h"
#include "ui/pages/chat.h"

namespace {

std::string Group(const std::string& code, const std::string& name, const std::string& messages = "") {
    return R"({"code":")" + code + R"(","name":")" + name + R"(","messages":[)" + messages + "]}";
}

std::string Message(int i, bool mine = false) {
    return R"({"id":"m)" + std::to_string(i) + R"(","from":"Eva","text":"text )" + std::to_string(i) +
           R"(","ts":1700000000000,"mine":)" + (mine ? "true" : "false") + "}";
}

std::string State(const std::string& groups, const std::string& name = "Ann") {
    return R"({"ok":true,"name":")" + name + R"(","net_error":"","groups":[)" + groups + "]}";
}

class ChatPage : public ChatTest {
protected:
    // The composer holds `text`; Send pressed, then Enter in the composer.
    // How many "send" requests went out.
    size_t TrySend(const std::wstring& text) {
        // ChatSend empties the composer as it sends, so after a Send that worked the Enter below
        // meets an empty text and adds nothing: a sendable text gives 1. A text that cannot go
        // gets both tries, which must give 0.
        app_->chat.composeText = text;
        const size_t before = Sends();
        Press(Ui::Id("chat.send"));
        Frame();
        app_->ui.SetFocus(Ui::Id("chat.compose"), false);
        Key(VK_RETURN);
        Pump();
        EXPECT_TRUE(ChatSettled());
        return Sends() - before;
    }
    size_t Sends() {
        size_t n = 0;
        for (const std::string& r : Requests()) n += r.find(R"("cmd":"send")") != std::string::npos;
        return n;
    }
};

TEST_F(ChatPage, AStateReplyIsKeptWithinThePagesLimits) {
    std::string groups;
    for (int g = 0; g < 70; ++g) groups += (g ? "," : "") + Group("C" + std::to_string(g), "G" + std::to_string(g));
    std::string many;
    for (int i = 0; i < 800; ++i) many += (i ? "," : "") + Message(i);
    // BIG goes in front so that the cut in the number of groups cannot remove it: 1 + 70 = 71 are
    // sent, 64 stay.
    groups = Group("BIG", std::string(100, 'n'), many) + "," + groups;
    StartChat(State(groups, std::string(80, 'a')));
    ASSERT_EQ(app_->chat.groups.size(), 64u);
    EXPECT_EQ(app_->chat.groups[0].name.size(), 64u);
    EXPECT_EQ(app_->chat.displayName.size(), 64u);
    const auto& messages = app_->chat.groups[0].messages;
    ASSERT_EQ(messages.size(), 500u);
    // Messages are cut at the old end: of m0 to m799 the last 500 stay, and 800 - 500 = 300 makes
    // m300 the first.
    EXPECT_EQ(messages.front().id, L"m300");
    EXPECT_EQ(messages.back().id, L"m799");
    EXPECT_EQ(app_->chat.selected, L"BIG") << "the first group";
}

TEST_F(ChatPage, HostileStateMembersGiveEmptyValues) {
    // A member of the wrong type is replaced by its empty value and its owner is kept, so both
    // groups still arrive. The string "9" as a time gives 0, not 9, and a 1 for "mine" does not
    // count as true.
    StartChat(R"({"ok":true,"name":7,"net_error":[1],"groups":[{"code":5,"name":null,"messages":{"a":1}},)"
              R"({"code":"OK","name":"Fine","messages":[{"id":{"x":1},"ts":"9","mine":1,"delivered":[3,"Bo"]}]}]})");
    ASSERT_EQ(app_->chat.groups.size(), 2u);
    EXPECT_EQ(app_->chat.displayName, L"");
    EXPECT_EQ(app_->chat.netError, L"");
    EXPECT_EQ(app_->chat.groups[0].code, L"");
    EXPECT_TRUE(app_->chat.groups[0].messages.empty());
    const ChatMessageItem& m = app_->chat.groups[1].messages[0];
    EXPECT_EQ(m.id, L"");
    EXPECT_EQ(m.ts, 0);
    EXPECT_FALSE(m.mine);
    EXPECT_EQ(m.delivered, (std::vector<std::wstring>{L"", L"Bo"}));
    Frame();  // and the page draws it
}

TEST_F(ChatPage, ASelectedGroupThatVanishedGivesWayToTheFirst) {
    StartChat(State(Group("A", "Alpha") + "," + Group("B", "Beta")));
    app_->chat.selected = L"B";
    Answer(State(Group("A", "Alpha")));
    app_->ChatRefresh();
    ASSERT_TRUE(ChatSettled());
    EXPECT_EQ(app_->chat.selected, L"A");
    Answer(State(""));
    app_->ChatRefresh();
    ASSERT_TRUE(ChatSettled());
    EXPECT_EQ(app_->chat.selected, L"");
    Frame();
}

TEST_F(ChatPage, OneStateRequestAtATime) {
    StartChat(State(Group("A", "Alpha")));
    const size_t before = Requests().size();
    Answer(State(Group("A", "Alpha")));
    // No Pump runs between the calls, so the second and third come while the first request is
    // still out; three states alone would already exceed before + 2.
    app_->ChatRefresh();
    app_->ChatRefresh();
    app_->ChatRefresh();
    ASSERT_TRUE(ChatSettled());
    EXPECT_EQ(Requests().size(), before + 2) << "one state, then the probe";
}

TEST_F(ChatPage, SendTakesTheTrimmedComposerToTheOpenGroup) {
    StartChat(State(Group("A", "Alpha")));
    Answer(R"({"ok":true,"id":"0011"})");
    EXPECT_EQ(TrySend(L"  hello \t\r\n"), 1u);
    bool found = false;
    for (const std::string& r : Requests()) found = found || r == R"({"cmd":"send","code":"A","text":"hello"})";
    EXPECT_TRUE(found);
    EXPECT_EQ(app_->chat.composeText, L"") << "shown when the module streams it back";
}

TEST_F(ChatPage, AFailedSendGivesTheTextBackWithABanner) {
    StartChat(State(Group("A", "Alpha")));
    Answer("", false, kInvalidChatResponse);
    app_->chat.composeText = L"hello";
    app_->ChatSend();
    // Checked before ChatSettled lets the failed answer in: the composer is emptied on sending,
    // and the failure then puts the text back.
    EXPECT_EQ(app_->chat.composeText, L"");
    ASSERT_TRUE(ChatSettled());
    EXPECT_EQ(app_->chat.composeText, L"hello");
    EXPECT_TRUE(app_->view.bannerVisible);
    EXPECT_EQ(app_->view.bannerKind, 3u);
    EXPECT_EQ(app_->view.bannerTitle, L"The message was not sent.");
    EXPECT_EQ(app_->view.bannerText, kInvalidChatResponse);
    EXPECT_FALSE(app_->view.bannerAutoHide);
}

TEST_F(ChatPage, TheComposerSendsAtMost1200Utf8Bytes) {
    struct Case {
        const char* what;
        // The limit counts UTF-8 bytes, not wchar_t units: 600 x 2 = 1,200 goes, 599 x 2 + 3 =
        // 1,201 does not, and 600 x 3 = 1,800 is over although it is also 600 units long.
        std::wstring text;
        bool sendable;
    } cases[] = {
        {"1,200 ASCII bytes", std::wstring(1200, L'a'), true},
        {"600 two-byte letters", std::wstring(600, L'\u00E9'), true},
        {"1,201 bytes", std::wstring(599, L'\u00E9') + L"abc", false},
        {"600 letters of three bytes", std::wstring(600, L'\u20AC'), false},
        {"300 characters of four bytes", [] {
             // Each character is a surrogate pair in UTF-16, which the repeating constructor of
             // wstring cannot take, hence the loop: 600 units, but 300 x 4 = 1,200 bytes, just
             // within the limit.
             std::wstring t;
             for (int i = 0; i < 300; ++i) t += L"\U0001F600";
             return t;
         }(), true},
        {"blanks only", L"  \t ", false},
        {"empty", L"", false},
    };
    StartChat(State(Group("A", "Alpha")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChatTextSendable(c.text), c.sendable);
        if (c.sendable) {
            Answer(R"({"ok":true,"id":"1"})");
            Answer(R"({"ok":true,"id":"2"})");
        }
        // Send and Enter each send once while the text can go; never otherwise.
        EXPECT_EQ(TrySend(c.text), c.sendable ? 1u : 0u);
    }
}

TEST_F(ChatPage, EveryGroupCanBeReachedAndReading) {
    std::string groups;
    for (int g = 0; g < 64; ++g) groups += (g ? "," : "") + Group("C" + std::to_string(g), "Group " + std::to_string(g));
    StartChat(State(groups));
    app_->chat.unread[L"C63"] = 4;
    // The last group, far below a short column, scrolls into reach.
    const float x = app_->ui.width > 1060 ? 280 + 40 + 40 : 60 + 28 + 40;
    // x lies over the group list in either layout: 360 units in a window wider than 1060, else
    // 128, turned into pixels by the scale. Each -1200 is ten wheel notches of 120 downwards.
    for (int i = 0; i < 12; ++i) winsim::SendWheel(app_->hwnd, static_cast<int>(x * app_->scale),
                                                  static_cast<int>(300 * app_->scale), -1200);
    Frame();
    const ScrollState& s = app_->ui.scrolls[Ui::Id("chat.groups")];
    EXPECT_GT(s.offset, 0);
    // Each group adds 48 units: 64 x 48 = 3,072, and 3,084 with the 8 and the 4.
    EXPECT_EQ(s.content, 8 + 64 * 48 + 4);
    Press(Ui::Id("chat.grp", Fnv1aUtf16(L"C63")));
    EXPECT_EQ(app_->chat.selected, L"C63");
    EXPECT_EQ(app_->chat.unread[L"C63"], 0);
}

TEST_F(ChatPage, MessageTimesAreLocalClockTimes) {
    StartChat(State(""));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns steps from 1601; dividing by 10,000 gives milliseconds, and the
    // constant is the span from 1601 to 1970, which leaves Unix time.
    const int64_t nowMs =
        static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000) -
        11644473600000LL;
    SYSTEMTIME local;
    GetLocalTime(&local);
    const int64_t sinceMidnight = ((local.wHour * 60 + local.wMinute) * 60 + local.wSecond) * 1000LL + local.wMilliseconds;
    // Now less the time since local midnight is today's midnight; 9:05 is 545 minutes or
    // 32,700,000 ms after it. Early in the morning that lies ahead of now and must still read as
    // today.
    const int64_t nineOhFive = nowMs - sinceMidnight + (9 * 60 + 5) * 60000LL;
    EXPECT_EQ(FormatChatTime(nineOhFive), L"9:05");
    EXPECT_EQ(FormatChatTime(nineOhFive - 86400000LL), L"Yesterday 9:05");
    EXPECT_EQ(FormatChatTime(INT64_MAX), L"");
    EXPECT_EQ(FormatChatTime(INT64_MIN), L"");
}

TEST_F(ChatPage, TheCardsBeforeTheChatShows) {
    StartChat(State(""));
    // A state the module cannot hand over is said, not waited for.
    app_->chat.loaded = false;
    app_->chat.stateError = kChatReplyTooLarge;
    Frame();
    // Off: its Turn on needs the service.
    SetModules(ChatModuleJson(R"("approved_version":"1.2.2","enabled":false)"));
    ASSERT_TRUE(ReloadModules());
    app_->modules.loaded = false;  // else the sidebar takes the page back to the marketplace
    app_->SetPage(kPageModule);
    app_->modulePage = kChatModuleId;
    Frame();
    // Turning on an approved, unchanged module sends it at once.
    Press(Ui::Id("chat.on"));
    ASSERT_TRUE(Until([&] { return service_->Count("set_module") == 1; }));
    // Dump gives JSON text, so this holds for the boolean true; a string would show its quotes.
    EXPECT_EQ(service_->Last("set_module").Get("enabled").Dump(), "true");
}

}  // namespace
