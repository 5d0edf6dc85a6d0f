// Application entries edited: a program picked in the file dialog (answered
// by the test as a person would), an edited entry saved against a list that
// may have changed, and an entry removed after its question.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/sim_filedialog.h"
#include "ui/app/editing.h"
#include "ui/app/service_view.h"
#include "ui/app/tests/support/action_harness.h"
#include "ui/foundation/lang.h"

namespace {

using winsim::shell::FileDialogAnswer;
using winsim::shell::FileDialogShown;

AppEntry Entry(const wchar_t* path, bool allow = true) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    return e;
}

Config Listed() {
    Config c = InitialConfigCopy();
    c.apps = {Entry(L"C:\\Apps\\Editor\\editor.exe"), Entry(L"%ProgramFiles%\\Mail\\mail.exe", false),
              Entry(L"C:\\Apps\\Editor\\EDITOR.exe")};
    c.apps[2].inbound = true;
    return c;
}

class Editing : public ActionTest {
protected:
    void TearDown() override {
        winsim::shell::SetFileDialogScript(nullptr);
        winsim::shell::ClearShownFileDialogs();
        InitLanguage(L"en");
        ActionTest::TearDown();
    }
};

TEST_F(Editing, APickedProgramComesBackByItsFinalPath) {
    PutFile(L"C:\\Apps\\Tool\\tool.exe", "MZ");
    PutFile(L"C:\\Apps\\Tool\\readme.txt", "read me");
    struct Case {
        const char* name;
        std::vector<FileDialogAnswer> answers;  // in turn; the dialog may refuse some
        bool chosen;
        std::wstring path;
    } cases[] = {
        {"a program", {{FileDialogAnswer::Choose, L"C:\\Apps\\Tool\\tool.exe"}}, true, L"C:\\Apps\\Tool\\tool.exe"},
        {"typed in other letter case", {{FileDialogAnswer::Choose, L"c:\\apps\\TOOL\\Tool.EXE"}}, true,
         L"C:\\Apps\\Tool\\tool.exe"},
        {"any file among all files", {{FileDialogAnswer::Choose, L"C:\\Apps\\Tool\\readme.txt"}}, true,
         L"C:\\Apps\\Tool\\readme.txt"},
        {"cancelled", {{FileDialogAnswer::Cancel}}, false, L"unchanged"},
        {"a file that does not exist, then cancelled",
         {{FileDialogAnswer::Choose, L"C:\\Apps\\Tool\\gone.exe"}, {FileDialogAnswer::Cancel}}, false, L"unchanged"},
    };
    StartWith(Config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::shell::ClearShownFileDialogs();
        size_t next = 0;
        winsim::shell::SetFileDialogScript([&](const FileDialogShown&) {
            return next < c.answers.size() ? c.answers[next++] : FileDialogAnswer{FileDialogAnswer::Cancel};
        });
        std::wstring path = L"unchanged";
        EXPECT_EQ(app_->ChooseApplicationFile(path), c.chosen);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(next, c.answers.size());
        const auto shown = winsim::shell::ShownFileDialogs();
        ASSERT_EQ(shown.size(), 1u);
        const FileDialogShown& d = shown[0];
        EXPECT_FALSE(d.save);
        EXPECT_EQ(d.owner, app_->hwnd);
        EXPECT_EQ(d.title, L"Choose an application");
        using Filters = std::vector<std::pair<std::wstring, std::wstring>>;
        EXPECT_EQ(d.filters, (Filters{{L"Applications", L"*.exe"}, {L"All files", L"*.*"}}));
        EXPECT_EQ(d.typeIndex, 1u);
        const FILEOPENDIALOGOPTIONS needed = FOS_FORCEFILESYSTEM | FOS_FILEMUSTEXIST | FOS_DONTADDTORECENT;
        EXPECT_EQ(d.options & needed, needed);
    }
}

TEST_F(Editing, TheFileDialogSpeaksTheLanguageShown) {
    StartWith(Config());
    InitLanguage(L"de");
    winsim::shell::SetFileDialogScript([](const FileDialogShown&) { return FileDialogAnswer{FileDialogAnswer::Cancel}; });
    std::wstring path;
    EXPECT_FALSE(app_->ChooseApplicationFile(path));
    const auto shown = winsim::shell::ShownFileDialogs();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, Translate(L"Choose an application"));
    EXPECT_NE(shown[0].title, L"Choose an application");
    EXPECT_EQ(shown[0].filters[0].first, Translate(L"Applications"));
    EXPECT_EQ(shown[0].filters[1].first, Translate(L"All files"));
}

