/*
 * Shows one rule entry in a modal card and lets the user edit its path, incoming permission and
 * update following. The constructor copies the entry from the configuration, and Draw then works
 * on these copies on each pass: it refreshes the temporary fields, checks the path, adds up the
 * heights, lays out the sections and handles the footer. Path and switch edits reach the
 * configuration only through Save, while the temporary permission buttons act at once. Callbacks
 * that touch the dialog hold a shared alive flag, because they may run after it is destroyed. The
 * recorded connections are picked from the app's list by ConnectionMatches, which also works for
 * packages, the system and services.
 */
#include "ui/dialogs/app_details.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/editing.h"
#include "ui/app/page_kit.h"
#include "ui/app/publisher.h"
#include "ui/app/recording.h"
#include "ui/app/temporary.h"
#include "ui/dialogs/confirm.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/app_paths.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"

namespace {

// These are local ids, mixed with the dialog's id by CombineId. The ranges must not meet: the
// plain values end at 15, menu items start at 30, and row tips use 200 to 207 because at most
// eight rows are listed.
enum : uint64_t {
    kPath = 1,
    kBrowse,
    kWildcard,
    kInbound,
    kTrust,
    kAcceptVersion,
    kRemove,
    kSave,
    kCancel,
    kScroll,
    kPermanent,
    kExtend,
    kMenuAnim,
    kSettingsLink,
    kLogLink,
    kMenuItems = 30,  // + choice
    kRowTips = 200,   // + row
    kAnim = 500,
};

constexpr wchar_t kGlyphWarning = 0xE7BA;
constexpr size_t kListedConnections = 8;
// Holds seven items of 36 plus 4 above and below: 7 * 36 + 8 = 260. It is not derived from
// kTemporaryChoices, so a new choice or another item height needs a new value here.
constexpr float kMenuHeight = 260;

TextStyle Style(float size, uint32_t weight, bool wrap = false, uint32_t valign = 1, uint32_t halign = 0) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.halign = halign;
    s.wrap = wrap;
    return s;
}

// Joins the two halves into one count of 100 ns ticks in UTC, the scale in which entry_.expires is
// kept, so the two can be compared directly.
int64_t Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// Searches from the back, so when a path occurs more than once the last entry wins. The result
// points into config.apps and is valid only while that vector stays unchanged; an empty list gives
// null.
const AppEntry* LastEntry(const Config& config, const std::wstring& path) {
    for (size_t i = config.apps.size(); i-- > 0;)
        if (EqualsNoCase(config.apps[i].path, path)) return &config.apps[i];
    return nullptr;
}

// One line of the service box. A nonzero mark puts a glyph before the value and takes 20 off the
// value's width, both when measuring and when drawing.
struct ServiceRow {
    std::wstring label;
    std::wstring value;
    int mark = 0;  // 0 none, 1 check, 2 warning
};

// Called once from the constructor, so the rows show the service as it was when the dialog opened.
// A service that cannot be looked up gets only its name and a warning.
std::vector<ServiceRow> BuildServiceRows(const std::wstring& spec) {
    std::vector<ServiceRow> rows;
    rows.push_back({Translate(L"Service name"), ServiceNameOf(spec), 0});
    const ServiceInfo* info = LookupService(spec);
    if (!info) {
        rows.push_back({Translate(L"Status"),
                        Translate(L"The service is not installed on this computer. The entry has no effect."), 2});
        return rows;
    }
    rows.push_back({Translate(L"Display name"), info->displayName, 0});
    rows.push_back({Translate(L"Executable"), info->programPath.empty() ? std::wstring(L"\u2014") : info->programPath, 0});
    // All three facts are needed for the check mark: a SID, a SID type other than 0 and a known
    // executable. If one is absent, the row says that the entry has no effect.
    if (!info->sid.empty() && info->sidType != 0 && !info->programPath.empty())
        rows.push_back({Translate(L"Service SID"),
                        Translate(L"Has its own service SID: only this service is allowed, not the other services in "
                                  L"the same executable."),
                        1});
    else
        rows.push_back({Translate(L"Service SID"),
                        std::wstring(Translate(L"Cannot be filtered separately (the service has no service SID of its "
                                               L"own)")) +
                            L" " + Translate(L"The entry has no effect."),
                        2});
    return rows;
}

// The value column is the width less 16 on each side and 150 for the label. With W = 592 that
// leaves 410, or 390 with a mark. Draw uses the same sum for the value, so change both together or
// wrapped text will not fit its row.
float ServiceRowHeight(const ServiceRow& row, float W) {
    const float vw = W - 32 - 150 - (row.mark ? 20.0f : 0.0f);
    return std::max(32.0f, MeasureTextHeight(row.value, 400, 13, vw) + 14);
}

float MeasureServiceRows(const std::vector<ServiceRow>& rows, float W) {
    float h = 0;
    for (const ServiceRow& r : rows) h += ServiceRowHeight(r, W);
    // Draw starts the first row 8 below the top of the box; the other 8 are the space under the
    // last row.
    return h + 16;
}

// The help text starts 36 below the top in ToggleRow, so 50 leaves 14 under it. The width W - 140
// must be the one ToggleRow draws with, or the wrapping will differ from the measured height.
float ToggleRowHeight(const std::wstring& help, float W) {
    return std::max(64.0f, MeasureTextHeight(help, 400, 12, W - 140) + 50);
}

// The dialog keeps working copies of the editable values next to entry_, and Save compares the
// two. Draw must call RefreshConnections before it asks for heights, and TempCard before
// ExtendMenu, because each leaves state that the later one reads.
class AppDetails : public Dialog {
public:
    AppDetails(App& app, const std::wstring& path);
    // Callbacks still waiting share this flag and test it before they touch the dialog's members.
    ~AppDetails() override { *alive_ = false; }
    void Draw(App& app, Ui& ui) override;

private:
    float ConnectSection(App& app, Ui& ui, uint64_t id, float x, float y, float width);
    int ConnectSectionState(const App& app) const;
    float ConnectSectionHeight(const App& app) const;
    void RefreshConnections(App& app);
    void ExtendMenu(App& app, Ui& ui, uint64_t id, bool enabled);
    void TempCard(App& app, Ui& ui, uint64_t id, float x, float y, float W, bool enabled, bool ended);
    // Only an allowed entry counts as temporary. A blocked one with an end time still set is
    // treated as permanently blocked.
    bool Temporary() const { return entry_.action && (entry_.expires != 0 || entry_.until_reboot); }
    bool ChoiceMovesEndLater(int choice) const;
    void ToggleRow(Ui& ui, uint64_t id, const std::wstring& label, const std::wstring& help, bool& value, bool enabled,
                   float x, float y, float W);
    std::function<void(bool)> OnTemporaryDone();

