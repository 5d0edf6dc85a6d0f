// winsim wfp / connect / reboot: the machine's filtering engine from outside.
// Listing and changing objects go through the engine's API as an outside
// administrator (or the identity --as names), so its access checks apply.
#include <stdlib.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/machine/sim_clock.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/tools/tool.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace winsim::tool {
namespace {

using wfp::testing::Conditions;
using wfp::testing::EngineSession;
using wfp::testing::FilterSpec;

std::string N(const std::wstring& s) { return Narrow(s); }
std::string Key(const GUID& g) {
    wchar_t t[39];
    StringFromGUID2(g, t, 39);
    return N(t);
}

bool ParseKey(const char* text, GUID& g) {
    std::wstring t = Widen(text ? text : "");
    if (t.size() == 36) t = L"{" + t + L"}";
    if (t.size() != 38) return false;
    unsigned a, b, c, d[8];
    if (swscanf(t.c_str(), L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4],
                &d[5], &d[6], &d[7]) != 11)
        return false;
    g.Data1 = a;
    g.Data2 = static_cast<uint16_t>(b);
    g.Data3 = static_cast<uint16_t>(c);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[i]);
    return true;
}

std::string ErrorName(DWORD e) {
    char t[16];
    snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(e));
    switch (e) {
        case ERROR_ACCESS_DENIED: return std::string(t) + " (access denied)";
        case static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND): return std::string(t) + " (filter not found)";
        case static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND): return std::string(t) + " (sublayer not found)";
        case static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND): return std::string(t) + " (provider not found)";
        case static_cast<DWORD>(FWP_E_ALREADY_EXISTS): return std::string(t) + " (already exists)";
        case static_cast<DWORD>(FWP_E_TIMEOUT): return std::string(t) + " (timed out waiting for a transaction)";
        default: return t;
    }
}

int Fail(const char* what, DWORD e) {
    fprintf(stderr, "winsim: %s: %s\n", what, ErrorName(e).c_str());
    return 1;
}

// The identity the engine sees: an outside administrator unless --as or
// WINSIM_IDENTITY says otherwise.
void ChooseIdentity(const Args& args) {
    if (const char* as = Value(args, "--as"))
        setenv("WINSIM_IDENTITY", as, 1);
    else if (!getenv("WINSIM_IDENTITY"))
        setenv("WINSIM_IDENTITY", "admin", 1);
}

struct LayerName {
    const char* name;
    GUID key;
};
const LayerName kLayers[] = {{"connect-v4", FWPM_LAYER_ALE_AUTH_CONNECT_V4},
                             {"connect-v6", FWPM_LAYER_ALE_AUTH_CONNECT_V6},
                             {"accept-v4", FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4},
                             {"accept-v6", FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6}};

std::string LayerText(const GUID& key) {
    for (const auto& l : kLayers)
        if (l.key == key) return l.name;
    return Key(key);
}

struct FieldName {
    const char* name;
    GUID key;
};
const FieldName kFields[] = {
    {"protocol", FWPM_CONDITION_IP_PROTOCOL},         {"app", FWPM_CONDITION_ALE_APP_ID},
    {"user", FWPM_CONDITION_ALE_USER_ID},             {"package", FWPM_CONDITION_ALE_PACKAGE_ID},
    {"flags", FWPM_CONDITION_FLAGS},                  {"local-address", FWPM_CONDITION_IP_LOCAL_ADDRESS},
    {"remote-address", FWPM_CONDITION_IP_REMOTE_ADDRESS}, {"local-port", FWPM_CONDITION_IP_LOCAL_PORT},
    {"remote-port", FWPM_CONDITION_IP_REMOTE_PORT},
};

const char* const kMatches[] = {"=", ">", "<", ">=", "<=", "in", "all-set", "any-set", "none-set", "=i", "!=",
                                "prefix", "not-prefix"};

std::string V4Text(UINT32 hostOrder) {
    char t[INET_ADDRSTRLEN];
    snprintf(t, sizeof t, "%u.%u.%u.%u", hostOrder >> 24, (hostOrder >> 16) & 0xFF, (hostOrder >> 8) & 0xFF,
             hostOrder & 0xFF);
    return t;
}

std::string V6Text(const UINT8* bytes) {
    wchar_t t[INET6_ADDRSTRLEN];
    return InetNtopW(AF_INET6, bytes, t, INET6_ADDRSTRLEN) ? N(t) : "?";
}