TEST_F(Editing, SavingChecksTheListAsItIsNow) {
    struct Case {
        const char* name;
        std::wstring oldPath;
        std::wstring newPath;
        bool saved;
        size_t index;  // the entry replaced
        std::wstring title, text;
    } cases[] = {
        {"the last of two entries of the path is the one edited", L"c:\\apps\\editor\\editor.exe",
         L"C:\\Apps\\Editor 2\\editor.exe", true, 2, L"Changes saved.", L""},
        {"the path of the other entry of the old path", L"c:\\apps\\editor\\editor.exe",
         L"C:\\Apps\\Editor\\editor.exe", false, 0, L"Another entry already uses this path.",
         L"C:\\Apps\\Editor\\editor.exe"},
        {"gone from the list meanwhile", L"C:\\Apps\\Old\\old.exe", L"C:\\Apps\\Old\\old.exe", false, 0,
         L"The application is no longer on the list.", L"C:\\Apps\\Old\\old.exe"},
        {"the same file as another entry once variables are expanded", L"C:\\Apps\\Editor\\EDITOR.exe",
         L"C:\\Program Files\\Mail\\MAIL.EXE", false, 0, L"Another entry already uses this path.",
         L"C:\\Program Files\\Mail\\MAIL.EXE"},
        {"the variable form of the editor's own path", L"%programfiles%\\mail\\mail.exe",
         L"%ProgramFiles%\\Mail\\Mail.exe", true, 1, L"Changes saved.", L""},
    };
    StartWith(Listed());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetTo(Listed());
        AppEntry edited = Entry(c.newPath.c_str());
        edited.trust_updates = false;
        int calls = 0;
        bool outcome = false;
        app_->SaveAppDetails(c.oldPath, edited, [&](bool ok) {
            ++calls;
            outcome = ok;
        });
        ASSERT_TRUE(Settle());
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(outcome, c.saved);
        EXPECT_EQ(app_->view.bannerTitle, c.title);
        EXPECT_EQ(app_->view.bannerText, c.text);
        EXPECT_EQ(app_->view.bannerKind, c.saved ? kBannerSuccess : kBannerError);
        EXPECT_EQ(app_->view.bannerAutoHide, c.saved);
        if (!c.saved) {
            EXPECT_EQ(service_->Count("set_config"), 0u);
            continue;
        }
        Config expected = Listed();
        expected.apps[c.index] = edited;
        EXPECT_EQ(Sent().Dump(), ConfigToJson(expected).Dump());
    }
}

// The question stays open while the list changes: an entry that is gone by
// the answer is not "removed" again, and nothing is sent.
TEST_F(Editing, RemovingAnEntryThatWentMeanwhileSendsNothingAndSaysSo) {
    StartWith(Listed());
    app_->DeleteApp(L"C:\\Apps\\Tool\\tool.exe");
    Config meanwhile = Listed();
    meanwhile.apps.push_back(Entry(L"C:\\Apps\\Tool\\tool.exe"));
    Keep(meanwhile);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    Keep(Listed());  // and taken away again by the time the user answers
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    ASSERT_NE(Confirmation(), nullptr);
    service_->Forget();
    AnswerConfirmation(600);
    EXPECT_EQ(service_->Count("set_config"), 0u);
    EXPECT_EQ(app_->view.bannerKind, kBannerWarning);
    EXPECT_EQ(app_->view.bannerTitle, L"The application is no longer on the list.");
    EXPECT_EQ(app_->view.bannerText, L"C:\\Apps\\Tool\\tool.exe");
}

TEST_F(Editing, RemovingTakesTheFirstEntryOfThePathOnly) {
    StartWith(Listed());
    app_->DeleteApp(L"C:\\APPS\\EDITOR\\editor.exe");
    AnswerConfirmation(600);
    Config expected = Listed();
    expected.apps.erase(expected.apps.begin());
    EXPECT_EQ(Sent().Dump(), ConfigToJson(expected).Dump());
    EXPECT_EQ(app_->view.bannerTitle, L"editor.exe was removed from the list.");
}

TEST(DetailsStart, TheLastEntryOfThePathOrANewAllowedOne) {
    Config c = Listed();
    AppEntry found = DetailsEntryFor(c, L"c:\\apps\\editor\\editor.exe");
    EXPECT_TRUE(found == c.apps[2]) << "the last of two";
    AppEntry fresh = DetailsEntryFor(c, L"C:\\Apps\\New\\new.exe");
    EXPECT_EQ(fresh.path, L"C:\\Apps\\New\\new.exe");
    EXPECT_TRUE(fresh.action);
    EXPECT_FALSE(fresh.inbound);
    EXPECT_EQ(fresh.added, 0);
    EXPECT_TRUE(fresh.signer.empty() && fresh.product.empty() && fresh.sha256.empty());
    EXPECT_EQ(fresh.expires, 0);
    EXPECT_FALSE(fresh.until_reboot);
    EXPECT_TRUE(fresh.trust_updates);
}

}  // namespace

namespace {

// "Allow this application?" for a picked program is answered after the list
// has gained an entry that blocks the program's whole folder: the answer
// gives the program an entry of its own and leaves the folder's as it is.
TEST_F(Editing, AllowingAPickedProgramLeavesAFolderEntryThatArrivedMeanwhile) {
    const std::wstring tool = L"C:\\Apps\\Tool\\tool.exe";
    PutFile(tool, "MZ");
    Config start = InitialConfigCopy();
    start.apps.clear();
    StartWith(start);
    winsim::shell::SetFileDialogScript(
        [&](const FileDialogShown&) { return FileDialogAnswer{FileDialogAnswer::Choose, tool}; });
    app_->AddAppWithPicker();
    Pump();
    ASSERT_NE(Confirmation(), nullptr);

    Config folder = start;
    folder.apps = {Entry(L"C:\\Apps\\*\\*.exe", false)};
    folder.apps[0].added = 9;
    Keep(folder);
    PostEvent(R"({"type":"config_changed"})");
    ASSERT_TRUE(Until([&] { return app_->view.config.apps.size() == 1; }));
    ASSERT_NE(Confirmation(), nullptr) << "the question stays open";

    // Shift+Tab from "Cancel" to "Allow" once it is armed, then Enter.
    Advance(1500);
    Key(VK_TAB, true);
    Key(VK_RETURN);
    Pump();
    ASSERT_TRUE(Until([&] { return !app_->view.applyBusy; }) && Settle());
    const Config kept = Kept();
    ASSERT_EQ(kept.apps.size(), 2u) << Sent().Dump();
    EXPECT_TRUE(kept.apps[0] == folder.apps[0]) << "the folder stays blocked";
    EXPECT_EQ(kept.apps[1].path, tool);
    EXPECT_TRUE(kept.apps[1].action);
}

}  // namespace
