// The setup wizard's configuration: the answers applied to a copy of the
// configuration the program holds.
#include <algorithm>

#include "shared/appspec.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/dialogs/wizard.h"
#include "ui/foundation/app_rules.h"
#include "ui/foundation/rule_helpers.h"

namespace {

// The variable stays unexpanded in the string. The same text serves as the app of the Remote
// Desktop rule and as the path allowed when the Windows answer is 1.
constexpr const wchar_t* kSvchost = L"%SystemRoot%\\System32\\svchost.exe";
// This name is the rule's key: switching it off, finding an existing one and naming a new one all
// compare against it. If the text changes, rules saved under the old name are no longer found.
constexpr const wchar_t* kRemoteDesktop = L"Remote Desktop (local network)";

// The one rule the wizard makes itself: Remote Desktop into svchost from
// the private and link-local networks only.
Rule RemoteDesktopRule() {
    Rule r;
    r.name = kRemoteDesktop;
    r.enabled = true;
    r.action = true;
    r.direction = kDirectionIn;
    r.protocol = 6;
    r.remote = L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fe80::/10, fc00::/7";
    r.local_ports = L"3389";
    r.app = kSvchost;
    return r;
}

// Sets the first rule of exactly that name; never adds one.
void SetRule(Config& c, const wchar_t* name, bool on) { SetRuleEnabled(c, name, on, false); }
// The last argument is the difference from SetRule: a rule that is missing from the configuration
// is added instead of being skipped.
void SetOrAddRule(Config& c, const wchar_t* name, bool on) { SetRuleEnabled(c, name, on, true); }

}  // namespace

// Entries that block the service stay, since e.action must be true for removal. The path is tested
// for being a service spec before a name is taken from it.
void RemoveUpdateServiceEntries(Config& config, const std::wstring& serviceName) {
    auto& apps = config.apps;
    apps.erase(std::remove_if(apps.begin(), apps.end(),
                              [&](const AppEntry& e) {
                                  return e.action && IsServiceSpec(e.path) &&
                                         EqualsNoCase(ServiceNameOf(e.path), serviceName);
                              }),
               apps.end());
}

void RemoveWizardBlocklists(Config& config) {
    auto& lists = config.blocklists;
    lists.erase(std::remove_if(lists.begin(), lists.end(),
                               [](const std::wstring& id) {
                                   return EqualsNoCase(id, L"drop") || EqualsNoCase(id, L"telemetry");
                               }),
                lists.end());
}

// Entries in state 1 are skipped even when ticked. With A (selected, state 0), B (selected, state
// 1) and C (selected, state 2) the result is "A, C"; with nothing to add it is empty.
std::wstring JoinSelectedNames(const std::vector<FoundApp>& list) {
    std::wstring out;
    for (const FoundApp& f : list) {
        if (!f.selected || f.state == 1) continue;
        if (!out.empty()) out += L", ";
        out += f.name;
    }
    return out;
}

// All edits go to the copy c, while lookup keeps answering from start, so it does not see entries
// added earlier in this function.
Config BuildSetupConfig(const SetupAnswers& a, const Config& start, const AppLookup& lookup) {
    Config c = start;
    const bool drives = a.drives != 1;
    const bool devices = a.devices != 1;

    SetOrAddRule(c, L"Windows kernel - local network", drives);
    SetRule(c, L"Network drives (SMB, local network only)", drives);
    // DNS is switched on here or below for Windows, but no answer switches it off; otherwise it
    // stays as start had it.
    if (drives) SetOrAddRule(c, L"DNS (Windows DNS Client)", true);
    SetOrAddRule(c, L"Windows services - local network", devices);
    // Both name resolution rules serve drives and devices alike, so one yes is enough: drives 1
    // with devices 0 keeps them on, and 1 with 1 turns them off.
    SetRule(c, L"LLMNR (local name resolution)", drives || devices);
    SetRule(c, L"mDNS (local name resolution)", drives || devices);

    const bool windowsOnline = a.windows == 0 || a.windows == 1;
    if (windowsOnline) {
        SetOrAddRule(c, L"DNS (Windows DNS Client)", true);
        SetOrAddRule(c, L"NTP (Windows Time)", true);
    }
    SetOrAddRule(c, L"Windows downloads for the signed-in user", a.windows != 2 && a.storeAllowed);

    if (a.windows == 1) {
        SetAppAllowed(lookup, c, kSvchost, true);
    } else if (a.windows == 0) {
        for (const UpdateService& s : a.updateServices) SetAppAllowed(lookup, c, MakeServiceSpec(s.name), true);
    }
    if (windowsOnline) {
        for (const std::wstring& p : FindUpdateWorkerPaths()) SetAppAllowed(lookup, c, p, true);
        // The Defender answer is passed on as it is, so a no is written too, not just left out.
        // When Windows stays offline these entries are not touched.
        SetAppAllowed(lookup, c, FindDefenderEngine(), a.defenderAllowed);
        for (const std::wstring& p : FindDefenderCoreService()) SetAppAllowed(lookup, c, p, a.defenderAllowed);
    } else {
        SetRule(c, L"Windows Update (web access for Windows services)", false);
        for (const UpdateService& s : UpdateServiceTable()) RemoveUpdateServiceEntries(c, s.name);
    }

    for (const std::vector<FoundApp>* list : {&a.browsers, &a.apps})
        for (const FoundApp& f : *list)
            if (f.selected && f.state != 1)
                for (const std::wstring& p : f.paths) SetAppAllowed(lookup, c, p, true);

    if (a.remoteDesktop != 1) {
        SetRule(c, kRemoteDesktop, false);
    } else {
        // An existing rule is merely enabled, which keeps its ports and networks as they are; the
        // built-in one is added when no rule has the name.
        auto it = std::find_if(c.rules.begin(), c.rules.end(), [](const Rule& r) { return r.name == kRemoteDesktop; });
        if (it != c.rules.end())
            it->enabled = true;
        else
            c.rules.push_back(RemoteDesktopRule());
    }

    c.notifications = a.unknownPrograms == 0;
    // With notifications off, notify_system keeps its value from start.
    if (c.notifications) c.notify_system = a.askWindows;
    // Removing before adding prevents a second "drop": from "DROP", "telemetry" and "x" with the
    // list wanted comes "x", "drop".
    RemoveWizardBlocklists(c);
    if (a.dropList) c.blocklists.push_back(L"drop");
    c.updates_auto_check = a.updateCheck;
    return c;
}

Config SetupWizard::BuildConfig(App& app) const {
    // A reference to the App's configuration, not a copy. It is read for the starting values and
    // for the lookup, and the result is returned without being stored.
    const Config& start = app.view.config;
    return BuildSetupConfig(a, start, LookupIn(start));
}