    // Where it connects.
    std::vector<int> listed_;
    // The number of matches before listed_ is cut to the rows shown, used for the total beside the
    // log link.
    int total_ = 0;
    // Starts at -1 so that the first refresh builds the list even if the app's revision is still
    // 0.
    int64_t revisionSeen_ = -1;
    std::wstring logSearch_;
    bool allowedRequested_ = false;

    // The path the dialog was opened with. It stays the key for looking up, saving and deleting
    // the entry, whatever the user types into pathText_.
    std::wstring keyPath_;
    std::wstring pathText_;
    AppPathCheck pathCheck_;
    std::wstring wildcardExample_;
    std::wstring error_;
    // The entry as read at opening. Draw updates its end time, restart flag and added date from
    // the live configuration; the rest stays fixed and is the base for detecting edits.
    AppEntry entry_;
    bool inbound_ = false;
    bool trust_ = true;
    bool firstFrame_ = true;
    // True from pressing Save until its callback. It disables the inputs, Cancel and Escape, so
    // the dialog stays open to show the result.
    bool busy_ = false;
    bool menuOpen_ = false;
    // True while a change to the temporary permission is under way. It disables the card and the
    // menu, so a second request cannot overlap the first.
    bool tempInFlight_ = false;
    // Set by TempCard on each pass, then used by ExtendMenu and, on the next pass, by the test for
    // a click outside the menu.
    RectF menuRect_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<ServiceRow> serviceRows_;
};

AppDetails::AppDetails(App& app, const std::wstring& path)
    : keyPath_(path), wildcardExample_(WildcardExamplePath()), entry_(DetailsEntryFor(app.view.config, path)) {
    // The field starts from the entry's own path rather than the argument, so an untouched field
    // compares equal and does not enable Save.
    pathText_ = entry_.path;
    inbound_ = entry_.inbound;
    trust_ = entry_.trust_updates;
    if (IsServiceSpec(entry_.path)) serviceRows_ = BuildServiceRows(entry_.path);
}

// The returned callback only unlocks the card and ignores the outcome. What the card shows next
// comes from the live entry that Draw reads on each pass.
std::function<void(bool)> AppDetails::OnTemporaryDone() {
    return [this, alive = alive_](bool) {
        if (*alive) tempInFlight_ = false;
    };
}

// Decides which menu items can be picked. With 40 minutes left, a 30 minute choice is refused and
// a 60 minute one accepted, since the new end is counted from now and not added to the old one.
// Without an end time each timed choice is accepted, and the restart choice is refused only if the
// entry already lasts until restart with no end time.
bool AppDetails::ChoiceMovesEndLater(int choice) const {
    if (choice == kUntilRestartChoice) return !(entry_.until_reboot && entry_.expires == 0);
    if (entry_.expires == 0) return true;
    return Now() + static_cast<int64_t>(TemporaryMinutes(choice)) * kFileTimeMinute > entry_.expires;
}

// Rebuilds the list of matching connections when the app's data has a new revision. It runs on
// each pass for an allowed entry, so the early return keeps the matching and sorting from being
// repeated needlessly.
void AppDetails::RefreshConnections(App& app) {
    const Config& config = app.view.config;
    if (entry_.action && IsAllowedRecordingOn(config)) {
        // Each pass moves the deadline to 4 seconds from now, so this dialog stops extending it as
        // soon as it is no longer drawn.
        app.allowedPollUntil = GetTickCount64() + 4000;
        if (!allowedRequested_) {
            allowedRequested_ = true;
            app.RequestAllowed();
        }
    }
    // listed_ holds positions in app.allowed, not copies. They stay valid only as long as any
    // change to that vector also changes allowedRevision.
    if (revisionSeen_ == static_cast<int64_t>(app.allowedRevision)) return;
    revisionSeen_ = app.allowedRevision;
    listed_.clear();
    for (size_t i = 0; i < app.allowed.size(); ++i)
        if (ConnectionMatches(keyPath_, app.allowed[i])) listed_.push_back(static_cast<int>(i));
    total_ = static_cast<int>(listed_.size());
    // Highest count first, and the most recent first among equal counts. Sorting comes before the
    // cut, so the rows dropped are the least used ones.
    std::sort(listed_.begin(), listed_.end(), [&](int a, int b) {
        const AllowedConn& x = app.allowed[static_cast<size_t>(a)];
        const AllowedConn& y = app.allowed[static_cast<size_t>(b)];
        if (x.count != y.count) return x.count > y.count;
        return x.last > y.last;
    });
    if (listed_.size() > kListedConnections) listed_.resize(kListedConnections);
    // Takes the name from the busiest recorded connection and not from the key, which may hold
    // wildcards that a search for a name would not find.
    if (!listed_.empty()) logSearch_ = AppDisplayName(app.allowed[static_cast<size_t>(listed_[0])].app);
}

// Returns 0 when recording is off, 1 when this application is not recorded, 2 while data is
// loading, 3 when nothing matches and 4 when there are rows. The order matters: an empty list
// means "no connections" only after recording is known to be on and the data has arrived.
int AppDetails::ConnectSectionState(const App& app) const {
    const Config& config = app.view.config;
    if (!IsAllowedRecordingOn(config)) return 0;
    if (!IsAppRecorded(config, keyPath_)) return 1;
    if (!app.allowedLoaded) return 2;
    if (listed_.empty()) return 3;
    return 4;
}

