// The service picker over the simulated Service Control Manager with 300
// services of its own: the list arrives from the loader thread, filterable
// services come first, services on the list already and those without a SID
// of their own cannot be ticked, ticks survive a search, Allow is inert for
// its first 600 ms and Enter never presses it, and one change adds every
// ticked service as "service:<name>".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/foundation/lang.h"

namespace {

const uint64_t kDialog = Ui::Id("dlg.services");
const uint64_t kAllow = CombineId(kDialog, 1);
const uint64_t kCancel = CombineId(kDialog, 2);
const uint64_t kSearch = CombineId(kDialog, 5);
uint64_t Row(size_t position) { return CombineId(kDialog, 10000 + position); }

// Svc000.., "Test service 000".. ; every tenth has no SID of its own.
void MakeServices(int count) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    for (int i = 0; i < count; ++i) {
        wchar_t name[16], display[32];
        swprintf(name, 16, L"Svc%03d", i);
        swprintf(display, 32, L"Test service %03d", i);
        SC_HANDLE s = CreateServiceW(manager, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_SHARE_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     L"C:\\Windows\\System32\\svchost.exe -k test", nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
        ASSERT_NE(s, nullptr) << i;
        if (i % 10 != 0) {
            SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
            ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) << i;
        }
        CloseServiceHandle(s);
    }
    CloseServiceHandle(manager);
}

class ServicePickerTest : public KeepingTest {
protected:
    // The full 300 only where a case searches through them; the others do
    // with fewer.
    void OpenPicker(const Config& start, int services = 30) {
        MakeServices(services);
        PutDword(L"SetupDone", 1);
        StartKeeping(start);
        app_->SetPage(kPageApplications);
        Pump();
        app_->OpenServicePicker();
        ASSERT_NE(app_->dialog, nullptr);
        // The loader's repaint brings the list in.
        ASSERT_TRUE(Until([&] {
            const auto& order = app_->ui.focusOrder;
            return std::find(order.begin(), order.end(), Row(0)) != order.end();
        }));
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        Pump();
    }
    void Space(uint64_t id) {
        app_->ui.SetFocus(id, true);
        Key(VK_SPACE);
    }
    void Search(const std::wstring& text) {
        app_->ui.SetFocus(kSearch, true);
        winsim::SendKeyPress(app_->hwnd, 'A', true);
        winsim::SendText(app_->hwnd, text);
        Pump();
    }
    bool UntilSent(size_t count) {
        return Until([&] { return service_->Count("set_config") >= count; }, 20) && Settle();
    }
    std::vector<std::wstring> AddedServices() {
        std::vector<std::wstring> added;
        for (const AppEntry& e : Kept().apps)
            if (e.path.rfind(L"service:", 0) == 0) added.push_back(e.path);
        return added;
    }
};

TEST_F(ServicePickerTest, TicksAcrossSearchesAreAddedInOneChangeOnceArmed) {
    Config start;
    AppEntry known;
    known.path = L"service:SVC012";  // on the list already, in another letter case
    start.apps = {known};
    OpenPicker(start, 300);

    // "Test service 01x": 011..019 can be filtered (012 is on the list),
    // 010 has no SID of its own and comes last.
    Search(L"test service 01");
    Space(Row(0));  // 011
    Space(Row(1));  // 012: already on the list
    Space(Row(9));  // 010: cannot be filtered
    Search(L"test service 25");
    Space(Row(2));  // 253 (250 comes last); the 011 tick stays though hidden

    // Inert for 600 ms, however it is pressed.
    Space(kAllow);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
    Advance(600);
    // Enter presses nothing but Cancel.
    app_->ui.SetFocus(kAllow, true);
    Key(VK_RETURN);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
    ASSERT_NE(app_->dialog, nullptr);

    Space(kAllow);
    ASSERT_TRUE(UntilSent(1));
    EXPECT_EQ(AddedServices(), (std::vector<std::wstring>{L"service:SVC012", L"service:Svc011", L"service:Svc253"}));
    EXPECT_EQ(app_->dialog, nullptr) << "closed once saved";
    EXPECT_EQ(app_->view.bannerTitle,
              TranslatePlural(2, L"%d service can now connect.", L"%d services can now connect."));
    const AppEntry added = Kept().apps[1];
    EXPECT_TRUE(added.action);
    EXPECT_FALSE(added.inbound);
    EXPECT_TRUE(added.trust_updates);
    EXPECT_NE(added.added, 0);
}

TEST_F(ServicePickerTest, OneServiceIsNamedAndAFailureKeepsTheTicks) {
    OpenPicker(Config());
    Search(L"Svc023");
    Space(Row(0));
    Advance(600);
    Refuse(true);
    Space(kAllow);
    ASSERT_TRUE(UntilSent(1));
    ASSERT_NE(app_->dialog, nullptr) << "stays open after a refusal";
    Refuse(false);
    Space(kAllow);
    ASSERT_TRUE(UntilSent(2));
    EXPECT_EQ(AddedServices(), (std::vector<std::wstring>{L"service:Svc023"}));
    const std::wstring banner = app_->view.bannerTitle + L"|" + app_->view.bannerText;
    EXPECT_NE(banner.find(TranslateFormat(L"%s can now connect.", L"Test service 023")), std::wstring::npos)
        << std::string(banner.begin(), banner.end());
}

TEST_F(ServicePickerTest, ArrowsMoveOverSelectableRowsOnlyAndEscapeCloses) {
    Config start;
    AppEntry known;
    known.path = L"service:Svc011";
    start.apps = {known};
    OpenPicker(start);
    Search(L"test service 01");
    app_->ui.SetFocus(kSearch, false);
    Key(VK_DOWN);
    EXPECT_EQ(app_->ui.focusId, Row(1)) << "011 is on the list already";
    Key(VK_UP);
    EXPECT_EQ(app_->ui.focusId, Row(1)) << "clamped";
    app_->ui.SetFocus(kSearch, false);
    Key(VK_UP);
    EXPECT_EQ(app_->ui.focusId, Row(8)) << "the last selectable: 010 cannot be ticked";
    Key(VK_ESCAPE);
    EXPECT_EQ(app_->dialog, nullptr);
}

TEST_F(ServicePickerTest, OnlyOneDialogAtATime) {
    PutDword(L"SetupDone", 1);
    StartKeeping(Config());
    app_->OpenAllowedPicker();
    ASSERT_NE(app_->dialog, nullptr);
    const Dialog* first = app_->dialog.get();
    app_->OpenServicePicker();
    EXPECT_EQ(app_->dialog.get(), first);
    EXPECT_EQ(app_->view.bannerTitle, Translate(L"Close the open dialog first."));
}

}  // namespace
