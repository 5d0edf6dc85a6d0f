// The user's edits of the rules: the editor opened on a rule, its result
// saved, a rule deleted after asking. A rule is addressed by its position
// and recognised by its whole content as it was shown when the answer comes:
// two rules may share a name, so a list changed meanwhile (another change, a
// restore) never has the other rule overwritten or deleted.
#include <algorithm>
#include <utility>

#include "shared/config.h"
#include "ui/app/app.h"
#include "ui/dialogs/confirm.h"
#include "ui/dialogs/rule_editor.h"
#include "ui/foundation/lang.h"

namespace {

// The rule at the index is still the one shown, field for field.
bool SameRuleAt(const Config& config, int32_t index, const Rule& shown) {
    return index >= 0 && static_cast<size_t>(index) < config.rules.size() && config.rules[index] == shown;
}

// Why the shown rule is not at its place: moved (it is elsewhere, as it was)
// or gone (changed or deleted). `saving` chooses the closing sentence.
void ShowRuleNotThere(App& app, const Config& config, const Rule& shown, bool saving) {
    const bool moved = std::find(config.rules.begin(), config.rules.end(), shown) != config.rules.end();
    if (moved) {
        app.ShowBanner(kBannerError, Translate(L"The rule list has changed."),
                       saving ? TranslateFormat(L"The rule \"%s\" was moved or deleted in the meantime. Nothing was changed.",
                                                shown.name.c_str())
                              : TranslateFormat(L"The rule \"%s\" was moved or deleted in the meantime. Nothing was deleted.",
                                                shown.name.c_str()),
                       false);
        return;
    }
    app.ShowBanner(kBannerError, Translate(L"The rule is no longer on the list."),
                   saving ? TranslateFormat(L"The rule \"%s\" was changed or deleted in the meantime. Nothing was saved.",
                                            shown.name.c_str())
                          : TranslateFormat(L"The rule \"%s\" was changed or deleted in the meantime. Nothing was deleted.",
                                            shown.name.c_str()),
                   false);
}

}  // namespace

void App::OpenRuleEditor(int32_t index) {
    OpenDialog(MakeRuleEditor(*this, index));
}

void App::SaveRule(int32_t index, const std::optional<Rule>& opened, const Rule& rule,
                   std::function<void(bool)> done) {
    Config copy = view.config;
    if (opened) {
        if (!SameRuleAt(copy, index, *opened)) {
            ShowRuleNotThere(*this, copy, *opened, true);
            if (done) done(false);
            return;
        }
        copy.rules[static_cast<size_t>(index)] = rule;
    } else {
        copy.rules.push_back(rule);
    }
    ApplyConfig(copy, Translate(L"Rule saved."), std::move(done));
}

void App::DeleteRule(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= view.config.rules.size()) return;
    const Rule shown = view.config.rules[static_cast<size_t>(index)];
    const std::wstring& name = shown.name;
    ConfirmSpec spec;
    spec.title = Translate(L"Delete this rule?");
    spec.text = TranslateFormat(L"The rule \"%s\" will be deleted.", name.c_str());
    spec.confirmText = Translate(L"Delete");
    spec.danger = true;
    spec.confirmDelay = 600;
    spec.glyph = 0xE74D;
    spec.onConfirm = [this, index, shown] {
        // The list as it is when the answer comes, not when it was asked.
        Config copy = view.config;
        if (!SameRuleAt(copy, index, shown)) {
            ShowRuleNotThere(*this, copy, shown, false);
            return;
        }
        copy.rules.erase(copy.rules.begin() + index);
        ApplyConfig(copy, Translate(L"Rule deleted."), nullptr);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}
