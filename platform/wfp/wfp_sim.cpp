// Fault switches, reboot and tampering of the simulated engine.
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"

namespace winsim::wfp {
namespace {

// Arms simulated failures and changes the engine's state from outside an ordinary transaction.
// Fault settings go into the engine's shared page, a file mapping that other processes under the
// same machine root can map too. The restart and the weight change work on the stored state
// instead: take the writer lock, read what the files hold, edit a copy, publish it, unlock.
// Wherever a code travels with other settings, it is stored so that a reader cannot pair it with
// half-written ones.
void SetFault(Fault& f, DWORD code, int times) {
    f.remaining.store(times);
    // Stored last, so the count is already in place when the code appears.
    f.code.store(code);
}

}  // namespace

void FailEngineOpen(DWORD code, int times) { SetFault(Engine::Current().Page().engineOpen, code, times); }
void FailTransactionBegin(DWORD code, int times) { SetFault(Engine::Current().Page().begin, code, times); }
void FailTransactionCommit(DWORD code, int times) { SetFault(Engine::Current().Page().commit, code, times); }
void FailFilterSubscription(DWORD code, int times) { SetFault(Engine::Current().Page().subscribe, code, times); }

void FailFilterAdd(DWORD code, int nth, const std::wstring& nameContains) {
    SharedPage& page = Engine::Current().Page();
    // Zero disarms the switch while its name and count are rewritten; the code goes back in last.
    page.filterAddCode.store(0);
    // At most 255 units are kept: a name of 300 characters is matched by its first 255 only.
    size_t n = std::min<size_t>(nameContains.size(), 255);
    for (size_t i = 0; i < n; ++i) page.filterAddName[i] = static_cast<char16_t>(nameContains[i]);
    page.filterAddNameLength.store(static_cast<uint32_t>(n));
    // nth counts from 1; 0 and negative values become 1.
    page.filterAddSkip.store(nth < 1 ? 1 : nth);
    page.filterAddCode.store(code);
}

void FailFilterEnum(DWORD code, int nth) {
    SharedPage& page = Engine::Current().Page();
    page.filterEnumCode.store(0);
    page.filterEnumSkip.store(nth < 1 ? 1 : nth);
    page.filterEnumCode.store(code);
}

void FailFilterDelete(DWORD code, int nth) {
    SharedPage& page = Engine::Current().Page();
    page.filterDeleteCode.store(0);
    page.filterDeleteSkip.store(nth < 1 ? 1 : nth);
    page.filterDeleteCode.store(code);
}

// Has no count, so it stays in force until set again or cleared by ClearFaults.
void SetNetEventSubscribe4Missing(DWORD code) { Engine::Current().Page().netEventSubscribe4Missing.store(code); }
void FailNetEventSubscribe(DWORD code, int times) { SetFault(Engine::Current().Page().netEventSubscribe, code, times); }
void FailEngineSetOption(DWORD code, int times) { SetFault(Engine::Current().Page().setOption, code, times); }

void LoseSessions(DWORD code) {
    SharedPage& page = Engine::Current().Page();
    // The code goes in before the epoch moves, so whoever sees the new epoch finds the code that
    // belongs to it.
    page.lostCode.store(code);
    page.sessionEpoch.fetch_add(1);
}

void LoseSession(HANDLE engineHandle, DWORD code) {
    // Marks one session only, through its handle; a code of 0 becomes kServerUnavailable, so the
    // session still counts as lost.
    if (auto s = ObjectAs<Session>(engineHandle)) s->lostCode = code ? code : kServerUnavailable;
}

// Leaves lostCode and sessionEpoch alone: sessions already lost are not revived.
void ClearFaults() {
    SharedPage& page = Engine::Current().Page();
    for (Fault* f : {&page.engineOpen, &page.begin, &page.commit, &page.subscribe, &page.netEventSubscribe,
                     &page.setOption})
        SetFault(*f, 0, 0);
    page.filterAddCode.store(0);
    page.filterEnumCode.store(0);
    page.filterDeleteCode.store(0);
    page.netEventSubscribe4Missing.store(0);
}

bool Reboot(std::string* error) {
    Engine& engine = Engine::Current();
    DWORD e = 0;
    // A transaction still open after half a minute would not survive the
    // restart either, but its process is alive here: report it instead.
    int fd = engine.LockWriter(30000, e);
    if (fd < 0) {
        if (error) *error = "a transaction of a running program holds the engine";
        return false;
    }
    // Read under the lock and with exact set, so the edit builds on the files' latest commit, even
    // one whose writer died before announcing it.
    std::shared_ptr<const Store> base = engine.Committed(&e, true);
    if (!base) {
        engine.UnlockWriter(fd);
        if (error) *error = "the engine's state file cannot be read";
        return false;
    }
    // A copy, because base may be shared and Publish compares the two to log only what changed.
    Store store = *base;
    for (auto it = store.filters.begin(); it != store.filters.end();) {
        const FilterBody& f = *it->second->body;
        // Both halves must hold: a persistent filter with a nonzero owner still goes, and so does
        // an ownerless one with neither flag.
        bool lasting = (f.flags & (FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME)) && IsZero(f.owner);
        if (lasting) {
            ++it;
        } else {
            // Must come before the erase below, which invalidates the iterator the key is read
            // through; both tables have to lose the filter together.
            store.filterIds.erase(it->second->key);
            it = store.filters.erase(it);
        }
    }
    for (auto it = store.sublayers.begin(); it != store.sublayers.end();) {
        const SubLayer& s = it->second;
        bool lasting = s.builtin || ((s.flags & FWPM_SUBLAYER_FLAG_PERSISTENT) && IsZero(s.owner));
        it = lasting ? std::next(it) : store.sublayers.erase(it);
    }
    for (auto it = store.providers.begin(); it != store.providers.end();) {
        const Provider& p = it->second;
        bool lasting = (p.flags & FWPM_PROVIDER_FLAG_PERSISTENT) && IsZero(p.owner);
        it = lasting ? std::next(it) : store.providers.erase(it);
    }
    // No process outlives the restart, so nobody hears of these deletions.
    e = engine.Publish(*base, store, {});
    // Still under the writer lock, so no other writer gets in between the new state and the loss
    // of the sessions.
    LoseSessions(kServerUnavailable);
    engine.UnlockWriter(fd);
    if (e && error) *error = "the engine's state cannot be written";
    return e == ERROR_SUCCESS;
}

DWORD TamperSubLayerWeight(const GUID& key, UINT16 weight) {
    Engine& engine = Engine::Current();
    DWORD e = 0;
    int fd = engine.LockWriter(30000, e);
    if (fd < 0) return e;
    std::shared_ptr<const Store> base = engine.Committed(&e, true);
    if (base) {
        Store store = *base;
        auto it = store.sublayers.find(key);
        if (it == store.sublayers.end()) {
            e = static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND);
        } else {
            it->second.weight = weight;
            e = engine.Publish(*base, store, {});
        }
    }
    // Reached after a failed read or a missing sublayer too; e then carries that error to the
    // caller.
    engine.UnlockWriter(fd);
    return e;
}

}  // namespace winsim::wfp
