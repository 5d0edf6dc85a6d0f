// "Which applications to track": the allowed applications whose connections
// the service records, ticked in a list and stored as "log_allowed_apps".
// The list is never stored empty from here: an empty list means every
// allowed application, which the Settings row chooses.
#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/page_kit.h"
#include "ui/app/temporary.h"
#include "ui/dialogs/checklist.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

// Parts of the dialog; each is combined with the dialog's own id to give the id its control uses.
enum : uint64_t {
    kSearch = 1,
    kSave = 2,
    kCancel = 3,
    kScroll = 4,
    kAnim = 500,
};

constexpr float kRowHeight = 60;
// Time after opening in which the progress passed to the Save button grows from 0 to 1.
constexpr uint64_t kArmMs = 400;

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 1) {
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

// The dialog itself. Draw sorts the candidates once, then on each call handles input and paints;
// ticks change only checked_, and nothing is stored until Save calls Apply. The reply then closes
// the dialog or leaves it open with an error, ticks intact.
class AllowedPicker : public Dialog {
public:
    // The checked paths must arrive in lower case, since IsChecked lowers only the path it looks
    // up.
    AllowedPicker(std::vector<std::wstring> candidates, std::set<std::wstring> checked)
        : candidates_(std::move(candidates)), checked_(std::move(checked)) {}
    ~AllowedPicker() override { *alive_ = false; }
    void Draw(App& app, Ui& ui) override;

private:
    bool IsChecked(const std::wstring& path) const { return checked_.count(Lower(path)) != 0; }
    // Derived from the path and not from the position, so a row keeps its id, and with it the
    // focus, while the search changes what is shown above it.
    uint64_t RowId(size_t index) const { return CombineId(id_, Fnv1aUtf16(Lower(candidates_[index])) + 10000); }
    void Apply(App& app);

    const uint64_t id_ = Ui::Id("dlg.allowedpicker");
    std::vector<std::wstring> candidates_;
    std::set<std::wstring> checked_;
    std::wstring search_;
    std::wstring error_;
    bool firstFrame_ = true;
    bool busy_ = false;
    uint64_t openTime_ = 0;
    // Shared with the callback of a pending save, which may outlive the dialog; the destructor
    // sets it to false.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Display names and descriptions of the candidates, looked up once.
    std::vector<std::wstring> names_, descriptions_, haystacks_;
    bool sorted_ = false;
};

// Builds the list from the current configuration rather than from the candidates: an application
// that lost its allowing entry while the dialog was open drops out, and the paths keep the
// configuration's spelling. Entries that differ only in case are stored once.
void AllowedPicker::Apply(App& app) {
    std::vector<std::wstring> list;
    for (const AppEntry& e : app.view.config.apps)
        if (e.action && IsChecked(e.path) &&
            std::none_of(list.begin(), list.end(), [&](const std::wstring& p) { return EqualsNoCase(p, e.path); }))
            list.push_back(e.path);
    // Possible even though Save was enabled, if the checked applications have since left the
    // configuration. The dialog then stays open and nothing is sent.
    if (list.empty()) return;
    // Set before the request, so that a callback that runs at once can clear it again.
    busy_ = true;
    error_.clear();
    app.SetRecordedApps(list, [this, alive = alive_, &app](bool ok) {
        // Must come before any use of a member: after the dialog is gone, only this captured copy
        // of the flag may be read.
        if (!*alive) return;
        busy_ = false;
        if (ok) {
            closed = true;
            return;
        }
        error_ = Translate(L"Not saved: ");
        // The reason is whatever the banner says when the reply arrives.
        error_ += app.view.bannerText;
    });
}

// Runs for layout passes as well as for painting. Controls and measurements run in both, while
// direct painting is kept behind the draw flag.
void AllowedPicker::Draw(App& app, Ui& ui) {
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    const Palette& p = *ui.palette;
    if (firstFrame_) {
        firstFrame_ = false;
        openTime_ = ui.now;
        ui.anims[CombineId(id_, kAnim)] = Anim{0, 0, 1, ui.now, 150};
        // The search box has the focus from the start, so typing filters the list at once.
        ui.SetFocus(CombineId(id_, kSearch), false);
    }
    if (!sorted_) {
        // Names do not change while the dialog is open: sorted once, stably.
        sorted_ = true;
        // Sorts indexes instead of the paths, so that each display name is looked up once and not
        // in every comparison.
        std::vector<size_t> order(candidates_.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::vector<std::wstring> names(candidates_.size());
        for (size_t i = 0; i < names.size(); ++i) names[i] = AppDisplayName(candidates_[i]);
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) {
                             // Compares by character code with case ignored, independent of the
                             // language.
                             return CompareStringOrdinal(names[a].c_str(), static_cast<int>(names[a].size()),
                                                         names[b].c_str(), static_cast<int>(names[b].size()),
                                                         TRUE) == CSTR_LESS_THAN;
                         });
        std::vector<std::wstring> sorted;
        // Fills the names, descriptions and search texts in the sorted order, so that one index
        // fits all of them and candidates_. Sorting candidates_ alone later would mix up the rows.
        for (size_t i : order) {
            sorted.push_back(candidates_[i]);
            names_.push_back(names[i]);
            descriptions_.push_back(AppDescription(candidates_[i]));
            haystacks_.push_back(Lower(names_.back() + L"|" + descriptions_.back()));
        }
        candidates_ = std::move(sorted);
    }
    const uint64_t cancelId = CombineId(id_, kCancel);
    // Enter is marked as handled before any control runs, so it cannot reach the search box, a row
    // or Save. Only with the focus on Cancel is it let through.
    if (ui.focusId != cancelId)
        for (KeyPress& k : ui.keys)
            if (!k.handled && k.vk == VK_RETURN) k.handled = true;

    // Holds indexes into candidates_, not copies; the position in this list decides only where a
    // row is drawn.
    const std::wstring query = Lower(Trim(search_));
    std::vector<size_t> shown;
    for (size_t i = 0; i < candidates_.size(); ++i)
        if (query.empty() || haystacks_[i].find(query) != std::wstring::npos) shown.push_back(i);

    if (!busy_ && !shown.empty())
        MoveChecklistFocus(ui, shown.size(), [&](size_t s) { return RowId(shown[s]); });

    DialogCard card = BeginDialogCard(ui, id_, 620, 600 - kDialogFooterHeight);
    const float x = card.card.x + 24, W = card.card.w - 48;
    float y = card.card.y + 24;
    if (draw) {
        Renderer& r = *ui.renderer;
        r.FillCircle(WithAlpha(p.accent, 0.16f), x + 20, y + 20, 20);
        r.DrawGlyph(0xE774, RectF{x, y, 40, 40}, p.accentText, 18);
        r.DrawLabel(Translate(L"Which applications to track"), RectF{x + 52, y, W - 52, 40}, p.textPrimary,
                    Style(20, 600, false));
    }
    y += 52;
    const wchar_t* intro = Translate(
        L"Only the connections of the checked applications are recorded. A Windows service is recorded together "
        L"with the other services in the same process (svchost.exe).");
    const float introHeight = MeasureTextHeight(intro, 400, 13, W);
    if (draw) ui.renderer->DrawLabel(intro, RectF{x, y, W, introHeight + 2}, p.textSecondary, Style(13, 400, true, 0));
    y += introHeight + 14;
    ui.TextBox(CombineId(id_, kSearch), RectF{x, y, W, 34}, search_, Translate(L"Search applications"), !busy_, false,
               0xE721, 200);
    y += 34 + 12;

    // The list takes the height left between the search box and the footer, and never a negative
    // one in a small window.
    const RectF panel{x, y, W, std::max(0.0f, card.footer.y - 12 - y)};
    if (draw) {
        ui.renderer->FillRect(panel, p.cardFill, 8);
        ui.renderer->StrokeRect(panel, p.cardStroke, 8, 1);
    }
    if (shown.empty()) {
        if (candidates_.empty())
            pages::EmptyState(ui, panel, 0xECA5, Translate(L"No allowed applications"),
                              Translate(L"Allow an application first; then you can choose it here."));
        else
            pages::EmptyState(ui, panel, 0xE721, Translate(L"Nothing found"),
                              Translate(L"No application matches the search."));
    } else {
        const uint64_t scrollId = CombineId(id_, kScroll);
        const RectF viewport{panel.x + 8, panel.y + 8, panel.w - 16, std::max(0.0f, panel.h - 16)};
        const float offset = ui.BeginScroll(scrollId, viewport);
        for (size_t s = 0; s < shown.size(); ++s) {
            const size_t i = shown[s];
            // Row 3 with an offset of 100 starts at 2 + 3 * 60 - 100 = 82 below the top of the
            // viewport.
            const RectF row{viewport.x, viewport.y + 2 + s * kRowHeight - offset, viewport.w, kRowHeight};
            const ChecklistRow state = ChecklistRowInput(ui, RowId(i), row, viewport, !busy_);
            // Handled before the skip below, so a click counts even in a pass that does not paint.
            // An erase that removes nothing means the row was not ticked, and so it is ticked now.
            if (state.in.clicked) {
                const std::wstring key = Lower(candidates_[i]);
                if (!checked_.erase(key)) checked_.insert(key);
            }
            if (!state.shown || !draw) continue;
            DrawChecklistRow(ui, state, row, s == 0, IsChecked(candidates_[i]),
                             busy_ ? TickLook::kBusy : TickLook::kActive, names_[i], p.textPrimary,
                             descriptions_[i], p.textTertiary, row.w - (kChecklistTextInset + 16));
            DrawAppIcon(app, ui, candidates_[i], ChecklistIconRect(row));
        }
        // The 4 extra units are the gap of 2 above the first row and 2 below the last: 10 rows
        // make 604.
        ui.EndScroll(scrollId, kRowHeight * static_cast<float>(shown.size()) + 4);
    }

    // Footer.
    const RectF& f = card.footer;
    // The 56 are the two side margins of 24 and the gap of 8. A card 620 wide gives the full 160,
    // one 300 wide gives 122.
    const float bw = std::min(160.0f, (card.card.w - 56) / 2);
    const float by = f.y + (f.h - 32) / 2;
    const RectF cancel{card.card.x + card.card.w - 24 - bw, by, bw, 32};
    const RectF save{cancel.x - 8 - bw, by, bw, 32};
    // Counts all candidates and not just those shown, so ticks hidden by the search still count.
    size_t count = 0;
    for (const std::wstring& c : candidates_)
        if (IsChecked(c)) ++count;
    if (ui.Button(cancelId, cancel, Translate(L"Cancel"), 0, !busy_)) closed = true;
    // Stays at 0 if the clock is not past the opening time, where the unsigned difference would
    // wrap round. After 100 ms it is 0.25.
    const float progress =
        std::min(1.0f, static_cast<float>(ui.now > openTime_ ? ui.now - openTime_ : 0) / static_cast<float>(kArmMs));
    // Asks for further frames until the progress is full, as it would otherwise stop without new
    // input.
    if (progress < 1) ui.wantAnimation = true;
    const bool canSave = count > 0 && app.CanChange() && !busy_;
    if (ui.Button(CombineId(id_, kSave), save, Translate(L"Save"), 1, canSave, 0, progress) && canSave)
        Apply(app);
    float textRight = save.x - 16;
    if (busy_) {
        ui.Spinner(p.accent, save.x - 20, f.y + f.h / 2, 8);
        textRight = save.x - 40;
    }
    if (draw) {
        const float tx = card.card.x + 24, tw = std::max(0.0f, textRight - tx);
        std::wstring text;
        D2D1_COLOR_F colour = p.textSecondary;
        float size = 13;
        // An error goes before the hint and the count, and stays until the next save clears it.
        if (!error_.empty()) {
            text = error_;
            colour = p.critical;
            size = 12;
        } else if (count == 0) {
            text = Translate(L"Check at least one application.");
            colour = p.textTertiary;
        } else {
            text = TranslatePlural(static_cast<uint32_t>(count), L"%d application selected",
                                   L"%d applications selected");
        }
        const float th = std::min(64.0f, MeasureTextHeight(text, 400, size, tw) + 2);
        ui.renderer->DrawLabel(text, RectF{tx, f.y + (f.h - th) / 2, tw, th}, colour, Style(size, 400, true));
    }
    // Like Cancel, Escape does not close the dialog while a save is under way, so its outcome can
    // still be shown here.
    if (!busy_ && ui.TakeKey(VK_ESCAPE, false)) closed = true;
}

}  // namespace

