// Sessions, engine options, transactions and the objects of the engine:
// providers, sublayers, filters, layers and their security.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/base/win_sync.h"

namespace winsim::wfp {
namespace {

// Transactions wait this long when the session names no time of its own.
constexpr uint32_t kDefaultTxnWait = 15000;

// Turns an SDDL string into the bytes of a self-relative descriptor. The bytes are copied out so
// that the buffer the conversion allocated can be released with LocalFree right away. A string
// that does not convert gives an empty result.
Bytes DescriptorFromSddl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    Bytes out;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, &size)) {
        out.assign(static_cast<uint8_t*>(sd), static_cast<uint8_t*>(sd) + size);
        LocalFree(sd);
    }
    return out;
}

// The engine itself: LocalSystem and administrators hold every right,
// other signed-in users may only open a session.
const Bytes& EngineSd() {
    // Parsed on the first call and kept for the life of the process, so the reference handed out
    // stays valid and later access checks skip the parsing.
    static const Bytes sd = DescriptorFromSddl(L"O:SYG:SYD:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)(A;;0x40;;;AU)");
    return sd;
}

// The DACL an object gets when its creator gives none. It is cut out of a whole descriptor because
// the string conversion makes nothing smaller. It has entries for LocalSystem and administrators
// but, unlike the engine's own descriptor, none for other signed-in users.
const Bytes& DefaultDacl() {
    static const Bytes dacl = [] {
        Bytes sd = DescriptorFromSddl(L"D:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
        SecurityDescriptorParts parts;
        SplitSecurityDescriptor(sd.data(), parts);
        return parts.dacl;
    }();
    return dacl;
}

// An administrator counts here only when elevated, while LocalSystem always counts.
// UpdateDescriptor asks this before it lets a SACL be replaced.
bool Privileged(const Session& s) {
    return s.identity.account == Account::LocalSystem ||
           (s.identity.account == Account::Administrator && s.identity.elevated);
}

std::shared_ptr<Session> SessionOf(HANDLE h) { return ObjectAs<Session>(h); }

// A dynamic session deletes and re-secures only what it added itself.
bool DynamicMayChange(const Session& s, const GUID& owner) { return !s.Dynamic() || owner == s.key; }

// A built-in sublayer counts as persistent even when its flags do not say so, which lets
// persistent and boot-time filters be placed in it.
bool IsPersistentSubLayer(const SubLayer& s) { return s.builtin || (s.flags & FWPM_SUBLAYER_FLAG_PERSISTENT); }

// How specific a filter is, for the weight bits the engine fills itself:
// the more conditions, the higher.
uint64_t Specificity(const FilterBody& f) { return static_cast<uint64_t>(std::min<size_t>(f.conditions.size(), 0xFFFF)) << 32; }

// The number stored as the filter's effective weight. An 8-bit weight of 15 with three conditions
// gives 0xF000000300000000: 15 sits in bits 60 to 63 and the count in bits 32 to 47, so the two
// parts cannot overlap. ReadFilter has already refused 8-bit weights above 15, so the shift loses
// nothing.
uint64_t EffectiveWeight(const FilterBody& f) {
    switch (f.weight.type) {
        case FWP_UINT8:
            // The given weight is the four high bits; the engine fills the
            // other 60 as it does for a weight it chooses, so of two filters
            // of equal 8-bit weight the more specific one is tried first.
            return (f.weight.num << 60) | Specificity(f);
        // A full 64-bit weight is taken as it stands; the number of conditions has no part in it.
        case FWP_UINT64:
            return f.weight.num;
        default:
            // Chosen by the engine: lower than any weight given.
            return Specificity(f);
    }
}

// Takes the pointer by value because callers pass the store's own entry: without a reference held
// here, erasing that entry could destroy the filter while its id and key are still being used. The
// key index and the id map must lose the filter together, and the change record then keeps it
// alive.
void DeleteFilter(Store& store, FilterPtr f, FilterChanges& changes) {
    store.filterIds.erase(f->key);
    store.filters.erase(f->id);
    changes.push_back(FilterChange{std::move(f), FWPM_CHANGE_DELETE});
}

// Removes every object owned by one dynamic session.
void RemoveOwned(Store& store, const GUID& owner, FilterChanges& changes) {
    // The filters are gathered first because DeleteFilter erases from the very map this loop
    // walks, which would invalidate the loop's iterator.
    std::vector<FilterPtr> filters;
    for (const auto& [id, f] : store.filters)
        if (f->body->owner == owner) filters.push_back(f);
    for (FilterPtr& f : filters) DeleteFilter(store, std::move(f), changes);
    // Sublayers and providers are erased in place, with erase giving the next position. They leave
    // no entry in the changes, which record filters.
    for (auto it = store.sublayers.begin(); it != store.sublayers.end();)
        it = it->second.owner == owner ? store.sublayers.erase(it) : std::next(it);
    for (auto it = store.providers.begin(); it != store.providers.end();)
        it = it->second.owner == owner ? store.providers.erase(it) : std::next(it);
}

}  // namespace

// Turns the generic read, write, execute and all rights into the engine's own ones. Both access
// checks below pass this mapping, so engine and object descriptors are read by the same rule.
const GENERIC_MAPPING& WfpMapping() {
    static const GENERIC_MAPPING mapping{FWPM_GENERIC_READ, FWPM_GENERIC_WRITE, FWPM_GENERIC_EXECUTE,
                                         FWPM_GENERIC_ALL};
    return mapping;
}

// Checks rights against the engine's descriptor. Each distinct mask is worked out once per session
// and its answer kept in the session; the descriptor is fixed and the session's SIDs are set at
// opening, so a kept answer does not go stale.
bool EngineAllows(const Session& s, ACCESS_MASK rights) {
    // Asked once per object added or deleted: a policy's thousands of
    // filters would check the same token against the same descriptor.
    Session::Repeated& last = s.repeated;
    std::lock_guard<std::mutex> lock(last.mutex);
    // Masks are compared whole. An answer for two rights asked together is not used for one of
    // them asked alone, since a refusal of the pair says nothing about the single right.
    for (const auto& [asked, granted] : last.engineChecks)
        if (asked == rights) return granted;
    const bool granted = AccessGranted(EngineSd().data(), s.sids, rights, &WfpMapping());
    last.engineChecks.emplace_back(rights, granted);
    return granted;
}

// Checks rights against one object's descriptor and remembers the latest question and answer. An
// object without a descriptor is judged by the engine's. That call must come before the lock
// below, because EngineAllows takes the same non-recursive mutex and would deadlock.
bool ObjectAllows(const Session& s, const Bytes& sd, ACCESS_MASK rights) {
    if (sd.empty()) return EngineAllows(s, rights);
    // The session's token never changes: the same descriptor and rights
    // give the same answer.
    Session::Repeated& last = s.repeated;
    std::lock_guard<std::mutex> lock(last.mutex);
    // The answer is reused only if both the rights and the descriptor's bytes match the last
    // question; a different value in either one runs the check again and replaces the entry.
    if (last.checked && last.checkedRights == rights && last.checkedSd == sd) return last.granted;
    last.granted = AccessGranted(sd.data(), s.sids, rights, &WfpMapping());
    last.checkedSd = sd;
    last.checkedRights = rights;
    last.checked = true;
    return last.granted;
}

// The form for callers that want plain bytes. It goes through the shared form, so it profits from
// the same memory of the last descriptor, and it leaves sd untouched when the given descriptor is
// refused.
DWORD ObjectDescriptor(const Session& s, PSECURITY_DESCRIPTOR given, Bytes& sd) {
    SharedBytes made;
    const DWORD e = ObjectDescriptor(s, given, made);
    if (!e) sd = made.get();
    return e;
}

