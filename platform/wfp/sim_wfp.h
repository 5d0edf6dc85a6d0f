// The simulated filtering engine seen from outside Windows: what tests and
// the winsim tool use to run connections through the filters, to switch
// faults on and to act as a party with full control of the machine.
// Internal to the platform layer, its tests and its tool.
//
// The engine is shared by every process started against one machine folder
// (see wfp_internal.h for how), and so are the fault switches below.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/wfp/win_fwp.h"

namespace winsim::wfp {

// Codes callers see when a fault below fires, unless a test names its own.
inline constexpr DWORD kEngineNotRunning = 0x000006D9;   // EPT_S_NOT_REGISTERED: no engine to talk to
inline constexpr DWORD kServerUnavailable = 0x000006BA;  // RPC_S_SERVER_UNAVAILABLE: the session is gone
inline constexpr DWORD kProcedureMissing = 0x000006D1;   // RPC_S_PROCNUM_OUT_OF_RANGE: no such call

// ---- fault switches of the machine -----------------------------------------
// `times` is how many calls fail; -1 fails every call until cleared.
void FailEngineOpen(DWORD code = kEngineNotRunning, int times = -1);
void FailTransactionBegin(DWORD code = static_cast<DWORD>(FWP_E_TIMEOUT), int times = 1);
void FailTransactionCommit(DWORD code = static_cast<DWORD>(FWP_E_TXN_ABORTED), int times = 1);
// The `nth` FwpmFilterAdd0 from now whose display name contains
// `nameContains` (any when empty) fails once with `code`.
void FailFilterAdd(DWORD code = static_cast<DWORD>(FWP_E_INVALID_PARAMETER), int nth = 1,
                   const std::wstring& nameContains = L"");
// The `nth` FwpmFilterCreateEnumHandle0 from now fails once with `code`.
void FailFilterEnum(DWORD code = kServerUnavailable, int nth = 1);
// The `nth` filter deletion from now fails once with `code`; the filter stays.
void FailFilterDelete(DWORD code = ERROR_ACCESS_DENIED, int nth = 1);
void FailFilterSubscription(DWORD code = static_cast<DWORD>(FWP_E_NOTIFICATION_DROPPED), int times = -1);
// FwpmNetEventSubscribe4 fails as on a system that lacks it; 0 gives it back.
void SetNetEventSubscribe4Missing(DWORD code = kProcedureMissing);
// FwpmNetEventSubscribe4 and FwpmNetEventSubscribe0 fail; each call counts.
void FailNetEventSubscribe(DWORD code = kServerUnavailable, int times = -1);
// FwpmEngineSetOption0 fails (after its session was opened); the option stays.
void FailEngineSetOption(DWORD code = ERROR_ACCESS_DENIED, int times = -1);
// Every session open now, in any process, fails its later calls with `code`
// (a lost connection to the engine); sessions opened afterwards work.
void LoseSessions(DWORD code = kServerUnavailable);
// Only this session (of this process) is lost.
void LoseSession(HANDLE engineHandle, DWORD code = kServerUnavailable);
void ClearFaults();

// ---- a connection through the filters -------------------------------------

struct Connection {
    bool inbound = false;
    // The program's file ("C:\Apps\a.exe"); "System" for the kernel; empty
    // for traffic without a program. A missing file is named by its path.
    std::wstring program;
    // The user of the connecting token (the current identity when empty) and
    // further groups of that token, such as a service's SID.
    std::optional<Identity> user;
    std::vector<std::wstring> groups;
    std::wstring packageSid;  // app container SID; none when empty
    bool loopback = false;    // also set when the remote address is a loopback address
    uint8_t protocol = 6;
    // IPv4 or IPv6 text; the remote address decides the IP version. A missing
    // local address is the machine's own on that network.
    std::wstring localAddress, remoteAddress;
    uint16_t localPort = 0, remotePort = 0;
    // Before the engine runs, at boot: only boot-time filters apply.
    bool bootTime = false;
};

struct Verdict {
    DWORD error = 0;  // the connection could not be described (an address, a package SID)
    bool permitted = true;
    uint64_t filterId = 0;  // the deciding filter; 0 when no filter matched
    GUID filterKey{};
    std::wstring filterName;
    GUID layerKey{};
    uint16_t layerId = 0;
    bool eventEmitted = false;  // a net event was delivered to the machine's subscribers
};

// Runs the connection through the committed filters as the engine
// arbitrates them, and reports it as a net event while the engine collects
// them (drops always, allowed connections when the keywords ask for them).
Verdict Classify(const Connection& connection);

// ---- the engine's state file -----------------------------------------------

// How often this process wrote the engine's committed state, and how many
// bytes in all.
struct StoreWriteStats {
    uint64_t writes = 0;
    uint64_t bytes = 0;
};
StoreWriteStats StoreWrites();
// How often this process read the engine's state files, and how many bytes:
// the reads that take in the state or a view of it, not the records a view
// reads again for a call.
struct StoreReadStats {
    uint64_t reads = 0;
    uint64_t bytes = 0;
};
StoreReadStats StoreReads();
// A process lets go of its copy of the committed state once it has not used
// it for this long (half a second unless set), and reads what it needs again
// at its next call; 0 keeps it for ever.
void ReleaseCommittedStateAfter(uint32_t idleMs);
// For benchmarks of the engine's callers: this process keeps the committed
// state in memory only, so its cost is not counted. Other processes no
// longer see what it commits; a test never uses it.
void KeepStoreInMemory(bool on);

// ---- the machine ---------------------------------------------------------

// Windows starts again: only persistent and boot-time objects remain, and
// every session open before is lost.
bool Reboot(std::string* error = nullptr);

// An outside party with full control of the engine (below its access
// checks) changes a sublayer's weight.
DWORD TamperSubLayerWeight(const GUID& key, UINT16 weight);

}  // namespace winsim::wfp
