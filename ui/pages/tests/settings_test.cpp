// The Settings page in the main window against a stand-in service that
// keeps what it accepts: every switch sends the whole configuration with
// only its own change (the predefined rules by exact name, the three VPN
// rules together), boot-time protection asks before it goes off, the sound
// is a preference of its own, nothing is sent while changes are impossible,
// the lists' status and "Show list", the own list kept while typed, theme
// and size written and applied, the diagnostics file shown in Explorer,
// and the texts the rows derive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell/sim_filedialog.h"
#include "platform/shell/sim_shellexec.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/app/tests/support/window_input.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/format.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/pages/settings.h"

namespace {

// The names are matched letter for letter, by the page and by the helpers below, so each must
// equal its preset's name exactly. With one wrong letter SetRule changes nothing and RuleOn
// answers false.
constexpr const wchar_t* kDownloads = L"Windows downloads for the signed-in user";
constexpr const wchar_t* kCerts = L"Certificate revocation checks (lsass)";
constexpr const wchar_t* kIke = L"Built-in Windows VPN - IKEv2 and IPsec";
constexpr const wchar_t* kL2tp = L"Built-in Windows VPN - L2TP";
constexpr const wchar_t* kSstp = L"Built-in Windows VPN - SSTP";

// Sets every rule that has exactly this name. If there is none, the configuration stays as it was
// and the caller hears nothing of it, so a test that relies on the change has to check that one
// took place.
void SetRule(Config& c, const std::wstring& name, bool on) {
    for (Rule& r : c.rules)
        if (r.name == name) r.enabled = on;
}

// The first rule of that name decides. A missing rule reads as off, just like one that is switched
// off; a test that must tell the two apart also looks at the number of rules or at the rule
// itself.
bool RuleOn(const Config& c, const std::wstring& name) {
    for (const Rule& r : c.rules)
        if (r.name == name) return r.enabled;
    return false;
}

// Runs the Settings page against a service that answers from kept_. A test opens the page with a
// starting configuration, presses controls by their ids, waits for the request, and then compares
// the sent text, the kept copy and the view.
class SettingsPage : public KeepingTest {
protected:
    void SetUp() override {
        KeepingTest::SetUp();
        PutDword(L"SetupDone", 1);
        PutDword(L"StoreNotice102", 1);
    }
    void TearDown() override {
        // The language is set for the whole process and would outlast the test. Resetting it here
        // also covers a test that an ASSERT ends before its own last line.
        InitLanguage(L"en");
        KeepingTest::TearDown();
    }
    // The default status has no "update" part, so a test of the update row passes a status of its
    // own. A test that opens the page a second time resets app_ first.
    void Open(const Config& start, const std::string& status = R"({"ok":true,"version":"1.2.2","build":"48"})") {
        // Destroys the old service before the new one is built. Assigning the result of
        // make_unique alone would construct the second while the first still existed.
        service_ = nullptr;
        StartKeepingWith(start, status);
        app_->SetPage(kPageSettings);
        Pump();
    }
    void StartKeepingWith(const Config& start, const std::string& status) {
        // No lock is needed yet: Open has just dropped the service, and the handlers that read
        // kept_ are registered below. From then on each access goes through m_.
        kept_ = start;
        service_ = std::make_unique<FakeService>();
        service_->Answer("status", status);
        service_->Answer("get_config", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return ConfigReply(kept_);
        });
        // A configuration that does not parse leaves kept_ unchanged although the reply still says
        // ok. A counted request alone therefore does not prove that a change was accepted; the
        // tests look at Kept() or at the sent text as well.
        service_->Answer("set_config", [this](const Json& request) {
            std::lock_guard<std::mutex> g(m_);
            Config next;
            if (ConfigFromJson(request.Get("config"), next, nullptr)) kept_ = next;
            return std::string(R"({"ok":true,"warnings":[]})");
        });
        // The answers are registered before the window starts, so its first requests for status
        // and configuration already find them.
        ASSERT_TRUE(Start());
        ASSERT_TRUE(UntilMirrored());
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        Pump();
    }
    // Works a control by focus and Enter, so a test needs to know neither where the control lies
    // nor whether it is scrolled into view. The Pump between the two lets the page handle the new
    // focus before the key arrives.
    void Press(uint64_t id) {
        app_->ui.SetFocus(id, true);
        Pump();
        Key(VK_RETURN);
    }
    void Press(const char* id) { Press(Ui::Id(id)); }
    // Waits for at least this many requests since the last Forget(), then lets the window come to
    // rest. More requests than asked for pass too; where the exact number matters, the test
    // compares Count itself.
    bool UntilSent(size_t count) {
        return Until([&] { return service_->Count("set_config") >= count; }, 20) && Settle();
    }
    // The whole configuration as text. Comparing it with the dump of an expected configuration
    // also reveals a change to a field that the test does not mention.
    std::string SentConfig() { return service_->Last("set_config").Get("config").Dump(); }
};

// A user's configuration: the defaults and one program of their own.
Config UserConfig() {
    Config c;
    AppEntry a;
    a.path = L"C:\\Apps\\browser.exe";
    c.apps.push_back(a);
    return c;
}

