// The import dialog: what a settings file or a backup holds and what each
// way of applying it changes, before anything is sent to the service; and
// the opening of a file's configuration into it.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/module_catalog.h"
#include "ui/app/page_kit.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/dialogs/import_dialog.h"
#include "ui/dialogs/import_texts.h"
#include "ui/dialogs/settings_file.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/foundation/rule_helpers.h"
#include "ui/foundation/ui.h"

namespace {

// BeginDialogCard caps the card at the window width less 48, and Draw repeats that cap for its own
// layout; both have to start from this same width.
constexpr float kCardWidth = 640;
// DrawRow places the icon and both text lines at fixed offsets inside this height, and the list
// turns its scroll offset into a row index by dividing by it.
constexpr float kRowHeight = 60;
constexpr size_t kRowsShown = 8;
// Change lines of a replace before the rest are counted.
constexpr size_t kChangeLinesShown = 6;

constexpr uint64_t kSeedImport = 1;
constexpr uint64_t kSeedCancel = 2;
constexpr uint64_t kSeedList = 3;
constexpr uint64_t kSeedBody = 4;
constexpr uint64_t kSeedCard = 10;   // + card index
constexpr uint64_t kSeedRow = 100;   // + row index
// Must stay equal to the literal 500 in BeginDialogCard, or the value seeded at 0 on the first
// frame would not be the one the frame animates.
constexpr uint64_t kSeedOpen = 500;  // the card's animation, as the dialog frame reads it

// Lives from OpenImport until it is marked closed. Each Draw refreshes the preview, builds the
// texts and rows from it, and handles input; Apply then works asynchronously and reports back
// through busy, error and closed. Nothing of the file reaches the service before Apply.
class ImportDialog : public Dialog {
public:
    std::wstring fileName;
    // Left unchanged once OpenImport has filled it: the preview, the merge and the replacement are
    // all computed from it, possibly several times.
    Config imported;
    bool isExport = false;
    int64_t created = 0;
    std::wstring version;
    bool backup = false;
    int initialChoice = 0;
    // 0 merges, 1 replaces. The arrow keys flip it with 1 - choice, so it has to start as one of
    // these two.
    int choice = 0;
    // Made from a fixed string, so it is the same for every import dialog; the widget ids derived
    // from it are shared by successive dialogs too.
    uint64_t dialogId = 0;
    // The configRevision the preview was built from; -1 stands for no preview yet, so that the
    // first Refresh builds one.
    int64_t seenRevision = -1;
    ImportPreview preview;
    bool firstFrame = true;
    // True from Apply until one of its callbacks ends the attempt. Meanwhile the cards, both
    // buttons, the arrow keys and Escape do nothing, so a second Apply cannot start and the dialog
    // waits for the outcome.
    bool busy = false;
    uint64_t openTime = 0;
    std::wstring error;
    // Apply's callbacks hold a copy of this pointer and can outlive the dialog. The destructor
    // writes false, and a callback reads the flag before it touches the dialog. It is a plain
    // bool, so callbacks and destructor must run on the same thread.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    // Both button rectangles are remembered from the last Draw so that Texts can report them;
    // inside Draw, Texts runs before they are set again and so sees those of the previous pass.
    RectF importRect;
    RectF cancelRect;

    ~ImportDialog() override { *alive = false; }
    void Draw(App& app, Ui& ui) override;
    void Apply(App& app);
    // The preview, recomputed when the service's configuration changed.
    void Refresh(const App& app);
    // Everything the dialog says, in the UI language.
    ImportDialogView Texts(const App& app) const;

private:
    // One row of the list: a program that gets access or an allow rule.
    struct Row {
        // Exactly one of the two is set. Both point to data reached through the preview, so a Row
        // must not be kept across a Refresh that rebuilds it.
        const AppEntry* app = nullptr;
        const Rule* rule = nullptr;
    };
    std::vector<Row> Rows() const;
    void DrawRow(App& app, Ui& ui, const Row& row, size_t index, const RectF& r);
};

// Windows takes both slashes in a path, so "//server/share" has to be recognised just like its
// backslash form.
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\server\share", the "\\.\" and "\\?\" namespaces (devices, pipes, any
// volume) and the NT form "\??\": a path of a file that names one of these
// is never opened for its preview, so that a file cannot make this elevated
// program contact a host it names or open a device.
bool NamesRemoteOrDevice(const std::wstring& text) {
    // Two leading separators in any mix are enough, which also covers the "\\?\" and "\\.\" forms.
    // A local file written as "\\?\C:\a.exe" therefore counts as well.
    if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1])) return true;
    return text.size() >= 4 && IsSeparator(text[0]) && text[1] == L'?' && text[2] == L'?' && IsSeparator(text[3]);
}

