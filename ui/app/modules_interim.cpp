// The service's module list and the turning on and off of a module, until
// the program's own requests for them take this file's place.
#include <utility>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/module_catalog.h"
#include "ui/foundation/lang.h"

namespace {

ModuleItem ReadModule(const Json& m) {
    ModuleItem item;
    item.id = m.Get("id").AsWString();
    item.name = m.Get("name").AsWString();
    item.version = m.Get("version").AsWString();
    item.publisher = m.Get("publisher").AsWString();
    item.description = m.Get("description").AsWString();
    item.grant = m.Get("grant").AsWString();
    item.path = m.Get("path").AsWString();
    item.problem = m.Get("problem").AsWString();
    item.approved_version = m.Get("approved_version").AsWString();
    item.signer = m.Get("signer").AsWString();
    const Json& permissions = m.Get("permissions");
    if (permissions.kind == Json::Array)
        for (size_t i = 0; i < permissions.Size(); ++i) item.permissions.push_back(permissions.At(i).AsWString());
    const Json& network = m.Get("network");
    if (network.kind == Json::Array)
        for (size_t i = 0; i < network.Size(); ++i) {
            const Json& n = network.At(i);
            ModuleNetItem net;
            net.dir = n.Get("dir").AsWString();
            net.scope = n.Get("scope").AsWString();
            net.why = n.Get("why").AsWString();
            net.protocol = static_cast<int32_t>(n.Get("protocol").AsInt64Plain());
            net.port = static_cast<int32_t>(n.Get("port").AsInt64Plain());
            item.network.push_back(std::move(net));
        }
    item.installed = m.Get("installed").AsBool();
    item.verified = m.Get("verified").AsBool();
    item.enabled = m.Get("enabled").AsBool();
    item.needs_approval = m.Get("needs_approval").AsBool();
    item.active = m.Get("active").AsBool();
    item.running = static_cast<int32_t>(m.Get("running").AsInt64Plain());
    return item;
}

}  // namespace

void App::RequestModules() {
    if (view.connState != kConnConnected || modules.busy) return;
    modules.busy = true;
    modules.requestTick = GetTickCount64();
    Json request = Json::MakeObject();
    request["cmd"] = Json("get_modules");
    service.Request(std::move(request), [this](const Reply& reply) {
        modules.busy = false;
        if (!reply.ok) {
            modules.error = reply.error;
            return;
        }
        std::vector<ModuleItem> items;
        const Json& list = reply.data.Get("modules");
        if (list.kind == Json::Array)
            for (size_t i = 0; i < list.Size(); ++i)
                if (list.At(i).kind == Json::Object) items.push_back(ReadModule(list.At(i)));
        modules.items = std::move(items);
        modules.loaded = true;
        modules.error.clear();
        if (hwnd) InvalidateRect(hwnd, nullptr, FALSE);
    });
}

void App::SetModuleEnabled(const std::wstring& id, bool enabled, const std::wstring& grant, bool remove) {
    if (!CanChange()) {
        ShowBanner(3, Translate(L"The change was not applied."), Translate(L"The Brackmoor service is not available."),
                   false);
        return;
    }
    modules.changingId = id;
    Json request = Json::MakeObject();
    request["cmd"] = Json("set_module");
    request["id"] = Json(id);
    request["enabled"] = Json(enabled);
    request["grant"] = Json(grant);
    if (remove) request["remove"] = Json(true);
    service.Request(std::move(request), [this, id, enabled, remove](const Reply& reply) {
        modules.changingId.clear();
        if (reply.ok) {
            if (remove)
                ShowBanner(1, Translate(L"The module was uninstalled. Its rules and its Windows Defender Firewall "
                                        L"exception were removed."),
                           std::wstring(), true);
            else if (enabled)
                ShowBanner(1, Translate(L"The module is on. It starts for every user who signs in to this computer."),
                           std::wstring(), true);
            else
                ShowBanner(1, Translate(L"The module is off. Its rules and its Windows Defender Firewall exception "
                                        L"were removed."),
                           std::wstring(), true);
            if (enabled && !remove) OpenModulePage(*this, id);
            if (remove && page == kPageModule && modulePage == id) {
                marketDetail.clear();
                ui.focusId = 0;
                SetPage(kPageMarket);
            }
        } else {
            ShowBanner(3,
                       Translate(reply.delivered ? L"The service rejected the change." : L"Could not reach the service."),
                       reply.error + L"\n" +
                           Translate(L"Nothing was changed \u2014 the previous settings are still in effect."),
                       false);
        }
        RequestModules();
        RequestConfig();
    });
}
