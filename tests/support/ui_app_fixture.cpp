/*
 * Runs the App on the test's own thread against the service in its own process. Nothing else pumps
 * that thread's messages, so waits on the App go through Until, which pumps before each check. The
 * usual order is Install, StartUi, then UntilMirrored; the helpers that use app_ need StartUi
 * first. SetUp and TearDown also save and restore the environment variables, which all tests of
 * the process share.
 */
#include "tests/support/ui_app_fixture.h"

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include "platform/windows/sim_windows.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/backend.h"
#include "ui/app/setup_launch.h"
#include "ui/app/splash.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

// The variables this fixture sets, and what they were before.
const char* const kOwnVariables[] = {"WINSIM_SESSION", "WINSIM_DISPLAY"};

}  // namespace

void UiAppTest::SetUp() {
    for (const char* name : kOwnVariables) {
        const char* value = getenv(name);
        // Entries follow the order of kOwnVariables, by which TearDown restores them; nullopt
        // keeps an unset variable apart from an empty one.
        saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    setenv("WINSIM_SESSION", "1", 1);
    setenv("WINSIM_DISPLAY", "headless", 1);
    ServiceProgramTest::SetUp();
    // Static, so COM is initialised once per process and later tests reuse the result.
    static bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    ASSERT_TRUE(com);
    InitLanguage(L"en");
    ASSERT_TRUE(InitGraphics());
    // Its status probe would take a connection of a pipe with one instance.
    SetSplashShownForTesting(false);
}

void UiAppTest::TearDown() {
    // The App goes first, while graphics and the service it talks to still exist.
    app_.reset();
    // FindWindowW gives one window at a time, so the search repeats until none is left.
    for (HWND w = FindWindowW(L"Brackmoor.Splash", nullptr); w; w = FindWindowW(L"Brackmoor.Splash", nullptr))
        DestroyWindow(w);
    winsim::PumpMessages();
    SetSplashShownForTesting(true);
    ShutdownGraphics();
    InitLanguage(L"en");
    ServiceProgramTest::TearDown();
    for (size_t i = 0; i < saved_.size(); ++i) {
        if (saved_[i])
            setenv(kOwnVariables[i], saved_[i]->c_str(), 1);
        else
            unsetenv(kOwnVariables[i]);
    }
}

// The configuration is written before --install so that the service finds it at its first start.
// Exit code 0 does not yet mean it answers, hence the wait for a status reply.
void UiAppTest::Install(Config config) {
    config.blocklists_auto_update = false;
    config.updates_auto_check = false;
    std::wstring error;
    ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), config, error)) << ToUtf8(error);
    ASSERT_EQ(Run({"--install"}).exitCode, 0);
    ASSERT_TRUE(WaitFor([] {
        Json reply;
        std::wstring e;
        Json status = Json::MakeObject();
        status["cmd"] = Json("status");
        return CallService(status, reply, e, 3000);
    })) << ServiceLogText();
}

bool UiAppTest::StartUi(const Options& options) {
    // A test that wants the wizard must set firstStart_ before this call.
    if (!firstStart_) MarkSetupDone();
    app_ = std::make_unique<App>();
    return app_->Init(GetModuleHandleW(nullptr), options);
}

bool UiAppTest::Until(const std::function<bool()>& condition, int seconds) {
    return WaitFor(
        [&] {
            winsim::PumpMessages();
            return condition();
        },
        seconds);
}

bool UiAppTest::UntilMirrored() {
    return Until([&] {
        const ServiceView& v = app_->view;
        return v.connState == kConnConnected && v.statusKnown && v.haveConfig && v.logLoaded;
    });
}

// Sends one more request and waits for its reply, which marks the earlier ones as handled as long
// as replies come in the order of the requests.
bool UiAppTest::Settle() {
    bool answered = false;
    Json status = Json::MakeObject();
    status["cmd"] = Json("status");
    app_->service.Request(std::move(status), [&](const Reply&) { answered = true; });
    const bool ok = Until([&] { return answered; });
    if (!ok) {
        // The callback refers to the local variable answered, so the connection is stopped before
        // this function returns; a late reply would write to a dead stack frame.
        app_->service.Stop();
        winsim::PumpMessages();
    }
    return ok;
}

// Blocks this thread without pumping, so the App handles nothing meanwhile.
Json UiAppTest::Ask(const std::string& request) {
    Json command, reply;
    std::wstring error;
    EXPECT_TRUE(Json::Parse(request, command)) << request;
    EXPECT_TRUE(CallService(command, reply, error, 5000)) << ToUtf8(error);
    return reply;
}

// True means the request was accepted, not that the service has reached the new state; wait on
// State() for that.
bool UiAppTest::ControlService(bool start) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"BrackmoorSvc", SERVICE_STOP | SERVICE_START) : nullptr;
    SERVICE_STATUS status{};
    // The :: is needed because this method hides the Windows function of the same name.
    const bool ok = service && (start ? StartServiceW(service, 0, nullptr) != FALSE
                                      : ::ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return ok;
}

void UiAppTest::Screenshot(const std::string& name) {
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    // Paints at once, so the image taken below shows the current state.
    UpdateWindow(app_->hwnd);
    const char* env = getenv("BM_SCREENSHOTS");
    std::string dir = env && *env ? env : "screenshots";
    // Creates one level only and may find the folder already there; a folder that cannot be used
    // shows up when the PNG is written.
    mkdir(dir.c_str(), 0755);
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
    ASSERT_TRUE(winsim::WritePng(image, dir + "/" + name + ".png"));
}
