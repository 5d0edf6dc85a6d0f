#include "ui/app/module_catalog.h"

#include <map>
#include <memory>

#include "platform/win.h"
#include "ui/app/app.h"
#include "ui/dialogs/confirm.h"
#include "ui/foundation/lang.h"

namespace {

constexpr DWORD kDemoInstalledBit = 2;
constexpr DWORD kDemoEnabledBit = 4;

std::map<std::wstring, DemoModuleState, std::less<>>& DemoStateCache() {
    static std::map<std::wstring, DemoModuleState, std::less<>> cache;
    return cache;
}

}  // namespace

const std::vector<CatalogItem>& ModuleCatalog() {
    static const std::vector<CatalogItem> catalog = {
        {L"lan-messages", TextKey(L"LAN Chat"),
         TextKey(L"Messages for the computers of your group in the local network."),
         TextKey(L"Write to colleagues or family on the same network right in the Brackmoor window. No server, no "
                 L"account and nothing on the internet: messages go only to the computers of your group in the local "
                 L"network, encrypted with the group code."),
         // The module keeps the last 500 messages of each group for the user.
         {TextKey(L"Groups with a private code"), TextKey(L"Delivery confirmations"),
          TextKey(L"Notifications at the clock"), TextKey(L"The last 500 messages of a group are kept, encrypted")},
         0xE8BD, 0x0A8FE8, 0x5B5FE8, false},
        {L"netmap", TextKey(L"Network map"), TextKey(L"See every device in your local network and the path to the internet."),
         TextKey(L"Shows the devices in your local network (computers, printers, phones, smart devices) and the path "
                 L"from this computer to the internet. Devices that offer a settings page can be opened from the map."),
         {TextKey(L"Devices in the local network"), TextKey(L"Path to the internet"), TextKey(L"New device alerts"),
          nullptr},
         0xE968, 0x14A06B, 0x0A8FE8, true},
        {L"hwaudit", TextKey(L"Hardware audit"),
         TextKey(L"An overview of the computers of your group - with everyone's consent."),
         TextKey(L"Collects an overview of the hardware of the computers in your group (processor, memory, disks, "
                 L"Windows version) over the local network. Each computer takes part only after its user agrees."),
         {TextKey(L"Hardware overview"), TextKey(L"Export to a spreadsheet"), TextKey(L"Only with each user's consent"),
          nullptr},
         0xE7F4, 0x7A5AF8, 0xD03CA0, true},
        {L"schedule", TextKey(L"Time rules"), TextKey(L"Allow an application only at certain times."),
         TextKey(L"Lets an application use the network only at the times you choose - for example games only in the "
                 L"evening, or work tools only on working days."),
         {TextKey(L"Daily and weekly schedules"), TextKey(L"For applications and rules"), nullptr, nullptr}, 0xE823,
         0xF39C12, 0xE8590C, true},
        {L"traffic", TextKey(L"Traffic monitor"), TextKey(L"How much data each application sends and receives."),
         TextKey(L"Shows how much data the allowed applications send and receive, per hour and per day, so you can "
                 L"spot a program that sends more than it should."),
         {TextKey(L"Per application"), TextKey(L"Hourly and daily charts"), nullptr, nullptr}, 0xE9D2, 0x0FB5AE,
         0x2E7D32, true},
    };
    return catalog;
}

const CatalogItem* FindCatalogItem(std::wstring_view id) {
    for (const CatalogItem& item : ModuleCatalog())
        if (id == item.id) return &item;
    return nullptr;
}

const ModuleItem* FindInstalledModule(const App& app, std::wstring_view id) {
    for (const ModuleItem& item : app.modules.items)
        if (item.id == id) return &item;
    return nullptr;
}

DemoModuleState ReadDemoState(std::wstring_view id) {
    auto& cache = DemoStateCache();
    auto it = cache.find(id);
    if (it != cache.end()) return it->second;
    DemoModuleState state;
    DWORD value = 0, size = sizeof value;
    const std::wstring name(id);
    if (RegGetValueW(HKEY_CURRENT_USER, kMarketDemoKey, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size) ==
        ERROR_SUCCESS) {
        state.installed = (value & kDemoInstalledBit) != 0;
        state.enabled = (value & kDemoEnabledBit) != 0;
    }
    cache.emplace(name, state);
    return state;
}

void WriteDemoState(std::wstring_view id, DemoModuleState state, bool persist) {
    const std::wstring name(id);
    DemoStateCache()[name] = state;
    if (!persist) return;
    const DWORD value = (state.installed ? kDemoInstalledBit : 0) | (state.enabled ? kDemoEnabledBit : 0);
    // Not checked: the cache holds the state, so the window shows it until the program ends.
    RegSetKeyValueW(HKEY_CURRENT_USER, kMarketDemoKey, name.c_str(), REG_DWORD, &value, sizeof value);
}