// Gives the height before anything is drawn and must match the layout in ConnectSection. Three
// rows take 3 * 40 + 66 = 186: 30 for the title, 120 for the box and 36 for the link below it.
float AppDetails::ConnectSectionHeight(const App& app) const {
    switch (ConnectSectionState(app)) {
    case 0:
    case 1: return 82;
    case 2:
    case 3: return 52;
    default: return 40.0f * static_cast<float>(listed_.size()) + 66;
    }
}

// Runs in the layout pass as well, where only the painting is skipped; the links are still called
// so that their ids and positions exist. It returns the same height that Draw added to the
// content.
float AppDetails::ConnectSection(App& app, Ui& ui, uint64_t id, float x, float y, float W) {
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    const int state = ConnectSectionState(app);
    if (draw)
        ui.renderer->DrawLabel(Translate(L"Where it connects"), RectF{x, y, W, 20}, p.textPrimary, Style(14, 600));
    if (state <= 1) {
        const wchar_t* text = state == 0 ? Translate(L"Recording of allowed connections is off.")
                                         : Translate(L"This application is not among the tracked ones.");
        const wchar_t* link = state == 0 ? Translate(L"Turn on in Settings") : Translate(L"Change in Settings");
        if (draw) ui.renderer->DrawLabel(text, RectF{x, y + 30, W, 20}, p.textSecondary, Style(13, 400));
        if (ui.Link(CombineId(id, kSettingsLink), link, true, x, y + 68)) {
            // The deferred call captures only the app, so it does not depend on this dialog, which
            // is already marked closed.
            closed = true;
            app.Defer([&app] { app.OpenSettingsFocus(); });
        }
    } else if (state == 2) {
        ui.Spinner(p.accent, x + 7, y + 40, 6);
    } else if (state == 3) {
        if (draw)
            ui.renderer->DrawLabel(Translate(L"No connections recorded yet."), RectF{x, y + 30, W, 20},
                                   p.textSecondary, Style(13, 400));
    } else {
        const float boxH = 40.0f * static_cast<float>(listed_.size());
        const RectF box{x, y + 30, W, boxH};
        if (draw) {
            ui.renderer->FillRect(box, p.cardFill, 6);
            ui.renderer->StrokeRect(box, p.cardStroke, 6, 1);
        }
        for (size_t i = 0; i < listed_.size(); ++i) {
            const AllowedConn& c = app.allowed[static_cast<size_t>(listed_[i])];
            const float ry = box.y + 40.0f * static_cast<float>(i);
            const bool inbound = c.direction == 1;
            const std::wstring ago = TimeAgo(static_cast<uint64_t>(c.last));
            // Columns are placed from the right: first the age, then the count to its left. The
            // endpoint and the port description share what remains.
            const float agoW = MeasureText(ago, 400, 12);
            const float agoX = x + W - 14 - agoW;
            const std::wstring count = FormatCount(c.count) + L"\u00D7";
            const float countW = MeasureText(count, 600, 13);
            const float countX = agoX - 12 - countW;
            if (draw) {
                Renderer& r = *ui.renderer;
                if (i > 0) r.DrawLine(p.divider, x + 14, ry, x + W - 14, ry, 1);
                r.DrawGlyph(inbound ? 0xE896 : 0xE898, RectF{x + 12, ry, 14, 40},
                            inbound ? p.caution : p.textTertiary, 11);
                std::wstring endpoint = FormatAllowedEndpoint(c);
                // For an inbound record the remote_port field is printed as the local port, in
                // spite of its name.
                if (inbound) endpoint += L"  \u2192  " + TranslateFormat(L"local port %d", c.remote_port);
                // The endpoint takes its natural width up to this limit, and the port text appears
                // only if more than 40 is left. With x = 0 and countX = 476 the room is 426; an
                // endpoint 150 wide leaves 276, so the port text gets 266.
                const float room = std::max(0.0f, countX - 16 - (x + 34));
                const float ew = std::min(room, MeasureText(endpoint, 400, 13) + 2);
                r.DrawLabel(endpoint, RectF{x + 34, ry, ew, 40}, p.textPrimary, Style(13, 400));
                const float left = countX - 16 - (x + 34 + ew);
                if (left > 40) {
                    std::wstring port = DescribeAllowedPort(c);
                    if (port.empty()) port = ProtocolName(static_cast<uint32_t>(c.protocol));
                    r.DrawLabel(port, RectF{x + 34 + ew + 10, ry, left - 10, 40}, p.textTertiary, Style(12, 400));
                }
                r.DrawLabel(count, RectF{countX, ry, countW + 2, 40}, p.textPrimary, Style(13, 600));
                r.DrawLabel(ago, RectF{agoX, ry, agoW + 2, 40}, p.textTertiary, Style(12, 400));
            }
            if (ui.MouseIn(RectF{x, ry, W, 40}))
                ui.Tooltip(CombineId(id, kRowTips + i), RectF{agoX - 120, ry + 4, 120, 32},
                           TranslateFormat(L"First seen: %s",
                                           FormatLocalTime(static_cast<uint64_t>(c.first), true).c_str()) +
                               L"  \u00B7  " +
                               TranslateFormat(L"Last seen: %s",
                                               FormatLocalTime(static_cast<uint64_t>(c.last), true).c_str()));
        }
        const float ly = box.y + boxH + 14;
        const wchar_t* link = Translate(L"Show all in the Activity log");
        if (ui.Link(CombineId(id, kLogLink), link, true, x, ly)) {
            closed = true;
            // The search text is copied into the callback because logSearch_ goes away with the
            // dialog.
            app.Defer([&app, search = logSearch_] {
                app.logView.tab = 1;
                app.logView.allowedSearch = search;
                ScrollState& s = app.ui.scrolls[Ui::Id("log.ascroll")];
                // Offset and target are set together, so the log starts at the top and does not
                // glide there from its old position.
                s.offset = s.target = 0;
                if (app.page != kPageActivity) app.SetPage(kPageActivity);
                app.RequestAllowed();
            });
        }
        if (total_ > static_cast<int>(kListedConnections) && draw)
            ui.renderer->DrawLabel(TranslatePlural(static_cast<uint32_t>(total_), L"%d destination in total",
                                                   L"%d destinations in total"),
                                   RectF{x + MeasureText(link, 400, 14) + 12, ly - 10, W, 20}, p.textTertiary,
                                   Style(12, 400));
    }
    return ConnectSectionHeight(app);
}

