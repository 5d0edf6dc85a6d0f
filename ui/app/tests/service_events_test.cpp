// The service's stream as the App follows it: the event record and the test
// of one connection, the connection's state for every reason it is lost, the
// refresh after connecting, the requests each event makes, and the notices
// of updated and expired programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/app/popups.h"
#include "ui/app/service_events.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/lang.h"

namespace {

// Checks how the service's stream records become BlockedEvent values and then App state. The plain
// tests hand JSON or pairs of events straight to BlockedEventFromJson and SameConnection. The
// fixture tests post stream messages to an App and compare its view, its pop-up and toast windows,
// its publisher and icon maps, and the commands that the fake service recorded. They run on a
// simulated clock that stands still until it is advanced, so ticks can be compared exactly. Order
// matters: earlier traffic has to settle and be forgotten before an event is posted, or its
// commands would be counted for that event.
Json Parsed(const std::string& text) {
    Json j;
    EXPECT_TRUE(Json::Parse(text, j)) << text;
    return j;
}

// Compares member by member with non-fatal checks, so one run reports each member that differs. A
// member added to BlockedEvent goes unchecked until it gets a line here.
void ExpectSame(const BlockedEvent& got, const BlockedEvent& want) {
    EXPECT_EQ(got.time, want.time);
    EXPECT_EQ(got.app, want.app);
    EXPECT_EQ(got.direction, want.direction);
    EXPECT_EQ(got.protocol, want.protocol);
    EXPECT_EQ(got.local_addr, want.local_addr);
    EXPECT_EQ(got.local_port, want.local_port);
    EXPECT_EQ(got.remote_addr, want.remote_addr);
    EXPECT_EQ(got.remote_port, want.remote_port);
    EXPECT_EQ(got.reason, want.reason);
    EXPECT_EQ(got.rule, want.rule);
    EXPECT_EQ(got.package_sid, want.package_sid);
    EXPECT_EQ(got.service, want.service);
    EXPECT_EQ(got.count, want.count);
}

// The rule behind the table is that a member with an unusable value keeps the default of a fresh
// BlockedEvent and does not spoil the rest of the record. That is why so many rows expect plain
// BlockedEvent().
TEST(BlockedEventRecord, EveryMemberByItsRule) {
    BlockedEvent full;
    full.time = 133500000000000000;
    // The accented letter goes out as UTF-8 through ToUtf8 and has to come back as the same wide
    // character.
    full.app = L"C:\\Apps\\t\u00e9st.exe";
    full.direction = 1;
    full.protocol = 17;
    full.local_addr = L"192.168.1.2";
    full.local_port = 5353;
    full.remote_addr = L"fe80::1";
    full.remote_port = 0;
    full.reason = L"rule";
    full.rule = L"Blocklist: Malicious networks (Spamhaus DROP)";
    full.package_sid = L"S-1-15-2-1";
    full.service = L"Dnscache";
    full.count = 7;
    struct Case {
        const char* name;
        std::string json;
        BlockedEvent want;
    };
    // Builds an expected record from the defaults plus one change, so a row states just the member
    // that its JSON is meant to set.
    auto with = [](auto change) {
        BlockedEvent e;
        change(e);
        return e;
    };
    // Numbers with a fraction are truncated (2.9 gives 2, 12.75 gives 12), and a count too large
    // for its int is held at INT_MAX. Ports and protocols out of range fall back to the default
    // and do not wrap: cut to 16 and 8 bits, 70000 would turn into port 4464 and 300 into protocol
    // 44. The direction has to be exactly the text "in"; "IN", "inbound" and 1 leave it at its
    // default.
    const Case cases[] = {
        {"every member", ToUtf8(L"{\"time\":133500000000000000,\"app\":\"C:\\\\Apps\\\\t\u00e9st.exe\",\"dir\":\"in\","
                                L"\"protocol\":17,\"local_addr\":\"192.168.1.2\",\"local_port\":5353,"
                                L"\"remote_addr\":\"fe80::1\",\"remote_port\":0,\"reason\":\"rule\","
                                L"\"rule\":\"Blocklist: Malicious networks (Spamhaus DROP)\","
                                L"\"package_sid\":\"S-1-15-2-1\",\"service\":\"Dnscache\",\"count\":7}"),
         full},
        {"nothing", "{}", BlockedEvent()},
        {"not an object", "[1,2]", BlockedEvent()},
        {"dir in capitals", R"({"dir":"IN"})", BlockedEvent()},
        {"dir inbound", R"({"dir":"inbound"})", BlockedEvent()},
        {"dir as a number", R"({"dir":1})", BlockedEvent()},
        {"count 0", R"({"count":0})", BlockedEvent()},
        {"count -5", R"({"count":-5})", BlockedEvent()},
        {"count 1", R"({"count":1})", BlockedEvent()},
        {"count as text", R"({"count":"9"})", BlockedEvent()},
        {"count 2.9", R"({"count":2.9})", with([](BlockedEvent& e) { e.count = 2; })},
        {"count beyond its field", R"({"count":1e20})", with([](BlockedEvent& e) { e.count = INT_MAX; })},
        {"time truncated", R"({"time":12.75})", with([](BlockedEvent& e) { e.time = 12; })},
        {"texts of the wrong kind", R"({"app":7,"reason":null,"rule":[],"service":{},"remote_addr":true})",
         BlockedEvent()},
        {"ports and protocol no port or protocol can be",
         R"({"local_port":70000,"remote_port":-1,"protocol":300})", BlockedEvent()},
        {"numbers as texts", R"({"protocol":"6","remote_port":"443","time":"1"})", BlockedEvent()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Even "[1,2]" is valid JSON, so it passes Parsed and reaches the conversion, which has to
        // cope with a value that has no members at all.
        ExpectSame(BlockedEventFromJson(Parsed(c.json)), c.want);
    }
}

// A text is kept up to the longest Windows path, counted in UTF-16 units
// whatever the width of wchar_t; only a cut pair becomes U+FFFD.
TEST(BlockedEventRecord, TextsAreCutToTheLongestPath) {
    struct Case {
        const char* name;
        // A string and not a single character, because a character beyond U+FFFF takes two units
        // where wchar_t has 16 bits.
        std::wstring unit;  // repeated
        size_t repeat;
        // The limit is odd on purpose for the pairs: 16383 whole pairs fill 32766 units, the cut
        // falls inside the next pair, and U+FFFD takes unit 32767. The three-byte row holds 120000
        // bytes of UTF-8, so a limit counted in bytes would keep far fewer units than expected.
        size_t units;  // kept
    } cases[] = {
        {"ASCII", L"x", 40000, 32767},
        {"three bytes each", L"\u20ac", 40000, 32767},
        {"pairs", L"\U0001F600", 20000, 32767},
        {"exactly the limit", L"y", 32767, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring text;
        for (size_t i = 0; i < c.repeat; ++i) text += c.unit;
        Json event = Json::MakeObject();
        event["app"] = Json(text);
        const BlockedEvent e = BlockedEventFromJson(event);
        // Utf16Length and not size(), which would count each pair as one where wchar_t has 32
        // bits.
        EXPECT_EQ(Utf16Length(e.app), c.units);
        EXPECT_EQ(e.app.substr(0, 10), text.substr(0, 10));
    }
}

// Which port counts depends on the direction: the remote one for an outbound connection, the local
// one for an inbound one. The port at the other end may differ between two events of the same
// connection.
TEST(SameConnectionTest, OnlyTheConnectionsOwnMembersCount) {
    BlockedEvent out;
    out.time = 100;
    out.app = L"C:\\Apps\\a.exe";
    out.direction = 0;
    out.protocol = 6;
    out.local_addr = L"10.0.0.2";
    out.local_port = 50000;
    out.remote_addr = L"203.0.113.5";
    out.remote_port = 443;
    out.reason = L"default";
    out.service = L"";
    // The inbound base differs from the outbound one in direction alone, so the port rows of the
    // two can be compared directly.
    BlockedEvent in = out;
    in.direction = 1;
    struct Case {
        const char* name;
        BlockedEvent base;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(BlockedEvent&);
        bool same;
    };
    const Case cases[] = {
        {"time, local address and count", out,
         [](BlockedEvent& e) {
             e.time = 999;
             e.local_addr = L"10.0.0.9";
             e.count = 40;
         },
         true},
        {"program in other letter case", out, [](BlockedEvent& e) { e.app = L"c:\\APPS\\A.EXE"; }, true},
        {"one names a service", out, [](BlockedEvent& e) { e.service = L"Dnscache"; }, true},
        {"outbound: the local port", out, [](BlockedEvent& e) { e.local_port = 1; }, true},
        {"inbound: the remote port", in, [](BlockedEvent& e) { e.remote_port = 1; }, true},
        {"direction", out, [](BlockedEvent& e) { e.direction = 1; }, false},
        {"protocol", out, [](BlockedEvent& e) { e.protocol = 17; }, false},
        {"reason", out, [](BlockedEvent& e) { e.reason = L"rule"; }, false},
        {"reason in other letter case", out, [](BlockedEvent& e) { e.reason = L"Default"; }, false},
        {"remote address", out, [](BlockedEvent& e) { e.remote_addr = L"203.0.113.6"; }, false},
        {"outbound: the remote port", out, [](BlockedEvent& e) { e.remote_port = 80; }, false},
        {"inbound: the local port", in, [](BlockedEvent& e) { e.local_port = 1; }, false},
        {"program", out, [](BlockedEvent& e) { e.app = L"C:\\Apps\\b.exe"; }, false},
        {"package", out, [](BlockedEvent& e) { e.package_sid = L"S-1-15-2-9"; }, false},
        {"rule", out, [](BlockedEvent& e) { e.rule = L"Block all"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a copy of the row's base, so the result depends on the changed members and
        // nothing else.
        BlockedEvent other = c.base;
        c.change(other);
        EXPECT_EQ(SameConnection(c.base, other), c.same);
        // Asked both ways round, because the comparison must not depend on which event came first.
        EXPECT_EQ(SameConnection(other, c.base), c.same);
    }
    // The table changes one of the two events, so it cannot give each side a service of its own.
    // Here both name one: letter case is ignored, but two different names part the events. As an
    // empty name matches a given one, sameness does not carry over from pair to pair: an event
    // without a service can match two events that do not match each other.
    BlockedEvent a = out, b = out;
    a.service = L"Dnscache";
    b.service = L"DNSCACHE";
    EXPECT_TRUE(SameConnection(a, b));
    b.service = L"BITS";
    EXPECT_FALSE(SameConnection(a, b)) << "two different services";
}

class ServiceStream : public MirrorTest {};

// A window of the test standing for the pop-up.
class TestPopup : public NotifyPopup {
public:
    // Paints nothing, since the tests look at the window's visibility and at the queue.
    void Draw() override {}
};

// Leaves each message to the system's default handling, so showing and hiding the window runs none
// of the pop-up's or toast's own message code.
LRESULT CALLBACK PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

HWND PlainWindow() {
    // The initialiser of the static runs once per process. Registering the same class name a
    // second time would fail, and several tests ask for a window.
    static bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = PlainProc;
        wc.lpszClassName = L"Test.Corner";
        return RegisterClassExW(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    // Created without WS_VISIBLE, so the window stays hidden until a test or the App shows it.
    return CreateWindowExW(WS_EX_NOACTIVATE, L"Test.Corner", L"", WS_POPUP, 1400, 900, 384, 90, nullptr, nullptr,
                           nullptr, nullptr);
}

// The state follows each reason the stream gives; a lost service hides the
// pop-up's window and keeps what it waits to ask.
TEST_F(ServiceStream, EveryReasonOfALostConnectionHasItsState) {
    ASSERT_TRUE(Start());
    // Ends the real client, then handles what it had already posted. From here on the connection's
    // state changes through the messages the test posts itself.
    app_->service.Stop();
    Pump();
    auto popup = std::make_unique<TestPopup>();
    popup->hwnd = PlainWindow();
    BlockedEvent waiting;
    waiting.app = L"C:\\Apps\\waiting.exe";
    popup->queue.push_back({waiting, 1});
    // The App takes ownership of the pop-up below; this pointer stays usable as long as the App
    // keeps it.
    TestPopup* shown = popup.get();
    app_->popup = std::move(popup);

    // Access denied has a state of its own, and a missing, broken, unconnected or aborted pipe
    // means the service is not running. The other codes, among them 0 and a busy pipe, become the
    // general error.
    struct Case {
        uint32_t code;
        int32_t state;
    } cases[] = {
        {ERROR_ACCESS_DENIED, kConnAccessDenied}, {ERROR_BROKEN_PIPE, kConnNotRunning},
        {ERROR_FILE_NOT_FOUND, kConnNotRunning},  {ERROR_PIPE_NOT_CONNECTED, kConnNotRunning},
        {ERROR_OPERATION_ABORTED, kConnNotRunning}, {ERROR_PIPE_BUSY, kConnError},
        {0, kConnError},                          {ERROR_SEM_TIMEOUT, kConnError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Each row starts from the connected state. Neighbouring rows expect the same result, so
        // without this a state left by the row before would pass for the new one.
        Post(kStreamConnected);
        ASSERT_EQ(app_->view.connState, kConnConnected);
        ShowWindow(shown->hwnd, SW_SHOWNA);
        // Connecting may ask for a repaint too; clearing it here makes the check below speak for
        // the loss alone.
        ClearRepaint();
        // The text differs from row to row, so an error kept from an earlier loss is noticed.
        const std::wstring error = L"reason " + std::to_wstring(c.code);
        Post(kStreamLost, c.code, error);
        EXPECT_EQ(app_->view.connState, c.state);
        EXPECT_EQ(app_->view.connError, error);
        EXPECT_FALSE(IsWindowVisible(shown->hwnd));
        EXPECT_EQ(shown->queue.size(), 1u) << "the programs waiting to be asked stay";
        EXPECT_TRUE(RepaintPending());
    }
    // A new connection takes the old error text out of view.
    Post(kStreamConnected);
    EXPECT_TRUE(app_->view.connError.empty());
}

// After every connection: status, configuration, log and modules, in this order; the
// publishers still being asked are asked again, the answered ones stay.
TEST_F(ServiceStream, ConnectingRefreshesEverything) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Commands(), (std::vector<std::string>{"status", "get_config", "get_log", "get_modules"}));
    // The clock stands still, so equality means that the poll time was set during the connection
    // just made.
    EXPECT_EQ(app_->lastStatusPoll, GetTickCount64());

    // Left at its defaults, this one stands for a question without an answer; the other differs in
    // done alone.
    PubInfo asked, answered;
    answered.done = true;
    app_->publishers[L"c:\\apps\\asked.exe"] = asked;
    app_->publishers[L"c:\\apps\\answered.exe"] = answered;
    Post(kStreamLost, ERROR_BROKEN_PIPE, L"connection to the service was lost");
    EXPECT_EQ(app_->view.connState, kConnNotRunning);
    EXPECT_TRUE(app_->view.statusKnown && app_->view.haveConfig) << "the last state stays in view";
    // Moves the clock off the first connection's tick. Otherwise lastStatusPoll would already
    // equal the current tick and the check after reconnecting would prove nothing.
    winsim::AdvanceClock(20000);
    // Drops the commands of the first connection, so the four counted below belong to the second.
    service_->Forget();
    Post(kStreamConnected);
    EXPECT_EQ(app_->lastStatusPoll, GetTickCount64());
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\asked.exe"), 0u);
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\answered.exe"), 1u);
    ASSERT_TRUE(Until([&] { return service_->Commands().size() == 4; }));
    EXPECT_EQ(service_->Commands(), (std::vector<std::string>{"status", "get_config", "get_log", "get_modules"}));
}

// Each event's requests (the status may go before the fetches of data that
// were asked first). A barrier sent after each event marks where the event's
// own requests end.
TEST_F(ServiceStream, EachEventAsksForWhatItChanged) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    struct Case {
        const char* event;
        // Kept in alphabetical order, because the recorded commands are sorted before they are
        // compared.
        std::vector<std::string> asked;
    } cases[] = {
        {R"({"type":"config_changed"})", {"get_config", "get_modules", "status"}},
        {R"({"type":"update_status"})", {"status"}},
        {R"({"type":"app_updated","old_path":"C:\\A\\1\\a.exe","new_path":"C:\\A\\2\\a.exe"})", {"get_config"}},
        {R"({"type":"app_expired","path":"C:\\A\\t.exe"})", {"get_config"}},
        {R"({"type":"blocked","event":{"app":"C:\\A\\b.exe"}})", {}},
        {R"({"type":"something new"})", {}},
        {R"({"type":"CONFIG_CHANGED"})", {}},
        {R"({"type":7})", {}},
        {R"({"no type":"config_changed"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        // Lets the row before finish completely; a late request of its event would otherwise be
        // counted for this one.
        ASSERT_TRUE(Settle());
        service_->Forget();
        ClearRepaint();
        PostEvent(c.event);
        EXPECT_TRUE(RepaintPending()) << "every event repaints";
        // Waits until the event's requests have reached the service. Without it an empty list
        // could mean "not sent yet" where the table means "nothing asked".
        ASSERT_TRUE(Settle());
        // A notice's program name asks for its publisher once: not an
        // answer to the event.
        std::vector<std::string> asked;
        for (const std::string& cmd : service_->Commands())
            if (cmd != "file_info") asked.push_back(cmd);
        // Sorting takes the order out of the comparison but keeps duplicates, so a command sent
        // twice for one event still fails.
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.asked);
    }
}

// A flood of one event: while its fetch is out, nothing more is sent; once
// it is answered, one more fetch brings what changed meanwhile.
TEST_F(ServiceStream, AFloodOfEventsFetchesOnceMoreAfterTheFetchOut) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    // config_changed stands here twice because it sets off two fetches of data, and each is held
    // back in a round of its own.
    struct Case {
        const char* event;
        const char* fetch;
    } cases[] = {
        {R"({"type":"config_changed"})", "get_config"},
        {R"({"type":"app_expired","path":"C:\\A\\t.exe"})", "get_config"},
        {R"({"type":"update_status"})", "status"},
        {R"({"type":"config_changed"})", "get_modules"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.fetch);
        ASSERT_TRUE(Settle());
        service_->Forget();
        // The answer to this command is kept back until Release, so the 40 events arrive while the
        // first fetch is still out.
        service_->Hold(c.fetch);
        for (int i = 0; i < 40; ++i) PostEvent(c.event);
        ASSERT_TRUE(Until([&] { return service_->Count(c.fetch) == 1; }));
        service_->Release();
        ASSERT_TRUE(Until([&] { return service_->Count(c.fetch) >= 2; }));
        // Settling twice gives a third fetch time to show itself. The wait above is content with
        // two or more, so it would also accept one fetch for each of the 40 events.
        ASSERT_TRUE(Settle() && Settle());
        EXPECT_EQ(service_->Count(c.fetch), 2u);
    }
}

// A burst of distinct blocked programs on the stream: the user's close
// waits behind at most one slice of it, no message of the window handles
// more than a slice, and the rest comes on the stream timer, whole and in
// order.
TEST_F(ServiceStream, ABurstIsHandledInSlicesBehindWhatTheUserDoes) {
    constexpr uint32_t kBurst = 1000;
    // The path as the App should hold it, for comparison with the JSON built below.
    auto program = [](uint32_t i) { return L"C:\\Burst\\p" + std::to_wstring(i) + L".exe"; };
    std::vector<std::string> events;
    // Program and time both differ from record to record: record 0 is p0.exe at 1000, record 999
    // is p999.exe at 1999. Rising times therefore mean stream order.
    for (uint32_t i = 0; i < kBurst; ++i)
        events.push_back(R"({"type":"blocked","event":{"time":)" + std::to_string(1000 + i) +
                         R"(,"app":"C:\\Burst\\p)" + std::to_string(i) + R"(.exe","reason":"default"}})");
    StartWithService(events);
    ShowWindow(app_->hwnd, SW_SHOW);
    // The window busy elsewhere until the stream thread has read the burst.
    auto handled = [&] { return app_->view.blockedCounter; };
    // Sleeps without pumping, so no window message is handled while the stream thread reads.
    // Records already handled count together with those waiting, since starting up may have
    // handled some. The thread runs in real time, which is why this waits up to 60 real seconds
    // and does not move the clock.
    for (int i = 0; i < 6000 && handled() + app_->service.StreamRecordsWaiting() < kBurst; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(handled() + app_->service.StreamRecordsWaiting(), kBurst);

    // One message at a time, moving the frozen clock on for the stream
    // timer when nothing else is left.
    uint32_t largest = 0;
    // Handles one message and notes how far the counter of blocked events moved during it; the
    // largest such move is the most that a single message handled.
    auto step = [&] {
        MSG msg;
        // PeekMessageW returns at once when the queue is empty. A blocking wait could hang here,
        // as the clock that the stream timer needs is moved by this same loop.
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            winsim::AdvanceClock(10);
            // A real pause, so the client's threads get to run between the steps.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return;
        }
        const uint32_t before = handled();
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        largest = std::max(largest, handled() - before);
    };
    PostMessageW(app_->hwnd, WM_CLOSE, 0, 0);
    // The step limit turns a close that never arrives into a failed check instead of an endless
    // loop.
    for (int i = 0; i < 100000 && IsWindowVisible(app_->hwnd); ++i) step();
    EXPECT_FALSE(IsWindowVisible(app_->hwnd));
    // The counter runs from the start of the test, so this bound also covers what was handled
    // before the close was posted.
    EXPECT_LE(handled(), kStreamSlice) << "the close came before the rest of the burst";
    for (int i = 0; i < 100000 && handled() < kBurst; ++i) step();
    // That the burst arrived whole is shown by this counter; the log is checked for its last entry
    // and its order.
    ASSERT_GE(handled(), kBurst);
    EXPECT_LE(largest, kStreamSlice);
    // The log, replaced by the service's when its answer came, goes on in
    // the stream's order.
    const std::vector<BlockedEvent>& log = app_->view.log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().app, program(kBurst - 1));
    EXPECT_TRUE(std::is_sorted(log.begin(), log.end(),
                               [](const BlockedEvent& a, const BlockedEvent& b) { return a.time < b.time; }));
}

// Gives each test an App whose client is stopped and whose toast is a plain window, so notices
// come from the events the test posts or the calls it makes. The App owns the toast; toast_ just
// points to it.
class Notices : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        ASSERT_TRUE(Start());
        app_->service.Stop();
        Pump();
        auto toast = std::make_unique<TestToast>();
        toast->hwnd = PlainWindow();
        toast_ = toast.get();
        app_->toast = std::move(toast);
    }
    class TestToast : public InfoToast {
    public:
        void Draw() override {}
    };
    // Puts the notice up without an event, with its age starting now, so a test can begin in the
    // state in which expiries gather.
    void ShowToast() {
        winsim::SendMouseAway();
        toast_->shown = GetTickCount64();
        ShowWindow(toast_->hwnd, SW_SHOWNA);
    }
    // The path goes into the JSON text as it is, so callers escape it themselves: four backslashes
    // in the source are two in the JSON and one in the path.
    void Expired(const std::string& path) { PostEvent(R"({"type":"app_expired","path":")" + path + R"("})"); }
    // Time passes with the notice kept up, as showing it again keeps it.
    void Later(uint64_t ms) {
        toast_->shown = GetTickCount64();
        winsim::AdvanceClock(ms);
    }
    TestToast* toast_ = nullptr;
};