bool ParseV4(const std::string& s, UINT32& hostOrder) {
    IN_ADDR a;
    if (InetPtonW(AF_INET, Widen(s).c_str(), &a) != 1) return false;
    const UCHAR* b = &a.S_un.S_un_b.s_b1;
    hostOrder = (UINT32(b[0]) << 24) | (UINT32(b[1]) << 16) | (UINT32(b[2]) << 8) | b[3];
    return true;
}

bool ParseV6(const std::string& s, UINT8 (&bytes)[16]) { return InetPtonW(AF_INET6, Widen(s).c_str(), bytes) == 1; }

std::string SidText(const void* sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(const_cast<void*>(sid), &text)) return "?";
    std::string s = N(text);
    LocalFree(text);
    return s;
}

template <class V>
std::string ValueText(const V& v, bool address) {
    char t[64];
    switch (v.type) {
        case FWP_EMPTY: return "(empty)";
        case FWP_UINT8: return std::to_string(v.uint8);
        case FWP_UINT16: return std::to_string(v.uint16);
        case FWP_UINT32:
            if (address) return V4Text(v.uint32);
            snprintf(t, sizeof t, "0x%x", static_cast<unsigned>(v.uint32));
            return t;
        case FWP_UINT64: return v.uint64 ? std::to_string(*v.uint64) : "?";
        case FWP_BYTE_ARRAY16_TYPE: return v.byteArray16 ? V6Text(v.byteArray16->byteArray16) : "?";
        case FWP_BYTE_BLOB_TYPE: {
            // App ids are UTF-16 paths.
            std::wstring s;
            for (UINT32 i = 0; v.byteBlob && i + 1 < v.byteBlob->size; i += 2) {
                wchar_t c = static_cast<wchar_t>(v.byteBlob->data[i] | (v.byteBlob->data[i + 1] << 8));
                if (c) s += c;
            }
            return "\"" + N(s) + "\"";
        }
        case FWP_SID: return SidText(v.sid);
        case FWP_SECURITY_DESCRIPTOR_TYPE: {
            LPWSTR text = nullptr;
            if (!v.sd || !ConvertSecurityDescriptorToStringSecurityDescriptorW(
                             v.sd->data, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                             &text, nullptr))
                return "?";
            std::string s = N(text);
            LocalFree(text);
            return s;
        }
        default:
            snprintf(t, sizeof t, "(type %d)", static_cast<int>(v.type));
            return t;
    }
}

std::string ConditionText(const FWPM_FILTER_CONDITION0& c) {
    std::string field = Key(c.fieldKey);
    bool address = false;
    for (const auto& f : kFields)
        if (f.key == c.fieldKey) field = f.name;
    address = c.fieldKey == FWPM_CONDITION_IP_REMOTE_ADDRESS || c.fieldKey == FWPM_CONDITION_IP_LOCAL_ADDRESS;
    std::string match = c.matchType < FWP_MATCH_TYPE_MAX ? kMatches[c.matchType] : "?";
    const FWP_CONDITION_VALUE0& v = c.conditionValue;
    std::string value;
    if (v.type == FWP_V4_ADDR_MASK && v.v4AddrMask) {
        int prefix = 0;
        for (UINT32 m = v.v4AddrMask->mask; m & 0x80000000u; m <<= 1) ++prefix;
        value = V4Text(v.v4AddrMask->addr) + "/" + std::to_string(prefix);
    } else if (v.type == FWP_V6_ADDR_MASK && v.v6AddrMask) {
        value = V6Text(v.v6AddrMask->addr) + "/" + std::to_string(v.v6AddrMask->prefixLength);
    } else if (v.type == FWP_RANGE_TYPE && v.rangeValue) {
        value = ValueText(v.rangeValue->valueLow, address) + "-" + ValueText(v.rangeValue->valueHigh, address);
    } else {
        value = ValueText(v, address);
    }
    return field + " " + match + " " + value;
}

std::string FlagsText(UINT32 flags) {
    static const struct {
        UINT32 bit;
        const char* name;
    } names[] = {{FWPM_FILTER_FLAG_PERSISTENT, "persistent"},
                 {FWPM_FILTER_FLAG_BOOTTIME, "boottime"},
                 {FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT, "clear-action-right"},
                 {FWPM_FILTER_FLAG_DISABLED, "disabled"},
                 {FWPM_FILTER_FLAG_INDEXED, "indexed"}};
    std::string s;
    for (const auto& n : names)
        if (flags & n.bit) s += (s.empty() ? "" : ",") + std::string(n.name);
    return s.empty() ? "none" : s;
}

