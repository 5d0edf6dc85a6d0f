// The one confirmation dialog: every question before a destructive or
// security-relevant action. Callers fill a ConfirmSpec, make the dialog with
// MakeConfirmDialog and show it with App::OpenDialog. Its confirm button can
// be pressed only once its delay has passed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/foundation/surface.h"

class App;

struct ConfirmSpec {
    // Texts already translated by the caller.
    std::wstring title;
    std::wstring text;
    std::wstring confirmText;
    bool danger = true;            // danger colours; false: accent colours
    uint32_t confirmDelay = 1500;  // ms before the confirm button can be pressed; 0 at once
    wchar_t glyph = 0;             // icon-font glyph of the round badge; 0: the warning sign
    // The application entry (path, "service:" or "package:") whose identity is shown; empty: none.
    std::wstring path;
    // The publisher is checked live and the delay counts from the end of
    // that check; otherwise it comes from the application's entry.
    bool verifyFile = false;
    std::function<void()> onConfirm;  // when there is no onOption
    std::wstring optionsTitle;
    std::vector<std::wstring> options;    // a choice row when not empty
    std::function<void(int)> onOption;    // run with the chosen index instead of onConfirm
};

// The dialog; its delay counts from this moment.
std::unique_ptr<Dialog> MakeConfirmDialog(App& app, ConfirmSpec&& spec);
// What a confirmation dialog asks; null for any other dialog or none.
const ConfirmSpec* ConfirmSpecOf(const Dialog* dialog);
