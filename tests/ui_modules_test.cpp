// Modules in the window against the real BrackmoorSvc with the LAN-messages
// module's signed file in the program folder: the list as the service reports
// it, the module turned on with its grant, off, and removed from its own page,
// a stale grant and an unknown module refused with the service's reasons, and
// a change made by another client followed through the event stream. No user
// is signed in, so the service never starts the module's process and nothing
// goes on the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/trust/sim_trust.h"
#include "service/host/modules.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/modules.h"
#include "tests/support/ui_app_fixture.h"

namespace {

const wchar_t kFolder[] = L"C:\\Program Files\\Brackmoor";
const wchar_t kModule[] = L"C:\\Program Files\\Brackmoor\\modules\\lan-messages\\BMMessages.exe";
const wchar_t kId[] = L"lan-messages";
const std::wstring kKept = L"Nothing was changed \u2014 the previous settings are still in effect.\n";

class UiModules : public UiAppTest {
protected:
    void SetUp() override {
        UiAppTest::SetUp();
        if (HasFatalFailure()) return;
        // The program folder as the installer leaves it, the service run from it.
        std::string folder, module, error;
        ASSERT_TRUE(winsim::HostPathOf(kFolder, folder));
        ASSERT_TRUE(winsim::HostPathOf(kModule, module));
        std::filesystem::create_directories(std::filesystem::path(module).parent_path());
        program_ = folder + "/BrackmoorSvc";
        std::filesystem::copy_file(BRACKMOOR_SVC, program_);
        std::filesystem::copy_file(BM_MESSAGES, module);
        ASSERT_TRUE(winsim::SignFile(kModule, kMakerPublisherName, &error)) << error;

        Config config;
        config.blocklists_auto_update = false;
        config.updates_auto_check = false;
        std::wstring failure;
        ASSERT_TRUE(SaveConfigFile(Data(L"config.json"), config, failure)) << ToUtf8(failure);
        winsim::ProgramRun run;
        ASSERT_TRUE(winsim::RunProgram(program_, {"--install"}, Env(), run));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_TRUE(WaitFor([] { return Ask(R"({"cmd":"status"})").Get("ok").kind == Json::Bool; }))
            << ServiceLogText();
    }
    void TearDown() override {
        winsim::FreezeClock(false);
        app_.reset();
        if (!program_.empty()) {
            winsim::ProgramRun run;
            winsim::RunProgram(program_, {"--uninstall"}, Env(), run);
        }
        UiAppTest::TearDown();
    }
    std::map<std::string, std::string> Env() { return {{"WINSIM_ROOT", Root()}, {"WINSIM_IDENTITY", "admin"}}; }

    const ModuleItem* Lan() const {
        for (const ModuleItem& m : app_->modules.items)
            if (m.id == kId) return &m;
        return nullptr;
    }
    // The module entry of the service's own configuration; null when none.
    static Json StoredEntry() {
        const Json modules = Ask(R"({"cmd":"get_config"})").Get("config").Get("modules");
        for (size_t i = 0; i < modules.Size(); ++i)
            if (modules.At(i).Get("id").AsWString() == kId) return modules.At(i);
        return Json();
    }
    // Sends the change and waits for its reply and the list that follows it.
    void Change(bool enabled, const std::wstring& grant, bool remove) {
        app_->view.bannerVisible = false;
        app_->SetModuleEnabled(kId, enabled, grant, remove);
        ASSERT_EQ(app_->modules.changingId, kId);
        ASSERT_TRUE(Until([&] { return app_->modules.changingId.empty(); })) << ServiceLogText();
        ASSERT_TRUE(Settle());
    }
    void ExpectBanner(uint32_t kind, const std::wstring& title, const std::wstring& text) {
        EXPECT_TRUE(app_->view.bannerVisible);
        EXPECT_EQ(app_->view.bannerKind, kind);
        EXPECT_EQ(app_->view.bannerTitle, title);
        EXPECT_EQ(app_->view.bannerText, text);
    }

