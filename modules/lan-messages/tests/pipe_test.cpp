// The chat pipe of one session: who may open it, every command with its
// errors, many requests on one connection, the event stream with its
// keep-alive, and the state reply kept within what the user interface reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "modules/lan-messages/pipe.h"
#include "modules/lan-messages/tests/support/core_fixture.h"
#include "platform/machine/sim_clock.h"
#include "platform/win.h"
#include "shared/text.h"

namespace {

const wchar_t kCode[] = L"000G4-0R40M-30E20-9185G-R38EG";

class ChatPipeTest : public lantest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        StartCore();
        std::wstring error;
        ASSERT_TRUE(lan::StartChatPipeServer(core.get(), error)) << winsim::Narrow(error);
        DWORD session = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        name_ = lan::ChatPipeName(session);
    }
    void TearDown() override {
        for (HANDLE h : open_) CloseHandle(h);
        lan::StopChatPipeServer();
        CoreTest::TearDown();
    }
    HANDLE Connect() {
        HANDLE h = INVALID_HANDLE_VALUE;
        for (int i = 0; i < 500 && h == INVALID_HANDLE_VALUE; ++i) {
            h = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_PIPE_BUSY &&
                GetLastError() != ERROR_FILE_NOT_FOUND)
                return h;
            if (h == INVALID_HANDLE_VALUE) Sleep(10);
        }
        if (h != INVALID_HANDLE_VALUE) {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
            open_.push_back(h);
        }
        return h;
    }
    static bool Write(HANDLE h, const std::string& text) {
        DWORD written = 0;
        return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    }
    // One whole message; false when the connection ended.
    static bool Read(HANDLE h, std::string& out) {
        out.clear();
        std::vector<char> buffer(65536);
        for (;;) {
            DWORD read = 0;
            BOOL ok = ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
            out.append(buffer.data(), read);
            if (ok) return true;
            if (GetLastError() != ERROR_MORE_DATA) return false;
        }
    }
    Json Ask(HANDLE h, const std::string& request) {
        Json reply;
        std::string text;
        EXPECT_TRUE(Write(h, request));
        EXPECT_TRUE(Read(h, text));
        EXPECT_TRUE(Json::Parse(text, reply)) << text;
        return reply;
    }
    Json Ask(const std::string& request) {
        HANDLE h = Connect();
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return Ask(h, request);
    }

    std::wstring name_;
    std::vector<HANDLE> open_;
};

