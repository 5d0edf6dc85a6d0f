#include "ui/dialogs/service_picker.h"

#include <utility>

void LoadServices(std::shared_ptr<LoadState> state, HWND window) {
    std::vector<ServiceInfo> list = EnumServicesSorted();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->services = std::move(list);
        state->done = true;
    }
    if (window) InvalidateRect(window, nullptr, FALSE);
}
