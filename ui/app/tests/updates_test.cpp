// Updates through a stand-in service whose statuses the test writes: the
// toast for a new version once per build, a check the user asked for and
// each of its outcomes, the confirmed installation with its request, its
// refusal and its failure, the result after the service restarted the
// program, and the one-time notice about automatic checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "ui/app/popups.h"
#include "ui/app/splash.h"
#include "ui/app/tests/support/action_harness.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

std::string Update(const std::string& members) {
    return R"({"ok":true,"version":"1.2.2","build":"1202","enabled":true,"filters":42,"update":{)" + members + "}}";
}

std::string Latest(int build, const std::string& notesEn = "Faster start.", const std::string& notesSk = "") {
    return R"("latest":{"version":"1.3.0","build":)" + std::to_string(build) +
           R"(,"date":"2026-12-01","size":2621440,"notes_en":")" + notesEn + R"(","notes_sk":")" + notesSk + R"("})";
}

class Updates : public ActionTest {
protected:
    void SetUp() override {
        ActionTest::SetUp();
        PutDword(L"SetupDone", 1);
        PutDword(L"UpdatesNoticeShown", 1);
        PutDword(L"StoreNotice102", 1);
    }
    void TearDown() override {
        InitLanguage(L"en");
        ActionTest::TearDown();
        if (progressCopyEnvironment_) {
            unsetenv("GTEST_FILTER");
            unsetenv("BM_TEST_PROGRESS_RECORD");
        }
    }
    bool progressCopyEnvironment_ = false;
    void Begin(const Options& options = Options()) {
        Config c;
        c.updates_auto_check = true;
        c.apps.push_back(AppEntry());
        c.apps.back().path = L"C:\\Apps\\a.exe";
        service_ = std::make_unique<FakeService>();
        service_->Answer("status", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return status_;
        });
        service_->Answer("get_config", ConfigReply(c));
        ASSERT_TRUE(Start(options));
        ASSERT_TRUE(UntilMirrored());
        ASSERT_TRUE(Settle());
    }
    void Status(const std::string& reply) {
        std::lock_guard<std::mutex> g(m_);
        status_ = reply;
    }
    // The service's status now, through the App's own request.
    void Poll(const std::string& reply) {
        Status(reply);
        app_->RequestStatus();
        ASSERT_TRUE(Settle());
    }
    void NoBanner() {
        app_->view.bannerVisible = false;
        app_->view.bannerTitle.clear();
        app_->view.bannerText.clear();
    }
    void ExpectBanner(uint32_t kind, const std::wstring& title, const std::wstring& text, bool autoHide) {
        EXPECT_TRUE(app_->view.bannerVisible);
        EXPECT_EQ(app_->view.bannerKind, kind);
        EXPECT_EQ(app_->view.bannerTitle, title);
        EXPECT_EQ(app_->view.bannerText, text);
        EXPECT_EQ(app_->view.bannerAutoHide, autoHide);
    }
    bool ToastUp() { return app_->toast && IsWindowVisible(app_->toast->hwnd); }
    void HideToast() { ShowWindow(app_->toast->hwnd, SW_HIDE); }
    DWORD Notified() {
        DWORD v = 0;
        return GetDword(L"UpdateNotifiedBuild", v) ? v : 0;
    }

    std::mutex m_;
    std::string status_ = Update(R"("state":"idle","last_check":100)");
};

