// The notification area: the four state icons (their colours on a light and
// a dark taskbar, their placement at 16 and 24 pixels, straight alpha), the
// icon and tooltip by the service's state, and the context menu's commands
// as a person chooses them, leaving with protection on or turned off.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/sim_registry.h"
#include "platform/shell/sim_shell.h"
#include "platform/tray/sim_tray.h"
#include "platform/windows/sim_menus.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/popups.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/foundation/lang.h"

namespace {

const std::wstring kPersonalize = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
const std::wstring kStateLine2 = L"\nClosing this window does not stop protection.";

struct Rgb {
    int r, g, b;
};
// By icon: protected, off, not connected, attention.
const Rgb kLight[4] = {{10, 143, 232}, {237, 28, 36}, {107, 112, 121}, {237, 28, 36}};
const Rgb kDark[4] = {{63, 174, 245}, {255, 90, 95}, {166, 172, 179}, {255, 90, 95}};

// What an icon covers: its rows and columns with any coverage, its opaque
// pixels' colours and how its half-covered edge pixels are shaded.
struct Coverage {
    int top = -1, bottom = -1, left = -1, right = -1;
    int opaque = 0;
    bool opaqueInColour = true;
    bool edgesStraight = true;  // edge pixels shown as the colour at their alpha
};

Coverage Cover(HICON icon, const Rgb& colour) {
    winsim::Image image;
    EXPECT_TRUE(winsim::shell::IconImage(icon, &image));
    Coverage c;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const int a = image.Alpha(x, y);
            if (a == 0) continue;
            if (c.top < 0) c.top = y;
            c.bottom = y;
            c.left = c.left < 0 ? x : std::min(c.left, x);
            c.right = std::max(c.right, x);
            if (a == 255) {
                ++c.opaque;
                if (image.Red(x, y) != colour.r || image.Green(x, y) != colour.g || image.Blue(x, y) != colour.b)
                    c.opaqueInColour = false;
            } else if (a >= 32) {
                // Shown premultiplied: the colour times its alpha. Pixels
                // left premultiplied in the icon would show the colour
                // times the alpha twice, much darker.
                const int want = colour.r * a / 255;
                if (std::abs(image.Red(x, y) - want) > 3) c.edgesStraight = false;
            }
        }
    return c;
}

class TrayTest : public MirrorTest {
protected:
    void TearDown() override {
        winsim::SetMenuScript(nullptr);
        MirrorTest::TearDown();
        QuitPosted();
        winsim::SetMonitorDpi(96);
    }
    // The program's message loop was told to end; the message is taken, so
    // that it ends no menu of a later test.
    static bool QuitPosted() {
        MSG msg;
        bool posted = false;
        while (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) posted = true;
        return posted;
    }
    static void TaskbarLight(bool light) { winsim::reg::PutDword(kPersonalize, L"SystemUsesLightTheme", light ? 1 : 0); }
    // The tray icon as the taskbar shows it.
    winsim::TrayIconState Shown() {
        auto icons = winsim::TrayIcons();
        EXPECT_EQ(icons.size(), 1u);
        return icons.empty() ? winsim::TrayIconState{} : icons[0];
    }
    // Opens the tray icon's menu as a right click does and answers it: the
    // item with the identifier, or 0 to dismiss it. The menu as shown.
    winsim::MenuShown Choose(UINT id) {
        winsim::SetMenuScript([id](const winsim::MenuShown&) {
            winsim::MenuAnswer answer;
            answer.kind = id ? winsim::MenuAnswer::ChooseId : winsim::MenuAnswer::Dismiss;
            answer.id = id;
            return answer;
        });
        const size_t before = winsim::ShownMenus().size();
        EXPECT_TRUE(winsim::SendTrayEvent(app_->hwnd, 1, WM_CONTEXTMENU, 1800, 1050));
        // The taskbar's message arrives in its own time; the command has
        // run once the menu is closed and the window procedure returned.
        EXPECT_TRUE(Until([&] {
            auto menus = winsim::ShownMenus();
            return menus.size() > before && !menus.back().open;
        }));
        Pump();
        winsim::SetMenuScript(nullptr);
        auto menus = winsim::ShownMenus();
        return menus.size() > before ? menus.back() : winsim::MenuShown{};
    }
    // The confirmation in front is confirmed once its button is armed, from
    // the keyboard: Tab from Cancel to it, then Enter.
    void ConfirmAfter(uint64_t ms) {
        ASSERT_NE(app_->dialog, nullptr) << "a confirmation is open";
        Advance(ms);
        winsim::SendKeyPress(app_->hwnd, VK_TAB);
        Pump();
        winsim::SendKeyPress(app_->hwnd, VK_RETURN);
        Pump();
    }
    void ServiceConfig(bool enabled) {
        Config config;
        config.enabled = enabled;
        service_->Answer("get_config", ConfigReply(config));
    }
    // The stand-in keeps the configuration it accepts and sends it back, as
    // the service does.
    void ServiceKeepsWhatItAccepts() {
        auto kept = std::make_shared<std::string>(ConfigReply(Config()));
        auto m = std::make_shared<std::mutex>();
        service_->Answer("set_config", [kept, m](const Json& request) {
            Json reply = Json::MakeObject();
            reply["ok"] = Json(true);
            reply["config"] = request.Get("config");
            std::lock_guard<std::mutex> g(*m);
            *kept = reply.Dump();
            return std::string(R"({"ok":true,"warnings":[]})");
        });
        service_->Answer("get_config", [kept, m](const Json&) {
            std::lock_guard<std::mutex> g(*m);
            return *kept;
        });
    }
};

