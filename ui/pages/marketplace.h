// The module marketplace (a grid of cards, or one entry's detail view) and
// the page of one installed module.
#pragma once

#include <cstdint>

#include "ui/app/module_catalog.h"
#include "ui/foundation/render_types.h"

class App;
class Ui;
struct Palette;

constexpr float kMarketColumnPitch = 316;
constexpr float kMarketCardHeight = 290;
constexpr float kMarketRowPitch = 306;

namespace pages {

void Market(App& app, Ui& ui, const RectF& content);
void Detail(App& app, Ui& ui, const RectF& content, const CatalogItem& item);
void ModulePage(App& app, Ui& ui, const RectF& content);
// The controls of one entry, laid out leftwards from `right`; the x of
// their left end.
float Actions(App& app, Ui& ui, const CatalogItem& item, uint64_t baseId, float right, float cy, bool large,
              bool open);

// The grid's columns for a page width, and the scroll content's height.
int MarketColumns(float pageWidth);
float MarketContentHeight(float pageWidth);

}  // namespace pages

void DrawModuleChip(Ui& ui, const Palette& p, const CatalogItem& item, const CatalogItemFlags& state, float x,
                    float cy);
void DrawModuleTile(Ui& ui, const CatalogItem& item, const RectF& rect, float glyphSize, float radius);