TEST_F(ChatPipeTest, CommandsAndTheirErrorsAnsweredInOrderOnOneConnection) {
    HANDLE h = Connect();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Json created = Ask(h, R"({"cmd":"create","name":"Team"})");
    ASSERT_TRUE(created.Get("ok").AsBool()) << created.Dump();
    const std::string code = created.Get("code").stringValue;
    EXPECT_EQ(code.size(), 29u);
    Json again = Ask(h, R"({"cmd":"create","name":"Team"})");
    EXPECT_NE(again.Get("code").stringValue, code);  // same name, another group

    struct Case {
        std::string request, reply;
    } cases[] = {
        {"[1,2]", R"({"ok":false,"error":"invalid request"})"},
        {"not json", R"({"ok":false,"error":"invalid request"})"},
        {R"({"cmd":"STATE"})", R"({"ok":false,"error":"unknown command"})"},
        {R"({"nothing":1})", R"({"ok":false,"error":"unknown command"})"},
        {R"({"cmd":"send","code":")" + code + R"(","text":")" + std::string(1201, 'x') + "\"}",
         R"({"ok":false,"error":"text"})"},
        {R"({"cmd":"send","code":")" + code + R"(","text":"  "})", R"({"ok":false,"error":"text"})"},
        {R"({"cmd":"send","code":"nope","text":"hi"})", R"({"ok":false,"error":"group"})"},
        {R"({"cmd":"join","code":")" + code + R"(","name":"Other"})", R"({"ok":false,"error":"exists:Team"})"},
        {R"({"cmd":"join","code":"00000-00000","name":"X"})", R"({"ok":false,"error":"code"})"},
        {R"({"cmd":"join","code":")" + code + R"(","name":" "})", R"({"ok":false,"error":"name"})"},
        // A join without a code is no join (and makes no new group).
        {R"({"cmd":"join","code":7,"name":"X"})", R"({"ok":false,"error":"code"})"},
        {R"({"cmd":"join","name":"X"})", R"({"ok":false,"error":"code"})"},
        {R"({"cmd":"leave","code":"nope"})", R"({"ok":false,"error":"group"})"},
        {R"({"cmd":"rename","name":""})", R"({"ok":false,"error":"name"})"},
        {R"({"cmd":"rename","name":" Alice "})", R"({"ok":true})"},
        {R"({"cmd":"join","code":")" + winsim::Narrow(kCode) + R"(","name":"Joined"})", R"({"ok":true})"},
        {R"({"cmd":"leave","code":")" + winsim::Narrow(kCode) + "\"}", R"({"ok":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask(h, c.request).Dump(), c.reply) << c.request.substr(0, 80);

    Json sent = Ask(h, R"({"cmd":"send","code":")" + code + R"(","text":" hello "})");
    ASSERT_TRUE(sent.Get("ok").AsBool());
    Json state = Ask(h, R"({"cmd":"state"})");
    EXPECT_EQ(state.Get("name").stringValue, "Alice");
    EXPECT_EQ(state.Get("net_error").stringValue, "");
    EXPECT_TRUE(state.Get("net_stats").Has("recv_error"));
    ASSERT_EQ(state.Get("groups").Size(), 2u);
    const Json& message = state.Get("groups").At(0).Get("messages").At(0);
    EXPECT_EQ(message.Get("id").stringValue, sent.Get("id").stringValue);
    EXPECT_EQ(message.Get("text").stringValue, "hello");
    EXPECT_TRUE(message.Get("mine").AsBool());
}

TEST_F(ChatPipeTest, NoGroupBeyondFifty) {
    HANDLE h = Connect();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(Ask(h, R"({"cmd":"create","name":"G"})").Get("ok").AsBool()) << i;
    EXPECT_EQ(Ask(h, R"({"cmd":"create","name":"G"})").Dump(), R"({"ok":false,"error":"too many"})");
    EXPECT_EQ(Ask(h, R"({"cmd":"join","name":"G","code":")" + winsim::Narrow(kCode) + "\"}").Dump(),
              R"({"ok":false,"error":"too many"})");
}

TEST_F(ChatPipeTest, ARequestBeyondTheBufferEndsOnlyItsConnection) {
    HANDLE big = Connect();
    HANDLE other = Connect();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::string request = R"({"cmd":"state","pad":")";
    request += std::string(65537 - request.size() - 2, 'x') + "\"}";
    ASSERT_EQ(request.size(), 65537u);
    Write(big, request);
    std::string reply;
    EXPECT_FALSE(Read(big, reply));  // closed without a reply
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(Ask(other, R"({"cmd":"state"})").Get("ok").AsBool());
    // Exactly the buffer is still a request.
    std::string fits = R"({"cmd":"state","pad":")";
    fits += std::string(65536 - fits.size() - 2, 'x') + "\"}";
    EXPECT_TRUE(Ask(other, fits).Get("ok").AsBool());
}

