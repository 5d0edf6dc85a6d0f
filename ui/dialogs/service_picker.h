// The service picker's loader: the Windows services read on a thread of
// their own, so that opening the picker never waits for the Service Control
// Manager. The picker takes the list from the shared state on a later frame.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/win.h"
#include "shared/service_queries.h"

// Shared by the picker (UI thread) and its loader thread; the mutex guards
// the other two.
struct LoadState {
    std::mutex mutex;
    bool done = false;
    std::vector<ServiceInfo> services;
};

// The loader thread's body: every Win32 service the manager lets it read,
// by display name, into the state; then the window is repainted so that a
// frame takes the list. An unreadable manager gives an empty list, done.
void LoadServices(std::shared_ptr<LoadState> state, HWND window);

class Dialog;

// The dialog "Allow Windows services" over a list the loader fills.
std::unique_ptr<Dialog> MakeServicePicker(std::shared_ptr<LoadState> state);
