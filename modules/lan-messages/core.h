// The module's state and rules: the computer's identity in the groups, the
// groups, each group's history, sending with repeats, receiving with
// acknowledgements and delivery lists, the event queues of the chat pipe's
// subscribers, and a worker that sends the repeats and saves the history.
// Everything mutable is guarded by chatCoreLock, which is always taken
// before the transport's own lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/lan-messages/crypto.h"
#include "modules/lan-messages/net.h"
#include "shared/json.h"

namespace lan {

inline constexpr size_t kMaxMessages = 500;
inline constexpr size_t kMaxDelivered = 100;
inline constexpr size_t kMaxQueuedEvents = 500;
inline constexpr size_t kMaxNameUnits = 40;
inline constexpr uint64_t kRepeatFirstMs = 600;
inline constexpr uint64_t kRepeatSecondMs = 2000;
inline constexpr uint64_t kWorkerPassMs = 200;
inline constexpr uint64_t kSaveSpacingMs = 1000;

struct ChatMessage {
    std::wstring id;
    std::wstring from;  // display name; "?" for a received message without one
    std::wstring text;
    int64_t ts = 0;     // sender's clock, ms since 1970
    bool mine = false;
    bool failed = false;  // own message whose first broadcast failed
    std::vector<std::wstring> delivered;
};

struct ResendEntry {
    uint64_t due = 0;  // GetTickCount64
    std::wstring code;
    Json value;
};

Json MessageToJson(const ChatMessage& message);
ChatMessage MessageFromJson(const Json& value);
// 16 lower-case hex digits of 8 random bytes.
std::wstring MakeRandomId();

class ChatCore {
public:
    ChatCore();
    ~ChatCore();
    ChatCore(const ChatCore&) = delete;
    ChatCore& operator=(const ChatCore&) = delete;

    // Loads the stored state, opens the transport and starts the worker.
    // True also without a transport: its failure becomes the net error.
    bool Start(std::wstring& error);
    // Errors: "text" (empty or over 1200 bytes), "too long" (the datagram
    // would not fit), "group".
    bool SendText(const std::wstring& code, const std::wstring& text, std::wstring& id, std::wstring& error);
    // An empty code creates a new group. Errors: "name", "code",
    // "exists:<name>", "too many", "cannot save" (joined for this run; the
    // worker keeps trying to store it).
    // `joined` receives the canonical code of the group (also of a new one).
    bool JoinGroup(const std::wstring& name, const std::wstring& code, std::wstring& error,
                   std::wstring* joined = nullptr);
    bool LeaveGroup(const std::wstring& code);
    bool RenameSelf(const std::wstring& name);
    Json StateJson();
    // Caller holds chatCoreLock.
    void Publish(const Json& event);
    void OnIncoming(const Incoming& in);
    // Caller holds chatCoreLock. False when the history could not be written
    // (it stays dirty).
    bool SaveHistory();

    ChatNet& Net() { return net_; }
    // Worker passes so far, so a test can wait for passes instead of time.
    uint64_t WorkerPassesForTesting() {
        std::lock_guard<std::mutex> lock(chatCoreLock);
        return workerPasses_;
    }

    // Shared with the chat pipe server, always under chatCoreLock.
    std::mutex chatCoreLock;
    std::condition_variable wake;
    bool stop = false;
    std::map<int, std::deque<std::string>> subscribers;
    int nextSubscriber = 1;

private:
    void WorkerLoop();
    // Stores the group list; with a list that could not be read at start,
    // first reads it again (and merges it) or keeps it aside.
    bool StoreGroups();
    void AdoptOrphans(const ChatGroup& group);
    void AppendMessage(const std::wstring& code, ChatMessage message);
    ChatGroup* FindGroup(const std::wstring& code);

    bool dirty_ = false;
    uint64_t lastSave_ = 0;
    bool groupsDirty_ = false;     // the stored group list is behind
    uint64_t lastGroupsSave_ = 0;
    bool groupsUnread_ = false;    // the stored list could not be read at start
    bool historyUnread_ = false;   // the history file could not be read at start
    ChatNet net_;
    std::wstring netError_;
    std::wstring deviceId_;
    std::wstring displayName_;
    std::vector<ChatGroup> groups_;
    std::map<std::wstring, std::deque<ChatMessage>> history_;
    // History members of codes not in the group list, written back as read.
    std::vector<std::pair<std::string, Json>> orphans_;
    std::vector<ResendEntry> resend_;
    std::thread worker_;
    uint64_t workerPasses_ = 0;
};

}  // namespace lan
