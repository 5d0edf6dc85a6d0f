// The user interface program in the user's session beside the real
// BrackmoorSvc: it starts, draws its main window and ends through its loop,
// and the service and its filters go on untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/windows/sim_windows.h"
#include "tests/support/svc_fixture.h"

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

}  // namespace
