// The two records cleared after their question, recording of allowed
// connections switched, and what the shell is asked to open for the user
// guide (by language, with its fallback, never outside the program folder)
// and the data folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/sim_shellexec.h"
#include "shared/paths.h"
#include "ui/app/log_actions.h"
#include "ui/app/service_view.h"
#include "ui/app/tests/support/action_harness.h"
#include "ui/app/tests/support/window_input.h"
#include "ui/foundation/ui.h"
#include "ui/foundation/lang.h"

namespace {

class LogActions : public ActionTest {
protected:
    void SetUp() override {
        ActionTest::SetUp();
        winsim::shell::ClearOpenedItems();
    }
    void TearDown() override {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if (!DeleteFileW(it->c_str())) RemoveDirectoryW(it->c_str());
        InitLanguage(L"en");
        ActionTest::TearDown();
    }
    // A file the test removes again, with the folders it makes.
    void Make(const std::wstring& folder, const std::wstring& name) {
        std::vector<std::wstring> missing;
        for (std::wstring f = folder; GetFileAttributesW(f.c_str()) == INVALID_FILE_ATTRIBUTES;
             f = f.substr(0, f.rfind(L'\\')))
            missing.insert(missing.begin(), f);
        made_.insert(made_.end(), missing.begin(), missing.end());
        PutFile(folder + L"\\" + name, "<html></html>");
        made_.push_back(folder + L"\\" + name);
    }
    void ExpectBanner(uint32_t kind, const std::wstring& title, const std::wstring& text, bool autoHide) {
        EXPECT_TRUE(app_->view.bannerVisible);
        EXPECT_EQ(app_->view.bannerKind, kind);
        EXPECT_EQ(app_->view.bannerTitle, title);
        EXPECT_EQ(app_->view.bannerText, text);
        EXPECT_EQ(app_->view.bannerAutoHide, autoHide);
    }
    // Two connections in the App's record.
    void FillAllowed() {
        app_->allowed.assign(2, AllowedConn{});
        revision_ = app_->allowedRevision;
    }

