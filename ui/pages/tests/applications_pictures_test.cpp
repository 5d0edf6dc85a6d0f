// Pictures of the Applications page with 500 entries of every kind (programs
// installed on the simulated machine with their icons, wildcards, missing
// files, services, packages, the kernel, blocked, temporary, inbound and in
// the user's folder), light and dark and at 150 %; the details of a program
// with its connections and temporary permission, of a changed program, of a
// service and of a package; the duration menu; the add menu; and both
// pickers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/shell/sim_shell.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"

namespace {

// Each picture is made the same way: SetUp puts programs on the simulated machine, StartIn starts
// a fresh window and writes the connected state and a generated configuration straight into its
// view, the test opens a page state or dialog, and Shoot redraws and saves it under a name. The
// tests compare hardly anything themselves; their product is the named screenshots. StartIn has to
// run before Connections or any change to app_, because it discards the previous window. Times are
// FILETIME counts of 100 ns, so kMinute is 60 times 10,000,000.
constexpr int64_t kMinute = 600000000;

// One row feeds both the simulated installation in SetUp and the configuration entry in
// FiveHundred, so that the path and signer of the two agree.
struct Program {
    const wchar_t* path;
    // Becomes the FileDescription of the version data and is also handed to the icon drawing.
    const wchar_t* description;
    // Also used as the CompanyName; empty for the last program, which gives an entry without a
    // publisher.
    const wchar_t* signer;
    uint32_t colour;
};

// The order matters: FiveHundred adjusts c.apps by the same index, and the tests pick programs by
// it. Index 2 is the temporary one, 3 the blocked one and 7 the one whose entry gets a wildcard
// path. Add new rows at the end and recheck those uses.
const Program kPrograms[] = {
    {L"C:\\Program Files\\Contoso\\Browser\\browser.exe", L"Contoso Browser", L"Contoso Ltd", 0x1E88E5},
    {L"C:\\Program Files\\Fabrikam\\Mail\\mail.exe", L"Fabrikam Mail", L"Fabrikam, Inc.", 0x8E44AD},
    {L"C:\\Program Files\\Northwind\\Sync\\sync.exe", L"Northwind Sync", L"Northwind Traders", 0x2E7D32},
    {L"C:\\Program Files\\Tailspin\\Player\\player.exe", L"Tailspin Player", L"Tailspin Toys", 0xC0392B},
    {L"C:\\Program Files\\Adatum\\Backup\\backup.exe", L"Adatum Backup", L"A. Datum Corporation", 0xF39C12},
    {L"C:\\Program Files\\Litware\\Editor\\editor.exe", L"Litware Editor", L"Litware, Inc.", 0x16A085},
    {L"C:\\Program Files\\Proseware\\Chat\\chat.exe", L"Proseware Chat", L"Proseware, Inc.", 0x2C3E50},
    {L"C:\\Games\\Wingtip\\Arena-2.4.1\\arena.exe", L"Wingtip Arena", L"", 0xD35400},
};

int64_t NowFt() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The high half is widened to 64 bits before the shift; shifting a 32-bit value by 32 would be
    // undefined.
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

class AppsPictures : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        for (const Program& p : kPrograms) {
            winsim::shell::ProgramInstall install;
            install.path = p.path;
            install.signer = p.signer;
            install.withVersion = true;
            install.version.translations = {{0x0409, 0x04B0}};
            // The strings carry the same language and code page pair as the translation above,
            // since version strings are looked up by that pair.
            install.version.strings = {{0x0409, 0x04B0, L"FileDescription", p.description},
                                       {0x0409, 0x04B0, L"CompanyName", p.signer}};
            install.iconPng = winsim::shell::BadgeIconPng(p.colour, p.description);
            std::string error;
            ASSERT_TRUE(winsim::shell::InstallProgram(install, &error)) << error;
        }
        // These two get a signer only, with no version data and no icon of their own.
        for (const wchar_t* windows : {L"C:\\Windows\\System32\\svchost.exe", L"C:\\Windows\\System32\\ntoskrnl.exe"}) {
            winsim::shell::ProgramInstall install;
            install.path = windows;
            install.signer = L"Microsoft Windows";
            std::string error;
            ASSERT_TRUE(winsim::shell::InstallProgram(install, &error)) << error;
        }
    }
    // The monitor DPI belongs to the simulation, not to the window, so the 144 left by the last
    // picture would otherwise carry over into later tests.
    void TearDown() override {
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        AppTest::TearDown();
    }

    // Builds the list in a fixed order: 8 programs, 4 services, a package, the kernel and a
    // program in the user's folder make 15 entries, and the loop fills up with indices 15 to 499.
    // The special cases are set by index, so they must come after the programs are pushed and
    // before anything is inserted ahead of them.
    static Config FiveHundred() {
        Config c;
        const int64_t now = NowFt();
        for (const Program& p : kPrograms) {
            AppEntry e;
            e.path = p.path;
            e.signer = p.signer;
            e.added = now - 3 * 24 * 60 * kMinute;
            c.apps.push_back(e);
        }
        c.apps[1].inbound = true;
        // Granted 10 minutes ago and ending in 65, so the permission is still running when the
        // picture is taken.
        c.apps[2].added = now - 10 * kMinute;
        c.apps[2].expires = now + 65 * kMinute;
        c.apps[3].action = false;
        c.apps[5].until_reboot = true;
        // A fresh time keeps this entry current; a permission until restart that was added before
        // the last start counts as ended and is not listed.
        c.apps[5].added = now;
        c.apps[7].path = L"C:\\Games\\Wingtip\\Arena-*\\arena.exe";
        c.apps[7].inbound = true;
        for (const wchar_t* s : {L"service:Dnscache", L"service:wuauserv", L"service:BITS", L"service:NoSuchService"}) {
            AppEntry e;
            e.path = s;
            // The service that does not exist gets no signer.
            if (std::wstring(s) != L"service:NoSuchService") e.signer = L"Microsoft Windows";
            c.apps.push_back(e);
        }
        AppEntry package;
        package.path = L"package:Contoso.Notes_8wekyb3d8bbwe";
        c.apps.push_back(package);
        AppEntry kernel;
        kernel.path = L"System";
        kernel.signer = L"Microsoft Windows";
        kernel.inbound = true;
        c.apps.push_back(kernel);
        AppEntry user;
        user.path = L"%LOCALAPPDATA%\\Programs\\Zoomer\\zoomer.exe";
        c.apps.push_back(user);
        // Starts at the current size, so the total stays 500 if entries are added above.
        for (int i = static_cast<int>(c.apps.size()); i < 500; ++i) {
            AppEntry e;
            e.path = L"C:\\Tools\\Utility" + std::to_wstring(i) + L"\\util" + std::to_wstring(i) + L".exe";
            // Every fourth index is blocked and every third has no signer: 16 is blocked and
            // signed, 15 is allowed and unsigned, 24 is both blocked and unsigned.
            e.action = i % 4 != 0;
            e.signer = i % 3 ? L"Wide World Importers" : L"";
            c.apps.push_back(e);
        }
        return c;
    }

    // The old window goes first, and the DPI and settings are in place before Start, so that the
    // new window comes up with them. The view is filled only afterwards, since it belongs to the
    // new window.
    void StartIn(const wchar_t* theme, UINT dpi = 96) {
        app_.reset();
        winsim::SetMonitorDpi(dpi);
        PutString(L"Theme", theme);
        PutDword(L"SetupDone", 1);
        PutDword(L"StoreNotice102", 1);  // no notice over the pictures
        ASSERT_TRUE(Start());
        app_->view.connState = kConnConnected;
        app_->view.haveConfig = true;
        app_->view.statusKnown = true;
        app_->view.config = FiveHundred();
        // Goes up together with the replaced configuration, to mark it as new.
        ++app_->view.configRevision;
        app_->SetPage(kPageApplications);
        Pump();
        Advance(400);
    }
    // Moves the mouse off the window first, so that no row or button is drawn as hovered.
    void Shoot(const std::string& name) {
        winsim::SendMouseAway();
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
        Advance(400);
        Screenshot(name);
    }
    // Fills the record of allowed connections for the first program only. Call it after StartIn
    // and before opening the details.
    void Connections() {
        app_->view.config.log_allowed = true;
        std::vector<AllowedConn> list;
        const int64_t now = NowFt();
        const wchar_t* addresses[] = {L"140.82.112.3", L"151.101.1.69", L"2606:4700::6810:85e5", L"13.107.42.14",
                                      L"192.168.1.20", L"8.8.8.8", L"104.16.132.229", L"52.96.0.10",
                                      L"185.199.108.153", L"20.190.160.1", L"172.217.16.142"};
        // The bound equals the number of addresses. Entry 4 is the inbound one on port 8080, entry
        // 5 is UDP (17) to port 53, and the rest are outbound TCP (6) to 443.
        for (int i = 0; i < 11; ++i) {
            AllowedConn c;
            c.app = kPrograms[0].path;
            c.remote_addr = addresses[i];
            c.remote_port = i == 4 ? 8080 : 443;
            c.protocol = i == 5 ? 17 : 6;
            if (i == 5) c.remote_port = 53;
            c.direction = i == 4 ? 1 : 0;
            // Falls from 200 to 30 at i = 10, so it stays positive.
            c.count = 200 - i * 17;
            // Always earlier than the last use: for i = 10 the first was 12 hours ago and the last
            // 30 minutes ago.
            c.first = now - (i + 2) * 60 * kMinute;
            c.last = now - i * 3 * kMinute;
            list.push_back(c);
        }
        app_->allowed = list;
        app_->allowedLoaded = true;
        ++app_->allowedRevision;
    }
};

