// The roads of settings files through the program against a stand-in
// service: export through the save dialog, import through the open dialog,
// the checks of the file with their banners, the import dialog's preview,
// arming and apply, and the restore from a backup.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/import_dialog.h"
#include "ui/dialogs/settings_file.h"
#include "ui/foundation/lang.h"

namespace {

using winsim::shell::FileDialogAnswer;
using winsim::shell::FileDialogShown;

// Compared whole, down to the full stop, by the export and the restore tests, so both roads have
// to give the same sentence when there is no service.
const wchar_t kNotAvailable[] = L"The Brackmoor service is not available.";

// The bool goes straight into action: true allows the program, false blocks it. Fields not set
// here, such as expires, keep AppEntry's defaults, so an entry is permanent unless a test gives it
// an expiry.
AppEntry Entry(const std::wstring& path, bool allow, const std::wstring& signer = L"") {
    AppEntry a;
    a.path = path;
    a.action = allow;
    a.signer = signer;
    return a;
}

// Protocol 6 is TCP. An empty ports string leaves the rule without a port limit and an empty app
// leaves it bound to no program. The previews below count such rules as allowing traffic although
// no action is set here, so they lean on Rule's defaults.
Rule AllowRule(const std::wstring& name, const std::wstring& ports, const std::wstring& app = L"") {
    Rule r;
    r.name = name;
    r.protocol = 6;
    r.remote_ports = ports;
    r.app = app;
    return r;
}

// Plays both outside parties of a settings file. The fake service answers get_config and
// set_config out of kept_, and a script answers the file dialogs. Tests change the service's side
// with Keep and Refuse, drive app_, then read the outcome through Kept, BannerIs and Dialog. Since
// an accepted set_config lands in kept_, a test can check what was sent by looking at what is
// held.
class SettingsFileTest : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        // The administrator's profile, so that the known folder answers.
        PutFile(L"C:\\Users\\Administrator\\ntuser.dat", "");
        // The list of shown dialogs outlives a single test, and several tests expect exactly one
        // entry in it.
        winsim::shell::ClearShownFileDialogs();
    }
    void TearDown() override {
        // Some scripts capture locals of the test body by reference. Those are gone by now, so the
        // script must not stay installed.
        winsim::shell::SetFileDialogScript(nullptr);
        MirrorTest::TearDown();
    }

    // A service that keeps the configuration it accepts and sends it back.
    void StartKeeping(const Config& initial) {
        // Written without the lock because the service that reads it is only created on the next
        // line. Once the handlers are installed, kept_ and refusal_ are touched under m_ only.
        kept_ = initial;
        service_ = std::make_unique<FakeService>();
        service_->Answer("get_config", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return ConfigReply(kept_);
        });
        // The request is parsed before the refusal is looked at, so a malformed configuration is
        // reported as invalid even while Refuse is in force. kept_ changes on the last step only,
        // which means a refused request leaves the held configuration as it was.
        service_->Answer("set_config", [this](const Json& request) {
            Config next;
            std::wstring error;
            if (!ConfigFromJson(request.Get("config"), next, &error))
                return ErrorReply(L"invalid configuration: " + error).Dump();
            std::lock_guard<std::mutex> g(m_);
            if (!refusal_.empty()) return ErrorReply(refusal_).Dump();
            kept_ = next;
            return std::string(R"({"ok":true,"warnings":[]})");
        });
        ASSERT_TRUE(Start());
        // Import previews compare the file with the configuration the program mirrors, so a test
        // may go on only when the first copy has arrived. A test that later calls Keep has to call
        // RequestConfig too if the view is to follow.
        ASSERT_TRUE(UntilMirrored());
    }
    Config Kept() {
        std::lock_guard<std::mutex> g(m_);
        return kept_;
    }
    void Keep(const Config& config) {
        std::lock_guard<std::mutex> g(m_);
        kept_ = config;
    }
    // Stays in force for each later set_config until an empty reason is set. get_config is not
    // affected, so an import still gets through its fetch and fails at the save.
    void Refuse(const std::wstring& reason) {
        std::lock_guard<std::mutex> g(m_);
        refusal_ = reason;
    }

    // The person at the file dialog picks this path (empty: cancels).
    static void Answer(const std::wstring& path) {
        // The path is captured by value because the script runs after this function has returned.
        // It also answers later dialogs, until another script replaces it.
        winsim::shell::SetFileDialogScript([path](const FileDialogShown&) {
            FileDialogAnswer a;
            a.kind = path.empty() ? FileDialogAnswer::Cancel : FileDialogAnswer::Choose;
            a.path = path;
            return a;
        });
    }
    // The expectations name the field that differs, and the returned bool lets the caller's
    // EXPECT_TRUE mark the line of the test. The state is read once, without waiting, so a banner
    // that comes after a service reply needs an Until first.
    bool BannerIs(uint32_t kind, const std::wstring& title, const std::wstring& text) {
        const ServiceView& v = app_->view;
        EXPECT_TRUE(v.bannerVisible);
        EXPECT_EQ(v.bannerKind, kind);
        EXPECT_EQ(v.bannerTitle, title);
        EXPECT_EQ(v.bannerText, text);
        return v.bannerVisible && v.bannerKind == kind && v.bannerTitle == title && v.bannerText == text;
    }
    // Also false while a dialog of another kind is open, which is how a test can tell that an
    // import did not take its place.
    bool ImportOpen() {
        ImportDialogView v;
        return ViewImportDialog(*app_, v);
    }
    // A fresh snapshot on each call. Fetch it again after a key, a click or a new configuration,
    // since rows, button rectangles and the busy flag belong to the moment of the call. With no
    // import dialog open it records a failure and returns an empty view.
    ImportDialogView Dialog() {
        ImportDialogView v;
        EXPECT_TRUE(ViewImportDialog(*app_, v));
        return v;
    }
    // Opens a file through the import road and waits for the dialog.
    void Open(const std::wstring& path, bool backup = false) {
        // For files that pass the checks. A refused file never opens the dialog, so the wait runs
        // out and the failure prints the banner that explains it. ASSERT macros return from the
        // function they stand in, which is why this one is void.
        app_->ImportFile(path, backup);
        ASSERT_TRUE(Until([&] { return ImportOpen(); })) << app_->view.bannerTitle << " " << app_->view.bannerText;
    }
    // Draws frames with the clock moved on (the dialog's arming counts on it).
    void Frames(uint64_t milliseconds) {
        // The clock moves before the repaint, so the frame that is drawn already sees the new
        // time. Invalidating is needed because a moved clock alone gives the window nothing to
        // paint.
        Advance(milliseconds);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
    }
    // A click on the dialog's button, as a person makes it.
    void Click(const RectF& r) {
        // A button without width has not been laid out, and a click would land on its corner.
        // Otherwise the click goes to the middle: x 100 and width 80 give 140.
        ASSERT_GT(r.w, 0);
        winsim::SendClick(app_->hwnd, static_cast<int>(r.x + r.w / 2), static_cast<int>(r.y + r.h / 2));
        Pump();
    }
    void PressImport() { Click(Dialog().importButton); }
    // The expected text of an export, with a fixed time of export. A test that compares it with a
    // written file must set the clock to the same value. The default profile is the one SetUp
    // creates.
    std::string Export(const Config& config, const std::wstring& profile = L"C:\\Users\\Administrator") {
        return MakeExportText(config, profile, 133858224000000000);
    }

    std::mutex m_;
    Config kept_;
    // Empty means that the service accepts what it is sent.
    std::wstring refusal_;
};

