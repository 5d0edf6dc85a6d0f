// The user interface program in the user's session beside the real
// BrackmoorSvc: it starts, draws its main window and ends through its loop,
// and the service and its filters go on untouched. Its controller, run in
// this process as the program runs it, receives the service's configuration,
// status and log and draws with them.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/svc_fixture.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/app/splash.h"
#include "ui/foundation/theme.h"

namespace {

class UiWithService : public ServiceProgramTest {};

TEST_F(UiWithService, TheProgramStartsBesideTheServiceAndDraws) {
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_RUNNING; })) << ServiceLogText();
    size_t filters = OwnFilterCount();
    ASSERT_GT(filters, 0u);

    // The signed-in user's session, as the logon task starts it there.
    std::wstring env = EnvironmentBlock("admin");
    env.pop_back();
    env += L"WINSIM_SESSION=1";
    env += L'\0';
    env += L"WINSIM_DISPLAY=headless";
    env += L'\0';
    env += L'\0';
    std::wstring line = L"\"" + winsim::WindowsPathOf(BRACKMOOR) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, env.data(),
                               nullptr, &si, &pi));
    CloseHandle(pi.hThread);

    // Its window, as another program of the session finds and photographs it.
    const std::string winsim = "WINSIM_SESSION=1 '" + winsim::wfp::testing::WinsimPath() + "'";
    const std::string picture = Root() + "/main-window.png";
    ASSERT_TRUE(WaitFor([&] {
        return std::system((winsim + " screenshot Brackmoor.Main '" + picture + "' >/dev/null 2>&1").c_str()) == 0;
    }));
    winsim::Image image;
    ASSERT_TRUE(winsim::ReadPng(picture, &image));
    EXPECT_EQ(image.width, 1180);
    EXPECT_EQ(image.height, 760);
    std::set<uint32_t> colours(image.pixels.begin(), image.pixels.end());
    EXPECT_GT(colours.size(), 20u) << "drawn, not a blank";

    EXPECT_EQ(std::system((winsim + " post-message Brackmoor.Main 0x0016 1 >/dev/null").c_str()), 0);
    EXPECT_EQ(std::system((winsim + " post-message Brackmoor.Main 0x0010 >/dev/null").c_str()), 0);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING)) << "leaving the program leaves the service";
    EXPECT_EQ(OwnFilterCount(), filters);
}

class UiControllerWithService : public UiAppTest {};

TEST_F(UiControllerWithService, ReceivesTheConfigurationAndStatusAndDraws) {
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());

    Config service;
    std::wstring error;
    ASSERT_TRUE(ConfigFromJson(Ask(R"({"cmd":"get_config"})").Get("config"), service, &error));
    EXPECT_TRUE(app_->view.config == service);
    EXPECT_GE(app_->view.configRevision, 1u);
    const Json status = Ask(R"({"cmd":"status"})");
    const ServiceStatus& mirrored = app_->view.status;
    EXPECT_EQ(mirrored.version, L"1.2.2");
    EXPECT_EQ(mirrored.build, FromUtf8(std::string(status.Get("build").stringValue)));
    EXPECT_TRUE(mirrored.enabled);
    EXPECT_EQ(mirrored.filters, status.Get("filters").AsInt64());
    EXPECT_EQ(static_cast<size_t>(mirrored.filters), OwnFilterCount());
    EXPECT_EQ(mirrored.boot_filter, status.Get("boot_filter").AsBool());
    EXPECT_TRUE(mirrored.hasUpdate);
    EXPECT_EQ(mirrored.update.state, L"idle");
    EXPECT_EQ(app_->view.log.size(), Ask(R"({"cmd":"get_log"})").Get("events").Size());
    EXPECT_TRUE(app_->CanChange());

    InvalidateRect(app_->hwnd, nullptr, FALSE);
    UpdateWindow(app_->hwnd);
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
    std::set<uint32_t> colours(image.pixels.begin(), image.pixels.end());
    EXPECT_GT(colours.size(), 20u) << "drawn, not a blank";
}

}  // namespace

namespace {

// The splash's quick status probe asks the real service, which protects:
// the splash says so.
TEST_F(UiControllerWithService, TheSplashLearnsThatTheServiceProtects) {
    Install();
    SetSplashShownForTesting(true);
    // The splash stays until the answer is in: its time does not run out.
    winsim::FreezeClock(true);
    ShowSplash(GetModuleHandleW(nullptr), BuildPalette(false));
    HWND splash = FindWindowW(L"Brackmoor.Splash", nullptr);
    ASSERT_NE(splash, nullptr);
    EXPECT_TRUE(Until([&] {
        auto* state = reinterpret_cast<SplashState*>(GetWindowLongPtrW(splash, GWLP_USERDATA));
        return state && state->protectedShown;
    }));
    winsim::FreezeClock(false);
}

}  // namespace