std::string Name(const FWPM_DISPLAY_DATA0& d) { return d.name ? "\"" + N(d.name) + "\"" : "(no name)"; }

int ListProviders(HANDLE engine) {
    HANDLE e = nullptr;
    DWORD r = FwpmProviderCreateEnumHandle0(engine, nullptr, &e);
    if (r) return Fail("listing providers", r);
    FWPM_PROVIDER0** page = nullptr;
    UINT32 n = 0;
    while ((r = FwpmProviderEnum0(engine, e, 512, &page, &n)) == ERROR_SUCCESS && n) {
        for (UINT32 i = 0; i < n; ++i)
            printf("provider %s %s flags 0x%x%s\n", Key(page[i]->providerKey).c_str(), Name(page[i]->displayData).c_str(),
                   static_cast<unsigned>(page[i]->flags),
                   (page[i]->flags & FWPM_PROVIDER_FLAG_PERSISTENT) ? " (persistent)" : "");
        FwpmFreeMemory0(reinterpret_cast<void**>(&page));
    }
    FwpmProviderDestroyEnumHandle0(engine, e);
    return r ? Fail("listing providers", r) : 0;
}

int ListSubLayers(HANDLE engine) {
    HANDLE e = nullptr;
    DWORD r = FwpmSubLayerCreateEnumHandle0(engine, nullptr, &e);
    if (r) return Fail("listing sublayers", r);
    FWPM_SUBLAYER0** page = nullptr;
    UINT32 n = 0;
    while ((r = FwpmSubLayerEnum0(engine, e, 512, &page, &n)) == ERROR_SUCCESS && n) {
        for (UINT32 i = 0; i < n; ++i) {
            const FWPM_SUBLAYER0& s = *page[i];
            printf("sublayer %s %s weight %u%s%s\n", Key(s.subLayerKey).c_str(), Name(s.displayData).c_str(),
                   s.weight, s.providerKey ? (" provider " + Key(*s.providerKey)).c_str() : "",
                   (s.flags & FWPM_SUBLAYER_FLAG_PERSISTENT) ? " (persistent)" : "");
        }
        FwpmFreeMemory0(reinterpret_cast<void**>(&page));
    }
    FwpmSubLayerDestroyEnumHandle0(engine, e);
    return r ? Fail("listing sublayers", r) : 0;
}

int ListFilters(HANDLE engine, const Args& args) {
    std::vector<std::shared_ptr<void>> keep;
    DWORD r = 0;
    std::vector<FWPM_FILTER0> filters = wfp::testing::EnumerateFilters(engine, keep, &r);
    if (r) return Fail("listing filters", r);
    const char* layer = Value(args, "--layer");
    for (const FWPM_FILTER0& f : filters) {
        if (layer && LayerText(f.layerKey) != layer) continue;
        printf("filter %llu %s %s\n", static_cast<unsigned long long>(f.filterId), Key(f.filterKey).c_str(),
               Name(f.displayData).c_str());
        printf("  %s %s weight %s, layer %s, sublayer %s, flags %s%s\n",
               f.action.type == FWP_ACTION_PERMIT ? "permit" : f.action.type == FWP_ACTION_BLOCK ? "block" : "?",
               "at", ValueText(f.weight, false).c_str(), LayerText(f.layerKey).c_str(), Key(f.subLayerKey).c_str(),
               FlagsText(f.flags).c_str(), f.providerKey ? (", provider " + Key(*f.providerKey)).c_str() : "");
        for (UINT32 i = 0; i < f.numFilterConditions; ++i)
            printf("  if %s\n", ConditionText(f.filterCondition[i]).c_str());
    }
    printf("%zu filters\n", filters.size());
    return 0;
}