// ---- Export ----

TEST_F(SettingsFileTest, ExportWritesTheServicesConfigurationWhereThePersonChose) {
    Config config;
    config.apps = {Entry(L"C:\\Users\\Administrator\\AppData\\Local\\Chat\\chat.exe", true)};
    config.log_allowed_apps = {L"C:\\Users\\Administrator\\AppData\\Local\\Chat\\chat.exe"};
    StartKeeping(config);
    // The view holds an older copy: the export fetches afresh.
    Config newer = config;
    // One switch now differs between the service and the program's view. Only a fetch made by the
    // export itself can produce the text of the newer configuration that is expected below.
    newer.boot_time_filter = false;
    Keep(newer);
    // This file is never read. It is there for its folder, since the save dialog is asked for a
    // path that exists.
    PutFile(L"C:\\Exports\\keep.txt", "");
    winsim::FreezeClock(true);
    // The time of export is part of the text, so the whole-file comparison below holds only with
    // the clock stopped at the value that Export uses.
    winsim::SetClockTo(winsim::MakeFileTime(133858224000000000));
    Answer(L"C:\\Exports\\mine.json");

    app_->ExportSettings();
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    EXPECT_TRUE(BannerIs(kBannerSuccess, L"Settings exported.", L"C:\\Exports\\mine.json"));
    EXPECT_EQ(ReadHostFile(L"C:\\Exports\\mine.json"), Export(newer));
    // The literal stands for two backslashes in the file, which is how JSON writes one. The
    // program's path must therefore start with the placeholder and go on with \AppData.
    EXPECT_NE(ReadHostFile(L"C:\\Exports\\mine.json").find("%BM_USERPROFILE%\\\\AppData"), std::string::npos);

    const std::vector<FileDialogShown> shown = winsim::shell::ShownFileDialogs();
    ASSERT_EQ(shown.size(), 1u);
    const FileDialogShown& d = shown[0];
    EXPECT_TRUE(d.save);
    EXPECT_EQ(d.owner, app_->hwnd);
    EXPECT_EQ(d.title, L"Export settings");
    ASSERT_EQ(d.filters.size(), 1u);
    EXPECT_EQ(d.filters[0].first, L"Brackmoor settings (*.json)");
    EXPECT_EQ(d.filters[0].second, L"*.json");
    EXPECT_EQ(d.fileName, L"Brackmoor-settings-" + FormatLocalDateTimeShort(133858224000000000).substr(0, 10) + L".json");
    EXPECT_EQ(d.defaultExtension, L"json");
    const FILEOPENDIALOGOPTIONS want = FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST | FOS_NOREADONLYRETURN |
                                       FOS_FORCEFILESYSTEM | FOS_DONTADDTORECENT;
    // Masking first checks that each wanted flag is set while leaving the dialog free to carry
    // others.
    EXPECT_EQ(d.options & want, want);
}