// Makes the descriptor a new object is stored with: what the caller gave, with a missing owner,
// group or DACL filled in. A null descriptor is allowed and gets the defaults throughout; one that
// cannot be split is refused with ERROR_INVALID_SECURITY_DESCR.
DWORD ObjectDescriptor(const Session& s, PSECURITY_DESCRIPTOR given, SharedBytes& sd) {
    // The same descriptor given again (a policy's filters share one) is
    // completed the same way for the same session.
    Session::Repeated& last = s.repeated;
    // Only a self-relative descriptor is its bytes (an absolute one points
    // elsewhere).
    uint16_t control = 0;  // after the revision and a reserved byte, in either form
    // Copied with memcpy, since the caller's pointer need not be aligned for a 16-bit read.
    if (given) std::memcpy(&control, static_cast<const uint8_t*>(given) + 2, sizeof control);
    const bool selfRelative = given && (control & SE_SELF_RELATIVE);
    // Zero for a null or an absolute descriptor. That one value turns off both the lookup below
    // and the storing at the end, because for those forms there is no single run of bytes to
    // compare.
    const size_t length = selfRelative ? GetSecurityDescriptorLength(given) : 0;
    if (given && length > 0) {
        const uint8_t* bytes = static_cast<const uint8_t*>(given);
        std::lock_guard<std::mutex> lock(last.mutex);
        // The sizes are compared first, so std::equal never reads past the end of the kept bytes.
        // A hit hands out the SharedBytes made before instead of splitting and joining again.
        if (last.made && last.givenSd.size() == length && std::equal(bytes, bytes + length, last.givenSd.begin())) {
            sd = last.madeSd;
            return ERROR_SUCCESS;
        }
    }
    SecurityDescriptorParts parts;
    if (given && !SplitSecurityDescriptor(given, parts)) return ERROR_INVALID_SECURITY_DESCR;
    // The order of these two lines matters: the group falls back to the owner, so the owner must
    // have been filled in first.
    if (parts.owner.empty()) parts.owner = DefaultOwnerOf(s.identity);
    if (parts.group.empty()) parts.group = parts.owner;
    // Only an absent DACL is replaced. A DACL that is present but null is a deliberate choice,
    // which in Windows terms grants everyone access, and it is kept as given.
    if (!parts.daclPresent) {
        parts.daclPresent = true;
        parts.daclNull = false;
        parts.dacl = DefaultDacl();
    }
    sd = SharedBytes(JoinSecurityDescriptor(parts));
    // The lock was not held while the descriptor was put together. If two threads complete
    // different descriptors at once, each returns its own result and the later one is simply what
    // is remembered.
    if (given && length > 0) {
        const uint8_t* bytes = static_cast<const uint8_t*>(given);
        std::lock_guard<std::mutex> lock(last.mutex);
        last.givenSd.assign(bytes, bytes + length);
        last.madeSd = sd;
        last.made = true;
    }
    return ERROR_SUCCESS;
}

// Replaces the chosen parts of a descriptor. The rights are checked against the descriptor as it
// is before the change, and sd is written only at the very end, so each early return leaves it as
// it was.
DWORD UpdateDescriptor(const Session& s, Bytes& sd, SECURITY_INFORMATION info, const SID* owner, const SID* group,
                       const ACL* dacl, const ACL* sacl) {
    ACCESS_MASK needed = 0;
    if (info & DACL_SECURITY_INFORMATION) needed |= WRITE_DAC;
    // Owner and group share one right, WRITE_OWNER. Changing the DACL and the owner together asks
    // for both rights in a single check, and lacking either refuses the whole call.
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) needed |= WRITE_OWNER;
    if (needed && !ObjectAllows(s, sd, needed)) return ERROR_ACCESS_DENIED;
    if ((info & SACL_SECURITY_INFORMATION) && !Privileged(s)) return ERROR_PRIVILEGE_NOT_HELD;
    SecurityDescriptorParts parts;
    if (!SplitSecurityDescriptor(sd.data(), parts)) return ERROR_INVALID_SECURITY_DESCR;
    // Copies a SID by its own length. A null or malformed SID gives false, so a caller who names
    // the owner or group in info must also supply it.
    auto sidBytes = [](const SID* sid, Bytes& out) {
        if (!sid || !IsValidSid(const_cast<SID*>(sid))) return false;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(sid);
        out.assign(p, p + GetLengthSid(const_cast<SID*>(sid)));
        return true;
    };
    if ((info & OWNER_SECURITY_INFORMATION) && !sidBytes(owner, parts.owner)) return ERROR_INVALID_OWNER;
    if ((info & GROUP_SECURITY_INFORMATION) && !sidBytes(group, parts.group)) return ERROR_INVALID_PARAMETER;
    // Here null is a valid input, unlike for a SID: it marks the list as null with no bytes and
    // succeeds. Any other list must pass IsValidAcl before its AclSize is used as the length to
    // copy.
    auto aclBytes = [](const ACL* acl, bool& isNull, Bytes& out) {
        isNull = acl == nullptr;
        out.clear();
        if (!acl) return true;
        if (!IsValidAcl(const_cast<ACL*>(acl))) return false;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(acl);
        out.assign(p, p + acl->AclSize);
        return true;
    };
    if (info & DACL_SECURITY_INFORMATION) {
        parts.daclPresent = true;
        if (!aclBytes(dacl, parts.daclNull, parts.dacl)) return ERROR_INVALID_PARAMETER;
    }
    if (info & SACL_SECURITY_INFORMATION) {
        parts.saclPresent = true;
        if (!aclBytes(sacl, parts.saclNull, parts.sacl)) return ERROR_INVALID_PARAMETER;
    }
    // The protected flag is set first and cleared second, so when a caller passes both bits the
    // unprotected one wins.
    if (info & PROTECTED_DACL_SECURITY_INFORMATION) parts.control |= SE_DACL_PROTECTED;
    if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) parts.control &= static_cast<WORD>(~SE_DACL_PROTECTED);
    sd = JoinSecurityDescriptor(parts);
    return ERROR_SUCCESS;
}

// A GUID in braces is 38 characters long; taking 36 from position 1 drops the braces. Opening,
// closing and the liveness test must agree on this path, which is why they all build it here.
std::string SessionLockPath(Engine& engine, const GUID& key) {
    std::wstring text = GuidText(key);
    return engine.Dir() + "/sessions/" + Narrow(text.substr(1, 36)) + ".lock";
}

// Deletes what dynamic sessions left behind when they ended without closing. It edits the given
// working copy, and its callers hold the writer lock at that point. The distinct owners are
// collected first, so each lock file is probed once however many objects its session added.
void RemoveOrphans(Engine& engine, Store& store, FilterChanges& changes) {
    std::vector<GUID> owners;
    auto note = [&owners](const GUID& g) {
        // A zero owner marks an object added by an ordinary session; the add functions fill in the
        // owner only for dynamic ones. Such objects outlive their session and must not be gathered
        // here.
        if (!IsZero(g) && std::find(owners.begin(), owners.end(), g) == owners.end()) owners.push_back(g);
    };
    for (const auto& [id, f] : store.filters) note(f->body->owner);
    for (const auto& [key, s] : store.sublayers) note(s.owner);
    for (const auto& [key, p] : store.providers) note(p.owner);
    for (const GUID& owner : owners) {
        if (SessionAlive(engine, owner)) continue;
        unlink(SessionLockPath(engine, owner).c_str());
        RemoveOwned(store, owner, changes);
    }
}

// Tells whether the session with this key still runs by trying to take its lock. The file is
// opened without O_CREAT, so one that is not there, or cannot be opened, means the session is
// gone.
bool SessionAlive(Engine& engine, const GUID& key) {
    int fd = open(SessionLockPath(engine, key).c_str(), O_RDWR | O_CLOEXEC);
    // A session that is alive holds its lock file locked.
    bool dead = fd < 0 || flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) close(fd);
    return !dead;
}

// Decides whether a planned failure happens on this call. A code of zero means none is set. A
// negative remaining count fires on every call, zero is used up, and a positive one counts down:
// with 2, two calls fail and the third goes through.
bool FaultFires(Fault& f, DWORD& code) {
    uint32_t c = f.code.load();
    if (c == 0) return false;
    for (;;) {
        int32_t r = f.remaining.load();
        if (r == 0) return false;
        // The count is lowered only if no other caller changed it since it was read; otherwise the
        // loop reads it again. So a count of 1 cannot fire for two callers at once, nor fall below
        // zero and turn into the endless kind.
        if (r < 0 || f.remaining.compare_exchange_weak(r, r - 1)) break;
    }
    code = c;
    return true;
}