// The notes in the toast: whole up to 160 characters, else cut to 157 and
// three dots; the Slovak notes for a Slovak interface unless empty.
TEST_F(Updates, TheToastForANewVersionCarriesItsNotes) {
    struct Case {
        const wchar_t* language;
        std::string en, sk;
        std::wstring notes;  // the toast's first line; empty: none
    };
    const std::string exact(160, 'n'), longer(161, 'n');
    const Case cases[] = {
        {L"en", exact, "", std::wstring(160, L'n')},
        {L"en", longer, "", std::wstring(157, L'n') + L"..."},
        {L"en", "", "", L""},
        {L"sk", "English notes", "", L"English notes"},
        {L"sk", "English notes", "Rychlejsi start", L"Rychlejsi start"},
        {L"de", "English notes", "Rychlejsi start", L"English notes"},
    };
    Begin();
    int build = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.notes) + " " + winsim::Narrow(c.language));
        InitLanguage(c.language);
        HideToast();
        Poll(Update(R"("state":"available","last_check":100,)" + Latest(++build, c.en, c.sk)));
        ASSERT_TRUE(ToastUp());
        EXPECT_EQ(app_->toast->title, TranslateFormat(L"Brackmoor %s is available", L"1.3.0"));
        const std::wstring advice = Translate(L"Install it on the Overview when it suits you.");
        EXPECT_EQ(app_->toast->body, c.notes.empty() ? advice : c.notes + L"\n" + advice);
        EXPECT_EQ(app_->toast->detail, ProgramPath());
        EXPECT_EQ(app_->toast->kind, kToastUpdate);
        EXPECT_EQ(Notified(), static_cast<DWORD>(build));
        EXPECT_EQ(app_->UpdateNotes(), c.sk.empty() || std::wstring(c.language) != L"sk" ? FromUtf8(c.en)
                                                                                         : FromUtf8(c.sk));
    }
    // Its badge is the accent's round mark of a download, not the green
    // one of something done.
    winsim::SetPixelsDrawn(true);
    InvalidateRect(app_->toast->hwnd, nullptr, FALSE);
    UpdateWindow(app_->toast->hwnd);
    winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(app_->toast->hwnd, image));
    const float scale = static_cast<float>(image.width) / kToastWidth;
    const uint32_t badge = image.At(static_cast<int>(42 * scale), static_cast<int>(50 * scale));
    const D2D1_COLOR_F want = app_->themePalette.accent;
    EXPECT_NEAR(static_cast<int>((badge >> 16) & 0xFF), static_cast<int>(want.r * 255), 24);
    EXPECT_NEAR(static_cast<int>((badge >> 8) & 0xFF), static_cast<int>(want.g * 255), 24);
    EXPECT_NEAR(static_cast<int>(badge & 0xFF), static_cast<int>(want.b * 255), 24);
}

// Once per build for this user: not again for the same build, nor for an
// older one; a chat message's toast holds it back until it can be shown.
TEST_F(Updates, TheToastComesOncePerBuild) {
    Begin();
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(50)));
    ASSERT_TRUE(ToastUp());
    EXPECT_EQ(Notified(), 50u);

    HideToast();
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(50)));
    EXPECT_FALSE(ToastUp()) << "the same build";
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(49)));
    EXPECT_FALSE(ToastUp()) << "an older build";
    EXPECT_EQ(Notified(), 50u);

    // A conversation's message waits for its reader in the toast.
    ASSERT_TRUE(app_->toast->Show(L"Alice", L"hello", L"", kToastChat, nullptr));
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(51)));
    EXPECT_EQ(app_->toast->kind, kToastChat);
    EXPECT_EQ(Notified(), 50u) << "not shown, so not counted";
    HideToast();
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(51)));
    ASSERT_TRUE(ToastUp());
    EXPECT_EQ(app_->toast->kind, kToastUpdate);
    EXPECT_EQ(Notified(), 51u);

    // Its click brings the Overview to the front with the offer to install.
    app_->installNoticeClosed = true;
    app_->SetPage(kPageRules);
    ShowWindow(app_->hwnd, SW_MINIMIZE);
    ASSERT_TRUE(app_->toast->action);
    app_->toast->action();
    EXPECT_FALSE(app_->installNoticeClosed);
    EXPECT_EQ(app_->page, kPageOverview);
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    EXPECT_FALSE(IsIconic(app_->hwnd));

    // A status without its update part changes nothing.
    HideToast();
    Poll(R"({"ok":true,"version":"1.2.2","enabled":true})");
    EXPECT_FALSE(ToastUp());
}