TEST_F(SettingsFileTest, AChangeThatArrivesWhileTheSaveDialogIsOpenStaysOutOfTheFile) {
    StartKeeping(Config());
    const Config fetched = Kept();
    Config later = fetched;
    later.apps = {Entry(L"C:\\Later\\late.exe", true)};
    PutFile(L"C:\\Exports\\keep.txt", "");
    bool asked = false;
    // While the person looks at the dialog, another change reaches the
    // program; only then do they press Save.
    winsim::shell::SetFileDialogScript([&](const FileDialogShown&) {
        FileDialogAnswer a;
        if (!asked) {
            asked = true;
            Keep(later);
            app_->RequestConfig();
        } else if (app_->view.config == later) {
            a.kind = FileDialogAnswer::Choose;
            a.path = L"C:\\Exports\\settings.json";
        }
        return a;
    });
    winsim::FreezeClock(true);
    app_->ExportSettings();
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    // The file is read back and compared as a configuration, not as text, so the time of export
    // plays no part.
    ImportedFile file;
    std::wstring error;
    ASSERT_TRUE(ReadImportedSettings(ReadHostFile(L"C:\\Exports\\settings.json"), L"C:\\Users\\Administrator", 1, file,
                                     error));
    EXPECT_EQ(file.config, fetched);
}

TEST_F(SettingsFileTest, ExportRefusalsAndCancel) {
    // Not connected: nothing is asked, the banner says why.
    ASSERT_TRUE(Start());
    // No wait is needed: without a connection the refusal is made inside the call.
    app_->ExportSettings();
    EXPECT_TRUE(BannerIs(kBannerError, L"The settings were not exported.", kNotAvailable));
    // The first program was started without a service. It has to go before StartKeeping starts
    // another one.
    app_.reset();

    StartKeeping(Config());
    // The configuration cannot be fetched: the fetch's reason.
    service_->Answer("get_config", R"({"ok":false,"error":"access denied"})");
    app_->ExportSettings();
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    EXPECT_TRUE(BannerIs(kBannerError, L"The settings were not exported.", L"access denied"));
    // The configuration is fetched before the dialog is shown, so a failed fetch never asks the
    // person for a file name.
    EXPECT_TRUE(winsim::shell::ShownFileDialogs().empty());

    // Cancelled: no file, no banner.
    service_->Answer("get_config", [this](const Json&) { return ConfigReply(Kept()); });
    // The banner of the refused export is still up and would hide whether the cancelled one shows
    // its own.
    app_->view.bannerVisible = false;
    Answer(L"");
    app_->ExportSettings();
    // One dialog shown and no longer open means the cancel has been taken. Settle and Pump then
    // give a wrongly shown banner the time to appear before its absence is checked.
    ASSERT_TRUE(Until([&] { return winsim::shell::ShownFileDialogs().size() == 1 && !winsim::shell::ShownFileDialogs()[0].open; }));
    ASSERT_TRUE(Settle());
    Pump();
    EXPECT_FALSE(app_->view.bannerVisible);
}

TEST_F(SettingsFileTest, AnExportThatCannotBeWrittenLeavesTheOldFile) {
    StartKeeping(Config());
    PutFile(L"C:\\Locked\\settings.json", "old");
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(L"C:\\Locked", host));
    // The dialog takes the path; the folder then loses its write access.
    winsim::shell::SetFileDialogScript([&](const FileDialogShown&) {
        // Mode 0555 takes away the right to create entries in the folder. Doing it here, not
        // before the export, lets the dialog accept the path, so that the failure comes from the
        // write.
        chmod(host.c_str(), 0555);
        FileDialogAnswer a;
        a.kind = FileDialogAnswer::Choose;
        a.path = L"C:\\Locked\\settings.json";
        return a;
    });
    app_->ExportSettings();
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    // The name in the message shows the order of writing: the text goes to a .tmp file beside the
    // target first. Failing there leaves the old file untouched, as the next check confirms.
    EXPECT_TRUE(BannerIs(kBannerError, L"The settings were not exported.",
                         L"cannot create C:\\Locked\\settings.json.tmp: 0x00000005 - Access is denied."));
    EXPECT_EQ(ReadHostFile(L"C:\\Locked\\settings.json"), "old");
}

// ---- Import: the file and its checks ----

TEST_F(SettingsFileTest, TheImportDialogOfWindowsAndItsFile) {
    StartKeeping(Config());
    PutFile(L"C:\\In\\settings.json", Export(Config()));
    Answer(L"C:\\In\\settings.json");
    app_->ImportSettings();
    ASSERT_TRUE(Until([&] { return ImportOpen(); }));
    const std::vector<FileDialogShown> shown = winsim::shell::ShownFileDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].save);
    EXPECT_EQ(shown[0].title, L"Import settings");
    ASSERT_EQ(shown[0].filters.size(), 2u);
    EXPECT_EQ(shown[0].filters[0], (std::pair<std::wstring, std::wstring>{L"Brackmoor settings (*.json)", L"*.json"}));
    EXPECT_EQ(shown[0].filters[1], (std::pair<std::wstring, std::wstring>{L"All files", L"*.*"}));
    const FILEOPENDIALOGOPTIONS want = FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM | FOS_DONTADDTORECENT;
    EXPECT_EQ(shown[0].options & want, want);
    const ImportDialogView v = Dialog();
    EXPECT_EQ(v.title, L"Import settings");
    EXPECT_EQ(v.fileName, L"settings.json");
    // Choice 0 is the merge card and 1 the replace card. A file opened for import starts on merge,
    // a backup on replace.
    EXPECT_EQ(v.choice, 0);
}