// Offers the applications that have an action set and are not expired, and ticks those already
// recorded. A recorded path that is not offered has no row, but Apply keeps it while its entry
// still has an action.
void App::OpenAllowedPicker() {
    if (!view.haveConfig) return;
    if (dialog && !dialog->closed) {
        ShowBanner(kBannerInfo, Translate(L"Close the open dialog first."), std::wstring(), true);
        return;
    }
    std::vector<std::wstring> candidates;
    for (const AppEntry& e : view.config.apps)
        if (e.action && !IsTemporaryExpired(e)) candidates.push_back(e.path);
    std::set<std::wstring> checked;
    for (const std::wstring& path : view.config.log_allowed_apps) checked.insert(Lower(path));
    OpenDialog(std::make_unique<AllowedPicker>(std::move(candidates), std::move(checked)));
}

// Changes only the recorded list in a copy of the configuration and hands that to ApplyConfig with
// the message and the callback. An empty list is accepted here and reported as all allowed
// applications.
void App::SetRecordedApps(const std::vector<std::wstring>& paths, std::function<void(bool)> done) {
    Config copy = view.config;
    copy.log_allowed_apps = paths;
    const std::wstring text =
        paths.empty() ? std::wstring(Translate(L"All allowed applications are recorded."))
                      : TranslatePlural(static_cast<uint32_t>(paths.size()), L"%d application is recorded.",
                                        L"%d applications are recorded.");
    ApplyConfig(copy, text, std::move(done));
}