TEST_F(ChatPipeTest, SubscribersGetEventsAndAPingAfterFifteenQuietSeconds) {
    HANDLE stream = Connect();
    ASSERT_TRUE(Write(stream, R"({"cmd":"subscribe"})"));
    // The subscription exists once the server made its queue.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(core->chatCoreLock);
        return !core->subscribers.empty();
    }));
    Json created = Ask(R"({"cmd":"create","name":"Team"})");
    std::string event;
    ASSERT_TRUE(Read(stream, event));
    EXPECT_EQ(event, R"({"type":"state"})");
    Json sent = Ask(R"({"cmd":"send","code":")" + created.Get("code").stringValue + R"(","text":"hi"})");
    ASSERT_TRUE(Read(stream, event));
    Json parsed;
    ASSERT_TRUE(Json::Parse(event, parsed));
    EXPECT_EQ(parsed.Get("type").stringValue, "message");
    EXPECT_EQ(parsed.Get("msg").Get("id").stringValue, sent.Get("id").stringValue);

    // Events keep the stream busy: 14 s, an event, 14 s more: no ping yet.
    winsim::AdvanceClock(14000);
    Ask(R"({"cmd":"rename","name":"Bo"})");
    ASSERT_TRUE(Read(stream, event));
    EXPECT_EQ(event, R"({"type":"state"})");
    winsim::AdvanceClock(14000);
    Ask(R"({"cmd":"rename","name":"Cy"})");
    ASSERT_TRUE(Read(stream, event));
    EXPECT_EQ(event, R"({"type":"state"})");
    winsim::AdvanceClock(15001);
    ASSERT_TRUE(Read(stream, event));
    EXPECT_EQ(event, R"({"type":"ping"})");

    // A subscriber that went away is forgotten at its next failing write.
    CloseHandle(stream);
    open_.erase(open_.begin());
    winsim::AdvanceClock(15001);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(core->chatCoreLock);
        return core->subscribers.empty();
    }));
}

TEST_F(ChatPipeTest, OnlyTheSessionsUserOrTheInstalledInterfaceIsServed) {
    EXPECT_EQ(lan::ChatPipeSddl(L"S-1-5-21-1-2-3-1001"),
              L"D:P(A;;GA;;;SY)(A;;GRGW;;;BA)(A;;0x0012019F;;;S-1-5-21-1-2-3-1001)");
    EXPECT_EQ(lan::ChatPipeSddl(L""), L"D:P(A;;GA;;;SY)(A;;GRGW;;;BA)");
    EXPECT_EQ(lan::InstalledUiPath(L"C:\\Program Files\\Brackmoor\\modules\\lan-messages"),
              L"C:\\Program Files\\Brackmoor\\Brackmoor.exe");
    EXPECT_EQ(lan::InstalledUiPath(L"C:\\lan-messages"), L"");

    // This test program is no installed user interface: of the accounts the
    // descriptor lets in, only the session's own user is served, and only
    // from the module's session.
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    const std::string otherSession = std::to_string(session + 1);
    struct Case {
        winsim::Identity who;
        const char* session;  // null: the module's
        bool opens, served;
    } cases[] = {
        {winsim::UserIdentity(L"alice"), nullptr, true, true},
        {winsim::UserIdentity(L"alice"), otherSession.c_str(), true, false},
        {winsim::AdminIdentity(), nullptr, true, false},
        {winsim::SystemIdentity(), nullptr, true, false},
        {winsim::UserIdentity(L"bob"), nullptr, false, false},
    };
    const char* own = getenv("WINSIM_SESSION");
    const std::string kept = own ? own : "";
    for (Case& c : cases) {
        const std::string label = winsim::Narrow(c.who.userName) + (c.session ? " in another session" : "");
        winsim::SetIdentityForTesting(&c.who);
        if (c.session) setenv("WINSIM_SESSION", c.session, 1);
        // The listener makes its next instance a moment after a connection.
        HANDLE h = INVALID_HANDLE_VALUE;
        DWORD error = 0;
        for (int i = 0; i < 500; ++i) {
            h = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
            error = GetLastError();
            if (h != INVALID_HANDLE_VALUE || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)) break;
            Sleep(10);
        }
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << label;
        if (h == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << label;
        } else {
            DWORD mode = PIPE_READMODE_MESSAGE;
            SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
            std::string reply;
            const bool answered = Write(h, R"({"cmd":"state"})") && Read(h, reply);
            EXPECT_EQ(answered, c.served) << label;
            EXPECT_EQ(reply.find("\"groups\"") != std::string::npos, c.served) << label << ": " << reply.substr(0, 80);
            CloseHandle(h);
        }
        if (c.session) {
            if (own) setenv("WINSIM_SESSION", kept.c_str(), 1);
            else unsetenv("WINSIM_SESSION");
        }
    }
    winsim::SetIdentityForTesting(&identity);
}

