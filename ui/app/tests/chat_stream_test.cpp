// The chat module's stream as the main window follows it: its connection,
// messages kept once and at most 500 per group, unread counts for what is
// not on screen, delivery receipts; and the reading of a message object.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ui/app/popup_base.h"
#include "ui/app/tests/support/app_harness.h"

namespace {

// Posts made-up stream events to the main window and checks what they leave in the app's chat
// state and its toast. SetUp gives the app two groups, Message builds the JSON of one chat
// message, and Event wraps it in a StreamMsg and posts it to the window. Nothing changes before
// the message queue is pumped, so the tests read app_->chat only after that. ParseChatMessage is
// tested on its own, without a window.
class ChatStream : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        ASSERT_TRUE(Start());
        // The order fixes the indexes the tests use: Messages(0) is AAAA-1, Messages(1) is BBBB-2.
        // The groups must be there first, because a message for an unknown code is dropped.
        for (const wchar_t* code : {L"AAAA-1", L"BBBB-2"}) {
            ChatGroupItem g;
            g.code = code;
            g.name = std::wstring(L"Group ") + code;
            app_->chat.groups.push_back(g);
        }
    }
    // One event as the chat client's stream thread posts it.
    // `pump` false: left queued, so that many events cost one frame.
    void Event(uint32_t kind, const std::string& json = "{}", bool pump = true) {
        auto* msg = new StreamMsg;
        msg->kind = kind;
        msg->stream = kChatStreamId;
        // Only message events carry JSON. The check makes a typo in a test's literal fail here,
        // where it could otherwise pass for a message the app ignored on purpose.
        if (kind == kStreamMessage) EXPECT_TRUE(Json::Parse(json, msg->message));
        PostMessageW(app_->hwnd, kMsgStreamEvent, 0, OneRecord(msg));
        // PostMessageW only queues the event. A caller that passes false has to pump before it
        // looks at the result.
        if (pump) Pump();
    }
    void Message(const std::string& code, const std::string& id, bool mine, bool pump = true) {
        // The code and the id go into the JSON unescaped, so they must hold no quote or backslash.
        Event(kStreamMessage, R"({"type":"message","code":")" + code + R"(","msg":{"id":")" + id +
                                  R"(","from":"Eva","text":"hi","ts":1700000000000,"mine":)" +
                                  (mine ? "true" : "false") + "}}",
              pump);
    }
    const std::vector<ChatMessageItem>& Messages(size_t group) { return app_->chat.groups[group].messages; }
};

TEST_F(ChatStream, TheConnectionIsFollowed) {
    Event(kStreamConnected);
    EXPECT_TRUE(app_->chat.connected);
    Event(kStreamLost);
    EXPECT_FALSE(app_->chat.connected);
}

TEST_F(ChatStream, MessagesAreKeptOnceInTheirGroup) {
    // Three sends leave two entries in the first group: a message is a duplicate only if its id
    // and its mine flag both match one in the same group.
    Message("AAAA-1", "m1", false);
    Message("AAAA-1", "m1", false);  // delivered twice
    Message("AAAA-1", "m1", true);   // the same id, but one of ours
    Message("BBBB-2", "m1", false);
    Message("CCCC-3", "m9", false);  // no such group
    Event(kStreamMessage, R"({"type":"typing","code":"AAAA-1"})");
    Event(kStreamMessage, R"({"code":"AAAA-1","msg":{"id":"x"}})");  // no type
    ASSERT_EQ(Messages(0).size(), 2u);
    EXPECT_EQ(Messages(0)[0].from, L"Eva");
    // This time does not fit in 32 bits, so a narrower field would fail here.
    EXPECT_EQ(Messages(0)[0].ts, 1700000000000);
    EXPECT_TRUE(Messages(0)[1].mine);
    EXPECT_EQ(Messages(1).size(), 1u);
}

TEST_F(ChatStream, AGroupKeepsItsLast500Messages) {
    // Sends m0 to m500, one more than a group keeps, so exactly m0 has to go. They are our own,
    // which raises no toast and no unread count.
    for (int i = 0; i < 501; ++i) Message("AAAA-1", "m" + std::to_string(i), true, false);
    Pump();
    ASSERT_EQ(Messages(0).size(), 500u);
    EXPECT_EQ(Messages(0).front().id, L"m1") << "the oldest went";
    EXPECT_EQ(Messages(0).back().id, L"m500");
}

// A message counts as seen only while its conversation is open in the
// window in front.
TEST_F(ChatStream, UnreadCountsGrowForWhatIsNotOnScreen) {
    // Rows two to four each break one condition of being seen: window in front, module page shown,
    // conversation selected. Scrolling follows the selection alone, so a hidden window or another
    // page still asks for it.
    struct Case {
        const char* name;
        bool front;
        uint32_t page;
        const wchar_t* selected;
        bool mine;
        int unread;
        bool scrolls;
    };
    const Case cases[] = {
        {"open and in front", true, kPageModule, L"AAAA-1", false, 0, true},
        {"open, window hidden", false, kPageModule, L"AAAA-1", false, 1, true},
        {"another conversation", true, kPageModule, L"BBBB-2", false, 1, false},
        {"another page", true, kPageOverview, L"AAAA-1", false, 1, true},
        {"our own message", false, kPageOverview, L"", true, 0, false},
    };
    // Gives every row a new id, u0 to u4. The group keeps the messages of earlier rows, and a
    // repeated id would be dropped as a duplicate and count nothing.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_->chat.unread.clear();
        app_->chatScrollToEnd = false;
        app_->page = c.page;
        app_->modulePage = L"lan-messages";
        app_->chat.selected = c.selected;
        if (c.front)
            app_->ShowMain();
        else
            ShowWindow(app_->hwnd, SW_HIDE);
        Message("AAAA-1", "u" + std::to_string(n++), c.mine);
        // Looks with count first, since reading a missing key with [] would add it to the map.
        EXPECT_EQ(app_->chat.unread.count(L"AAAA-1") ? app_->chat.unread[L"AAAA-1"] : 0, c.unread);
        EXPECT_EQ(app_->chatScrollToEnd, c.scrolls);
    }
}

