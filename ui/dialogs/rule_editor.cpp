#include "ui/dialogs/rule_editor.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/netparse.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr int32_t kChoiceProtocols[] = {0, 6, 17, 1, 58};
constexpr int kChoiceOther = 5;

// Sub-ids of the dialog's controls. The port fields are named by the text
// they edit, so that focus and caret stay with it when ICMP is chosen.
enum : uint64_t {
    kName = 1,
    kAction,
    kDirection,
    kProtocol,
    kProtocolNumber,
    kRemote,
    kRemotePorts,  // also the ICMP code
    kLocalPorts,   // also the ICMP type
    kApp,
    kBrowse,
    kEnabled,
    kCancel,
    kSave,
    kScroll,
    kCheckAnim,
};

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 1) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.wrap = wrap;
    return s;
}

bool IsDigitsOnly(const std::wstring& text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

bool IsOver255(const std::vector<PortRange>& ranges) {
    return std::any_of(ranges.begin(), ranges.end(), [](const PortRange& r) { return r.last >= 256; });
}

// The height DrawTextField takes for a field with this help or message.
float FieldHeight(const std::wstring& help, const std::wstring& message, float width) {
    const std::wstring& m = message.empty() ? help : message;
    if (m.empty()) return 78;
    return MeasureTextHeight(m, 400, 12, width - (message.empty() ? 0.0f : 18.0f)) + 80;
}

class RuleEditor : public Dialog {
public:
    RuleEditor(App& app, int32_t index);
    ~RuleEditor() override { *alive_ = false; }
    void Draw(App& app, Ui& ui) override;

private:
    void Save(App& app, const RuleFormChecks& checks);
    bool IcmpMode() const { return form_.protocolChoice == 3 || form_.protocolChoice == 4; }

    int32_t index_;
    Rule opened_;
    bool fromList_ = false;  // the opened rule is one of the list's
    RuleForm form_;
    AppPathCheck appCheck_;
    std::wstring error_;
    int action_ = 0;
    int direction_ = 0;
    bool enabled_ = true;
    bool firstFrame_ = true;
    bool busy_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Labels of the segmented controls, made once per language.
    int labelsLanguage_ = -2;
    std::vector<std::wstring> actionLabels_, directionLabels_, protocolLabels_;
};

RuleEditor::RuleEditor(App& app, int32_t index) : index_(index) {
    const auto& rules = app.view.config.rules;
    if (index >= 0 && static_cast<size_t>(index) < rules.size()) {
        opened_ = rules[static_cast<size_t>(index)];
        fromList_ = true;
    }
    form_.name = opened_.name;
    form_.remote = opened_.remote;
    form_.remotePorts = opened_.remote_ports;
    form_.localPorts = opened_.local_ports;
    form_.app = opened_.app;
    form_.protocolChoice = ProtocolChoiceOf(opened_.protocol);
    if (form_.protocolChoice == kChoiceOther) form_.protocolText = std::to_wstring(opened_.protocol);
    action_ = opened_.action ? 0 : 1;
    direction_ = std::clamp(opened_.direction, 0, 2);
    enabled_ = opened_.enabled;
}

void RuleEditor::Save(App& app, const RuleFormChecks& checks) {
    Rule rule = opened_;
    rule.name = Trim(form_.name);
    rule.action = action_ == 0;
    rule.direction = direction_;
    rule.protocol = form_.protocolChoice == kChoiceOther ? checks.protocolNumber
                                                         : kChoiceProtocols[form_.protocolChoice];
    rule.remote = Trim(form_.remote);
    rule.remote_ports = Trim(form_.remotePorts);
    rule.local_ports = Trim(form_.localPorts);
    rule.app = Trim(form_.app).empty() ? std::wstring() : checks.appSpec;
    rule.enabled = enabled_;
    busy_ = true;
    error_.clear();
    std::optional<Rule> expected;
    if (fromList_) expected = opened_;
    app.SaveRule(index_, expected, rule, [alive = alive_, this, &app](bool ok) {
        if (!*alive) return;
        busy_ = false;
        if (ok) {
            closed = true;
            return;
        }
        error_ = Translate(L"Not saved: ");
        error_ += app.view.bannerText;
    });
}

void RuleEditor::Draw(App& app, Ui& ui) {
    const uint64_t id = Ui::Id("dlg.rule");
    const bool draw = !ui.layoutPass && ui.renderer && ui.palette;
    if (labelsLanguage_ != CurrentLanguage) {
        labelsLanguage_ = CurrentLanguage;
        actionLabels_ = {Translate(L"Allow"), Translate(L"Block")};
        directionLabels_ = {Translate(L"Outbound"), Translate(L"Inbound"), Translate(L"Both")};
        protocolLabels_ = {Translate(L"Any"), L"TCP", L"UDP", L"ICMP", L"ICMPv6", Translate(L"Other")};
    }

    const RuleFormChecks checks = CheckRuleForm(form_, &appCheck_);
    const bool inputs = app.CanChange() && !busy_;

    if (firstFrame_) {
        firstFrame_ = false;
        ui.anims[CombineId(id, 500)] = Anim{0, 0, 1, ui.now, 150};
        ui.SetFocus(CombineId(id, kName), false);
    }

    const float cardWidth = std::min(ui.width - 48, 660.0f);
    const float W = cardWidth - 48;
    const float half = (W - 16) / 2;
    const float browseWidth = std::max(110.0f, std::ceil(MeasureText(Translate(L"Browse\u2026"), 400, 14) + 48));
    const bool icmp = IcmpMode();

    const std::wstring remoteHelp = Translate(
        L"Examples: 1.2.3.4, 10.0.0.0/8, 192.168.1.10-192.168.1.20, 2001:db8::/32. $dns = the DNS servers of "
        L"Windows. Empty = any address.");
    const std::wstring portHelp =
        icmp ? Translate(L"e.g. 8 (echo request). Empty = any.") : Translate(L"e.g. 80, 443, 1000-2000. Empty = any.");
    const std::wstring appHelp = Translate(
        L"Empty = all applications. Use the full path of the .exe file, or System for the Windows kernel.");
    const std::wstring& leftMessage = icmp ? checks.localPorts : checks.remotePorts;
    const std::wstring& rightMessage = icmp ? checks.remotePorts : checks.localPorts;

    // Heights of the rows, so that the card is as tall as they need.
    const float hName = FieldHeight(L"", checks.name, W);
    const float hNumber = form_.protocolChoice == kChoiceOther ? FieldHeight(L"", checks.protocol, 160) + 8 : 0;
    const float hRemote = FieldHeight(remoteHelp, checks.remote, W);
    const float hPorts = std::max(FieldHeight(portHelp, leftMessage, half), FieldHeight(portHelp, rightMessage, half));
    const float hApp = FieldHeight(appHelp, checks.app, W - browseWidth - 8);
    const float content = 24 + 46 + hName + 8 + 74 + 74 + hNumber + hRemote + 8 + hPorts + 8 + hApp + 8 + 28 + 24;

    DialogCard card = BeginDialogCard(ui, id, cardWidth, content);
    const uint64_t scrollId = CombineId(id, kScroll);
    const float offset = ui.BeginScroll(scrollId, card.body);
    const float x = card.card.x + 24;
    float y = card.body.y + 24 - offset;
    const Palette& p = *ui.palette;
    const D2D1_COLOR_F labelColour = inputs ? p.textPrimary : p.textDisabled;

    if (draw)
        ui.renderer->DrawLabel(index_ < 0 ? Translate(L"New rule") : Translate(L"Edit rule"), RectF{x, y, W, 30},
                               p.textPrimary, Style(20, 600, false));
    y += 46;

    const std::wstring nameBefore = form_.name;
    DrawTextField(ui, CombineId(id, kName), Translate(L"Name"), form_.name, Translate(L"e.g. DNS for the browser"),
                  L"", checks.name, inputs, x, y, W, 0);
    if (form_.name != nameBefore) form_.nameTouched = true;
    y += hName + 8;

    const float actionWidth = std::floor(0.36f * (W - 16));
    if (draw) {
        ui.renderer->DrawLabel(Translate(L"Action"), RectF{x, y, actionWidth, 20}, labelColour, Style(14, 400, false));
        ui.renderer->DrawLabel(Translate(L"Direction"), RectF{x + actionWidth + 16, y, W - 16 - actionWidth, 20},
                               labelColour, Style(14, 400, false));
    }
    int chosen = ui.Segmented(CombineId(id, kAction), RectF{x, y + 26, actionWidth, 32}, actionLabels_, action_, inputs);
    if (chosen >= 0) action_ = chosen;
    chosen = ui.Segmented(CombineId(id, kDirection), RectF{x + actionWidth + 16, y + 26, W - 16 - actionWidth, 32},
                          directionLabels_, direction_, inputs);
    if (chosen >= 0) direction_ = chosen;
    y += 74;

    if (draw) ui.renderer->DrawLabel(Translate(L"Protocol"), RectF{x, y, W, 20}, labelColour, Style(14, 400, false));
    // A new protocol takes effect after this frame, which is laid out for
    // the fields of the one it started with.
    const int protocolChosen = ui.Segmented(CombineId(id, kProtocol), RectF{x, y + 26, W, 32}, protocolLabels_,
                                            form_.protocolChoice, inputs);
    y += 74;

    if (form_.protocolChoice == kChoiceOther) {
        DrawTextField(ui, CombineId(id, kProtocolNumber), Translate(L"Protocol number"), form_.protocolText,
                      L"0\u2013255", L"", checks.protocol, inputs, x, y, 160, 120);
        y += hNumber;
    }

    DrawTextField(ui, CombineId(id, kRemote), Translate(L"Remote addresses"), form_.remote, Translate(L"Any address"),
                  remoteHelp, checks.remote, inputs, x, y, W, 0);
    y += hRemote + 8;

    const std::wstring placeholder = icmp ? Translate(L"Any") : Translate(L"Any port");
    if (icmp) {
        DrawTextField(ui, CombineId(id, kLocalPorts), Translate(L"ICMP type"), form_.localPorts, placeholder, portHelp,
                      leftMessage, inputs, x, y, half, 0);
        DrawTextField(ui, CombineId(id, kRemotePorts), Translate(L"ICMP code"), form_.remotePorts, placeholder,
                      portHelp, rightMessage, inputs, x + half + 16, y, half, 0);
    } else {
        DrawTextField(ui, CombineId(id, kRemotePorts), Translate(L"Remote ports"), form_.remotePorts, placeholder,
                      portHelp, leftMessage, inputs, x, y, half, 0);
        DrawTextField(ui, CombineId(id, kLocalPorts), Translate(L"Local ports"), form_.localPorts, placeholder,
                      portHelp, rightMessage, inputs, x + half + 16, y, half, 0);
    }
    y += hPorts + 8;

    DrawTextField(ui, CombineId(id, kApp), Translate(L"Application"), form_.app, Translate(L"All applications"),
                  appHelp, checks.app, inputs, x, y, W, W - browseWidth - 8);
    if (ui.Button(CombineId(id, kBrowse), RectF{x + W - browseWidth, y + 26, browseWidth, 34},
                  Translate(L"Browse\u2026"), 0, inputs, 0xE8B7)) {
        app.Defer([alive = alive_, this, &app] {
            if (!*alive) return;
            std::wstring path;
            if (app.ChooseApplicationFile(path)) form_.app = path;
        });
    }
    y += hApp + 8;

    // The check box row.
    {
        const uint64_t boxId = CombineId(id, kEnabled);
        const RectF box{x, y + 4, 20, 20};
        const std::wstring label = Translate(L"Rule is enabled");
        const RectF hit{x, y, 30 + MeasureText(label, 400, 14), 28};
        Interaction in = ui.Interact(boxId, hit, inputs, true);
        if (in.hot) ui.requestedCursor = IDC_HAND;
        if (in.clicked) enabled_ = !enabled_;
        const float t = ui.Animate(CombineId(id, kCheckAnim), enabled_ ? 1.0f : 0.0f, 120);
        if (draw) {
            Renderer& r = *ui.renderer;
            if (t < 1) r.StrokeRect(box, inputs ? p.controlStrokeStrong : p.textDisabled, 4, 1);
            if (t > 0) {
                r.FillRect(box, WithAlpha(inputs ? p.accent : p.accentDisabled, t), 4);
                r.DrawGlyph(0xE73E, box, WithAlpha(p.textOnAccent, t), 12);
            }
            r.DrawLabel(label, RectF{x + 30, y, W - 30, 28}, labelColour, Style(14, 400, false));
            if (in.focused && in.ring) r.StrokeRect(RectF{box.x - 3, box.y - 3, 26, 26}, p.focusRing, 7, 2);
        }
    }
    ui.EndScroll(scrollId, content);

    // Footer, right to left.
    const RectF& f = card.footer;
    const float bw = std::min(160.0f, (card.card.w - 56) / 2);
    const float by = f.y + (f.h - 32) / 2;
    const RectF cancel{card.card.x + card.card.w - 24 - bw, by, bw, 32};
    const RectF save{cancel.x - 8 - bw, by, bw, 32};
    if (ui.Button(CombineId(id, kCancel), cancel, Translate(L"Cancel"), 0, !busy_)) closed = true;
    const bool canSave = checks.Ok() && inputs;
    if (ui.Button(CombineId(id, kSave), save, Translate(L"Save"), 1, canSave) && canSave) Save(app, checks);
    float errorRight = save.x - 12;
    if (busy_) {
        ui.Spinner(p.accent, save.x - 20, f.y + f.h / 2, 8);
        errorRight = save.x - 40;
    }
    if (draw && !error_.empty()) {
        const float ex = card.card.x + 24;
        const float ew = std::max(errorRight - ex, 0.0f);
        const float eh = std::min(64.0f, MeasureTextHeight(error_, 400, 12, ew) + 2);
        ui.renderer->DrawLabel(error_, RectF{ex, f.y + (f.h - eh) / 2, ew, eh}, p.critical, Style(12, 400, true));
    }
    if (!busy_ && ui.TakeKey(VK_ESCAPE, false)) closed = true;
    if (protocolChosen >= 0) form_.protocolChoice = protocolChosen;
}

}  // namespace

