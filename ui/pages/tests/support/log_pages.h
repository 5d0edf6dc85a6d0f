// The Overview and the Activity log under test: an App whose service state
// the test sets, as the service's replies would, with scripted blocked and
// allowed connections, drawn in its head-less window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/events.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/window_input.h"

namespace log_pages {

// The machine's time now, in FILETIME units.
int64_t Now();
// That many seconds before now.
int64_t Ago(int64_t seconds);

BlockedEvent Blocked(const std::wstring& app, int64_t time, const wchar_t* reason = L"default", int32_t count = 1,
                     const wchar_t* remote = L"203.0.113.10", int32_t port = 443);
AllowedConn Allowed(const std::wstring& app, const wchar_t* remote, int32_t port, int64_t last, int64_t count,
                    int32_t direction = 0);

// A day's worth of blocked connections of many programs: n records, newest
// last, a minute apart.
std::vector<BlockedEvent> ManyBlocked(size_t n);
std::vector<AllowedConn> ManyAllowed(size_t n);

AppEntry Entry(const std::wstring& path, bool allow);

}  // namespace log_pages

// An App without a service: the test sets what its replies would have set.
class LogPagesTest : public AppTest {
protected:
    void SetUp() override;
    void TearDown() override;
    void StartIn(const wchar_t* theme);
    // Connected with a configuration (protection on, the given programs).
    void Connected(std::vector<AppEntry> apps = {}, bool enabled = true);
    void SetLog(std::vector<BlockedEvent> log);
    void SetAllowed(std::vector<AllowedConn> allowed);
    // The client area, so that the page is this wide (the compact sidebar).
    void PageWidth(float width, float height = 820);
    // Draws a frame and gives its picture.
    winsim::WindowImage Frame();
    // The widget took part in the last frame, enabled and focusable.
    bool Offered(uint64_t id);
    void Click(float x, float y);
    void MoveAway();

    float pageX_ = 0;  // the page's left edge in the window
};