// The expanded text is tested too, because a variable can hide the start of the path: with X set
// to "\\host\share", "%X%\a.exe" looks harmless until it is expanded.
bool IsRemoteOrDevicePath(const std::wstring& spec) {
    return NamesRemoteOrDevice(spec) || NamesRemoteOrDevice(ExpandEnv(spec));
}

// Name of a module as the service describes it, else its id.
std::wstring ModuleName(const App& app, const std::wstring& id) {
    // An entry the service lists without a name is passed over, so that the catalog or, at the
    // end, the bare id still gives the user something to read.
    for (const ModuleItem& m : app.modules.items)
        if (EqualsNoCase(m.id, id) && !m.name.empty()) return m.name;
    // Before the service has listed its modules: the marketplace's name.
    if (const CatalogItem* item = FindCatalogItem(id); item && *item->name) return TranslateModuleText(item->name);
    return id;
}

// What one option card says. An empty warning and an empty list of changes take no space, which is
// how the merge card goes without them.
struct CardTexts {
    std::wstring title, description, summary, warning;
    std::vector<ChangeLine> changes;
};

// Rounded up so that the box is never shorter than the measured text. Empty text gives 0, but the
// gap around a line is the caller's to add or leave out.
float TextHeight(const std::wstring& text, uint32_t weight, float size, float width) {
    if (text.empty()) return 0;
    return std::ceil(MeasureTextHeight(text, weight, size, width));
}

