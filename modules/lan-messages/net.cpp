#include "modules/lan-messages/net.h"

#include <cstring>

#include "shared/text.h"

namespace lan {
namespace {

constexpr char kMagic[4] = {'B', 'M', 'M', '1'};

// Private (RFC 1918) and link-local IPv4 networks, host byte order.
bool IsLocalNetwork(ULONG address) {
    return (address & 0xFF000000u) == 0x0A000000u || (address & 0xFFF00000u) == 0xAC100000u ||
           (address & 0xFFFF0000u) == 0xC0A80000u || (address & 0xFFFF0000u) == 0xA9FE0000u;
}

std::wstring StringMember(const Json& object, const char* key) {
    const Json& v = object.Get(key);
    return v.kind == Json::String ? FromUtf8(v.stringValue) : std::wstring();
}

}  // namespace

int64_t NowUnixMs() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uint64_t value = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (static_cast<int64_t>(value) - 116444736000000000LL) / 10000;
}

bool SealPacket(const ChatGroup& group, const Json& value, std::string& out) {
    uint8_t header[kHeaderBytes];
    if (group.key.size() != kKeyBytes || group.groupId.size() != kGroupIdBytes) return false;
    if (!RandomBytes(header + 12, 12)) return false;
    std::string plain = value.Dump();
    if (plain.size() + kHeaderBytes + kTagBytes > kMaxDatagram) return false;
    std::memcpy(header, kMagic, 4);
    std::memcpy(header + 4, group.groupId.data(), kGroupIdBytes);
    std::string packet(kHeaderBytes + plain.size() + kTagBytes, '\0');
    auto* p = reinterpret_cast<uint8_t*>(packet.data());
    std::memcpy(p, header, kHeaderBytes);
    bool ok = GcmSeal(group.key, header + 12, header, kHeaderBytes, reinterpret_cast<const uint8_t*>(plain.data()),
                      plain.size(), p + kHeaderBytes, p + kHeaderBytes + plain.size());
    if (!ok) return false;
    out = std::move(packet);
    return true;
}

std::vector<ULONG> BroadcastTargets(const IP_ADAPTER_ADDRESSES* adapters) {
    std::vector<ULONG> targets;
    for (const IP_ADAPTER_ADDRESSES* a = adapters; a; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (!sa || sa->sa_family != AF_INET || u->Address.iSockaddrLength < (INT)sizeof(SOCKADDR_IN)) continue;
            SOCKADDR_IN in;
            std::memcpy(&in, sa, sizeof in);
            ULONG address = ntohl(in.sin_addr.S_un.S_addr);
            UINT8 prefix = u->OnLinkPrefixLength;
            // /31 and /32 networks have no broadcast address.
            if (!IsLocalNetwork(address) || prefix < 1 || prefix > 30) continue;
            ULONG broadcast = htonl(address | (0xFFFFFFFFu >> prefix));
            bool seen = false;
            for (ULONG t : targets) seen = seen || t == broadcast;
            if (!seen) targets.push_back(broadcast);
        }
    }
    return targets;
}

ChatNet::ChatNet() {
    for (auto& s : stats_) s.store(0);
}

ChatNet::~ChatNet() { Close(); }

bool ChatNet::Open(Callback callback, std::wstring& error) {
    if (socket_.load() != INVALID_SOCKET || (capture_ && callback_)) return true;
    if (capture_) {
        callback_ = std::move(callback);
        return true;
    }
    WSADATA data;
    if (!winsockStarted_ && WSAStartup(MAKEWORD(2, 2), &data) == 0) winsockStarted_ = true;
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        error = ErrorText(static_cast<DWORD>(WSAGetLastError()));
        return false;
    }
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    SOCKADDR_IN any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(kChatPort);
    any.sin_addr.S_un.S_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const SOCKADDR*>(&any), sizeof any) != 0) {
        error = ErrorText(static_cast<DWORD>(WSAGetLastError()));
        closesocket(s);
        return false;
    }
    callback_ = std::move(callback);
    socket_ = s;
    thread_ = std::thread([this] { ReceiveLoop(); });
    return true;
}

void ChatNet::SetGroups(std::vector<ChatGroup> groups) {
    std::lock_guard<std::mutex> lock(lock_);
    groups_ = std::move(groups);
}

bool ChatNet::SendToSubnets(const std::string& datagram, std::wstring& error) {
    SOCKET s = socket_.load();
    // ULONGLONG elements keep the adapter records aligned.
    std::vector<ULONGLONG> buffer(16384 / sizeof(ULONGLONG));
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<ULONG> targets;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
        auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
        ULONG rc = GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
        if (rc == ERROR_BUFFER_OVERFLOW) {
            buffer.resize(size / sizeof(ULONGLONG) + 1);
            continue;
        }
        if (rc == ERROR_SUCCESS) targets = BroadcastTargets(list);
        break;
    }
    if (targets.empty()) {
        error = L"no local network";
        return false;
    }
    bool sent = false;
    for (ULONG target : targets) {
        SOCKADDR_IN to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(kChatPort);
        to.sin_addr.S_un.S_addr = target;
        int n = sendto(s, datagram.data(), static_cast<int>(datagram.size()), 0,
                       reinterpret_cast<const SOCKADDR*>(&to), sizeof to);
        if (n != static_cast<int>(datagram.size())) {
            error = ErrorText(static_cast<DWORD>(WSAGetLastError()));
            continue;
        }
        sent = true;
    }
    return sent;
}

