// The in-window editor of one rule: a new rule, or a copy of one of the
// configuration's rules, checked field by field on every frame and handed to
// App::SaveRule when the user saves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shared/config.h"
#include "ui/foundation/surface.h"

class App;

// The editor for the rule at the index of the App's configuration, or for a
// new rule when the index lies outside the list.
std::unique_ptr<Dialog> MakeRuleEditor(App& app, int32_t index);

// The checks of the editor's fields, each a translated message for its
// field (empty when the field is fine).
struct RuleFormChecks {
    std::wstring name, protocol, remote, remotePorts, localPorts, app;
    int32_t protocolNumber = 0;  // of the "Other" choice, when valid
    std::wstring appSpec;        // normalised, when the application is given and valid
    // No name yet: saving is off, though a fresh form does not say so.
    bool nameMissing = false;
    bool Ok() const {
        return !nameMissing && name.empty() && protocol.empty() && remote.empty() && remotePorts.empty() && localPorts.empty() &&
               app.empty();
    }
};

// What the user typed, as the checks see it.
struct RuleForm {
    std::wstring name, remote, remotePorts, localPorts, app, protocolText;
    int protocolChoice = 0;  // 0 any, 1 TCP, 2 UDP, 3 ICMP, 4 ICMPv6, 5 other
    bool nameTouched = false;
};

class AppPathCheck;
// With `appCheck`, the application's path is checked through it (again only
// when its text changed).
RuleFormChecks CheckRuleForm(const RuleForm& form, AppPathCheck* appCheck = nullptr);
// The protocol choice for a stored protocol number (5 for any other number).
int ProtocolChoiceOf(int32_t protocol);