// The option card of a way of applying the file; its height. With measure
// set it only measures.
float DrawOptionCard(float x, float y, float width, ImportDialog& dialog, Ui& ui, int index, const CardTexts& t,
                     bool measure) {
    // 52 px on the left for the radio mark and 20 on the right. Lines with a glyph start 20 px
    // further in, hence tw - 20; each text must be measured at the width it is drawn in, or it
    // could wrap into the next one.
    const float tw = width - 72;
    const float description = TextHeight(t.description, 400, 13, tw);
    const float summary = TextHeight(t.summary, 600, 13, tw - 20);
    const float warning = TextHeight(t.warning, 400, 13, tw - 20);
    // The title part takes 38, then come the description, a gap of 10, the summary and 14 at the
    // bottom. A description and a summary of 18 px each give 98; a warning of 18 px makes it 122.
    // The drawing below steps through the same numbers.
    float height = description + 38 + 10 + summary + 14;
    if (!t.warning.empty()) height += warning + 6;
    std::vector<float> changeHeights;
    for (const ChangeLine& line : t.changes) {
        changeHeights.push_back(TextHeight(line.text, 400, 13, tw - 20));
        height += changeHeights.back() + 6;
    }
    // Measuring leaves before Interact, so that the calls Draw makes at position 0,0 register no
    // widget and take no click.
    if (measure) return height;

    const RectF card{x, y, width, height};
    const uint64_t id = CombineId(dialog.dialogId, kSeedCard + static_cast<uint64_t>(index));
    const Interaction in = ui.Interact(id, card, !dialog.busy, true);
    if (in.clicked) {
        // The other card was drawn already: the next frame shows both.
        if (dialog.choice != index) ui.repaint = true;
        dialog.choice = index;
        // The arrow keys work only while a card has the focus, so a click gives it to the card.
        ui.SetFocus(id, false);
    }
    if (in.hot) ui.requestedCursor = IDC_HAND;
    const bool selected = dialog.choice == index;
    // Both animations advance before the layout pass returns below. The selection value drives the
    // tint, the border colour and the border width, which grows from 1 to 2 px.
    const float hover = ui.Animate(CombineId(id, 1), in.hot ? 1.0f : 0.0f, 120);
    const float sel = ui.Animate(CombineId(id, 2), selected ? 1.0f : 0.0f, 140);
    if (in.ring) ui.FocusRing(card, 8);
    if (ui.layoutPass || !ui.renderer || !ui.palette) return height;

    const Palette& p = *ui.palette;
    Renderer& r = *ui.renderer;
    D2D1_COLOR_F fill = Lerp(p.cardFill, p.controlFillHover, hover);
    r.FillRect(card, fill, 8);
    if (sel > 0) r.FillRect(card, WithAlpha(p.accent, (p.dark ? 0.09f : 0.07f) * sel), 8);
    r.StrokeRect(card, Lerp(p.cardStroke, p.accent, sel), 8, 1 + sel);

    // The mark is centred on the title: its label starts at y + 14 and is 22 high, so its middle
    // is at y + 25.
    const float cx = x + 26, cy = y + 25;
    if (selected) {
        r.FillCircle(p.accent, cx, cy, 10);
        r.FillCircle(p.textOnAccent, cx, cy, 4);
    } else {
        r.StrokeCircle(p.controlStrokeStrong, cx, cy, 9.5f, 1);
    }
    TextStyle title;
    title.size = 15;
    title.weight = 600;
    r.DrawLabel(t.title, RectF{x + 52, y + 14, tw, 22}, p.textPrimary, title);
    TextStyle body;
    body.size = 13;
    body.wrap = true;
    body.valign = 0;
    r.DrawLabel(t.description, RectF{x + 52, y + 38, tw, description + 2}, p.textSecondary, body);

    float ly = y + 38 + description + 10;
    r.DrawGlyph(0xE946, RectF{x + 52, ly + 1, 14, 16}, p.textSecondary, 12);
    TextStyle bold = body;
    bold.weight = 600;
    r.DrawLabel(t.summary, RectF{x + 72, ly, tw - 20, summary + 2}, p.textPrimary, bold);
    ly += summary + 6;
    if (!t.warning.empty()) {
        r.DrawGlyph(0xE7BA, RectF{x + 52, ly + 1, 14, 16}, p.caution, 12);
        r.DrawLabel(t.warning, RectF{x + 72, ly, tw - 20, warning + 2}, p.caution, body);
        ly += warning + 6;
    }
    for (size_t i = 0; i < t.changes.size(); ++i) {
        const ChangeLine& line = t.changes[i];
        const D2D1_COLOR_F colour = line.weakens ? p.caution : p.textSecondary;
        r.DrawGlyph(line.weakens ? 0xE7BA : 0xE946, RectF{x + 52, ly + 1, 14, 16}, colour, 12);
        r.DrawLabel(line.text, RectF{x + 72, ly, tw - 20, changeHeights[i] + 2}, colour, body);
        ly += changeHeights[i] + 6;
    }
    return height;
}

// The list follows the chosen card: choice 1 takes what a replacement would let through, otherwise
// what a merge would. The rules are walked twice to put the programs between the two kinds: a rule
// for one program, a program and a rule without a program come out in reverse order.
std::vector<ImportDialog::Row> ImportDialog::Rows() const {
    std::vector<Row> rows;
    const auto& apps = choice == 1 ? preview.gainsByReplace : preview.gainsByMerge;
    const auto& rules = choice == 1 ? preview.rulesByReplace : preview.rulesByMerge;
    // Rules for every program come first: they let the most through.
    for (const Rule& rule : rules)
        if (rule.app.empty()) rows.push_back(Row{nullptr, &rule});
    for (const AppEntry* entry : apps) rows.push_back(Row{entry, nullptr});
    for (const Rule& rule : rules)
        if (!rule.app.empty()) rows.push_back(Row{nullptr, &rule});
    return rows;
}