// Fires once, on a chosen call. With skip at 3, the calls see 3, 2 and 1, and the third one fires;
// 0 and 1 both mean the very next call.
bool NthFaultFires(std::atomic<uint32_t>& code, std::atomic<int32_t>& skip, DWORD& fired) {
    uint32_t c = code.load();
    if (c == 0) return false;
    if (skip.fetch_sub(1) > 1) return false;
    // Clearing the code by compare and exchange picks a single winner when several callers get
    // past the count together. The others see the code already changed and carry on without a
    // failure.
    if (!code.compare_exchange_strong(c, 0)) return false;
    fired = c;
    return true;
}

// Guards one API call: it finds the session, locks it and keeps the lock as long as this object
// lives, so calls on one session from several threads run one after another. Callers must look at
// Error() before they use the session.
SessionRef::SessionRef(HANDLE h) : session_(SessionOf(h)) {
    NoteApiUse();
    if (!session_) {
        error_ = ERROR_INVALID_HANDLE;
        return;
    }
    lock_ = std::unique_lock<std::recursive_mutex>(session_->mutex);
    // Checked after locking, because this thread may have waited on the mutex while
    // FwpmEngineClose0 was finishing. The shared pointer keeps the session object valid even then.
    if (session_->closed) {
        error_ = ERROR_INVALID_HANDLE;
        return;
    }
    // Called for its effect of setting lostCode. That stays zero while the connection holds, and
    // zero is also ERROR_SUCCESS, so the next line serves both cases.
    SessionLost(*session_);
    error_ = session_->lostCode;
}

// A session is lost once the shared page's epoch has passed the one noted at opening: opened at 4,
// it is lost when the page says 5. The code is stored in the session, so it stays lost and keeps
// reporting the same error; a session opened afterwards starts from the new epoch.
bool SessionLost(const Session& s) {
    if (s.lostCode != 0) return true;
    SharedPage& page = s.engine->Page();
    if (page.sessionEpoch.load() <= s.epoch) return false;
    uint32_t code = page.lostCode.load();
    s.lostCode = code ? code : 0x6BA;  // RPC_S_SERVER_UNAVAILABLE
    return true;
}

// Runs a change on the transaction's working store, or else on a copy of the committed store that
// is published at once. In fn's result, ERROR_SUCCESS means something changed, kUnchanged is a
// success with nothing to store, and anything else is an error. A failing fn must leave the store
// as it found it, because nothing here undoes its edits.
DWORD WithWritable(Session& s, const std::function<DWORD(Store&, FilterChanges&)>& fn) {
    // Changes are marked with the session that made them: its own
    // subscriptions are not told of them.
    auto mark = [](FilterChanges& changes, size_t from) {
        for (size_t i = from; i < changes.size(); ++i) changes[i].bySession = true;
    };
    if (s.inTxn) {
        if (s.readOnly) return static_cast<DWORD>(FWP_E_INCOMPATIBLE_TXN);
        // Entries already in the list are left unmarked. These may be removals of another
        // session's orphans, which this session's own subscriptions should hear about.
        size_t before = s.changes.size();
        DWORD e = fn(*s.working, s.changes);
        mark(s.changes, before);
        // Stays set once any change succeeds, even if later ones fail. A transaction whose calls
        // all came back unchanged leaves it as it was, and commit can then skip publishing.
        if (e == ERROR_SUCCESS) s.dirty = true;
        return e == kUnchanged ? ERROR_SUCCESS : e;
    }
    DWORD error = 0;
    int fd = s.engine->LockWriter(s.txnTimeout, error);
    if (fd < 0) return error;
    // Read after the writer lock is held, so that no other writer can publish between this read
    // and the publishing below and have its work overwritten.
    std::shared_ptr<const Store> base = s.engine->Committed(&error, true);
    if (!base) {
        s.engine->UnlockWriter(fd);
        return error;
    }
    // Edits go to a copy; the base stays as it was, for readers that still hold it and for
    // Publish, which is given both states.
    Store work = *base;
    FilterChanges changes;
    RemoveOrphans(*s.engine, work, changes);
    bool orphans = !changes.empty();
    size_t before = changes.size();
    DWORD e = fn(work, changes);
    mark(changes, before);
    const bool changed = e == ERROR_SUCCESS;
    if (e == kUnchanged) e = ERROR_SUCCESS;
    // Orphans removed on the way are published even if fn failed or changed nothing. In that case
    // the outcome of publishing does not replace e, since the caller should learn about its own
    // request.
    if (changed || orphans) {
        DWORD p = s.engine->Publish(*base, work, changes, s.key);
        if (changed) e = p;
    }
    s.engine->UnlockWriter(fd);
    return e;
}

// Gives fn a view to read from. Inside a write transaction that is the working store, so a session
// sees its own uncommitted changes; inside a read-only one it is the snapshot taken at the
// beginning. The pointer is borrowed, so fn must copy whatever should outlast the call.
DWORD WithReading(Session& s, const std::function<DWORD(const Reading&)>& fn) {
    Reading reading;
    if (s.inTxn) {
        reading.store = s.readOnly ? s.snapshot.get() : s.working.get();
        return fn(reading);
    }
    DWORD error = 0;
    if (!s.engine->Readable(reading, error)) return error;
    return fn(reading);
}

DWORD WithReadable(Session& s, const std::function<DWORD(const Store&)>& fn) {
    return WithReading(s, [&fn](const Reading& reading) { return fn(reading.Objects()); });
}