bool ChatNet::Broadcast(const ChatGroup& group, const Json& value, std::wstring& error) {
    std::string datagram;
    bool ready = capture_ ? static_cast<bool>(callback_) : socket_.load() != INVALID_SOCKET;
    if (!ready || !SealPacket(group, value, datagram)) {
        error = L"not ready";
        return false;
    }
    if (capture_) return capture_(datagram, error);
    return SendToSubnets(datagram, error);
}

Json ChatNet::StatsJson() const {
    static const char* const names[kCounters] = {"received", "not_ours",  "other_group", "undecryptable", "invalid",
                                                 "out_of_time", "duplicate", "accepted",    "recv_error"};
    Json out = Json::MakeObject();
    for (int i = 0; i < kCounters; ++i) out[names[i]] = Json(static_cast<int64_t>(stats_[i].load()));
    return out;
}

void ChatNet::ReceiveLoop() {
    std::vector<uint8_t> buffer(2048);
    while (true) {
        SOCKET s = socket_.load();
        if (s == INVALID_SOCKET) return;
        SOCKADDR_IN from;
        int fromLength = sizeof from;
        int n = recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                         reinterpret_cast<SOCKADDR*>(&from), &fromLength);
        if (n == SOCKET_ERROR) {
            int error = WSAGetLastError();
            if (socket_.load() == INVALID_SOCKET) return;
            Bump(kRecvError);
            if (error != WSAECONNRESET && error != WSAEMSGSIZE) Sleep(200);
            continue;
        }
        OnDatagram(buffer.data(), static_cast<size_t>(n), from);
    }
}

void ChatNet::OnDatagram(const uint8_t* data, size_t size, const SOCKADDR_IN& sender) {
    Bump(kReceived);
    if (size < kMinDatagram || size > kMaxDatagram || std::memcmp(data, kMagic, 4) != 0) {
        Bump(kNotOurs);
        return;
    }
    ChatGroup group;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (const ChatGroup& g : groups_) {
            if (g.groupId.size() == kGroupIdBytes && std::memcmp(g.groupId.data(), data + 4, kGroupIdBytes) == 0) {
                group = g;
                found = true;
                break;
            }
        }
    }
    if (!found) {
        Bump(kOtherGroup);
        return;
    }
    size_t cipherSize = size - kHeaderBytes - kTagBytes;
    std::string plain(cipherSize, '\0');
    if (group.key.size() != kKeyBytes ||
        !GcmOpen(group.key, data + 12, data, kHeaderBytes, data + kHeaderBytes, cipherSize, data + size - kTagBytes,
                 reinterpret_cast<uint8_t*>(plain.data()))) {
        Bump(kUndecryptable);
        return;
    }
    Json value;
    if (!Json::Parse(plain, value) || value.kind != Json::Object) {
        Bump(kInvalid);
        return;
    }
    Incoming in;
    in.code = group.code;
    const Json& t = value.Get("t");
    in.t = t.kind == Json::String ? t.stringValue : std::string();
    in.id = StringMember(value, "id");
    in.from = StringMember(value, "from");
    in.name = Utf16Prefix(StringMember(value, "name"), 64);
    in.text = StringMember(value, "text");
    in.ts = value.Get("ts").AsInt64(0);
    in.sender = sender;
    if ((in.t != "msg" && in.t != "ack") || Utf16Length(in.id) != 16 || Utf16Length(in.from) != 16 ||
        ToUtf8(in.text).size() > kMaxTextBytes) {
        Bump(kInvalid);
        return;
    }
    int64_t now = NowUnixMs();
    if (in.ts < now - kClockWindowMs || in.ts > now + kClockWindowMs) {
        Bump(kOutOfTime);
        return;
    }
    std::wstring of = StringMember(value, "of");
    {
        std::lock_guard<std::mutex> lock(lock_);
        int64_t cutoff = now - kDuplicateWindowMs;
        while (!filterByTime_.empty() && filterByTime_.begin()->first < cutoff) {
            auto oldest = filterByTime_.begin();
            auto it = filter_.find(oldest->second);
            if (it != filter_.end() && it->second == oldest->first) filter_.erase(it);
            filterByTime_.erase(oldest);
        }
        std::wstring key = in.from + L"|" + FromUtf8(in.t) + L"|" + in.id;
        if (in.t == "ack") key += L"|" + of;
        if (filter_.count(key) || filter_.size() > kDuplicateKeys) {
            Bump(kDuplicate);
            return;
        }
        filter_.emplace(key, now);
        filterByTime_.emplace(now, std::move(key));
    }
    Bump(kAccepted);
    if (in.t == "ack") in.text = of;
    if (callback_) callback_(in);
}

size_t ChatNet::FilterSizeForTesting() {
    std::lock_guard<std::mutex> lock(lock_);
    return filter_.size();
}

void ChatNet::Close() {
    SOCKET s = socket_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        filter_.clear();
        filterByTime_.clear();
        groups_.clear();
    }
    callback_ = nullptr;
    if (winsockStarted_) {
        WSACleanup();
        winsockStarted_ = false;
    }
}

}  // namespace lan