TEST_F(AppsPictures, Page) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        StartIn(theme);
        Shoot(std::string("apps-page-") + (theme[0] == L'l' ? "light" : "dark"));
    }
    // 144 DPI is 150 % of the usual 96.
    StartIn(L"light", 144);
    Shoot("apps-page-150");
    // Narrowed: the blocked ones, and a search.
    StartIn(L"light");
    // Chip 2 keeps the blocked entries, 0 keeps all of them.
    app_->appsFilter = 2;
    Shoot("apps-page-blocked-light");
    // Back to all entries, so that the search alone empties the list.
    app_->appsFilter = 0;
    app_->appsSearch = L"no match at all";
    Shoot("apps-page-nothing-found-light");
    // The add menu open.
    StartIn(L"dark");
    // The menu is opened from the keyboard: focus on the button, then Enter.
    app_->ui.SetFocus(Ui::Id("apps.add"), true);
    winsim::SendKeyPress(app_->hwnd, VK_RETURN);
    Pump();
    Shoot("apps-add-menu-dark");
    // Not connected.
    StartIn(L"light");
    // Set after StartIn, which always leaves the view connected.
    app_->view.connState = kConnNotRunning;
    Shoot("apps-page-not-running-light");
}

TEST_F(AppsPictures, Details) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string suffix = theme[0] == L'l' ? "light" : "dark";
        StartIn(theme);
        Connections();
        app_->OpenAppDetails(kPrograms[0].path);
        Shoot("apps-details-program-" + suffix);
        // Each dialog is dropped before the next one opens, so that no picture starts from the
        // state of the one before.
        app_->dialog.reset();
        app_->OpenAppDetails(kPrograms[2].path);  // temporary, 65 minutes left
        Shoot("apps-details-temporary-" + suffix);
        // Opens the duration menu inside the temporary program's dialog, which therefore has to be
        // open still.
        app_->ui.SetFocus(CombineId(Ui::Id("dlg.app"), 12), true);
        winsim::SendKeyPress(app_->hwnd, VK_RETURN);
        Pump();
        Shoot("apps-details-duration-menu-" + suffix);
        app_->dialog.reset();
        app_->view.status.changed_apps = {kPrograms[4].path};
        app_->OpenAppDetails(kPrograms[4].path);
        Shoot("apps-details-changed-" + suffix);
        app_->dialog.reset();
        // Cleared again so that the mark for a changed program stays out of the following
        // pictures.
        app_->view.status.changed_apps.clear();
        app_->OpenAppDetails(kPrograms[7].path);  // a wildcard over version folders
        Shoot("apps-details-wildcard-" + suffix);
        app_->dialog.reset();
        app_->OpenAppDetails(L"service:Dnscache");
        Shoot("apps-details-service-" + suffix);
        app_->dialog.reset();
        app_->OpenAppDetails(L"service:NoSuchService");
        Shoot("apps-details-service-missing-" + suffix);
        app_->dialog.reset();
        app_->OpenAppDetails(L"package:Contoso.Notes_8wekyb3d8bbwe");
        Shoot("apps-details-package-" + suffix);
        app_->dialog.reset();
        app_->OpenAppDetails(kPrograms[3].path);  // blocked
        Shoot("apps-details-blocked-" + suffix);
    }
    StartIn(L"light", 144);
    Connections();
    app_->OpenAppDetails(kPrograms[0].path);
    Shoot("apps-details-program-150");
}