int ProtocolChoiceOf(int32_t protocol) {
    for (int i = 0; i < kChoiceOther; ++i)
        if (kChoiceProtocols[i] == protocol) return i;
    return kChoiceOther;
}

RuleFormChecks CheckRuleForm(const RuleForm& form, AppPathCheck* appCheck) {
    RuleFormChecks c;
    c.nameMissing = Trim(form.name).empty();
    if (c.nameMissing && (form.nameTouched || !form.name.empty())) c.name = Translate(L"Enter a name for the rule.");
    if (form.protocolChoice == kChoiceOther) {
        const std::wstring t = Trim(form.protocolText);
        int value = -1;
        if (!t.empty() && t.size() <= 3 && IsDigitsOnly(t)) value = std::stoi(t);
        if (value < 0 || value > 255)
            c.protocol = Translate(L"Enter a protocol number from 0 to 255.");
        else
            c.protocolNumber = value;
    }
    std::wstring error;
    std::vector<AddressEntry> addresses;
    if (!ParseAddressList(form.remote, addresses, &error)) c.remote = TranslateLibraryError(error);
    const bool icmp = form.protocolChoice == 3 || form.protocolChoice == 4;
    std::vector<PortRange> ranges;
    error.clear();
    if (!ParsePortList(form.remotePorts, ranges, &error))
        c.remotePorts = TranslateLibraryError(error);
    else if (icmp && IsOver255(ranges))
        c.remotePorts = Translate(L"ICMP codes are 0\u2013255.");
    error.clear();
    if (!ParsePortList(form.localPorts, ranges, &error))
        c.localPorts = TranslateLibraryError(error);
    else if (icmp && IsOver255(ranges))
        c.localPorts = Translate(L"ICMP types are 0\u2013255.");
    const std::wstring app = Trim(form.app);
    if (!app.empty() && appCheck) {
        const AppPathCheck& check = appCheck->Of(app);
        if (check.ok)
            c.appSpec = check.out;
        else
            c.app = check.message;
    } else if (!app.empty()) {
        std::wstring message;
        if (!ValidateAppPath(app, c.appSpec, message)) c.app = message;
    }
    return c;
}

std::unique_ptr<Dialog> MakeRuleEditor(App& app, int32_t index) { return std::make_unique<RuleEditor>(app, index); }