// Flips the caller's variable only. Draw passes inbound_ and trust_, which reach the configuration
// when Save is pressed.
void AppDetails::ToggleRow(Ui& ui, uint64_t id, const std::wstring& label, const std::wstring& help, bool& value,
                           bool enabled, float x, float y, float W) {
    const float h = ToggleRowHeight(help, W);
    if (!ui.layoutPass && ui.renderer && ui.palette) {
        const Palette& p = *ui.palette;
        Renderer& r = *ui.renderer;
        r.FillRect(RectF{x, y, W, h}, p.cardFill, 6);
        r.StrokeRect(RectF{x, y, W, h}, p.cardStroke, 6, 1);
        r.DrawLabel(label, RectF{x + 16, y + 14, W - 140, 20}, enabled ? p.textPrimary : p.textDisabled,
                    Style(14, 400));
        r.DrawLabel(help, RectF{x + 16, y + 36, W - 140, h - 40}, p.textSecondary, Style(12, 400, true, 0));
    }
    if (ui.Toggle(id, RectF{x + W - 16 - 40, y + h / 2 - 10, 40, 20}, value, enabled) && enabled) value = !value;
}

// Its two buttons change the permission straight away through ChangeTemporary and do not wait for
// Save. It also computes the position of the menu, so it must run in the same pass before
// ExtendMenu.
void AppDetails::TempCard(App& app, Ui& ui, uint64_t id, float x, float y, float W, bool enabled, bool ended) {
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    const RectF box{x, y, W, 64};
    if (draw) {
        Renderer& r = *ui.renderer;
        r.FillRect(box, WithAlpha(p.accent, 0.08f), 6);
        r.StrokeRect(box, WithAlpha(p.accent, 0.22f), 6, 1);
        r.FillCircle(WithAlpha(p.accent, 0.16f), x + 14 + 16, y + 16 + 16, 16);
        r.DrawGlyph(0xE823, RectF{x + 14, y + 16, 32, 32}, p.accentText, 15);
    }
    const wchar_t* permanentText = Translate(L"Allow permanently");
    const wchar_t* extendText = Translate(L"Extend");
    const float pw = std::ceil(MeasureText(permanentText, 400, 14) + 24);
    // The extra 22 makes room for the arrow to the right of the label. Both buttons are sized from
    // their translated text and placed from the right edge.
    const float ew = std::ceil(MeasureText(extendText, 400, 14) + 24) + 22;
    const RectF permanent{x + W - 14 - pw, y + 16, pw, 32};
    const RectF extend{permanent.x - 8 - ew, y + 16, ew, 32};
    if (draw) {
        Renderer& r = *ui.renderer;
        // The text starts at x + 58, and this width ends it 8 before the Extend button: 58 + 8 =
        // 66.
        r.DrawLabel(Translate(L"Temporary permission"), RectF{x + 58, y + 11, extend.x - x - 66, 20}, p.textPrimary,
                    Style(14, 600));
        std::wstring line;
        D2D1_COLOR_F colour = p.textSecondary;
        if (ended) {
            line = Translate(
                L"This permission has ended. Brackmoor will ask the next time the application tries to connect.");
            colour = p.caution;
        } else if (entry_.expires != 0) {
            line = TemporaryRemainingText(entry_);
            if (!line.empty()) line[0] = static_cast<wchar_t>(std::towupper(line[0]));
            // The end time is stored in UTC and must be converted to local time for the clock. If
            // either conversion fails, the line shows just the remaining time.
            FILETIME utc{static_cast<DWORD>(entry_.expires & 0xFFFFFFFF), static_cast<DWORD>(entry_.expires >> 32)};
            SYSTEMTIME universal, st;
            if (FileTimeToSystemTime(&utc, &universal) &&
                SystemTimeToTzSpecificLocalTime(nullptr, &universal, &st)) {
                wchar_t clock[16];
                swprintf(clock, 16, L"%d:%02d", st.wHour, st.wMinute);
                line += L" \u00B7 " + TranslateFormat(L"until %s", clock);
            }
        } else {
            line = Translate(L"Valid until the computer restarts");
        }
        r.DrawLabel(line, RectF{x + 58, y + 33, extend.x - x - 66, 20}, colour, Style(12, 400));
    }
    if (ui.Button(CombineId(id, kPermanent), permanent, permanentText, 0, enabled) && enabled) {
        tempInFlight_ = true;
        // A choice of -1 asks for a permanent permission; the menu passes values from 0 upwards.
        app.ChangeTemporary(keyPath_, -1, OnTemporaryDone());
    }
    const uint64_t extendId = CombineId(id, kExtend);
    // Read before the button handles the click. Focus moves into the menu only if the button
    // showed a focus ring, so opening it without one leaves focus where it was.
    const bool extendHadRing = ui.focusId == extendId && ui.focusRing;
    // The label is empty because the text and the arrow are drawn separately below, with the text
    // to the left of the arrow.
    if (ui.Button(extendId, extend, L"", 0, enabled) && enabled) {
        menuOpen_ = !menuOpen_;
        if (menuOpen_) {
            // Restarts the fade from 0 under the id that ExtendMenu reads. Without this, a second
            // opening would find the earlier animation already finished.
            ui.anims[CombineId(id, kMenuAnim)] = Anim{0, 0, 1, ui.now, 120};
            if (extendHadRing) ui.SetFocus(CombineId(id, kMenuItems + 0), true);
        }
    }
    if (draw) {
        const D2D1_COLOR_F c = enabled ? p.textPrimary : p.textDisabled;
        ui.renderer->DrawLabel(extendText, RectF{extend.x + 12, extend.y, ew - 40, 32}, c, Style(14, 400));
        ui.renderer->DrawGlyph(0xE70D, RectF{extend.x + ew - 26, extend.y, 14, 32}, c, 10);
    }
    float widest = 0;
    for (int c = 0; c < kTemporaryChoices; ++c)
        widest = std::max(widest, std::ceil(MeasureText(TemporaryChoiceLabels(c), 400, 14) + 32));
    const float mw = std::max(ew, widest);
    // The menu is at least as wide as the button and shares its right edge. For a button of 100
    // and a menu of 180 it starts 80 to the left of the button.
    menuRect_ = RectF{extend.x + ew - mw, extend.y + 32 + 4, mw, kMenuHeight};
}

