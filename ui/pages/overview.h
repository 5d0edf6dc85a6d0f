// The Overview page, where the program opens: whether protection is on,
// what needs the user's attention, four counters leading to other pages and
// the programs recently blocked because they are not on the list.
#pragma once

#include <cstdint>
#include <string_view>

#include "ui/foundation/render_types.h"
#include "ui/foundation/theme.h"

class App;
class Ui;
struct ServiceView;

namespace pages {

// What the protection card says. A service that runs but whose
// configuration did not read is said as such, not as one being reached.
enum class HeroState { Protected, ProtectionOff, Connecting, ServiceProblem, ConfigUnreadable };

HeroState HeroStateOf(int32_t connState, bool haveConfig, bool enabled, bool configUnreadable = false);

// The counters' numbers; -1 (shown as an em dash) without a configuration.
struct OverviewCounts {
    int32_t allowed = -1;  // allowing entries whose permission has not ended
    int32_t blocked = -1;
    int32_t temporary = 0;  // of the allowed: ending at a time or at restart
    int32_t activeRules = -1;
    int32_t rules = 0;
};
OverviewCounts CountersOf(const ServiceView& view);

void Overview(App& app, Ui& ui, const RectF& page);
void HeroCard(App& app, Ui& ui, const RectF& card);
// One counter; a negative number shows as an em dash. A click leads to the
// page, setting the Applications page's chip first when it is that page.
void StatTile(App& app, Ui& ui, uint64_t id, const RectF& rect, wchar_t glyph, const D2D1_COLOR_F& glyphColour,
              const D2D1_COLOR_F& glyphBackground, int32_t number, std::wstring_view label,
              std::wstring_view subLabel, uint32_t targetPage, uint32_t chip);

// The counters' layout: two by two below this content width, else four across.
constexpr float kTilesWideFrom = 760;

}  // namespace pages
