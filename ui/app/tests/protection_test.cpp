// The switches of protection and of the predefined rules as the pages read
// them, and what switching does when the controller cannot change anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/app/service_view.h"
#include "ui/app/tests/support/action_harness.h"

namespace {

class Protection : public ActionTest {};

Rule Named(const wchar_t* name, bool enabled) {
    Rule r;
    r.name = name;
    r.enabled = enabled;
    return r;
}

// Names are compared exactly, so these must match the app's preset names to the letter, or the
// "both on" case fails.
const wchar_t kKernel[] = L"Windows kernel - local network";
const wchar_t kServices[] = L"Windows services - local network";

TEST_F(Protection, WindowsOnTheLocalNetworkNeedsBothPresetsOnByTheirExactNames) {
    struct Case {
        const char* name;
        std::vector<Rule> rules;
        bool allowed;
    } cases[] = {
        {"no rules", {}, false},
        {"kernel on, services off", {Named(kKernel, true), Named(kServices, false)}, false},
        {"both on", {Named(kKernel, true), Named(kServices, true)}, true},
        {"the kernel preset twice", {Named(kKernel, true), Named(kKernel, true)}, true},
        {"services in other letter case",
         {Named(kKernel, true), Named(L"Windows Services - Local Network", true)}, false},
        {"a name with a blank more", {Named(kKernel, true), Named(L"Windows services - local network ", true)},
         false},
    };
    // One start serves all cases: the answer is worked out from the view's current rules at each
    // call, so replacing them is enough.
    StartWith(Config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->view.config.rules = c.rules;
        EXPECT_EQ(app_->IsWindowsLanAllowed(), c.allowed);
    }
}

TEST_F(Protection, ARuleIsOnByItsFirstRuleOfThatExactName) {
    StartWith(Config());
    app_->view.config.rules = {Named(L"Certificate revocation checks (lsass)", false),
                               Named(L"Certificate revocation checks (lsass)", true),
                               Named(L"windows downloads for the signed-in user", true)};
    EXPECT_FALSE(app_->IsRuleEnabled(L"Certificate revocation checks (lsass)")) << "the first decides";
    EXPECT_FALSE(app_->IsRuleEnabled(L"Windows downloads for the signed-in user")) << "another letter case";
    EXPECT_FALSE(app_->IsRuleEnabled(L"No such rule"));
    EXPECT_TRUE(app_->IsRuleEnabled(L"windows downloads for the signed-in user"));
}

// Two rules of one preset name are switched together, and the one of
// another letter case is left alone.
TEST_F(Protection, EveryRuleOfThePresetNameIsSwitched) {
    // Every rule starts off, so each one found on afterwards was turned on by the switch. Indexes
    // 0 and 2 share a name; index 1 differs from them only in letter case.
    Config start = InitialConfigCopy();
    start.rules = {Named(kServices, false), Named(L"WINDOWS SERVICES - LOCAL NETWORK", false),
                   Named(kServices, false), Named(kKernel, false)};
    StartWith(start);
    bool result = false;
    app_->SetWindowsLan(true, [&](bool ok) { result = ok; });
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(result);
    const Config kept = Kept();
    ASSERT_EQ(kept.rules.size(), 4u) << "nothing added while a rule bears the name";
    EXPECT_TRUE(kept.rules[0].enabled);
    EXPECT_FALSE(kept.rules[1].enabled);
    EXPECT_TRUE(kept.rules[2].enabled);
    EXPECT_TRUE(kept.rules[3].enabled);
    EXPECT_TRUE(app_->IsWindowsLanAllowed());
}

// Protection is switched only when a change can be made; the other switches
// leave that to the sending, which tells a service that is away.
TEST_F(Protection, NothingHappensWhileAChangeIsInFlight) {
    StartWith(Config());
    // Holding the reply keeps the first change unfinished, so applyBusy is still set when
    // SetProtection is called.
    service_->Hold("set_config");
    app_->SetNotifySystem(false);
    ASSERT_TRUE(app_->view.applyBusy);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        // Cleared on each pass, so a banner seen below can only come from this call.
        app_->view.bannerVisible = false;
        app_->SetProtection(on);
        EXPECT_EQ(app_->dialog, nullptr);
        EXPECT_FALSE(app_->view.bannerVisible);
    }
    service_->Release();
    ASSERT_TRUE(Settle());
    // The one request is SetNotifySystem's: neither SetProtection call was queued to go out after
    // the release.
    EXPECT_EQ(service_->Count("set_config"), 1u);
}

TEST_F(Protection, AServiceThatIsAwayIsNamedAndTheCallerToldSo) {
    StartWith(Config());
    // Only the view's state is changed.
    app_->view.connState = kConnNotRunning;
    app_->SetProtection(false);
    EXPECT_EQ(app_->dialog, nullptr) << "protection is not offered while it cannot change";
    // -1 tells a callback that never ran from one that got false (0). It is checked before Settle,
    // so the refusal must arrive during the call itself.
    int outcome = -1;
    app_->SetWindowsLan(true, [&](bool ok) { outcome = ok; });
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
    EXPECT_EQ(app_->view.bannerTitle, L"The change was not applied.");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

}  // namespace