namespace {

// Shared by commit, abort and close. It publishes nothing, so commit has to publish before calling
// it. Read-only transactions hold no writer lock, and their writerFd of -1 skips the unlock.
void EndTransaction(Session& s) {
    if (s.writerFd >= 0) s.engine->UnlockWriter(s.writerFd);
    s.writerFd = -1;
    s.working.reset();
    s.snapshot.reset();
    s.base.reset();
    // Let go, not kept for the next transaction: a policy replaced whole
    // leaves tens of thousands of them, which a session that stays open
    // would hold between applies.
    FilterChanges().swap(s.changes);
    // These are positions in s.changes, so they lose their meaning once that list is emptied and
    // must go with it.
    std::vector<uint32_t>().swap(s.deleted);
    s.nextDeleted = 0;
    s.inTxn = s.readOnly = s.dirty = false;
}

// Checks and copies a filter to add.
DWORD ReadFilter(const FWPM_FILTER0& in, GUID& key, FilterBody& f) {
    // The flags accepted on a new filter; any bit outside this set is refused instead of being
    // dropped silently.
    constexpr uint32_t kFlags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME |
                                FWPM_FILTER_FLAG_HAS_PROVIDER_CONTEXT | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT |
                                FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED | FWPM_FILTER_FLAG_DISABLED |
                                FWPM_FILTER_FLAG_INDEXED;
    DWORD e = ReadDisplay(in.displayData, f.display);
    if (e) return e;
    if (in.flags & ~kFlags) return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
    key = in.filterKey;
    f.flags = in.flags;
    if (in.providerKey) {
        f.hasProvider = true;
        f.provider = *in.providerKey;
    }
    if ((e = ReadBlob(in.providerData, f.data))) return e;
    f.layer = in.layerKey;
    f.sublayer = in.subLayerKey;
    if ((e = ReadValue(in.weight, f.weight))) return e;
    // Three kinds of weight are allowed: 0 to 15 in 8 bits, any 64-bit number, or empty, which
    // leaves the choice to the engine. The limit of 15 is what lets EffectiveWeight fit the value
    // in four bits.
    if (f.weight.type == FWP_UINT8) {
        if (f.weight.num > 15) return static_cast<DWORD>(FWP_E_INVALID_WEIGHT);
    } else if (f.weight.type != FWP_UINT64 && f.weight.type != FWP_EMPTY) {
        return static_cast<DWORD>(FWP_E_INVALID_WEIGHT);
    }
    // A count without an array is an error, caught before the loop would read through the null
    // pointer. A count of zero is fine and gives a filter without conditions.
    if (in.numFilterConditions && !in.filterCondition) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    f.conditions.reserve(in.numFilterConditions);
    for (UINT32 i = 0; i < in.numFilterConditions; ++i) {
        Condition c;
        c.field = in.filterCondition[i].fieldKey;
        c.match = static_cast<uint32_t>(in.filterCondition[i].matchType);
        if ((e = ReadConditionValue(in.filterCondition[i].conditionValue, c.value))) return e;
        f.conditions.push_back(std::move(c));
    }
    f.actionType = in.action.type;
    f.actionKey = in.action.filterType;
    // Tested ahead of the block and permit check, so that a callout action is answered with the
    // callout error and not with the general one for a wrong action type.
    if (f.actionType & FWP_ACTION_FLAG_CALLOUT) return static_cast<DWORD>(FWP_E_CALLOUT_NOT_FOUND);
    if (f.actionType != FWP_ACTION_BLOCK && f.actionType != FWP_ACTION_PERMIT)
        return static_cast<DWORD>(FWP_E_INVALID_ACTION_TYPE);
    // The context is a union in the Windows structure. Copying the full 16 bytes of its GUID
    // member also carries over a raw 64-bit context.
    memcpy(f.context, &in.providerContextKey, 16);
    return ERROR_SUCCESS;
}

// Does the chosen-add fault fire for this filter?
bool FilterAddFaultFires(SharedPage& page, const FilterBody& f, DWORD& code) {
    uint32_t c = page.filterAddCode.load();
    if (c == 0) return false;
    // Capped, so that the loop reads at most 255 characters whatever length the shared page holds.
    uint32_t length = std::min<uint32_t>(page.filterAddNameLength.load(), 255);
    if (length) {
        std::wstring wanted;
        for (uint32_t i = 0; i < length; ++i) wanted += static_cast<wchar_t>(page.filterAddName[i]);
        // The wanted text may appear anywhere in the filter's name. A filter that does not match
        // returns before the countdown below, so only matching ones are counted; without a wanted
        // text every filter counts.
        if (f.display.name.get().find(wanted) == std::wstring::npos) return false;
    }
    if (page.filterAddSkip.fetch_sub(1) > 1) return false;
    if (!page.filterAddCode.compare_exchange_strong(c, 0)) return false;
    code = c;
    return true;
}

// A policy replaced whole in one transaction adds its filters again in
// the order it deleted them: an added filter with the content of one of
// the next few deleted takes that one's body, so the transaction's state
// and the state it replaces hold it once.
FilterBodyPtr RepeatedBody(Session& s, std::shared_ptr<FilterBody> body) {
    // Limits how many bodies one add is compared with, which keeps a large transaction from
    // comparing each new filter with every deleted one. Say A, B, C and D were deleted: adding A
    // moves the start to B, adding C next skips B and moves it to D, and a later B is no longer
    // found and keeps its own body.
    constexpr size_t kLookAhead = 16;
    for (size_t k = s.nextDeleted; s.inTxn && k < s.deleted.size() && k < s.nextDeleted + kLookAhead; ++k) {
        // The deleted filter has left the store, but its change record still holds it, so its body
        // can be handed out again.
        const FilterBodyPtr& gone = s.changes[s.deleted[k]].filter->body;
        if (!SameBody(*gone, *body)) continue;
        s.nextDeleted = k + 1;
        return gone;
    }
    return body;
}

// Common to the getters of security information. The find callback points found at the descriptor,
// or leaves it null and returns the error to report. The caller receives one block, and the owner,
// group and ACL pointers all lead into it.
template <class Fn>
DWORD GetSecurity(HANDLE engine, Fn&& find, SECURITY_INFORMATION info, PSID* owner, PSID* group, PACL* dacl,
                  PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
    SessionRef s(engine);
    if (s.Error()) return s.Error();
    if (!sd) return ERROR_INVALID_PARAMETER;
    Bytes bytes;
    DWORD e = WithReading(*s, [&](const Reading& reading) -> DWORD {
        const SharedBytes* found = nullptr;
        FilterPtr keep;  // a filter decoded for this call
        DWORD notFound = find(reading, found, keep);
        if (!found) return notFound;
        if (!ObjectAllows(*s, *found, READ_CONTROL)) return ERROR_ACCESS_DENIED;
        // Copied before the callback returns, because found points into the store being read or
        // into the filter held by keep, and neither need last beyond this point.
        bytes = *found;
        return ERROR_SUCCESS;
    });
    if (e) return e;
    // An object stored without a descriptor is shown with the defaults a new object would get, so
    // the caller receives a complete one.
    if (bytes.empty()) ObjectDescriptor(*s, nullptr, bytes);
    SecurityDescriptorParts parts;
    SplitSecurityDescriptor(bytes.data(), parts);
    // Parts that were not asked for are taken out before joining. Their offsets should then be
    // zero, which the lookup below turns into null pointers.
    if (!(info & OWNER_SECURITY_INFORMATION)) parts.owner.clear();
    if (!(info & GROUP_SECURITY_INFORMATION)) parts.group.clear();
    if (!(info & DACL_SECURITY_INFORMATION)) parts.daclPresent = false;
    if (!(info & SACL_SECURITY_INFORMATION)) parts.saclPresent = false;
    Bytes joined = JoinSecurityDescriptor(parts);
    auto arena = std::make_unique<Arena>();
    uint8_t* block = arena->Copy(joined);
    // Reads the offsets in the header of a self-relative descriptor. They start at byte 4, in the
    // order owner, group, SACL, DACL, so slot 3, the DACL, is read from byte 16. Note that the
    // SACL comes first here, while in the parameter list it comes last.
    auto at = [block](int slot) -> uint8_t* {
        uint32_t off;
        memcpy(&off, block + 4 + 4 * slot, 4);
        return off ? block + off : nullptr;
    };
    if (owner) *owner = at(0);
    if (group) *group = at(1);
    if (sacl) *sacl = reinterpret_cast<PACL>(at(2));
    if (dacl) *dacl = reinterpret_cast<PACL>(at(3));
    // The arena goes along with the block, so the memory outlives this function. The pointers set
    // above are parts of that block and are not separate allocations.
    Hand(block, std::move(arena));
    *sd = block;
    return ERROR_SUCCESS;
}

// Common to the setters of security information. The find callback gives the descriptor to edit
// and the session that added the object. The optional stored callback runs only after a descriptor
// that really differs has been written, and still inside the change, before it is published.
template <class Fn>
DWORD SetSecurity(HANDLE engine, Fn&& find, SECURITY_INFORMATION info, const SID* owner, const SID* group,
                  const ACL* dacl, const ACL* sacl, const std::function<void()>& stored = {}) {
    SessionRef s(engine);
    if (s.Error()) return s.Error();
    // Security is not changed as part of a transaction, not even the session's own, so below this
    // line WithWritable takes its path that publishes at once.
    if (s->inTxn) return static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS);
    return WithWritable(*s, [&](Store& store, FilterChanges&) -> DWORD {
        SharedBytes* found = nullptr;
        GUID addedBy{};
        DWORD notFound = find(store, found, addedBy);
        if (!found) return notFound;
        if (!DynamicMayChange(*s, addedBy)) return static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
        // The edit works on a copy. The stored value is needed unchanged for the comparison below
        // and must survive if the update is refused.
        Bytes sd = found->get();
        if (sd.empty()) ObjectDescriptor(*s, nullptr, sd);
        DWORD e = UpdateDescriptor(*s, sd, info, owner, group, dacl, sacl);
        if (e != ERROR_SUCCESS) return e;
        // Setting what the object already has changes nothing to store.
        if (*found == sd) return kUnchanged;
        *found = SharedBytes(std::move(sd));
        if (stored) stored();
        return ERROR_SUCCESS;
    });
}

// Providers and sublayers are read and have their security read and set
// alike; they differ in their map in the store, how a record is written
// out, the code of a key not there, and whether a record keeps its
// security (a built-in sublayer does).
template <class Record, class Out>
struct KeyedKind {
    // A pointer to a member of Store, so the same code picks the providers or the sublayers of
    // whichever store it is given.
    std::map<GUID, Record, GuidLess> Store::*records;
    DWORD notFound;
    void (*write)(Arena& arena, const Record& record, Out& out);
    // May be null, which means that no record of this kind is fixed.
    bool (*fixed)(const Record& record);
};

// Looks up one record and writes it into memory for the caller. The caller's pointer is set only
// once the whole structure is built, so on an error it keeps its old value. A missing key is
// reported before any access check, since the rights come from the record itself.
template <class Record, class Out>
DWORD GetKeyed(const KeyedKind<Record, Out>& kind, HANDLE engineHandle, const GUID* key, Out** result) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!key || !result) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return WithReadable(*s, [&](const Store& store) -> DWORD {
        auto it = (store.*kind.records).find(*key);
        if (it == (store.*kind.records).end()) return kind.notFound;
        if (!ObjectAllows(*s, it->second.sd, FWPM_ACTRL_READ)) return ERROR_ACCESS_DENIED;
        auto arena = std::make_unique<Arena>();
        Out* out = arena->New<Out>();
        kind.write(*arena, it->second, *out);
        Hand(out, std::move(arena));
        *result = out;
        return ERROR_SUCCESS;
    });
}

