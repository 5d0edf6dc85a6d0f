// The Windows Defender Firewall of the simulated machine: its policy rule
// store and the filters its service keeps in the engine. Internal to the
// platform layer, its tests and its tool (and the firewall policy objects
// that will read and write the same store).
//
// The store is one UTF-8 text file, <machine>/machine/firewall/rules.txt, one
// rule per line; empty lines and lines starting with '#' are ignored. A rule
// is seven fields separated by tabs:
//   name       the rule's name (no tab or line break)
//   direction  "in" or "out"
//   action     "allow" or "block"
//   enabled    "yes" or "no"
//   protocol   "any", "tcp", "udp" or an IP protocol number
//   ports      the local ports: "any", or a comma list of ports and ranges
//              ("80,8000-8080")
//   program    "any", or the program's Windows path ("C:\Apps\a.exe")
// and optionally four more, all or none (a rule of the policy objects):
//   grouping   the rule's group; "" for none
//   remote     the remote addresses: "any" or "LocalSubnet"
//   profiles   the profile mask in decimal (2147483647 is all)
//   description  free text; "" for none
// LocalSubnet stands for the networks this machine sits on, which on the
// simulated machine are the private and link-local ones (10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fe80::/10, fc00::/7).
// Example:
//   Web server<TAB>in<TAB>allow<TAB>yes<TAB>tcp<TAB>80,443<TAB>C:\Apps\web.exe
//
// The firewall is on unless <machine>/machine/firewall/off exists. While on,
// the engine holds its provider and sublayer and, on the inbound layers, a
// block of every unsolicited inbound connection, a permit of loopback
// traffic and one permit per enabled inbound allow rule. Outbound traffic is
// allowed: the firewall adds nothing there. Other rules stay in the store
// without filters. Its objects are the firewall service's: readable by all,
// changed by none of the engine's callers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/wfp/win_fwp.h"

namespace winsim::wfp {

// The firewall service's provider and sublayer, as the built-in identifiers
// FWPM_PROVIDER_MPSSVC_WF and FWPM_SUBLAYER_MPSSVC_WF name them.
inline constexpr GUID kFirewallProvider = {0xdecc16ca, 0x3f33, 0x4346, {0xbe, 0x1e, 0x8f, 0xb4, 0xae, 0x0f, 0x3d, 0x62}};
inline constexpr GUID kFirewallSubLayer = {0xb3cdd441, 0xaf90, 0x41ba, {0xa7, 0x45, 0x7c, 0x60, 0x08, 0xff, 0x23, 0x01}};

struct FirewallRule {
    std::wstring name;
    bool inbound = true;
    bool allow = true;
    bool enabled = true;
    uint8_t protocol = 0;  // 0: any
    std::vector<std::pair<uint16_t, uint16_t>> localPorts;  // empty: any
    std::wstring program;  // empty: any
    std::wstring grouping;
    bool localSubnet = false;  // remote addresses: LocalSubnet, else any
    uint32_t profiles = 0x7FFFFFFF;
    std::wstring description;
};

// The store's rules; false (and none) when a line cannot be read.
bool ReadFirewallRules(std::vector<FirewallRule>& rules, std::string* error = nullptr);
// Replaces the store and brings the engine's firewall filters in line (the
// engine's subscribers hear of the filters added and deleted).
bool WriteFirewallRules(const std::vector<FirewallRule>& rules);
// A rule in the store's text form, and back.
std::string FirewallRuleLine(const FirewallRule& rule);
bool ParseFirewallRule(const std::string& line, FirewallRule& rule);

// Switches the firewall (and so its objects in the engine) on or off.
bool SetFirewallOn(bool on);
bool FirewallOn();

// Whether the firewall's policy objects (NetFwPolicy2) can be created: the
// switch stands for the firewall service being stopped or broken. On by
// default; a machine setting that every process sees.
bool SetFirewallPolicyAvailable(bool available);
bool FirewallPolicyAvailable();

}  // namespace winsim::wfp
