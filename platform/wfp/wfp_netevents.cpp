// Net events: what classification reports, journaled for the machine and
// delivered to subscribers of any process.
#include <cstring>

#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"

namespace winsim::wfp {
namespace {

// Packs fields back to back in the machine's own byte order, with no tags or padding, so the order
// and widths of the calls are the whole format. `In` must take them back in the same order.
class Out {
public:
    Bytes b;
    void Raw(const void* p, size_t n) {
        const uint8_t* s = static_cast<const uint8_t*>(p);
        b.insert(b.end(), s, s + n);
    }
    // A four-byte length goes ahead of the bytes: a 12-byte value takes 16, an empty one just its
    // four zero bytes.
    void Blob(const Bytes& v) {
        uint32_t n = static_cast<uint32_t>(v.size());
        Raw(&n, 4);
        Raw(v.data(), v.size());
    }
};

// Reads in place through pointers into the given `Bytes`, which must therefore outlive the reader.
// The first short read clears `ok`, and from then on every read fails, so a caller can read all
// fields and check once at the end.
class In {
public:
    In(const Bytes& b) : p_(b.data()), end_(b.data() + b.size()) {}
    bool ok = true;
    void Raw(void* d, size_t n) {
        // Comparing `n` with what is left, rather than advancing `p_` first, keeps the pointer
        // within the buffer. A failed read leaves the destination as it was.
        if (!ok || static_cast<size_t>(end_ - p_) < n) {
            ok = false;
            return;
        }
        memcpy(d, p_, n);
        p_ += n;
    }
    Bytes Blob() {
        uint32_t n = 0;
        Raw(&n, 4);
        // The length comes from the record, so it is checked against the bytes left before a
        // buffer of that size is made.
        if (!ok || static_cast<size_t>(end_ - p_) < n) {
            ok = false;
            return {};
        }
        Bytes v(p_, p_ + n);
        p_ += n;
        return v;
    }
    bool AtEnd() const { return p_ == end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

}  // namespace

// The record carries no version number, so a change to a field's order or width here must be made
// in `DecodeNetEvent` too. The fixed part is 57 bytes before the blobs and 15 after them. With
// three empty blobs that makes 84, and `JournalAppend` adds four for its own length.
Bytes EncodeNetEvent(const NetEventRecord& e) {
    Out o;
    uint8_t loopback = e.loopback ? 1 : 0;
    o.Raw(&e.type, 4);
    o.Raw(&e.timeStamp, 8);
    o.Raw(&e.flags, 4);
    o.Raw(&e.ipVersion, 4);
    o.Raw(&e.protocol, 1);
    // Both addresses take 16 bytes whatever the IP version, which keeps the later offsets fixed;
    // for IPv4 `FillCommon` uses just the first four.
    o.Raw(e.local, 16);
    o.Raw(e.remote, 16);
    o.Raw(&e.localPort, 2);
    o.Raw(&e.remotePort, 2);
    o.Blob(e.appId);
    o.Blob(e.userId);
    o.Blob(e.packageSid);
    o.Raw(&e.filterId, 8);
    o.Raw(&e.layerId, 2);
    o.Raw(&e.direction, 4);
    o.Raw(&loopback, 1);
    return o.b;
}

// Gives false for a record that is too short and also for one with bytes left over. `e` may be
// partly filled by then, so use it only after true.
bool DecodeNetEvent(const Bytes& r, NetEventRecord& e) {
    In i(r);
    uint8_t loopback = 0;
    i.Raw(&e.type, 4);
    i.Raw(&e.timeStamp, 8);
    i.Raw(&e.flags, 4);
    i.Raw(&e.ipVersion, 4);
    i.Raw(&e.protocol, 1);
    i.Raw(e.local, 16);
    i.Raw(e.remote, 16);
    i.Raw(&e.localPort, 2);
    i.Raw(&e.remotePort, 2);
    e.appId = i.Blob();
    e.userId = i.Blob();
    e.packageSid = i.Blob();
    i.Raw(&e.filterId, 8);
    i.Raw(&e.layerId, 2);
    i.Raw(&e.direction, 4);
    i.Raw(&loopback, 1);
    e.loopback = loopback != 0;
    return i.ok && i.AtEnd();
}

// The journal name must be the one `Subscribe` follows. The append's result is dropped, so the
// caller isn't told when an event could not be written.
void EmitNetEvent(Engine& engine, const NetEventRecord& e) {
    JournalAppend(engine.JournalDir(), "netevents", {EncodeNetEvent(e)});
}

namespace {

// The parts of a header that the two header versions share.
template <class Header>
void FillCommon(const NetEventRecord& e, Header& h) {
    // The 64-bit time is split in halves: 0x0123456789ABCDEF gives low 0x89ABCDEF and high
    // 0x01234567.
    h.timeStamp.dwLowDateTime = static_cast<DWORD>(e.timeStamp);
    h.timeStamp.dwHighDateTime = static_cast<DWORD>(e.timeStamp >> 32);
    h.flags = e.flags;
    h.ipVersion = static_cast<FWP_IP_VERSION>(e.ipVersion);
    h.ipProtocol = e.protocol;
    // IPv4 bytes are copied into the integer as they stand, without a byte order change. Any
    // version other than V4 is treated as IPv6.
    if (e.ipVersion == FWP_IP_VERSION_V4) {
        memcpy(&h.localAddrV4, e.local, 4);
        memcpy(&h.remoteAddrV4, e.remote, 4);
    } else {
        memcpy(h.localAddrV6.byteArray16, e.local, 16);
        memcpy(h.remoteAddrV6.byteArray16, e.remote, 16);
    }
    h.localPort = e.localPort;
    h.remotePort = e.remotePort;
    h.appId.size = static_cast<UINT32>(e.appId.size());
    // The header borrows the record's buffers instead of copying them, so it is good only while
    // `e` lives. The casts are there because the API's fields aren't const.
    h.appId.data = e.appId.empty() ? nullptr : const_cast<uint8_t*>(e.appId.data());
    h.userId = e.userId.empty() ? nullptr : reinterpret_cast<SID*>(const_cast<uint8_t*>(e.userId.data()));
}

template <class Classify>
void FillClassify(const NetEventRecord& e, Classify& c) {
    c.filterId = e.filterId;
    c.layerId = e.layerId;
    // Net events give the direction in the MS_FWP_DIRECTION form:
    // 0x3900 outbound, 0x3901 inbound.
    c.msFwpDirection = e.direction == FWP_DIRECTION_INBOUND ? 0x3901u : 0x3900u;
    c.isLoopback = e.loopback ? TRUE : FALSE;
}

DWORD Subscribe(HANDLE engineHandle, const FWPM_NET_EVENT_SUBSCRIPTION0* subscription, HANDLE* eventsHandle,
                std::function<void(const NetEventRecord&)> deliver) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!subscription || !eventsHandle) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    if (s->inTxn) return static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS);
    // Narrowing the events by conditions is not offered; a template without
    // conditions (times included) asks for every event.
    if (subscription->enumTemplate && subscription->enumTemplate->numFilterConditions != 0)
        return ERROR_NOT_SUPPORTED;
    if (!EngineAllows(*s, FWPM_ACTRL_SUBSCRIBE)) return ERROR_ACCESS_DENIED;
    // The follower is opened before the handle is given out and starts at the journal's end.
    // Events journaled earlier are not delivered, while those that come after the open are kept
    // for it.
    auto follower = std::make_unique<JournalFollower>(s->engine->JournalDir(), "netevents");
    if (!follower->Open()) return ERROR_NOT_ENOUGH_MEMORY;
    // The subscription takes over the follower, and the lambda holds its own copy of `deliver`
    // because it runs after this call has returned.
    auto sub = std::make_shared<Subscription>(Subscription::NetEvents, s.Shared(), std::move(follower),
                                              [deliver](const Bytes& r) {
                                                  NetEventRecord e;
                                                  // A record that does not decode is skipped without
                                                  // notice, and delivery goes on with the next.
                                                  if (DecodeNetEvent(r, e)) deliver(e);
                                              });
    *eventsHandle = AddSubscription(*s, sub);
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace winsim::wfp

using namespace winsim;
using namespace winsim::wfp;

DWORD FwpmNetEventSubscribe4(HANDLE engineHandle, const FWPM_NET_EVENT_SUBSCRIPTION0* subscription,
                             FWPM_NET_EVENT_CALLBACK4 callback, void* context, HANDLE* eventsHandle) {
    NoteApiUse();
    // An engine of an older system knows no version 4 of the call.
    if (uint32_t missing = Engine::Current().Page().netEventSubscribe4Missing.load()) return missing;
    if (DWORD code = 0; FaultFires(Engine::Current().Page().netEventSubscribe, code)) return code;
    // Tested ahead of the engine handle, so a null callback with a bad handle gives the null
    // pointer error.
    if (!callback) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    // `context` is kept as a bare pointer, so the caller must keep what it points to alive while
    // events can still arrive.
    return Subscribe(engineHandle, subscription, eventsHandle, [callback, context](const NetEventRecord& e) {
        // These live on the stack for one delivery, and `event` points into them and into `e`. A
        // callback that wants to keep anything must copy it before returning.
        FWPM_NET_EVENT5 event{};
        FWPM_NET_EVENT_CLASSIFY_DROP2 drop{};
        FWPM_NET_EVENT_CLASSIFY_ALLOW0 allow{};
        FillCommon(e, event.header);
        event.header.addressFamily = e.ipVersion == FWP_IP_VERSION_V4 ? FWP_AF_INET : FWP_AF_INET6;
        event.header.packageSid =
            e.packageSid.empty() ? nullptr : reinterpret_cast<SID*>(const_cast<uint8_t*>(e.packageSid.data()));
        event.type = static_cast<FWPM_NET_EVENT_TYPE>(e.type);
        if (e.type == FWPM_NET_EVENT_TYPE_CLASSIFY_DROP) {
            FillClassify(e, drop);
            event.classifyDrop = &drop;
        } else if (e.type == FWPM_NET_EVENT_TYPE_CLASSIFY_ALLOW) {
            FillClassify(e, allow);
            event.classifyAllow = &allow;
        } else {
            // Other event types end here, before the callback, since no detail structure is filled
            // for them.
            return;
        }
        callback(context, &event);
    });
}

DWORD FwpmNetEventSubscribe0(HANDLE engineHandle, const FWPM_NET_EVENT_SUBSCRIPTION0* subscription,
                             FWPM_NET_EVENT_CALLBACK0 callback, void* context, HANDLE* eventsHandle) {
    NoteApiUse();
    if (DWORD code = 0; FaultFires(Engine::Current().Page().netEventSubscribe, code)) return code;
    if (!callback) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return Subscribe(engineHandle, subscription, eventsHandle, [callback, context](const NetEventRecord& e) {
        // The first version of the event knows drops only.
        if (e.type != FWPM_NET_EVENT_TYPE_CLASSIFY_DROP) return;
        FWPM_NET_EVENT1 event{};
        FWPM_NET_EVENT_CLASSIFY_DROP1 drop{};
        FillCommon(e, event.header);
        // The package SID isn't passed on in this version, so the flag that announces it is
        // cleared; the other flags stay.
        event.header.flags &= ~static_cast<UINT32>(FWPM_NET_EVENT_FLAG_PACKAGE_ID_SET);
        event.type = FWPM_NET_EVENT_TYPE_CLASSIFY_DROP;
        FillClassify(e, drop);
        event.classifyDrop = &drop;
        callback(context, &event);
    });
}

DWORD FwpmNetEventUnsubscribe0(HANDLE engineHandle, HANDLE eventsHandle) {
    // The shared pointer keeps the session alive until `EndSubscription` has returned.
    std::shared_ptr<Session> s = ObjectAs<Session>(engineHandle);
    NoteApiUse();
    if (!s) return ERROR_INVALID_HANDLE;
    return EndSubscription(*s, eventsHandle, Subscription::NetEvents);
}
