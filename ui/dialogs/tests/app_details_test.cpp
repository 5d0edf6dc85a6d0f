// The application details dialog against a stand-in service that keeps what
// it accepts: what Save sends (golden entries), which connections belong to
// an entry, the connections section's order, cut and link, the temporary
// permission's duration menu on a fixed clock, and the question before a
// changed program file is trusted again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/dialogs/app_details.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/app_info.h"

namespace {

constexpr int64_t kMinute = 600000000;
// The dialog's controls.
const uint64_t kDialog = Ui::Id("dlg.app");
const uint64_t kPath = CombineId(kDialog, 1);
const uint64_t kInbound = CombineId(kDialog, 4);
const uint64_t kTrust = CombineId(kDialog, 5);
const uint64_t kAccept = CombineId(kDialog, 6);
const uint64_t kSave = CombineId(kDialog, 8);
const uint64_t kExtend = CombineId(kDialog, 12);
const uint64_t kLogLink = CombineId(kDialog, 15);
uint64_t MenuItem(int choice) { return CombineId(kDialog, 30 + static_cast<uint64_t>(choice)); }

int64_t NowFt() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

AppEntry Entry(const wchar_t* path, bool allow = true) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    e.added = 133500000000000000;
    return e;
}

class AppDetailsTest : public KeepingTest {
protected:
    void Open(const Config& start, const std::wstring& path) {
        PutDword(L"SetupDone", 1);
        StartKeeping(start);
        OpenAgain(path);
    }
    void OpenAgain(const std::wstring& path) {
        app_->OpenAppDetails(path);
        Pump();
        Redraw();
    }
    void Redraw() {
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
    }
    void Key(UINT vk, bool ctrl = false) {
        winsim::SendKeyPress(app_->hwnd, vk, ctrl);
        Pump();
    }
    void Press(uint64_t id) {
        app_->ui.SetFocus(id, true);
        Key(VK_RETURN);
    }
    void TypePath(const std::wstring& text) {
        app_->ui.SetFocus(kPath, true);
        Key('A', true);
        winsim::SendText(app_->hwnd, text);
        Pump();
    }
    bool UntilSent(size_t count) {
        return Until([&] { return service_->Count("set_config") >= count; }, 20) && Settle();
    }
    std::string SentApp(size_t index) {
        return service_->Last("set_config").Get("config").Get("apps").At(index).Dump();
    }
};

// What Save sends for the entry, as the service stores it.
TEST_F(AppDetailsTest, SavePayloads) {
    AppEntry signedTool = Entry(L"C:\\Apps\\Tool-1.2\\tool.exe");
    signedTool.signer = L"Tool Makers Ltd";
    signedTool.product = L"Tool";
    signedTool.sha256 = {std::wstring(64, L'a')};
    AppEntry blocked = Entry(L"C:\\Games\\cheat.exe", false);
    blocked.inbound = true;  // stored so by an older version; a blocked entry saves it off
    AppEntry package = Entry(L"package:Contoso.Notes_8wekyb3d8bbwe");
    Config start;
    start.apps = {signedTool, blocked, package};

    struct Case {
        const char* name;
        std::wstring path;
        std::wstring newPath;  // empty: the path is not touched
        std::vector<uint64_t> toggles;
        size_t index;
        std::string golden;
    };
    const std::vector<Case> cases = {
        {"a new path clears signer, product and hashes", L"C:\\Apps\\Tool-1.2\\tool.exe", L"C:\\Apps\\Tool\\tool.exe",
         {}, 0,
         R"({"path":"C:\\Apps\\Tool\\tool.exe","action":"allow","inbound":false,"added":133500000000000000,)"
         R"("signer":"","product":"","trust_updates":true})"},
        {"a toggle keeps who signed it", L"C:\\Apps\\Tool-1.2\\tool.exe", L"", {kInbound, kTrust}, 0,
         R"({"path":"C:\\Apps\\Tool-1.2\\tool.exe","action":"allow","inbound":true,"added":133500000000000000,)"
         R"("signer":"Tool Makers Ltd","product":"Tool","trust_updates":false,"sha256":[")" +
             std::string(64, 'a') + R"("]})"},
        {"a blocked entry saves inbound off", L"C:\\Games\\cheat.exe", L"", {kTrust}, 1,
         R"({"path":"C:\\Games\\cheat.exe","action":"block","inbound":false,"added":133500000000000000,)"
         R"("signer":"","product":"","trust_updates":false})"},
        {"a package keeps its name, which is no path", L"package:Contoso.Notes_8wekyb3d8bbwe", L"", {kInbound}, 2,
         R"({"path":"package:Contoso.Notes_8wekyb3d8bbwe","action":"allow","inbound":true,"added":133500000000000000,)"
         R"("signer":"","product":"","trust_updates":true})"},
    };
    Open(start, cases[0].path);
    app_->dialog.reset();
    for (size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        SetKept(start);
        app_->view.config = start;
        ++app_->view.configRevision;
        OpenAgain(c.path);
        if (!c.newPath.empty()) TypePath(c.newPath);
        for (uint64_t toggle : c.toggles) Press(toggle);
        Press(kSave);
        ASSERT_TRUE(UntilSent(n + 1));
        EXPECT_EQ(SentApp(c.index), c.golden);
        EXPECT_EQ(app_->dialog, nullptr) << "closed once saved";
    }
}

