// The Settings page against the real BrackmoorSvc: each switch pressed in
// the window leaves exactly its change in the service's config.json, the
// list's status line follows what the service reports (nothing yet, a
// cached download, a failed download), and the diagnostics file holds the
// running service's status, configuration, providers and log, and still all
// its sections once the service is stopped.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/app/diagnostics.h"
#include "ui/foundation/format.h"
#include "ui/foundation/ui.h"
#include "ui/pages/settings.h"

namespace {

void SetRule(Config& c, const std::wstring& name, bool on) {
    for (Rule& r : c.rules)
        if (r.name == name) r.enabled = on;
}

std::string ReadText(const std::wstring& path) {
    std::string text;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(f, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(f);
    return text;
}

// The text between a section's banner and the next banner.
std::string Section(const std::string& report, const std::string& title) {
    const std::string bar(20, '=');
    const std::string banner = "\r\n" + bar + " " + title + " " + bar + "\r\n";
    const size_t at = report.find(banner);
    if (at == std::string::npos) return "(no section " + title + ")";
    const size_t start = at + banner.size();
    const size_t next = report.find("\r\n" + bar + " ", start);
    return report.substr(start, next == std::string::npos ? std::string::npos : next - start);
}

size_t Banners(const std::string& report) {
    size_t n = 0;
    for (size_t at = report.find("\r\n==================== "); at != std::string::npos;
         at = report.find("\r\n==================== ", at + 1))
        ++n;
    return n;
}

class UiSettings : public UiAppTest {
protected:
    Config ServiceConfig() {
        Config config;
        std::wstring error;
        EXPECT_TRUE(LoadConfigFile(Data(L"config.json"), config, error)) << ToUtf8(error);
        return config;
    }
    void OpenPage() {
        app_->SetPage(kPageSettings);
        winsim::PumpMessages();
    }
    void Press(const char* id) {
        app_->ui.SetFocus(Ui::Id(id), true);
        winsim::PumpMessages();
        winsim::SendKeyPress(app_->hwnd, VK_RETURN);
        winsim::PumpMessages();
    }
    std::wstring DropStatus() { return pages::BlocklistStatusText(app_->view.status.blocklists, L"drop"); }
    // The status asked again until the condition holds.
    bool UntilStatus(const std::function<bool()>& condition) {
        return Until([&] {
            if (condition()) return true;
            app_->RequestStatus();
            return false;
        });
    }
};

TEST_F(UiSettings, EachSwitchLeavesExactlyItsChangeInTheServicesConfiguration) {
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    OpenPage();
    struct Case {
        const char* id;
        std::function<void(Config&)> change;
    } cases[] = {
        {"set.loop", [](Config& c) { c.allow_loopback = false; }},
        {"set.notifysys", [](Config& c) { c.notify_system = false; }},
        {"set.logallowed", [](Config& c) { c.log_allowed = true; }},
        {"set.bl.auto", [](Config& c) { c.blocklists_auto_update = true; }},
        {"set.certchecks", [](Config& c) { SetRule(c, L"Certificate revocation checks (lsass)", false); }},
        {"set.dlforuser", [](Config& c) { SetRule(c, L"Windows downloads for the signed-in user", true); }},
        {"set.vpn",
         [](Config& c) {
             for (const wchar_t* n : {L"Built-in Windows VPN - IKEv2 and IPsec", L"Built-in Windows VPN - L2TP",
                                      L"Built-in Windows VPN - SSTP"})
                 SetRule(c, n, true);
         }},
        {"set.notify", [](Config& c) { c.notifications = false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Config expected = ServiceConfig();
        c.change(expected);
        const std::string golden = ConfigToJson(expected).Dump();
        ASSERT_NE(golden, ConfigToJson(ServiceConfig()).Dump());
        Press(c.id);
        // The file is read once the reply is in: reading it while the
        // service replaces it would hold it open against the replace, as
        // on Windows.
        ASSERT_TRUE(Until([&] { return !app_->view.applyBusy && app_->view.config == expected; }))
            << ServiceLogText();
        EXPECT_EQ(ConfigToJson(ServiceConfig()).Dump(), golden);
    }
}

TEST_F(UiSettings, TheListsStatusLineFollowsTheService) {
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    OpenPage();
    EXPECT_EQ(DropStatus(), L"Source: www.spamhaus.org \u00b7 not downloaded yet");
}

// A download the service keeps from before, then one that fails: the list
// stays with its count and time, and the failure is said below.
TEST_F(UiSettings, ACachedDownloadShowsItsCountAndTimeAndAFailedUpdateItsReason) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t updated = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    CreateDirectoryW(Data(L"").c_str(), nullptr);
    CreateDirectoryW(Data(L"blocklists").c_str(), nullptr);
    PutFile(Data(L"blocklists\\drop.txt"), "# Brackmoor blocklist drop\r\n# updated: " + std::to_string(updated) +
                                                "\r\n192.0.2.0/24\r\n198.51.100.0/24\r\n203.0.113.0/24\r\n");
    Install();
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    OpenPage();
    const std::wstring cached =
        L"Source: www.spamhaus.org \u00b7 3 addresses \u00b7 updated " + FormatLocalDateTime(updated);
    EXPECT_EQ(DropStatus(), cached) << ServiceLogText();

    // The list's server is out of reach in the tests: the download fails.
    Press("set.bl.update");
    ASSERT_TRUE(UntilStatus([&] {
        const BlocklistStatus* s = pages::FindBlocklistStatus(app_->view.status.blocklists, L"drop");
        return s && !s->error.empty();
    }));
    const std::wstring failed = DropStatus();
    EXPECT_EQ(failed.rfind(cached + L"\nThe last download failed: ", 0), 0u) << ToUtf8(failed);
    ASSERT_TRUE(Until([&] { return !app_->blocklistBusy; }));
    EXPECT_EQ(app_->view.bannerTitle, L"The lists could not be updated.");
}

TEST_F(UiSettings, TheDiagnosticsFileWithTheServiceRunningAndStopped) {
    Install();
    std::wstring path, error;
    ASSERT_TRUE(WriteDiagnosticsFile(path, error)) << ToUtf8(error);
    std::string report = ReadText(path);
    EXPECT_EQ(Banners(report), 13u);
    EXPECT_EQ(Section(report, "Service status").rfind("{\"ok\":true", 0), 0u) << Section(report, "Service status");
    const std::string wfp = Section(report, "Other filtering software (WFP)");
    EXPECT_EQ(wfp.rfind("Providers:\r\n", 0), 0u) << wfp;
    EXPECT_NE(wfp.find("Brackmoor"), std::string::npos) << wfp;
    EXPECT_NE(wfp.find("Sublayers (weight):\r\n"), std::string::npos) << wfp;
    EXPECT_EQ(Section(report, "Settings (config.json)"), ReadText(Data(L"config.json")) + "\r\n");
    EXPECT_EQ(Section(report, "Activity log (last blocked connections)"), "(empty)\r\n");
    EXPECT_NE(Section(report, "Service log").find("Brackmoor service 1.2.2 (48) starting"), std::string::npos)
        << Section(report, "Service log");

    ASSERT_TRUE(ControlService(false));
    ASSERT_TRUE(WaitFor([&] { return State() == SERVICE_STOPPED; }));
    ASSERT_TRUE(WriteDiagnosticsFile(path, error)) << ToUtf8(error);
    report = ReadText(path);
    EXPECT_EQ(Banners(report), 13u);
    for (const char* title : {"Service status", "Activity log (last blocked connections)"})
        EXPECT_EQ(Section(report, title).rfind("(service not reachable: ", 0), 0u) << Section(report, title);
    // Its filtering objects stay when it stops, and so does their listing.
    EXPECT_NE(Section(report, "Other filtering software (WFP)").find("Brackmoor"), std::string::npos);
}

}  // namespace
