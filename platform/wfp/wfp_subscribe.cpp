// Filter-change subscriptions, delivered on a thread of their own from the
// machine's journal, whichever process made the change.
#include <algorithm>
#include <cstring>

#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"

namespace winsim::wfp {

// Moves filter changes from the journal to subscriber callbacks. FwpmFilterSubscribeChanges0
// checks the request, opens a follower on the journal and packs the wanted criteria and the
// callback into a function; AddSubscription starts the thread and registers the handle. Run then
// hands raw records to that function, which decodes, filters and reports them. EndSubscription
// takes the handle off the session's list under the session's lock, then stops the thread with the
// lock released. The subscription holds its session weakly, so it does not keep it open between
// records.
Subscription::Subscription(Kind k, std::weak_ptr<Session> s, std::unique_ptr<JournalFollower> follower,
                           std::function<void(const Bytes&)> deliver)
    : kind(k), session(std::move(s)), follower_(std::move(follower)), deliver_(std::move(deliver)) {}

// The thread owns a reference to this object, so the last release can happen on that very thread,
// where a join could not succeed. Destroying a joinable std::thread would terminate the process,
// hence the detach.
Subscription::~Subscription() {
    if (thread_.joinable()) thread_.detach();
}

// self must own this object; the captured copy keeps it alive until Run returns, even if every
// other reference is gone.
void Subscription::Start(std::shared_ptr<Subscription> self) {
    thread_ = std::thread([self] { self->Run(); });
}

void Subscription::Run() {
    while (!stopping_) {
        std::vector<Bytes> records = follower_->Wait(1000);
        for (const Bytes& r : records) {
            // Checked again for each record: if Stop comes during the second of five records, the
            // third is not delivered.
            if (stopping_) break;
            // The strong reference lasts to the end of the iteration, so the session cannot be
            // destroyed while deliver_ runs.
            auto s = session.lock();
            // A lost or closed session hears nothing more.
            if (!s || SessionLost(*s)) continue;
            deliver_(r);
        }
    }
}

void Subscription::Stop() {
    // Set before the follower is stopped, so that a Wait ending because of it finds the loop
    // condition false.
    stopping_ = true;
    follower_->Stop();
    if (!thread_.joinable()) return;
    // True when a callback ends its own subscription. A thread cannot join itself, so it is
    // detached and Run ends after the callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

// Takes no lock, so the caller must already hold the session's mutex, which guards the list. The
// thread starts first: a callback can run before this returns.
HANDLE AddSubscription(Session& s, std::shared_ptr<Subscription> subscription) {
    subscription->Start(subscription);
    HANDLE h = NewHandle(subscription);
    s.subscriptions.push_back(h);
    s.engine->Follow(true);
    return h;
}

DWORD EndSubscription(Session& s, HANDLE handle, Subscription::Kind kind) {
    std::shared_ptr<Subscription> sub;
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        // Search and erase share one lock, so of two calls with the same handle just one gets
        // through. A handle from another session or of another kind is refused.
        auto it = std::find(s.subscriptions.begin(), s.subscriptions.end(), handle);
        sub = ObjectAs<Subscription>(handle);
        if (it == s.subscriptions.end() || !sub || sub->kind != kind) return ERROR_INVALID_HANDLE;
        s.subscriptions.erase(it);
    }
    // Waits for a callback that is running; the session's lock is not held,
    // so the callback may still call the engine.
    sub->Stop();
    CloseHandle(handle);
    s.engine->Follow(false);
    return ERROR_SUCCESS;
}

namespace {

// Reads a packed record of exactly 77 bytes: type at 0, key at 4, id at 20, layer at 28, provider
// flag at 44, provider at 45, session at 61. Fields such as the provider are unaligned, hence
// memcpy. The writer of the records must keep this layout.
bool DecodeChange(const Bytes& r, JournaledChange& c) {
    constexpr size_t kSize = 4 + sizeof(GUID) + 8 + sizeof(GUID) + 1 + sizeof(GUID) + sizeof(GUID);
    if (r.size() != kSize) return false;
    const uint8_t* p = r.data();
    memcpy(&c.type, p, 4);
    p += 4;
    memcpy(&c.key, p, sizeof(GUID));
    p += sizeof(GUID);
    memcpy(&c.id, p, 8);
    p += 8;
    memcpy(&c.layer, p, sizeof(GUID));
    p += sizeof(GUID);
    c.hasProvider = *p++ != 0;
    memcpy(&c.provider, p, sizeof(GUID));
    p += sizeof(GUID);
    memcpy(&c.session, p, sizeof(GUID));
    return true;
}

struct ChangeFilter {
    uint32_t flags = 0;
    bool hasProvider = false;
    GUID provider{};
    GUID layer{};
    bool Wants(const JournaledChange& c) const {
        if (c.type == FWPM_CHANGE_ADD && !(flags & FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD)) return false;
        if (c.type == FWPM_CHANGE_DELETE && !(flags & FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE)) return false;
        // A change without a provider never matches once a provider is wanted.
        if (hasProvider && !(c.hasProvider && c.provider == provider)) return false;
        if (!IsZero(layer) && c.layer != layer) return false;
        return true;
    }
};

}  // namespace
}  // namespace winsim::wfp