TEST_F(AppsPictures, Pickers) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        const std::string suffix = theme[0] == L'l' ? "light" : "dark";
        StartIn(theme);
        app_->view.config.log_allowed = true;
        app_->view.config.log_allowed_apps = {kPrograms[0].path, kPrograms[6].path};
        app_->OpenAllowedPicker();
        Shoot("apps-recorded-picker-" + suffix);
        app_->dialog.reset();
        // A service that already has an entry when the picker opens.
        app_->view.config.apps.push_back(AppEntry{L"service:BFE"});
        app_->OpenServicePicker();
        ASSERT_NE(app_->dialog, nullptr);
        Shoot("apps-service-picker-loading-" + suffix);
        // Rows are numbered from 10000; this id in the focus order shows that the list has
        // arrived.
        const uint64_t firstRow = CombineId(Ui::Id("dlg.services"), 10000);
        // The loader runs on a thread of its own; its repaint brings the list in.
        for (int i = 0; i < 200; ++i) {
            // Pumping lets the loader's repaint be handled; with 20 ms between tries the wait is
            // limited to roughly four seconds.
            Pump();
            const auto& order = app_->ui.focusOrder;
            if (std::find(order.begin(), order.end(), firstRow) != order.end()) break;
            Sleep(20);
        }
        Advance(700);
        // Space is pressed on the row three after the first, so the last picture shows the list
        // after a key press on a row.
        app_->ui.SetFocus(CombineId(Ui::Id("dlg.services"), 10003), true);
        winsim::SendKeyPress(app_->hwnd, VK_SPACE);
        Pump();
        Shoot("apps-service-picker-" + suffix);
    }
}

}  // namespace