void ImportDialog::DrawRow(App& app, Ui& ui, const Row& row, size_t index, const RectF& rr) {
    // The index is combined on top of the row seed, not added to it: by addition row 400 would get
    // 500, the id of the opening animation.
    const uint64_t id = CombineId(CombineId(dialogId, kSeedRow), index);
    // Covers program rows only; the program named by a rule is tested further down, where its name
    // is chosen. When true, a plain glyph replaces the icon and the bare file name replaces the
    // display name.
    const bool remote = row.app && IsRemoteOrDevicePath(row.app->path);
    const std::wstring description = row.app ? AppDescription(row.app->path) : RuleSummary(*row.rule);
    if (ui.Interact(id, rr, true, false).hot && !description.empty()) ui.Tooltip(id, rr, description);
    if (ui.layoutPass || !ui.renderer || !ui.palette) return;
    const Palette& p = *ui.palette;
    Renderer& r = *ui.renderer;
    const RectF icon{rr.x + 16, rr.y + 14, 32, 32};
    if (remote) {
        r.FillRect(icon, p.badgeFill, 0.25f * icon.w);
        r.DrawGlyph(0xECA5, icon, p.textSecondary, 0.5f * icon.w);
    } else if (row.app) {
        DrawAppIcon(app, ui, row.app->path, icon);
    } else {
        r.FillCircle(WithAlpha(p.accent, 0.16f), icon.x + 16, icon.y + 16, 16);
        r.DrawGlyph(0xE762, icon, p.accentText, 16);
    }
    // 16 px of margin, the 32 px icon and a gap of 12; the width leaves 16 px free on the right.
    const float tx = rr.x + 60;
    const float tw = rr.w - 76;
    TextStyle name;
    name.weight = 600;
    // A remote program's name is its file name: its version information is
    // not read.
    const std::wstring shown = !row.app ? row.rule->name
                               : remote ? FileNameOf(row.app->path)
                                        : AppDisplayName(row.app->path);
    r.DrawLabel(shown, RectF{tx, rr.y + 9, tw, 20}, p.textPrimary, name);

    const float cy = rr.y + 41;
    // Runs along the second line: each branch moves it past what it drew, and the description gets
    // the width that remains.
    float x = tx;
    TextStyle small;
    small.size = 12;
    if (row.app) {
        const std::wstring& path = row.app->path;
        // The signer's badge of the file comes with the publisher lookup
        // (PublisherBadge); until then only the unsigned warning is drawn.
        if (!IsPackageSpec(path) && !IsSystemSpec(path) && !IsServiceSpec(path) && row.app->signer.empty()) {
            r.DrawGlyph(0xE7BA, RectF{x, cy - 8, 14, 16}, p.caution, 12);
            const std::wstring unsigned_ = Translate(L"Unsigned");
            r.DrawLabel(unsigned_, RectF{x + 18, cy - 9, tw, 18}, p.caution, small);
            x += 18 + MeasureText(unsigned_, 400, 12);
        }
    } else if (row.rule->app.empty()) {
        // A rule without a program lets every program through.
        r.DrawGlyph(0xE7BA, RectF{x, cy - 8, 14, 16}, p.caution, 12);
        const std::wstring any = Translate(L"Any application");
        TextStyle strong = small;
        strong.weight = 600;
        r.DrawLabel(any, RectF{x + 18, cy - 9, tw, 18}, p.caution, strong);
        x += 18 + MeasureText(any, 600, 12);
    } else {
        const std::wstring& ruleApp = row.rule->app;
        const std::wstring who = IsRemoteOrDevicePath(ruleApp) ? FileNameOf(ruleApp) : AppDisplayName(ruleApp);
        // Capped so that the description keeps some room. At the full dialog width tw is 514 and
        // 0.45 of it is 231, so 220 is the limit; at a tw of 400 the limit is 180.
        const float w = std::min(MeasureText(who, 400, 12), std::min(0.45f * tw, 220.0f));
        r.DrawLabel(who, RectF{x, cy - 9, w, 18}, p.textSecondary, small);
        x += w;
    }
    if (!description.empty()) {
        const std::wstring rest = L"  \u00b7  " + description;
        const float left = tx + tw - x;
        // A strip of 8 px or less would hold no readable text, so the description is then left to
        // the tooltip.
        if (left > 8) r.DrawLabel(rest, RectF{x, cy - 9, left, 18}, p.textTertiary, small);
    }
}

// Building the preview compares two whole configurations, so it is done once per revision and not
// once per frame. It replaces the data that Rows points to and therefore has to run before Rows
// and Texts.
void ImportDialog::Refresh(const App& app) {
    if (static_cast<int64_t>(app.view.configRevision) == seenRevision) return;
    seenRevision = app.view.configRevision;
    preview = BuildImportPreview(app.view.config, imported);
}

