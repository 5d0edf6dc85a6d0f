#include "ui/dialogs/language.h"

#include <algorithm>
#include <cwchar>
#include <string>

#include "platform/win.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr float kCardWidth = 520;
constexpr float kInnerWidth = 472;
constexpr float kRowHeight = 44;
constexpr float kRowStep = 48;
constexpr uint64_t kCloseSeed = 100;  // above the row indexes, which seed the rows' ids
constexpr uint64_t kScrollSeed = 101;

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 1, uint32_t halign = 0) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = halign;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

class LanguagePicker : public Dialog {
public:
    void Draw(App& app, Ui& ui) override;

private:
    // Switches the running program to the language and remembers it.
    void Choose(App& app, const LanguageInfo& language);

    bool firstFrame_ = true;
    // The current language's row is brought into view once, on opening: it
    // may lie below the visible rows.
    bool revealCurrent_ = true;
};

void LanguagePicker::Choose(App& app, const LanguageInfo& language) {
    int index = FindLanguage(language.code);
    if (index != -1) {
        CurrentLanguage = index;
        // Not reported when it fails: the running program has the language
        // anyway, and the next start falls back to what it finds.
        RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"Language", REG_SZ, language.code,
                        static_cast<DWORD>((wcslen(language.code) + 1) * sizeof(wchar_t)));
    }
    // Every window draws its texts anew, now in the new language, and the
    // tray's tooltip speaks it too.
    app.UpdateTray();
    if (app.hwnd) InvalidateRect(app.hwnd, nullptr, FALSE);
    if (app.popup && app.popup->hwnd) InvalidateRect(app.popup->hwnd, nullptr, FALSE);
    if (app.toast && app.toast->hwnd) InvalidateRect(app.toast->hwnd, nullptr, FALSE);
    closed = true;
}

void LanguagePicker::Draw(App& app, Ui& ui) {
    const uint64_t id = Ui::Id("dlg.lang");
    const auto& languages = LanguageTable();
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;

    if (firstFrame_) {
        firstFrame_ = false;
        ui.anims[CombineId(id, 500)] = Anim{0, 0, 1, ui.now, 150};
        ui.SetFocus(CombineId(id, static_cast<uint64_t>(std::max(CurrentLanguage, 0))), false);
    }

    const wchar_t* note = Translate(
        L"Languages marked \"machine translation\" were translated by a computer and not yet checked by a native "
        L"speaker. Wording may be imperfect; the meaning of every setting is the same as in English.");
    const float noteHeight = *note ? MeasureTextHeight(note, 400, 12, kInnerWidth) : 0;
    const float content = static_cast<float>(languages.size()) * kRowStep + noteHeight + 66 + 16 + 24;

    DialogCard card = BeginDialogCard(ui, id, kCardWidth, content);
    const float x = card.card.x + 24;
    const float top = card.body.y + 24;

    // The title and the note stay in place; the rows scroll below them.
    if (draw) {
        ui.renderer->DrawLabel(Translate(L"Language"), RectF{x, top, kInnerWidth, 30}, p.textPrimary,
                               Style(20, 600, false));
        if (*note)
            ui.renderer->DrawLabel(note, RectF{x, top + 42, kInnerWidth, noteHeight + 2}, p.textSecondary,
                                   Style(12, 400, true, 0));
    }

    const float listTop = top + 42 + noteHeight + 8;
    const RectF list{card.body.x, listTop, card.body.w, std::max(card.body.Bottom() - listTop, 0.0f)};
    const uint64_t scrollId = CombineId(id, kScrollSeed);
    const float offset = ui.BeginScroll(scrollId, list);
    const float rowsTop = listTop + 8 - offset;
    const float rowsContent = static_cast<float>(languages.size()) * kRowStep + 8 + 24;
    const LanguageInfo* chosen = nullptr;
    for (size_t i = 0; i < languages.size(); ++i) {
        const LanguageInfo& language = languages[i];
        const bool current = static_cast<int32_t>(i) == CurrentLanguage;
        const RectF row{x, rowsTop + static_cast<float>(i) * kRowStep, kInnerWidth, kRowHeight};
        Interaction in = ui.Interact(CombineId(id, i), row, true, true);
        if (current && revealCurrent_) ui.ScrollIntoView(row);
        if (in.hot) ui.requestedCursor = IDC_HAND;
        if (in.clicked && !current) chosen = &language;
        if (!draw) continue;
        Renderer& r = *ui.renderer;
        if (current)
            r.FillRect(row, WithAlpha(p.accent, 0.14f), 6);
        else if (in.hot)
            r.FillRect(row, p.subtleFillHover, 6);
        r.DrawLabel(language.nativeName, RectF{x + 14, row.y + 4, 236, 22}, p.textPrimary,
                    Style(14, current ? 600 : 400, false));
        std::wstring second = language.englishName;
        if (language.machineTranslated) {
            second += L" \u00B7 ";
            second += Translate(L"machine translation");
        }
        r.DrawLabel(second, RectF{x + 14, row.y + 24, 412, 18}, p.textTertiary, Style(12, 400, false));
        if (current) {
            const wchar_t check[] = {static_cast<wchar_t>(0xE73E), 0};
            TextStyle glyph = Style(14, 400, false, 1, 2);
            glyph.icon = true;
            r.DrawLabel(check, RectF{row.x + row.w - 34, row.y, 20, row.h}, p.accent, glyph);
        }
        if (in.focused && in.ring) r.StrokeRect(RectF{row.x - 2, row.y - 2, row.w + 4, row.h + 4}, p.focusRing, 9, 2);
    }
    ui.EndScroll(scrollId, rowsContent);
    revealCurrent_ = false;

    const RectF& f = card.footer;
    const float bw = std::min(f.w - 48, 160.0f);
    if (ui.Button(CombineId(id, kCloseSeed), RectF{f.x + f.w - 24 - bw, f.y + (f.h - 32) / 2, bw, 32},
                  Translate(L"Close"), 0))
        closed = true;
    if (ui.TakeKey(VK_ESCAPE, false)) closed = true;

    if (chosen) Choose(app, *chosen);
}

}  // namespace

std::unique_ptr<Dialog> MakeLanguagePicker() { return std::make_unique<LanguagePicker>(); }