TEST_F(TrayTest, TheFourIconsInTheTaskbarsColoursAt16And24Pixels) {
    struct Case {
        UINT dpi;
        bool light;
        int size;
    } cases[] = {{96, true, 16}, {96, false, 16}, {144, true, 24}, {144, false, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpi << " dpi, " << (c.light ? "light" : "dark") << " taskbar");
        winsim::SetMonitorDpi(c.dpi);
        TaskbarLight(c.light);
        ASSERT_TRUE(Start());
        app_->service.Stop();
        Pump();
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            ASSERT_NE(app_->trayIcons[i], nullptr);
            winsim::Image image;
            ASSERT_TRUE(winsim::shell::IconImage(app_->trayIcons[i], &image));
            EXPECT_EQ(image.width, c.size);
            EXPECT_EQ(image.height, c.size);
            const Coverage cover = Cover(app_->trayIcons[i], (c.light ? kLight : kDark)[i]);
            EXPECT_GT(cover.opaque, c.size * c.size / 5);
            EXPECT_TRUE(cover.opaqueInColour);
            EXPECT_TRUE(cover.edgesStraight);
            // Centred across; the attention emblem, whose alert element
            // reaches above the others, spans the height less the margin.
            EXPECT_LE(std::abs((cover.left + cover.right) - (c.size - 1)), 1);
            if (i == 3) {
                EXPECT_EQ(cover.top, 0);
                EXPECT_GE(cover.bottom, c.size - 2);
            }
        }
        // Unrounded, the 24-pixel icons keep 0.96 pixels free on each side:
        // their outer rows and columns are barely covered.
        winsim::Image attention;
        ASSERT_TRUE(winsim::shell::IconImage(app_->trayIcons[3], &attention));
        int edgeAlpha = 0;
        for (int k = 0; k < c.size; ++k)
            edgeAlpha = std::max({edgeAlpha, int(attention.Alpha(k, 0)), int(attention.Alpha(k, c.size - 1)),
                                  int(attention.Alpha(0, k)), int(attention.Alpha(c.size - 1, k))});
        if (c.size == 24)
            EXPECT_LT(edgeAlpha, 64) << "the margin";
        else
            EXPECT_GT(edgeAlpha, 192) << "the emblem fills the whole icon";
        app_.reset();
        Pump();
    }
}