TEST_F(Updates, ARequestedCheckReportsItsOutcomeOnce) {
    struct Case {
        const char* name;
        std::string after;   // the update part once the service finished
        uint64_t wait;       // machine time before that status
        uint32_t kind;
        std::wstring title, text;
        bool autoHide;
    };
    const Case cases[] = {
        {"up to date", R"("state":"idle","last_check":200)", 0, kBannerSuccess, L"Brackmoor is up to date.",
         L"You have the newest version 1.2.2.", true},
        {"a new version", R"("state":"available","last_check":200,)" + Latest(40), 0, kBannerInfo,
         L"Brackmoor 1.3.0 is available", L"Faster start.", false},
        {"failed", R"("state":"error","error":"http 503","last_check":100)", 0, kBannerError,
         L"Could not check for updates.", L"http 503", false},
        {"no new check for a minute", R"("state":"idle","last_check":100)", 60001, kBannerError,
         L"Could not check for updates.", L"The Brackmoor service did not answer.", false},
    };
    PutDword(L"UpdateNotifiedBuild", 1000);  // no toast in the way
    Begin();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Poll(Update(R"("state":"idle","last_check":100)"));
        NoBanner();
        service_->Forget();
        Status(Update(R"("state":"checking","last_check":100)"));
        app_->CheckUpdateNow();
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(Settle());
        EXPECT_EQ(service_->Count("check_update"), 1u);
        EXPECT_GE(service_->Count("status"), 1u) << "asked after the reply";
        EXPECT_TRUE(app_->updateCheckBusy);
        EXPECT_FALSE(app_->view.bannerVisible) << "still checking";
        // Busy for longer than a minute: still nothing.
        Advance(61000);
        Poll(Update(R"("state":"checking","last_check":100)"));
        EXPECT_TRUE(app_->updateCheckBusy);
        EXPECT_FALSE(app_->view.bannerVisible);

        app_->updateCheckTick = GetTickCount64();
        Advance(c.wait);
        Poll(Update(c.after));
        EXPECT_FALSE(app_->updateCheckBusy);
        ExpectBanner(c.kind, c.title, c.text, c.autoHide);
        NoBanner();
        Poll(Update(c.after));
        EXPECT_FALSE(app_->view.bannerVisible) << "reported once";
    }

    // Unchanged and idle within the minute: not yet.
    Poll(Update(R"("state":"idle","last_check":100)"));
    app_->CheckUpdateNow();
    ASSERT_TRUE(Settle());
    Advance(59000);
    Poll(Update(R"("state":"idle","last_check":100)"));
    EXPECT_TRUE(app_->updateCheckBusy);
    // A status without its update part changes nothing either, also past
    // the minute (the tick asks for statuses meanwhile).
    Status(R"({"ok":true,"version":"1.2.2","enabled":true})");
    Advance(2000);
    Poll(R"({"ok":true,"version":"1.2.2","enabled":true})");
    EXPECT_TRUE(app_->updateCheckBusy);
    EXPECT_FALSE(app_->view.bannerVisible);
}

// A refused check ends at once with the service's reason, and the status
// is asked for all the same; a busy service is not asked to check.
TEST_F(Updates, ARefusedCheckSaysWhyAndTheStatusIsAskedAnyway) {
    Begin();
    struct Case {
        std::string reply;
        std::wstring text;
    };
    const Case cases[] = {
        {R"({"ok":false,"error":"a check is already running"})", L"a check is already running"},
        {R"({"ok":false})", L"unknown error"},
    };
    for (const auto& c : cases) {
        service_->Answer("check_update", c.reply);
        service_->Forget();
        NoBanner();
        app_->CheckUpdateNow();
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(Settle());
        EXPECT_FALSE(app_->updateCheckBusy);
        ExpectBanner(kBannerError, L"Could not check for updates.", c.text, false);
        EXPECT_EQ(service_->Count("status"), 1u);
    }

    Poll(Update(R"("state":"downloading","progress":10,"last_check":100,)" + Latest(40)));
    service_->Forget();
    app_->CheckUpdateNow();
    app_->InstallUpdate();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("check_update"), 0u);
    EXPECT_FALSE(app_->updateCheckBusy);
    EXPECT_EQ(app_->dialog, nullptr) << "no installation while one runs";
}

TEST_F(Updates, TheInstallationIsConfirmedAndAskedForWithTheSessionAndLanguage) {
    Begin();
    app_->InstallUpdate();
    EXPECT_EQ(Confirmation(), nullptr) << "nothing offered";

    PutDword(L"UpdateNotifiedBuild", 1000);
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(40, "Faster start.")));
    // The window that shows the progress cannot be placed: the
    // installation goes on without it.
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
    PutFile(UpdateProgressFolder(), "in the way");
    InitLanguage(L"pt-BR");
    app_->InstallUpdate();
    const ConfirmSpec* spec = Confirmation();
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->title, TranslateFormat(L"Install Brackmoor %s?", L"1.3.0"));
    EXPECT_NE(spec->text.find(L"(2,5 MB)") == std::wstring::npos ? spec->text.find(L"(2.5 MB)")
                                                                  : spec->text.find(L"(2,5 MB)"),
              std::wstring::npos)
        << winsim::Narrow(spec->text);
    EXPECT_NE(spec->text.find(L"\n\n" + TranslateFormat(L"What is new: %s", L"Faster start.")), std::wstring::npos);
    EXPECT_EQ(spec->confirmText, Translate(L"Install"));
    EXPECT_EQ(spec->glyph, 0xE896);
    EXPECT_FALSE(spec->danger);
    EXPECT_EQ(spec->confirmDelay, 0u);

    service_->Forget();
    AnswerConfirmation(0);
    ASSERT_TRUE(Settle());
    Json sent = service_->Last("install_update");
    ASSERT_EQ(sent.kind, Json::Object);
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    EXPECT_EQ(sent.Get("session").AsInt64Plain(), static_cast<int64_t>(session));
    EXPECT_EQ(sent.Get("lang").stringValue, std::string_view("pt-BR"));
    EXPECT_TRUE(app_->installBusy);
    EXPECT_GE(service_->Count("status"), 1u);
    EXPECT_FALSE(app_->view.bannerVisible);
}

