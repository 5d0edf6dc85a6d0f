// Pictures of the blocked-program pop-up's cards as a person sees them,
// light and dark: an unsigned and a signed program, a program that claims a
// publisher, svchost with its links, the kernel, the duration menu, and a
// long German card; and what every picture must show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/shell/sim_shell.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/foundation/lang.h"

namespace {

// Puts the pop-up into known states and writes each as a PNG to be looked at, with a few pixel
// checks that hold for every picture. Install registers the programs a card may describe, Block
// sends a block event on the service's stream, and Screenshot redraws the window and saves it. The
// order matters: the file_info answer is set before the block that makes the card ask for it, and
// the replies settle before the picture is taken.
class PopupPictures : public KeepingTest {
protected:
    // Signer and company are independent, so a program can name a company in its version data and
    // still have no signature. An empty company leaves the version data out altogether. A failed
    // assertion here ends only this helper, not the test that called it.
    void Install(const std::wstring& path, const std::wstring& signer, const std::wstring& company) {
        winsim::shell::ProgramInstall p;
        p.path = path;
        p.signer = signer;
        if (!company.empty()) {
            p.withVersion = true;
            p.version.translations.emplace_back(0x0409, 0x04B0);
            p.version.strings.push_back({0x0409, 0x04B0, L"CompanyName", company});
            p.version.strings.push_back({0x0409, 0x04B0, L"FileDescription", L"Fabrikam Sync"});
        }
        p.iconPng = winsim::shell::BadgeIconPng(0x2E7D32, L"S");
        std::string error;
        ASSERT_TRUE(winsim::shell::InstallProgram(p, &error)) << error;
    }
    // The card, drawn now, into $BM_SCREENSHOTS (else "screenshots").
    void Screenshot(const std::string& name) {
        NotifyPopup& p = *app_->popup;
        // Invalidating and then updating paints before the call returns, so the image holds the
        // present state and not an earlier frame.
        InvalidateRect(p.hwnd, nullptr, FALSE);
        UpdateWindow(p.hwnd);
        winsim::WindowImage image;
        ASSERT_TRUE(winsim::GetWindowImage(p.hwnd, image));
        const char* env = getenv("BM_SCREENSHOTS");
        // A variable that is set but empty counts as unset.
        const std::string dir = env && *env ? env : "screenshots";
        ASSERT_TRUE(winsim::WritePng(image, dir + "/" + name + ".png"));
        // Opaque throughout, the red header band at the top.
        EXPECT_EQ(image.At(image.width / 2, image.height - 4) >> 24, 0xFFu);
        // Pixels are ARGB with alpha in the top byte. Only red above green is asked for, not an
        // exact shade, so one check serves both themes.
        const uint32_t band = image.At(image.width / 2, 4);
        EXPECT_GT((band >> 16) & 0xFF, (band >> 8) & 0xFF) << name << ": the danger colour";
    }
    // The path is pasted into the JSON as it is, so callers must escape it for JSON too: four
    // backslashes in the source are two in the event and one once parsed.
    void Block(const std::string& app, const std::string& remote = "203.0.113.7", int port = 443) {
        Blocked(R"({"time":1,"app":")" + app + R"(","dir":"out","protocol":6,"remote_addr":")" + remote +
                R"(","remote_port":)" + std::to_string(port) + R"(,"reason":"default"})");
    }
};

