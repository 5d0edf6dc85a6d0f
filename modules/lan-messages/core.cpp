/*
 * Keeps the chat groups, their histories and the subscribers' event queues in memory, and moves
 * messages between callers, the transport and the stored files. A new message from SendText or
 * OnIncoming goes through AppendMessage, which marks the history dirty, and through Publish, which
 * queues an event for each subscriber. The worker thread later writes what is dirty and sends the
 * repeats that have come due. Start has to run first, since it loads the state and launches that
 * worker. Once the worker runs, FindGroup, AppendMessage, AdoptOrphans and StoreGroups rely on
 * their caller holding chatCoreLock.
 */
#include "modules/lan-messages/core.h"

#include <algorithm>
#include <chrono>

#include "modules/lan-messages/store.h"
#include "platform/win.h"
#include "shared/text.h"

namespace lan {
namespace {

// Used for the computer's own messages; the event that OnIncoming builds also carries the group's
// name.
Json MessageEvent(const std::wstring& code, const ChatMessage& m) {
    Json e = Json::MakeObject();
    e["type"] = Json("message");
    e["code"] = Json(code);
    e["msg"] = MessageToJson(m);
    return e;
}

// Carries nothing but its type: it says that the name or the group list changed, and StateJson
// gives the new state in full.
Json StateEvent() {
    Json e = Json::MakeObject();
    e["type"] = Json("state");
    return e;
}

// Trims before cutting, so blanks in front do not use up the 40 units. A name of blanks alone
// comes out empty, which JoinGroup and RenameSelf refuse.
std::wstring CleanName(const std::wstring& name) { return Utf16Prefix(Trim(name), kMaxNameUnits); }

// Adds to what `into` already holds. Anything but an array adds nothing, entries without an id are
// skipped, and if the total passes 500 the ones at the front, the oldest, go first.
void ReadMessages(const Json& list, std::deque<ChatMessage>& into) {
    if (list.kind != Json::Array) return;
    for (size_t i = 0; i < list.Size(); ++i) {
        ChatMessage m = MessageFromJson(list.At(i));
        if (!m.id.empty()) into.push_back(std::move(m));
    }
    while (into.size() > kMaxMessages) into.pop_front();
}

}  // namespace

Json MessageToJson(const ChatMessage& m) {
    Json v = Json::MakeObject();
    v["id"] = Json(m.id);
    v["from"] = Json(m.from);
    v["text"] = Json(m.text);
    v["ts"] = Json(m.ts);
    v["mine"] = Json(m.mine);
    // Written only when set, so a message without the member is one that did not fail.
    if (m.failed) v["failed"] = Json(true);
    Json delivered = Json::MakeArray();
    for (const std::wstring& name : m.delivered) delivered.PushBack(Json(name));
    v["delivered"] = std::move(delivered);
    return v;
}

// Applies the length limits again while reading: 32 units for the id, 64 for a name and at most
// 100 delivery names, whatever the stored list holds.
ChatMessage MessageFromJson(const Json& v) {
    ChatMessage m;
    m.id = Utf16Prefix(v.Get("id").AsWString(), 32);
    m.from = Utf16Prefix(v.Get("from").AsWString(), 64);
    m.text = v.Get("text").AsWString();
    m.ts = v.Get("ts").AsInt64(0);
    m.mine = v.Get("mine").AsBool();
    m.failed = v.Get("failed").AsBool();
    const Json& delivered = v.Get("delivered");
    if (delivered.kind == Json::Array)
        for (size_t i = 0; i < delivered.Size() && i < kMaxDelivered; ++i)
            m.delivered.push_back(Utf16Prefix(delivered.At(i).AsWString(), 64));
    return m;
}

std::wstring MakeRandomId() {
    Bytes random(8);
    RandomBytes(random.data(), random.size());
    return ToHex(random);
}

ChatCore::ChatCore() = default;

ChatCore::~ChatCore() {
    {
        // Setting the flag under the lock keeps the worker from missing it between its test of
        // `stop` and its wait. The block ends before the join because the worker needs the lock to
        // wake up and leave; joining with it held would deadlock.
        std::lock_guard<std::mutex> lock(chatCoreLock);
        stop = true;
    }
    wake.notify_all();
    // The worker broadcasts through net_, so it has to be finished before the transport closes.
    // joinable() is false when Start never ran.
    if (worker_.joinable()) worker_.join();
    // No received datagram can reach the core once the transport is closed.
    net_.Close();
}

bool ChatCore::Start(std::wstring& error) {
    (void)error;
    deviceId_ = GetDeviceId();
    displayName_ = GetDisplayName();
    LoadResult groupsResult;
    std::wstring problem;
    // Groups are loaded before the history, because the group list decides which history members
    // become live lists and which become orphans.
    groups_ = LoadGroups(&groupsResult, &problem);
    if (groupsResult == LoadResult::Unreadable) {
        groupsUnread_ = true;
        LogLine(L"The stored group list cannot be read (" + problem +
                L"); it is left as it is and kept aside before it is ever replaced.");
    }
    LoadResult historyResult;
    Json stored = LoadHistory(&historyResult, &problem);
    if (historyResult == LoadResult::Unreadable) {
        historyUnread_ = true;
        LogLine(L"The message history cannot be read (" + problem +
                L"); the file is left as it is and kept aside before it is ever replaced.");
    }
    for (const ChatGroup& g : groups_) ReadMessages(stored.Get(ToUtf8(g.code)), history_[g.code]);
    // History of codes without a group is set aside rather than dropped: SaveHistory writes it
    // back, and AdoptOrphans returns it when the group is joined.
    for (size_t i = 0; i < stored.keys.size(); ++i)
        if (!FindGroup(FromUtf8(stored.keys[i]))) orphans_.emplace_back(stored.keys[i], stored.values[i]);

    std::wstring netError;
    // Identity, groups and history are in place before this call, because OnIncoming reads all
    // three. A failure is only remembered for StateJson, and the groups stay usable locally.
    if (!net_.Open([this](const Incoming& in) { OnIncoming(in); }, netError)) netError_ = netError;
    net_.SetGroups(groups_);
    worker_ = std::thread([this] { WorkerLoop(); });
    return true;
}

ChatGroup* ChatCore::FindGroup(const std::wstring& code) {
    for (ChatGroup& g : groups_)
        if (g.code == code) return &g;
    return nullptr;
}

// Marks the history dirty instead of writing it, so a burst of messages costs one write by the
// worker.
void ChatCore::AppendMessage(const std::wstring& code, ChatMessage message) {
    std::deque<ChatMessage>& list = history_[code];
    list.push_back(std::move(message));
    while (list.size() > kMaxMessages) list.pop_front();
    dirty_ = true;
}

bool ChatCore::SendText(const std::wstring& code, const std::wstring& text, std::wstring& id, std::wstring& error) {
    std::wstring trimmed = Trim(text);
    // The limit counts UTF-8 bytes, not characters, and applies to the trimmed text. This needs no
    // shared state and so runs before the lock is taken.
    if (trimmed.empty() || ToUtf8(trimmed).size() > kMaxTextBytes) {
        error = L"text";
        return false;
    }
    std::lock_guard<std::mutex> lock(chatCoreLock);
    ChatGroup* group = FindGroup(code);
    if (!group) {
        error = L"group";
        return false;
    }
    ChatMessage m;
    m.id = MakeRandomId();
    m.from = displayName_;
    m.text = trimmed;
    m.ts = NowUnixMs();
    m.mine = true;
    Json value = Json::MakeObject();
    value["t"] = Json("msg");
    value["id"] = Json(m.id);
    value["from"] = Json(deviceId_);
    value["name"] = Json(displayName_);
    value["ts"] = Json(m.ts);
    value["text"] = Json(m.text);
    // Escapes and a long name can push a text of allowed length past the
    // datagram's size; that is the text's fault, not the network's.
    if (value.Dump().size() + kHeaderBytes + kTagBytes > kMaxDatagram) {
        error = L"too long";
        return false;
    }
    std::wstring netError;
    if (net_.Broadcast(*group, value, netError)) {
        // Two repeats cover a lost datagram: sent at tick 10000, they fall due at 10600 and 12000.
        // They carry the same id, by which OnIncoming on the receiving side drops a message it
        // already holds.
        uint64_t now = GetTickCount64();
        resend_.push_back({now + kRepeatFirstMs, code, value});
        resend_.push_back({now + kRepeatSecondMs, code, value});
    } else {
        // A failed first broadcast queues no repeats. The message still enters the history, marked
        // as failed, and SendText still returns true with its id.
        m.failed = true;
    }
    id = m.id;
    // Built before the next line moves the message away.
    Json event = MessageEvent(code, m);
    AppendMessage(code, std::move(m));
    Publish(event);
    wake.notify_all();
    return true;
}

void ChatCore::OnIncoming(const Incoming& in) {
    // The computer hears its own broadcasts.
    if (in.from == deviceId_) return;
    std::lock_guard<std::mutex> lock(chatCoreLock);
    ChatGroup* group = FindGroup(in.code);
    if (!group) return;
    std::deque<ChatMessage>& list = history_[in.code];
    if (in.t != "ack") {
        // Repeats arrive with the id of the first copy and end here. Own messages are left out of
        // the comparison, as ids are matched only among received ones.
        for (const ChatMessage& m : list)
            if (!m.mine && m.id == in.id) return;
        ChatMessage m;
        m.id = in.id;
        m.from = in.name.empty() ? L"?" : in.name;
        m.text = in.text;
        m.ts = in.ts;
        Json event = Json::MakeObject();
        event["type"] = Json("message");
        event["code"] = Json(in.code);
        event["group"] = Json(group->name);
        event["msg"] = MessageToJson(m);
        AppendMessage(in.code, std::move(m));
        // The acknowledgement has an id of its own and names the message in "of". It is sent once
        // and a failure is ignored, since the message is already in the history.
        Json ack = Json::MakeObject();
        ack["t"] = Json("ack");
        ack["id"] = Json(MakeRandomId());
        ack["of"] = Json(in.id);
        ack["from"] = Json(deviceId_);
        ack["name"] = Json(displayName_);
        ack["ts"] = Json(NowUnixMs());
        std::wstring ignored;
        net_.Broadcast(*group, ack, ignored);
        Publish(event);
        return;
    }
    // From here on it is an acknowledgement, and in.text holds the id of the acknowledged message.
    // Only own messages can match. A name already listed, or a list of 100 names, changes nothing
    // and publishes nothing.
    std::wstring by = in.name.empty() ? L"?" : in.name;
    for (ChatMessage& m : list) {
        if (!m.mine || m.id != in.text) continue;
        if (m.delivered.size() >= kMaxDelivered ||
            std::find(m.delivered.begin(), m.delivered.end(), by) != m.delivered.end())
            continue;
        m.delivered.push_back(by);
        dirty_ = true;
        Json e = Json::MakeObject();
        e["type"] = Json("delivered");
        e["code"] = Json(in.code);
        e["id"] = Json(m.id);
        e["by"] = Json(by);
        Publish(e);
    }
}

void ChatCore::AdoptOrphans(const ChatGroup& group) {
    std::string key = ToUtf8(group.code);
    for (auto it = orphans_.begin(); it != orphans_.end(); ++it) {
        if (it->first != key) continue;
        std::deque<ChatMessage> earlier;
        ReadMessages(it->second, earlier);
        std::deque<ChatMessage>& list = history_[group.code];
        // The earlier messages go in front to keep the order of time. With 300 earlier and 250
        // present ones, the loop below drops the 50 oldest of the 550.
        list.insert(list.begin(), earlier.begin(), earlier.end());
        while (list.size() > kMaxMessages) list.pop_front();
        // Erasing invalidates the iterator, so the method returns instead of continuing the loop.
        orphans_.erase(it);
        dirty_ = true;
        return;
    }
}

bool ChatCore::StoreGroups() {
    // Taken before the attempt, so that failed attempts are spaced by kSaveSpacingMs too.
    lastGroupsSave_ = GetTickCount64();
    if (groupsUnread_) {
        LoadResult result;
        std::wstring problem;
        std::vector<ChatGroup> stored = LoadGroups(&result, &problem);
        if (result == LoadResult::Loaded) {
            // Readable now: the stored groups come first, as they were added
            // before this run.
            std::vector<ChatGroup> merged = stored;
            // Stored groups A and B with A and C in memory give A, B, C. Codes decide what is the
            // same group, and for a group in both lists the stored entry wins.
            for (const ChatGroup& g : groups_) {
                bool known = false;
                for (const ChatGroup& s : merged) known = known || s.code == g.code;
                if (!known && merged.size() < kMaxGroups) merged.push_back(g);
            }
            groups_ = std::move(merged);
            // The merge may have brought in groups whose history was set aside as orphans, and the
            // transport must learn of them as well.
            for (const ChatGroup& g : groups_) AdoptOrphans(g);
            net_.SetGroups(groups_);
            LogLine(L"The stored group list could be read again and was merged.");
        } else if (result == LoadResult::Unreadable) {
            if (!KeepUnreadableGroups()) {
                LogLine(L"The unreadable group list cannot be kept aside; it is not replaced.");
                // groupsUnread_ stays set, so the worker's next attempt reads the stored list
                // again before anything replaces it.
                groupsDirty_ = true;
                return false;
            }
            LogLine(L"The unreadable group list (" + problem + L") was kept as \"GroupsUnreadable\".");
        }
        // Reached when the list was merged, when it was kept aside and for any other load result;
        // from now on saves write directly.
        groupsUnread_ = false;
    }
    if (!SaveGroups(groups_)) {
        LogLine(L"The group list cannot be stored; it is tried again.");
        groupsDirty_ = true;
        return false;
    }
    groupsDirty_ = false;
    return true;
}

bool ChatCore::JoinGroup(const std::wstring& name, const std::wstring& code, std::wstring& error,
                         std::wstring* joined) {
    std::wstring clean = CleanName(name);
    if (clean.empty()) {
        error = L"name";
        return false;
    }
    ChatGroup group;
    // Also derives the keys, which is done before the lock so that other threads do not wait for
    // it.
    if (!GroupFromCode(clean, code, group)) {
        error = L"code";
        return false;
    }
    std::lock_guard<std::mutex> lock(chatCoreLock);
    if (ChatGroup* existing = FindGroup(group.code)) {
        error = L"exists:" + existing->name;
        return false;
    }
    if (groups_.size() >= kMaxGroups) {
        error = L"too many";
        return false;
    }
    // Set before storing, so the caller has the code even when the error is "cannot save".
    if (joined) *joined = group.code;
    groups_.push_back(group);
    AdoptOrphans(group);
    // Can replace groups_ by a merged list, so pointers or references into groups_ do not survive
    // this call. SetGroups follows it to pass on the final list.
    bool stored = StoreGroups();
    net_.SetGroups(groups_);
    Publish(StateEvent());
    if (!stored) {
        error = L"cannot save";
        return false;
    }
    return true;
}

bool ChatCore::LeaveGroup(const std::wstring& code) {
    std::lock_guard<std::mutex> lock(chatCoreLock);
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const ChatGroup& g) { return g.code == code; });
    if (it == groups_.end()) return false;
    // Repeats still queued for this group need no cleaning up: the worker finds no group for their
    // code and discards them.
    groups_.erase(it);
    history_.erase(code);
    StoreGroups();
    SaveHistory();
    net_.SetGroups(groups_);
    Publish(StateEvent());
    return true;
}