    std::vector<std::wstring> made_;
    uint32_t revision_ = 0;
};

// What the service answers to the clearing, what is shown, and that the
// record is asked for again either way.
TEST_F(LogActions, ClearingSaysWhatTheServiceDidAndReadsTheRecordAgain) {
    struct Case {
        const char* name;
        bool allowedRecord;  // else the activity log
        std::string reply;
        uint32_t kind;
        std::wstring title, text;
        bool autoHide;
    } cases[] = {
        {"log cleared", false, R"({"ok":true})", kBannerSuccess, L"The activity log was cleared.", L"", true},
        {"log refused", false, R"({"ok":false,"error":"access denied"})", kBannerError, L"Could not clear the log.",
         L"access denied", false},
        {"record cleared", true, R"({"ok":true})", kBannerSuccess, L"The record of allowed connections was cleared.",
         L"", true},
        {"record refused", true, R"({"ok":false,"error":"disk full"})", kBannerError, L"Could not clear the log.",
         L"disk full", false},
    };
    StartWith(Config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTo(Config());
        const char* cmd = c.allowedRecord ? "clear_allowed" : "clear_log";
        const char* read = c.allowedRecord ? "get_allowed" : "get_log";
        service_->Answer(cmd, c.reply);
        FillAllowed();
        // The records read again are refused, so that what the App holds
        // after the clearing stays in view.
        service_->Answer(read, R"({"ok":false,"error":"busy"})");
        c.allowedRecord ? app_->ClearAllowed() : app_->ClearLog();
        AnswerConfirmation(600);
        ASSERT_TRUE(Settle());
        const bool emptied = c.allowedRecord && c.kind == kBannerSuccess;
        EXPECT_EQ(app_->allowedRevision != revision_, emptied);
        EXPECT_EQ(app_->allowed.empty(), emptied);
        EXPECT_EQ(service_->Commands(), (std::vector<std::string>{cmd, read}));
        ExpectBanner(c.kind, c.title, c.text, c.autoHide);
    }
}

// The Activity log's button clears the list in view, each after its own
// question.
TEST_F(LogActions, TheActivityLogsButtonAsksToClearTheListInView) {
    StartWith(Config());
    app_->SetPage(kPageActivity);
    app_->view.log.assign(1, BlockedEvent{});
    FillAllowed();
    const float width = ButtonWidth(Translate(L"Clear log\u2026"), 0xE74D, 14);
    const float x = 1180 - 40 - width / 2;  // at the right edge of the content
    struct Case {
        uint32_t tab;
        const wchar_t* question;
    } cases[] = {{0, L"Clear the activity log?"}, {1, L"Clear the record of allowed connections?"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        app_->dialog.reset();
        app_->logView.tab = c.tab;
        Pump();
        Advance(300);  // past the guard of the question before
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        UpdateWindow(app_->hwnd);  // a frame with the button in place
        window_input::Click(*app_, x, 48);
        Pump();
        const ConfirmSpec* spec = Confirmation();
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->title, c.question);
    }
}

TEST_F(LogActions, ClearingWithoutAServiceSaysWhyAndKeepsTheRecord) {
    StartWith(Config());
    FillAllowed();
    app_->ClearAllowed();
    service_.reset();  // the service ends while the question is open
    AnswerConfirmation(600);
    ASSERT_TRUE(Until([&] { return app_->view.bannerVisible; }));
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
    EXPECT_EQ(app_->view.bannerTitle, L"Could not clear the log.");
    EXPECT_FALSE(app_->view.bannerText.empty()) << "the pipe client's reason";
    EXPECT_EQ(app_->allowed.size(), 2u) << "kept";
}

TEST_F(LogActions, RecordingSwitchedEmptiesTheRecordOnceAccepted) {
    struct Case {
        const char* name;
        bool start, on;
        std::string reply;
        bool accepted;
        std::wstring title, text;
    } cases[] = {
        {"on", false, true, R"({"ok":true,"warnings":[]})", true, L"Allowed connections are now recorded.", L""},
        {"off", true, false, R"({"ok":true,"warnings":[]})", true, L"Recording of allowed connections is off.",
         L"The record was cleared."},
        {"refused", false, true, R"({"ok":false,"error":"no"})", false, L"The service rejected the change.",
         L"Nothing was changed \u2014 the previous settings are still in effect.\nno"},
    };
    StartWith(Config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config start;
        start.log_allowed = c.start;
        ResetTo(start);
        SetConfigReply(c.reply);
        FillAllowed();
        app_->SetLogAllowed(c.on);
        ASSERT_TRUE(Settle());
        ASSERT_TRUE(Settle());
        EXPECT_EQ(app_->view.bannerTitle, c.title);
        EXPECT_EQ(app_->view.bannerText, c.text);
        EXPECT_EQ(app_->allowed.empty(), c.accepted);
        EXPECT_EQ(app_->allowedRevision != revision_, c.accepted);
        EXPECT_EQ(service_->Count("get_allowed"), c.accepted ? 1u : 0u);
    }
}

// Which guide is opened for a language and which files are there; a guide
// beside the program folder (two folders up, in docs\help) is never taken.
TEST_F(LogActions, TheGuideOfTheLanguageShownElseTheEnglishOneInTheProgramFolder) {
    const std::wstring program = ProgramDir();
    const std::wstring help = program + L"\\help";
    const std::wstring docs = program + L"\\..\\..\\docs\\help";
    struct Case {
        const char* name;
        const wchar_t* language;
        std::vector<std::pair<std::wstring, std::wstring>> files;  // folder, name
        std::wstring opened;  // empty: the banner naming the expected file
        std::wstring expected;
    } cases[] = {
        {"Slovak", L"sk", {{help, L"navod.html"}, {help, L"guide.html"}}, help + L"\\navod.html", L""},
        {"English", L"en", {{help, L"guide.html"}}, help + L"\\guide.html", L""},
        {"German", L"de", {{help, L"guide-de.html"}, {help, L"guide.html"}}, help + L"\\guide-de.html", L""},
        {"German without its own guide", L"de", {{help, L"guide.html"}}, help + L"\\guide.html", L""},
        {"no guide at all", L"de", {}, L"", help + L"\\guide-de.html"},
        {"only outside the program folder", L"en", {{docs, L"guide.html"}}, L"", help + L"\\guide.html"},
        {"the language's outside, the English one inside", L"sk", {{docs, L"navod.html"}, {help, L"guide.html"}},
         help + L"\\guide.html", L""},
    };
    StartWith(Config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [folder, name] : c.files) Make(folder, name);
        InitLanguage(c.language);
        app_->view.bannerVisible = false;
        winsim::shell::ClearOpenedItems();
        app_->OpenHelp();
        const auto opened = winsim::shell::OpenedItems();
        if (c.opened.empty()) {
            EXPECT_TRUE(opened.empty());
            EXPECT_TRUE(app_->view.bannerVisible);
            EXPECT_EQ(app_->view.bannerKind, kBannerWarning);
            EXPECT_EQ(app_->view.bannerTitle, Translate(L"The user guide was not found."));
            EXPECT_EQ(app_->view.bannerText, c.expected);
            EXPECT_TRUE(app_->view.bannerAutoHide);
        } else {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0].verb, L"open");
            EXPECT_EQ(opened[0].file, c.opened);
            EXPECT_EQ(opened[0].show, SW_SHOWNORMAL);
            EXPECT_TRUE(opened[0].parameters.empty());
            EXPECT_TRUE(opened[0].directory.empty());
            EXPECT_FALSE(app_->view.bannerVisible);
        }
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
            if (!DeleteFileW(it->c_str())) RemoveDirectoryW(it->c_str());
        made_.clear();
    }
}

TEST(GuideFiles, EachLanguageHasItsFileName) {
    struct Case {
        const wchar_t* code;
        const wchar_t* file;
    } cases[] = {{L"sk", L"navod.html"}, {L"en", L"guide.html"}, {L"de", L"guide-de.html"},
                 {L"pt-BR", L"guide-pt-BR.html"}, {L"zh-Hans", L"guide-zh-Hans.html"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::wstring(c.code)));
        EXPECT_EQ(GuideFileName(c.code), c.file);
        const auto candidates = GuideCandidates(L"C:\\Program Files\\Brackmoor", c.code);
        EXPECT_EQ(candidates[0], std::wstring(L"C:\\Program Files\\Brackmoor\\help\\") + c.file);
        EXPECT_EQ(candidates[1], L"C:\\Program Files\\Brackmoor\\help\\guide.html");
    }
}

TEST_F(LogActions, TheDataFolderOpensOnceItExists) {
    StartWith(Config());
    const std::wstring folder = DataDir();
    ASSERT_EQ(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES) << "a machine where the service never ran";
    app_->OpenDataFolder();
    EXPECT_TRUE(winsim::shell::OpenedItems().empty());
    ExpectBanner(kBannerWarning, L"The data folder does not exist yet.", folder, true);

    PutFile(folder + L"\\config.json", "{}");
    app_->view.bannerVisible = false;
    app_->OpenDataFolder();
    const auto opened = winsim::shell::OpenedItems();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].verb, L"open");
    EXPECT_EQ(opened[0].file, folder);
    EXPECT_EQ(opened[0].show, SW_SHOWNORMAL);
    EXPECT_FALSE(app_->view.bannerVisible);
}

}  // namespace
