#include "ui/dialogs/module_approval.h"

#include <algorithm>
#include <cmath>

#include "platform/win.h"
#include "ui/app/app.h"
#include "ui/app/module_catalog.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr float kCardWidth = 560;
constexpr float kContentWidth = 512;
constexpr float kRowTextWidth = 492;
constexpr float kTitleWidth = 460;
constexpr float kArmMs = 1500;

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 0) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

class ModuleApprovalDialog : public Dialog {
public:
    explicit ModuleApprovalDialog(const ModuleItem& item) : item_(item), openTick_(GetTickCount64()) {}
    void Draw(App& app, Ui& ui) override;

private:
    ModuleItem item_;
    uint64_t openTick_ = 0;
    bool firstFrame_ = true;
};

float RowsHeight(const std::vector<std::wstring>& rows) {
    float h = 0;
    for (const std::wstring& row : rows) h += MeasureTextHeight(row, 400, 14, kRowTextWidth) + 8;
    return h;
}

// Draws a bulleted list from y; returns the y below it.
float DrawRows(Ui& ui, const std::vector<std::wstring>& rows, float x, float y, bool draw) {
    const Palette& p = *ui.palette;
    for (const std::wstring& row : rows) {
        const float h = MeasureTextHeight(row, 400, 14, kRowTextWidth);
        if (draw) {
            ui.renderer->FillCircle(p.textSecondary, x + 6, y + 10, 2.5f);
            ui.renderer->DrawLabel(row, RectF{x + 20, y, kRowTextWidth, h + 2}, p.textSecondary, Style(14, 400, true));
        }
        y += h + 8;
    }
    return y;
}

void ModuleApprovalDialog::Draw(App& app, Ui& ui) {
    const uint64_t seed = Ui::Id("dlg.module");
    const uint64_t turnOnId = CombineId(seed, 1), cancelId = CombineId(seed, 2), scrollId = CombineId(seed, 3);
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;

    if (firstFrame_) {
        firstFrame_ = false;
        ui.anims[CombineId(seed, 500)] = Anim{0, 0, 1, ui.now, 150};
        ui.SetFocus(cancelId, false);
    }

    const std::wstring title = TranslateFormat(L"Turn on the module %s?", TranslateModuleText(item_.name).c_str());
    const CatalogItem* entry = FindCatalogItem(item_.id);
    const std::wstring description = entry ? std::wstring(Translate(entry->longText)) : item_.description;
    std::wstring fileLine;
    if (!item_.verified)
        fileLine = Translate(L"Unverified file");
    else if (!item_.signer.empty())
        fileLine = TranslateFormat(L"%s, version %s \u2013 the digitally signed file shipped with this Brackmoor version",
                                   item_.publisher.c_str(), item_.version.c_str());
    else
        fileLine = TranslateFormat(L"%s, version %s \u2013 the file shipped with this Brackmoor version",
                                   item_.publisher.c_str(), item_.version.c_str());
    const std::vector<std::wstring> mayDo = ModuleMayDoRows(item_);
    const std::vector<std::wstring> adds = ModuleAddsRows(item_);

    const float titleHeight = MeasureTextHeight(title, 600, 20, kTitleWidth);
    const float fileHeight = MeasureTextHeight(fileLine, 400, 12, kContentWidth);
    const float descriptionHeight = description.empty() ? 0 : MeasureTextHeight(description, 400, 14, kContentWidth);
    const float content = std::max(40.0f, titleHeight) + 24 + 12 + fileHeight + 16 + descriptionHeight + 20 + 26 +
                          RowsHeight(mayDo) + 12 + 26 + RowsHeight(adds) + 24;

    const DialogCard card = BeginDialogCard(ui, seed, kCardWidth, content);
    const float offset = ui.BeginScroll(scrollId, card.body);
    const float x = card.card.x + 24;
    float y = card.body.y + 24 - offset;

    if (draw) {
        Renderer& r = *ui.renderer;
        r.FillCircle(WithAlpha(p.accent, 0.16f), x + 20, y + 20, 20);
        r.DrawGlyph(0xEA86, RectF{x, y, 40, 40}, p.accentText, 18);
        const float titleTop = titleHeight <= 40 ? y + 6 : y;
        r.DrawLabel(title, RectF{x + 52, titleTop, kTitleWidth, titleHeight + 2}, p.textPrimary, Style(20, 600, true));
    }
    y += std::max(40.0f, titleHeight + (titleHeight <= 40 ? 6.0f : 0.0f)) + 12;
    if (draw)
        ui.renderer->DrawLabel(fileLine, RectF{x, y, kContentWidth, fileHeight + 2},
                               item_.verified ? p.textSecondary : p.caution, Style(12, 400, true));
    y += fileHeight + 16;
    if (draw && !description.empty())
        ui.renderer->DrawLabel(description, RectF{x, y, kContentWidth, descriptionHeight + 2}, p.textPrimary,
                               Style(14, 400, true));
    y += descriptionHeight + 20;
    if (draw)
        ui.renderer->DrawLabel(Translate(L"What the module may do"), RectF{x, y, kContentWidth, 22}, p.textPrimary,
                               Style(14, 600, false));
    y = DrawRows(ui, mayDo, x, y + 26, draw) + 12;
    if (draw)
        ui.renderer->DrawLabel(Translate(L"What Brackmoor adds for it"), RectF{x, y, kContentWidth, 22},
                               p.textPrimary, Style(14, 600, false));
    DrawRows(ui, adds, x, y + 26, draw);
    ui.EndScroll(scrollId, content);

    const RectF& f = card.footer;
    const float bw = std::min(160.0f, (card.card.w - 56) / 2);
    const float by = f.y + (f.h - 32) / 2;
    const float turnOnX = card.card.x + card.card.w - 24 - 2 * bw - 8;
    const float progress = std::min(1.0f, static_cast<float>(GetTickCount64() - openTick_) / kArmMs);
    if (progress < 1) ui.wantAnimation = true;
    if (ui.Button(turnOnId, RectF{turnOnX, by, bw, 32}, Translate(L"Turn on"), 1, item_.verified, 0, progress)) {
        closed = true;
        app.Defer([&app, id = item_.id, grant = item_.grant] { app.SetModuleEnabled(id, true, grant, false); });
    }
    if (ui.Button(cancelId, RectF{turnOnX + bw + 8, by, bw, 32}, Translate(L"Cancel"), 0)) closed = true;
    if (ui.TakeKey(VK_ESCAPE, false)) closed = true;
}

}  // namespace