// Each state reads apart from the others at 16 pixels on either taskbar:
// over the taskbar's colour, any two icons differ clearly in a good part
// of what they cover, by their colour or by their shape (the attention
// emblem's alert element, the "off" emblem's stroke).
TEST_F(TrayTest, EachStateLooksItsOwnAt16Pixels) {
    for (bool light : {true, false}) {
        SCOPED_TRACE(light ? "light taskbar" : "dark taskbar");
        winsim::SetMonitorDpi(96);
        TaskbarLight(light);
        ASSERT_TRUE(Start());
        app_->service.Stop();
        Pump();
        const int back = light ? 0xEE : 0x1C;
        winsim::Image icons[4];
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(winsim::shell::IconImage(app_->trayIcons[i], &icons[i]));
        auto shown = [&](int i, int x, int y, int shift) {
            const uint32_t p = icons[i].Pixel(x, y), a = p >> 24, c = (p >> shift) & 0xFF;
            return static_cast<int>((c * a + back * (255 - a)) / 255);
        };
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                int covered = 0, differing = 0;
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x) {
                        if (icons[i].Alpha(x, y) == 0 && icons[j].Alpha(x, y) == 0) continue;
                        ++covered;
                        int most = 0;
                        for (int shift : {0, 8, 16}) most = std::max(most, std::abs(shown(i, x, y, shift) - shown(j, x, y, shift)));
                        if (most >= 64) ++differing;
                    }
                EXPECT_GE(differing * 5, covered) << "icons " << i << " and " << j << ": " << differing << " of "
                                                  << covered << " pixels differ";
            }
        app_.reset();
        Pump();
    }
}

// The taskbar turns from dark to light: the next "ImmersiveColorSet" builds
// the icons again in the other colours, shows the new one and lets the old
// ones go.
TEST_F(TrayTest, ASwitchedTaskbarGetsIconsInItsColours) {
    TaskbarLight(false);
    ASSERT_TRUE(Start());
    app_->service.Stop();
    Pump();
    const size_t live = winsim::shell::LiveIconCount();
    HICON before = Shown().icon;
    ASSERT_EQ(before, app_->trayIcons[2]);
    EXPECT_TRUE(Cover(before, kDark[2]).opaqueInColour);

    TaskbarLight(true);
    Send(WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"ImmersiveColorSet"));
    EXPECT_EQ(Shown().icon, app_->trayIcons[2]);
    EXPECT_NE(Shown().icon, before);
    EXPECT_TRUE(Cover(Shown().icon, kLight[2]).opaqueInColour);
    EXPECT_EQ(winsim::shell::LiveIconCount(), live) << "the replaced icons are destroyed";

    Send(WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Policy"));
    EXPECT_EQ(Shown().icon, app_->trayIcons[2]) << "other settings leave the icons";
}

