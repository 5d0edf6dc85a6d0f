// Protection switched on and off as a whole.
#include "ui/app/app.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/lang.h"

void App::SetProtection(bool on) {
    if (!CanChange()) return;
    if (on) {
        Config next = view.config;
        next.enabled = true;
        ApplyConfig(next, Translate(L"Protection is on."), nullptr);
        return;
    }
    ConfirmSpec spec;
    spec.title = Translate(L"Turn off protection?");
    spec.text = Translate(
        L"While protection is off, Brackmoor does not filter anything: every application \u2014 including unknown "
        L"and blocked ones \u2014 can freely connect to the internet and accept incoming connections.\n\nTurn it "
        L"back on as soon as you can.");
    spec.confirmText = Translate(L"Turn off protection");
    spec.danger = true;
    spec.confirmDelay = 1500;
    spec.onConfirm = [this] {
        // The configuration as it is when the user confirms, not when asked.
        Config next = view.config;
        next.enabled = false;
        ApplyConfig(next, Translate(L"Protection is off. All traffic is allowed."), nullptr);
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}