// Draws the open menu over the finished dialog and handles its keys and clicks. Draw calls it
// last, after lifting the input block, so it is painted on top and is the part that responds.
void AppDetails::ExtendMenu(App& app, Ui& ui, uint64_t id, bool enabled) {
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    const float t = ui.Animate(CombineId(id, kMenuAnim), 1.0f, 120);
    if (t < 1) ui.wantAnimation = true;
    // Slides down into place as it fades in: 6 above its final position at t = 0, 3 above at t =
    // 0.5. Clicks outside are tested against the final rectangle.
    const RectF m{menuRect_.x, menuRect_.y - (1 - t) * 6, menuRect_.w, menuRect_.h};
    if (draw) {
        Renderer& r = *ui.renderer;
        r.DrawShadow(m, 8, 16, 0.22f * t);
        r.FillRect(m, WithAlpha(p.solidFill, t), 8);
        r.StrokeRect(m, p.dark ? D2D1_COLOR_F{1, 1, 1, 0.2f * t} : D2D1_COLOR_F{0, 0, 0, 0.12f * t}, 8, 1);
    }
    bool usable[kTemporaryChoices];
    // Choices that would not extend the permission stay visible but disabled, and the arrow keys
    // pass over them.
    for (int c = 0; c < kTemporaryChoices; ++c) usable[c] = enabled && ChoiceMovesEndLater(c);
    for (KeyPress& k : ui.keys) {
        if (k.handled || k.ctrl || k.shift || (k.vk != VK_DOWN && k.vk != VK_UP)) continue;
        k.handled = true;
        int at = -1;
        for (int c = 0; c < kTemporaryChoices; ++c)
            if (ui.focusId == CombineId(id, kMenuItems + c)) at = c;
        const int step = k.vk == VK_DOWN ? 1 : -1;
        // With no item focused, Down starts from -1 and reaches item 0 first, while Up starts one
        // past the end and reaches the last item.
        int next = at < 0 ? (step > 0 ? -1 : kTemporaryChoices) : at;
        for (int n = 0; n < kTemporaryChoices; ++n) {
            // Adding the count before the modulo keeps the index from going negative, so Up from
            // item 0 lands on the last one. The loop makes at most one full round; if no choice is
            // usable, focus stays where it is.
            next = (next + step + kTemporaryChoices) % kTemporaryChoices;
            if (usable[next]) {
                ui.SetFocus(CombineId(id, kMenuItems + next), true);
                break;
            }
        }
    }
    for (int c = 0; c < kTemporaryChoices; ++c) {
        const uint64_t itemId = CombineId(id, kMenuItems + c);
        const RectF item{m.x + 4, m.y + 4 + 36.0f * c, m.w - 8, 36};
        Interaction in = ui.Interact(itemId, item, usable[c], true);
        if (in.hot) ui.requestedCursor = IDC_HAND;
        const float hover = ui.Animate(CombineId(itemId, 1), in.hot ? 1.0f : 0.0f, 120);
        if (draw) {
            Renderer& r = *ui.renderer;
            if (in.held)
                r.FillRect(item, p.subtleFillPressed, 4);
            else if (hover > 0)
                r.FillRect(item, WithAlpha(p.subtleFillHover, hover * t), 4);
            r.DrawLabel(TemporaryChoiceLabels(c), RectF{item.x + 12, item.y, item.w - 16, 36},
                        WithAlpha(usable[c] ? p.textPrimary : p.textDisabled, t), Style(14, 400));
            if (in.focused && in.ring) r.StrokeRect(item, p.focusRing, 7, 2);
        }
        if (in.clicked && usable[c]) {
            menuOpen_ = false;
            tempInFlight_ = true;
            app.ChangeTemporary(keyPath_, c, OnTemporaryDone());
        }
    }
}