TEST_F(SettingsFileTest, EachRefusalOfAFileWithItsBannerAndNothingSent) {
    StartKeeping(Config());
    const std::string good = Export(Config());
    std::string exact = good;
    // Fills the file up with spaces, which JSON ignores between tokens, until it has exactly the
    // permitted size: good.size() plus the difference to the limit. The first case adds one more
    // byte and must be refused.
    exact.insert(exact.size() - 2, kMaxImportFileSize - good.size(), ' ');
    ASSERT_EQ(exact.size(), kMaxImportFileSize);
    // 5 * 1024 * 1024 bytes still pass the size check, as the expected text shows. The parser
    // therefore meets all those open brackets and has to stop at its own depth limit.
    std::string deep(5 * 1024 * 1024, '[');
    // The two placeholder cases show why the text after it matters. With the profile
    // C:\Users\Administrator, "%BM_USERPROFILE%x.exe" would become C:\Users\Administratorx.exe, a
    // neighbour of the folder. The climbing path would resolve to C:\Windows\System32\cmd.exe. The
    // cases without a brackmoor_export member are still read as configurations and fail on their
    // own fields.
    const struct {
        const wchar_t* name;
        std::string content;  // empty name: no file
        std::wstring title;
        std::wstring text;
    } cases[] = {
        {L"over.json", exact + " ", L"The file cannot be imported.",
         L"over.json\nThe file is too large for a Brackmoor settings file (max. 5 MB)."},
        {L"words.json", "settings", L"The file cannot be imported.",
         L"words.json\nThe file is not valid JSON: unexpected character"},
        {L"deep.json", deep, L"The file cannot be imported.", L"deep.json\nThe file is not valid JSON: nesting too deep"},
        {L"newer.json", R"({"brackmoor_export":2,"config":{}})", L"The file cannot be imported.",
         L"newer.json\nUnsupported export format version."},
        {L"empty-export.json", R"({"brackmoor_export":1})", L"The file cannot be imported.",
         L"empty-export.json\nconfiguration is not a JSON object"},
        {L"types.json", R"({"apps":[{"path":"C:\\a.exe","action":"maybe"}]})", L"The file cannot be imported.",
         L"types.json\ninvalid application action: maybe"},
        {L"nul.json", R"({"apps":[{"path":"C:\\a\u0000.exe","action":"allow"}]})", L"The file cannot be imported.",
         L"nul.json\napplication #1: 'path' must not contain a NUL character"},
        {L"sibling.json", R"({"apps":[{"path":"%BM_USERPROFILE%x.exe","action":"allow"}]})",
         L"The file cannot be imported.",
         L"sibling.json\nA path continues the profile folder placeholder without a backslash: %BM_USERPROFILE%x.exe"},
        {L"climb.json", R"({"apps":[{"path":"%BM_USERPROFILE%\\..\\..\\Windows\\System32\\cmd.exe","action":"allow"}]})",
         L"The file cannot be imported.",
         L"climb.json\nA path climbs out of the profile folder: %BM_USERPROFILE%\\..\\..\\Windows\\System32\\cmd.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = std::wstring(L"C:\\In\\") + c.name;
        PutFile(path, c.content);
        // The commands of StartKeeping and the banner of the previous case are cleared, so both
        // checks below speak of this file alone.
        service_->Forget();
        app_->view.bannerVisible = false;
        app_->ImportFile(path, false);
        Pump();
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(BannerIs(kBannerError, c.title, c.text));
        EXPECT_FALSE(ImportOpen());
        EXPECT_TRUE(service_->Commands().empty()) << "nothing is asked of the service for a refused file";
    }

    // A file that cannot be read names its path and the reason.
    app_->ImportFile(L"C:\\In\\missing.json", false);
    EXPECT_TRUE(BannerIs(kBannerError, L"The file cannot be read.",
                         L"C:\\In\\missing.json\n0x00000002 - The system cannot find the file specified."));

    // Five megabytes exactly are read, and a byte-order mark is no obstacle.
    PutFile(L"C:\\In\\exact.json", exact);
    Open(L"C:\\In\\exact.json");
    // Closes the dialog without a click. The Pump lets the program drop it, which must happen
    // before the next Open, because an import is turned away while a dialog is up.
    app_->dialog->closed = true;
    Pump();
    PutFile(L"C:\\In\\marked.json", "\xEF\xBB\xBF" + good);
    Open(L"C:\\In\\marked.json");
}

TEST_F(SettingsFileTest, AnotherOpenDialogComesFirst) {
    StartKeeping(Config());
    PutFile(L"C:\\In\\settings.json", Export(Config()));
    app_->OpenDialog(std::make_unique<ProbeDialog>(nullptr));
    // The file itself is valid, so the open probe dialog is the only reason left for turning it
    // away.
    app_->ImportFile(L"C:\\In\\settings.json", false);
    EXPECT_TRUE(BannerIs(kBannerInfo, L"Close the open dialog first.", L""));
    EXPECT_TRUE(app_->view.bannerAutoHide);
    EXPECT_FALSE(ImportOpen());
}

// ---- The preview and the apply ----

TEST_F(SettingsFileTest, ThePreviewOfAMergeAndOfAReplace) {
    Config current;
    current.rules.clear();
    current.apps = {Entry(L"C:\\Known\\a.exe", true), Entry(L"C:\\Known\\blocked.exe", false),
                    Entry(L"C:\\Only\\here.exe", true)};
    current.rules = {AllowRule(L"Mail", L"25")};
    StartKeeping(current);

    Config file = current;
    file.apps = {Entry(L"C:\\Known\\a.exe", true), Entry(L"C:\\Known\\blocked.exe", true),
                 Entry(L"C:\\New\\signed.exe", true, L"Vendor"), Entry(L"C:\\New\\unsigned.exe", true)};
    file.rules = {AllowRule(L"Mail", L"25"), AllowRule(L"Everything", L""), AllowRule(L"Web", L"443", L"C:\\New\\unsigned.exe")};
    file.boot_time_filter = false;
    PutFile(L"C:\\In\\file.json", Export(file));
    Open(L"C:\\In\\file.json");

    ImportDialogView v = Dialog();
    EXPECT_EQ(v.source, L"Exported " + FormatLocalDateTimeShort(133858224000000000) + L" \u00b7 Brackmoor 1.2.2");
    // Of the file's four programs, a.exe and blocked.exe are known and two are new. Of its three
    // rules, Mail is known and two are new. That gives 2 and 2 added, and 3 items already there.
    EXPECT_EQ(v.mergeSummary, L"Adds 2 applications and 2 rules; you already have 3 items.");
    // blocked.exe is allowed in the file but missing here: a merge does not lift a block the
    // person has set. The other direction does apply, as the arming test shows with a program that
    // the file blocks.
    EXPECT_EQ(v.network, L"2 applications get network access; 2 new rules allow network traffic:");
    // The order is checked as well: the rule tied to no program or port comes first, then the
    // unsigned program before the signed one, and last the rule limited to a program and a port.
    EXPECT_EQ(v.rows, (std::vector<std::wstring>{L"rule:Everything", L"C:\\New\\unsigned.exe",
                                                 L"C:\\New\\signed.exe", L"rule:Web"}));
    EXPECT_EQ(v.replaceSummary, L"In the file: 4 allowed applications, 0 blocked, 3 active rules.");
    // Only C:\Only\here.exe is in the current list and not in the file.
    EXPECT_EQ(v.replaceWarning, L"1 application from your list is not in the file and will be removed.");
    ASSERT_EQ(v.changes.size(), 1u);
    EXPECT_EQ(v.changes[0].text, L"Boot-time protection: off");
    EXPECT_TRUE(v.changes[0].weakens);

    // Choosing the replace card by keyboard changes the list at once: the
    // blocked program would be allowed too.
    winsim::SendKeyPress(app_->hwnd, VK_TAB);  // from Cancel round to the merge card
    Pump();
    winsim::SendKeyPress(app_->hwnd, VK_DOWN);
    Pump();
    v = Dialog();
    EXPECT_EQ(v.choice, 1);
    // A replace takes the file's entry for blocked.exe as it stands, so that program joins the
    // list and the count goes from 2 to 3.
    EXPECT_EQ(v.rows, (std::vector<std::wstring>{L"rule:Everything", L"C:\\Known\\blocked.exe", L"C:\\New\\unsigned.exe",
                                                 L"C:\\New\\signed.exe", L"rule:Web"}));
    EXPECT_EQ(v.network, L"3 applications get network access; 2 new rules allow network traffic:");

    // A new configuration from the service changes the preview.
    Config changed = current;
    // The service now allows unsigned.exe already, so importing it would give nothing new and its
    // row has to go. blocked.exe stays listed, which shows that the replace choice survived the
    // refresh.
    changed.apps.push_back(Entry(L"C:\\New\\unsigned.exe", true));
    Keep(changed);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    Pump();
    v = Dialog();
    EXPECT_EQ(v.rows, (std::vector<std::wstring>{L"rule:Everything", L"C:\\Known\\blocked.exe", L"C:\\New\\signed.exe",
                                                 L"rule:Web"}));
}

// Rules of the file whose name the configuration has are listed by the name
// the merge adds them under, and added under it: one " (import)" where that
// is free, numbered copies beyond.
TEST_F(SettingsFileTest, NewRulesAreListedByTheNameTheMergeGivesThem) {
    Config current;
    current.rules = {AllowRule(L"DNS", L"53")};
    StartKeeping(current);
    Config file;
    file.rules = {AllowRule(L"dns", L"5353"), AllowRule(L"DNS", L"853"), AllowRule(L"Dns", L"443"),
                  AllowRule(L"Web", L"80")};
    PutFile(L"C:\\In\\file.json", Export(file));
    Open(L"C:\\In\\file.json");
    // Names are compared without regard to case. "dns" meets the existing "DNS" and becomes "dns
    // (import)". "DNS (import)" is then taken as well, so the next gets 2 and the third 3. Each
    // keeps its own spelling, and "Web" is free and stays as it is.
    const std::vector<std::wstring> listed{L"rule:dns (import)", L"rule:DNS (import 2)", L"rule:Dns (import 3)",
                                           L"rule:Web"};
    EXPECT_EQ(Dialog().rows, listed);

    Frames(1100);
    PressImport();
    ASSERT_TRUE(Until([&] { return !ImportOpen(); }));
    ASSERT_TRUE(Settle());
    std::vector<std::wstring> added;
    // The port tells the rules apart: 53 belongs only to the rule that was there before. What
    // remains must match the preview in names and in order.
    for (const Rule& r : Kept().rules)
        if (r.remote_ports != L"53") added.push_back(L"rule:" + r.name);
    EXPECT_EQ(added, listed);
}

TEST_F(SettingsFileTest, ImportArmsAfterASecondAndMergesWhatTheServiceHoldsThen) {
    Config current;
    current.apps = {Entry(L"C:\\Known\\a.exe", true)};
    StartKeeping(current);
    Config file = current;
    file.apps = {Entry(L"C:\\Known\\a.exe", false), Entry(L"C:\\New\\b.exe", true),
                 Entry(L"C:\\New\\hour.exe", true)};
    file.apps[2].expires = 133858224000000000;
    PutFile(L"C:\\In\\file.json", Export(file));
    Open(L"C:\\In\\file.json");

    // Within the first second a click on Import does nothing.
    Frames(500);
    // From here the counts cover the early click only. An apply begins by fetching the
    // configuration, so a get_config count of zero shows that the click did not even start one.
    service_->Forget();
    PressImport();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);
    EXPECT_EQ(service_->Count("get_config"), 0u);
    ASSERT_TRUE(ImportOpen());
    EXPECT_FALSE(Dialog().busy);

    // Meanwhile another change reached the service; the merge starts from it.
    Config meanwhile = Kept();
    meanwhile.apps.push_back(Entry(L"C:\\Other\\c.exe", true));
    Keep(meanwhile);
    // 500 and 600 milliseconds make 1100, just past the second that the button needs.
    Frames(600);
    PressImport();
    ASSERT_TRUE(Until([&] { return !ImportOpen(); }));
    ASSERT_TRUE(Settle());
    const Config sent = Kept();
    // Known programs keep their place and new ones go to the end: a.exe, then c.exe from the
    // meanwhile change, then b.exe. Without a fetch at the moment of the click, c.exe would be
    // lost.
    ASSERT_EQ(sent.apps.size(), 3u);
    EXPECT_FALSE(sent.apps[0].action);  // blocked as in the file
    EXPECT_EQ(sent.apps[1].path, L"C:\\Other\\c.exe");
    EXPECT_EQ(sent.apps[2].path, L"C:\\New\\b.exe");  // the hour's permission never arrives
    EXPECT_TRUE(BannerIs(kBannerSuccess, L"Settings imported: new applications and rules were added.", L""));
}