// The descriptor can be pointed to directly, because providers and sublayers sit in the store as
// they are; the filter argument that keeps a decoded object alive is not needed here.
template <class Record, class Out>
DWORD GetKeyedSecurity(const KeyedKind<Record, Out>& kind, HANDLE engineHandle, const GUID* key,
                       SECURITY_INFORMATION securityInfo, PSID* sidOwner, PSID* sidGroup, PACL* dacl, PACL* sacl,
                       PSECURITY_DESCRIPTOR* securityDescriptor) {
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return GetSecurity(
        engineHandle,
        [&](const Reading& reading, const SharedBytes*& sd, FilterPtr&) -> DWORD {
            auto it = (reading.Objects().*kind.records).find(*key);
            if (it == (reading.Objects().*kind.records).end()) return kind.notFound;
            sd = &it->second.sd;
            return ERROR_SUCCESS;
        },
        securityInfo, sidOwner, sidGroup, dacl, sacl, securityDescriptor);
}

template <class Record, class Out>
DWORD SetKeyedSecurity(const KeyedKind<Record, Out>& kind, HANDLE engineHandle, const GUID* key,
                       SECURITY_INFORMATION securityInfo, const SID* sidOwner, const SID* sidGroup, const ACL* dacl,
                       const ACL* sacl) {
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return SetSecurity(
        engineHandle,
        [&](Store& store, SharedBytes*& sd, GUID& owner) -> DWORD {
            auto it = (store.*kind.records).find(*key);
            if (it == (store.*kind.records).end()) return kind.notFound;
            // Tested before the ownership and access checks, so a fixed record gives the built-in
            // error whoever asks.
            if (kind.fixed && kind.fixed(it->second)) return static_cast<DWORD>(FWP_E_BUILTIN_OBJECT);
            owner = it->second.owner;
            sd = &it->second.sd;
            return ERROR_SUCCESS;
        },
        securityInfo, sidOwner, sidGroup, dacl, sacl);
}

const KeyedKind<Provider, FWPM_PROVIDER0> kProviders{&Store::providers,
                                                     static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND), WriteProvider,
                                                     nullptr};
const KeyedKind<SubLayer, FWPM_SUBLAYER0> kSubLayers{&Store::sublayers,
                                                     static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND), WriteSubLayer,
                                                     [](const SubLayer& l) { return l.builtin; }};

// The filter's descriptor, on a copy of the filter that replaces it in the
// store only once the descriptor really changes.
struct FilterSdEdit {
    // The filter's place in the store being edited. It is written through while that same store is
    // still being changed, and means nothing afterwards.
    FilterPtr* slot = nullptr;
    std::shared_ptr<Filter> copy;
    std::shared_ptr<FilterBody> body;
};

// Prepares a filter's descriptor for editing. Copying a store copies pointers to the same filters,
// so an edit in place would show in the committed state and to its readers. Instead sd points into
// a private copy, which takes the old filter's place only if SetSecurity gets as far as its stored
// callback.
DWORD FindFilterSd(Store& store, const GUID& key, SharedBytes*& sd, GUID& owner, FilterSdEdit& edit) {
    auto it = store.filterIds.find(key);
    if (it == store.filterIds.end()) return static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
    // The key index and the filter map are kept in step by adding and deleting, so this id is
    // expected to exist and the brackets find an entry instead of making one.
    edit.slot = &store.filters[it->second];
    owner = (*edit.slot)->body->owner;
    // The body may be shared with another filter: the copy gets its own.
    edit.body = std::make_shared<FilterBody>(*(*edit.slot)->body);
    // Copying the filter copies its pointer to the old body, so the next line must redirect it to
    // the new one, or the edited descriptor would not be part of the copy.
    edit.copy = std::make_shared<Filter>(**edit.slot);
    edit.copy->body = edit.body;
    sd = &edit.body->sd;
    return ERROR_SUCCESS;
}

}  // namespace
}  // namespace winsim::wfp

using namespace winsim;
using namespace winsim::wfp;

// ---- sessions --------------------------------------------------------------

DWORD FwpmEngineOpen0(const wchar_t* serverName, UINT32 authnService, SEC_WINNT_AUTH_IDENTITY_W* authIdentity,
                      const FWPM_SESSION0* session, HANDLE* engineHandle) {
    (void)authIdentity;
    NoteApiUse();
    if (!engineHandle) return ERROR_INVALID_PARAMETER;
    *engineHandle = nullptr;
    // Only the local engine exists on the simulated machine.
    if (serverName && *serverName) return ERROR_NOT_SUPPORTED;
    // Of the authentication services, only the Windows one and the default are accepted; any other
    // value is an invalid parameter.
    if (authnService != RPC_C_AUTHN_WINNT && authnService != RPC_C_AUTHN_DEFAULT) return ERROR_INVALID_PARAMETER;
    Engine& engine = Engine::Current();
    DWORD code = 0;
    if (FaultFires(engine.Page().engineOpen, code)) return code;
    auto s = std::make_shared<Session>();
    s->engine = &engine;
    s->identity = CurrentIdentity();
    s->sids = TokenSidsOf(s->identity);
    // The right to open is checked before the session's settings are looked at, so a user without
    // it gets access denied even if the flags are wrong too.
    if (!EngineAllows(*s, FWPM_ACTRL_OPEN)) return ERROR_ACCESS_DENIED;
    if (session) {
        if (session->flags & ~(FWPM_SESSION_FLAG_DYNAMIC | FWPM_SESSION_FLAG_RESERVED))
            return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
        s->key = session->sessionKey;
        if (session->displayData.name) s->name = session->displayData.name;
        if (session->displayData.description) s->description = session->displayData.description;
        s->flags = session->flags;
        s->txnTimeout = session->txnWaitTimeoutInMSec;
    }
    // A session key left at zero is replaced by a fresh one. The key must not stay zero, because a
    // zero owner on an object means that no dynamic session owns it.
    if (IsZero(s->key)) s->key = NewGuid();
    if (s->txnTimeout == 0) s->txnTimeout = kDefaultTxnWait;
    // Noted at opening, for SessionLost to compare with the page later on.
    s->epoch = engine.Page().sessionEpoch.load();
    if (s->Dynamic()) {
        // Held for the session's life, so its objects are known to be owned.
        std::string path = SessionLockPath(engine, s->key);
        // O_CLOEXEC matters here: a program started from this process would otherwise inherit the
        // open file and with it the lock, and the session would seem alive after it had ended.
        s->sessionLockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // The lock is tried without waiting. If another live session holds the same key, this one
        // is refused, since two sessions under one key could not tell their objects apart.
        if (s->sessionLockFd < 0 || flock(s->sessionLockFd, LOCK_EX | LOCK_NB) != 0) {
            if (s->sessionLockFd >= 0) close(s->sessionLockFd);
            return static_cast<DWORD>(FWP_E_ALREADY_EXISTS);
        }
    }
    *engineHandle = NewHandle(s);
    return ERROR_SUCCESS;
}

