#include "service/engine/netevents.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "service/engine/activity.h"
#include "service/engine/apply.h"
#include "service/engine/logs.h"
#include "service/engine/netevent_helpers.h"
#include "service/engine/wfp.h"
#include "shared/paths.h"
#include "shared/text.h"

std::atomic<HANDLE> EventsEngine{nullptr};
std::atomic<HANDLE> EventsSubscription{nullptr};
std::atomic<bool> AllowedLoggingOn{false};
std::atomic<UINT16> AleLayerIds[4] = {0, 0, 0, 0};
std::atomic<uint64_t> NetEventCount{0};
std::atomic<uint64_t> NetDropCount{0};

std::unordered_map<std::wstring, AllowedConn>& AllowedConns() {
    static std::unordered_map<std::wstring, AllowedConn> conns;
    return conns;
}

namespace {

// Multicast and broadcast arrivals are reported as well; classify-allow is
// added only while allowed connections are logged.
constexpr UINT32 kBaseKeywords = FWPM_NET_EVENT_KEYWORD_INBOUND_MCAST | FWPM_NET_EVENT_KEYWORD_INBOUND_BCAST;
constexpr UINT32 kAllowKeywords = kBaseKeywords | FWPM_NET_EVENT_KEYWORD_CLASSIFY_ALLOW;

const GUID* const kAleLayers[4] = {&FWPM_LAYER_ALE_AUTH_CONNECT_V4, &FWPM_LAYER_ALE_AUTH_CONNECT_V6,
                                   &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6};

void SwitchAllowedKeyword(bool on) {
    const wchar_t* word = on ? L"on" : L"off";
    DWORD result = SetEngineOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, on ? kAllowKeywords : kBaseKeywords);
    if (result == ERROR_SUCCESS)
        ServiceLog(L"Allowed-connection logging %s", word);
    else
        ServiceLog(L"Allowed-connection logging %s failed: %s", word, ErrorText(result).c_str());
}

// The program named by the event's app id (UTF-16 bytes of an NT device
// path), as the user knows it.
template <class Header>
std::wstring AppOf(const Header& h) {
    if (!(h.flags & FWPM_NET_EVENT_FLAG_APP_ID_SET) || !h.appId.data || h.appId.size < 2) return L"";
    // A flood comes from one program mostly: its id is decoded once.
    thread_local std::vector<UINT8> lastId;
    thread_local std::wstring lastDevicePath;
    if (lastId.size() != h.appId.size || !std::equal(lastId.begin(), lastId.end(), h.appId.data)) {
        std::u16string units;
        units.reserve(h.appId.size / 2);
        for (UINT32 i = 0; i + 1 < h.appId.size; i += 2)
            units.push_back(static_cast<char16_t>(h.appId.data[i] | (h.appId.data[i + 1] << 8)));
        while (!units.empty() && units.back() == u'\0') units.pop_back();
        lastDevicePath = FromUtf16(units);
        lastId.assign(h.appId.data, h.appId.data + h.appId.size);
    }
    return DevicePathToDosPath(lastDevicePath);
}

// Only app-container SIDs identify a package.
std::wstring PackageSidOf(SID* sid) {
    if (!sid) return L"";
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text) || !text) return L"";
    std::wstring result = text;
    LocalFree(text);
    return result.rfind(L"S-1-15-2-", 0) == 0 ? result : L"";
}

template <class Header>
std::wstring RemoteAddressOf(const Header& h) {
    if (!(h.flags & FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET)) return L"";
    if (h.ipVersion == FWP_IP_VERSION_V4) return Ipv4ToText(h.remoteAddrV4);
    if (h.ipVersion == FWP_IP_VERSION_V6) return Ipv6ToText(h.remoteAddrV6.byteArray16);
    return L"";
}

