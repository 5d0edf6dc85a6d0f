#include "ui/app/page_kit.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "ui/app/app.h"
#include "ui/app/status.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/ui.h"

namespace {

TextStyle Style(float size, uint32_t weight, uint32_t halign, uint32_t valign, bool wrap) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.halign = halign;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

// A rounded square with a glyph in it, in place of an icon.
void Placeholder(Ui& ui, const RectF& rect, wchar_t glyph, float glyphShare) {
    const Palette& p = *ui.palette;
    ui.renderer->FillRect(rect, p.badgeFill, 0.25f * rect.w);
    ui.renderer->DrawGlyph(glyph, rect, p.textSecondary, glyphShare * rect.w);
}

}  // namespace

namespace pages {

uint64_t KeyOf(uint64_t value) { return (static_cast<uint64_t>(static_cast<uint32_t>(CurrentLanguage)) << 48) ^ value; }

float PageTitle(App&, Ui& ui, const RectF& content, std::wstring_view title) {
    // The title keeps its place at the top whatever the content's y.
    if (!ui.layoutPass && ui.renderer && ui.palette)
        ui.renderer->DrawLabel(title, RectF{content.x, 28, 0.6f * content.w, 40}, ui.palette->textPrimary,
                               Style(28, 600, 0, 1, false));
    return kPageHeaderHeight;
}

float ServiceNotice(App& app, Ui& ui, bool show, float x, float y, float width) {
    if (!show || app.view.connState == kConnConnected) return y;
    // The same state, in the same words, as the overview's card and the
    // sidebar's; the outside reason under them.
    const StatusTold status = StatusOf(app.view);
    const int kind = status.standing == Standing::Connecting ? kBannerInfo : kBannerError;
    static KeptText withDetail;
    std::wstring_view text = status.text;
    if (!status.detail.empty())
        text = withDetail.Get(KeyOf((std::hash<std::wstring_view>{}(status.detail) >> 16) ^ static_cast<uint64_t>(status.standing)), [&] {
            return std::wstring(status.text) + L"\n" + std::wstring(status.detail);
        });
    const float height = InfoBarHeight(status.title, text, false, width);
    ui.InfoBar(Ui::Id("notice.conn"), RectF{x, y, width, height}, kind, status.title, text, false);
    return y + height + 12;
}

void EmptyState(Ui& ui, const RectF& rect, wchar_t glyph, std::wstring_view title, std::wstring_view text) {
    if (ui.layoutPass || !ui.renderer || !ui.palette) return;
    const Palette& p = *ui.palette;
    Renderer& r = *ui.renderer;
    const float cx = rect.x + rect.w / 2, cy = rect.y + rect.h / 2 - 30;
    if (!r.skip && r.target) r.FillCircle(p.badgeFill, cx, cy, 28);
    r.DrawGlyph(glyph, RectF{cx - 20, cy - 20, 40, 40}, p.textSecondary, 24);
    r.DrawLabel(title, RectF{rect.x + 16, cy + 36, rect.w - 32, 24}, p.textPrimary, Style(16, 600, 1, 1, false));
    r.DrawLabel(text, RectF{cx - std::min(rect.w / 2 - 16, 220.0f), cy + 64, std::min(rect.w - 32, 440.0f), 60},
                p.textSecondary, Style(14, 400, 1, 0, true));
}

}  // namespace pages

void DrawAppIcon(App& app, Ui& ui, const std::wstring& spec, const RectF& rect) {
    if (ui.layoutPass || !ui.renderer || !ui.palette) return;
    Renderer& renderer = *ui.renderer;
    if (spec.empty()) {
        Placeholder(ui, rect, 0xE7F8, 0.55f);
        return;
    }
    if (!renderer.target) {
        Placeholder(ui, rect, 0xECA5, 0.5f);
        return;
    }
    const bool large = std::lround(rect.w * renderer.scale) > 32;
    // Kept for its room: a list of icons looks its keys up without making any.
    static std::wstring key;
    key.assign(spec);
    if (!key.empty()) CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    key.append(large ? L"|L" : L"|S");

    // Bitmaps belong to the target that made them: a lost or remade target
    // (a new generation) makes them again from the kept sources.
    IconTarget& record = app.icons.targets[&renderer];
    if (record.generation != renderer.generation) {
        for (auto& [name, bitmap] : record.bitmaps)
            if (bitmap) bitmap->Release();
        record.bitmaps.clear();
        record.generation = renderer.generation;
    }
    ID2D1Bitmap* bitmap = nullptr;
    auto it = record.bitmaps.find(key);
    if (it != record.bitmaps.end()) {
        bitmap = it->second;
        TouchAppIcon(app.icons, key);
    } else {
        IconEntry* entry = LoadAppIcon(app.icons, key, spec, large);
        if (entry && entry->bitmap && FAILED(renderer.target->CreateBitmapFromWicBitmap(entry->bitmap, nullptr, &bitmap)))
            bitmap = nullptr;
        // A failure stays recorded: it is not tried again on every frame.
        record.bitmaps.emplace(key, bitmap);
    }
    if (!bitmap) {
        Placeholder(ui, rect, 0xECA5, 0.5f);
        return;
    }
    const D2D1_RECT_F destination{rect.x, rect.y, rect.x + rect.w, rect.y + rect.h};
    renderer.target->DrawBitmap(bitmap, &destination, 1.0f, D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
}