TEST_F(ChatPipeTest, ASecondServerOfTheSameSessionGetsNoPipe) {
    // The first instance is exclusive: a second module's listener ends.
    HANDLE client = Connect();
    ASSERT_TRUE(Ask(client, R"({"cmd":"state"})").Get("ok").AsBool());
    HANDLE h = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 8, 65536, 65536, 0, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(lan::ChatPipeListening());
}

TEST(BoundedStateText, LeavesTheOldestMessagesOutUntilItFits) {
    Json state = Json::MakeObject();
    state["ok"] = Json(true);
    state["name"] = Json("me");
    Json groups = Json::MakeArray();
    // Two groups whose times interleave: the oldest go first, wherever they are.
    for (int g = 0; g < 2; ++g) {
        Json group = Json::MakeObject();
        group["code"] = Json(g ? "B" : "A");
        Json messages = Json::MakeArray();
        for (int m = 0; m < 10; ++m) {
            Json message = Json::MakeObject();
            message["id"] = Json((std::to_string(g) + "-" + std::to_string(m)).c_str());
            message["ts"] = Json(static_cast<int64_t>(m * 2 + g));
            message["text"] = Json(std::string(100, 'x').c_str());
            messages.PushBack(message);
        }
        group["messages"] = messages;
        groups.PushBack(group);
    }
    state["groups"] = groups;
    const std::string whole = state.Dump();
    EXPECT_EQ(lan::BoundedStateText(state, whole.size()), whole);

    const size_t limit = whole.size() - 300;  // about three messages too many
    std::string bounded = lan::BoundedStateText(state, limit);
    EXPECT_LE(bounded.size(), limit);
    Json parsed;
    ASSERT_TRUE(Json::Parse(bounded, parsed));
    const Json& a = parsed.Get("groups").At(0).Get("messages");
    const Json& b = parsed.Get("groups").At(1).Get("messages");
    EXPECT_EQ(a.Size() + b.Size(), 17u);
    EXPECT_EQ(a.At(0).Get("id").stringValue, "0-2");  // ts 0, 2 (A) and 1 (B) left out
    EXPECT_EQ(b.At(0).Get("id").stringValue, "1-1");
}

TEST(BoundedStateText, CountsTheCommasOfGroupsLeftEmptyExactly) {
    // Groups A and B hold one message each, the oldest; C holds five. A
    // group's last message leaves no comma behind.
    Json state = Json::MakeObject();
    state["ok"] = Json(true);
    Json groups = Json::MakeArray();
    int64_t ts = 0;
    for (int count : {1, 1, 5}) {
        Json group = Json::MakeObject();
        Json messages = Json::MakeArray();
        for (int m = 0; m < count; ++m) {
            Json message = Json::MakeObject();
            message["id"] = Json(std::to_string(ts).c_str());
            message["ts"] = Json(ts++);
            message["text"] = Json(std::string(50, 't').c_str());
            messages.PushBack(message);
        }
        group["messages"] = messages;
        groups.PushBack(group);
    }
    state["groups"] = groups;
    const size_t whole = state.Dump().size();
    auto sizeOf = [&](size_t g, size_t m) { return state.Get("groups").At(g).Get("messages").At(m).Dump().size(); };
    const size_t a = sizeOf(0, 0), b = sizeOf(1, 0), c = sizeOf(2, 0);

    struct Case {
        size_t limit, size;
        size_t left[3];
    } cases[] = {
        {whole - a, whole - a, {0, 1, 5}},
        {whole - a - 1, whole - a - b, {0, 0, 5}},
        {whole - a - b, whole - a - b, {0, 0, 5}},
        {whole - a - b - 1, whole - a - b - c - 1, {0, 0, 4}},
    };
    for (const Case& k : cases) {
        const std::string text = lan::BoundedStateText(state, k.limit);
        EXPECT_LE(text.size(), k.limit) << "limit " << whole - k.limit << " below the whole";
        EXPECT_EQ(text.size(), k.size) << "limit " << whole - k.limit << " below the whole";
        Json parsed;
        ASSERT_TRUE(Json::Parse(text, parsed));
        for (size_t g = 0; g < 3; ++g)
            EXPECT_EQ(parsed.Get("groups").At(g).Get("messages").Size(), k.left[g]) << "group " << g;
    }
}

