// The Applications page: the allow list itself, searched and narrowed by
// chips, each entry with its details, its allow/block action and removal,
// and the menu that adds a program or Windows services.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/foundation/render_types.h"

class App;
class Ui;

namespace pages {

void Apps(App& app, Ui& ui, const RectF& page);

// The order of the list: the display names of the two entries of the page's
// last built list, by the user's locale ignoring case.
bool CompareAppsByName(uint32_t a, uint32_t b);

// What the page listed on its last frame: the entries' indices in the order
// shown, and the counts of the chips All and Allowed.
struct AppsShown {
    std::vector<uint32_t> rows;
    uint32_t all = 0;
    uint32_t allowed = 0;
};
AppsShown LastAppsShown();

}  // namespace pages
