// The simulated machine and windows that the user interface's benchmarks
// draw on, head-less.
#pragma once

#include "platform/win.h"

class App;

namespace bench {

// Once per program: a fresh machine in a temporary folder, a head-less
// display, the clock frozen, COM, English and the graphics stand-in.
// `settleClock` first lets the machine's clock file age past the two
// seconds in which a just-made machine reads it afresh on every call, as a
// program that has run a while sees it.
void HeadlessMachine(bool settleClock = false);

// A shown pop-up window of that size on the head-less display, whose
// procedure does nothing of its own.
HWND HeadlessWindow(int width, int height);

// The main window's App drawing into `hwnd` with the light palette,
// without its pipe clients.
void AttachApp(App& app, HWND hwnd);

}  // namespace bench