TEST_F(ChatStream, ReceiptsAreAddedOnceToOurMessage) {
    Message("AAAA-1", "m1", true);
    Message("AAAA-1", "m2", false);
    std::string longName(80, 'n');
    // Three receipts leave two names: the second Ivan is dropped, and the name of 80 characters is
    // cut to 64.
    for (const std::string& by : {std::string("Ivan"), std::string("Ivan"), longName})
        Event(kStreamMessage, R"({"type":"delivered","code":"AAAA-1","id":"m1","by":")" + by + "\"}");
    Event(kStreamMessage, R"({"type":"delivered","code":"AAAA-1","id":"m2","by":"Ivan"})");
    ASSERT_EQ(Messages(0)[0].delivered.size(), 2u);
    EXPECT_EQ(Messages(0)[0].delivered[0], L"Ivan");
    EXPECT_EQ(Messages(0)[0].delivered[1].size(), 64u) << "cut to 64";
    EXPECT_TRUE(Messages(0)[1].delivered.empty()) << "only our own messages get receipts";
}

TEST(ParseChatMessage, MembersAreCutAndMistypedOnesGiveDefaults) {
    // Each string is longer than its limit: 40 against 32, 70 against 64 and 4100 against 4000.
    Json message;
    std::string id(40, 'a'), from(70, 'f'), text(4100, 't');
    ASSERT_TRUE(Json::Parse(R"({"id":")" + id + R"(","from":")" + from + R"(","text":")" + text +
                                R"(","ts":12.9,"mine":1,"failed":true,"delivered":["A",7,"B"]})",
                            message));
    ChatMessageItem item = ParseChatMessage(message);
    EXPECT_EQ(item.id.size(), 32u);
    EXPECT_EQ(item.from.size(), 64u);
    EXPECT_EQ(item.text.size(), 4000u);
    EXPECT_EQ(item.ts, 12);
    EXPECT_FALSE(item.mine) << "only a JSON true";
    EXPECT_TRUE(item.failed);
    // The 7 is no string and becomes an empty name, but it keeps its place between A and B.
    EXPECT_EQ(item.delivered, (std::vector<std::wstring>{L"A", L"", L"B"}));
    // A null value must give an empty item, not a failure.
    ChatMessageItem none = ParseChatMessage(Json());
    EXPECT_TRUE(none.id.empty());
    EXPECT_EQ(none.ts, 0);
}

}  // namespace

namespace {

// A message that is not on screen shows in the toast, its text cut after
// 160 characters; a click on it opens its conversation, read. One of ours
// or one already on screen shows nothing.
TEST_F(ChatStream, AMessageOffScreenShowsInTheToastThatLeadsToIt) {
    // The length is part of the id, t160 and then t161, so the second message is not taken for a
    // repeat of the first.
    auto text = [&](size_t n) {
        Event(kStreamMessage, R"({"type":"message","code":"AAAA-1","msg":{"id":"t)" + std::to_string(n) +
                                  R"(","from":"Eva","text":")" + std::string(n, 'x') + R"(","mine":false}})");
    };
    struct Case {
        size_t length;
        std::wstring body;
    } cases[] = {
        {160, std::wstring(160, L'x')},
        {161, std::wstring(157, L'x') + L"..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Hidden before each message, so that a visible toast can only come from this one.
        ShowWindow(app_->toast->hwnd, SW_HIDE);
        text(c.length);
        ASSERT_TRUE(IsWindowVisible(app_->toast->hwnd));
        EXPECT_EQ(app_->toast->title, L"Eva \u00B7 Group AAAA-1");
        EXPECT_EQ(app_->toast->body, c.body);
        EXPECT_EQ(app_->toast->kind, kToastChat);
        EXPECT_EQ(app_->toast->key, L"AAAA-1");
    }

    ShowWindow(app_->toast->hwnd, SW_HIDE);
    ShowWindow(app_->hwnd, SW_MINIMIZE);
    Message("BBBB-2", "b1", false);
    ASSERT_TRUE(IsWindowVisible(app_->toast->hwnd));
    ASSERT_TRUE(app_->toast->action);
    // A copy is called, so the function stays alive even if its own run replaces or clears the
    // toast's action.
    std::function<void()> open = app_->toast->action;
    open();
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    // Windows reports a minimized window as visible too, so this check is what proves it was
    // restored.
    EXPECT_FALSE(IsIconic(app_->hwnd));
    EXPECT_EQ(app_->page, kPageModule);
    EXPECT_EQ(app_->modulePage, L"lan-messages");
    EXPECT_EQ(app_->chat.selected, L"BBBB-2");
    EXPECT_EQ(app_->chat.unread[L"BBBB-2"], 0);

    // Builds on the click above, which left BBBB-2 open in front. The first message is ours and
    // the second is on screen, so neither may bring the toast back.
    ShowWindow(app_->toast->hwnd, SW_HIDE);
    Message("BBBB-2", "b2", true);
    Message("BBBB-2", "b3", false);  // its conversation is in front
    EXPECT_FALSE(IsWindowVisible(app_->toast->hwnd));
}

}  // namespace