TEST_F(ChatPipeTest, AStateReplyTrimmedPastEmptiedGroupsStaysWithinTheLimit) {
    // The oldest message is alone in its group; the history beyond it is
    // made to be exactly one byte too long once that message is left out.
    HANDLE h = Connect();
    const std::string first = Ask(h, R"({"cmd":"create","name":"A"})").Get("code").stringValue;
    std::wstring id, error;
    ASSERT_TRUE(core->SendText(FromUtf8(first), L"oldest", id, error));
    const size_t alone = core->StateJson().Get("groups").At(0).Get("messages").At(0).Dump().size();
    const size_t want = lan::kMaxStateReplyBytes + alone + 1;

    std::vector<std::string> codes;
    for (int i = 0; i < 8; ++i) codes.push_back(Ask(h, R"({"cmd":"create","name":"G"})").Get("code").stringValue);
    ASSERT_TRUE(core->SendText(FromUtf8(codes[0]), std::wstring(1200, L'm'), id, error));
    const Json probe = core->StateJson();
    size_t total = probe.Dump().size();
    // What a further message of a group that has one adds besides its text.
    const size_t overhead = probe.Get("groups").At(1).Get("messages").At(0).Dump().size() - 1200 + 1;
    size_t group = 0, inGroup = 1;
    while (total < want) {
        if (inGroup == 500) {
            ++group;
            inGroup = 0;
        }
        ASSERT_LT(group, codes.size());
        const size_t extra = inGroup ? overhead : overhead - 1;
        const size_t left = want - total - extra;
        // A full message, unless the rest fits in one; never one too short to send.
        size_t length = left <= 1200 ? left : std::min<size_t>(1200, left - extra - 1);
        ASSERT_GT(length, 0u);
        ASSERT_TRUE(core->SendText(FromUtf8(codes[group]), std::wstring(length, L'm'), id, error));
        total += extra + length;
        ++inGroup;
    }
    ASSERT_EQ(core->StateJson().Dump().size(), want);

    Write(h, R"({"cmd":"state"})");
    std::string reply;
    ASSERT_TRUE(Read(h, reply));
    EXPECT_LE(reply.size(), lan::kMaxStateReplyBytes);
    Json state;
    ASSERT_TRUE(Json::Parse(reply, state));
    EXPECT_EQ(state.Get("groups").At(0).Get("messages").Size(), 0u);
    EXPECT_EQ(state.Get("groups").At(1).Get("messages").Size(), 499u);
}

TEST_F(ChatPipeTest, AFullHistoryStillAnswersStateWithinFourMebibytes) {
    // 50 groups of 500 messages of 1200 bytes would be about 32 MiB.
    HANDLE h = Connect();
    std::vector<std::string> codes;
    for (int i = 0; i < 8; ++i) codes.push_back(Ask(h, R"({"cmd":"create","name":"G"})").Get("code").stringValue);
    const std::string text(1200, 'm');
    for (int m = 0; m < 500; ++m)
        for (const std::string& code : codes) {
            std::wstring id, error;
            ASSERT_TRUE(core->SendText(FromUtf8(code), FromUtf8(text), id, error));
        }
    Write(h, R"({"cmd":"state"})");
    std::string reply;
    ASSERT_TRUE(Read(h, reply));
    EXPECT_LE(reply.size(), lan::kMaxStateReplyBytes);
    EXPECT_GT(reply.size(), lan::kMaxStateReplyBytes - 2000);
    Json state;
    ASSERT_TRUE(Json::Parse(reply, state));
    EXPECT_EQ(state.Get("groups").Size(), 8u);
    // What was left out is still stored.
    EXPECT_EQ(core->StateJson().Get("groups").At(0).Get("messages").Size(), 500u);
}

}  // namespace