// "A", "A-B" or "A/prefix" into conditions on an address field.
bool AddAddress(Conditions& c, const std::string& text, bool& v6) {
    auto parse4 = ParseV4;
    size_t slash = text.find('/'), dash = text.find('-');
    UINT32 a = 0, b = 0;
    if (slash != std::string::npos) {
        int prefix = atoi(text.c_str() + slash + 1);
        std::string addr = text.substr(0, slash);
        if (parse4(addr, a) && prefix >= 0 && prefix <= 32) {
            c.RemoteV4Mask(a, prefix ? ~0u << (32 - prefix) : 0);
            v6 = false;
            return true;
        }
        UINT8 bytes[16];
        if (ParseV6(addr, bytes) && prefix >= 0 && prefix <= 128) {
            c.RemoteV6(bytes, static_cast<UINT8>(prefix));
            v6 = true;
            return true;
        }
        return false;
    }
    if (dash != std::string::npos && parse4(text.substr(0, dash), a) && parse4(text.substr(dash + 1), b)) {
        c.RemoteV4Range(a, b);
        v6 = false;
        return true;
    }
    if (parse4(text, a)) {
        c.RemoteV4(a);
        v6 = false;
        return true;
    }
    UINT8 bytes[16];
    if (ParseV6(text, bytes)) {
        c.RemoteV6(bytes, 128);
        v6 = true;
        return true;
    }
    return false;
}

bool AddPorts(Conditions& c, const std::string& text, bool remote) {
    unsigned a = 0, b = 0;
    char extra;
    if (sscanf(text.c_str(), "%u-%u%c", &a, &b, &extra) == 2 && a <= b && b <= 65535) {
        if (remote) {
            c.RemotePortRange(static_cast<UINT16>(a), static_cast<UINT16>(b));
        } else {
            FWP_CONDITION_VALUE0& v = c.Add(FWPM_CONDITION_IP_LOCAL_PORT, FWP_MATCH_RANGE, FWP_RANGE_TYPE);
            static std::vector<std::unique_ptr<FWP_RANGE0>> ranges;
            ranges.push_back(std::make_unique<FWP_RANGE0>());
            ranges.back()->valueLow.type = ranges.back()->valueHigh.type = FWP_UINT16;
            ranges.back()->valueLow.uint16 = static_cast<UINT16>(a);
            ranges.back()->valueHigh.uint16 = static_cast<UINT16>(b);
            v.rangeValue = ranges.back().get();
        }
        return true;
    }
    if (sscanf(text.c_str(), "%u%c", &a, &extra) == 1 && a <= 65535) {
        if (remote)
            c.RemotePort(static_cast<UINT16>(a));
        else
            c.LocalPort(static_cast<UINT16>(a));
        return true;
    }
    return false;
}

// A user name of the machine, "SYSTEM", or a SID as it is.
std::wstring SidOfUser(const std::string& user) {
    if (user.rfind("S-1-", 0) == 0) return Widen(user);
    if (user == "SYSTEM" || user == "system") return L"S-1-5-18";
    return UserIdentity(Widen(user)).sid;
}

int AddFilterCommand(HANDLE engine, const Args& args) {
    FilterSpec spec;
    if (const char* k = Value(args, "--key"); k && !ParseKey(k, spec.key)) return fprintf(stderr, "winsim: bad --key\n"), 2;
    if (const char* n = Value(args, "--name")) spec.name = Widen(n);
    if (const char* l = Value(args, "--layer")) {
        bool found = false;
        for (const auto& layer : kLayers)
            if (!strcmp(layer.name, l)) spec.layer = layer.key, found = true;
        if (!found) return fprintf(stderr, "winsim: unknown layer %s\n", l), 2;
    }
    if (const char* s = Value(args, "--sublayer"); s && !ParseKey(s, spec.sublayer))
        return fprintf(stderr, "winsim: bad --sublayer\n"), 2;
    if (const char* p = Value(args, "--provider")) {
        if (!ParseKey(p, spec.provider)) return fprintf(stderr, "winsim: bad --provider\n"), 2;
        spec.hasProvider = true;
    }
    if (const char* w = Value(args, "--weight")) spec.weight = static_cast<UINT8>(atoi(w));
    spec.permit = Flag(args, "--permit");
    if (Flag(args, "--persistent")) spec.flags |= FWPM_FILTER_FLAG_PERSISTENT;
    if (Flag(args, "--boottime")) spec.flags |= FWPM_FILTER_FLAG_BOOTTIME;
    if (Flag(args, "--clear-action-right")) spec.flags |= FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& o = args[i];
        const std::string& v = args[i + 1];
        bool v6 = false;
        if (o == "--protocol") {
            spec.conditions.Protocol(static_cast<UINT8>(atoi(v.c_str())));
        } else if (o == "--remote") {
            if (!AddAddress(spec.conditions, v, v6)) return fprintf(stderr, "winsim: bad address %s\n", v.c_str()), 2;
        } else if (o == "--remote-port" || o == "--local-port") {
            if (!AddPorts(spec.conditions, v, o == "--remote-port"))
                return fprintf(stderr, "winsim: bad port %s\n", v.c_str()), 2;
        } else if (o == "--app") {
            spec.conditions.App(Widen(v));
        } else if (o == "--user") {
            spec.conditions.User(SidOfUser(v));
        }
    }
    if (Flag(args, "--loopback")) spec.conditions.Loopback();
    UINT64 id = 0;
    DWORD r = wfp::testing::AddFilter(engine, spec, &id);
    if (r) return Fail("adding the filter", r);
    FWPM_FILTER0* added = nullptr;
    // The key is the engine's when none was given.
    printf("added filter %llu", static_cast<unsigned long long>(id));
    if (FwpmFilterGetById0(engine, id, &added) == ERROR_SUCCESS) {
        printf(" %s", Key(added->filterKey).c_str());
        FwpmFreeMemory0(reinterpret_cast<void**>(&added));
    }
    printf("\n");
    if (Flag(args, "--hold")) {
        // Stays until its input ends (or it is killed), keeping its session.
        fflush(stdout);
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    return 0;
}

