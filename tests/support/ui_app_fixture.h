// The user interface's controller, App, in this test process beside the
// real BrackmoorSvc: the process plays the program in the signed-in user's
// session, drawing head-less, as wWinMain would run it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/config.h"
#include "shared/json.h"
#include "tests/support/svc_fixture.h"
#include "ui/app/app.h"

class UiAppTest : public ServiceProgramTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The service installed and running with this configuration (its
    // downloads switched off).
    void Install(Config config = Config());
    // Makes the App and initialises it as the program does.
    bool StartUi(const Options& options = Options());
    // Pumps this thread's messages until the condition holds.
    bool Until(const std::function<bool()>& condition, int seconds = 60);
    // Connected, with a status, the configuration and the log received.
    bool UntilMirrored();
    // Every reply to what the App asked so far has been handled.
    bool Settle();
    // One command on the service's pipe, as a tool would send it.
    static Json Ask(const std::string& request);
    bool ControlService(bool start);
    // Writes the main window's picture as <name>.png to $BM_SCREENSHOTS,
    // else to "screenshots" in the working folder.
    void Screenshot(const std::string& name);

    std::unique_ptr<App> app_;
    // The user's first start: the setup wizard opens by itself once the
    // configuration names no program. Off, the user went through setup before.
    bool firstStart_ = false;

private:
    std::vector<std::optional<std::string>> saved_;
};
