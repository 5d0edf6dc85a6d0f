// Every widget in each of its states on one page, for screenshots.
#pragma once

#include <string>

#include "ui/foundation/ui.h"

struct GalleryModel {
    bool toggleOn = true;
    int segment = 1;
    bool chipAll = true;
    std::wstring search;
    std::wstring path = L"C:\\Program Files\\Brackmoor\\Brackmoor.exe";
    std::wstring name = L"Remote desktop";
    std::wstring port = L"70000";
    std::wstring disabled = L"Read only";
    int clicks = 0;
};

constexpr int kGalleryWidth = 1040;
constexpr int kGalleryHeight = 900;

// Where the spinner turns: it follows the clock, so two processes differ there.
constexpr float kSpinnerX = 24 + 960 - 14, kSpinnerW = 28;

void DrawGallery(Ui& ui, GalleryModel& model);
// Puts the focus, with its selection, on the gallery's path box.
void FocusGalleryPath(Ui& ui);