// Draw and ViewImportDialog both take their wording from here, so what is reported about the
// dialog matches what is on screen.
ImportDialogView ImportDialog::Texts(const App& app) const {
    ImportDialogView v;
    v.title = backup ? Translate(L"Restore from backup") : Translate(L"Import settings");
    v.fileName = fileName;
    v.source = ImportSourceLine(isExport, created, version);
    v.mergeSummary = MergeSummaryText(preview.counts);
    v.replaceSummary = ReplaceSummaryText(preview.allowedInFile, preview.blockedInFile, preview.activeRulesInFile);
    v.replaceWarning = ReplaceWarningText(preview.removed);
    v.changes = ReplaceChangeLines(preview.changes, kChangeLinesShown,
                                   [&](const std::wstring& id) { return ModuleName(app, id); });
    std::vector<std::wstring> approvalNames;
    for (const std::wstring& id : preview.needApproval) approvalNames.push_back(ModuleName(app, id));
    v.approval = ApprovalText(approvalNames);
    // Programs are counted while the rows are listed, and the rest are rules: three rows with two
    // programs pass 2 and 1 to NetworkLineText.
    size_t apps = 0;
    for (const Row& row : Rows()) {
        if (row.app) {
            ++apps;
            v.rows.push_back(row.app->path);
        } else {
            v.rows.push_back(L"rule:" + row.rule->name);
        }
    }
    v.network = NetworkLineText(apps, v.rows.size() - apps);
    v.choice = choice;
    v.importButton = importRect;
    v.cancelButton = cancelRect;
    v.busy = busy;
    v.error = error;
    return v;
}