std::vector<std::wstring> ModuleMayDoRows(const ModuleItem& item) {
    std::vector<std::wstring> rows;
    for (const std::wstring& permission : item.permissions) {
        if (permission == L"status.read")
            rows.emplace_back(Translate(L"Find out whether Brackmoor protection is on, and the Brackmoor version."));
        else if (permission == L"events.read")
            rows.emplace_back(Translate(L"Read the list of blocked connections (program, address, port)."));
        else if (permission == L"notify")
            rows.emplace_back(Translate(L"Show notifications at the clock, marked with its name."));
        else
            // One this version does not know: said so, its name as the detail.
            rows.push_back(TranslateFormat(L"A permission this version of Brackmoor does not know: %s",
                                           permission.c_str()));
    }
    for (const ModuleNetItem& net : item.network) {
        const wchar_t* protocol = net.protocol == 6 ? L"TCP" : L"UDP";
        std::wstring row;
        if (net.dir == L"in")
            row = TranslateFormat(L"Receive %s on port %d, only from the local network", protocol, net.port);
        else if (net.dir == L"out")
            row = TranslateFormat(L"Send %s to port %d, only in the local network", protocol, net.port);
        else
            row = TranslateFormat(L"Send and receive %s on port %d, only in the local network", protocol, net.port);
        rows.push_back(row + L" \u2013 " + TranslateModuleText(net.why) + L".");
    }
    rows.emplace_back(
        Translate(L"Nothing else: it cannot change rules or settings, turn protection off, or reach the internet."));
    return rows;
}

std::vector<std::wstring> ModuleAddsRows(const ModuleItem& item) {
    // The service's rules for the module carry its name as the service reports it.
    return {TranslateFormat(L"Allow rules \u201EModule: %s\u201C for this program and its port only.", item.name.c_str()),
            Translate(L"An exception in Windows Defender Firewall for incoming messages from the local network (if "
                      L"that firewall is on)."),
            Translate(L"It starts the module for every user who signs in, with that user's rights (never as "
                      L"administrator)."),
            Translate(L"Turning the module off removes all of it again.")};
}

std::unique_ptr<Dialog> MakeModuleApprovalDialog(const ModuleItem& item) {
    return std::make_unique<ModuleApprovalDialog>(item);
}

void App::OpenModuleApproval(const ModuleItem& item) { OpenDialog(MakeModuleApprovalDialog(item)); }