// Expiries that come while the notice is up, each within 4 s of the one
// before, gather into one list; a program is named once.
TEST_F(Notices, ExpiriesGatherWhileTheirNoticeShows) {
    Expired("C:\\\\Apps\\\\one.exe");
    EXPECT_EQ(app_->updatedApps, (std::vector<std::wstring>{L"one.exe"}));
    EXPECT_EQ(app_->updatedAppsTick, GetTickCount64());
    EXPECT_TRUE(IsWindowVisible(toast_->hwnd)) << "the notice shows";
    EXPECT_EQ(toast_->title, L"Temporary permission ended");
    EXPECT_EQ(toast_->kind, kToastAttention);
    EXPECT_FALSE(toast_->action) << "nothing to click";
    // Hiding the window is what closing the notice amounts to here. No time has passed, so
    // visibility alone makes the next expiry start a new list.
    ShowWindow(toast_->hwnd, SW_HIDE);
    Expired("C:\\\\Apps\\\\two.exe");
    EXPECT_EQ(app_->updatedApps, (std::vector<std::wstring>{L"two.exe"})) << "the first notice was closed";

    ShowToast();
    Later(1000);
    Expired("C:\\\\Apps\\\\three.exe");
    Later(1000);
    // Already first in the list, two.exe keeps its place and is not added again.
    Expired("C:\\\\Apps\\\\two.exe");
    Later(1000);
    Expired("C:\\\\Apps\\\\four.exe");
    EXPECT_EQ(app_->updatedApps, (std::vector<std::wstring>{L"two.exe", L"three.exe", L"four.exe"}));

    // The 4 s run from the latest expiry, not from the first. With two.exe at 0 and four.exe at
    // 3000, five.exe comes at 7000 and still joins, though the list is then 7 s old.
    Later(4000);
    Expired("C:\\\\Apps\\\\five.exe");
    EXPECT_EQ(app_->updatedApps, (std::vector<std::wstring>{L"two.exe", L"three.exe", L"four.exe", L"five.exe"}))
        << "exactly 4 s still gathers";
    Later(4001);
    Expired("C:\\\\Apps\\\\six.exe");
    EXPECT_EQ(app_->updatedApps, (std::vector<std::wstring>{L"six.exe"})) << "later than 4 s starts anew";

    ShowWindow(toast_->hwnd, SW_HIDE);
    // Half a second is well within the 4 s, so it is the hidden window that starts the new list.
    winsim::AdvanceClock(500);
    Expired("C:\\\\Apps\\\\seven.exe");
    EXPECT_EQ(app_->updatedApps, (std::vector<std::wstring>{L"seven.exe"})) << "the notice was closed";
}