TEST_F(SettingsFileTest, NothingToImportClosesWithoutSending) {
    Config current;
    current.apps = {Entry(L"C:\\Known\\a.exe", true)};
    StartKeeping(current);
    PutFile(L"C:\\In\\same.json", Export(current));
    Open(L"C:\\In\\same.json");
    EXPECT_EQ(Dialog().network, L"No application gets new network access.");
    EXPECT_EQ(Dialog().mergeSummary, L"Nothing new \u2014 you already have everything from this file.");
    Frames(1100);
    PressImport();
    ASSERT_TRUE(Until([&] { return !ImportOpen(); }));
    EXPECT_TRUE(BannerIs(kBannerInfo, L"Nothing to import.", L"You already have everything from this file."));
    // Nothing was forgotten since the start, so the service has not received a single set_config
    // in the whole test.
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(SettingsFileTest, ABackupReplacesEverythingWithProtectionKeptOn) {
    Config current;
    current.apps = {Entry(L"C:\\Known\\a.exe", true)};
    StartKeeping(current);
    Config backup;
    // Both protections are off in the backup, and they are treated differently: enabled is forced
    // back on, while boot_time_filter is taken over as saved.
    backup.enabled = false;
    backup.boot_time_filter = false;
    backup.apps = {Entry(L"C:\\Old\\b.exe", true)};
    ModuleEntry module;
    module.id = L"lan-messages";
    module.enabled = true;
    // Even with a grant in the file the module arrives switched off, since the approval has to be
    // given again on its page.
    module.grant = L"g";
    backup.modules = {module};
    std::wstring error;
    PutFile(L"C:\\In\\keep.txt", "");
    // A backup is a saved configuration and not an export, so it is written by SaveConfigFile
    // instead of through Export.
    ASSERT_TRUE(SaveConfigFile(L"C:\\In\\config-20250307-120000.json", backup, error));
    Open(L"C:\\In\\config-20250307-120000.json", true);
    ImportDialogView v = Dialog();
    EXPECT_EQ(v.title, L"Restore from backup");
    EXPECT_EQ(v.choice, 1);
    // Only the start is compared, because the rest depends on a time that this test does not fix.
    EXPECT_EQ(v.source.substr(0, 6), L"Saved ");
    EXPECT_EQ(v.approval, L"Stays off until you approve it on the module's page: LAN Chat");

    Frames(1100);
    PressImport();
    ASSERT_TRUE(Until([&] { return !ImportOpen(); }));
    ASSERT_TRUE(Settle());
    const Config sent = Kept();
    EXPECT_TRUE(sent.enabled);
    EXPECT_FALSE(sent.boot_time_filter);
    EXPECT_EQ(sent.apps, backup.apps);
    ASSERT_EQ(sent.modules.size(), 1u);
    EXPECT_FALSE(sent.modules[0].enabled);
    EXPECT_TRUE(BannerIs(kBannerSuccess, L"Settings imported: the configuration was replaced.", L""));
}

TEST_F(SettingsFileTest, ARefusedImportKeepsTheDialogWithTheReason) {
    StartKeeping(Config());
    Config file;
    file.apps = {Entry(L"C:\\New\\b.exe", true)};
    PutFile(L"C:\\In\\file.json", Export(file));
    Open(L"C:\\In\\file.json");
    Frames(1100);
    // Set after the preview is open. The fetch of the apply still succeeds, and the refusal meets
    // the save.
    Refuse(L"the disk is full");
    PressImport();
    ASSERT_TRUE(Until([&] { return !Dialog().busy && !Dialog().error.empty(); }));
    EXPECT_EQ(Dialog().error, L"Not saved: Nothing was changed \u2014 the previous settings are still in effect.\nthe disk is full");

    // A fetch that fails on Import says so in the dialog.
    service_->Answer("get_config", R"({"ok":false,"error":"pipe broken"})");
    PressImport();
    // The error of the first attempt may still be showing, so the wait looks for a word that only
    // the new one contains.
    ASSERT_TRUE(Until([&] { return !Dialog().busy && Dialog().error.find(L"pipe") != std::wstring::npos; }));
    EXPECT_EQ(Dialog().error, L"Could not read the current settings: pipe broken");

    // Escape while an apply is in flight does nothing; after it, it closes.
    service_->Answer("get_config", [this](const Json&) { return ConfigReply(Kept()); });
    // The held reply stops the apply at its first step, which keeps the dialog busy for as long as
    // the Escape is being tested.
    service_->Hold("get_config");
    PressImport();
    Pump();
    EXPECT_TRUE(Dialog().busy);
    winsim::SendKeyPress(app_->hwnd, VK_ESCAPE);
    Pump();
    EXPECT_TRUE(ImportOpen());
    // The refusal is still in force, so the released apply fails at the save and the dialog stays
    // open. Had it been accepted, the dialog would have closed by itself and left nothing for the
    // second Escape.
    service_->Release();
    ASSERT_TRUE(Until([&] { return !Dialog().busy; }));
    winsim::SendKeyPress(app_->hwnd, VK_ESCAPE);
    Pump();
    EXPECT_FALSE(ImportOpen());
}

TEST_F(SettingsFileTest, EnterOnlyEverPressesCancel) {
    StartKeeping(Config());
    Config file;
    file.apps = {Entry(L"C:\\New\\b.exe", true)};
    PutFile(L"C:\\In\\file.json", Export(file));
    Open(L"C:\\In\\file.json");
    // The button is armed first. Otherwise the missing effect of Enter on Import could come from
    // the arming delay.
    Frames(1100);
    // On a card, Enter does nothing.
    winsim::SendKeyPress(app_->hwnd, VK_TAB);
    Pump();
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    Pump();
    EXPECT_TRUE(ImportOpen());
    EXPECT_EQ(service_->Count("set_config"), 0u);
    // On Import, Enter does nothing either.
    winsim::SendKeyPress(app_->hwnd, VK_TAB, false, true);  // back to Cancel
    Pump();
    winsim::SendKeyPress(app_->hwnd, VK_TAB, false, true);  // to Import
    Pump();
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    Pump();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u);
    // On Cancel it closes.
    winsim::SendKeyPress(app_->hwnd, VK_TAB);
    Pump();
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    Pump();
    EXPECT_FALSE(ImportOpen());
}

