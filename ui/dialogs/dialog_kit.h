// What the in-window dialogs share: two predicates, the check of an
// application path typed by the user, the wildcard suggestion for version
// folders, the translation of the address and port parsers' errors, and the
// frame and field look every dialog is drawn with. UI thread only; nothing
// here keeps state of its own.
#pragma once

#include <cstdint>
#include <string>

#include "shared/service_queries.h"
#include "ui/foundation/render_types.h"
#include "ui/foundation/ui.h"

// The service can be given rules and application entries of its own: it has
// a program file, a service SID and a SID type.
bool CanFilterService(const ServiceInfo& info);

// Left and top edges inside, right and bottom edges outside.
bool RectContains(const RectF& rect, float px, float py);

// What an application entry stores for what the user typed (a file
// path or "System"). False with the translated reason in `message`; `out`
// is then left as it was.
bool ValidateAppPath(const std::wstring& typed, std::wstring& out, std::wstring& message);

// ValidateAppPath for a field that is drawn on every frame: the check opens
// the file (for its final path), which on a share that does not answer waits
// for the network, so it runs again only when the typed text changed.
class AppPathCheck {
public:
    // The check of `typed`, made now unless it was the text checked last.
    const AppPathCheck& Of(const std::wstring& typed);
    bool ok = false;
    std::wstring out;      // what the entry stores, when ok
    std::wstring message;  // the translated reason, when not

private:
    std::wstring checked_;
    bool done_ = false;
};

// A folder name such as "App-1.2.3": true with `prefix` the part before the
// version digits ("App-").
bool SplitVersionFolder(const std::wstring& name, std::wstring& prefix);

// The path with every version folder between the drive and the file name
// turned into its prefix and "*"; false (and `out` untouched) when it has none.
bool SuggestWildcardPath(const std::wstring& path, std::wstring& out);

// A parser error of the address and port lists with its English prefix
// translated; the offending token after it stays as it is.
std::wstring TranslateLibraryError(const std::wstring& message);

// The three parts of a dialog's frame.
struct DialogCard {
    RectF card;
    RectF body;    // the card less its footer
    RectF footer;  // the 80 px band at the bottom
};

// Height of a dialog's footer band.
constexpr float kDialogFooterHeight = 80;

// The frame of a modal dialog, centred in the window with 24 px to every
// edge at least: the scrim over the window, the card with its shadow and
// border, and the footer band. It fades in and slides up 12 px over 150 ms
// when the dialog seeds CombineId(dialogId, 500) at 0 on its first frame.
// Gives the rectangles in the layout pass too.
DialogCard BeginDialogCard(Ui& ui, uint64_t dialogId, float width, float contentHeight);

// The value of a label/value row, wrapped to the width.
void DrawValueRow(Ui& ui, const std::wstring& text, const D2D1_COLOR_F& colour, uint32_t weight, float x, float y,
                  float width, float size);

// A labelled single-line field (at most 1,024 characters) with a line of
// help, or of error when `message` is not empty, below it. `boxWidth` 0
// makes the box as wide as the field. Returns the height taken.
float DrawTextField(Ui& ui, uint64_t id, const std::wstring& label, std::wstring& text,
                    const std::wstring& placeholder, const std::wstring& help, const std::wstring& message,
                    bool enabled, float x, float y, float width, float boxWidth);
