// Small drawing helpers that the pages, the dialogs, the pop-ups and the
// main window share, so that every page looks the same: the page title, the
// notice about the service connection, an application's icon and the block
// of an empty list. Like widgets they draw nothing in a layout pass but
// still return their sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ui/foundation/render_types.h"

class App;
class Ui;

namespace pages {

// A text made from values, made again only when what it is made from (its
// key) changes, so that a steady frame formats nothing.
struct KeptText {
    uint64_t key = ~0ull;
    std::wstring text;
    template <typename Make>
    const std::wstring& Get(uint64_t k, Make make) {
        if (k != key) {
            key = k;
            text = make();
        }
        return text;
    }
};

// A kept text's key: what it is made from, with the language it is shown in.
uint64_t KeyOf(uint64_t value);

// The height a page reserves for its header.
constexpr float kPageHeaderHeight = 88;

// The page's title at the top of its content; returns the header height.
float PageTitle(App& app, Ui& ui, const RectF& content, std::wstring_view title);
// While the service is not connected (and show is set), an information bar
// about it at (x, y); returns the y below it, or y when nothing is shown.
float ServiceNotice(App& app, Ui& ui, bool show, float x, float y, float width);
// The block shown in place of an empty list, centred in the rectangle.
void EmptyState(Ui& ui, const RectF& rect, wchar_t glyph, std::wstring_view title, std::wstring_view text);

}  // namespace pages

// The application's icon in the rectangle, or a placeholder when the app
// path is empty or has no icon.
void DrawAppIcon(App& app, Ui& ui, const std::wstring& spec, const RectF& rect);
