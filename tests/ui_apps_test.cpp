// The Applications page beside the real BrackmoorSvc, driven by keyboard: a
// program added through the add menu and the file dialog, and a Windows
// service ticked in the service picker, are both let through by the
// service's filters once saved, and nothing of either before.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/shell/sim_filedialog.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "shared/service_queries.h"
#include "shared/text.h"
#include "tests/support/ui_app_fixture.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/ui.h"

namespace {

const wchar_t kTool[] = L"C:\\Apps\\Tool\\tool.exe";
const wchar_t kHost[] = L"C:\\Windows\\System32\\svchost.exe";
const wchar_t kServiceName[] = L"BmPickedSvc";

class UiApps : public UiAppTest {
protected:
    void TearDown() override {
        winsim::shell::SetFileDialogScript(nullptr);
        winsim::FreezeClock(false);
        UiAppTest::TearDown();
    }
    void Pump() { Until([] { return true; }, 5); }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        Pump();
    }
    void Press(uint64_t id, UINT vk = VK_RETURN) {
        app_->ui.SetFocus(id, true);
        Key(vk);
    }
    Config ServiceConfig() {
        Config config;
        std::wstring error;
        EXPECT_TRUE(LoadConfigFile(Data(L"config.json"), config, error)) << ToUtf8(error);
        return config;
    }
    static bool Permitted(const std::wstring& program, const std::wstring& serviceSid = L"") {
        winsim::wfp::Connection c;
        c.program = program;
        if (!serviceSid.empty()) c.groups = {serviceSid};
        c.remoteAddress = L"203.0.113.7";
        c.remotePort = 443;
        c.protocol = 6;
        return winsim::wfp::Classify(c).permitted;
    }
    // A service of its own in the host process, with a SID of its own.
    static std::wstring MakeService() {
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(manager, nullptr);
        SC_HANDLE s = CreateServiceW(manager, kServiceName, L"Brackmoor test picked service", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_SHARE_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     L"C:\\Windows\\System32\\svchost.exe -k bmtest", nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
        EXPECT_NE(s, nullptr);
        SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
        EXPECT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
        CloseServiceHandle(s);
        CloseServiceHandle(manager);
        ServiceInfo info;
        EXPECT_TRUE(QueryServiceInfo(kServiceName, info));
        return info.sid;
    }
};

TEST_F(UiApps, AProgramFromTheFileDialogAndAServiceFromThePickerAreLetThrough) {
    PutFile(kTool, "tool");
    const std::wstring sid = MakeService();
    ASSERT_FALSE(sid.empty());
    Install(Config());
    ASSERT_TRUE(StartUi());
    ASSERT_TRUE(UntilMirrored());
    app_->SetPage(kPageApplications);
    Pump();
    ASSERT_FALSE(Permitted(kTool));
    ASSERT_FALSE(Permitted(kHost, sid));

    // Add application > Program (.exe)…, the file chosen in the dialog.
    winsim::shell::SetFileDialogScript([](const winsim::shell::FileDialogShown&) {
        winsim::shell::FileDialogAnswer a;
        a.kind = winsim::shell::FileDialogAnswer::Choose;
        a.path = kTool;
        return a;
    });
    Press(Ui::Id("apps.add"));
    ASSERT_TRUE(app_->menuOpen);
    Key(VK_RETURN);
    ASSERT_TRUE(Until([&] { return ConfirmSpecOf(app_->dialog.get()) != nullptr; }));
    const ConfirmSpec* spec = ConfirmSpecOf(app_->dialog.get());
    EXPECT_EQ(spec->path, kTool);
    // Allowed permanently, the first of the question's choices.
    ASSERT_TRUE(spec->onOption);
    spec->onOption(0);
    ASSERT_TRUE(Until([&] { return Permitted(kTool); })) << ServiceLogText();
    EXPECT_FALSE(Permitted(kHost, sid)) << "nothing else";

    // Add application > Windows service…, the service ticked and allowed
    // once the button is armed (this process's clock stands still meanwhile).
    app_->dialog.reset();
    Pump();
    // Past the input guard that follows the change just applied: the guard
    // starts with the reply, which can come after the filters let the
    // program through.
    ASSERT_TRUE(Until([&] { return !app_->view.applyBusy; }));
    ASSERT_TRUE(Until([&] { return GetTickCount64() >= app_->ui.inputGuardUntil; }));
    Press(Ui::Id("apps.add"));
    ASSERT_TRUE(app_->menuOpen);
    Key(VK_DOWN);
    winsim::FreezeClock(true);
    Key(VK_RETURN);
    ASSERT_NE(app_->dialog, nullptr);
    const uint64_t picker = Ui::Id("dlg.services");
    ASSERT_TRUE(Until([&] {
        const auto& order = app_->ui.focusOrder;
        return std::find(order.begin(), order.end(), CombineId(picker, 10000)) != order.end();
    }));
    app_->ui.SetFocus(CombineId(picker, 5), true);
    winsim::SendText(app_->hwnd, kServiceName);
    Pump();
    Press(CombineId(picker, 10000), VK_SPACE);
    winsim::AdvanceClock(600);
    Press(CombineId(picker, 1), VK_SPACE);
    winsim::FreezeClock(false);
    ASSERT_TRUE(Until([&] { return Permitted(kHost, sid); })) << ServiceLogText();
    EXPECT_FALSE(Permitted(kHost)) << "only the service, not its host process";

    // The picker closes with the reply, which comes once the configuration
    // is saved, after the filters let the service through.
    ASSERT_TRUE(Until([&] { return app_->dialog == nullptr; }));
    const Config c = ServiceConfig();
    ASSERT_EQ(c.apps.size(), 2u);
    EXPECT_EQ(c.apps[0].path, kTool);
    EXPECT_EQ(c.apps[1].path, std::wstring(L"service:") + kServiceName);
}

}  // namespace
