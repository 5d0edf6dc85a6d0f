// The service's modules as the window keeps them: the list asked for and
// read from "get_modules", and a module turned on, off or removed with
// "set_module", with the banner each outcome gives.
#include "ui/app/modules.h"

#include <algorithm>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/module_catalog.h"
#include "ui/app/reply_readers.h"
#include "ui/foundation/lang.h"

namespace {

bool BoolMember(const Json& object, const char* key) {
    const Json& value = object.Get(key);
    return value.kind == Json::Bool && value.AsBool();
}

ModuleNetItem NetItemFromJson(const Json& object) {
    ModuleNetItem item;
    AssignServiceText(item.dir, object.Get("dir"));
    AssignServiceText(item.scope, object.Get("scope"));
    AssignServiceText(item.why, object.Get("why"));
    item.protocol = static_cast<int32_t>(NumberIn(object.Get("protocol"), 0, 255));
    item.port = static_cast<int32_t>(NumberIn(object.Get("port"), 0, 65535));
    return item;
}

}  // namespace

ModuleItem ModuleItemFromJson(const Json& object) {
    ModuleItem m;
    AssignServiceText(m.id, object.Get("id"));
    const Json& name = object.Get("name");
    m.name = name.kind == Json::String ? ServiceText(name) : m.id;
    AssignServiceText(m.version, object.Get("version"));
    AssignServiceText(m.publisher, object.Get("publisher"));
    AssignServiceText(m.description, object.Get("description"));
    AssignServiceText(m.grant, object.Get("grant"));
    AssignServiceText(m.path, object.Get("path"));
    AssignServiceText(m.problem, object.Get("problem"));
    AssignServiceText(m.approved_version, object.Get("approved_version"));
    AssignServiceText(m.signer, object.Get("signer"));
    ReadTextList(object.Get("permissions"), m.permissions, kMaxModuleEntries);
    const Json& network = object.Get("network");
    if (network.kind == Json::Array) {
        const size_t n = std::min(network.Size(), kMaxModuleEntries);
        m.network.reserve(n);
        for (size_t i = 0; i < n; ++i) m.network.push_back(NetItemFromJson(network.At(i)));
    }
    m.installed = BoolMember(object, "installed");
    m.verified = BoolMember(object, "verified");
    m.enabled = BoolMember(object, "enabled");
    m.needs_approval = BoolMember(object, "needs_approval");
    m.active = BoolMember(object, "active");
    m.running = static_cast<int32_t>(NumberIn(object.Get("running"), 0, INT32_MAX));
    return m;
}

std::vector<ModuleItem> ReadModulesReply(const Json& reply) {
    std::vector<ModuleItem> items;
    const Json& list = reply.Get("modules");
    if (list.kind != Json::Array) return items;
    const size_t n = std::min(list.Size(), kMaxModuleRecords);
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) items.push_back(ModuleItemFromJson(list.At(i)));
    return items;
}

void App::RequestModules() {
    if (view.connState != kConnConnected) return;
    if (modules.busy) {
        modulesAgain = true;
        return;
    }
    modules.busy = true;
    modules.requestTick = GetTickCount64();
    Json command = Json::MakeObject();
    command["cmd"] = Json("get_modules");
    service.Request(std::move(command), [this](const Reply& reply) { OnModulesReply(reply); });
}

void App::OnModulesReply(const Reply& reply) {
    modules.busy = false;
    if (modulesAgain) {
        modulesAgain = false;
        RequestModules();
    }
    if (!reply.ok) {
        // A failed request keeps the list the window shows.
        modules.error = BannerText(reply.error);
        return;
    }
    modules.error.clear();
    modules.items = ReadModulesReply(reply.data);
    modules.loaded = true;
    Repaint();
}

void App::SetModuleEnabled(const std::wstring& id, bool enabled, const std::wstring& grant, bool remove) {
    if (!CanChange()) {
        ShowBanner(kBannerError, Translate(L"The change was not applied."),
                   Translate(L"The Brackmoor service is not available."), false);
        return;
    }
    modules.changingId = id;
    Json command = Json::MakeObject();
    command["cmd"] = Json("set_module");
    command["id"] = Json(id);
    command["enabled"] = Json(enabled);
    command["grant"] = Json(grant);
    if (remove) command["remove"] = Json(true);
    service.Request(std::move(command), [this, id, enabled, remove](const Reply& reply) {
        // Any reply ends the wait, also one to an older request.
        modules.changingId.clear();
        if (reply.ok) {
            ShowBanner(kBannerSuccess,
                       remove    ? Translate(L"The module was uninstalled. Its rules and its Windows Defender "
                                             L"Firewall exception were removed.")
                       : enabled ? Translate(L"The module is on. It starts for every user who signs in to this "
                                             L"computer.")
                                 : Translate(L"The module is off. Its rules and its Windows Defender Firewall "
                                             L"exception were removed."),
                       std::wstring(), true);
            if (enabled) OpenModulePage(*this, id);
            if (remove && page == kPageModule && modulePage == id) {
                marketDetail.clear();
                ui.focusId = 0;
                page = kPageMarket;
                if (view.connState == kConnConnected) RequestModules();
                Repaint();
            }
        } else {
            ShowBanner(kBannerError,
                       reply.delivered ? Translate(L"The service rejected the change.")
                                       : Translate(L"Could not reach the service."),
                       Translate(L"Nothing was changed \u2014 the previous settings are still in effect.") +
                           std::wstring(L"\n") + BannerText(reply.error),
                       false);
        }
        RequestModules();
        RequestConfig();
    }, std::function<void(Reply&)>(), RequestPriority::First);
    Repaint();
}
