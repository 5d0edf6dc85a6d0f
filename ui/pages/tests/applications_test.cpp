// The Applications page in the main window against a stand-in service that
// keeps what it accepts: which entries are listed and counted (ended
// temporary permissions neither), the search over path, name, publisher and
// a service's description, the chips, the row's buttons, and the add menu
// that holds the rest of the page while it is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/app/tests/support/window_input.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"
#include "ui/pages/applications.h"

namespace {

constexpr int64_t kMinute = 600000000;

int64_t NowFt() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

AppEntry Entry(const wchar_t* path, bool allow = true, const wchar_t* signer = L"") {
    AppEntry e;
    e.path = path;
    e.action = allow;
    e.signer = signer;
    return e;
}

uint64_t RowId(std::wstring path) {
    std::transform(path.begin(), path.end(), path.begin(), ::towlower);
    return CombineId(Ui::Id("apps.row"), Fnv1aUtf16(path));
}

class AppsPage : public KeepingTest {
protected:
    void Open(const Config& start) {
        PutDword(L"SetupDone", 1);
        StartKeeping(start);
        app_->SetPage(kPageApplications);
        Pump();
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        Pump();
    }
    void Press(uint64_t id) {
        app_->ui.SetFocus(id, true);
        Key(VK_RETURN);
    }
    // A frame drawn with the page's state as the test set it.
    void Search(const std::wstring& text) {
        app_->appsSearch = text;
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
    }
    std::vector<std::wstring> Listed() {
        std::vector<std::wstring> paths;
        for (uint32_t i : pages::LastAppsShown().rows) paths.push_back(app_->view.config.apps[i].path);
        return paths;
    }
    bool UntilSent(size_t count) {
        return Until([&] { return service_->Count("set_config") >= count; }, 20) && Settle();
    }
};

// One of each kind, plus two temporary permissions that have ended.
Config Mixed() {
    Config c;
    const int64_t now = NowFt();
    AppEntry ended = Entry(L"C:\\Tools\\ended.exe");
    ended.added = now - 90 * kMinute;
    ended.expires = now - kMinute;
    AppEntry restarted = Entry(L"C:\\Tools\\restarted.exe");
    restarted.until_reboot = true;
    restarted.added = 0;
    AppEntry running = Entry(L"C:\\Tools\\running.exe");
    running.added = now;
    running.expires = now + 30 * kMinute;
    c.apps = {Entry(L"C:\\Program Files\\Zeta\\zeta.exe", true, L"Zeta Software Ltd"),
              Entry(L"C:\\Games\\alpha.exe", false),
              ended,
              Entry(L"service:Dnscache"),
              restarted,
              running,
              Entry(L"C:\\Pipes\\a|b.exe", false)};
    return c;
}

TEST_F(AppsPage, EndedTemporaryPermissionsAreNeitherListedNorCounted) {
    Open(Mixed());
    const pages::AppsShown shown = pages::LastAppsShown();
    EXPECT_EQ(shown.all, 5u);
    EXPECT_EQ(shown.allowed, 3u);
    const std::vector<std::wstring> listed = Listed();
    EXPECT_EQ(listed.size(), 5u);
    for (const wchar_t* gone : {L"C:\\Tools\\ended.exe", L"C:\\Tools\\restarted.exe"})
        EXPECT_EQ(std::count(listed.begin(), listed.end(), gone), 0) << gone;
    EXPECT_EQ(app_->view.config.apps.size(), 7u) << "still in the configuration";
}

TEST_F(AppsPage, SearchAndChipsNarrowTheRowsButNotTheCounts) {
    Open(Mixed());
    struct Case {
        const wchar_t* search;
        uint32_t chip;
        std::vector<std::wstring> listed;  // in any order
    };
    const std::vector<Case> cases = {
        {L"", 1, {L"C:\\Program Files\\Zeta\\zeta.exe", L"service:Dnscache", L"C:\\Tools\\running.exe"}},
        {L"", 2, {L"C:\\Games\\alpha.exe", L"C:\\Pipes\\a|b.exe"}},
        {L"  ZETA soft ", 0, {L"C:\\Program Files\\Zeta\\zeta.exe"}},  // the publisher, trimmed, any case
        {L"games\\alpha", 0, {L"C:\\Games\\alpha.exe"}},                 // the path
        {L"|", 0,
         {L"C:\\Program Files\\Zeta\\zeta.exe", L"C:\\Games\\alpha.exe", L"service:Dnscache",
          L"C:\\Tools\\running.exe", L"C:\\Pipes\\a|b.exe"}},
        {L"a|b", 0, {L"C:\\Pipes\\a|b.exe"}},
        {L"zeta", 2, {}},
        {L"ended", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.search, c.search + wcslen(c.search)) << " chip " << c.chip);
        app_->appsFilter = c.chip;
        Search(c.search);
        std::vector<std::wstring> listed = Listed(), expected = c.listed;
        std::sort(listed.begin(), listed.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(pages::LastAppsShown().all, 5u);
        EXPECT_EQ(pages::LastAppsShown().allowed, 3u);
    }
}

TEST_F(AppsPage, AServiceEntryAlsoMatchesOnItsDescription) {
    Open(Mixed());
    const std::wstring description = AppDescription(L"service:Dnscache");
    ASSERT_FALSE(description.empty());
    Search(description.substr(0, std::min<size_t>(description.size(), 12)));
    const std::vector<std::wstring> listed = Listed();
    EXPECT_NE(std::find(listed.begin(), listed.end(), L"service:Dnscache"), listed.end());
}

TEST_F(AppsPage, RowsAreOrderedByDisplayName) {
    Open(Mixed());
    const std::vector<std::wstring> listed = Listed();
    for (size_t i = 1; i < listed.size(); ++i) {
        std::wstring a = AppDisplayName(listed[i - 1]), b = AppDisplayName(listed[i]);
        EXPECT_NE(CompareStringEx(nullptr, LINGUISTIC_IGNORECASE, a.c_str(), -1, b.c_str(), -1, nullptr, nullptr, 0),
                  CSTR_GREATER_THAN)
            << i;
    }
}

TEST_F(AppsPage, TheRowAndItsButtonsActOnTheirOwnEntry) {
    Config start = Mixed();
    Open(start);

    // The row itself and its details button open the details.
    for (uint64_t id : {RowId(L"C:\\Games\\alpha.exe"), CombineId(RowId(L"C:\\Games\\alpha.exe"), 2)}) {
        Press(id);
        ASSERT_NE(app_->dialog, nullptr);
        EXPECT_EQ(ConfirmSpecOf(app_->dialog.get()), nullptr);
        Key(VK_ESCAPE);
        EXPECT_EQ(app_->dialog, nullptr);
    }
    // Remove asks first, for that entry.
    Press(CombineId(RowId(L"C:\\Games\\alpha.exe"), 1));
    ASSERT_NE(ConfirmSpecOf(app_->dialog.get()), nullptr);
    EXPECT_EQ(ConfirmSpecOf(app_->dialog.get())->path, L"C:\\Games\\alpha.exe");
    app_->dialog.reset();
    Pump();

    // "Block" on an allowed entry sends the whole configuration with only
    // that entry blocked; the permissions that ran out are not sent back.
    Press(CombineId(RowId(L"C:\\Program Files\\Zeta\\zeta.exe"), 3));
    ASSERT_TRUE(UntilSent(1));
    std::vector<AppEntry> expected;
    for (const AppEntry& e : start.apps)
        if (e.path != L"C:\\Tools\\ended.exe" && e.path != L"C:\\Tools\\restarted.exe") expected.push_back(e);
    expected[0].action = false;
    EXPECT_EQ(Kept().apps, expected);

    // "Allow…" on a blocked entry asks how long.
    Press(CombineId(RowId(L"C:\\Pipes\\a|b.exe"), 3));
    ASSERT_NE(ConfirmSpecOf(app_->dialog.get()), nullptr);
    EXPECT_EQ(ConfirmSpecOf(app_->dialog.get())->path, L"C:\\Pipes\\a|b.exe");
}

TEST_F(AppsPage, NothingChangesWhileChangesAreImpossible) {
    Open(Mixed());
    app_->view.connState = kConnNotRunning;
    Press(Ui::Id("apps.add"));
    EXPECT_FALSE(app_->menuOpen);
    Press(CombineId(RowId(L"C:\\Games\\alpha.exe"), 1));
    Press(CombineId(RowId(L"C:\\Program Files\\Zeta\\zeta.exe"), 3));
    EXPECT_EQ(app_->dialog, nullptr);
    // Details still open.
    Press(RowId(L"C:\\Games\\alpha.exe"));
    EXPECT_NE(app_->dialog, nullptr);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

// With the service away the row's buttons are off, and a click on one of
// them does nothing at all: it does not fall through to the row, whose
// details a click elsewhere on it still shows.
TEST_F(AppsPage, AClickOnAButtonThatIsOffDoesNothing) {
    Open(Mixed());
    app_->service.Stop();
    Pump();
    app_->view.connState = kConnNotRunning;
    window_input::MoveTo(*app_, 10, 700);
    RecordDrawnTexts(true);
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    UpdateWindow(app_->hwnd);
    const std::vector<DrawnText> drawn = TakeDrawnTexts();
    RecordDrawnTexts(false);
    auto name = std::find_if(drawn.begin(), drawn.end(), [](const DrawnText& d) { return d.text == L"alpha.exe"; });
    ASSERT_NE(name, drawn.end());
    // The row's buttons, from its right edge in the 1180 x 760 window:
    // delete, the pencil and "Block" before them.
    const float rowMiddle = name->rect.y - 12 + 34, right = 320 + 820 - 16;
    for (float x : {right - 16, right - 52, right - 68 - 12 - 46}) {
        SCOPED_TRACE(x);
        window_input::Click(*app_, x, rowMiddle);
        Pump();
        EXPECT_EQ(app_->dialog, nullptr);
    }
    window_input::Click(*app_, name->rect.x + 10, rowMiddle);
    Pump();
    EXPECT_NE(app_->dialog, nullptr) << "the row itself shows the details";
    EXPECT_EQ(ConfirmSpecOf(app_->dialog.get()), nullptr);
    EXPECT_FALSE(app_->view.bannerVisible) << "no change was tried";
}

TEST_F(AppsPage, TheOpenAddMenuHoldsThePage) {
    Open(Mixed());
    Press(Ui::Id("apps.add"));
    ASSERT_TRUE(app_->menuOpen);
    EXPECT_EQ(app_->ui.focusId, CombineId(Ui::Id("apps.add.menu"), 1)) << "the keyboard goes into the menu";

    // A row's Enter does nothing while the menu is open.
    Press(RowId(L"C:\\Games\\alpha.exe"));
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_TRUE(app_->menuOpen);

    // Escape closes the menu and gives the focus back to the add button.
    Key(VK_ESCAPE);
    EXPECT_FALSE(app_->menuOpen);
    EXPECT_EQ(app_->ui.focusId, Ui::Id("apps.add"));

    // A press outside closes it and goes no further.
    Press(Ui::Id("apps.add"));
    ASSERT_TRUE(app_->menuOpen);
    RECT rc;
    GetClientRect(app_->hwnd, &rc);
    winsim::SendClick(app_->hwnd, rc.right / 2, rc.bottom - 40);
    Pump();
    EXPECT_FALSE(app_->menuOpen);
    EXPECT_EQ(app_->dialog, nullptr);

    // Down moves to the second item; Enter opens the service picker.
    Press(Ui::Id("apps.add"));
    Key(VK_DOWN);
    EXPECT_EQ(app_->ui.focusId, CombineId(Ui::Id("apps.add.menu"), 2));
    Key(VK_RETURN);
    EXPECT_FALSE(app_->menuOpen);
    ASSERT_NE(app_->dialog, nullptr);
}

TEST_F(AppsPage, TheEmptyStates) {
    Open(Config());
    EXPECT_TRUE(pages::LastAppsShown().rows.empty());
    EXPECT_EQ(pages::LastAppsShown().all, 0u);
}

}  // namespace