    std::string program_;
};

TEST_F(UiModules, TheLanModuleIsTurnedOnOffAndRemovedThroughTheService) {
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    ASSERT_TRUE(Until([&] { return app_->modules.loaded; }));
    ASSERT_TRUE(Settle());
    const ModuleItem* lan = Lan();
    ASSERT_NE(lan, nullptr);
    EXPECT_TRUE(lan->installed);
    EXPECT_TRUE(lan->verified);
    EXPECT_FALSE(lan->enabled);
    EXPECT_TRUE(lan->approved_version.empty()) << "not added yet";
    EXPECT_FALSE(lan->version.empty());
    EXPECT_FALSE(lan->grant.empty());
    EXPECT_FALSE(lan->network.empty());
    // Member by member what the service says to any client.
    const Json direct = Ask(R"({"cmd":"get_modules"})").Get("modules");
    ASSERT_EQ(direct.Size(), app_->modules.items.size());
    const ModuleItem told = ModuleItemFromJson(direct.At(static_cast<size_t>(lan - app_->modules.items.data())));
    EXPECT_EQ(told.name, lan->name);
    EXPECT_EQ(told.path, lan->path);
    EXPECT_EQ(told.signer, lan->signer);
    EXPECT_EQ(told.permissions, lan->permissions);
    EXPECT_EQ(told.network.size(), lan->network.size());
    EXPECT_TRUE(app_->modules.error.empty());
    const std::wstring grant = lan->grant, version = lan->version;

    // Refused: nothing is stored, and the service's reason is shown.
    struct Refusal {
        const wchar_t* id;
        const wchar_t* grant;
        std::wstring reason;
    };
    const Refusal refusals[] = {
        {kId, L"net:both/17/1/lan", L"The module's permissions differ from what was shown - please look at them again."},
        {L"no-such-module", L"", L"unknown module: no-such-module"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(ToUtf8(r.reason));
        app_->view.bannerVisible = false;
        app_->SetModuleEnabled(r.id, true, r.grant, false);
        ASSERT_TRUE(Until([&] { return app_->modules.changingId.empty(); }));
        ExpectBanner(kBannerError, L"The service rejected the change.", kKept + r.reason);
        EXPECT_EQ(StoredEntry().kind, Json::Null);
    }

    Change(true, grant, false);
    ExpectBanner(kBannerSuccess, L"The module is on. It starts for every user who signs in to this computer.", L"");
    ASSERT_TRUE(Until([&] { return Lan() && Lan()->enabled; }));
    EXPECT_EQ(Lan()->approved_version, version);
    Json entry = StoredEntry();
    EXPECT_TRUE(entry.Get("enabled").AsBoolOr(false));
    EXPECT_EQ(entry.Get("grant").AsWString(), grant);
    ASSERT_TRUE(Until([&] { return app_->view.config.modules.size() == 1 && app_->view.config.modules[0].enabled; }))
        << "the configuration copy is fetched again";

    app_->SetPage(kPageModule);
    app_->modulePage = kId;
    Change(false, L"", false);
    ExpectBanner(kBannerSuccess, L"The module is off. Its rules and its Windows Defender Firewall exception were removed.",
                 L"");
    ASSERT_TRUE(Until([&] { return Lan() && !Lan()->enabled; }));
    EXPECT_EQ(Lan()->approved_version, version) << "still added";
    EXPECT_FALSE(StoredEntry().Get("enabled").AsBoolOr(true));
    ASSERT_TRUE(Until([&] { return app_->page == kPageMarket; })) << "the page of a module turned off gives way";

    // On again, which shows its page; removed from there.
    Change(true, grant, false);
    EXPECT_EQ(app_->page, kPageModule);
    EXPECT_EQ(app_->modulePage, kId);
    ASSERT_TRUE(Until([&] { return Lan() && Lan()->enabled; }));
    app_->marketDetail = kId;
    Change(false, L"", true);
    ExpectBanner(kBannerSuccess,
                 L"The module was uninstalled. Its rules and its Windows Defender Firewall exception were removed.", L"");
    EXPECT_EQ(app_->page, kPageMarket);
    EXPECT_TRUE(app_->marketDetail.empty());
    ASSERT_TRUE(Until([&] { return Lan() && Lan()->approved_version.empty(); }));
    EXPECT_EQ(StoredEntry().kind, Json::Null);
    const std::string log = ServiceLogText();
    EXPECT_NE(log.find("Module lan-messages turned ON"), std::string::npos);
    EXPECT_NE(log.find("Module lan-messages turned OFF"), std::string::npos);
}

// Another client's change reaches the list through the "config_changed"
// event, long before the tick's next poll.
TEST_F(UiModules, AChangeByAnotherClientIsFollowedThroughTheEventStream) {
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    ASSERT_TRUE(Until([&] { return app_->modules.loaded && Lan(); }));
    ASSERT_TRUE(Settle());
    // This process's clock stands still: no tick falls due meanwhile.
    winsim::FreezeClock(true);
    const std::string grant = ToUtf8(Lan()->grant);
    const Json reply = Ask(R"({"cmd":"set_module","id":"lan-messages","enabled":true,"grant":")" + grant + "\"}");
    ASSERT_TRUE(reply.Get("ok").AsBoolOr(false)) << reply.Dump(false);
    EXPECT_TRUE(Until([&] { return Lan() && Lan()->enabled; }));
    winsim::FreezeClock(false);
}

}  // namespace
