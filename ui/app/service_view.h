// The user interface's mirror of the service: the connection, the last
// status, the configuration copy, the activity log, the banner and the
// logon task's state. Data only; the requests and replies that fill it
// live with the service's requests and events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/config.h"
#include "shared/events.h"

// The state of one blocklist in a status reply.
struct BlocklistStatus {
    std::wstring id;
    std::wstring source;  // where the loaded list came from
    std::wstring error;   // the last failure, empty when none
    int64_t entries = 0;  // networks in the list
    int64_t updated = 0;  // FILETIME of the stored list

    bool operator==(const BlocklistStatus&) const = default;
};

// The update part of a status reply.
struct UpdateInfo {
    std::wstring state;  // "idle", "checking", "available", "downloading", "verifying", "installing", "error"
    std::wstring error;
    std::wstring channel;
    bool auto_ = true;  // "auto" (a keyword of the language)
    int64_t last_check = 0;  // FILETIME of the last completed check
    int32_t progress = 0;
    bool hasLatest = false;
    struct Latest {
        std::wstring version;
        std::wstring date;
        std::wstring notes_sk;
        std::wstring notes_en;
        int32_t build = 0;
        int64_t size = 0;  // bytes
    } latest;
    struct LastInstall {
        std::wstring version;
        std::wstring result;
        std::wstring detail;
        int64_t time = 0;  // FILETIME
    } last_install;
};

// One parsed "status" reply.
struct ServiceStatus {
    std::wstring version;
    std::wstring build;
    bool enabled = false;
    int32_t filters = 0;
    bool boot_filter = false;
    std::wstring last_error;
    std::wstring fallback;
    std::wstring fallback_cause;
    std::wstring fallback_from;
    std::vector<std::wstring> warnings;
    std::vector<std::wstring> changed_apps;
    std::vector<BlocklistStatus> blocklists;
    bool blocklists_busy = false;
    bool hasUpdate = false;
    UpdateInfo update;
};

// Connection states.
constexpr int32_t kConnConnecting = 0;
constexpr int32_t kConnConnected = 1;
constexpr int32_t kConnNotRunning = 2;
constexpr int32_t kConnAccessDenied = 3;
constexpr int32_t kConnError = 4;

// Banner kinds, the severities of the info bar that draws them.
constexpr uint32_t kBannerInfo = 0;
constexpr uint32_t kBannerSuccess = 1;
constexpr uint32_t kBannerWarning = 2;
constexpr uint32_t kBannerError = 3;

struct ServiceView {
    int32_t connState = kConnConnecting;
    std::wstring connError;  // of the last lost connection
    bool statusKnown = false;
    ServiceStatus status;
    bool haveConfig = false;  // a configuration has come from the service
    Config config;            // switches at their defaults, every list and text empty
    // Why the last configuration the service sent did not read; empty once
    // one did. While connected without a copy this tells a running service
    // whose configuration is unreadable from one that does not run.
    std::wstring configError;
    uint32_t configRevision = 0;
    bool logLoaded = false;
    std::vector<BlockedEvent> log;  // oldest first
    uint32_t blockedCounter = 0;
    bool applyBusy = false;  // a "set_config" is in flight
    // The in-window banner.
    bool bannerVisible = false;
    uint32_t bannerKind = kBannerInfo;
    std::wstring bannerTitle;
    std::wstring bannerText;
    uint64_t bannerTime = 0;  // GetTickCount64 when shown
    bool bannerAutoHide = false;
    // The logon task: -1 not yet asked, 0 not registered, 1 registered.
    int32_t autostartState = -1;
    bool autostartBusy = false;

    ServiceView();

    // Connected, and the service's configuration did not read, so there is
    // no copy to show: to be shown as such, not as a service that is away.
    bool ConfigUnreadable() const { return connState == kConnConnected && !haveConfig && !configError.empty(); }
};

// The copy's value before the service sent one: the switches at their
// defaults, every list and text empty. A configuration read from the service
// starts from it.
Config InitialConfigCopy();

// The activity log keeps at most this many records, the newest.
constexpr size_t kLogLimit = 2000;