template <class Header>
void OnDrop(const Header& h, UINT64 filterId, SID* packageSid) {
    FilterInfo info;
    if (!LookupFilter(filterId, info)) return;
    if (++NetDropCount == 1) ServiceLog(L"First connection blocked by Brackmoor reported");

    BlockedEvent event;
    event.time = static_cast<int64_t>((static_cast<uint64_t>(h.timeStamp.dwHighDateTime) << 32) |
                                      h.timeStamp.dwLowDateTime);
    event.count = 1;
    event.app = AppOf(h);
    if (h.flags & FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET) event.protocol = h.ipProtocol;
    if (h.flags & FWPM_NET_EVENT_FLAG_IP_VERSION_SET) {
        if (h.ipVersion == FWP_IP_VERSION_V4) {
            if (h.flags & FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET) event.local_addr = Ipv4ToText(h.localAddrV4);
            if (h.flags & FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET) event.remote_addr = Ipv4ToText(h.remoteAddrV4);
        } else if (h.ipVersion == FWP_IP_VERSION_V6) {
            if (h.flags & FWPM_NET_EVENT_FLAG_LOCAL_ADDR_SET) event.local_addr = Ipv6ToText(h.localAddrV6.byteArray16);
            if (h.flags & FWPM_NET_EVENT_FLAG_REMOTE_ADDR_SET)
                event.remote_addr = Ipv6ToText(h.remoteAddrV6.byteArray16);
        }
    }
    if (h.flags & FWPM_NET_EVENT_FLAG_PACKAGE_ID_SET) event.package_sid = PackageSidOf(packageSid);
    if (h.flags & FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET) event.local_port = h.localPort;
    if (h.flags & FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET) event.remote_port = h.remotePort;

    if (info.kind == kFilterKindDefault && !info.name.empty()) {
        event.service = info.name;  // a per-service block
    } else if (!event.app.empty() && EqualsNoCase(FileNameOf(event.app), L"svchost.exe")) {
        event.service = PortOwnerService(static_cast<uint8_t>(event.protocol), h.ipVersion == FWP_IP_VERSION_V6,
                                         static_cast<uint16_t>(event.local_port));
    }
    event.direction = static_cast<int32_t>(info.direction);
    event.reason = info.kind == kFilterKindApp ? L"app" : info.kind == kFilterKindRule ? L"rule" : L"default";
    if (info.kind == kFilterKindRule) event.rule = info.name;
    RecordBlockedEvent(event);
}

bool IsRecorded(const TrackingSet& t, const AllowedConn& c) {
    for (const std::wstring& rule : t.TrackedRules)
        if (!c.rule.empty() && EqualsNoCase(rule, c.rule)) return true;
    if (!t.TrackAllAllowed) return false;
    if (t.TrackedPaths.empty() && t.TrackedPackageSids.empty()) return true;
    std::wstring app = ToLower(c.app);
    for (const std::wstring& path : t.TrackedPaths)
        if (path == app) return true;
    for (const std::wstring& sid : t.TrackedPackageSids)
        if (!c.package_sid.empty() && EqualsNoCase(sid, c.package_sid)) return true;
    return false;
}

void OnAllow(const FWPM_NET_EVENT5& e) {
    const FWPM_NET_EVENT_CLASSIFY_ALLOW0* allow = e.classifyAllow;
    if (!allow || !AllowedLoggingOn.load() || allow->isLoopback) return;
    int position = -1;
    for (int i = 0; i < 4 && position < 0; ++i) {
        UINT16 id = AleLayerIds[i].load();
        if (id != 0 && id == allow->layerId) position = i;
    }
    if (position < 0) return;

    const FWPM_NET_EVENT_HEADER3& h = e.header;
    AllowedConn c;
    c.first = c.last = static_cast<int64_t>((static_cast<uint64_t>(h.timeStamp.dwHighDateTime) << 32) |
                                            h.timeStamp.dwLowDateTime);
    c.count = 1;
    c.direction = position < 2 ? 0 : 1;
    c.app = AppOf(h);
    if (h.flags & FWPM_NET_EVENT_FLAG_PACKAGE_ID_SET) c.package_sid = PackageSidOf(h.packageSid);
    if (h.flags & FWPM_NET_EVENT_FLAG_IP_PROTOCOL_SET) c.protocol = h.ipProtocol;
    c.remote_addr = RemoteAddressOf(h);
    // An inbound connection is known by the local port it came to.
    if (c.direction == 0 && (h.flags & FWPM_NET_EVENT_FLAG_REMOTE_PORT_SET)) c.remote_port = h.remotePort;
    if (c.direction == 1 && (h.flags & FWPM_NET_EVENT_FLAG_LOCAL_PORT_SET)) c.remote_port = h.localPort;
    FilterInfo info;
    if (LookupFilter(allow->filterId, info) && info.kind == kFilterKindRule) c.rule = info.name;

    std::lock_guard<std::mutex> lock(TrackLock());
    if (!IsRecorded(Tracking(), c)) return;
    std::wstring key = ToLower(c.app) + L"|" + c.package_sid + L"|" + std::to_wstring(c.direction) + L"|" +
                       std::to_wstring(c.protocol) + L"|" + c.remote_addr + L"|" + std::to_wstring(c.remote_port) +
                       L"|" + c.rule;
    auto& conns = AllowedConns();
    auto it = conns.find(key);
    if (it != conns.end()) {
        it->second.count += 1;
        if (c.last > it->second.last) it->second.last = c.last;
        return;
    }
    if (conns.size() >= kAllowedConnsLimit) {
        auto oldest = conns.begin();
        for (auto i = conns.begin(); i != conns.end(); ++i)
            if (i->second.last < oldest->second.last) oldest = i;
        conns.erase(oldest);
    }
    conns.emplace(std::move(key), std::move(c));
}

bool CountEvent(bool present) {
    if (++NetEventCount == 1) ServiceLog(L"First WFP net event received - blocked-connection reporting is working");
    return present;
}

}  // namespace