// The cases share one window and one service, and each starts from what the one before it left
// behind. Their order therefore matters, and a new case must still be able to change something at
// its place in the table.
TEST_F(SettingsPage, EachSwitchSendsOnlyItsOwnChange) {
    struct Case {
        const char* id;
        // Does to a copy of the kept configuration what the switch is expected to do. Whatever it
        // leaves alone must reach the service unchanged.
        std::function<void(Config&)> change;
        const wchar_t* banner;  // the success banner's title; null for none
    } cases[] = {
        {"set.loop", [](Config& c) { c.allow_loopback = !c.allow_loopback; }, nullptr},
        {"set.notifysys", [](Config& c) { c.notify_system = !c.notify_system; }, nullptr},
        {"set.logallowed", [](Config& c) { c.log_allowed = true; }, L"Allowed connections are now recorded."},
        {"set.bl.auto", [](Config& c) { c.blocklists_auto_update = !c.blocklists_auto_update; }, nullptr},
        {"set.dlforuser", [](Config& c) { SetRule(c, kDownloads, !RuleOn(c, kDownloads)); },
         L"Microsoft Store apps and Windows add-ons can be downloaded again."},
        {"set.certchecks", [](Config& c) { SetRule(c, kCerts, !RuleOn(c, kCerts)); }, L"Certificate checks are off."},
        {"set.vpn",
         [](Config& c) {
             // Set to on rather than flipped one by one: the switch gives all three rules the same
             // value, even if they differed before.
             for (const wchar_t* n : {kIke, kL2tp, kSstp}) SetRule(c, n, true);
         },
         L"The VPN built into Windows can connect."},
        {"set.winlan",
         [](Config& c) {
             for (const wchar_t* n : {L"Windows kernel - local network", L"Windows services - local network"})
                 SetRule(c, n, false);
         },
         L"Windows local network access is off."},
        // Last: with notifications off, the Windows components' switch is disabled.
        {"set.notify", [](Config& c) { c.notifications = !c.notifications; }, nullptr},
    };
    Open(UserConfig());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const Config before = Kept();
        Config expected = before;
        c.change(expected);
        // Guards the table itself. A misspelt rule name, or a value the configuration already has,
        // would leave both texts equal, and the case would no longer describe a press that changes
        // something.
        ASSERT_NE(ConfigToJson(expected).Dump(), ConfigToJson(before).Dump()) << "the case changes something";
        // The count and the banner left by the previous case must go before the press, or the
        // checks below could be met by that case's results.
        service_->Forget();
        app_->view.bannerVisible = false;
        Press(c.id);
        ASSERT_TRUE(UntilSent(1));
        EXPECT_EQ(SentConfig(), ConfigToJson(expected).Dump());
        if (c.banner) {
            EXPECT_TRUE(app_->view.bannerVisible);
            EXPECT_EQ(app_->view.bannerTitle, c.banner);
        }
        // The page shows the service's new copy: the next press turns it back.
        ASSERT_TRUE(Until([&] { return app_->view.config == Kept() && !app_->view.applyBusy; }));
    }
}

TEST_F(SettingsPage, TheBlocklistAndUpdateSwitchesSendTheirChange) {
    Config start = UserConfig();
    // The row's id is made from "drop" while the configuration says "DROP". The press must find
    // the list on and remove it, leaving none; a comparison that minded case would show it off and
    // add a list instead.
    start.blocklists = {L"DROP"};  // compared ignoring case
    Open(start, R"({"ok":true,"version":"1.2.2","build":"48","update":{"state":"idle","auto":true}})");
    // The update row's switch is pressed below, so the status with its "update" part must have
    // reached the view by now.
    ASSERT_TRUE(app_->view.status.hasUpdate);
    Press(CombineId(Ui::Id("set.bl.on"), Fnv1aUtf16(L"drop")));
    ASSERT_TRUE(UntilSent(1));
    EXPECT_TRUE(Kept().blocklists.empty());
    ASSERT_TRUE(Until([&] { return app_->view.config == Kept() && !app_->view.applyBusy; }));

    service_->Forget();
    Press("set.upd.auto");
    ASSERT_TRUE(UntilSent(1));
    Config expected = Kept();
    EXPECT_FALSE(expected.updates_auto_check);
    expected.updates_auto_check = false;
    EXPECT_EQ(SentConfig(), ConfigToJson(expected).Dump());
    EXPECT_EQ(app_->view.bannerTitle, L"Brackmoor will no longer check for new versions.");
}

TEST_F(SettingsPage, BootTimeProtectionGoesOnAtOnceAndOffOnlyAfterTheQuestion) {
    Config start = UserConfig();
    start.boot_time_filter = false;
    Open(start);
    Press("set.boot");
    ASSERT_TRUE(UntilSent(1));
    EXPECT_TRUE(Kept().boot_time_filter);
    EXPECT_EQ(app_->dialog, nullptr);
    // The second press must meet a page that shows the protection on and is no longer applying the
    // first change. Pressed sooner, the switch would act on the old state and no question would
    // come.
    ASSERT_TRUE(Until([&] { return app_->view.config.boot_time_filter && !app_->view.applyBusy; }));

    service_->Forget();
    Press("set.boot");
    Pump();
    const ConfirmSpec* spec = ConfirmSpecOf(app_->dialog.get());
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->title, L"Turn off boot-time protection?");
    EXPECT_EQ(spec->confirmText, L"Turn off");
    EXPECT_TRUE(spec->danger);
    EXPECT_EQ(spec->confirmDelay, 1000u);
    // Settling first gives a request sent too early the time to arrive. Without it the count of
    // zero could simply have been read too soon.
    EXPECT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(SettingsPage, TheVpnSwitchFollowsIkev2AndSetsAllThree) {
    Config start = UserConfig();
    SetRule(start, kIke, true);
    // The rules now disagree: IKEv2 on, L2TP off. Were the switch shown on only with all three on,
    // this press would turn them on instead of off.
    SetRule(start, kL2tp, false);
    Open(start);
    // Shown on by the IKEv2 rule alone: turning it off turns all three off.
    Press("set.vpn");
    ASSERT_TRUE(UntilSent(1));
    for (const wchar_t* n : {kIke, kL2tp, kSstp}) EXPECT_FALSE(RuleOn(Kept(), n)) << ToUtf8(n);
    EXPECT_EQ(app_->view.bannerTitle, L"The VPN built into Windows is blocked.");

    // A configuration without the L2TP and SSTP rules gets them back, on.
    Config lacking = UserConfig();
    std::erase_if(lacking.rules, [](const Rule& r) { return r.name == kL2tp || r.name == kSstp; });
    SetRule(lacking, kIke, false);
    // The window goes first, because Open destroys the service that the window is still talking
    // to.
    app_.reset();
    Open(lacking);
    Press("set.vpn");
    ASSERT_TRUE(UntilSent(1));
    // Held in a variable because the helper below returns an iterator into the configuration it is
    // given, and that configuration must outlive the iterator.
    const Config kept = Kept();
    for (const wchar_t* n : {kIke, kL2tp, kSstp}) EXPECT_TRUE(RuleOn(kept, n)) << ToUtf8(n);
    // Exactly the two missing rules are added; the IKEv2 rule that was there is switched on in
    // place, not added again.
    EXPECT_EQ(kept.rules.size(), lacking.rules.size() + 2);
    Config defaults;
    for (const wchar_t* n : {kL2tp, kSstp}) {
        auto in = [&](const Config& c) {
            return std::find_if(c.rules.begin(), c.rules.end(), [&](const Rule& r) { return r.name == n; });
        };
        // A rule that comes back must equal the preset in all that Rule's comparison covers, not
        // just in its name. The flag is set on the expected copy because the press turns the rule
        // on.
        Rule expected = *in(defaults);
        expected.enabled = true;
        EXPECT_TRUE(*in(kept) == expected) << ToUtf8(n);
    }
}