// Runs for layout and for painting, and handles input along the way. The sums of heights near the
// top and the steps of y further down describe the same layout twice, so a section added to one
// must be added to the other under the same condition.
void AppDetails::Draw(App& app, Ui& ui) {
    const uint64_t id = Ui::Id("dlg.app");
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    const Config& config = app.view.config;

    if (firstFrame_) {
        firstFrame_ = false;
        ui.anims[CombineId(id, kAnim)] = Anim{0, 0, 1, ui.now, 150};
        // Cancel gets the first focus, without a ring, so a key pressed right after opening does
        // not land on Remove or Save.
        ui.SetFocus(CombineId(id, kCancel), false);
    }
    // A temporary permission can change or vanish while the dialog is open, so its end is read
    // again on each pass. If the entry is gone, the old values stay and the card shows the
    // permission as ended.
    const AppEntry* live = LastEntry(config, keyPath_);
    if (live) {
        entry_.expires = live->expires;
        entry_.until_reboot = live->until_reboot;
        // The added date follows the live entry only while that is temporary. Once it is
        // permanent, the date read earlier stays on display.
        if (live->expires != 0 || live->until_reboot) entry_.added = live->added;
    }
    const bool temporary = Temporary();
    const bool ended = temporary && (!live || IsTemporaryExpired(entry_));
    if (!temporary) menuOpen_ = false;
    const bool inputs = app.CanChange() && !busy_;
    const bool cardEnabled = inputs && !ended && !tempInFlight_;

    // The open duration menu takes the mouse and Escape before anything else.
    const bool menuAtStart = menuOpen_;
    if (menuOpen_ && !ui.layoutPass) {
        if (ui.pressed && !RectContains(menuRect_, ui.mouseX, ui.mouseY)) {
            // Clearing the press uses up the click, so clicking beside the menu only closes it.
            ui.pressed = false;
            menuOpen_ = false;
        } else if (ui.TakeKey(VK_ESCAPE, false)) {
            menuOpen_ = false;
            ui.SetFocus(CombineId(id, kExtend), ui.focusRing);
        }
    }
    const bool savedBlock = ui.blocked;
    if (menuAtStart) ui.blocked = true;

    const bool service = IsServiceSpec(entry_.path);
    // An app package is named, not found by a path: its name stays as it is.
    const bool package = IsPackageSpec(entry_.path);
    std::wstring normalised, pathMessage;
    bool pathChanged = false;
    // Services and packages skip this check, so normalised stays empty for them and pathChanged
    // stays false.
    if (!service && !package) {
        const AppPathCheck& check = pathCheck_.Of(pathText_);
        if (check.ok) {
            normalised = check.out;
            // The comparison ignores case, so retyping the path in other letter case is not a
            // change and does not enable Save.
            pathChanged = !EqualsNoCase(normalised, entry_.path);
        } else {
            pathMessage = check.message;
        }
    }
    std::wstring suggestion;
    // The tests run from left to right: the suggestion is asked for only once the path has passed
    // its check, and it is shown only if it differs from the current path.
    const bool versionNote = !service && !package && pathMessage.empty() && SuggestWildcardPath(normalised, suggestion) &&
                             !EqualsNoCase(suggestion, normalised);
    // Must come before the heights, because ConnectSectionHeight depends on the number of rows
    // found here.
    if (entry_.action) RefreshConnections(app);

    const bool changed = entry_.action && app.IsChangedApp(entry_);
    // Leaves at least 24 on each side of the window and stops growing at 640. A wide window gives
    // W = 592; a window 600 wide gives a card of 552 and W = 504.
    const float cardWidth = std::min(ui.width - 48, 640.0f);
    const float W = cardWidth - 48;

    // Heights first, so that the card is as tall as its content.
    const std::wstring changedText = Translate(
        L"This program has changed since you allowed it, so Brackmoor keeps it blocked. If you have just updated it "
        L"yourself, allow this version. If not, leave it blocked and check the computer for malware.");
    const float changedHeight = changed ? std::max(64.0f, MeasureTextHeight(changedText, 400, 12, W - 210) + 40) : 0;
    std::wstring pathHelp = TranslateFormat(L"Wildcards * and ? are allowed in folder and file names, e.g. %s",
                                            wildcardExample_.c_str());
    if (pathChanged) pathHelp = std::wstring(Translate(L"The publisher will be verified again for the new path.")) + L" " + pathHelp;
    const float browseWidth = std::max(110.0f, std::ceil(MeasureText(Translate(L"Browse\u2026"), 400, 14) + 48));
    // An error message takes the place of the help text and wraps in 18 less, so the height
    // follows whichever of the two is shown.
    const float fieldHeight =
        service ? MeasureServiceRows(serviceRows_, W)
                : 80 + MeasureTextHeight(pathMessage.empty() ? pathHelp : pathMessage, 400, 12,
                                         W - browseWidth - 8 - (pathMessage.empty() ? 0.0f : 18.0f));
    const std::wstring inboundHelp = Translate(
        L"Other devices may start connections to this application (servers, games, remote desktop).");
    const std::wstring trustHelp =
        Translate(L"When a new version appears in another folder, signed by the same publisher, the rule moves to it "
                  L"automatically.");
    // Starts with 24 of padding and 84 for the header; each further term matches a step of y
    // below. The 80 for a temporary entry are the 64 high card and a gap of 16.
    float content = 24 + 84;
    if (temporary) content += 80;
    if (changed) content += changedHeight + 16;
    content += fieldHeight + 8;
    if (versionNote) content += 64 + 8;
    // A service has no update switch after this row, so the gap of 8 is left out here and again
    // where the row is drawn.
    if (entry_.action) content += ToggleRowHeight(inboundHelp, W) + (service ? 0 : 8);
    if (!service) content += ToggleRowHeight(trustHelp, W);
    content += 16;
    if (entry_.action) content += ConnectSectionHeight(app) + 20;
    if (entry_.added != 0) content += 20;
    content += 24;

    DialogCard card = BeginDialogCard(ui, id, cardWidth, content);
    const uint64_t scrollId = CombineId(id, kScroll);
    const float offset = ui.BeginScroll(scrollId, card.body);
    const float x = card.card.x + 24;
    float y = card.body.y + 24 - offset;

    // Header.
    DrawAppIcon(app, ui, entry_.path, RectF{x, y + 4, 48, 48});
    {
        // The order of the tests sets the priority: a changed program is shown as such even if its
        // permission is temporary, and a temporary one is not shown as plainly allowed.
        const wchar_t* text;
        D2D1_COLOR_F fg, bg;
        wchar_t glyph;
        if (changed)
            text = Translate(L"Changed"), fg = p.critical, bg = p.criticalBackground, glyph = kGlyphWarning;
        else if (temporary)
            text = Translate(L"Temporary"), fg = p.accentText, bg = WithAlpha(p.accent, 0.16f), glyph = 0xE823;
        else if (entry_.action)
            text = Translate(L"Allowed"), fg = p.success, bg = p.successBackground, glyph = 0xE73E;
        else
            text = Translate(L"Blocked"), fg = p.critical, bg = p.criticalBackground, glyph = 0xE733;
        // The first call draws far off screen just to learn the width, which the second call needs
        // to align the pill to the right.
        const float pw = ui.Pill(text, fg, bg, glyph, -10000, -10000);
        ui.Pill(text, fg, bg, glyph, x + W - pw, y + 15);
        if (draw)
            ui.renderer->DrawLabel(AppDisplayName(entry_.path), RectF{x + 64, y, std::max(0.0f, W - 64 - pw - 12), 30},
                                   p.textPrimary, Style(20, 600));
        std::wstring signer;
        const bool known = EntrySigner(app, entry_, signer);
        const float bw = known ? PublisherBadge(ui, signer, x + 64, y + 54, W - 64, 13) : 0;
        if (draw && known && !signer.empty())
            ui.renderer->DrawLabel(Translate(L"verified publisher"), RectF{x + 64 + bw + 8, y + 44, W, 20},
                                   p.textSecondary, Style(12, 400));
    }
    y += 84;
    if (temporary) {
        TempCard(app, ui, id, x, y, W, cardEnabled, ended);
        y += 80;
    }
    if (changed) {
        const RectF box{x, y, W, changedHeight};
        if (draw) {
            ui.renderer->FillRect(box, p.criticalBackground, 6);
            ui.renderer->StrokeRect(box, WithAlpha(p.danger, 0.35f), 6, 1);
            ui.renderer->DrawGlyph(kGlyphWarning, RectF{x + 12, y, 20, changedHeight}, p.critical, 16);
            ui.renderer->DrawLabel(changedText, RectF{x + 42, y + 12, W - 210, changedHeight - 24}, p.textPrimary,
                                   Style(12, 400, true));
        }
        const wchar_t* acceptText = Translate(L"Allow this version");
        const float aw = std::ceil(MeasureText(acceptText, 400, 14) + 24);
        if (ui.Button(CombineId(id, kAcceptVersion), RectF{x + W - 14 - aw, y + changedHeight / 2 - 16, aw, 32},
                      acceptText, 0, inputs) &&
            inputs) {
            // Trusting a changed file again is asked first, with who signed it.
            AppEntry copy = entry_;
            // These fields describe the file allowed earlier and must not be carried over to the
            // new one.
            copy.signer.clear();
            copy.product.clear();
            copy.sha256.clear();
            ConfirmSpec spec;
            spec.title = Translate(L"Allow this version?");
            spec.text = Translate(L"Only do this if you have just updated the program yourself. Brackmoor records "
                                  L"the new file and allows it from now on.");
            spec.confirmText = Translate(L"Allow this version");
            spec.danger = true;
            spec.glyph = kGlyphWarning;
            spec.path = keyPath_;
            spec.verifyFile = true;
            // The key and the entry are captured by value and the dialog is not captured at all,
            // so the confirmation can outlive it.
            spec.onConfirm = [&app, key = keyPath_, copy] {
                app.SaveAppDetails(key, copy, [&app, key](bool ok) {
                    // The details come back, as they were left, once it is done.
                    if (ok && (!app.dialog || app.dialog->closed)) app.OpenAppDetails(key);
                });
            };
            app.Defer([&app, spec = std::move(spec)]() mutable {
                app.OpenDialog(MakeConfirmDialog(app, std::move(spec)));
            });
        }
        y += changedHeight + 16;
    }

    if (service) {
        const float h = MeasureServiceRows(serviceRows_, W);
        if (draw) {
            ui.renderer->FillRect(RectF{x, y, W, h}, p.cardFill, 6);
            ui.renderer->StrokeRect(RectF{x, y, W, h}, p.cardStroke, 6, 1);
        }
        float ry = y + 8;
        for (size_t i = 0; i < serviceRows_.size(); ++i) {
            const ServiceRow& row = serviceRows_[i];
            const float rh = ServiceRowHeight(row, W);
            if (draw) {
                Renderer& r = *ui.renderer;
                if (i > 0) r.DrawLine(p.divider, x + 16, ry, x + W - 16, ry, 1);
                r.DrawLabel(row.label, RectF{x + 16, ry + 7, 140, 18}, p.textSecondary, Style(13, 400));
                // 166 is the margin of 16 plus the label column of 150, the same split that
                // ServiceRowHeight measures with.
                float vx = x + 166;
                if (row.mark) {
                    r.DrawGlyph(row.mark == 1 ? 0xE73E : kGlyphWarning, RectF{vx, ry + 6, 20, 20},
                                row.mark == 1 ? p.success : p.caution, 14);
                    vx += 20;
                }
                DrawValueRow(ui, row.value, row.mark == 2 ? p.caution : p.textPrimary, 400, vx, ry + 7,
                             W - 32 - 150 - (row.mark ? 20.0f : 0.0f), 13);
            }
            ry += rh;
        }
        y += h + 8;
    } else {
        // The text was checked earlier in this pass, so what is typed here affects the message and
        // the Save button from the next pass on.
        DrawTextField(ui, CombineId(id, kPath), Translate(L"Path"), pathText_, L"C:\\Program Files\\App\\app.exe",
                      pathHelp, pathMessage, inputs && !package, x, y, W, W - browseWidth - 8);
        if (ui.Button(CombineId(id, kBrowse), RectF{x + W - browseWidth, y + 26, browseWidth, 34},
                      Translate(L"Browse\u2026"), 0, inputs && !package, 0xE8B7) &&
            inputs && !package)
            app.Defer([this, alive = alive_, &app] {
                // The dialog may have been destroyed before this runs, so the flag is tested
                // before pathText_ is touched.
                if (!*alive) return;
                std::wstring chosen;
                if (app.ChooseApplicationFile(chosen)) pathText_ = chosen;
            });
        y += fieldHeight + 8;
    }
    if (versionNote) {
        const RectF box{x, y, W, 56};
        const wchar_t* useText = Translate(L"Use wildcard");
        const float uw = ButtonWidth(useText, 0, 14);
        if (draw) {
            Renderer& r = *ui.renderer;
            r.FillRect(box, WithAlpha(p.accent, 0.10f), 6);
            r.StrokeRect(box, WithAlpha(p.accent, 0.25f), 6, 1);
            r.DrawGlyph(0xE8B3, RectF{x + 12, y, 20, 56}, p.accentText, 16);
            r.DrawLabel(Translate(L"This path contains a version folder."), RectF{x + 42, y + 8, W - 66 - uw, 20},
                        p.textPrimary, Style(13, 600));
            r.DrawLabel(suggestion, RectF{x + 42, y + 28, W - 66 - uw, 20}, p.textSecondary, Style(12, 400));
        }
        if (ui.Button(CombineId(id, kWildcard), RectF{x + W - 12 - uw, y + 12, uw, 32}, useText, 0, inputs) && inputs)
            pathText_ = suggestion;
        y += 64 + 8;
    }
    if (entry_.action) {
        ToggleRow(ui, CombineId(id, kInbound), Translate(L"Allow incoming connections"), inboundHelp, inbound_, inputs,
                  x, y, W);
        y += ToggleRowHeight(inboundHelp, W) + (service ? 0 : 8);
    }
    if (!service) {
        ToggleRow(ui, CombineId(id, kTrust), Translate(L"Follow updates (same publisher)"), trustHelp, trust_, inputs,
                  x, y, W);
        y += ToggleRowHeight(trustHelp, W);
    }
    y += 16;
    if (entry_.action) y += ConnectSection(app, ui, id, x, y, W) + 20;
    if (entry_.added != 0 && draw)
        ui.renderer->DrawLabel(TranslateFormat(L"Added %s", FormatDayTime(static_cast<uint64_t>(entry_.added)).c_str()),
                               RectF{x, y, W, 20}, p.textSecondary, Style(12, 400));
    // Gets the same height as BeginDialogCard; if the sum above did not match what was drawn, the
    // scroll range would be wrong.
    ui.EndScroll(scrollId, content);

    // Footer.
    const RectF& f = card.footer;
    // The 56 are two margins of 24 and the gap of 8 between the buttons. A card of 640 gives the
    // full 160 each; a card of 300 gives (300 - 56) / 2 = 122.
    const float bw = std::min(160.0f, (card.card.w - 56) / 2);
    const float by = f.y + (f.h - 32) / 2;
    const RectF cancel{card.card.x + card.card.w - 24 - bw, by, bw, 32};
    const RectF save{cancel.x - 8 - bw, by, bw, 32};
    const wchar_t* removeText = Translate(L"Remove\u2026");
    const float rw = std::ceil(MeasureText(removeText, 400, 14) + 48);
    const RectF remove{card.card.x + 24, by, rw, 32};
    if (ui.Button(CombineId(id, kRemove), remove, removeText, 0, inputs, 0xE74D) && inputs) {
        closed = true;
        app.Defer([&app, key = keyPath_] { app.DeleteApp(key); });
    }
    // Changes to the temporary permission do not count here, since they have already been applied.
    const bool somethingChanged = pathChanged || inbound_ != entry_.inbound || trust_ != entry_.trust_updates;
    const bool canSave = inputs && pathMessage.empty() && somethingChanged;
    if (ui.Button(CombineId(id, kSave), save, Translate(L"Save"), 1, canSave) && canSave) {
        // Copying the whole entry keeps the fields this dialog does not edit, including the end
        // time last read from the live entry.
        AppEntry copy = entry_;
        if (pathChanged) {
            copy.path = normalised;
            // Signer, product and hash belong to the file at the old path, so they are dropped
            // when the path changes.
            copy.signer.clear();
            copy.product.clear();
            copy.sha256.clear();
        }
        // A blocked entry is saved without the incoming permission, whatever its stored value was;
        // its switch is not shown either.
        copy.inbound = copy.action ? inbound_ : false;
        copy.trust_updates = trust_;
        // Set before the call, so that a callback which runs at once can clear it. Setting it
        // afterwards would leave the dialog locked.
        busy_ = true;
        error_.clear();
        app.SaveAppDetails(keyPath_, copy, [this, alive = alive_, &app](bool ok) {
            if (!*alive) return;
            busy_ = false;
            if (ok) {
                closed = true;
                return;
            }
            error_ = Translate(L"Not saved: ");
            // On failure the dialog stays open with the edits intact and adds the app's current
            // banner text as the reason.
            error_ += app.view.bannerText;
        });
    }
    if (ui.Button(CombineId(id, kCancel), cancel, Translate(L"Cancel"), 0, !busy_) && !busy_) closed = true;
    float errorRight = save.x - 12;
    if (busy_) {
        ui.Spinner(p.accent, save.x - 20, f.y + f.h / 2, 8);
        errorRight = save.x - 40;
    }
    if (draw && !error_.empty()) {
        const float ex = remove.x + remove.w + 12;
        // Clamped to 0 because a long Remove label on a narrow card can leave no room before the
        // Save button or the spinner.
        const float ew = std::max(errorRight - ex, 0.0f);
        const float eh = std::min(64.0f, MeasureTextHeight(error_, 400, 12, ew) + 2);
        ui.renderer->DrawLabel(error_, RectF{ex, f.y + (f.h - eh) / 2, ew, eh}, p.critical, Style(12, 400, true));
    }
    // Escape is ignored while a save is running, and also in the pass where it has just closed the
    // menu.
    if (!busy_ && !menuAtStart && ui.TakeKey(VK_ESCAPE, false)) closed = true;

    // The block must be lifted before the menu is handled, or its own items would not react.
    ui.blocked = savedBlock;
    // Both flags are needed: a menu opened in this pass first appears in the next one, and a menu
    // closed in this pass is not drawn again.
    if (menuOpen_ && menuAtStart) ExtendMenu(app, ui, id, cardEnabled);
}

}  // namespace