bool ChatCore::RenameSelf(const std::wstring& name) {
    std::wstring clean = CleanName(name);
    if (clean.empty()) return false;
    std::lock_guard<std::mutex> lock(chatCoreLock);
    displayName_ = clean;
    WriteSetting(L"Name", clean);
    Publish(StateEvent());
    return true;
}

Json ChatCore::StateJson() {
    std::lock_guard<std::mutex> lock(chatCoreLock);
    Json state = Json::MakeObject();
    state["ok"] = Json(true);
    state["name"] = Json(displayName_);
    state["net_error"] = Json(netError_);
    state["net_stats"] = net_.StatsJson();
    Json groups = Json::MakeArray();
    for (const ChatGroup& g : groups_) {
        Json item = Json::MakeObject();
        item["code"] = Json(g.code);
        item["name"] = Json(g.name);
        Json messages = Json::MakeArray();
        // Looks up with find, as operator[] would add an empty history while only reading.
        auto it = history_.find(g.code);
        if (it != history_.end())
            for (const ChatMessage& m : it->second) messages.PushBack(MessageToJson(m));
        item["messages"] = std::move(messages);
        groups.PushBack(std::move(item));
    }
    state["groups"] = std::move(groups);
    return state;
}

// Serialises once and gives every queue its own copy. A subscriber that does not drain its queue
// loses the oldest events beyond 500 instead of growing memory without bound.
void ChatCore::Publish(const Json& event) {
    std::string text = event.Dump();
    for (auto& [number, queue] : subscribers) {
        (void)number;
        if (queue.size() >= kMaxQueuedEvents) queue.pop_front();
        queue.push_back(text);
    }
    wake.notify_all();
}