DWORD SetEngineOption(FWPM_ENGINE_OPTION option, UINT32 value) {
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(L"Brackmoor options");
    HANDLE engine = nullptr;
    DWORD result = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (result != ERROR_SUCCESS) return result;
    FWP_VALUE0 v{};
    v.type = FWP_UINT32;
    v.uint32 = value;
    result = FwpmEngineSetOption0(engine, option, &v);
    FwpmEngineClose0(engine);
    return result;
}

void StartNetEvents() {
    FWPM_SESSION0 session{};
    session.displayData.name = const_cast<wchar_t*>(L"Brackmoor events");
    session.flags = FWPM_SESSION_FLAG_DYNAMIC;
    HANDLE engine = nullptr;
    DWORD result = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
    if (result != ERROR_SUCCESS) {
        EventsEngine = nullptr;
        ServiceLog(L"Blocked-connection notifications unavailable: %s",
                   (L"FwpmEngineOpen0 (events): " + ErrorText(result)).c_str());
        return;
    }
    EventsEngine = engine;

    result = SetEngineOption(FWPM_ENGINE_COLLECT_NET_EVENTS, 1);
    if (result != ERROR_SUCCESS) ServiceLog(L"FWPM_ENGINE_COLLECT_NET_EVENTS: %s", ErrorText(result).c_str());
    result = SetEngineOption(FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS, kBaseKeywords);
    if (result != ERROR_SUCCESS)
        ServiceLog(L"FWPM_ENGINE_NET_EVENT_MATCH_ANY_KEYWORDS: %s", ErrorText(result).c_str());

    // No times and no conditions: every event is delivered.
    FWPM_NET_EVENT_ENUM_TEMPLATE0 everything{};
    FWPM_NET_EVENT_SUBSCRIPTION0 subscription{};
    subscription.enumTemplate = &everything;
    HANDLE handle = nullptr;
    result = FwpmNetEventSubscribe4(engine, &subscription, OnNetEvent5, nullptr, &handle);
    if (result == ERROR_SUCCESS) {
        EventsSubscription = handle;
        ServiceLog(L"Subscribed to WFP net events (%s)", L"FwpmNetEventSubscribe4");
        return;
    }
    ServiceLog(L"FwpmNetEventSubscribe4 failed (%s) - falling back to FwpmNetEventSubscribe0",
               ErrorText(result).c_str());
    handle = nullptr;
    result = FwpmNetEventSubscribe0(engine, &subscription, OnNetEvent1, nullptr, &handle);
    if (result == ERROR_SUCCESS) {
        EventsSubscription = handle;
        ServiceLog(L"Subscribed to WFP net events (%s)", L"FwpmNetEventSubscribe0");
        return;
    }
    EventsSubscription = nullptr;
    std::wstring text = L"FwpmNetEventSubscribe: " + ErrorText(result);
    StopNetEvents();
    ServiceLog(L"Blocked-connection notifications unavailable: %s", text.c_str());
}

void StopNetEvents() {
    HANDLE engine = EventsEngine.load();
    if (engine && AllowedLoggingOn.exchange(false)) SwitchAllowedKeyword(false);
    if (HANDLE subscription = EventsSubscription.exchange(nullptr); subscription && engine)
        FwpmNetEventUnsubscribe0(engine, subscription);
    if (engine) FwpmEngineClose0(engine);
    EventsEngine = nullptr;
}

void SetAllowedConnectionLogging(bool on) {
    HANDLE engine = EventsEngine.load();
    if (!engine) return;
    if (on && AleLayerIds[0].load() == 0) {
        for (int i = 0; i < 4; ++i) {
            FWPM_LAYER0* layer = nullptr;
            if (FwpmLayerGetByKey0(engine, kAleLayers[i], &layer) == ERROR_SUCCESS && layer) {
                AleLayerIds[i] = layer->layerId;
                FwpmFreeMemory0(reinterpret_cast<void**>(&layer));
            }
        }
    }
    if (AllowedLoggingOn.load() == on) return;
    // The flag follows the wish even when the engine refuses: a failure is
    // logged, and the next differing wish tries again.
    AllowedLoggingOn = on;
    SwitchAllowedKeyword(on);
}

void TrimAllowedConnections(bool logging, bool trackAll) {
    auto& conns = AllowedConns();
    if (!logging) {
        conns.clear();
        return;
    }
    if (trackAll) return;
    std::erase_if(conns, [](const auto& entry) { return entry.second.rule.empty(); });
}

void CALLBACK OnNetEvent5(void*, const FWPM_NET_EVENT5* event) {
    if (!CountEvent(event != nullptr)) return;
    if (event->type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP) {
        if (event->classifyDrop) OnDrop(event->header, event->classifyDrop->filterId, event->header.packageSid);
    } else if (event->type == FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW) {
        OnAllow(*event);
    }
}

void CALLBACK OnNetEvent1(void*, const FWPM_NET_EVENT1* event) {
    if (!CountEvent(event != nullptr)) return;
    if (event->type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP && event->classifyDrop)
        OnDrop(event->header, event->classifyDrop->filterId, nullptr);
}