// Runs for the layout pass as well as for painting. Widgets, scroll areas and keys are handled in
// both, and only the painting depends on the renderer. The heights must be known before the frame
// is placed, so the cards are measured first and drawn later.
void ImportDialog::Draw(App& app, Ui& ui) {
    // 1. First frame.
    if (firstFrame) {
        firstFrame = false;
        // The id is the same for every import dialog, so a finished value left from an earlier one
        // would skip the fade; the seed makes it start from 0 again.
        ui.anims[CombineId(dialogId, kSeedOpen)] = Anim{0, 0, 1, ui.now, 150};
        openTime = ui.now;
        // With Cancel focused from the start, an Enter still on its way from the previous window
        // cannot start the import.
        ui.SetFocus(CombineId(dialogId, kSeedCancel), false);
    }

    // 2. The preview follows the service's configuration.
    Refresh(app);

    // 3. Enter only ever presses Cancel.
    const uint64_t cancelId = CombineId(dialogId, kSeedCancel);
    // Taken before the cards and buttons are handled, so that none of them finds the key later in
    // this frame.
    if (ui.focusId != cancelId) ui.TakeKey(VK_RETURN, false);

    // 4. Texts.
    const ImportDialogView v = Texts(app);
    CardTexts merge;
    merge.title = Translate(L"Merge (recommended)");
    merge.description =
        Translate(L"Adds applications and rules you do not have yet. Nothing existing gets allowed or removed.");
    merge.summary = v.mergeSummary;
    CardTexts replace;
    replace.title = Translate(L"Replace everything");
    replace.description = Translate(
        L"The whole configuration is replaced by the file (applications, rules, options). Protection stays on.");
    replace.summary = v.replaceSummary;
    replace.warning = v.replaceWarning;
    replace.changes = v.changes;
    const std::wstring& title = v.title;
    const std::wstring& source = v.source;
    const std::wstring& approval = v.approval;
    const std::wstring& network = v.network;
    // Taken before the cards handle their clicks: a click changes the choice, but this frame still
    // lists the old one. The pointers stay good because the preview is not rebuilt until the next
    // Refresh.
    const std::vector<Row> rows = Rows();

    // 5. Size and place.
    const float W = std::min(ui.width - 48, kCardWidth);
    // 24 px of margin on each side; the full width of 640 leaves 592.
    const float w = W - 48;
    const float mergeHeight = DrawOptionCard(0, 0, w, *this, ui, 0, merge, true);
    const float replaceHeight = DrawOptionCard(0, 0, w, *this, ui, 1, replace, true);
    // Includes the gap of 14 above the text, which is taken off again where the text is drawn.
    const float approvalHeight = approval.empty() ? 0 : TextHeight(approval, 400, 13, w - 24) + 14;
    // 140 for heading and source card, 10 between the option cards, 20 above the network line, 26
    // for it and 24 at the bottom: 220 plus the measured parts. Cards of 98 and 122 without an
    // approval text give 440. A change to the vertical steps in the content below has to be made
    // here too.
    const float fixed = mergeHeight + 140 + 10 + replaceHeight + approvalHeight + 20 + 26 + 24;
    float listHeight = 0;
    if (!rows.empty()) {
        const float full = static_cast<float>(std::min(rows.size(), kRowsShown)) * kRowHeight + 2;
        // What the window has left after 48 px of margins, the 80 px footer and the fixed part; it
        // can be negative in a low window.
        const float room = ui.height - 48 - 80 - fixed;
        // Ten rows ask for 8 * 60 + 2 = 482. With 332 px of room the list gets 332 and scrolls;
        // with only 10 it still gets 62, one row and its border, and the body scrolls instead.
        listHeight = std::max(std::min(full, room), std::min(full, 62.0f));
    }
    const DialogCard frame = BeginDialogCard(ui, dialogId, kCardWidth, listHeight + fixed);
    // A window too low for the cards scrolls the body; the footer stays.
    const uint64_t bodyId = CombineId(dialogId, kSeedBody);
    // The offset is taken off y, from which all the content is placed. The footer is placed from
    // the frame itself and so does not move.
    const float bodyOffset = ui.BeginScroll(bodyId, frame.body);
    const float x = frame.card.x + 24;
    const float y = frame.card.y - bodyOffset;
    // Null in the layout pass: what paints is skipped, while everything that takes input still
    // runs.
    Renderer* r = ui.layoutPass ? nullptr : ui.renderer;
    const Palette& p = *ui.palette;

    // 6. Content.
    if (r) {
        r->FillCircle(WithAlpha(p.accent, 0.16f), x + 20, y + 44, 20);
        r->DrawGlyph(backup ? 0xE81C : 0xE896, RectF{x, y + 24, 40, 40}, p.accentText, 18);
        TextStyle heading;
        heading.size = 20;
        heading.weight = 600;
        r->DrawLabel(title, RectF{x + 52, y + 24, w - 52, 40}, p.textPrimary, heading);

        const RectF sourceCard{x, y + 80, w, 46};
        r->FillRect(sourceCard, p.cardFill, 6);
        r->StrokeRect(sourceCard, p.cardStroke, 6, 1);
        r->DrawGlyph(0xE8A5, RectF{x + 12, y + 80, 20, 46}, p.textSecondary, 16);
        TextStyle nameStyle;
        nameStyle.size = 13;
        nameStyle.weight = 600;
        r->DrawLabel(fileName, RectF{x + 42, y + 85, w - 54, 18}, p.textPrimary, nameStyle);
        TextStyle sourceStyle;
        sourceStyle.size = 12;
        r->DrawLabel(source, RectF{x + 42, y + 104, w - 54, 16}, p.textSecondary, sourceStyle);
    }
    float cy = y + 140;
    DrawOptionCard(x, cy, w, *this, ui, 0, merge, false);
    cy += mergeHeight + 10;
    DrawOptionCard(x, cy, w, *this, ui, 1, replace, false);
    cy += replaceHeight;
    if (!approval.empty()) {
        cy += 14;
        if (r) {
            r->DrawGlyph(0xEA86, RectF{x, cy, 16, 18}, p.textSecondary, 14);
            TextStyle s;
            s.size = 13;
            s.wrap = true;
            s.valign = 0;
            r->DrawLabel(approval, RectF{x + 24, cy, w - 24, approvalHeight - 14 + 2}, p.textSecondary, s);
        }
        cy += approvalHeight - 14;
    }
    cy += 20;
    if (r) {
        const bool none = rows.empty();
        r->DrawGlyph(none ? 0xE73E : 0xE774, RectF{x, cy, 20, 22}, none ? p.success : p.textPrimary, 16);
        TextStyle line;
        line.weight = 600;
        r->DrawLabel(network, RectF{x + 26, cy, w - 26, 22}, p.textPrimary, line);
    }
    if (!rows.empty() && listHeight > 0) {
        const RectF box{x, cy + 26, w, listHeight};
        if (r) {
            r->FillRect(box, p.cardFill, 8);
            r->StrokeRect(box, p.cardStroke, 8, 1);
        }
        const uint64_t listId = CombineId(dialogId, kSeedList);
        const RectF view{box.x + 1, box.y + 1, box.w - 2, box.h - 2};
        const float offset = ui.BeginScroll(listId, view);
        // An offset of 150 starts at row 2, whose top lies 30 px above the view. The lower bound
        // of 0 keeps a negative offset from being converted to an unsigned number.
        const size_t first = static_cast<size_t>(std::max(0.0f, offset / kRowHeight));
        for (size_t i = first; i < rows.size(); ++i) {
            const float ry = view.y + static_cast<float>(i) * kRowHeight - offset;
            // Rows below the view are never drawn, so a long list costs only its visible rows.
            if (ry >= view.y + view.h) break;
            const RectF rowRect{view.x, ry, view.w, kRowHeight};
            DrawRow(app, ui, rows[i], i, rowRect);
            if (r && i + 1 < rows.size())
                r->DrawLine(p.divider, view.x + 16, ry + kRowHeight, view.x + view.w - 16, ry + kRowHeight, 1);
        }
        // The height of all rows, not only the drawn ones, since it sets how far the list can
        // scroll.
        ui.EndScroll(listId, static_cast<float>(rows.size()) * kRowHeight);
    }
    // Closed after the list inside it. The list counts with its visible height here, because its
    // remaining rows scroll within it.
    ui.EndScroll(bodyId, listHeight + fixed);

    // Footer: the error line and the buttons.
    const float bw = std::min((W - 56) / 2, 160.0f);
    // 24 px below a 32 px button centres it in the 80 px footer.
    const float by = frame.card.y + frame.card.h - 24 - 32;
    cancelRect = RectF{frame.card.x + W - 24 - bw, by, bw, 32};
    importRect = RectF{cancelRect.x - 8 - bw, by, bw, 32};
    if (r && !error.empty()) {
        TextStyle e;
        e.size = 12;
        e.wrap = true;
        const float room = importRect.x - 16 - (busy ? 28 : 0) - x;
        r->DrawLabel(error, RectF{x, frame.footer.y + 8, room, 64}, p.critical, e);
    }
    if (busy) ui.Spinner(p.accent, importRect.x - 20, by + 16, 8);
    // Grows from 0 to 1 over the first second: 250 ms after opening it is 0.25. The inner minimum
    // keeps the unsigned subtraction from wrapping should now be earlier than openTime.
    float progress = static_cast<float>(ui.now - std::min(ui.now, openTime)) / 1000.0f;
    if (progress < 1) ui.wantAnimation = true;
    progress = std::min(1.0f, progress);
    if (ui.Button(CombineId(dialogId, kSeedImport), importRect, Translate(L"Import"), 1, app.CanChange() && !busy, 0,
                  progress))
        Apply(app);
    // Only marks the dialog; the rest of this function still uses it.
    if (ui.Button(cancelId, cancelRect, Translate(L"Cancel"), 0, !busy)) closed = true;

    // 7. Keys: the arrows move between the cards; Escape closes.
    const uint64_t card0 = CombineId(dialogId, kSeedCard), card1 = CombineId(dialogId, kSeedCard + 1);
    if (!busy && (ui.focusId == card0 || ui.focusId == card1)) {
        if (ui.TakeKey(VK_UP, false) || ui.TakeKey(VK_DOWN, false)) {
            // With two cards, up and down both mean the other one. The focus then follows the
            // choice, so the focused card is also the selected one.
            choice = 1 - choice;
            ui.SetFocus(choice == 0 ? card0 : card1, true);
            ui.repaint = true;
        }
    }
    if (!busy && ui.TakeKey(VK_ESCAPE, false)) closed = true;
}

