/*
 * Builds blocked and allowed connection records with times relative to the machine clock, and
 * drives an app whose state is written straight into its fields. StartIn must come first, since
 * the setters, PageWidth and Frame all go through app_. The setters only change data and raise a
 * counter, so a test draws a Frame afterwards before it looks at the picture or asks Offered.
 */
#include "ui/pages/tests/support/log_pages.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "ui/foundation/lang.h"

namespace log_pages {

// FILETIME counts 100-nanosecond steps. The high half is widened to 64 bits before the shift,
// because shifting a 32-bit value by 32 is undefined.
int64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// One second is 10,000,000 units, so Ago(60) lies 600,000,000 below Now(). A negative argument
// gives a time in the future.
int64_t Ago(int64_t seconds) { return Now() - seconds * 10000000LL; }

BlockedEvent Blocked(const std::wstring& app, int64_t time, const wchar_t* reason, int32_t count, const wchar_t* remote,
                     int32_t port) {
    BlockedEvent e;
    e.app = app;
    e.time = time;
    e.reason = reason;
    e.count = count;
    e.protocol = 6;
    e.remote_addr = remote;
    e.remote_port = port;
    e.local_addr = L"192.168.1.20";
    e.local_port = 50000;
    return e;
}

AllowedConn Allowed(const std::wstring& app, const wchar_t* remote, int32_t port, int64_t last, int64_t count,
                    int32_t direction) {
    AllowedConn c;
    c.app = app;
    c.protocol = 6;
    c.remote_addr = remote;
    c.remote_port = port;
    // The first sighting is always one hour before the last, whatever the count.
    c.first = last - 3600 * 10000000LL;
    c.last = last;
    c.count = count;
    c.direction = direction;
    return c;
}

namespace {
// The order matters: ManyBlocked attaches a service name to position 3, the svchost entry.
const wchar_t* const kPrograms[] = {
    L"C:\\Program Files\\Contoso\\Updater\\updater.exe", L"C:\\Users\\ana\\AppData\\Local\\Fabrikam\\sync.exe",
    L"C:\\Program Files\\Tailspin\\Toys\\toys.exe",     L"C:\\Windows\\System32\\svchost.exe",
    L"C:\\Games\\Northwind\\launcher.exe",               L"C:\\Tools\\curl.exe",
    L"C:\\Program Files\\Litware\\agent.exe",            L"C:\\Program Files\\Adatum\\telemetry.exe",
    L"C:\\Program Files\\Wingtip\\player.exe",          L"C:\\Users\\ana\\Downloads\\setup-4.2.exe",
    L"C:\\Program Files\\Woodgrove\\bank.exe",
};
constexpr size_t kProgramCount = sizeof(kPrograms) / sizeof(kPrograms[0]);
// Picked by i % 4. The rule name in ManyBlocked is set for remainder 2, so "rule" has to stay at
// position 2.
const wchar_t* const kReasons[] = {L"default", L"app", L"rule", L"default"};
}  // namespace

std::vector<BlockedEvent> ManyBlocked(size_t n) {
    std::vector<BlockedEvent> log;
    log.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        wchar_t address[32];
        // Both octets stay below 250: record 251 gets 198.51.1.1. Addresses repeat only after
        // 62,500 records.
        swprintf(address, 32, L"198.51.%u.%u", static_cast<unsigned>(i / 250 % 250), static_cast<unsigned>(i % 250));
        // The program index skips one entry after every four records: i = 3 gives 3, i = 4 gives
        // 5. The age falls with i, from n minutes for the first record to one minute for the last.
        BlockedEvent e = Blocked(kPrograms[(i + i / 4) % kProgramCount], Ago(static_cast<int64_t>(n - i) * 60), kReasons[i % 4],
                                 static_cast<int32_t>(1 + i % 3), address, static_cast<int32_t>(443 + i % 5));
        if ((i + i / 4) % kProgramCount == 3) e.service = L"BITS";
        if (i % 4 == 2) e.rule = L"Block telemetry hosts";
        if (i % 7 == 0) e.direction = 1;
        log.push_back(e);
    }
    return log;
}