TEST_F(SettingsPage, APresetNamedInAnotherCaseIsNotFound) {
    Config start = UserConfig();
    for (Rule& r : start.rules)
        if (r.name == kDownloads) {
            // The list now has no rule of the preset's exact name, but a similar one that is on.
            // If the page ignored case it would show the switch on, and the press would turn this
            // rule off instead of bringing the preset back.
            r.name = L"windows downloads for the signed-in user";
            r.enabled = true;
        }
    Open(start);
    // Shown off, so the press turns the real preset on.
    Press("set.dlforuser");
    ASSERT_TRUE(UntilSent(1));
    EXPECT_TRUE(RuleOn(Kept(), kDownloads));
    EXPECT_EQ(app_->view.bannerTitle, L"Microsoft Store apps and Windows add-ons can be downloaded again.");
}

TEST_F(SettingsPage, TheSoundIsAPreferenceThatBeepsOnceWhenTurnedOn) {
    Open(UserConfig());
    // The beeps are counted from here, so those made earlier do not matter. Turning the sound on
    // must add exactly one, turning it off none.
    const int beeps = winsim::MessageBeeps(MB_ICONEXCLAMATION);
    // Not while the service is away: the page says that nothing changes then.
    app_->view.connState = kConnNotRunning;
    Press("set.notifysound");
    EXPECT_FALSE(app_->notifySound);
    app_->view.connState = kConnConnected;
    Press("set.notifysound");
    EXPECT_TRUE(app_->notifySound);
    DWORD stored = 0;
    EXPECT_TRUE(GetDword(L"NotifySound", stored));
    EXPECT_EQ(stored, 1u);
    EXPECT_EQ(winsim::MessageBeeps(MB_ICONEXCLAMATION), beeps + 1);
    Press("set.notifysound");
    EXPECT_FALSE(app_->notifySound);
    EXPECT_TRUE(GetDword(L"NotifySound", stored));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(winsim::MessageBeeps(MB_ICONEXCLAMATION), beeps + 1);
    // Nothing asks while notifications are off: the switch does nothing.
    app_->view.config.notifications = false;
    Press("set.notifysound");
    EXPECT_FALSE(app_->notifySound);
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(SettingsPage, TurningNotificationsOffHidesTheOpenQuestion) {
    Open(UserConfig());
    // Shown by hand, with no connection to ask about: the test needs just a visible window for the
    // switch to hide.
    ShowWindow(app_->popup->hwnd, SW_SHOWNOACTIVATE);
    ASSERT_TRUE(IsWindowVisible(app_->popup->hwnd));
    Press("set.notify");
    // Checked before waiting for the request: the question disappears with the press itself, not
    // once the service has answered.
    EXPECT_FALSE(IsWindowVisible(app_->popup->hwnd));
    ASSERT_TRUE(UntilSent(1));
    EXPECT_FALSE(Kept().notifications);
}

TEST_F(SettingsPage, NothingIsSentWhileChangesAreImpossible) {
    Open(UserConfig());
    for (int32_t state : {kConnNotRunning, kConnAccessDenied, kConnConnecting}) {
        SCOPED_TRACE(state);
        app_->view.connState = state;
        for (const char* id : {"set.enabled", "set.loop", "set.boot", "set.notify", "set.winlan", "set.dlforuser",
                               "set.vpn", "set.certchecks", "set.notifysys", "set.logallowed", "set.bl.auto",
                               "set.bl.update", "set.bl.ownsave", "set.wizard", "set.import", "set.restore"})
            Press(id);
        EXPECT_EQ(app_->dialog, nullptr);
    }
    app_->view.connState = kConnConnected;
    EXPECT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);
    EXPECT_EQ(service_->Count("update_blocklists"), 0u);
}