// Reads the service's configuration again, computes the result from that fresh copy and sends it,
// so a change made elsewhere since the last preview is not overwritten by stale data. A failure at
// either step leaves the dialog open with the reason in its footer, ready for another try.
void ImportDialog::Apply(App& app) {
    busy = true;
    error.clear();
    ImportDialog* self = this;
    std::shared_ptr<bool> token = alive;
    // Copied so that the callback applies the way that was chosen at the moment of the click.
    const int chosen = choice;
    App* owner = &app;
    app.FetchConfig([self, token, chosen, owner](bool ok, const std::wstring& fetchError) {
        // Has to come before any use of self, which may be gone by the time the configuration
        // arrives.
        if (!*token) return;
        App& app = *owner;
        if (!ok) {
            self->busy = false;
            self->error = Translate(L"Could not read the current settings: ") + fetchError;
            return;
        }
        Config config;
        std::wstring text;
        if (chosen == 1) {
            // Not simply the file as it stands: the current configuration goes in too, and
            // import_fuzz.cpp checks that protection which was on stays on and that no module is
            // enabled that was not enabled before with the same grant.
            config = PrepareImportedConfig(app.view.config, self->imported);
            text = Translate(L"Settings imported: the configuration was replaced.");
        } else {
            MergeCounts counts;
            config = MergeImportedConfig(app.view.config, self->imported, counts);
            // Entries that were already present are not counted here: a file with five known
            // programs and two known rules gives three zeros, and the dialog closes without
            // sending an unchanged configuration.
            if (counts.appsAdded == 0 && counts.appsBlocked == 0 && counts.rulesAdded == 0) {
                self->busy = false;
                self->closed = true;
                app.ShowBanner(kBannerInfo, Translate(L"Nothing to import."),
                               Translate(L"You already have everything from this file."), true);
                return;
            }
            text = Translate(L"Settings imported: new applications and rules were added.");
        }
        // A refusal inside ApplyConfig itself comes before it returns; only
        // the one for a missing connection has a banner of its own.
        auto deciding = std::make_shared<bool>(true);
        // The flag is true only while ApplyConfig is still running, so the callback can tell an
        // immediate refusal from a later answer. It is shared because the callback may run after
        // this function has returned.
        app.ApplyConfig(config, text, [self, token, owner, deciding](bool done) {
            // Tested again, since the dialog may have gone while the change was being applied.
            if (!*token) return;
            self->busy = false;
            if (done) {
                self->closed = true;
                return;
            }
            const App& app = *owner;
            // An immediate refusal while connected gets its own text; without a connection, or
            // when the answer came later, the text of the banner is used.
            std::wstring reason;
            if (*deciding && app.view.connState == kConnConnected)
                reason = Translate(L"Another change is being applied. Try again in a moment.");
            else
                reason = app.view.bannerText;
            self->error = Translate(L"Not saved: ") + reason;
        });
        *deciding = false;
    });
}

}  // namespace

