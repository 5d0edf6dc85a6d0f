// The Applications page: the allow list itself, searched and narrowed by
// chips, each entry with its details, its allow/block action and removal,
// and the menu that adds a program or Windows services.
#pragma once

#include <cstdint>

#include "ui/foundation/render_types.h"

class App;
class Ui;

namespace pages {

void Apps(App& app, Ui& ui, const RectF& page);

// The order of the list: the display names of the two entries of the page's
// last built list, by the user's locale ignoring case.
bool CompareAppsByName(uint32_t a, uint32_t b);

}  // namespace pages