TEST_F(SettingsPage, TheListStatusSaysWhereTheListComesFrom) {
    InitLanguage(L"en");
    BlocklistStatus bundled;
    bundled.id = L"drop";
    bundled.source = L"bundled";
    bundled.entries = 1200;
    bundled.updated = 133800000000000000;
    BlocklistStatus downloaded = bundled;
    downloaded.source = L"download";
    // A failed download keeps the number and time of the copy from before. The expected text
    // therefore names both and adds the error on a line of its own.
    BlocklistStatus failed = downloaded;
    failed.error = L"0x00002EFD - cannot connect";
    // Has a source but no entries, so it reads "0 addresses" and not "not downloaded yet", which
    // is the text for the status without a source below. Its id in capitals is still found when
    // "drop" is asked for.
    BlocklistStatus empty;
    empty.id = L"DROP";
    empty.source = L"download";
    BlocklistStatus nothing;
    nothing.id = L"drop";
    // Formatted by the program's own function, so that the expected texts hold in whatever time
    // zone and date format the test runs.
    const std::wstring t = FormatLocalDateTime(133800000000000000);
    const std::wstring source = L"Source: www.spamhaus.org \u00b7 ";
    struct Case {
        std::vector<BlocklistStatus> lists;
        std::wstring text;
    } cases[] = {
        {{}, source + L"not downloaded yet"},
        {{nothing}, source + L"not downloaded yet"},
        {{bundled}, source + L"1200 addresses \u00b7 from the installation (" + t + L")"},
        {{downloaded}, source + L"1200 addresses \u00b7 updated " + t},
        {{failed}, source + L"1200 addresses \u00b7 updated " + t + L"\nThe last download failed: 0x00002EFD - cannot connect"},
        {{empty}, source + L"0 addresses"},
    };
    for (const Case& c : cases) EXPECT_EQ(pages::BlocklistStatusText(c.lists, L"drop"), c.text);
}

TEST_F(SettingsPage, ShowListOpensTheDownloadedCopyElseTheShippedOneInNotepad) {
    Open(UserConfig());
    app_->view.connState = kConnNotRunning;  // works without the service
    const uint64_t show = CombineId(Ui::Id("set.bl.show"), Fnv1aUtf16(L"drop"));
    const std::wstring shipped = ProgramDir() + L"\\blocklists\\drop_v4.json";
    const std::wstring downloaded = DataDir() + L"\\blocklists\\drop.txt";
    // A shipped list left from an earlier run would be opened by the first press, which has to
    // find neither copy.
    DeleteFileW(shipped.c_str());

    winsim::shell::ClearOpenedItems();
    Press(show);
    EXPECT_TRUE(winsim::shell::OpenedItems().empty());
    EXPECT_EQ(app_->view.bannerTitle, L"The list has not been downloaded yet.");
    EXPECT_EQ(app_->view.bannerText, shipped);

    CreateDirectoryW((ProgramDir() + L"\\blocklists").c_str(), nullptr);
    PutFile(shipped, "{}");
    Press(show);
    ASSERT_EQ(winsim::shell::OpenedItems().size(), 1u);
    EXPECT_TRUE(EqualsNoCase(winsim::shell::OpenedItems()[0].file, L"C:\\Windows\\System32\\notepad.exe"))
        << ToUtf8(winsim::shell::OpenedItems()[0].file);
    // The path is passed in quotation marks, so that a directory with a space in its name still
    // reaches Notepad as one argument.
    EXPECT_EQ(winsim::shell::OpenedItems()[0].parameters, L"\"" + shipped + L"\"");

    CreateDirectoryW(DataDir().c_str(), nullptr);
    CreateDirectoryW((DataDir() + L"\\blocklists").c_str(), nullptr);
    // Both copies exist from here on, and the downloaded one must win over the shipped one.
    PutFile(downloaded, "192.0.2.0/24\r\n");
    Press(show);
    ASSERT_EQ(winsim::shell::OpenedItems().size(), 2u);
    EXPECT_EQ(winsim::shell::OpenedItems()[1].parameters, L"\"" + downloaded + L"\"");
    DeleteFileW(shipped.c_str());
}

TEST_F(SettingsPage, UpdateNowWithNoListOnAsksNothing) {
    Config start = UserConfig();
    start.blocklists.clear();
    Open(start);
    Press("set.bl.update");
    EXPECT_EQ(app_->view.bannerTitle, L"No list is turned on.");
    EXPECT_TRUE(Settle());
    EXPECT_EQ(service_->Count("update_blocklists"), 0u);
}

TEST_F(SettingsPage, TheOwnListIsKeptWhileTypedCheckedAndSavedTrimmed) {
    Config start = UserConfig();
    start.custom_blocklist = L"192.0.2.1";
    Open(start);
    EXPECT_EQ(app_->ownNetworksText, L"192.0.2.1");
    const uint64_t box = Ui::Id("set.bl.own", 0);
    app_->ui.SetFocus(box, true);
    Pump();
    // Moves the caret behind the existing address, so that the typed text continues the list. 300
    // is above 255, the highest value a part of an IPv4 address can have, which makes the whole
    // text invalid.
    Key(VK_END);
    winsim::SendText(app_->hwnd, L", 300.1.1.1");
    Pump();
    EXPECT_TRUE(app_->ownNetworksEdited);
    // Not valid: "Save" does nothing.
    Press("set.bl.ownsave");
    EXPECT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);

    // A configuration that arrives meanwhile leaves the typed text alone.
    Config other = Kept();
    // Serves as a marker: when the view shows this flag off, the new configuration has arrived.
    // Only then does it mean something that the typed text is still in the box.
    other.allow_loopback = false;
    SetKept(other);
    app_->RequestConfig();
    ASSERT_TRUE(Until([&] { return !app_->view.config.allow_loopback; }));
    Pump();
    EXPECT_EQ(app_->ownNetworksText, L"192.0.2.1, 300.1.1.1");

    // Replaces the typed text directly; ownNetworksEdited is still true from the typing above.
    // Saving strips the spaces at both ends and keeps the one after the comma.
    app_->ownNetworksText = L"  192.0.2.1, 198.51.100.0/24  ";
    Press("set.bl.ownsave");
    ASSERT_TRUE(UntilSent(1));
    EXPECT_EQ(Kept().custom_blocklist, L"192.0.2.1, 198.51.100.0/24");
    EXPECT_EQ(app_->view.bannerTitle, L"Your own malicious networks were saved.");
    EXPECT_FALSE(app_->ownNetworksEdited);
    ASSERT_TRUE(Until([&] { return app_->view.config.custom_blocklist == Kept().custom_blocklist; }));
    Pump();
    EXPECT_EQ(app_->ownNetworksText, L"192.0.2.1, 198.51.100.0/24");

    // Emptied: valid, and saved as an empty list.
    app_->ownNetworksText.clear();
    // The text was cleared without a key press, so the flag that typing would have set is set by
    // hand.
    app_->ownNetworksEdited = true;
    service_->Forget();
    Press("set.bl.ownsave");
    ASSERT_TRUE(UntilSent(1));
    EXPECT_EQ(Kept().custom_blocklist, L"");
}