TEST_F(SettingsFileTest, ExportedByOneAdministratorImportedByAnother) {
    // Anna's programs, rules and recorded programs live in her profile.
    const std::wstring chat = L"\\AppData\\Local\\Chat\\chat.exe";
    Config annas;
    // Anna2 begins with the same letters as Anna's folder but is another folder. A plain prefix
    // comparison would turn it into the placeholder followed by "2\other.exe".
    annas.apps = {Entry(L"C:\\Users\\Anna" + chat, true), Entry(L"C:\\Users\\Anna2\\other.exe", true)};
    annas.rules.push_back(AllowRule(L"Chat calls", L"3478", L"C:\\Users\\Anna" + chat));
    annas.log_allowed_apps = {L"C:\\Users\\Anna" + chat};
    StartKeeping(annas);
    PutFile(L"C:\\Users\\Anna\\ntuser.dat", "");
    PutFile(L"C:\\Users\\Bo\\ntuser.dat", "");
    PutFile(L"C:\\Share\\keep.txt", "");
    winsim::Identity anna{winsim::Account::Administrator, L"Anna", L"S-1-5-21-1-2-3-1001", true};
    winsim::Identity bo{winsim::Account::Administrator, L"Bo", L"S-1-5-21-1-2-3-1002", true};

    // The profile folder comes from the current identity, so it is switched before the export and
    // again before the import.
    winsim::SetIdentityForTesting(&anna);
    Answer(L"C:\\Share\\settings.json");
    app_->ExportSettings();
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    ASSERT_EQ(app_->view.bannerKind, kBannerSuccess) << app_->view.bannerText;
    const std::string text = ReadHostFile(L"C:\\Share\\settings.json");
    // The backslashes after the name matter: without them the search would also hit Anna2, whose
    // path rightly stays in the file.
    EXPECT_EQ(text.find("Users\\\\Anna\\\\"), std::string::npos) << "no path of Anna's profile is left in the file";

    // Bo, on his computer with nothing of Anna's, takes everything.
    winsim::SetIdentityForTesting(&bo);
    // An empty configuration stands for Bo's computer. The view is brought up to date before the
    // file is opened, or the preview would still compare with Anna's.
    Keep(Config());
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    Pump();
    Open(L"C:\\Share\\settings.json");
    Frames(1100);
    PressImport();
    ASSERT_TRUE(Until([&] { return !ImportOpen(); }));
    ASSERT_TRUE(Settle());
    const Config got = Kept();
    ASSERT_EQ(got.apps.size(), 2u);
    EXPECT_EQ(got.apps[0].path, L"C:\\Users\\Bo" + chat);
    EXPECT_EQ(got.apps[1].path, L"C:\\Users\\Anna2\\other.exe");  // not in Anna's profile, so kept as it was
    bool ruleFound = false;
    // Searched by name, not by position, so rules that a default configuration may bring along do
    // not disturb the check.
    for (const Rule& r : got.rules)
        if (r.name == L"Chat calls") {
            ruleFound = true;
            EXPECT_EQ(r.app, L"C:\\Users\\Bo" + chat);
        }
    EXPECT_TRUE(ruleFound);
    // A merge keeps Bo's switches and lists; a replace takes the recorded
    // programs, in his profile.
    EXPECT_TRUE(got.log_allowed_apps.empty());
    Open(L"C:\\Share\\settings.json");
    // The second pass chooses the replace card, Tab to the cards and Down to the second one,
    // because a merge leaves log_allowed_apps alone.
    winsim::SendKeyPress(app_->hwnd, VK_TAB);
    Pump();
    winsim::SendKeyPress(app_->hwnd, VK_DOWN);
    Pump();
    Frames(1100);
    PressImport();
    ASSERT_TRUE(Until([&] { return !ImportOpen(); }));
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Kept().log_allowed_apps, (std::vector<std::wstring>{L"C:\\Users\\Bo" + chat}));
    // anna and bo are locals that were handed over by address, so the fixture's own identity goes
    // back in before they end.
    winsim::SetIdentityForTesting(&admin_);
}