// Icon and tooltip by the connection, the configuration and a waiting
// notification.
TEST_F(TrayTest, IconAndTooltipFollowTheServicesState) {
    ASSERT_TRUE(Start());
    app_->service.Stop();
    Pump();
    struct Case {
        const char* name;
        int32_t conn;
        bool haveConfig;
        bool enabled;
        const wchar_t* configError;
        bool notification;
        const wchar_t* state;
        int icon;
    } cases[] = {
        {"connecting", kConnConnecting, false, false, L"", false, L"Connecting\u2026", 2},
        {"protected", kConnConnected, true, true, L"", false, L"Protected", 0},
        {"off", kConnConnected, true, false, L"", false, L"Protection is off", 1},
        // The same words as the window's: the service answers, its configuration is on its way.
        {"connected without configuration yet", kConnConnected, false, false, L"", false, L"Connecting\u2026", 2},
        {"not running", kConnNotRunning, true, true, L"", false, L"Service not running", 2},
        {"access denied", kConnAccessDenied, false, false, L"", false, L"Administrator rights required", 2},
        {"error", kConnError, false, false, L"", false, L"Cannot connect to the service", 2},
        {"protected, a notification waits", kConnConnected, true, true, L"", true, L"Protected", 3},
        {"not running, a notification waits", kConnNotRunning, false, false, L"", true, L"Service not running", 3},
        {"configuration unreadable", kConnConnected, false, false, L"bad value", false, L"Configuration unreadable",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->view.connState = c.conn;
        app_->view.haveConfig = c.haveConfig;
        app_->view.config.enabled = c.enabled;
        app_->view.configError = c.configError;
        app_->view.statusKnown = true;
        app_->view.status.enabled = true;
        app_->notificationShowing = c.notification;
        app_->UpdateTray();
        const std::wstring waiting = c.notification ? L"\nA notification is waiting for you." : L"";
        EXPECT_EQ(Shown().tip, std::wstring(L"Brackmoor \u2014 ") + c.state + waiting + kStateLine2);
        EXPECT_EQ(Shown().icon, app_->trayIcons[c.icon]);
        EXPECT_TRUE(Shown().showTip);
    }

    // The same state again: no call to the taskbar at all.
    winsim::ClearTrayCalls();
    app_->UpdateTray();
    app_->UpdateTray();
    EXPECT_TRUE(winsim::TrayCalls().empty());

    // In the user's language; the taskbar's field holds 127 characters.
    InitLanguage(L"de");
    app_->UpdateTray();
    EXPECT_EQ(Shown().tip.substr(0, 12), L"Brackmoor \u2014 ");
    EXPECT_EQ(Shown().tip.find(L"Closing"), std::wstring::npos);
    EXPECT_LE(Shown().tip.size(), 127u);
    InitLanguage(L"en");
}

// The pop-up shows: the attention icon and the waiting line, at the next
// tick; it goes: the state's icon returns.
TEST_F(TrayTest, AVisiblePopupShowsTheAttentionIconUntilItHides) {
    class Popup : public NotifyPopup {
    public:
        void Draw() override {}
    };
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    ASSERT_EQ(Shown().icon, app_->trayIcons[0]);
    auto popup = std::make_unique<Popup>();
    ASSERT_TRUE(popup->Create(*app_, L"Brackmoor.Popup"));
    HWND window = popup->hwnd;
    app_->popup = std::move(popup);
    ShowWindow(window, SW_SHOWNOACTIVATE);
    Advance(1000);
    EXPECT_EQ(Shown().icon, app_->trayIcons[3]);
    EXPECT_NE(Shown().tip.find(L"\nA notification is waiting for you.\n"), std::wstring::npos);
    ShowWindow(window, SW_HIDE);
    Advance(1000);
    EXPECT_EQ(Shown().icon, app_->trayIcons[0]);
    EXPECT_EQ(Shown().tip, L"Brackmoor \u2014 Protected" + kStateLine2);
}

// The items, their states and the separators as the menu shows them.
TEST_F(TrayTest, TheMenusItemsByState) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    struct Item {
        UINT id;
        std::wstring text;
        bool grayed;
    };
    struct Case {
        const char* name;
        std::function<void()> set;
        std::vector<Item> items;
    };
    const std::wstring kOpen = L"Open Brackmoor", kExit = L"Exit (protection keeps running)",
                       kExitOff = L"Exit and turn off protection\u2026";
    const Case cases[] = {
        {"protected", [] {}, {{1, kOpen, false}, {2, L"Turn off protection\u2026", false}, {3, kExit, false},
                              {4, kExitOff, false}}},
        {"off", [&] { app_->view.config.enabled = false; },
         {{1, kOpen, false}, {2, L"Turn on protection", false}, {3, kExit, false}, {4, kExitOff, false}}},
        {"a change in flight", [&] { app_->view.applyBusy = true; },
         {{1, kOpen, false}, {2, L"Turn off protection\u2026", true}, {3, kExit, false}, {4, kExitOff, true}}},
        {"not connected", [&] { app_->view.connState = kConnNotRunning; },
         {{1, kOpen, false}, {2, L"Turn off protection\u2026", true}, {3, kExit, false}, {4, kExitOff, true}}},
        {"configuration unknown",
         [&] {
             app_->view.connState = kConnNotRunning;
             app_->view.haveConfig = false;
         },
         {{1, kOpen, false}, {2, L"Turn on protection", true}, {3, kExit, false}, {4, kExitOff, false}}},
    };
    const Config start = app_->view.config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_->view.connState = kConnConnected;
        app_->view.haveConfig = true;
        app_->view.applyBusy = false;
        app_->view.config = start;
        c.set();
        const winsim::MenuShown menu = Choose(0);
        ASSERT_EQ(menu.items.size(), 6u);
        EXPECT_TRUE(menu.ownerForeground) << "its owner in front, so a click elsewhere closes it";
        EXPECT_EQ(menu.owner, app_->hwnd);
        EXPECT_TRUE(menu.items[1].separator);
        EXPECT_TRUE(menu.items[3].separator);
        const winsim::MenuItemShown* shown[] = {&menu.items[0], &menu.items[2], &menu.items[4], &menu.items[5]};
        for (size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(shown[i]->id, c.items[i].id);
            EXPECT_EQ(shown[i]->text, c.items[i].text);
            EXPECT_EQ(shown[i]->grayed, c.items[i].grayed) << shown[i]->text;
            EXPECT_EQ(shown[i]->isDefault, i == 0);
        }
        EXPECT_EQ(menu.chosen, 0u) << "dismissed";
    }
    app_->view.connState = kConnConnected;
    app_->view.applyBusy = false;
}

