// Text the stand-in's own system surfaces draw (menus, the file dialog):
// the system font, laid out with pango on a cairo context.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>

namespace winsim {

// A layout of `text` in Segoe UI's installed stand-in at `px` pixels; the
// caller frees it with g_object_unref.
PangoLayout* SystemTextLayout(cairo_t* cr, const std::wstring& text, double px, bool bold);

}  // namespace winsim
