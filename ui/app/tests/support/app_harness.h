// The program's controller under test: one App on a head-less window of a
// fresh machine, the test process acting as the elevated user, the clock
// frozen so that the one-second tick runs only when a test moves time on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "ui/app/app.h"
#include "ui/foundation/surface.h"

// The parameter of a kMsgStreamEvent telling the window of one record, as a
// pipe client's stream thread tells it of the first of a burst.
LPARAM OneRecord(StreamMsg* msg);

class AppTest : public winsim::MachineTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the App and initialises it; Init's result.
    bool Start(const Options& options = Options());
    void Pump();
    // Moves the machine clock on in half-second steps, letting every timer
    // that falls due run, the one-second tick included.
    void Advance(uint64_t milliseconds);
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Whether a repaint of the main window is pending.
    bool RepaintPending();
    void ClearRepaint();

    // Draws the main window now and writes its picture as <name>.png to
    // $BM_SCREENSHOTS, else to "screenshots" in the working folder.
    void Screenshot(const std::string& name);

    static void PutDword(const wchar_t* name, DWORD value);
    static void PutString(const wchar_t* name, const std::wstring& value);
    static bool GetDword(const wchar_t* name, DWORD& value);

    winsim::Identity admin_;
    std::unique_ptr<App> app_;
    // Whether the start asks the logon task's state through the tool, as the
    // program does; otherwise the answer is read from the machine, without
    // starting the tool's stand-in at every start. Set before SetUp.
    bool toolAtStart_ = false;
};

// A dialog that reports its drawing and its end.
class ProbeDialog : public Dialog {
public:
    explicit ProbeDialog(int* destroyed, bool closeOnDraw = false) : destroyed_(destroyed), close_(closeOnDraw) {}
    ~ProbeDialog() override {
        if (destroyed_) ++*destroyed_;
    }
    void Draw(App&, Ui&) override {
        ++draws;
        if (close_) closed = true;
    }
    int draws = 0;

private:
    int* destroyed_;
    bool close_;
};
