// The user's edits of the rules: the editor opened on a rule, its result
// saved, a rule deleted after asking. A rule is addressed by its position
// and checked by its name when the answer comes, so that a list changed
// meanwhile (another change, a restore) never has the wrong rule
// overwritten or deleted.
#include <utility>

#include "shared/config.h"
#include "ui/app/app.h"
#include "ui/dialogs/confirm.h"
#include "ui/dialogs/rule_editor.h"
#include "ui/foundation/lang.h"

namespace {

// The rule at the index still bears the name (compared exactly).
bool SameRuleAt(const Config& config, int32_t index, const std::wstring& name) {
    return index >= 0 && static_cast<size_t>(index) < config.rules.size() && config.rules[index].name == name;
}

}  // namespace

void App::OpenRuleEditor(int32_t index) {
    OpenDialog(MakeRuleEditor(*this, index));
}

void App::SaveRule(int32_t index, const std::optional<std::wstring>& expectedName, const Rule& rule,
                   std::function<void(bool)> done) {
    Config copy = view.config;
    if (expectedName) {
        if (!SameRuleAt(copy, index, *expectedName)) {
            ShowBanner(kBannerError, Translate(L"The rule list has changed."),
                       TranslateFormat(L"The rule \"%s\" was moved or deleted in the meantime. Nothing was changed.",
                                       expectedName->c_str()),
                       false);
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
    const std::wstring name = view.config.rules[static_cast<size_t>(index)].name;
    ConfirmSpec spec;
    spec.title = Translate(L"Delete this rule?");
    spec.text = TranslateFormat(L"The rule \"%s\" will be deleted.", name.c_str());
    spec.confirmText = Translate(L"Delete");
    spec.danger = true;
    spec.confirmDelay = 600;
    spec.glyph = 0xE74D;
    spec.onConfirm = [this, index, name] {
        // The list as it is when the answer comes, not when it was asked.
        Config copy = view.config;
        if (!SameRuleAt(copy, index, name)) {
            ShowBanner(kBannerError, Translate(L"The rule list has changed."),
                       TranslateFormat(L"The rule \"%s\" was moved or deleted in the meantime. Nothing was deleted.",
                                       name.c_str()),
                       false);
            return;
        }
        copy.rules.erase(copy.rules.begin() + index);
        ApplyConfig(copy, Translate(L"Rule deleted."), nullptr);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}