using namespace winsim;
using namespace winsim::wfp;

DWORD FwpmFilterSubscribeChanges0(HANDLE engineHandle, const FWPM_FILTER_SUBSCRIPTION0* subscription,
                                  FWPM_FILTER_CHANGE_CALLBACK0 callback, void* context, HANDLE* changeHandle) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!subscription || !callback || !changeHandle) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    // Refused inside an explicit transaction, before anything is allocated or started.
    if (s->inTxn) return static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS);
    constexpr uint32_t kFlags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD | FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE;
    if (subscription->flags & ~kFlags) return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
    DWORD code = 0;
    if (FaultFires(s->engine->Page().subscribe, code)) return code;
    if (!EngineAllows(*s, FWPM_ACTRL_SUBSCRIBE)) return ERROR_ACCESS_DENIED;
    ChangeFilter wanted;
    // No flag at all asks for both kinds of change.
    wanted.flags = subscription->flags ? subscription->flags : kFlags;
    if (const FWPM_FILTER_ENUM_TEMPLATE0* t = subscription->enumTemplate) {
        // Conditions in the template are refused rather than ignored, since Wants could not apply
        // them.
        if (t->numFilterConditions != 0) return ERROR_NOT_SUPPORTED;
        if (t->providerKey) {
            wanted.hasProvider = true;
            wanted.provider = *t->providerKey;
        }
        wanted.layer = t->layerKey;
    }
    auto follower = std::make_unique<JournalFollower>(s->engine->JournalDir(), "filters");
    if (!follower->Open()) return ERROR_NOT_ENOUGH_MEMORY;
    auto sub = std::make_shared<Subscription>(
        Subscription::FilterChanges, s.Shared(), std::move(follower),
        [wanted, callback, context, self = s->key](const Bytes& r) {
            JournaledChange c;
            // Changes made through the subscribing session are not reported.
            if (!DecodeChange(r, c) || !wanted.Wants(c) || c.session == self) return;
            // Lives on this stack frame, so the callback must copy what it wants to keep.
            FWPM_FILTER_CHANGE0 change{};
            change.changeType = static_cast<FWPM_CHANGE_TYPE>(c.type);
            change.filterKey = c.key;
            change.filterId = c.id;
            callback(context, &change);
        });
    *changeHandle = AddSubscription(*s, sub);
    return ERROR_SUCCESS;
}

DWORD FwpmFilterUnsubscribeChanges0(HANDLE engineHandle, HANDLE changeHandle) {
    // The shared reference keeps the session alive while EndSubscription waits for a running
    // callback.
    std::shared_ptr<Session> s = ObjectAs<Session>(engineHandle);
    NoteApiUse();
    if (!s) return ERROR_INVALID_HANDLE;
    return EndSubscription(*s, changeHandle, Subscription::FilterChanges);
}