// Ends a session. It does without SessionRef for two reasons: a lost session would give an error
// there and could not be closed, and the lock must be free while the subscriptions end.
DWORD FwpmEngineClose0(HANDLE engineHandle) {
    NoteApiUse();
    std::shared_ptr<Session> s = ObjectAs<Session>(engineHandle);
    if (!s) return ERROR_INVALID_HANDLE;
    std::vector<HANDLE> subscriptions;
    {
        std::lock_guard<std::recursive_mutex> lock(s->mutex);
        if (s->closed) return ERROR_INVALID_HANDLE;
        // The list is copied under the lock, because the loop below runs without it.
        subscriptions = s->subscriptions;
    }
    // Subscriptions end first, outside the session's lock, so a callback
    // that is running can finish.
    for (HANDLE h : subscriptions) {
        // The list does not say what kind each handle is, so it is first tried as a filter
        // subscription and, when that reports an invalid handle, as one for net events.
        if (EndSubscription(*s, h, Subscription::FilterChanges) == ERROR_INVALID_HANDLE)
            EndSubscription(*s, h, Subscription::NetEvents);
    }
    std::lock_guard<std::recursive_mutex> lock(s->mutex);
    // Asked again because the lock was free in between and another thread may have finished
    // closing the session.
    if (s->closed) return ERROR_INVALID_HANDLE;
    // An open transaction is dropped before the session's objects are removed. Otherwise
    // WithWritable would remove them from the transaction's working store, and that removal would
    // not be published.
    if (s->inTxn) EndTransaction(*s);
    bool lost = SessionLost(*s);
    // A lost session does not touch the store. Any object of its own still found there becomes an
    // orphan when the lock below is released, and the next writer clears it away.
    if (s->Dynamic() && !lost) {
        WithWritable(*s, [&](Store& store, FilterChanges& changes) -> DWORD {
            RemoveOwned(store, s->key, changes);
            return ERROR_SUCCESS;
        });
    }
    if (s->sessionLockFd >= 0) {
        // Removed while the lock is still held. Closing first would let a new session with the
        // same key lock this file, only to have it deleted under it.
        unlink(SessionLockPath(*s->engine, s->key).c_str());
        close(s->sessionLockFd);
        s->sessionLockFd = -1;
    }
    // Set before the lock is released, so a thread already waiting in SessionRef for this session
    // finds it closed and returns an invalid handle.
    s->closed = true;
    CloseHandle(engineHandle);
    return ERROR_SUCCESS;
}

DWORD FwpmEngineSetOption0(HANDLE engineHandle, FWPM_ENGINE_OPTION option, const FWP_VALUE0* newValue) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!newValue || option < 0 || option >= FWPM_ENGINE_OPTION_MAX) return ERROR_INVALID_PARAMETER;
    if (newValue->type != FWP_UINT32) return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    // This option is a switch, so it takes 0 or 1; the other options accept any 32-bit number
    // here.
    if (option == FWPM_ENGINE_COLLECT_NET_EVENTS && newValue->uint32 > 1) return ERROR_INVALID_PARAMETER;
    if (s->inTxn) return static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS);
    if (s->Dynamic()) return static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
    if (!EngineAllows(*s, FWPM_ACTRL_WRITE)) return ERROR_ACCESS_DENIED;
    if (DWORD code = 0; FaultFires(s->engine->Page().setOption, code)) return code;
    uint32_t value = newValue->uint32;
    return WithWritable(*s, [&](Store& store, FilterChanges&) -> DWORD {
        // A first setting is always stored, even the value 0 that an unset option reads as. After
        // that, setting the same value again is a success that publishes nothing.
        auto [it, added] = store.options.emplace(static_cast<uint32_t>(option), value);
        if (!added && it->second == value) return kUnchanged;
        it->second = value;
        return ERROR_SUCCESS;
    });
}

DWORD FwpmEngineGetOption0(HANDLE engineHandle, FWPM_ENGINE_OPTION option, FWP_VALUE0** value) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!value || option < 0 || option >= FWPM_ENGINE_OPTION_MAX) return ERROR_INVALID_PARAMETER;
    if (!EngineAllows(*s, FWPM_ACTRL_READ)) return ERROR_ACCESS_DENIED;
    // An option that was never set reads as 0 and is not an error.
    uint32_t v = 0;
    DWORD e = WithReadable(*s, [&](const Store& store) -> DWORD {
        auto it = store.options.find(static_cast<uint32_t>(option));
        if (it != store.options.end()) v = it->second;
        return ERROR_SUCCESS;
    });
    if (e) return e;
    auto arena = std::make_unique<Arena>();
    FWP_VALUE0* out = arena->New<FWP_VALUE0>();
    out->type = FWP_UINT32;
    out->uint32 = v;
    Hand(out, std::move(arena));
    *value = out;
    return ERROR_SUCCESS;
}

// ---- transactions --------------------------------------------------------

DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (flags & ~FWPM_TXN_READ_ONLY) return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
    if (s->inTxn) return static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS);
    DWORD code = 0;
    if (FaultFires(s->engine->Page().begin, code)) return code;
    bool readOnly = (flags & FWPM_TXN_READ_ONLY) != 0;
    if (!EngineAllows(*s, readOnly ? FWPM_ACTRL_BEGIN_READ_TXN : FWPM_ACTRL_BEGIN_WRITE_TXN))
        return ERROR_ACCESS_DENIED;
    DWORD error = 0;
    // A read-only transaction holds on to one committed state and takes no writer lock. It neither
    // waits for writers nor holds them up, and what it reads stays the same until it ends.
    if (readOnly) {
        s->snapshot = s->engine->Committed(&error);
        if (!s->snapshot) return error;
    } else {
        // The writer lock is kept until the transaction ends. Other writers meanwhile wait up to
        // their own session's timeout, so a long transaction delays them.
        int fd = s->engine->LockWriter(s->txnTimeout, error);
        if (fd < 0) return error;
        std::shared_ptr<const Store> base = s->engine->Committed(&error, true);
        if (!base) {
            s->engine->UnlockWriter(fd);
            return error;
        }
        s->writerFd = fd;
        // Changes collect in this copy, while the base is kept beside it because Publish is given
        // both at commit.
        s->working = std::make_unique<Store>(*base);
        s->base = base;
        RemoveOrphans(*s->engine, *s->working, s->changes);
        // If orphaned filters were removed, the commit has something to publish even when the
        // caller changes nothing.
        s->dirty = !s->changes.empty();
    }
    // Set last, after every step that can fail, so that a failed begin does not leave the session
    // in a transaction.
    s->inTxn = true;
    s->readOnly = readOnly;
    return ERROR_SUCCESS;
}

DWORD FwpmTransactionCommit0(HANDLE engineHandle) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!s->inTxn) return static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS);
    DWORD result = ERROR_SUCCESS;
    // A read-only transaction has nothing to publish, and neither has a write transaction that
    // changed nothing; both simply end with success.
    if (!s->readOnly) {
        DWORD code = 0;
        // A commit that fails leaves nothing of the transaction behind.
        if (FaultFires(s->engine->Page().commit, code))
            result = code;
        else if (s->dirty)
            result = s->engine->Publish(*s->base, *s->working, s->changes, s->key);
    }
    // The transaction ends whether or not publishing worked. After a failed commit the caller must
    // begin again and repeat the changes; there is nothing left to commit or abort.
    EndTransaction(*s);
    return result;
}

// The changes exist only in the session's working copy, so throwing that away is the whole
// rollback.
DWORD FwpmTransactionAbort0(HANDLE engineHandle) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!s->inTxn) return static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS);
    EndTransaction(*s);
    return ERROR_SUCCESS;
}

// ---- providers -------------------------------------------------------------

DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, PSECURITY_DESCRIPTOR sd) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!provider) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    // The record is read and checked before WithWritable, so bad input is refused without waiting
    // for the writer lock, and the lock is held just for the duplicate test and the insertion.
    Provider p;
    DWORD e = ReadDisplay(provider->displayData, p.display);
    if (e) return e;
    if (provider->flags & ~(FWPM_PROVIDER_FLAG_PERSISTENT | FWPM_PROVIDER_FLAG_DISABLED))
        return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
    p.key = IsZero(provider->providerKey) ? NewGuid() : provider->providerKey;
    p.flags = provider->flags;
    if ((e = ReadBlob(provider->providerData, p.data))) return e;
    if (provider->serviceName) {
        p.hasServiceName = true;
        p.serviceName = provider->serviceName;
    }
    if ((e = ObjectDescriptor(*s, sd, p.sd))) return e;
    if (s->Dynamic()) p.owner = s->key;
    if (!EngineAllows(*s, FWPM_ACTRL_ADD)) return ERROR_ACCESS_DENIED;
    return WithWritable(*s, [&](Store& store, FilterChanges&) -> DWORD {
        if (store.providers.count(p.key)) return static_cast<DWORD>(FWP_E_ALREADY_EXISTS);
        store.providers[p.key] = p;
        return ERROR_SUCCESS;
    });
}

