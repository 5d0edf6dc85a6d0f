// The product's names and the process-wide state that the parts of the
// service share; it depends on nothing else of the service.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win.h"

// ---- product and registration -----------------------------------------------

inline constexpr const wchar_t* kProductVersion = L"1.2.2";
inline constexpr const wchar_t* kBuildNumber = L"48";
inline constexpr const wchar_t* kServiceName = L"BrackmoorSvc";
inline constexpr const wchar_t* kServiceDisplayName = L"Brackmoor Firewall";
inline constexpr const wchar_t* kServiceDescription =
    L"Brackmoor strict whitelist firewall. Blocks all inbound and outbound network traffic except explicitly "
    L"allowed applications and rules.";

// ---- process-wide state -----------------------------------------------------

// Manual reset; ends ServiceMainLoop. Made by ServiceMain or the console mode.
extern std::atomic<HANDLE> StopEvent;
// Manual reset; set by the console mode once its stop has finished (or its
// start failed). Made by the console mode only.
extern std::atomic<HANDLE> ConsoleStopped;
// GetTickCount64 when the program started, and of the last health line.
extern std::atomic<uint64_t> ProcessStartTick;
extern std::atomic<uint64_t> LastHealthTick;
// How often a pass found the WFP objects changed from outside.
extern std::atomic<uint32_t> TamperRestoreCount;
// The IP-interface change registration; null when none.
extern std::atomic<HANDLE> IpChangeHandle;

// Update bookkeeping that the start sequence initialises for the update
// schedule: the tick of the start, the delay of the first check (10 to 15
// minutes) and the FILETIME of the last check (0: never).
extern std::atomic<uint64_t> ServiceStartTick;
extern std::atomic<uint64_t> FirstCheckDelay;
extern std::atomic<int64_t> LastCheckTime;
// Set by the update state when the user interface should read it again.
extern std::atomic<bool> UpdateStatusChanged;
// The update workers want their download rule; an apply has added it.
extern std::atomic<bool> UpdateRuleRequested;
extern std::atomic<bool> UpdateRuleActive;
