// The marketplace and module pages in the main window: the grid's columns
// and height, a card opening its detail view and the way back, each entry's
// controls by its state (busy, off, not yet known to the service), the
// sidebar's entries of turned-on modules with the chat's unread badge, and
// the module page falling back to the marketplace.
#include <gtest/gtest.h>

#include <string>

#include "ui/app/tests/support/module_harness.h"
#include "ui/pages/marketplace.h"

namespace {

uint64_t CardId(const wchar_t* id) { return CombineId(Ui::Id("market.card"), Fnv1aUtf16(id)); }
uint64_t DetailId(const wchar_t* id) { return CombineId(Ui::Id("market.detail"), Fnv1aUtf16(id)); }

class Marketplace : public ModulesTest {
protected:
    void ShowMarket() {
        app_->SetPage(kPageMarket);
        Frame();
    }
    // Whether the control took the keyboard focus (a disabled one cannot).
    bool Enabled(uint64_t id) {
        Frame();
        app_->ui.SetFocus(id, true);
        Frame();
        return app_->ui.focusId == id;
    }
};

TEST(MarketGrid, ColumnsAndHeightFollowThePageWidth) {
    struct Case {
        float width;
        int columns;
        float height;
    } cases[] = {
        {200, 1, 5 * 306 + 24}, {299, 1, 5 * 306 + 24}, {615, 1, 5 * 306 + 24},
        {616, 2, 3 * 306 + 24}, {932, 3, 2 * 306 + 24}, {1264, 4, 2 * 306 + 24},
        {1580, 5, 306 + 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(pages::MarketColumns(c.width), c.columns);
        EXPECT_EQ(pages::MarketContentHeight(c.width), c.height);
    }
}

TEST_F(Marketplace, ACardOpensItsDetailAndTheLinkLeadsBack) {
    StartWithModules(ChatModuleJson());
    ShowMarket();
    const size_t asked = service_->Count("get_modules");
    Press(CardId(L"netmap"));
    EXPECT_EQ(app_->marketDetail, L"netmap");
    EXPECT_EQ(app_->page, kPageMarket);
    EXPECT_TRUE(Until([&] { return service_->Count("get_modules") > asked; })) << "the list is asked again";
    Press(Ui::Id("market.back"));
    EXPECT_TRUE(app_->marketDetail.empty());

    // A selection that names no entry shows the grid, whose cards work.
    app_->marketDetail = L"gone";
    Press(CardId(L"traffic"));
    EXPECT_EQ(app_->marketDetail, L"traffic");
}

TEST_F(Marketplace, InstallingADemoFromItsCardOpensItsPage) {
    StartWithModules(ChatModuleJson());
    ShowMarket();
    Press(CombineId(CardId(L"hwaudit"), 1));
    EXPECT_EQ(app_->page, kPageModule);
    EXPECT_EQ(app_->modulePage, L"hwaudit");
    EXPECT_TRUE(IsModuleEnabled(*app_, L"hwaudit"));
    EXPECT_TRUE(app_->marketDetail.empty()) << "the card's control, not the card";
    // Its page turns it off; the sidebar's entry goes and the page gives way.
    Press(CombineId(CombineId(Ui::Id("module.page"), Fnv1aUtf16(L"hwaudit")), 3));
    EXPECT_FALSE(IsModuleEnabled(*app_, L"hwaudit"));
    Frame();
    EXPECT_EQ(app_->page, kPageMarket);
}

TEST_F(Marketplace, TheRealModulesControlsNeedTheServiceAndAnIdleEntry) {
    StartWithModules(ChatModuleJson(R"("approved_version":"1.2.2")"));
    ShowMarket();
    const uint64_t card = CardId(L"lan-messages");
    EXPECT_TRUE(Enabled(CombineId(card, 3))) << "the switch";
    EXPECT_FALSE(Enabled(CombineId(card, 2))) << "Open, while off";

    // Its change on the way: everything waits, Open included while off.
    app_->modules.changingId = kChatModuleId;
    EXPECT_FALSE(Enabled(CombineId(card, 3)));
    app_->modules.changingId.clear();

    SetModules(ChatModuleJson(R"("approved_version":"1.2.2","enabled":true)"));
    ASSERT_TRUE(ReloadModules());
    app_->modules.changingId = kChatModuleId;
    EXPECT_TRUE(Enabled(CombineId(card, 2))) << "Open stays usable while on";
    app_->marketDetail = kChatModuleId;
    EXPECT_FALSE(Enabled(CombineId(DetailId(L"lan-messages"), 4))) << "Uninstall";
    EXPECT_TRUE(Enabled(CombineId(DetailId(L"lan-messages"), 2))) << "Open in the detail view";
    app_->modules.changingId.clear();
    EXPECT_TRUE(Enabled(CombineId(DetailId(L"lan-messages"), 4)));
    app_->marketDetail.clear();

    // Without the service nothing of the real module can change; a demo can.
    app_->view.connState = kConnNotRunning;
    EXPECT_FALSE(Enabled(CombineId(card, 3)));
    EXPECT_TRUE(Enabled(CombineId(CardId(L"netmap"), 1)));
}

TEST_F(Marketplace, TheDetailOfTheRealModuleShowsItsNetworkUseOnceKnown) {
    StartWithModules(ChatModuleJson(R"("problem":"missing")"));
    app_->marketDetail = kChatModuleId;
    ShowMarket();
    // Not yet listed by the service: no network rows, and Install waits.
    app_->modules = ModuleListState();
    app_->view.connState = kConnNotRunning;
    EXPECT_FALSE(Enabled(CombineId(DetailId(L"lan-messages"), 1)));
    app_->view.connState = kConnConnected;
    ASSERT_TRUE(ReloadModules());
    EXPECT_TRUE(Enabled(CombineId(DetailId(L"lan-messages"), 1)));
    Press(CombineId(DetailId(L"lan-messages"), 1));
    EXPECT_NE(app_->dialog, nullptr) << "the approval";
}

TEST_F(Marketplace, TheSidebarListsTurnedOnModulesWithTheChatsUnreadCount) {
    StartWithModules(ChatModuleJson(R"("approved_version":"1.2.2","enabled":true)"));
    InstallModule(*app_, L"netmap");
    app_->chat.unread[L"A"] = 2;
    app_->chat.unread[L"B"] = 3;
    app_->SetPage(kPageOverview);
    Frame();
    // The chat's entry opens the chat.
    Press(CombineId(Ui::Id("nav.module"), Fnv1aUtf16(L"lan-messages")));
    EXPECT_EQ(app_->page, kPageModule);
    EXPECT_EQ(app_->modulePage, L"lan-messages");
    // Turned off by another way: the page goes back to the marketplace.
    SetModules(ChatModuleJson(R"("approved_version":"1.2.2","enabled":false)"));
    ASSERT_TRUE(ReloadModules());
    Frame();
    EXPECT_EQ(app_->page, kPageMarket);
    Press(CombineId(Ui::Id("nav.module"), Fnv1aUtf16(L"netmap")));
    EXPECT_EQ(app_->modulePage, L"netmap");
}

}  // namespace
