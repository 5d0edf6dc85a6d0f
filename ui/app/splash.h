// Two small windows drawn straight onto a Renderer, outside the Surface
// frames: the splash shown for a moment at a normal start, and the window a
// copy of the program shows while the service installs an update.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win.h"
#include "ui/foundation/render.h"
#include "ui/foundation/theme.h"

// Posted by the splash's status probe once the service confirmed that it
// protects the computer.
UINT SplashProtectedMessage();

struct SplashState {
    Palette palette;  // of the main window when the splash was made
    Renderer renderer;
    bool protectedShown = false;
};

struct UpdateProgressState {
    Palette palette;
    Renderer renderer;
    std::wstring version;  // at most 20 UTF-16 units
    int32_t step = 0;      // 0..3: the dots below it are lit
};

// Timers of the two windows.
constexpr UINT_PTR kSplashCloseTimer = 1;
constexpr UINT kSplashCloseMs = 1300;
constexpr UINT_PTR kProgressAnimTimer = 2;
constexpr UINT kProgressAnimMs = 400;
constexpr UINT_PTR kProgressGiveUpTimer = 3;
constexpr UINT kProgressGiveUpMs = 600000;

// Shows the splash and starts its status probe; nothing when the window
// cannot be made.
void ShowSplash(HINSTANCE instance, const Palette& palette);
// Tests of the controller that are not about the splash leave it out: its
// probe would ask their stand-in service for the status too.
void SetSplashShownForTesting(bool shown);
// Thread body: asks the service for its status; takes over the handle copy.
void SplashStatusProbe(HWND* window);
LRESULT CALLBACK SplashWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void DeleteSplashState(SplashState* state);

// The update-progress mode: the window for the version and its message loop
// until it closes; 0 then, 1 when the window cannot be made.
int RunUpdateProgress(HINSTANCE instance, const std::wstring& version);
LRESULT CALLBACK UpdateProgressWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void DeleteUpdateProgressState(UpdateProgressState* state);
// Asks every update-progress window of the session to close.
void CloseUpdateProgressWindows();

// The update-progress copy lives in a folder of the data folder that only
// administrators and the system may write, so that no program of the user,
// running without elevation, can replace it or put a library beside it
// before the elevated program starts it. The copy is needed because the
// installer replaces the program's own file while the window shows.
std::wstring UpdateProgressFolder();
std::wstring UpdateProgressCopyPath();
// Makes or re-secures the folder and copies the running program into it;
// false (with the reason) when it cannot be done safely, and then no copy
// may be started. The caller starts the copy with CreateProcessW: the copy's
// path as the application name, the command line "\"<path>\"
// --update-progress=<version>" and the folder as the current directory.
bool PlaceUpdateProgressCopy(std::wstring& path, std::wstring& error);
// Deletes a left-over copy; a copy still running or a missing one is no
// error (the next start tries again).
void DeleteUpdateProgressCopy();