TEST_F(TrayTest, OpenAndExitKeepingProtection) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    ShowWindow(app_->hwnd, SW_HIDE);
    Choose(1);
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    EXPECT_EQ(GetForegroundWindow(), app_->hwnd);

    service_->Forget();
    Choose(3);
    EXPECT_FALSE(IsWindow(app_->hwnd)) << "the program ends";
    EXPECT_TRUE(QuitPosted());
    EXPECT_TRUE(winsim::TrayIcons().empty());
    EXPECT_EQ(service_->Count("set_config"), 0u) << "protection stays as it was";
}

// Item 2: off after the main window's confirmation, on at once without
// showing the window.
TEST_F(TrayTest, TurningProtectionOffAndOnFromTheMenu) {
    StartWithService();
    ServiceKeepsWhatItAccepts();
    ASSERT_TRUE(UntilMirrored());
    ShowWindow(app_->hwnd, SW_HIDE);
    app_->page = kPageSettings;
    Choose(2);
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    EXPECT_EQ(app_->page, kPageOverview);
    ASSERT_NE(app_->dialog, nullptr);
    EXPECT_EQ(service_->Count("set_config"), 0u) << "nothing before the confirmation";
    ConfirmAfter(1500);
    ASSERT_TRUE(Until([&] { return service_->Count("set_config") == 1; }));
    EXPECT_FALSE(service_->Last("set_config").Get("config").Get("enabled").AsBool());
    ASSERT_TRUE(Until([&] { return !app_->view.applyBusy && !app_->view.config.enabled; }));
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(IsWindow(app_->hwnd)) << "the program stays";
    EXPECT_EQ(app_->view.bannerTitle, L"Protection is off. All traffic is allowed.");
    EXPECT_EQ(Shown().icon, app_->trayIcons[1]);

    ShowWindow(app_->hwnd, SW_HIDE);
    Choose(2);
    EXPECT_FALSE(IsWindowVisible(app_->hwnd)) << "turning on needs no window";
    EXPECT_EQ(app_->dialog, nullptr);
    ASSERT_TRUE(Until([&] { return service_->Count("set_config") == 2; }));
    EXPECT_TRUE(service_->Last("set_config").Get("config").Get("enabled").AsBool());
}