TEST_F(AppDetailsTest, NoChangeNoSave) {
    Config start;
    start.apps = {Entry(L"C:\\Apps\\tool.exe")};
    Open(start, L"C:\\Apps\\tool.exe");
    // Another letter case is the same path; a toggle flipped twice is no change.
    TypePath(L"c:\\apps\\TOOL.exe");
    Press(kInbound);
    Press(kInbound);
    Press(kSave);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
    EXPECT_NE(app_->dialog, nullptr);
    // A path not on the list opens as a new allowed entry: nothing to save yet.
    app_->dialog.reset();
    OpenAgain(L"C:\\Other\\new.exe");
    Press(kSave);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(AppDetailsTest, WhichConnectionsBelongToAnEntry) {
    PutDword(L"SetupDone", 1);
    ASSERT_TRUE(Start());
    struct Case {
        const wchar_t* entry;
        const wchar_t* app;
        bool matches;
    };
    const std::vector<Case> cases = {
        {L"C:\\Apps\\tool.exe", L"c:\\apps\\TOOL.EXE", true},
        {L"C:\\Apps\\tool.exe", L"C:\\Apps\\tool2.exe", false},
        {L"C:\\Apps\\*\\tool.exe", L"C:\\Apps\\v2\\tool.exe", true},
        {L"C:\\Apps\\*\\tool.exe", L"C:\\Apps\\v2\\bin\\tool.exe", false},  // a star stays in its folder
        {L"C:\\Apps\\tool-?.exe", L"C:\\Apps\\tool-7.exe", true},
        {L"%SystemRoot%\\System32\\svchost.exe", L"C:\\Windows\\System32\\svchost.exe", true},
        {L"service:Dnscache", L"C:\\Windows\\System32\\svchost.exe", true},
        {L"service:Dnscache", L"C:\\Apps\\tool.exe", false},
        {L"service:NoSuchService", L"C:\\Windows\\System32\\svchost.exe", false},
        {L"System", L"System", true},
        {L"System", L"C:\\Windows\\System32\\ntoskrnl.exe", false},
        {L"package:Contoso.Notes_8wekyb3d8bbwe", L"package:contoso.notes_8WEKYB3D8BBWE", true},
        {L"package:Contoso.Notes_8wekyb3d8bbwe", L"package:Contoso.Paint_8wekyb3d8bbwe", false},
        {L"C:\\Apps\\*", L"package:Contoso.Notes_8wekyb3d8bbwe", false},
        {L"C:\\Apps\\*", L"", false},
    };
    for (const Case& c : cases) {
        AllowedConn conn;
        conn.app = c.app;
        EXPECT_EQ(ConnectionMatches(c.entry, conn), c.matches)
            << std::string(c.entry, c.entry + wcslen(c.entry)) << " / " << std::string(c.app, c.app + wcslen(c.app));
    }
}

// Twelve destinations of a wildcard entry: the eight with the highest
// counts (ties by the latest) are listed, and the link opens the allowed
// view searching for the first one's name, scrolled to the top.
TEST_F(AppDetailsTest, TheConnectionsSectionListsTheBusiestAndLinksToTheLog) {
    Config start;
    start.log_allowed = true;
    start.apps = {Entry(L"C:\\Apps\\*.exe")};
    Open(start, L"C:\\Apps\\*.exe");
    EXPECT_GE(service_->Count("get_allowed"), 1u) << "asked at once";
    EXPECT_GT(app_->allowedPollUntil, GetTickCount64()) << "kept fresh while open";

    std::vector<AllowedConn> list;
    for (int i = 0; i < 12; ++i) {
        AllowedConn c;
        c.app = L"C:\\Apps\\prog" + std::to_wstring(i) + L".exe";
        c.remote_addr = L"10.0.0." + std::to_wstring(i);
        c.remote_port = 443;
        c.protocol = 6;
        c.count = i == 3 || i == 7 ? 50 : i;
        c.last = 133500000000000000 + (i == 7 ? 10 : 0);
        list.push_back(c);
    }
    AllowedConn other;
    other.app = L"C:\\Other\\prog.exe";
    other.count = 1000;
    list.push_back(other);
    app_->allowed = list;
    app_->allowedLoaded = true;
    ++app_->allowedRevision;
    Redraw();
    app_->ui.scrolls[Ui::Id("log.ascroll")].offset = 300;
    Press(kLogLink);
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(app_->page, kPageActivity);
    EXPECT_EQ(app_->logView.tab, 1u);
    EXPECT_EQ(app_->logView.allowedSearch, AppDisplayName(L"C:\\Apps\\prog7.exe")) << "the tie goes to the latest";
    EXPECT_EQ(app_->ui.scrolls[Ui::Id("log.ascroll")].offset, 0);
}

TEST_F(AppDetailsTest, NothingIsFetchedWhileNothingIsRecorded) {
    Config start;
    start.log_allowed = false;
    start.apps = {Entry(L"C:\\Apps\\tool.exe")};
    Open(start, L"C:\\Apps\\tool.exe");
    Settle();
    EXPECT_LE(app_->allowedPollUntil, GetTickCount64());
}

// The duration menu on a fixed clock: only durations that move the end
// later can be chosen, and the keyboard skips the others, wrapping.
TEST_F(AppDetailsTest, TheDurationMenuOffersOnlyLaterEnds) {
    const int64_t now = NowFt();
    AppEntry timed = Entry(L"C:\\Apps\\timed.exe");
    timed.added = now;
    timed.expires = now + 20 * kMinute;
    AppEntry restart = Entry(L"C:\\Apps\\restart.exe");
    restart.added = now;
    restart.until_reboot = true;
    Config start;
    start.apps = {timed, restart};
    Open(start, L"C:\\Apps\\timed.exe");

    Press(kExtend);
    Key(VK_DOWN);
    EXPECT_EQ(app_->ui.focusId, MenuItem(2)) << "5 and 15 minutes end earlier";
    Key(VK_UP);
    EXPECT_EQ(app_->ui.focusId, MenuItem(6)) << "wraps past the disabled ones";
    Key(VK_DOWN);
    EXPECT_EQ(app_->ui.focusId, MenuItem(2));
    // Escape closes the menu only.
    Key(VK_ESCAPE);
    ASSERT_NE(app_->dialog, nullptr);
    EXPECT_EQ(app_->ui.focusId, kExtend);
    // A choice sends the new end.
    Press(kExtend);
    Key(VK_DOWN);
    Key(VK_RETURN);
    ASSERT_TRUE(UntilSent(1));
    EXPECT_EQ(Kept().apps[0].expires, NowFt() + 30 * kMinute);
    EXPECT_NE(app_->dialog, nullptr) << "the dialog stays";

    // Until restart: every timed choice, but not "Until restart" again.
    app_->dialog.reset();
    OpenAgain(L"C:\\Apps\\restart.exe");
    Press(kExtend);
    Key(VK_UP);
    EXPECT_EQ(app_->ui.focusId, MenuItem(5));
    Key(VK_DOWN);
    EXPECT_EQ(app_->ui.focusId, MenuItem(0));
}

// Trusting a changed program file again is asked first, with the file's
// identity checked live and the confirm button held back.
TEST_F(AppDetailsTest, AllowingAChangedVersionAsksFirst) {
    AppEntry tool = Entry(L"C:\\Apps\\tool.exe");
    tool.signer = L"Tool Makers Ltd";
    tool.sha256 = {std::wstring(64, L'b')};
    Config start;
    start.apps = {tool};
    Open(start, L"C:\\Apps\\tool.exe");
    app_->view.status.changed_apps = {L"c:\\apps\\tool.exe"};
    Redraw();
    Press(kAccept);
    Pump();
    const ConfirmSpec* spec = ConfirmSpecOf(app_->dialog.get());
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->path, L"C:\\Apps\\tool.exe");
    EXPECT_TRUE(spec->verifyFile);
    EXPECT_EQ(spec->confirmDelay, 1500u);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u) << "nothing before the answer";
    spec->onConfirm();
    ASSERT_TRUE(UntilSent(1));
    EXPECT_EQ(SentApp(0),
              R"({"path":"C:\\Apps\\tool.exe","action":"allow","inbound":false,"added":133500000000000000,)"
              R"("signer":"","product":"","trust_updates":true})");
}

}  // namespace