// Tests the kinds of key from the most specific to plain paths. A package key matches by package
// name and a system key matches system records; records of packages and records without an
// application are then ruled out for services and paths.
bool ConnectionMatches(const std::wstring& key, const AllowedConn& c) {
    if (IsPackageSpec(key)) return IsPackageSpec(c.app) && EqualsNoCase(PackageNameOf(c.app), PackageNameOf(key));
    if (IsSystemSpec(key)) return IsSystemSpec(c.app);
    if (c.app.empty() || IsPackageSpec(c.app)) return false;
    if (IsServiceSpec(key)) {
        const ServiceInfo* info = LookupService(key);
        // Records are compared by executable, so a service that shares its program file with
        // others also matches their connections. An unknown service or one without a program path
        // matches nothing.
        return info && !info->programPath.empty() && EqualsNoCase(c.app, ExpandEnv(info->programPath));
    }
    // Environment variables in the key are expanded first, because the recorded path is compared
    // with the expanded form. An exact match ignoring case is tried first, and the pattern match
    // only if the key contains * or ?.
    const std::wstring expanded = ExpandEnv(key);
    if (EqualsNoCase(c.app, expanded)) return true;
    return expanded.find_first_of(L"*?") != std::wstring::npos && WildcardMatch(expanded.c_str(), c.app.c_str());
}

std::unique_ptr<Dialog> MakeAppDetails(App& app, const std::wstring& path) {
    return std::make_unique<AppDetails>(app, path);
}