TEST_F(PopupPictures, EachCardLightAndDark) {
    Install(L"C:\\Program Files\\Fabrikam\\sync.exe", L"Fabrikam Inc.", L"Fabrikam Inc.");
    // Has a company but no signer: the card of a program that merely claims its publisher.
    Install(L"C:\\Users\\Public\\claims.exe", L"", L"Contoso Corporation");
    // Windows' own programs, signed as Windows signs them.
    Install(L"C:\\Windows\\System32\\svchost.exe", L"Microsoft Windows", L"");
    Install(L"C:\\Windows\\System32\\ntoskrnl.exe", L"Microsoft Windows", L"");
    struct Card {
        const char* name;
        std::string program;
        std::string remote;
        int port;
        const char* fileInfo;
    };
    const Card cards[] = {
        {"popup-unsigned", "C:\\\\Tools\\\\fetch.exe", "203.0.113.7", 443, R"({"ok":true,"exists":true,"signed":false})"},
        {"popup-signed", "C:\\\\Program Files\\\\Fabrikam\\\\sync.exe", "203.0.113.7", 443,
         R"({"ok":true,"exists":true,"signed":true,"signer":"Fabrikam Inc."})"},
        {"popup-claimed", "C:\\\\Users\\\\Public\\\\claims.exe", "198.51.100.4", 8080,
         R"({"ok":true,"exists":true,"signed":false})"},
        {"popup-svchost", "C:\\\\Windows\\\\System32\\\\svchost.exe", "192.168.1.20", 53,
         R"({"ok":true,"exists":true,"signed":true,"signer":"Microsoft Windows"})"},
        {"popup-system", "System", "192.168.1.20", 445,
         R"({"ok":true,"exists":true,"signed":true,"signer":"Microsoft Windows"})"},
    };
    // Without the Windows local-network presets, so that the cards of the
    // Windows components offer them.
    Config noLan;
    noLan.rules.clear();
    for (const wchar_t* theme : {L"light", L"dark"}) {
        PutString(L"Theme", theme);
        StartKeeping(noLan);
        for (const Card& c : cards) {
            SCOPED_TRACE(c.name);
            service_->Answer("file_info", c.fileInfo);
            NotifyPopup& p = *app_->popup;
            // The last round left its card and waiting.exe queued; without clearing them the new
            // program would wait behind and the old card would be pictured.
            p.queue.clear();
            ShowWindow(p.hwnd, SW_HIDE);
            Block(c.program, c.remote, c.port);
            // The same program on another port adds an attempt, not a card: 443 and then 444 give
            // one entry with two attempts.
            Block(c.program, c.remote, c.port + 1);
            // A second program, so that the card is drawn with another one waiting.
            Block("C:\\\\Other\\\\waiting.exe");
            ASSERT_TRUE(Settle());
            Pump();
            Screenshot(std::string(c.name) + "-" + winsim::Narrow(theme));
        }
        // The duration menu open over an unsigned program's card.
        NotifyPopup& p = *app_->popup;
        p.queue.clear();
        ShowWindow(p.hwnd, SW_HIDE);
        Block("C:\\\\Tools\\\\fetch.exe");
        Pump();
        // Set directly, since a click would first have to wait out the card's 600 ms guard.
        p.menuOpen = true;
        Advance(200);
        Screenshot(std::string("popup-menu-") + winsim::Narrow(theme));
        // Each theme gets a fresh app, started after the theme is stored. The app goes before the
        // service it talks to.
        app_.reset();
        service_.reset();
    }
}

TEST_F(PopupPictures, TheLongestTextsFit) {
    PutString(L"Theme", L"light");
    PutString(L"Language", L"de");
    InitLanguage(L"de");
    Config noLan;
    noLan.rules.clear();
    StartKeeping(noLan);
    service_->Answer("file_info", R"({"ok":false,"error":"unreachable"})");
    Block("C:\\\\Windows\\\\System32\\\\svchost.exe", "192.168.1.20", 5353);
    ASSERT_TRUE(Settle());
    Pump();
    Screenshot("popup-svchost-de-light");
    // The language is set by a global call and outlives this test's window, so English is put
    // back.
    InitLanguage(L"en");
}

TEST_F(PopupPictures, At150Percent) {
    // 144 / 96 gives a scale of 1.5. It is set before the start so that the window is created at
    // that scale.
    winsim::SetMonitorDpi(144);
    PutString(L"Theme", L"dark");
    StartKeeping();
    service_->Answer("file_info", R"({"ok":true,"exists":true,"signed":false})");
    Block("C:\\\\Tools\\\\fetch.exe");
    ASSERT_TRUE(Settle());
    Pump();
    Screenshot("popup-unsigned-dark-150");
    RECT r{};
    GetWindowRect(app_->popup->hwnd, &r);
    EXPECT_EQ(r.right - r.left, 576) << "384 units at 1.5";
    winsim::SetMonitorDpi(96);
}

}  // namespace