// The whole page in a window tall enough to show it, drawn with the texts
// recorded; the page's left edge and width, from the About card's name.
struct WholePage {
    winsim::WindowImage image;
    std::vector<DrawnText> drawn;
    float x = 0, w = 0, scale = 1;
    // The colour of the pixel at a point of the page, in logical units.
    uint32_t At(float px, float py) const {
        // Logical units become pixels by the window's scale: at 150 %, point 10 is pixel 15. The
        // mask drops the highest byte and leaves the three colour channels that Near compares.
        return image.At(static_cast<int>(px * scale), static_cast<int>(py * scale)) & 0xFFFFFF;
    }
    // Matches the whole text and returns the first hit, or null if it was not drawn. The pointer
    // leads into drawn, so it is good as long as this page exists and its list is not changed.
    const DrawnText* Find(const std::wstring& text) const {
        auto it = std::find_if(drawn.begin(), drawn.end(), [&](const DrawnText& d) { return d.text == text; });
        return it == drawn.end() ? nullptr : &*it;
    }
};

// Lets each channel differ by up to 2, which allows for rounding in drawing: 0x202020 and 0x222222
// count as the same colour, 0x202020 and 0x232020 do not.
bool Near(uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16})
        if (std::abs(static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255)) > 2) return false;
    return true;
}

class SettingsLayout : public SettingsPage {
protected:
    void TearDown() override {
        winsim::SetMonitorDpi(96);
        SettingsPage::TearDown();
    }
    // Draws one full frame with recording on and then takes the image, so texts and pixels belong
    // to the same frame. UpdateWindow paints at once; without it the list could be taken before
    // anything was drawn.
    WholePage Whole() {
        window_input::SetClientSize(*app_, 1000, 3600);
        Pump();
        RecordDrawnTexts(true);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        WholePage page;
        page.drawn = TakeDrawnTexts();
        RecordDrawnTexts(false);
        EXPECT_TRUE(winsim::GetWindowImage(app_->hwnd, page.image));
        page.scale = app_->scale;
        auto about = std::find_if(page.drawn.begin(), page.drawn.end(),
                                  [](const DrawnText& d) { return d.text == L"Brackmoor" && d.rect.h == 30; });
        const DrawnText* name = about == page.drawn.end() ? nullptr : &*about;
        // EXPECT, because ASSERT cannot be used in a function that returns a value. If the name is
        // missing, w stays 0 and the callers stop at their own check of it.
        EXPECT_NE(name, nullptr) << "the About card, at the page's end, is drawn";
        if (name) {
            // Ties the page's edges to the layout of the About card: the name begins 92 units
            // inside the page and its box is 100 narrower. A name at 132, 700 wide, gives a page
            // at 40, 800 wide. If that card's layout changes, these numbers must follow.
            page.x = name->rect.x - 92;
            page.w = name->rect.w + 100;
        }
        return page;
    }
};

// The own list's field lies inside its row's card: the card's colour shows
// left of it, right of it and under it, and the card's edge closes it in on
// those sides, in languages whose description takes more or fewer lines,
// at 100 % and at 150 %.
TEST_F(SettingsLayout, TheOwnListsFieldLiesInsideItsCard) {
    for (UINT dpi : {96u, 144u}) {
        for (const wchar_t* language : {L"en", L"de", L"ja", L"ru", L"hu"}) {
            SCOPED_TRACE(ToUtf8(language) + " at " + std::to_string(dpi));
            // Size of the screen and language are set before the window is made, so that it starts
            // with both.
            winsim::SetMonitorDpi(dpi);
            InitLanguage(language);
            Open(UserConfig());
            const WholePage page = Whole();
            ASSERT_GT(page.w, 0);
            const DrawnText* hint = page.Find(L"203.0.113.0/24, 198.51.100.7");
            const DrawnText* title = page.Find(Translate(L"Your own malicious networks"));
            ASSERT_NE(hint, nullptr);
            ASSERT_NE(title, nullptr);
            // The text box's own padding around its hint.
            const RectF field{hint->rect.x - 11, hint->rect.y, hint->rect.w + 21, hint->rect.h};
            // 40 below the field is the lowest point probed, so it has to lie inside the window
            // for the image to have a pixel there.
            ASSERT_LT(field.y + field.h + 40, app_->ui.height) << "the window shows the field";
            const uint32_t card = page.At(page.x + 4, title->rect.y + 10);
            const uint32_t outside = page.At(page.x - 8, title->rect.y + 10);
            // All checks below tell card from page by colour alone. If the two were nearly equal,
            // they would pass wherever the field lay.
            ASSERT_FALSE(Near(card, outside)) << "the card reads apart from the page";
            const float mid = field.y + field.h / 2;
            EXPECT_TRUE(Near(page.At(field.x - 8, mid), card)) << "left of the field";
            EXPECT_TRUE(Near(page.At(field.x + field.w + 8, mid), card)) << "right of the field";
            EXPECT_TRUE(Near(page.At(field.x + 40, field.y + field.h + 8), card)) << "under the field";
            EXPECT_TRUE(Near(page.At(page.x - 8, mid), outside)) << "the card's left edge beside the field";
            EXPECT_TRUE(Near(page.At(page.x + page.w + 8, mid), outside)) << "its right edge";
            // Together with the probe 8 units under the field, this places the card's bottom edge
            // somewhere between 8 and 40 below it.
            EXPECT_TRUE(Near(page.At(field.x + 40, field.y + field.h + 40), outside)) << "its bottom edge, below";
            EXPECT_LT(title->rect.y, field.y) << "the row's title above the field, in the same card";
            app_.reset();
            service_.reset();
        }
    }
    InitLanguage(L"en");
}