void ResetDemoStateCache() { DemoStateCache().clear(); }

bool IsModuleInstalled(const App& app, std::wstring_view id) {
    const CatalogItem* item = FindCatalogItem(id);
    if (!item) return false;
    if (item->demo) return ReadDemoState(id).installed;
    const ModuleItem* record = FindInstalledModule(app, id);
    return record && !record->approved_version.empty();
}

bool IsModuleEnabled(const App& app, std::wstring_view id) {
    const CatalogItem* item = FindCatalogItem(id);
    if (!item) return false;
    if (item->demo) return ReadDemoState(id).enabled;
    const ModuleItem* record = FindInstalledModule(app, id);
    return record && record->enabled && !record->needs_approval;
}

CatalogItemFlags CatalogItemState(const App& app, const CatalogItem& item) {
    CatalogItemFlags flags;
    flags.installed = IsModuleInstalled(app, item.id);
    flags.enabled = IsModuleEnabled(app, item.id);
    flags.demo = item.demo;
    flags.busy = !app.modules.changingId.empty() && app.modules.changingId == item.id;
    return flags;
}

void InstallModule(App& app, std::wstring_view id) {
    const CatalogItem* item = FindCatalogItem(id);
    if (!item) return;
    if (item->demo) {
        WriteDemoState(id, DemoModuleState{true, true}, true);
        app.ShowBanner(1, TranslateFormat(L"%s was installed (demo).", Translate(item->name)), std::wstring(), true);
        OpenModulePage(app, id);
        return;
    }
    const ModuleItem* record = FindInstalledModule(app, id);
    if (record && app.CanChange()) {
        app.OpenModuleApproval(*record);
        return;
    }
    app.ShowBanner(3, Translate(L"The change was not applied."), Translate(L"The Brackmoor service is not available."),
                   false);
}

void SetModuleOn(App& app, std::wstring_view id, bool on) {
    const CatalogItem* item = FindCatalogItem(id);
    if (!item) return;
    if (item->demo) {
        DemoModuleState state = ReadDemoState(id);
        state.enabled = on;
        WriteDemoState(id, state, true);
        if (app.hwnd) InvalidateRect(app.hwnd, nullptr, FALSE);
        return;
    }
    const ModuleItem* record = FindInstalledModule(app, id);
    if (!record) return;
    if (!on) {
        app.SetModuleEnabled(record->id, false, std::wstring(), false);
        return;
    }
    // A module whose permissions changed, or that was never approved, is
    // turned on only by the user's approval of what it asks for now.
    if (record->needs_approval || record->approved_version.empty()) {
        app.OpenModuleApproval(*record);
        return;
    }
    app.SetModuleEnabled(record->id, true, record->grant, false);
}

void App::UninstallModule(const std::wstring& id) {
    const CatalogItem* item = FindCatalogItem(id);
    if (!item) return;
    ConfirmSpec spec;
    spec.title = TranslateFormat(L"Uninstall %s?", Translate(item->name));
    spec.text = item->demo ? Translate(L"The module disappears from the menu. You can install it again from the "
                                       L"marketplace.")
                           : Translate(L"The module stops and disappears from the menu; its firewall rules and its "
                                       L"Windows Defender Firewall exception are removed. Your chat groups stay saved "
                                       L"for your Windows account.");
    spec.confirmText = Translate(L"Uninstall");
    spec.danger = true;
    spec.confirmDelay = 1500;
    spec.onConfirm = [this, id, demo = item->demo] {
        if (!demo) {
            SetModuleEnabled(id, false, std::wstring(), true);
            return;
        }
        WriteDemoState(id, DemoModuleState{}, true);
        if (page == kPageModule && modulePage == id) {
            marketDetail.clear();
            ui.focusId = 0;
            SetPage(kPageMarket);
            if (view.connState == kConnConnected) RequestModules();
        }
        Repaint();
    };
    OpenDialog(MakeConfirmDialog(*this, std::move(spec)));
}

void OpenModulePage(App& app, std::wstring_view id) {
    app.modulePage = std::wstring(id);
    app.menuOpen = false;
    app.page = kPageModule;
    app.ui.focusId = 0;
    if (id == kChatModuleId && !app.chat.selected.empty()) {
        app.chat.unread[app.chat.selected] = 0;
        app.chatScrollToEnd = true;
    }
    if (app.hwnd) InvalidateRect(app.hwnd, nullptr, FALSE);
}

std::wstring TranslateModuleText(const std::wstring& text) {
    if (text == L"LAN Chat") return Translate(L"LAN Chat");
    if (text == L"sending and receiving messages of your groups")
        return Translate(L"sending and receiving messages of your groups");
    return text;
}

