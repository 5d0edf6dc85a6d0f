/*
 * Shows a dialog in which the user ticks Windows services, and adds allowing entries for them to
 * the configuration. LoadServices leaves the list in a LoadState under its mutex; Draw polls that
 * state frame by frame through TakeLoadedList, which moves the list out once and builds the arrays
 * that share its index. Ticks are kept by lower-case name, so they survive a changed search. The
 * Allow button leads to Apply, which sends a changed copy of the configuration and locks the
 * dialog until the callback closes it or shows the error.
 */
#include "ui/dialogs/service_picker.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>

#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/page_kit.h"
#include "ui/dialogs/checklist.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/app_paths.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

void LoadServices(std::shared_ptr<LoadState> state, HWND window) {
    // Enumerated before the lock is taken, so a frame that polls the state does not wait on the
    // mutex while the services are being read.
    std::vector<ServiceInfo> list = EnumServicesSorted();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->services = std::move(list);
        state->done = true;
    }
    // A null window must be skipped: InvalidateRect would take it as a request to repaint all
    // windows.
    if (window) InvalidateRect(window, nullptr, FALSE);
}

namespace {

enum : uint64_t {
    kAllow = 1,
    kCancel = 2,
    kSearch = 5,
    kScroll = 6,
    kAnim = 500,
    kRowBase = 10000,
};

// Milliseconds over which the progress handed to the Allow button rises from 0 to 1.
constexpr uint64_t kArmMs = 600;
constexpr wchar_t kGlyphGear = 0xE713;
constexpr wchar_t kGlyphSearch = 0xE721;

TextStyle Style(float size, uint32_t weight, bool wrap = false, uint32_t valign = 1) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

std::wstring Lower(std::wstring text) {
    if (!text.empty()) CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// The lower-case names of the services the configuration has an entry for.
std::set<std::wstring> AllowedServiceNames(const Config& config) {
    std::set<std::wstring> names;
    // The entry's action is not looked at, so an entry that blocks a service also puts its name in
    // the set.
    for (const AppEntry& e : config.apps)
        if (IsServiceSpec(e.path)) names.insert(Lower(ServiceNameOf(e.path)));
    return names;
}

class ServicePicker : public Dialog {
public:
    explicit ServicePicker(std::shared_ptr<LoadState> state) : state_(std::move(state)) {}
    // An ApplyConfig callback may still be pending; it holds its own reference to this flag and
    // returns before it touches the destroyed dialog.
    ~ServicePicker() override { *alive_ = false; }
    void Draw(App& app, Ui& ui) override;

private:
    void TakeLoadedList();
    bool IsChecked(size_t i) const { return checked_.count(lowerNames_[i]) != 0; }
    // On the list already: an entry "service:<name>" of any letter case.
    bool IsServiceAllowed(size_t i) const { return allowedNames_.count(lowerNames_[i]) != 0; }
    bool Selectable(size_t i) const { return filterable_[i] && !IsServiceAllowed(i) && !saving_; }
    // The names on the list, looked up again only when the configuration changed.
    void FollowConfig(const App& app);
    void Apply(App& app);

    const uint64_t id_ = Ui::Id("dlg.services");
    std::shared_ptr<LoadState> state_;
    // services_, filterable_, haystacks_ and lowerNames_ share one index. TakeLoadedList fills
    // them together, and their order must not change separately afterwards.
    std::vector<ServiceInfo> services_;
    std::vector<bool> filterable_;
    std::vector<std::wstring> haystacks_;
    std::vector<std::wstring> lowerNames_;
    std::set<std::wstring> allowedNames_;
    // Starts at -1, which a revision counted up from zero does not equal, so the first
    // FollowConfig reads the configuration.
    int64_t configSeen_ = -1;
    bool taken_ = false;
    bool firstFrame_ = true;
    bool saving_ = false;
    std::set<std::wstring> checked_;
    std::wstring search_;
    std::wstring error_;
    uint64_t openTime_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Called on each frame: it returns at once after the list was taken, and while the loader is not
// done it leaves everything empty for the next frame to try again.
void ServicePicker::TakeLoadedList() {
    if (taken_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->done) return;
    services_ = std::move(state_->services);
    taken_ = true;
    FillServiceCache(services_);
    // Services that can be filtered come first, and both groups keep their order by name. This has
    // to precede the loop below, which records the final positions.
    std::stable_partition(services_.begin(), services_.end(), [](const ServiceInfo& s) { return CanFilterService(s); });
    for (const ServiceInfo& s : services_) {
        filterable_.push_back(CanFilterService(s));
        // The bars keep a search from matching across the end of one field and the start of the
        // next. "DNS Client", "Dnscache" and svchost.exe give "dns client|dnscache|svchost.exe".
        haystacks_.push_back(Lower(s.displayName + L"|" + s.name + L"|" + FileNameOf(s.programPath)));
        // Trimmed like the name Apply writes into an entry, so a service added here is recognised
        // in the configuration afterwards.
        lowerNames_.push_back(Lower(Trim(s.name)));
    }
}

void ServicePicker::FollowConfig(const App& app) {
    if (configSeen_ == static_cast<int64_t>(app.view.configRevision)) return;
    configSeen_ = app.view.configRevision;
    allowedNames_ = AllowedServiceNames(app.view.config);
}

// Builds the new entries in a copy of the configuration, so the view's own one is not touched here
// if saving fails.
void ServicePicker::Apply(App& app) {
    Config copy = app.view.config;
    std::vector<std::wstring> names;
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // FILETIME comes in two 32-bit halves: high 1 and low 5 join to 4294967301. The widening to 64
    // bits must come before the shift. All entries of one click share this time.
    const int64_t now = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    for (size_t i = 0; i < services_.size(); ++i) {
        const ServiceInfo& s = services_[i];
        // A ticked service may have got an entry since it was ticked, as FollowConfig follows
        // changes while the dialog is open; adding it again would make a duplicate.
        if (!IsChecked(i) || !filterable_[i] || IsServiceAllowed(i)) continue;
        AppEntry e;
        e.path = L"service:" + Trim(s.name);
        e.action = true;
        e.inbound = false;
        e.added = now;
        e.trust_updates = true;
        copy.apps.push_back(e);
        names.push_back(AppDisplayName(e.path));
    }
    // Must return before saving_ is set, because without a request no callback would unlock the
    // dialog again.
    if (names.empty()) return;
    const std::wstring text =
        names.size() == 1 ? TranslateFormat(L"%s can now connect.", names[0].c_str())
                          : TranslatePlural(static_cast<uint32_t>(names.size()), L"%d service can now connect.",
                                            L"%d services can now connect.");
    // Set before the call, so that a callback run from within ApplyConfig is not overwritten by
    // it.
    saving_ = true;
    error_.clear();
    // The flag is captured as a shared pointer of its own and is tested before any member is used,
    // since the dialog may be gone when the answer comes. On failure the ticks stay, so the user
    // can try again.
    app.ApplyConfig(copy, text, [this, alive = alive_, &app](bool ok) {
        if (!*alive) return;
        saving_ = false;
        if (ok) {
            closed = true;
            return;
        }
        error_ = Translate(L"Not saved: ");
        error_ += app.view.bannerText;
    });
}

// Handles input, layout and painting in one pass. With `draw` false the painting is skipped, but
// the controls still run, so state changes must not depend on `draw`.
void ServicePicker::Draw(App& app, Ui& ui) {
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    const uint64_t searchId = CombineId(id_, kSearch);
    const uint64_t cancelId = CombineId(id_, kCancel);
    if (firstFrame_) {
        firstFrame_ = false;
        openTime_ = ui.now;
        ui.anims[CombineId(id_, kAnim)] = Anim{0, 0, 1, ui.now, 150};
        ui.SetFocus(searchId, false);
        TextEditState& edit = ui.edits[searchId];
        edit.caret = edit.anchor = search_.size();
    }
    TakeLoadedList();
    FollowConfig(app);
    // Enter is marked handled before the controls below run, unless Cancel has the focus, so that
    // it does not confirm the dialog or toggle a row.
    if (ui.focusId != cancelId)
        for (KeyPress& k : ui.keys)
            if (!k.handled && k.vk == VK_RETURN) k.handled = true;

    const std::wstring needle = Lower(Trim(search_));
    // Holds indices into services_. Row ids and the focus code use the position in this vector
    // instead, so the two kinds of number must not be mixed.
    std::vector<size_t> visible;
    for (size_t i = 0; i < services_.size(); ++i)
        if (needle.empty() || haystacks_[i].find(needle) != std::wstring::npos) visible.push_back(i);
    if (!saving_)
        MoveChecklistFocus(ui, visible.size(),
                           [&](size_t pos) { return Selectable(visible[pos]) ? CombineId(id_, kRowBase + pos) : 0; });

    // The frame.
    const float t = ui.Animate(CombineId(id_, kAnim), 1.0f, 150);
    const float bw = std::min(ui.width - 48, 660.0f), bh = std::min(ui.height - 48, 620.0f);
    // The box slides up 12 units while t runs from 0 to 1. In a window of 1000 by 700 it is 660 by
    // 620 at x 170, and y goes from 52 to 40.
    const RectF box{std::floor((ui.width - bw) / 2), std::floor((ui.height - bh) / 2 + (1 - t) * 12), bw, bh};
    const RectF footer{box.x, box.y + bh - 80, bw, 80};
    if (draw) {
        Renderer& r = *ui.renderer;
        r.FillRect(RectF{0, 0, ui.width, ui.height}, WithAlpha(p.scrim, t));
        r.DrawShadow(box, 8, 24, 0.28f);
        r.FillRect(box, p.solidFill, 8);
        r.FillRect(footer, p.solidFillAlt, 8);
        // A square strip over the footer's rounded top corners, so that just its bottom corners
        // follow the box.
        r.FillRect(RectF{box.x, footer.y, bw, 10}, p.solidFillAlt, 0);
        r.DrawLine(p.divider, box.x, footer.y, box.x + bw, footer.y, 1);
        r.StrokeRect(box, p.dark ? D2D1_COLOR_F{1, 1, 1, 0.2f} : D2D1_COLOR_F{0, 0, 0, 0.12f}, 8, 1);
    }
    const float x = box.x + 24, W = bw - 48;
    float y = box.y + 24;
    if (draw) {
        Renderer& r = *ui.renderer;
        r.FillCircle(WithAlpha(p.accent, 0.16f), x + 20, y + 20, 20);
        r.DrawGlyph(kGlyphGear, RectF{x, y, 40, 40}, p.accentText, 18);
        r.DrawLabel(Translate(L"Allow Windows services"), RectF{x + 52, y, W - 52, 40}, p.textPrimary,
                    Style(20, 600));
    }
    y += 52;
    const wchar_t* intro = Translate(
        L"Only the chosen service gets network access \u2014 not the other services that run in the same process "
        L"(svchost.exe).");
    // Measured because the translated text may wrap to a different number of lines; everything
    // below moves with it.
    const float introHeight = MeasureTextHeight(intro, 400, 13, W) + 4;
    if (draw) ui.renderer->DrawLabel(intro, RectF{x, y, W, introHeight}, p.textSecondary, Style(13, 400, true, 0));
    y += introHeight + 14;
    ui.TextBox(searchId, RectF{x, y, W, 34}, search_, Translate(L"Search services"), !saving_, false, kGlyphSearch,
               200);
    const float listTop = y + 46, listBottom = footer.y - 12;
    const RectF area{x, listTop, W, std::max(0.0f, listBottom - listTop)};

    if (!taken_) {
        ui.Card(area, 8);
        ui.Spinner(p.accent, area.x + area.w / 2, area.y + area.h / 2, 10);
        if (draw)
            ui.renderer->DrawLabel(Translate(L"Loading services\u2026"),
                                   RectF{area.x, area.y + area.h / 2 + 18, area.w, 22}, p.textSecondary,
                                   [] {
                                       TextStyle s = Style(13, 400);
                                       s.halign = 1;
                                       return s;
                                   }());
        // Asks for another frame, which turns the spinner and polls the loader's state again.
        ui.repaint = true;
    } else if (visible.empty()) {
        if (services_.empty())
            pages::EmptyState(ui, area, kGlyphGear, Translate(L"No services"),
                              Translate(L"The list of Windows services could not be read."));
        else
            pages::EmptyState(ui, area, kGlyphSearch, Translate(L"Nothing found"),
                              Translate(L"No service matches the search."));
    } else {
        float content = 4;
        // Must agree with the row heights in the loop below. Three filterable services and one
        // other give 4 + 3 * 60 + 78 = 262.
        for (size_t i : visible) content += filterable_[i] ? 60 : 78;
        const uint64_t scrollId = CombineId(id_, kScroll);
        const RectF viewport{area.x - 16, area.y, area.w + 32, area.h};
        const float offset = ui.BeginScroll(scrollId, viewport);
        ui.Card(RectF{area.x, area.y - offset, area.w, content}, 8);
        const wchar_t* running = Translate(L"running");
        const wchar_t* stopped = Translate(L"stopped");
        const wchar_t* alreadyText = Translate(L"Already on the list");
        const wchar_t* noSid = Translate(L"Cannot be filtered separately (the service has no service SID of its own)");
        float rowTop = area.y + 2 - offset;
        for (size_t pos = 0; pos < visible.size(); ++pos) {
            const size_t i = visible[pos];
            const ServiceInfo& s = services_[i];
            const bool filterable = filterable_[i];
            const float rh = filterable ? 60.0f : 78.0f;
            const float rx = area.x, rw = area.w, ry = rowTop;
            // Advanced before the `continue` for rows out of sight, or the rows after them would
            // move up.
            rowTop += rh;
            const bool already = IsServiceAllowed(i);
            const bool selectable = Selectable(i);
            const RectF row{rx, ry, rw, rh};
            const uint64_t rowId = CombineId(id_, kRowBase + pos);
            const ChecklistRow state = ChecklistRowInput(ui, rowId, row, viewport, selectable);
            if (state.in.clicked && selectable) {
                // Toggles the tick: erase returns 0 when the name was not in the set, and then it
                // is inserted.
                if (!checked_.erase(lowerNames_[i])) checked_.insert(lowerNames_[i]);
            }
            if (!state.shown) continue;
            const float textRight = rx + rw - 16;
            float pillLeft = textRight;
            if (already) {
                // Drawn far outside the window just to learn the pill's width, which is needed to
                // align it to the right edge.
                const float pw = ui.Pill(alreadyText, p.success, p.successBackground, 0xE73E, -10000, -10000);
                pillLeft = textRight - pw;
                ui.Pill(alreadyText, p.success, p.successBackground, 0xE73E, pillLeft, ry + 30);
                pillLeft -= 12;
            }
            const float tx = rx + kChecklistTextInset, tw = std::max(0.0f, pillLeft - tx);
            if (state.in.hot && !s.programPath.empty())
                ui.Tooltip(CombineId(rowId, 1), RectF{tx, ry + 32, std::min(300.0f, tw), 20}, s.programPath);
            if (!draw) continue;
            std::wstring line = s.name;
            if (!s.programPath.empty()) line += L"  \u00B7  " + FileNameOf(s.programPath);
            // Other states, such as paused or starting, add no word to the line.
            if (s.state == SERVICE_RUNNING)
                line += std::wstring(L"  \u00B7  ") + running;
            else if (s.state == SERVICE_STOPPED)
                line += std::wstring(L"  \u00B7  ") + stopped;
            DrawChecklistRow(ui, state, row, pos == 0, already || IsChecked(i),
                             selectable ? TickLook::kActive : TickLook::kLocked, s.displayName,
                             filterable ? p.textPrimary : p.textMuted, line, p.textSecondary, tw);
            Renderer& r = *ui.renderer;
            const RectF icon = ChecklistIconRect(row);
            if (filterable) {
                DrawAppIcon(app, ui, s.programPath, icon);
            } else {
                r.FillRect(icon, p.neutralBackground, 8);
                r.DrawGlyph(kGlyphGear, icon, p.textMuted, 16);
            }
            if (!filterable) {
                r.DrawGlyph(0xE946, RectF{tx, ry + 50, 14, 20}, p.textSecondary, 11);
                r.DrawLabel(noSid, RectF{tx + 18, ry + 50, std::max(0.0f, tw - 18), 20}, p.textSecondary,
                            Style(12, 400));
            }
        }
        ui.EndScroll(scrollId, content);
    }

    // Footer.
    size_t count = 0;
    // Same conditions as in Apply, so Allow is enabled when at least one entry would be added.
    // Ticked services hidden by the search count too.
    for (size_t i = 0; i < services_.size(); ++i)
        if (IsChecked(i) && filterable_[i] && !IsServiceAllowed(i)) ++count;
    // The 56 units are the two outer margins of 24 and the gap of 8 between the buttons. A box 300
    // wide gives buttons of 122, one of 660 the full 160.
    const float bwid = std::min(160.0f, (bw - 56) / 2);
    const RectF cancel{box.x + bw - 24 - bwid, footer.y + 24, bwid, 32};
    const RectF allow{cancel.x - 8 - bwid, footer.y + 24, bwid, 32};
    // 300 ms after opening this is 0.5. The comparison keeps the unsigned subtraction from
    // wrapping when the clock value is not past openTime_.
    const float progress =
        std::min(1.0f, static_cast<float>(ui.now > openTime_ ? ui.now - openTime_ : 0) / static_cast<float>(kArmMs));
    if (progress < 1) ui.wantAnimation = true;
    const bool canAllow = count > 0 && app.CanChange() && !saving_;
    if (ui.Button(CombineId(id_, kAllow), allow, Translate(L"Allow"), 1, canAllow, 0, progress) && canAllow)
        Apply(app);
    if (ui.Button(cancelId, cancel, Translate(L"Cancel"), 0, !saving_) && !saving_) closed = true;
    if (saving_) ui.Spinner(p.accent, allow.x - 20, allow.y + 16, 8);
    if (draw) {
        const float tx = x, tw = std::max(0.0f, allow.x - 16 - tx);
        const RectF area2{tx, footer.y + 8, tw, 64};
        if (!error_.empty())
            ui.renderer->DrawLabel(error_, area2, p.critical, Style(12, 400, true));
        else if (count > 0)
            ui.renderer->DrawLabel(TranslatePlural(static_cast<uint32_t>(count), L"%d service selected",
                                                   L"%d services selected"),
                                   area2, p.textSecondary, Style(13, 400, true));
    }
    // Ignored while saving, like Cancel, so the dialog stays open to show a failure.
    if (!saving_ && ui.TakeKey(VK_ESCAPE, false)) closed = true;
}

}  // namespace

std::unique_ptr<Dialog> MakeServicePicker(std::shared_ptr<LoadState> state) {
    return std::make_unique<ServicePicker>(std::move(state));
}
