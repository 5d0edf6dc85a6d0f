// The module's network: one UDP socket on port 47652 that sends every
// datagram as a directed broadcast to each private or link-local IPv4
// subnet of the computer, and a receive thread that checks every datagram,
// opens it with the key of the group it names and hands the good ones on.
//
// Datagram: "BMM1", the 8-byte group id, a 12-byte nonce, the AES-256-GCM
// ciphertext of a compact JSON object and the 16-byte tag; bytes 0 to 23 are
// authenticated. 40 to 1400 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/lan-messages/crypto.h"
#include "platform/win.h"
#include "shared/json.h"

namespace lan {

inline constexpr USHORT kChatPort = 47652;
inline constexpr size_t kMinDatagram = 40;
inline constexpr size_t kMaxDatagram = 1400;
inline constexpr size_t kHeaderBytes = 24;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kMaxTextBytes = 1200;
inline constexpr int64_t kClockWindowMs = 900000;
inline constexpr int64_t kDuplicateWindowMs = 1800000;
inline constexpr size_t kDuplicateKeys = 20000;

struct Incoming {
    std::wstring code;  // canonical code of the group whose id matched
    std::string t;      // "msg" or "ack"
    std::wstring id;
    std::wstring from;  // sender's device id
    std::wstring name;  // sender's display name, at most 64 UTF-16 units
    std::wstring text;  // the text; for an acknowledgement the acknowledged id
    int64_t ts = 0;
    SOCKADDR_IN sender{};
};

// Milliseconds since 1970-01-01 UTC of the system time.
int64_t NowUnixMs();

// One datagram for the group; false when it cannot be made or would exceed
// kMaxDatagram bytes.
bool SealPacket(const ChatGroup& group, const Json& value, std::string& out);

// The directed broadcast addresses (network byte order) of the adapters that
// are up and not loopback: one per IPv4 unicast address in 10/8, 172.16/12,
// 192.168/16 or 169.254/16 with an on-link prefix of 1 to 30, without
// repeats, in the order found.
std::vector<ULONG> BroadcastTargets(const IP_ADAPTER_ADDRESSES* adapters);

class ChatNet {
public:
    enum Counter {
        kReceived,
        kNotOurs,
        kOtherGroup,
        kUndecryptable,
        kInvalid,
        kOutOfTime,
        kDuplicate,
        kAccepted,
        kRecvError,
        kCounters
    };
    using Callback = std::function<void(const Incoming&)>;
    // Takes every sealed datagram in place of the network (tests only).
    using Capture = std::function<bool(const std::string& datagram, std::wstring& error)>;

    ChatNet();
    ~ChatNet();
    ChatNet(const ChatNet&) = delete;
    ChatNet& operator=(const ChatNet&) = delete;

    // Opens the socket and starts the receive thread. An open transport keeps
    // its callback and answers true.
    bool Open(Callback callback, std::wstring& error);
    void SetGroups(std::vector<ChatGroup> groups);
    bool Broadcast(const ChatGroup& group, const Json& value, std::wstring& error);
    Json StatsJson() const;
    uint32_t Count(Counter counter) const { return stats_[counter].load(); }
    void Close();

    // The checks of one received datagram, each outcome counted; the
    // receive thread's work, open to tests, the fuzz target and benchmarks.
    void OnDatagram(const uint8_t* data, size_t size, const SOCKADDR_IN& sender);

    // A transport without a socket: sends go to `capture`, receives come
    // only through OnDatagram. Must be set before Open.
    void UseCaptureForTesting(Capture capture) { capture_ = std::move(capture); }
    size_t FilterSizeForTesting();

private:
    void ReceiveLoop();
    void Bump(Counter counter) { stats_[counter].fetch_add(1); }
    bool SendToSubnets(const std::string& datagram, std::wstring& error);

    std::atomic<uint32_t> stats_[kCounters];
    std::atomic<SOCKET> socket_{INVALID_SOCKET};
    std::thread thread_;
    Callback callback_;
    std::mutex lock_;  // guards groups_ and the duplicate filter
    std::vector<ChatGroup> groups_;
    std::map<std::wstring, int64_t> filter_;
    // The filter's keys by the time they were stored, so that aged keys are
    // found without walking the whole filter.
    std::multimap<int64_t, std::wstring> filterByTime_;
    Capture capture_;
    bool winsockStarted_ = false;
};

}  // namespace lan