// Takes full access to a filter as an administrator may: by rewriting its DACL.
DWORD Unlock(HANDLE engine, const GUID& key) {
    wfp::testing::Descriptor full(L"D:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
    return FwpmFilterSetSecurityInfoByKey0(engine, &key, DACL_SECURITY_INFORMATION, nullptr, nullptr, full.Dacl(),
                                           nullptr);
}

int DeleteFilterCommand(HANDLE engine, const Args& args) {
    GUID key{};
    if (args.size() < 2 || !ParseKey(args[1].c_str(), key)) return fprintf(stderr, "winsim: wfp delete-filter KEY\n"), 2;
    if (Flag(args, "--unlock"))
        if (DWORD r = Unlock(engine, key)) return Fail("taking access to the filter", r);
    if (DWORD r = FwpmFilterDeleteByKey0(engine, &key)) return Fail("deleting the filter", r);
    printf("deleted filter %s\n", Key(key).c_str());
    return 0;
}

// Replaces a filter by one with the same key and a new weight or action.
int ChangeFilterCommand(HANDLE engine, const Args& args) {
    GUID key{};
    if (args.size() < 2 || !ParseKey(args[1].c_str(), key)) return fprintf(stderr, "winsim: wfp change-filter KEY\n"), 2;
    if (Flag(args, "--unlock"))
        if (DWORD r = Unlock(engine, key)) return Fail("taking access to the filter", r);
    FWPM_FILTER0* old = nullptr;
    if (DWORD r = FwpmFilterGetByKey0(engine, &key, &old)) return Fail("reading the filter", r);
    FWPM_FILTER0 f = *old;
    if (Flag(args, "--unlock")) {
        // Adding it again links it to its sublayer and provider: those are
        // taken too, as far as they are locked.
        wfp::testing::Descriptor full(L"D:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
        FwpmSubLayerSetSecurityInfoByKey0(engine, &f.subLayerKey, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          full.Dacl(), nullptr);
        if (f.providerKey)
            FwpmProviderSetSecurityInfoByKey0(engine, f.providerKey, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              full.Dacl(), nullptr);
    }
    if (const char* w = Value(args, "--weight")) {
        f.weight.type = FWP_UINT8;
        f.weight.uint8 = static_cast<UINT8>(atoi(w));
    }
    if (const char* a = Value(args, "--action")) f.action.type = !strcmp(a, "permit") ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    DWORD r = FwpmTransactionBegin0(engine, 0);
    if (!r) r = FwpmFilterDeleteByKey0(engine, &key);
    if (!r) r = FwpmFilterAdd0(engine, &f, nullptr, nullptr);
    if (!r) {
        r = FwpmTransactionCommit0(engine);
    } else {
        FwpmTransactionAbort0(engine);
    }
    FwpmFreeMemory0(reinterpret_cast<void**>(&old));
    if (r) return Fail("changing the filter", r);
    printf("changed filter %s\n", Key(key).c_str());
    return 0;
}

int SetFault(const Args& args) {
    if (args.size() < 2) return fprintf(stderr, "winsim: wfp fault KIND\n"), 2;
    const std::string& kind = args[1];
    const char* c = Value(args, "--code");
    DWORD code = c ? static_cast<DWORD>(strtoul(c, nullptr, 0)) : 0;
    const char* t = Value(args, "--times");
    int times = t ? atoi(t) : -1;
    if (kind == "open") {
        wfp::FailEngineOpen(code ? code : wfp::kEngineNotRunning, times);
    } else if (kind == "begin") {
        wfp::FailTransactionBegin(code ? code : static_cast<DWORD>(FWP_E_TIMEOUT), times);
    } else if (kind == "commit") {
        wfp::FailTransactionCommit(code ? code : static_cast<DWORD>(FWP_E_TXN_ABORTED), times);
    } else if (kind == "subscribe") {
        wfp::FailFilterSubscription(code ? code : static_cast<DWORD>(FWP_E_NOTIFICATION_DROPPED), times);
    } else if (kind == "filter-add") {
        const char* nth = Value(args, "--nth");
        const char* name = Value(args, "--name");
        wfp::FailFilterAdd(code ? code : static_cast<DWORD>(FWP_E_INVALID_PARAMETER), nth ? atoi(nth) : 1,
                           name ? Widen(name) : L"");
    } else if (kind == "filter-enum") {
        const char* nth = Value(args, "--nth");
        wfp::FailFilterEnum(code ? code : wfp::kServerUnavailable, nth ? atoi(nth) : 1);
    } else if (kind == "filter-delete") {
        const char* nth = Value(args, "--nth");
        wfp::FailFilterDelete(code ? code : ERROR_ACCESS_DENIED, nth ? atoi(nth) : 1);
    } else if (kind == "no-netevents4") {
        wfp::SetNetEventSubscribe4Missing(code ? code : wfp::kProcedureMissing);
    } else if (kind == "netevent-subscribe") {
        wfp::FailNetEventSubscribe(code ? code : wfp::kServerUnavailable, times);
    } else if (kind == "set-option") {
        wfp::FailEngineSetOption(code ? code : ERROR_ACCESS_DENIED, times);
    } else if (kind == "lose-sessions") {
        wfp::LoseSessions(code ? code : wfp::kServerUnavailable);
    } else if (kind == "clear") {
        wfp::ClearFaults();
    } else {
        return fprintf(stderr, "winsim: unknown fault %s\n", kind.c_str()), 2;
    }
    return 0;
}

const char kWfpUsage[] =
    "wfp list [providers|sublayers|filters [--layer connect-v4|...]] [--as system|admin|user:NAME]\n"
    "      wfp add-filter [--key K] [--name N] [--layer L] [--sublayer K] [--provider K] [--weight 0-15]\n"
    "                     [--permit] [--persistent] [--boottime] [--clear-action-right] [--protocol N]\n"
    "                     [--remote A|A-B|A/P] [--remote-port P|A-B] [--local-port P|A-B] [--app PATH]\n"
    "                     [--user NAME|SID] [--loopback] [--dynamic [--hold]]\n"
    "      wfp delete-filter KEY [--unlock]      wfp change-filter KEY [--weight N] [--action permit|block] [--unlock]\n"
    "      wfp sublayer-weight KEY WEIGHT        (as a party below the engine's access checks)\n"
    "      wfp fault open|begin|commit|subscribe|filter-add|filter-enum|filter-delete|no-netevents4\n"
    "                |netevent-subscribe|set-option|lose-sessions|clear\n"
    "                [--code C] [--times N] [--nth N] [--name TEXT]";

int Wfp(const Args& args) {
    if (args.empty()) return fprintf(stderr, "usage: winsim %s\n", kWfpUsage), 2;
    const std::string& what = args[0];
    if (what == "fault") return SetFault(args);
    if (what == "sublayer-weight") {
        GUID key{};
        if (args.size() < 3 || !ParseKey(args[1].c_str(), key)) return fprintf(stderr, "usage: winsim %s\n", kWfpUsage), 2;
        DWORD r = wfp::TamperSubLayerWeight(key, static_cast<UINT16>(atoi(args[2].c_str())));
        if (r) return Fail("changing the sublayer", r);
        printf("sublayer %s weight %s\n", Key(key).c_str(), args[2].c_str());
        return 0;
    }
    ChooseIdentity(args);
    // A dynamic session's objects last as long as the tool (see --hold).
    EngineSession engine(Flag(args, "--dynamic") ? FWPM_SESSION_FLAG_DYNAMIC : 0, 0, L"winsim");
    if (engine.result) return Fail("opening the filtering engine", engine.result);
    if (what == "list") {
        std::string kind = args.size() > 1 && args[1][0] != '-' ? args[1] : "";
        int r = 0;
        if (kind.empty() || kind == "providers") r |= ListProviders(engine);
        if (kind.empty() || kind == "sublayers") r |= ListSubLayers(engine);
        if (kind.empty() || kind == "filters") r |= ListFilters(engine, args);
        return r;
    }
    if (what == "add-filter") return AddFilterCommand(engine, args);
    if (what == "delete-filter") return DeleteFilterCommand(engine, args);
    if (what == "change-filter") return ChangeFilterCommand(engine, args);
    fprintf(stderr, "usage: winsim %s\n", kWfpUsage);
    return 2;
}

// "203.0.113.5:443" or "[2001:db8::1]:443".
bool SplitEndpoint(const std::string& text, std::wstring& address, UINT16& port) {
    std::string host = text, p;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') p = text.substr(close + 2);
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    address = Widen(host);
    port = p.empty() ? 0 : static_cast<UINT16>(atoi(p.c_str()));
    return true;
}

int Connect(const Args& args) {
    wfp::Connection c;
    if (const char* p = Value(args, "--program")) c.program = Widen(p);
    if (const char* u = Value(args, "--user")) {
        std::string user = u;
        if (user == "SYSTEM" || user == "system") {
            c.user = SystemIdentity();
        } else {
            c.user = UserIdentity(Widen(user));
            if (user == "Administrator") c.user = AdminIdentity();
        }
    } else {
        c.user = UserIdentity(L"alice");
    }
    if (const char* s = Value(args, "--service")) {
        c.user = SystemIdentity();
        c.groups.push_back(ServiceSidOf(Widen(s)));
    }
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--group") c.groups.push_back(Widen(args[i + 1]));
    if (const char* pkg = Value(args, "--package")) c.packageSid = Widen(pkg);
    c.inbound = Flag(args, "--in");
    if (Flag(args, "--udp")) c.protocol = 17;
    if (Flag(args, "--icmp")) c.protocol = 1;
    if (const char* proto = Value(args, "--protocol")) c.protocol = static_cast<uint8_t>(atoi(proto));
    c.loopback = Flag(args, "--loopback");
    c.bootTime = Flag(args, "--boot");
    const char* remote = Value(args, "--remote");
    if (!remote || !SplitEndpoint(remote, c.remoteAddress, c.remotePort))
        return fprintf(stderr, "winsim: connect needs --remote ADDRESS[:PORT]\n"), 2;
    if (const char* local = Value(args, "--local")) SplitEndpoint(local, c.localAddress, c.localPort);
    if (const char* lp = Value(args, "--local-port")) c.localPort = static_cast<UINT16>(atoi(lp));
    wfp::Verdict v = wfp::Classify(c);
    if (v.error) return Fail("describing the connection", v.error);
    printf("verdict: %s\n", v.permitted ? "permit" : "block");
    if (v.filterId)
        printf("filter: %llu %s \"%s\"\n", static_cast<unsigned long long>(v.filterId), Key(v.filterKey).c_str(),
               N(v.filterName).c_str());
    else
        printf("filter: none matched\n");
    printf("layer: %s (%u)\n", LayerText(v.layerKey).c_str(), v.layerId);
    printf("net event: %s\n", v.eventEmitted ? "reported" : "not collected");
    return 0;
}

int Reboot(const Args&) {
    std::string error;
    if (!wfp::Reboot(&error)) return fprintf(stderr, "winsim: reboot: %s\n", error.c_str()), 1;
    RecordBoot();
    printf("machine restarted\n");
    return 0;
}

const char kConnectUsage[] =
    "connect --remote ADDR[:PORT] [--program PATH] [--user NAME|SYSTEM] [--service NAME] [--group SID]\n"
    "                [--package SID] [--out|--in] [--tcp|--udp|--icmp|--protocol N] [--local ADDR[:PORT]]\n"
    "                [--local-port N] [--loopback] [--boot]   run a connection through the filters";

Registration g_wfp("wfp", kWfpUsage, Wfp);
Registration g_connect("connect", kConnectUsage, Connect);
Registration g_reboot("reboot", "reboot                  restart Windows: only persistent and boot-time filters stay",
                      Reboot);

}  // namespace
}  // namespace winsim::tool
