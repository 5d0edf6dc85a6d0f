// The service's status as the user interface reads it from a "status" reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win.h"
#include "shared/json.h"
#include "ui/app/service_view.h"

// Every member by its rule: a missing member or one of the wrong kind leaves
// the field at its initial value; "update" is read only when it is an object.
ServiceStatus StatusFromJson(const Json& reply);

// The update states in which something runs: checking, downloading,
// verifying and installing (exactly so written).
bool IsUpdateBusy(const std::wstring& state);

// The one status the window tells wherever it tells one: the overview's
// card, the sidebar's card, the tray's tip, the pages' notices and empty
// states, and whether the controls that change the configuration work.
enum class Standing : uint8_t {
    Connecting,
    NotRunning,
    AccessDenied,
    CannotConnect,
    ConfigUnreadable,  // the service runs; its configuration did not read
    Emergency,         // the service blocks everything: it found no usable configuration
    ProtectionOff,
    Protected,
};

// What the user can do about a state, offered where the state is told.
enum class Remedy : uint8_t { None, TurnOn, RestoreFromBackup, StartService };

enum class Tone : uint8_t { Quiet, Good, Warning, Bad };

struct StatusTold {
    Standing standing = Standing::Connecting;
    Tone tone = Tone::Quiet;
    Remedy remedy = Remedy::None;
    const wchar_t* title = L"";  // "Protected"
    const wchar_t* line = L"";   // the sidebar card's second line; empty for Protected, which counts
    const wchar_t* text = L"";   // the overview's sentence
    // A text from outside (the connection's error, the reader's reason),
    // shown under the sentence, never as it.
    std::wstring_view detail;
    // Changes to the configuration can be asked for.
    bool canChange = false;
    // The remedy's button works now.
    bool remedyEnabled = false;
};

Standing StandingOf(const ServiceView& view);
// The text of an empty list that has no configuration to show: why not.
const wchar_t* NoDataText(const StatusTold& status);
// Texts translated into the current language; detail refers into the view.
StatusTold StatusOf(const ServiceView& view);

// A start of the service asked from the window has ended: wParam is the
// Windows error, 0 when it started.
constexpr UINT kMsgServiceStartResult = WM_APP + 7;
// Asks the service manager to start BrackmoorSvc, away from the window's
// thread (it may wait for the service's first report); the answer comes to
// the window as kMsgServiceStartResult. Nothing while a start is pending.
void StartServiceFromWindow(HWND window);
bool ServiceStartPending();
void ServiceStartEnded();
