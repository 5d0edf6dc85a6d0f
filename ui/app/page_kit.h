// Small drawing helpers that the pages, the dialogs, the pop-ups and the
// main window share, so that every page looks the same: the page title, the
// notice about the service connection, an application's icon and the block
// of an empty list. Like widgets they draw nothing in a layout pass but
// still return their sizes.
#pragma once

#include <string>
#include <string_view>

#include "ui/foundation/render_types.h"

class App;
class Ui;

namespace pages {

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
