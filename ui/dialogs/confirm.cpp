#include "ui/dialogs/confirm.h"

#include <algorithm>
#include <utility>

#include "platform/win.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/page_kit.h"
#include "ui/app/publisher.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr wchar_t kWarningGlyph = 0xE7BA;
constexpr float kCardWidth = 500;
constexpr float kTextWidth = 452;
constexpr float kTitleWidth = 400;
constexpr float kFadeMs = 150;

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

class ConfirmDialog : public Dialog {
public:
    explicit ConfirmDialog(ConfirmSpec&& spec)
        : spec_(std::move(spec)), openTick_(GetTickCount64()), alive_(std::make_shared<bool>(true)) {}
    ~ConfirmDialog() override { *alive_ = false; }

    void Draw(App& app, Ui& ui) override;
    const ConfirmSpec& Spec() const { return spec_; }

private:
    // Height of the block that shows the program file, for a width.
    float FileLineHeight(float width) const;

    ConfirmSpec spec_;
    uint64_t openTick_ = 0;
    uint64_t readyTick_ = 0;  // frame at which the live check was first seen finished
    bool ready_ = false;      // readyTick_ is set (a tick count may be 0)
    int32_t option_ = 0;
    bool firstFrame_ = true;
    std::shared_ptr<bool> alive_;
};

// The service cannot be asked: not running, refused or failed (a connection
// still being made is waited for).
bool ServiceAway(const App& app) {
    const int32_t state = app.view.connState;
    return state != kConnConnected && state != kConnConnecting;
}

float ConfirmDialog::FileLineHeight(float width) const {
    std::wstring description = AppDescription(spec_.path);
    float h = description.empty() ? 0 : MeasureTextHeight(description, 400, 12, width - 88);
    return h + 42 + 8 + 20 + 16;
}

