// The Settings page: one scrolled column of sections, each a heading and
// cards of one setting each (a glyph, a title, a description and a control
// on the right), the About card at the end, and the fading outline that
// marks "Privacy and logging" when another page sends the user there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/app/service_view.h"
#include "ui/foundation/render_types.h"

class App;
class Ui;

namespace pages {

void Settings(App& app, Ui& ui, const RectF& content);

// One setting's card at (x, y), width w, its control `cw` wide on the right;
// the control is called in both passes with its rectangle (the card's full
// height). Returns the card's height, at least 70. `below` more pixels of
// card under the row hold a field of the row's own (drawn by the caller).
float SettingRow(Ui& ui, wchar_t glyph, std::wstring_view title, std::wstring_view description,
                 const std::function<void(const RectF&)>& control, float x, float y, float w, float cw,
                 float below = 0);
void SectionHeading(Ui& ui, std::wstring_view text, float x, float y);
// The switch with its "On"/"Off" label at the right of r; true on the frame
// it is toggled (the caller acts).
bool SettingToggle(Ui& ui, uint64_t id, const RectF& r, bool value, bool enabled);

// The status of a list by its id (ignoring case), or null.
const BlocklistStatus* FindBlocklistStatus(const std::vector<BlocklistStatus>& lists, const std::wstring& id);
// Where the list comes from, how many addresses it holds and since when,
// and its last failure on a second line.
std::wstring BlocklistStatusText(const std::vector<BlocklistStatus>& lists, const std::wstring& id);

// The end of saving the own list of malicious networks.
void OnOwnNetworksDone(App& app, bool ok);

// Which programs the record of allowed connections follows: every one, or
// the first three names and how many more.
std::wstring TrackDescription(const std::vector<std::wstring>& apps);
// The update row's title and description from the service's update state.
std::wstring UpdateVersionLine(const UpdateInfo& update);
std::wstring UpdateStateText(App& app, const UpdateInfo& update);

// Once the diagnostics file started from the page is written: a banner
// with its path and Explorer showing it, or why it failed.
void FinishDiagnostics(App& app);

// How long the outline around "Privacy and logging" fades.
constexpr uint64_t kSettingsHighlightMs = 1600;

}  // namespace pages