// The cards of the page stand at even distances: the rows of one section
// one gap apart, the sections another, the same for all (the Help rows and
// the end of the own list's card among them), in English and German.
TEST_F(SettingsLayout, CardsStandAtEvenDistances) {
    for (const wchar_t* language : {L"en", L"de"}) {
        SCOPED_TRACE(ToUtf8(language));
        InitLanguage(language);
        Open(UserConfig());
        const WholePage page = Whole();
        ASSERT_GT(page.w, 0);
        const DrawnText* title = page.Find(Translate(L"User guide"));
        ASSERT_NE(title, nullptr);
        const uint32_t card = page.At(page.x + 4, title->rect.y + 10);
        // Down a line near the cards' right edge, clear of every control:
        // the runs of the card's colour, and the gaps between them.
        const float column = page.x + page.w - 5;
        std::vector<float> gaps, gapAt;
        float runStart = -1, lastEnd = -1;
        // One step is one pixel of the image, whatever the scale, so no thin gap is skipped.
        const float step = 1 / page.scale;
        for (float y = 80; y < app_->ui.height; y += step) {
            const bool inCard = Near(page.At(column, y), card);
            if (inCard && runStart < 0) runStart = y;
            if (!inCard && runStart >= 0) {
                // A run shorter than 20 units is not a card; it is passed over and lastEnd stays,
                // so the gap is measured across it. For example, a card from 100 to 170 followed
                // by one starting at 174 gives a gap of 4, noted at 170.
                if (y - runStart >= 20) {
                    if (lastEnd >= 0) {
                        gaps.push_back(runStart - lastEnd);
                        gapAt.push_back(lastEnd);
                    }
                    lastEnd = y;
                }
                runStart = -1;
            }
        }
        ASSERT_GE(gaps.size(), 20u) << "every card found";
        const float small = *std::min_element(gaps.begin(), gaps.end());
        const float large = *std::max_element(gaps.begin(), gaps.end());
        // Makes sure that both kinds of distance were found. If all gaps were alike, the loop
        // below would accept them without having told rows from sections.
        ASSERT_GT(large, small + 20) << "sections stand further apart than rows";
        for (size_t i = 0; i < gaps.size(); ++i)
            EXPECT_TRUE(std::abs(gaps[i] - small) <= 1.5f || std::abs(gaps[i] - large) <= 1.5f)
                << "gap " << i << " is " << gaps[i] << ", rows stand " << small << " and sections " << large
                << " apart, at " << gapAt[i];
        app_.reset();
        service_.reset();
    }
    InitLanguage(L"en");
}

// Every row's title and description fit the row's card, in the languages
// with the longest texts.
TEST_F(SettingsPage, EveryRowsTextsFitItsCard) {
    for (const wchar_t* language : {L"en", L"de", L"hu", L"ru", L"pt-BR"}) {
        SCOPED_TRACE(ToUtf8(language));
        InitLanguage(language);
        Open(UserConfig());
        window_input::SetClientSize(*app_, 1000, 3200);
        Pump();
        RecordDrawnTexts(true);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        std::vector<DrawnText> drawn = TakeDrawnTexts();
        RecordDrawnTexts(false);
        // Shows that the page was really drawn; with an empty list the loop would check nothing
        // and pass.
        ASSERT_GT(drawn.size(), 40u);
        for (const DrawnText& d : drawn) {
            if (d.wrap) {
                EXPECT_FALSE(d.cut) << ToUtf8(d.text);
            }
        }
        app_.reset();
        service_.reset();
    }
}

TEST_F(SettingsPage, ThemeAndSizeAreWrittenAndAppliedAtOnce) {
    PutDword(L"UiZoom", 105);
    Open(UserConfig());
    EXPECT_EQ(app_->uiZoom, 105u);  // shown as 100 %: choosing it changes nothing
    // Option 3 is the one shown as chosen for 105. Pressing it must not write 100 over the stored
    // value.
    Press(CombineId(Ui::Id("set.zoom"), 3));
    DWORD zoom = 0;
    EXPECT_TRUE(GetDword(L"UiZoom", zoom));
    EXPECT_EQ(zoom, 105u);
    EXPECT_EQ(app_->uiZoom, 105u);
    Press(CombineId(Ui::Id("set.zoom"), 5));
    EXPECT_TRUE(GetDword(L"UiZoom", zoom));
    EXPECT_EQ(zoom, 125u);
    EXPECT_FLOAT_EQ(app_->scale, 1.25f * GetDpiForWindow(app_->hwnd) / 96.0f);

    // The starting theme is not fixed, so the test reads it from the background's red part and
    // picks the other one: option 2 for light when it is dark, option 3 for dark when it is light.
    // The press thus changes something either way.
    const bool darkBefore = app_->themePalette.windowBackground.r < 0.5f;
    Press(CombineId(Ui::Id("set.theme"), darkBefore ? 2 : 3));  // the other of light and dark
    wchar_t theme[16] = {};
    DWORD size = sizeof(theme);
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Brackmoor", L"Theme", RRF_RT_REG_SZ, nullptr, theme, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(theme), darkBefore ? L"light" : L"dark");
    EXPECT_NE(app_->themePalette.windowBackground.r < 0.5f, darkBefore);
}