std::vector<AllowedConn> ManyAllowed(size_t n) {
    std::vector<AllowedConn> list;
    list.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        wchar_t address[32];
        swprintf(address, 32, L"203.0.%u.%u", static_cast<unsigned>(i / 250 % 250), static_cast<unsigned>(i % 250));
        // Every third record uses port 443, the others 80 + i % 40, so i = 1 gives 81. Records are
        // 30 seconds apart with the newest last.
        list.push_back(Allowed(kPrograms[i % kProgramCount], address, static_cast<int32_t>(i % 3 == 0 ? 443 : 80 + i % 40),
                               Ago(static_cast<int64_t>(n - i) * 30), static_cast<int64_t>(1 + i % 50),
                               i % 9 == 0 ? 1 : 0));
    }
    return list;
}

AppEntry Entry(const std::wstring& path, bool allow) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    e.added = Ago(86400);
    return e;
}

}  // namespace log_pages

void LogPagesTest::SetUp() {
    AppTest::SetUp();
    // Set up before: a configuration without programs would open the
    // first-run setup over the page.
    PutDword(L"SetupDone", 1);
    PutDword(L"StoreNotice102", 1);
}

void LogPagesTest::TearDown() {
    // The language is set by a global function rather than through app_, so it is put back to
    // English for the tests that follow.
    InitLanguage(L"en");
    AppTest::TearDown();
}

void LogPagesTest::StartIn(const wchar_t* theme) {
    // The previous app goes before the theme is written, so a test can call this again to start
    // afresh in another theme.
    app_.reset();
    PutString(L"Theme", theme);
    // A failed assertion returns from this helper only, and the calling test carries on.
    ASSERT_TRUE(Start());
    // The service's state is the test's to set, as its replies would.
    app_->service.Stop();
    // Messages already queued are handled first, so that the state set next is not overwritten by
    // them.
    Pump();
    app_->view.connState = kConnConnecting;
    PageWidth(900);
}

void LogPagesTest::Connected(std::vector<AppEntry> apps, bool enabled) {
    ServiceView& v = app_->view;
    v.connState = kConnConnected;
    v.haveConfig = true;
    v.config.enabled = enabled;
    v.config.apps = std::move(apps);
    v.statusKnown = true;
    // The log counts as loaded even if SetLog was never called, and records set earlier are kept.
    v.logLoaded = true;
    ++v.configRevision;
}

void LogPagesTest::SetLog(std::vector<BlockedEvent> log) {
    app_->view.log = std::move(log);
    app_->view.logLoaded = true;
    // Goes up by one per call, not per record, so an empty log also counts as a change.
    ++app_->view.blockedCounter;
}

void LogPagesTest::SetAllowed(std::vector<AllowedConn> allowed) {
    app_->allowed = std::move(allowed);
    app_->allowedLoaded = true;
    ++app_->allowedRevision;
}

void LogPagesTest::PageWidth(float width, float height) {
    // Below 1060 the sidebar is 60 wide and the page has 28 of margin.
    window_input::SetClientSize(*app_, width + 116, height);
    pageX_ = 60 + 28;
    Pump();
    // The first Pump handles the resize, the second whatever came due as the clock moved.
    winsim::AdvanceClock(400);
    Pump();
}

winsim::WindowImage LogPagesTest::Frame() {
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    // Paints at once instead of waiting for the message loop, so the picture shows the state as it
    // is now.
    UpdateWindow(app_->hwnd);
    winsim::WindowImage image;
    EXPECT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
    return image;
}

bool LogPagesTest::Offered(uint64_t id) {
    // The order reflects the last frame drawn, so draw again after changing state.
    const auto& order = app_->ui.focusOrder;
    return std::find(order.begin(), order.end(), id) != order.end();
}

// Coordinates are those of the window, so add pageX_ to reach a position measured from the page's
// left edge.
void LogPagesTest::Click(float x, float y) {
    window_input::Click(*app_, x, y);
    Pump();
}

void LogPagesTest::MoveAway() {
    winsim::SendMouseAway();
    Pump();
}
