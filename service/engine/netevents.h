// Net events: a second, dynamic WFP session that subscribes to the engine's
// reports of dropped and allowed connections. Drops by the service's own
// filters become blocked-event records; allowed connections, while their
// logging is on, are counted in AllowedConns.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/win.h"
#include "shared/events.h"

constexpr size_t kAllowedConnsLimit = 5000;

// The net-event session and its subscription; null while none.
extern std::atomic<HANDLE> EventsEngine;
extern std::atomic<HANDLE> EventsSubscription;
// True while the classify-allow keyword is switched on.
extern std::atomic<bool> AllowedLoggingOn;
// Layer ids of ALE connect v4, v6 and receive/accept v4, v6; 0 until read.
extern std::atomic<UINT16> AleLayerIds[4];
// Callbacks received ("net_events") and drops by own filters ("net_drops").
extern std::atomic<uint64_t> NetEventCount;
extern std::atomic<uint64_t> NetDropCount;

// Connection key -> recorded allowed connection; guarded by TrackLock.
std::unordered_map<std::wstring, AllowedConn>& AllowedConns();

// Opens the session and subscribes; every outcome goes to the service log.
// Called once by the start sequence after the configuration was applied.
void StartNetEvents();
// Ends the subscription and closes the session.
void StopNetEvents();
// Sets one engine option to a 32-bit value through a short session of its
// own; the Win32/WFP error code.
DWORD SetEngineOption(FWPM_ENGINE_OPTION option, UINT32 value);
// Switches classify-allow events on or off; nothing while the session is
// closed. What Hooks().SetAllowedConnectionLogging calls unless replaced.
void SetAllowedConnectionLogging(bool on);
// With TrackLock held, after the tracking set changed: logging off empties
// AllowedConns; logging on without tracking everything keeps only the
// connections recorded for a rule. What Hooks().TrimAllowedConnections
// calls unless replaced.
void TrimAllowedConnections(bool logging, bool trackAll);

// The subscription callbacks (context unused).
void CALLBACK OnNetEvent5(void* context, const FWPM_NET_EVENT5* event);
void CALLBACK OnNetEvent1(void* context, const FWPM_NET_EVENT1* event);