// ---- Restore from backup ----

TEST_F(SettingsFileTest, RestoreOpensAtTheBackupsWithReplaceChosen) {
    // No backups folder: the information, connected or not.
    ASSERT_TRUE(Start());
    app_->RestoreFromBackup();
    EXPECT_TRUE(BannerIs(kBannerInfo, L"There are no backups yet.",
                         L"Brackmoor saves the previous version the next time you change the settings."));
    EXPECT_TRUE(app_->view.bannerAutoHide);
    // A folder, but no service.
    Config backup;
    backup.apps = {Entry(L"C:\\Old\\b.exe", true)};
    std::wstring error;
    // The data folder may exist already, but the backups folder may not: creating it must succeed,
    // which confirms that the first banner was about a missing folder.
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CreateDirectoryW((DataDir() + L"\\backups").c_str(), nullptr));
    // Still not connected, yet the banner is another one: the folder is looked for before the
    // service.
    app_->RestoreFromBackup();
    EXPECT_TRUE(BannerIs(kBannerError, L"The file cannot be imported.", kNotAvailable));
    app_.reset();

    StartKeeping(Config());
    // An empty folder still opens the dialog there; cancelling does nothing.
    Answer(L"");
    app_->RestoreFromBackup();
    ASSERT_TRUE(Until([&] { return winsim::shell::ShownFileDialogs().size() == 1 && !winsim::shell::ShownFileDialogs()[0].open; }));
    const FileDialogShown d = winsim::shell::ShownFileDialogs()[0];
    EXPECT_FALSE(d.save);
    EXPECT_EQ(d.title, L"Choose a backup");
    EXPECT_TRUE(EqualsNoCase(d.folder, DataDir() + L"\\backups")) << d.folder;
    ASSERT_EQ(d.filters.size(), 2u);
    EXPECT_EQ(d.filters[0], (std::pair<std::wstring, std::wstring>{L"Brackmoor backups (config-*.json)", L"config-*.json"}));
    EXPECT_EQ(d.filters[1], (std::pair<std::wstring, std::wstring>{L"All files", L"*.*"}));
    EXPECT_FALSE(ImportOpen());

    // A file that is no configuration, through "All files": the import's banner.
    PutFile(DataDir() + L"\\backups\\notes.txt", "hello");
    Answer(DataDir() + L"\\backups\\notes.txt");
    app_->RestoreFromBackup();
    // Waits for the error kind and not just for a banner, so one of another kind would not end the
    // wait early.
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible && app_->view.bannerKind == kBannerError; }));
    EXPECT_TRUE(BannerIs(kBannerError, L"The file cannot be imported.",
                         L"notes.txt\nThe file is not valid JSON: unexpected character"));

    const std::wstring path = DataDir() + L"\\backups\\config-20250307-120000.json";
    ASSERT_TRUE(SaveConfigFile(path, backup, error));
    Answer(path);
    app_->RestoreFromBackup();
    ASSERT_TRUE(Until([&] { return ImportOpen(); }));
    const ImportDialogView v = Dialog();
    EXPECT_EQ(v.title, L"Restore from backup");
    EXPECT_EQ(v.choice, 1);
    EXPECT_EQ(v.fileName, L"config-20250307-120000.json");
}

}  // namespace