DWORD FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return WithWritable(*s, [&](Store& store, FilterChanges&) -> DWORD {
        auto it = store.providers.find(*key);
        if (it == store.providers.end()) return static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND);
        if (!DynamicMayChange(*s, it->second.owner)) return static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
        if (!ObjectAllows(*s, it->second.sd, DELETE)) return ERROR_ACCESS_DENIED;
        // A provider stays as long as any sublayer or filter names it. Both are searched in full
        // before the erase, so a refused delete changes nothing.
        for (const auto& [k, sub] : store.sublayers)
            if (sub.hasProvider && sub.provider == *key) return static_cast<DWORD>(FWP_E_IN_USE);
        for (const auto& [id, f] : store.filters)
            if (f->body->hasProvider && f->body->provider == *key) return static_cast<DWORD>(FWP_E_IN_USE);
        store.providers.erase(it);
        return ERROR_SUCCESS;
    });
}

DWORD FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider) {
    return GetKeyed(kProviders, engineHandle, key, provider);
}

DWORD FwpmProviderGetSecurityInfoByKey0(HANDLE engineHandle, const GUID* key, SECURITY_INFORMATION securityInfo,
                                        PSID* sidOwner, PSID* sidGroup, PACL* dacl, PACL* sacl,
                                        PSECURITY_DESCRIPTOR* securityDescriptor) {
    return GetKeyedSecurity(kProviders, engineHandle, key, securityInfo, sidOwner, sidGroup, dacl, sacl,
                            securityDescriptor);
}

DWORD FwpmProviderSetSecurityInfoByKey0(HANDLE engineHandle, const GUID* key, SECURITY_INFORMATION securityInfo,
                                        const SID* sidOwner, const SID* sidGroup, const ACL* dacl, const ACL* sacl) {
    return SetKeyedSecurity(kProviders, engineHandle, key, securityInfo, sidOwner, sidGroup, dacl, sacl);
}

// ---- sublayers ---------------------------------------------------------------

DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, PSECURITY_DESCRIPTOR sd) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!subLayer) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    SubLayer l;
    DWORD e = ReadDisplay(subLayer->displayData, l.display);
    if (e) return e;
    if (subLayer->flags & ~FWPM_SUBLAYER_FLAG_PERSISTENT) return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
    l.key = IsZero(subLayer->subLayerKey) ? NewGuid() : subLayer->subLayerKey;
    l.flags = subLayer->flags;
    if (subLayer->providerKey) {
        l.hasProvider = true;
        l.provider = *subLayer->providerKey;
    }
    if ((e = ReadBlob(subLayer->providerData, l.data))) return e;
    l.weight = subLayer->weight;
    if ((e = ObjectDescriptor(*s, sd, l.sd))) return e;
    if (s->Dynamic()) l.owner = s->key;
    if (!EngineAllows(*s, FWPM_ACTRL_ADD)) return ERROR_ACCESS_DENIED;
    return WithWritable(*s, [&](Store& store, FilterChanges&) -> DWORD {
        if (store.sublayers.count(l.key)) return static_cast<DWORD>(FWP_E_ALREADY_EXISTS);
        // The provider is looked up under the writer lock, so it cannot be deleted between this
        // check and the adding of the sublayer. Naming it takes the right to link to it, and a
        // persistent sublayer needs a persistent provider, or it would outlast the one it names.
        if (l.hasProvider) {
            auto p = store.providers.find(l.provider);
            if (p == store.providers.end()) return static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND);
            if (!ObjectAllows(*s, p->second.sd, FWPM_ACTRL_ADD_LINK)) return ERROR_ACCESS_DENIED;
            if ((l.flags & FWPM_SUBLAYER_FLAG_PERSISTENT) && !(p->second.flags & FWPM_PROVIDER_FLAG_PERSISTENT))
                return static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH);
        }
        store.sublayers[l.key] = l;
        return ERROR_SUCCESS;
    });
}

DWORD FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return WithWritable(*s, [&](Store& store, FilterChanges&) -> DWORD {
        auto it = store.sublayers.find(*key);
        if (it == store.sublayers.end()) return static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND);
        if (it->second.builtin) return static_cast<DWORD>(FWP_E_BUILTIN_OBJECT);
        if (!DynamicMayChange(*s, it->second.owner)) return static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
        if (!ObjectAllows(*s, it->second.sd, DELETE)) return ERROR_ACCESS_DENIED;
        // Filters refer to their sublayer by key, so it cannot go while one of them still does.
        // The caller has to delete the filters first, which can be done in the same transaction.
        for (const auto& [id, f] : store.filters)
            if (f->body->sublayer == *key) return static_cast<DWORD>(FWP_E_IN_USE);
        store.sublayers.erase(it);
        return ERROR_SUCCESS;
    });
}

DWORD FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer) {
    return GetKeyed(kSubLayers, engineHandle, key, subLayer);
}

DWORD FwpmSubLayerGetSecurityInfoByKey0(HANDLE engineHandle, const GUID* key, SECURITY_INFORMATION securityInfo,
                                        PSID* sidOwner, PSID* sidGroup, PACL* dacl, PACL* sacl,
                                        PSECURITY_DESCRIPTOR* securityDescriptor) {
    return GetKeyedSecurity(kSubLayers, engineHandle, key, securityInfo, sidOwner, sidGroup, dacl, sacl,
                            securityDescriptor);
}

DWORD FwpmSubLayerSetSecurityInfoByKey0(HANDLE engineHandle, const GUID* key, SECURITY_INFORMATION securityInfo,
                                        const SID* sidOwner, const SID* sidGroup, const ACL* dacl, const ACL* sacl) {
    return SetKeyedSecurity(kSubLayers, engineHandle, key, securityInfo, sidOwner, sidGroup, dacl, sacl);
}

// ---- layers ------------------------------------------------------------------

DWORD FwpmLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_LAYER0** layer) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!key || !layer) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    // Layers come from a fixed table and not from the store, so this call needs neither a reading
    // nor a transaction.
    const LayerInfo* info = FindLayer(*key);
    if (!info) return static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND);
    if (!EngineAllows(*s, FWPM_ACTRL_READ)) return ERROR_ACCESS_DENIED;
    auto arena = std::make_unique<Arena>();
    FWPM_LAYER0* out = arena->New<FWPM_LAYER0>();
    out->layerKey = info->key;
    out->displayData.name = arena->String(info->name);
    out->displayData.description = arena->String(info->description);
    out->flags = FWPM_LAYER_FLAG_KERNEL | FWPM_LAYER_FLAG_BUILTIN | FWPM_LAYER_FLAG_CLASSIFY_MOSTLY;
    const auto& fields = Fields();
    out->numFields = static_cast<UINT32>(fields.size());
    // Every layer lists the same fields; what differs is the data type, chosen by whether the
    // layer is for IPv6. The field keys are pointers in the Windows structure, so each gets its
    // own GUID in the arena.
    out->field = arena->New<FWPM_FIELD0>(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        out->field[i].fieldKey = arena->New<GUID>();
        *out->field[i].fieldKey = fields[i].key;
        out->field[i].type = fields[i].type;
        out->field[i].dataType = info->v6 ? fields[i].v6Type : fields[i].v4Type;
    }
    out->defaultSubLayerKey = FWPM_SUBLAYER_UNIVERSAL;
    out->layerId = info->id;
    Hand(out, std::move(arena));
    *layer = out;
    return ERROR_SUCCESS;
}

// ---- filters -----------------------------------------------------------------

DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!filter) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    // The filter holds its key and id, while its content lives in a separate body. That split lets
    // filters that differ in key or id share one body, which RepeatedBody makes use of.
    auto f = std::make_shared<Filter>();
    auto body = std::make_shared<FilterBody>();
    DWORD e = ReadFilter(*filter, f->key, *body);
    if (e) return e;
    DWORD code = 0;
    // Asked after the filter has been read, because the planned failure may be tied to the
    // filter's name.
    if (FilterAddFaultFires(s->engine->Page(), *body, code)) return code;
    const LayerInfo* layer = FindLayer(body->layer);
    if (!layer) return static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND);
    for (const Condition& c : body->conditions)
        if ((e = ValidateCondition(c, *layer))) return e;
    // A filter that names no sublayer goes into the universal one. This has to be settled before
    // linkable looks the sublayer up.
    if (IsZero(body->sublayer)) body->sublayer = FWPM_SUBLAYER_UNIVERSAL;
    if (IsZero(f->key)) f->key = NewGuid();
    body->effectiveWeight = EffectiveWeight(*body);
    if ((e = ObjectDescriptor(*s, sd, body->sd))) return e;
    if (s->Dynamic()) body->owner = s->key;
    if (!EngineAllows(*s, FWPM_ACTRL_ADD)) return ERROR_ACCESS_DENIED;
    // A boot-time filter lives until the engine starts; it cannot also persist.
    if ((body->flags & FWPM_FILTER_FLAG_PERSISTENT) && (body->flags & FWPM_FILTER_FLAG_BOOTTIME))
        return static_cast<DWORD>(FWP_E_INVALID_FLAGS);
    bool lasting = (body->flags & (FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME)) != 0;
    // Checks that the filter may refer to its sublayer and provider in the given store. A
    // persistent or boot-time filter needs both of them to be persistent. A built-in sublayer
    // takes links from anyone who may add filters, so its descriptor is not asked.
    auto linkable = [&](const Store& store) -> DWORD {
        auto sub = store.sublayers.find(body->sublayer);
        if (sub == store.sublayers.end()) return static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND);
        if (body->hasProvider) {
            auto p = store.providers.find(body->provider);
            if (p == store.providers.end()) return static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND);
            if (!ObjectAllows(*s, p->second.sd, FWPM_ACTRL_ADD_LINK)) return ERROR_ACCESS_DENIED;
            if (lasting && !(p->second.flags & FWPM_PROVIDER_FLAG_PERSISTENT))
                return static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH);
        }
        if (!sub->second.builtin && !ObjectAllows(*s, sub->second.sd, FWPM_ACTRL_ADD_LINK))
            return ERROR_ACCESS_DENIED;
        if (lasting && !IsPersistentSubLayer(sub->second)) return static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH);
        return ERROR_SUCCESS;
    };
    return WithWritable(*s, [&](Store& store, FilterChanges& changes) -> DWORD {
        // The key's place is taken by the one search that finds it taken,
        // and given back when the filter cannot be added.
        auto [byKey, newKey] = store.filterIds.Emplace(f->key);
        if (!newKey) return static_cast<DWORD>(FWP_E_ALREADY_EXISTS);
        if (DWORD refused = linkable(store)) {
            // Without this the key would stay reserved with no filter behind it. Inside a
            // transaction the working store lives on, and adding the filter again after creating
            // the missing sublayer would fail as a duplicate.
            store.filterIds.erase(f->key);
            return refused;
        }
        const uint64_t newId = s->engine->NextFilterId(store);
        f->id = newId;
        *byKey = newId;
        // The body is given away here, so linkable, which still reads it, must have run before.
        // From this point the body may be shared with a deleted filter and must not be modified.
        f->body = RepeatedBody(*s, std::move(body));
        store.maxFilterId = std::max(store.maxFilterId, newId);
        if (id) *id = newId;
        // The change record takes its own reference before the next line moves the pointer into
        // the store; the other way round it would record an empty pointer.
        changes.push_back(FilterChange{f, FWPM_CHANGE_ADD});
        store.filters[newId] = std::move(f);
        return ERROR_SUCCESS;
    });
}

namespace {

// Common to deleting by key and by id; the callback does the search. The planned failure is
// counted before the filter is looked up, so a delete of an unknown filter also uses up a step.
DWORD DeleteFilterWhere(HANDLE engineHandle, const std::function<const Filter*(const Store&)>& find) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    SharedPage& page = s->engine->Page();
    DWORD code = 0;
    if (NthFaultFires(page.filterDeleteCode, page.filterDeleteSkip, code)) return code;
    return WithWritable(*s, [&](Store& store, FilterChanges& changes) -> DWORD {
        const Filter* f = find(store);
        if (!f) return static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
        if (!DynamicMayChange(*s, f->body->owner)) return static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
        if (!ObjectAllows(*s, f->body->sd, DELETE)) return ERROR_ACCESS_DENIED;
        // The pointer f was borrowed from the store, so it must not be used after this line.
        DeleteFilter(store, store.filters.find(f->id)->second, changes);
        // Notes where the record just added sits in the list, for RepeatedBody to find the body
        // again. Outside a transaction the list ends with the call, so a position in it would be
        // useless.
        if (s->inTxn) s->deleted.push_back(static_cast<uint32_t>(changes.size() - 1));
        return ERROR_SUCCESS;
    });
}

// Common to reading by key and by id. The callback returns a filter it shares ownership of, and
// its error tells a failed read from a filter that is not there.
DWORD GetFilterWhere(HANDLE engineHandle, const std::function<FilterPtr(const Reading&, DWORD&)>& find,
                     FWPM_FILTER0** filter) {
    SessionRef s(engineHandle);
    if (s.Error()) return s.Error();
    if (!filter) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return WithReading(*s, [&](const Reading& reading) -> DWORD {
        DWORD error = 0;
        FilterPtr f = find(reading, error);
        if (!f) return error ? error : static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
        if (!ObjectAllows(*s, f->body->sd, FWPM_ACTRL_READ)) return ERROR_ACCESS_DENIED;
        auto arena = std::make_unique<Arena>();
        FWPM_FILTER0* out = arena->New<FWPM_FILTER0>();
        WriteFilter(*arena, *f, *out);
        Hand(out, std::move(arena));
        *filter = out;
        return ERROR_SUCCESS;
    });
}

// Gives a borrowed pointer that is valid while the store keeps the filter, or null when the id is
// unknown.
const Filter* ById(const Store& store, UINT64 id) {
    auto it = store.filters.find(id);
    return it == store.filters.end() ? nullptr : it->second.get();
}

}  // namespace

DWORD FwpmFilterDeleteByKey0(HANDLE engineHandle, const GUID* key) {
    // Checked before the handle, because the search dereferences the key. A call with both a null
    // key and a bad handle therefore reports the null pointer.
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return DeleteFilterWhere(engineHandle, [&](const Store& store) { return store.FindFilter(*key); });
}

DWORD FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id) {
    return DeleteFilterWhere(engineHandle, [&](const Store& store) { return ById(store, id); });
}

DWORD FwpmFilterGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_FILTER0** filter) {
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return GetFilterWhere(
        engineHandle, [&](const Reading& reading, DWORD& error) { return reading.FilterByKey(*key, error); },
        filter);
}

DWORD FwpmFilterGetById0(HANDLE engineHandle, UINT64 id, FWPM_FILTER0** filter) {
    return GetFilterWhere(
        engineHandle, [&](const Reading& reading, DWORD& error) { return reading.FilterById(id, error); }, filter);
}

DWORD FwpmFilterGetSecurityInfoByKey0(HANDLE engineHandle, const GUID* key, SECURITY_INFORMATION securityInfo,
                                      PSID* sidOwner, PSID* sidGroup, PACL* dacl, PACL* sacl,
                                      PSECURITY_DESCRIPTOR* securityDescriptor) {
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    return GetSecurity(
        engineHandle,
        [&](const Reading& reading, const SharedBytes*& sd, FilterPtr& keep) -> DWORD {
            DWORD error = 0;
            // Stored in the caller's keep and not in a local variable: sd points into this filter,
            // which must stay alive until GetSecurity has copied the bytes.
            keep = reading.FilterByKey(*key, error);
            if (!keep) return error ? error : static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND);
            sd = &keep->body->sd;
            return ERROR_SUCCESS;
        },
        securityInfo, sidOwner, sidGroup, dacl, sacl, securityDescriptor);
}

DWORD FwpmFilterSetSecurityInfoByKey0(HANDLE engineHandle, const GUID* key, SECURITY_INFORMATION securityInfo,
                                      const SID* sidOwner, const SID* sidGroup, const ACL* dacl, const ACL* sacl) {
    if (!key) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    // Lives outside the call because two callbacks share it: the first fills it with the copy, and
    // the second puts that copy in the store once the descriptor has changed. If the change is
    // refused or makes no difference, the copy is dropped and the store keeps the old filter.
    FilterSdEdit edit;
    DWORD e = SetSecurity(
        engineHandle,
        [&](Store& store, SharedBytes*& sd, GUID& owner) -> DWORD { return FindFilterSd(store, *key, sd, owner, edit); },
        securityInfo, sidOwner, sidGroup, dacl, sacl, [&edit] { *edit.slot = edit.copy; });
    return e;
}