TEST_F(Notices, WhatTheExpiryNoticeSays) {
    // The second call below can gather with the first only while the notice is visible.
    ShowToast();
    ToastNotice one = app_->ExpiryNotice(L"C:\\Apps\\one.exe");
    EXPECT_EQ(one.title, L"Temporary permission ended");
    EXPECT_EQ(one.body, L"one.exe\nBrackmoor will ask the next time it tries to connect.");
    EXPECT_EQ(one.detail, L"C:\\Apps\\one.exe");
    EXPECT_EQ(one.kind, kToastAttention);
    // ExpiryNotice adds to updatedApps as well as building the text, so the order of the calls
    // matters: this second one finds one.exe in the list, which makes the title plural. The detail
    // names the newest program alone.
    ToastNotice two = app_->ExpiryNotice(L"C:\\Apps\\two.exe");
    EXPECT_EQ(two.title, L"Temporary permissions ended");
    EXPECT_EQ(two.body, L"one.exe, two.exe\nBrackmoor will ask the next time it tries to connect.");
    EXPECT_EQ(two.detail, L"C:\\Apps\\two.exe");

    // A stream that names ever new programs cannot grow the notice for ever.
    for (int i = 0; i < 500; ++i) app_->ExpiryNotice(L"C:\\Apps\\p" + std::to_wstring(i) + L".exe");
    // Of the 502 different names given within the same tick, the list holds 64.
    EXPECT_EQ(app_->updatedApps.size(), 64u);

    InitLanguage(L"de");
    // An empty list brings back the title for a single program.
    app_->updatedApps.clear();
    EXPECT_EQ(app_->ExpiryNotice(L"C:\\Apps\\one.exe").title, L"Vorübergehende Berechtigung abgelaufen");
    // The language outlasts this test, and others compare English texts, so it is set back.
    InitLanguage(L"en");
}