// Item 4 with protection on: the confirmation, then the configuration with
// protection off; the program ends only once the service applied it.
TEST_F(TrayTest, ExitAndTurnOffLeavesOnlyOnceTheServiceAppliedIt) {
    StartWithService();
    ASSERT_TRUE(UntilMirrored());
    ShowWindow(app_->hwnd, SW_HIDE);
    app_->page = kPageActivity;

    // Refused: the program stays and says why.
    service_->Answer("set_config", R"({"ok":false,"error":"the configuration could not be saved"})");
    Choose(4);
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    EXPECT_EQ(app_->page, kPageOverview);
    ConfirmAfter(1499);
    EXPECT_EQ(app_->dialog, nullptr) << "before 1500 ms the keys reach only Cancel";
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("set_config"), 0u) << "cancelled: nothing sent";
    EXPECT_TRUE(IsWindow(app_->hwnd));

    Choose(4);
    ConfirmAfter(1500);
    ASSERT_TRUE(Until([&] { return service_->Count("set_config") == 1; }));
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(IsWindow(app_->hwnd));
    EXPECT_EQ(app_->view.bannerTitle, L"The service rejected the change.");
    EXPECT_TRUE(app_->view.config.enabled);

    // Applied: it ends, the service and its filters running on.
    service_->Answer("set_config", R"({"ok":true,"warnings":[]})");
    Choose(4);
    ConfirmAfter(1500);
    ASSERT_TRUE(Until([&] { return !IsWindow(app_->hwnd); }));
    EXPECT_TRUE(QuitPosted());
    EXPECT_EQ(service_->Count("set_config"), 2u);
    EXPECT_FALSE(service_->Last("set_config").Get("config").Get("enabled").AsBool());
    EXPECT_TRUE(winsim::TrayIcons().empty());
}

// Item 4 when it is not known whether protection is on: the program asks
// the service first and never leaves silently with the filters in force.
TEST_F(TrayTest, ExitAndTurnOffWithoutAKnownConfiguration) {
    // The service never came: the program stays and says so.
    ASSERT_TRUE(Start());
    app_->service.Stop();
    Pump();
    ASSERT_FALSE(app_->view.haveConfig);
    ShowWindow(app_->hwnd, SW_HIDE);
    Choose(4);
    EXPECT_TRUE(IsWindow(app_->hwnd));
    EXPECT_TRUE(IsWindowVisible(app_->hwnd));
    EXPECT_TRUE(app_->view.bannerVisible);
    EXPECT_EQ(app_->view.bannerTitle, L"Could not turn off protection.");
    EXPECT_EQ(app_->view.bannerText, L"The Brackmoor service is not available.");
    app_.reset();
    Pump();

    // Connected, but its configuration did not read: asked again, still
    // unreadable, so the program stays.
    service_ = std::make_unique<FakeService>();
    service_->Answer("get_config", R"({"ok":true,"config":{"enabled":"yes"}})");
    ASSERT_TRUE(Start());
    ASSERT_TRUE(Until([&] { return app_->view.ConfigUnreadable(); }));
    service_->Forget();
    Choose(4);
    ASSERT_TRUE(Until([&] { return service_->Count("get_config") == 1; }));
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(IsWindow(app_->hwnd));
    EXPECT_EQ(app_->view.bannerTitle, L"Could not turn off protection.");
    EXPECT_EQ(app_->dialog, nullptr);

    // It reads now and protection is on: the confirmation as usual.
    ServiceConfig(true);
    app_->view.bannerVisible = false;
    Choose(4);
    ASSERT_TRUE(Until([&] { return app_->dialog != nullptr; }));
    EXPECT_FALSE(app_->view.bannerVisible);
    winsim::SendKeyPress(app_->hwnd, VK_ESCAPE);
    Pump();

    // Protection is off already: it leaves at once, nothing sent.
    app_->view.haveConfig = false;
    ServiceConfig(false);
    Choose(4);
    ASSERT_TRUE(Until([&] { return !IsWindow(app_->hwnd); }));
    EXPECT_TRUE(QuitPosted());
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

}  // namespace