// The question before the installation keeps the signer's name on one line
// in every language, at 100 % and at 150 %.
TEST_F(Updates, TheInstallQuestionNeverBreaksTheSignersName) {
    Begin();
    PutDword(L"UpdateNotifiedBuild", 1000);
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(40, "Faster start.")));
    for (size_t language = 0; language < LanguageTable().size(); ++language) {
        const std::wstring code = LanguageTable()[language].code;
        SCOPED_TRACE(winsim::Narrow(code));
        InitLanguage(code.c_str());
        app_->InstallUpdate();
        ASSERT_NE(Confirmation(), nullptr);
        RecordDrawnTexts(true);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);
        std::vector<DrawnText> drawn = TakeDrawnTexts();
        RecordDrawnTexts(false);
        bool found = false;
        for (const DrawnText& d : drawn) {
            if (!d.wrap) continue;
            std::wstring all;
            for (const std::wstring& line : d.lines) all += line + L"|";
            if (all.find(L"KORVELLAN") == std::wstring::npos) continue;
            found = true;
            EXPECT_NE(all.find(L"KORVELLAN s. r. o."), std::wstring::npos) << winsim::Narrow(all);
        }
        EXPECT_TRUE(found);
        app_->dialog.reset();
        Pump();
    }
}

TEST_F(Updates, ARefusedOrFailedInstallationSaysSoOnce) {
    Begin();
    PutDword(L"UpdateNotifiedBuild", 1000);
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(40)));
    ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
    PutFile(UpdateProgressFolder(), "in the way");

    service_->Answer("install_update", R"({"ok":false,"error":"no update is available"})");
    app_->InstallUpdate();
    AnswerConfirmation(0);
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(app_->installBusy);
    ExpectBanner(kBannerError, L"The update could not be started.", L"no update is available", false);

    // Accepted, then the service's download fails its check.
    service_->Answer("install_update", R"({"ok":true})");
    NoBanner();
    app_->InstallUpdate();
    AnswerConfirmation(0);
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(app_->installBusy);
    Poll(Update(R"("state":"downloading","progress":40,"last_check":100,)" + Latest(40)));
    EXPECT_FALSE(app_->view.bannerVisible);
    Poll(Update(R"("state":"error","error":"the installer's signature does not match","last_check":100,)" +
                Latest(40)));
    EXPECT_FALSE(app_->installBusy);
    ExpectBanner(kBannerError, L"The update was not installed.",
                 L"Nothing was changed. You can try again later.\nthe installer's signature does not match", false);

    // An error that was there before the installation was asked for is not its failure.
    NoBanner();
    app_->installBusy = true;
    Poll(Update(R"("state":"error","error":"old","last_check":100,)" + Latest(40)));
    EXPECT_TRUE(app_->installBusy);
    EXPECT_FALSE(app_->view.bannerVisible);
}

// The copy of the program that shows the progress is started from the
// folder only administrators write, with the version, in that folder. This
// test program's own copy reports how it was started (below).
TEST_F(Updates, TheProgressWindowsCopyIsStartedFromTheAdministratorsFolder) {
    // The copy inherits these. Set before the program's threads start and
    // taken away once they ended (TearDown): a change of the environment
    // while another thread reads it is a race.
    const std::string record = Root() + "/progress-copy.txt";
    setenv("BM_TEST_PROGRESS_RECORD", record.c_str(), 1);
    setenv("GTEST_FILTER", "UpdateProgressCopy.ReportsHowItWasStarted", 1);
    progressCopyEnvironment_ = true;
    Begin();
    PutDword(L"UpdateNotifiedBuild", 1000);
    Poll(Update(R"("state":"available","last_check":100,)" + Latest(40)));
    app_->InstallUpdate();
    AnswerConfirmation(0);
    std::vector<std::string> lines;
    ASSERT_TRUE(Until([&] {
        std::ifstream in(record);
        lines.clear();
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines.size() == 4 && lines[3] == "end";
    }));
    // Its arguments as it reads them: the program, then the version.
    EXPECT_TRUE(EqualsNoCase(FromUtf8(lines[0]), UpdateProgressCopyPath())) << lines[0];
    EXPECT_EQ(lines[1], "--update-progress=1.3.0");
    EXPECT_TRUE(EqualsNoCase(FromUtf8(lines[2]), UpdateProgressFolder())) << lines[2];
    EXPECT_TRUE(app_->installBusy);
}