TEST_F(SettingsPage, TheDiagnosticFileIsWrittenAsideAndShownInExplorer) {
    Open(UserConfig());
    winsim::shell::ClearOpenedItems();
    // The file waits for the service's status meanwhile.
    service_->Hold("status");
    Press("set.diag");
    ASSERT_NE(app_->diagnosticsJob, nullptr);
    // Kept for comparison: the second press must leave this very job in place, not start another.
    const auto job = app_->diagnosticsJob;
    Press("set.diag");  // once at a time
    EXPECT_EQ(app_->diagnosticsJob, job);
    service_->Release();
    // The machine's clock moves on, as the one-second tick that also looks
    // for the finished file needs it to.
    ASSERT_TRUE(Until([&] {
        if (!app_->diagnosticsJob) return true;
        Advance(500);
        return false;
    }));
    EXPECT_EQ(app_->view.bannerTitle, L"The diagnostic file was saved on the desktop.");
    // The file's name is not known beforehand, so its path is taken from the banner and then
    // looked for on disk and in Explorer's arguments.
    const std::wstring path = app_->view.bannerText;
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    const auto opened = winsim::shell::OpenedItems();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].file, L"C:\\Windows\\explorer.exe");
    EXPECT_EQ(opened[0].parameters, L"/select,\"" + path + L"\"");
}

TEST_F(SettingsPage, ARowIsAtLeast70HighAndGrowsWithItsDescription) {
    Open(UserConfig());
    Ui& ui = app_->ui;
    RectF given{};
    auto control = [&](const RectF& r) { given = r; };
    EXPECT_EQ(pages::SettingRow(ui, 0xE713, L"Title", L"", control, 10, 20, 800, 110), 70.0f);
    // The control ends 20 units before the row's right edge: 10 + 800 - 20 - 110 = 680. It is
    // given the height of the whole row and so can centre itself in it.
    EXPECT_EQ(given.x, 10 + 800 - 20 - 110);
    EXPECT_EQ(given.y, 20.0f);
    EXPECT_EQ(given.w, 110.0f);
    EXPECT_EQ(given.h, 70.0f);
    std::wstring words;
    for (int i = 0; i < 80; ++i) words += L"description ";
    const float narrow = pages::SettingRow(ui, 0xE713, L"Title", words, control, 0, 0, 800, 400);
    // Must remain the last call: the check of given.h below compares the rectangle from this call
    // with this row's height.
    const float wide = pages::SettingRow(ui, 0xE713, L"Title", words, control, 0, 0, 800, 110);
    EXPECT_GT(wide, 70.0f);
    EXPECT_GT(narrow, wide) << "a wider control leaves the text less room";
    EXPECT_EQ(given.h, wide);
}

TEST_F(SettingsPage, AnotherPageSendsTheUserToPrivacyAndLogging) {
    Open(UserConfig());
    app_->SetPage(kPageRules);
    Pump();
    app_->OpenSettingsFocus();
    EXPECT_EQ(app_->page, kPageSettings);
    // Gives the page up to ten steps to take the request up. The limit makes a flag that stays set
    // fail the check below instead of looping for ever.
    for (int i = 0; i < 10 && app_->settingsFocus; ++i) Advance(100);
    EXPECT_FALSE(app_->settingsFocus);
    // Two seconds in small steps let the scrolling finish, so that offset and target can be
    // compared as equal.
    for (int i = 0; i < 40; ++i) Advance(50);
    const ScrollState& scroll = app_->ui.scrolls[Ui::Id("settings.scroll", 0)];
    // The section lies well below the first screen; the page stops on it.
    EXPECT_GT(scroll.offset, 1000.0f);
    EXPECT_FLOAT_EQ(scroll.offset, scroll.target);
}

TEST_F(SettingsPage, CheckNowAsksTheServiceAndInstallAsksTheUserFirst) {
    Open(UserConfig(), R"({"ok":true,"version":"1.2.2","build":"48","update":{"state":"available","auto":true,)"
                       R"("latest":{"version":"1.3.0","date":"2026-12-01","notes_en":"Faster start.","build":50,)"
                       R"("size":1048576}}})");
    ASSERT_TRUE(app_->view.status.update.hasLatest);
    Press("set.upd.check");
    EXPECT_TRUE(app_->updateCheckBusy);
    ASSERT_TRUE(Until([&] { return service_->Count("check_update") == 1; }, 20));
    // While the check runs, neither button does anything.
    Press("set.upd.check");
    Press("set.upd.install");
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_TRUE(Settle());
    EXPECT_EQ(service_->Count("check_update"), 1u);

    // Ends the check by hand, so that Install can be pressed without waiting for the service's
    // result to come in.
    app_->updateCheckBusy = false;
    Press("set.upd.install");
    Pump();
    const ConfirmSpec* spec = ConfirmSpecOf(app_->dialog.get());
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->title, L"Install Brackmoor 1.3.0?");
    EXPECT_EQ(service_->Count("install_update"), 0u);
    EXPECT_EQ(pages::UpdateStateText(*app_, app_->view.status.update),
              L"Brackmoor 1.3.0 is available (2026-12-01). Faster start.");
}

TEST_F(SettingsPage, StartWithWindowsChangesTheLogonTask) {
    Open(UserConfig());
    // The state is negative until it has been read; before that, the test could not say which way
    // the press goes.
    ASSERT_TRUE(Until([&] { return app_->view.autostartState >= 0; }));
    const bool before = app_->view.autostartState == 1;
    Press("set.autostart");
    EXPECT_TRUE(app_->view.autostartBusy);
    ASSERT_TRUE(Until([&] { return !app_->view.autostartBusy; }));
    EXPECT_EQ(app_->view.autostartState, before ? 0 : 1) << ToUtf8(app_->view.bannerText);
    winsim::tasks::Task task;
    // The task exists exactly when the switch is on, so it must be found if it was off before.
    // This checks the scheduler itself, not just what the view claims.
    EXPECT_EQ(winsim::tasks::Find(L"Brackmoor", task), !before);
}