bool ViewImportDialog(const App& app, ImportDialogView& out) {
    // The cast gives null both when no dialog is open and when it is another kind; out is left
    // untouched in these cases.
    auto* d = dynamic_cast<ImportDialog*>(app.dialog.get());
    if (!d || d->closed) return false;
    // Brings the preview up to date even when no frame has been drawn since the configuration
    // changed.
    d->Refresh(app);
    out = d->Texts(app);
    return true;
}

// The file is read first, so a bad one is reported even while another dialog is open. The dialog
// is made only after the current configuration has arrived, because its preview compares the file
// with it.
void App::OpenImport(const std::wstring& name, const std::string& bytes, int64_t time, bool backup,
                     int initialChoice) {
    const std::wstring profile = CurrentProfileFolder();
    ImportedFile file;
    std::wstring message;
    if (!ReadImportedSettings(bytes, profile, time, file, message)) {
        ShowBanner(kBannerError, Translate(L"The file cannot be imported."), name + L"\n" + TranslateImportError(message),
                   false);
        return;
    }
    if (dialog && !dialog->closed) {
        ShowBanner(kBannerInfo, Translate(L"Close the open dialog first."), L"", true);
        return;
    }
    // Held by a shared pointer so that copying the callback does not copy the whole configuration.
    auto gathered = std::make_shared<ImportedFile>(std::move(file));
    App* self = this;
    FetchConfig([self, gathered, name, backup, initialChoice](bool ok, const std::wstring& error) {
        if (!ok) {
            self->ShowBanner(kBannerError, Translate(L"The file cannot be imported."), error, false);
            return;
        }
        // Another dialog may have opened while the configuration was being fetched; it keeps its
        // place and this import is dropped without a message.
        if (self->dialog && !self->dialog->closed) return;
        auto d = std::make_unique<ImportDialog>();
        d->fileName = name;
        // Moves the configuration out of the shared file, so this callback can build a dialog only
        // once.
        d->imported = std::move(gathered->config);
        d->isExport = gathered->isExport;
        d->created = gathered->created;
        d->version = gathered->version;
        d->backup = backup;
        d->initialChoice = initialChoice;
        d->choice = initialChoice;
        // Has to be set before the dialog is opened: the first Draw derives the animation, the
        // focus and every widget id from it.
        d->dialogId = Ui::Id("dlg.import");
        self->OpenDialog(std::move(d));
    });
}