void ConfirmDialog::Draw(App& app, Ui& ui) {
    const uint64_t seed = Ui::Id("dlg.confirm");
    const uint64_t confirmId = CombineId(seed, 1), cancelId = CombineId(seed, 2), scrollId = CombineId(seed, 3);
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;

    // The live check: answered, waiting, or not askable while the service
    // is away. A look-up dropped by a reconnect is asked again here, and the
    // delay starts over from its answer. A question with the live check
    // allows a program, which only the service can do: while it is away the
    // button waits, and the file's row says why instead of an older answer.
    const bool verify = spec_.verifyFile && !spec_.path.empty();
    const PubInfo* pub = verify ? &app.PublisherOf(spec_.path) : nullptr;
    const bool away = verify && ServiceAway(app);
    const bool busy = verify && !pub->done && !away;
    if (busy || away) {
        ready_ = false;
    } else if (spec_.verifyFile && !ready_) {
        ready_ = true;
        readyTick_ = ui.now;
    }

    if (firstFrame_) {
        firstFrame_ = false;
        ui.anims[CombineId(seed, 500)] = Anim{0, 0, 1, ui.now, kFadeMs};
        ui.SetFocus(cancelId, false);
    }

    const float th = spec_.title.empty() ? 0 : MeasureTextHeight(spec_.title, 600, 20, kTitleWidth);
    const float tx = spec_.text.empty() ? 0 : MeasureTextHeight(spec_.text, 400, 14, kTextWidth);
    const float fileHeight = spec_.path.empty() ? 0 : FileLineHeight(kTextWidth);
    const float fb = spec_.path.empty() ? 0 : fileHeight + 24;
    const float ob = spec_.options.empty() ? 0 : 78;
    const float head = std::max(th, 40.0f);
    const float content = 24 + head + 16 + tx + fb + ob + 24;

    DialogCard card = BeginDialogCard(ui, seed, kCardWidth, content);
    const float offset = ui.BeginScroll(scrollId, card.body);
    const float x0 = card.card.x + 24;
    const float y0 = card.body.y + 24 - offset;

    if (draw) {
        Renderer& r = *ui.renderer;
        const D2D1_COLOR_F badge = spec_.danger ? p.criticalBackground : WithAlpha(p.accent, 0.16f);
        r.FillCircle(badge, x0 + 20, y0 + 20, 20);
        r.DrawGlyph(spec_.glyph ? spec_.glyph : kWarningGlyph, RectF{x0, y0, 40, 40},
                    spec_.danger ? p.critical : p.accentText, 18);
        if (!spec_.title.empty())
            r.DrawLabel(spec_.title, RectF{x0 + 52, th <= 40 ? y0 + 6 : y0, kTitleWidth, th + 2}, p.textPrimary,
                        Style(20, 600, true, 0));
        if (!spec_.text.empty())
            r.DrawLabel(spec_.text, RectF{x0, y0 + head + 16, kTextWidth, tx + 2}, p.textPrimary,
                        Style(14, 400, true, 0));
    }

    float yo = y0 + head + 16 + tx;
    if (!spec_.path.empty()) {
        const float yb = yo + 24;
        if (draw) {
            Renderer& r = *ui.renderer;
            const RectF block{x0, yb, kTextWidth, fileHeight};
            r.FillRect(block, p.solidFillAlt, 8);
            r.StrokeRect(block, p.controlStroke, 8, 1);
            r.DrawLabel(AppDisplayName(spec_.path), RectF{x0 + 72, yb + 14, 364, 22}, p.textPrimary,
                        Style(15, 600, false, 1));
            const std::wstring description = AppDescription(spec_.path);
            const float dh = description.empty() ? 0 : MeasureTextHeight(description, 400, 12, 364);
            if (!description.empty())
                r.DrawLabel(description, RectF{x0 + 72, yb + 40, 364, dh + 2}, p.textSecondary,
                            Style(12, 400, true, 0));
        }
        DrawAppIcon(app, ui, spec_.path, RectF{x0 + 16, yb + 16, 40, 40});
        std::wstring description = AppDescription(spec_.path);
        const float dh = description.empty() ? 0 : MeasureTextHeight(description, 400, 12, 364);
        const float yp = yb + 40 + dh + 18;
        if (!spec_.verifyFile) {
            // Without the live check of the question itself, the entry's
            // publisher as every list of entries judges it.
            const int32_t entry = app.FindApp(spec_.path);
            if (entry >= 0 && static_cast<size_t>(entry) < app.view.config.apps.size())
                EntryPublisherBadge(app, ui, app.view.config.apps[static_cast<size_t>(entry)], x0 + 72, yp, 364, 13);
        } else if (away) {
            // Nothing can vouch for the file now: said so, not left spinning.
            if (draw) {
                Renderer& r = *ui.renderer;
                r.DrawGlyph(kWarningGlyph, RectF{x0 + 72, yp - 8, 14, 16}, p.caution, 12);
                r.DrawLabel(Translate(L"Not verified: the service is not available."),
                            RectF{x0 + 92, yp - 10, 344, 20}, p.caution, Style(13, 600, false, 1));
            }
        } else if (pub && pub->done && pub->ok && !pub->exists) {
            if (draw) {
                Renderer& r = *ui.renderer;
                r.DrawGlyph(kWarningGlyph, RectF{x0 + 72, yp - 8, 14, 16}, p.caution, 12);
                r.DrawLabel(Translate(L"The file does not exist."), RectF{x0 + 92, yp - 10, 344, 20}, p.caution,
                            Style(13, 400, false, 1));
            }
        } else {
            PublisherLine(app, ui, Ui::Id("dlg.confirm.pub"), spec_.path, true, x0 + 72, yp, 364, 13);
        }
        yo = yb + fileHeight;
    }

    if (!spec_.options.empty()) {
        if (draw)
            ui.renderer->DrawLabel(spec_.optionsTitle, RectF{x0, yo + 20, kTextWidth, 20}, p.textPrimary,
                                   Style(14, 400, false, 1));
        int chosen = ui.Segmented(CombineId(seed, 4), RectF{x0, yo + 46, kTextWidth, 32}, spec_.options, option_);
        if (chosen >= 0) option_ = chosen;
    }
    ui.EndScroll(scrollId, content);

    // The confirm button arms over its delay, counted from the dialog's making
    // or, for a live check, from the frame that saw the check finished.
    float progress = 0;
    if (!busy && !away) {
        uint64_t start = spec_.verifyFile ? std::max(readyTick_, openTick_) : openTick_;
        if (spec_.confirmDelay == 0)
            progress = 1;
        else
            progress = std::min(1.0f, static_cast<float>(ui.now > start ? ui.now - start : 0) /
                                          static_cast<float>(spec_.confirmDelay));
    }
    if (busy || (!away && progress < 1)) ui.wantAnimation = true;

    const RectF& f = card.footer;
    const float bw = std::min(160.0f, (f.w - 56) / 2);
    const RectF confirmRect{f.x + f.w - 24 - 2 * bw - 8, f.y + 24, bw, 32};
    const RectF cancelRect{confirmRect.x + bw + 8, f.y + 24, bw, 32};
    if (ui.Button(confirmId, confirmRect, spec_.confirmText, spec_.danger ? 2 : 1, !away, 0, progress) && !away) {
        closed = true;
        if (spec_.onOption) {
            int index = spec_.options.empty() ? 0 : option_;
            app.Defer([onOption = spec_.onOption, index] { onOption(index); });
        } else if (spec_.onConfirm) {
            app.Defer(std::function<void()>(spec_.onConfirm));
        }
    }
    if (ui.Button(cancelId, cancelRect, Translate(L"Cancel"), 0, true, 0, 1)) closed = true;
    if (ui.TakeKey(VK_ESCAPE, false)) closed = true;
}

}  // namespace

std::unique_ptr<Dialog> MakeConfirmDialog(App& app, ConfirmSpec&& spec) {
    // The live check starts now, so its answer may be in before the first frame.
    if (spec.verifyFile && !spec.path.empty()) app.PublisherOf(spec.path);
    return std::make_unique<ConfirmDialog>(std::move(spec));
}

const ConfirmSpec* ConfirmSpecOf(const Dialog* dialog) {
    const auto* confirm = dynamic_cast<const ConfirmDialog*>(dialog);
    return confirm ? &confirm->Spec() : nullptr;
}