TEST(UpdateProgressCopy, ReportsHowItWasStarted) {
    const char* record = getenv("BM_TEST_PROGRESS_RECORD");
    if (!record) GTEST_SKIP() << "only as the copy an installation starts";
    const std::wstring folder = winsim::WindowsPathOf(std::filesystem::current_path().string());
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    ASSERT_EQ(count, 2);
    std::ofstream(record) << ToUtf8(argv[0]) << "\n" << ToUtf8(argv[1]) << "\n" << ToUtf8(folder) << "\nend\n";
    LocalFree(argv);
}

// Started by the service after an installation: its result once per run,
// and every progress window of the session closes.
TEST_F(Updates, TheResultAfterTheServiceRestartedTheProgramIsShownOnce) {
    struct Case {
        std::string lastInstall;
        uint32_t kind;
        std::wstring title, text;
        bool autoHide;
    };
    const Case cases[] = {
        {R"({"version":"1.3.0","result":"ok","detail":""})", kBannerSuccess, L"Brackmoor was updated to version 1.3.0.",
         L"Your settings and rules were kept.", true},
        {R"({"version":"1.3.0","result":"failed","detail":"the installer ended with 1603"})", kBannerError,
         L"The update to Brackmoor 1.3.0 was not installed.",
         L"The previous version keeps running. You can try again later.\nthe installer ended with 1603", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastInstall);
        Status(Update(R"("state":"idle","last_check":100,"last_install":)" + c.lastInstall));
        Options updated;
        updated.updated = true;
        Begin(updated);
        ExpectBanner(c.kind, c.title, c.text, c.autoHide);
        EXPECT_TRUE(app_->updatedNoticeShown);
        NoBanner();
        Poll(Update(R"("state":"idle","last_check":100,"last_install":)" + c.lastInstall));
        EXPECT_FALSE(app_->view.bannerVisible) << "once per run";
        app_.reset();
        service_.reset();
    }

    // A normal start says nothing about the last installation.
    Status(Update(R"("state":"idle","last_check":100,"last_install":)" + cases[0].lastInstall));
    Begin();
    EXPECT_FALSE(app_->view.bannerVisible);
}

// The notice that Brackmoor checks for updates by itself: once, after the
// setup, and marked as handled even when it is not shown.
TEST_F(Updates, TheNoticeAboutAutomaticChecksIsHandledOnce) {
    struct Case {
        const char* name;
        bool setupDone;
        bool autoCheck;
        bool updated;
        bool shown;
        DWORD after;  // "UpdatesNoticeShown" afterwards, 0 when missing
    };
    const Case cases[] = {
        {"after the setup", true, true, false, true, 1},
        {"automatic checks off", true, false, false, false, 1},
        {"started after an update", true, true, true, false, 1},
        {"setup not done yet", false, true, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"UpdatesNoticeShown");
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"SetupDone");
        if (c.setupDone) PutDword(L"SetupDone", 1);
        Config config;
        config.updates_auto_check = c.autoCheck;
        config.apps.push_back(AppEntry());
        config.apps.back().path = L"C:\\Apps\\a.exe";
        Status(Update(R"("state":"idle","last_check":100)"));
        service_ = std::make_unique<FakeService>();
        service_->Answer("status", [this](const Json&) {
            std::lock_guard<std::mutex> g(m_);
            return status_;
        });
        service_->Answer("get_config", ConfigReply(config));
        Options options;
        options.updated = c.updated;
        ASSERT_TRUE(Start(options));
        ASSERT_TRUE(UntilMirrored());
        Poll(Update(R"("state":"idle","last_check":100)"));
        const bool notice = app_->view.bannerVisible && app_->view.bannerTitle == L"New: Brackmoor checks for updates";
        EXPECT_EQ(notice, c.shown);
        if (c.shown) {
            EXPECT_EQ(app_->view.bannerKind, kBannerInfo);
            EXPECT_FALSE(app_->view.bannerAutoHide);
            EXPECT_NE(app_->view.bannerText.find(L"update.brackmoor.com"), std::wstring::npos);
        }
        DWORD value = 0;
        EXPECT_EQ(GetDword(L"UpdatesNoticeShown", value) ? value : 0, c.after);
        NoBanner();
        Poll(Update(R"("state":"idle","last_check":100)"));
        EXPECT_FALSE(app_->view.bannerVisible && app_->view.bannerTitle == L"New: Brackmoor checks for updates");
        app_.reset();
        service_.reset();
    }
}

}  // namespace
