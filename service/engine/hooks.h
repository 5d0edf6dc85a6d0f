// What the engine shares with the service around it: the configuration in
// force with its lock and status texts, the stop flag and the wake event, and
// the calls into parts of the service that the engine does not link (the
// service host sets them once at start, before any thread uses them; an
// unset call contributes nothing). Calls the engine answers itself default
// to the engine's own functions, so it is right without the host.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/config.h"
#include "service/engine/netevents.h"
#include "service/engine/resolution_key.h"

// ---- the configuration in force ------------------------------------------

// First lock of the service; recursive. Guards ActiveConfig and the four
// status texts.
std::recursive_mutex& ConfigLock();
Config& ActiveConfig();
// How many changes of ActiveConfig have begun. Every change calls
// BeginConfigChange under ConfigLock before it touches the configuration,
// an apply of it included (the resolution records into it); read without
// the lock, the count tells a look at the configuration taken before a
// change began, without a copy to compare it with.
uint64_t ConfigChangesBegun();
void BeginConfigChange();
// Status texts reported as "last_error", "fallback", "fallback_cause" and
// "fallback_from".
std::wstring& LastError();
std::wstring& Fallback();
std::wstring& FallbackCause();
std::wstring& FallbackFrom();

// Set first by the stop sequence: applies, changed-file blocks and pipe
// commands refuse work once it is set.
extern std::atomic<bool> ServiceStopping;
// Auto-reset event that wakes the main loop; null until the program made it.
extern std::atomic<HANDLE> WakeEvent;

// ---- calls into the service host and later engine parts -------------------

struct ServiceHooks {
    // Appends the block rules of the switched-on blocklists, the user's own
    // list and the service's own download rule.
    std::function<void(const Config& config, std::vector<Rule>& rules)> BlocklistRules;
    // Appends the rule for update downloads while updates need it.
    std::function<void(const Config& config, std::vector<Rule>& rules)> AddUpdateRule;
    // The rules of the enabled modules; appends its warnings and its items of
    // the resolution key.
    std::function<std::vector<Rule>(const Config& config, std::vector<std::wstring>& warnings, ResolutionKey& key)>
        BuildModuleRules;
    // The program file of a built-in module by its exact id; empty for none.
    std::function<std::wstring(const std::wstring& id)> BuiltinModulePath;
    // Writes ActiveConfig to config.json (the caller holds ConfigLock).
    std::function<void()> SaveActiveConfig;
    // Publishes {"type":<name>} to the user interface's event streams.
    std::function<void(const char* name)> NotifyUi;
    // Queues one compact JSON event text for every event stream.
    std::function<void(const std::string& text)> PublishEvent;
    // Switches the recording of allowed connections on or off.
    std::function<void(bool on)> SetAllowedConnectionLogging = ::SetAllowedConnectionLogging;
    // Called with TrackLock held after the tracking set changed: with logging
    // off every recorded allowed connection goes; with logging on but not
    // tracking everything, those not recorded for a tracked rule go.
    std::function<void(bool logging, bool trackAll)> TrimAllowedConnections = ::TrimAllowedConnections;
};
ServiceHooks& Hooks();