// The Track row: "Selected…" opens the picker of recorded programs (and
// nothing else, frame after frame); "All allowed applications" sends the
// empty list; a page without recording has no such row.
TEST_F(SettingsPage, TheTrackRowOpensThePickerOrRecordsEveryProgram) {
    const uint64_t track = Ui::Id("set.logapps");
    Config c = UserConfig();
    c.log_allowed = true;
    Open(c);
    Press(CombineId(track, 2));
    ASSERT_TRUE(Until([&] { return app_->dialog != nullptr; }, 5));
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
    EXPECT_FALSE(RepaintPending()) << "the page keeps asking for frames";
    app_->dialog.reset();
    // One more frame without the dialog, so that the page is drawn again before the next part
    // begins.
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    Pump();

    Config selected = c;
    // With an empty list every program is already recorded, and choosing "All allowed
    // applications" would change nothing. One program in the list gives the press something to
    // remove.
    selected.log_allowed_apps = {L"C:\\Apps\\browser.exe"};
    SetKept(selected);
    service_->Forget();
    app_->RequestConfig();
    ASSERT_TRUE(Until([&] { return !app_->view.config.log_allowed_apps.empty(); }, 5));
    Pump();
    Press(CombineId(track, 1));
    ASSERT_TRUE(UntilSent(1));
    EXPECT_TRUE(Kept().log_allowed_apps.empty());
    EXPECT_TRUE(Kept().log_allowed);
    EXPECT_EQ(app_->dialog, nullptr);
}

TEST_F(SettingsPage, TrackNamesTheFirstThreeAndCountsTheRest) {
    InitLanguage(L"en");
    EXPECT_EQ(pages::TrackDescription({}),
              L"Every allowed application, including Windows services and Microsoft Store apps.");
    EXPECT_EQ(pages::TrackDescription({L"C:\\A\\one.exe", L"C:\\A\\two.exe", L"C:\\A\\three.exe"}),
              L"one.exe, two.exe, three.exe");
    EXPECT_EQ(pages::TrackDescription({L"C:\\A\\one.exe", L"C:\\A\\two.exe", L"C:\\A\\three.exe", L"C:\\A\\four.exe"}),
              L"one.exe, two.exe, three.exe and 1 more");
}

TEST_F(SettingsPage, TheUpdateRowSaysEveryState) {
    InitLanguage(L"en");
    App app;
    // One object serves all cases: version, date and progress stay the same, and each case sets
    // the other four fields. The 42 % must therefore show up in the downloading text and in no
    // other.
    UpdateInfo u;
    u.latest.version = L"1.3.0";
    u.latest.date = L"2026-12-01";
    u.progress = 42;
    struct Case {
        const wchar_t* state;
        bool latest;
        const wchar_t* error;
        int64_t lastCheck;
        std::wstring text;
    } cases[] = {
        {L"checking", false, L"", 0, L"Checking for a new version\u2026"},
        {L"downloading", true, L"", 0, L"Downloading Brackmoor 1.3.0\u2026 42 %"},
        {L"verifying", true, L"", 0, L"Checking the digital signature of the installer\u2026"},
        {L"installing", true, L"", 0, L"Installing\u2026 The window closes for a moment and opens again."},
        {L"idle", false, L"", 0, L"Not checked yet."},
        {L"idle", false, L"", 133800000000000000,
         L"This is the newest version. Last check: " + FormatLocalDateTime(133800000000000000)},
        {L"available", true, L"", 0, L"Brackmoor 1.3.0 is available (2026-12-01)."},
        {L"error", false, L"", 0, L"Not checked yet."},
        {L"error", true, L"signature", 0,
         L"Brackmoor 1.3.0 is available (2026-12-01).\nThe last attempt failed: signature"},
    };
    for (const Case& c : cases) {
        u.state = c.state;
        u.hasLatest = c.latest;
        u.error = c.error;
        u.last_check = c.lastCheck;
        EXPECT_EQ(pages::UpdateStateText(app, u), c.text) << ToUtf8(c.state);
    }
    u.channel = L"test";
    EXPECT_EQ(pages::UpdateVersionLine(u), L"You have version 1.2.2 \u00b7 build 48 \u00b7 test channel");
}

// While Export's file dialog shows, the main window is disabled as Windows
// disables a modal dialog's owner: Export pressed again reaches nothing and
// no second dialog opens; afterwards the window takes input again.
TEST_F(SettingsPage, ExportPressedAgainWhileItsDialogShowsOpensNoSecondDialog) {
    using winsim::shell::FileDialogAnswer;
    Open(UserConfig());
    winsim::shell::ClearShownFileDialogs();
    auto passes = std::make_shared<int>(0);
    bool enabled = true;
    // Called again and again while the dialog shows. The first call notes whether the window is
    // enabled and presses Export a second time; the following ones hold the dialog open by giving
    // an empty answer, up to 150 calls of 10 ms or until a second dialog appears; then it is
    // cancelled.
    winsim::shell::SetFileDialogScript([&, passes](const winsim::shell::FileDialogShown&) {
        if ((*passes)++ == 0) {
            enabled = IsWindowEnabled(app_->hwnd) != FALSE;
            Press("set.export");
        }
        // Long enough for a second export's fetch and dialog to come.
        if (winsim::shell::ShownFileDialogs().size() < 2 && *passes < 150) {
            Sleep(10);
            return FileDialogAnswer{};
        }
        return FileDialogAnswer{FileDialogAnswer::Cancel, L"", true, 0};
    });
    Press("set.export");
    ASSERT_TRUE(Until([] {
        auto shown = winsim::shell::ShownFileDialogs();
        return !shown.empty() && !shown.front().open;
    }));
    // Gives a second export the time to show its dialog before the dialogs are counted.
    Settle();
    // The script refers to enabled, a local variable, so it is taken out before the test ends.
    winsim::shell::SetFileDialogScript(nullptr);
    EXPECT_EQ(winsim::shell::ShownFileDialogs().size(), 1u);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(IsWindowEnabled(app_->hwnd));
}

}  // namespace
