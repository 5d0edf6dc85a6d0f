// Inbound exceptions in the Windows Defender Firewall for active modules, so
// that a machine whose own firewall is on lets the module's declared inbound
// traffic through; grouped so that every start and the uninstall can find
// and remove them all.
#include <string>
#include <vector>

#include "service/host/module_state.h"
#include "service/host/modules.h"

namespace {

constexpr const wchar_t* kExceptionDescription =
    L"Added by Brackmoor while this module is turned on (Brackmoor > Modules).";

// COM for this call: entered when the thread allows it, left only when entered.
class ComScope {
public:
    ComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        entered_ = hr == S_OK || hr == S_FALSE;
    }
    ~ComScope() {
        if (entered_) CoUninitialize();
    }

private:
    bool entered_ = false;
};

// The policy's rule collection; null when the firewall cannot be reached.
INetFwRules* OpenRules(INetFwPolicy2*& policy) {
    policy = nullptr;
    if (FAILED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                reinterpret_cast<void**>(&policy))) ||
        !policy)
        return nullptr;
    INetFwRules* rules = nullptr;
    if (FAILED(policy->get_Rules(&rules)) || !rules) {
        policy->Release();
        policy = nullptr;
        return nullptr;
    }
    return rules;
}

std::wstring Take(BSTR s) {
    std::wstring out = s ? std::wstring(s, SysStringLen(s)) : std::wstring();
    SysFreeString(s);
    return out;
}

// The names of the grouping's rules, in the collection's order.
std::vector<std::wstring> GroupRuleNames(INetFwRules* rules) {
    std::vector<std::wstring> names;
    IUnknown* unknown = nullptr;
    if (FAILED(rules->get__NewEnum(&unknown)) || !unknown) return names;
    IEnumVARIANT* e = nullptr;
    if (SUCCEEDED(unknown->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e))) && e) {
        VARIANT v;
        VariantInit(&v);
        ULONG fetched = 0;
        while (e->Next(1, &v, &fetched) == S_OK && fetched == 1) {
            if (v.vt == VT_DISPATCH && v.pdispVal) {
                INetFwRule* rule = nullptr;
                if (SUCCEEDED(v.pdispVal->QueryInterface(IID_INetFwRule, reinterpret_cast<void**>(&rule))) && rule) {
                    BSTR grouping = nullptr;
                    if (SUCCEEDED(rule->get_Grouping(&grouping)) && Take(grouping) == kExceptionGrouping) {
                        BSTR name = nullptr;
                        if (SUCCEEDED(rule->get_Name(&name)) && name) names.push_back(Take(name));
                    }
                    rule->Release();
                }
            }
            VariantClear(&v);
        }
        e->Release();
    }
    unknown->Release();
    return names;
}

}  // namespace

bool SetModuleFirewallException(const ModuleInfo& info, bool add) {
    ComScope com;
    INetFwPolicy2* policy = nullptr;
    INetFwRules* rules = OpenRules(policy);
    if (!rules) return false;
    const std::wstring ruleName = L"Brackmoor - " + info.manifest.name;
    BSTR name = SysAllocString(ruleName.c_str());
    // Removal by name takes one rule at a time, and a module with several
    // inbound entries has several rules of its name.
    size_t ours = 0;
    for (const std::wstring& n : GroupRuleNames(rules))
        if (n == ruleName) ++ours;
    for (size_t i = 0; i < (ours ? ours : 1); ++i) rules->Remove(name);
    bool result = true;
    if (add) {
        for (const ModuleNetworkEntry& entry : info.manifest.network) {
            if (entry.dir != 1 && entry.dir != 2) continue;
            INetFwRule* rule = nullptr;
            if (FAILED(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule,
                                        reinterpret_cast<void**>(&rule))) ||
                !rule) {
                result = false;
                break;
            }
            BSTR description = SysAllocString(kExceptionDescription);
            BSTR application = SysAllocString(info.path.c_str());
            BSTR ports = SysAllocString(std::to_wstring(entry.port).c_str());
            BSTR remote = SysAllocString(L"LocalSubnet");
            BSTR grouping = SysAllocString(kExceptionGrouping);
            rule->put_Name(name);
            rule->put_Description(description);
            rule->put_ApplicationName(application);
            rule->put_Protocol(entry.protocol == 6 ? NET_FW_IP_PROTOCOL_TCP : NET_FW_IP_PROTOCOL_UDP);
            rule->put_LocalPorts(ports);
            rule->put_RemoteAddresses(remote);
            rule->put_Direction(NET_FW_RULE_DIR_IN);
            rule->put_Action(NET_FW_ACTION_ALLOW);
            rule->put_Grouping(grouping);
            rule->put_Profiles(NET_FW_PROFILE2_ALL);
            rule->put_Enabled(VARIANT_TRUE);
            if (FAILED(rules->Add(rule))) result = false;
            for (BSTR s : {description, application, ports, remote, grouping}) SysFreeString(s);
            rule->Release();
        }
    }
    SysFreeString(name);
    rules->Release();
    policy->Release();
    return result;
}

int RemoveAllModuleFirewallExceptions() {
    int count = 0;
    {
        ComScope com;
        INetFwPolicy2* policy = nullptr;
        if (INetFwRules* rules = OpenRules(policy)) {
            for (const std::wstring& n : GroupRuleNames(rules)) {
                BSTR name = SysAllocString(n.c_str());
                if (SUCCEEDED(rules->Remove(name))) ++count;
                SysFreeString(name);
            }
            rules->Release();
            policy->Release();
        }
    }
    std::lock_guard<std::mutex> lock(ModulesLock());
    Modules().firewallExceptions.clear();
    return count;
}