TEST_F(Notices, AnUpdatedProgramIsAskedAboutAgain) {
    const std::wstring path = L"C:\\Apps\\Tool\\2.0\\Tool.exe";
    PubInfo known;
    known.done = true;
    known.signer = L"Old Signer";
    // Keys are paths in lower case, while the event below spells the path with capitals; the App
    // has to fold the case to find the entry. Here even an answered publisher is dropped, unlike
    // after a reconnect, because the file behind the path has changed.
    app_->publishers[L"c:\\apps\\tool\\2.0\\tool.exe"] = known;
    app_->publishers[L"c:\\apps\\other.exe"] = known;
    // Two keys with the same path and different endings: an update has to remove both.
    app_->icons.sources[L"c:\\apps\\tool\\2.0\\tool.exe|L"] = IconEntry{};
    app_->icons.sources[L"c:\\apps\\tool\\2.0\\tool.exe|S"] = IconEntry{};

    PostEvent(R"({"type":"app_updated","old_path":"C:\\Apps\\Tool\\1.0\\Tool.exe",)"
              R"("new_path":"C:\\Apps\\Tool\\2.0\\Tool.exe","signer":"Contoso Ltd"})");
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\tool\\2.0\\tool.exe"), 0u);
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\other.exe"), 1u);
    EXPECT_TRUE(app_->icons.sources.empty());

    // Without a signer the notice leaves out the whole publisher line, including the line break
    // before it.
    struct Case {
        const wchar_t* signer;
        const wchar_t* body;
    } cases[] = {
        {L"Contoso Ltd", L"New version at C:\\Apps\\Tool\\2.0\\Tool.exe\nVerified publisher: Contoso Ltd"},
        {L"", L"New version at C:\\Apps\\Tool\\2.0\\Tool.exe"},
    };
    for (const Case& c : cases) {
        ToastNotice n = app_->UpdateNotice(path, c.signer);
        EXPECT_EQ(n.title, L"Tool.exe was updated \u2014 access kept");
        EXPECT_EQ(n.body, c.body);
        EXPECT_EQ(n.detail, path);
        EXPECT_EQ(n.kind, kToastDone);
    }
}

}  // namespace