bool ChatCore::SaveHistory() {
    lastSave_ = GetTickCount64();
    if (historyUnread_) {
        LoadResult result;
        std::wstring problem;
        Json stored = LoadHistory(&result, &problem);
        if (result == LoadResult::Loaded) {
            // Readable now: what it held comes before what arrived since.
            for (const ChatGroup& g : groups_) {
                std::deque<ChatMessage> earlier;
                ReadMessages(stored.Get(ToUtf8(g.code)), earlier);
                std::deque<ChatMessage>& list = history_[g.code];
                // Walks backwards because each message is pushed to the front: earlier [a, b]
                // before present [c] gives [b, c], then [a, b, c]. Messages already present, by id
                // and side, are skipped.
                for (auto e = earlier.rbegin(); e != earlier.rend(); ++e) {
                    bool known = false;
                    for (const ChatMessage& m : list) known = known || (m.id == e->id && m.mine == e->mine);
                    if (!known) list.push_front(*e);
                }
                while (list.size() > kMaxMessages) list.pop_front();
            }
            for (size_t i = 0; i < stored.keys.size(); ++i)
                if (!FindGroup(FromUtf8(stored.keys[i]))) orphans_.emplace_back(stored.keys[i], stored.values[i]);
            LogLine(L"The message history could be read again and was merged.");
        } else if (result == LoadResult::Unreadable) {
            if (!KeepUnreadableHistory()) {
                LogLine(L"The unreadable message history cannot be kept aside; it is not replaced.");
                // historyUnread_ and dirty_ are left as they are, so the file stays untouched and
                // a later attempt starts by reading it again.
                return false;
            }
            LogLine(L"The unreadable message history (" + problem + L") was kept as history.dat.bad.");
        }
        historyUnread_ = false;
    }
    Json object = Json::MakeObject();
    for (const ChatGroup& g : groups_) {
        Json list = Json::MakeArray();
        auto it = history_.find(g.code);
        if (it != history_.end())
            for (const ChatMessage& m : it->second) list.PushBack(MessageToJson(m));
        object[ToUtf8(g.code)] = std::move(list);
    }
    // A live group's list takes precedence over an orphan with the same code.
    for (const auto& [code, list] : orphans_)
        if (!object.Has(code)) object[code] = list;
    std::wstring error;
    if (!WriteHistoryFile(object, error)) {
        LogLine(L"The message history cannot be saved (" + error + L"); it is tried again.");
        return false;
    }
    // Cleared only after a successful write; a failed one leaves the flag for the worker's next
    // try.
    dirty_ = false;
    return true;
}

void ChatCore::WorkerLoop() {
    std::unique_lock<std::mutex> lock(chatCoreLock);
    while (!stop) {
        // Gives up the lock while waiting. Publish also notifies, so a pass can come before the
        // 200 ms are over; the work below therefore goes by clock times, not by the number of
        // passes.
        wake.wait_for(lock, std::chrono::milliseconds(kWorkerPassMs));
        if (stop) break;
        uint64_t now = GetTickCount64();
        if (dirty_ && now - lastSave_ > kSaveSpacingMs) SaveHistory();
        if (groupsDirty_ && now - lastGroupsSave_ > kSaveSpacingMs) StoreGroups();
        for (auto it = resend_.begin(); it != resend_.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            // The group is looked up again at each repeat, since it may have been left in the
            // meantime. The entry is removed either way, and a failed repeat is not tried again.
            if (ChatGroup* g = FindGroup(it->code)) {
                std::wstring ignored;
                net_.Broadcast(*g, it->value, ignored);
            }
            it = resend_.erase(it);
        }
        ++workerPasses_;
    }
}

}  // namespace lan
