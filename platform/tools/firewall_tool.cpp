// winsim firewall: the Windows Defender Firewall of the simulated machine,
// its rule store and whether it is on.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/tools/tool.h"
#include "platform/wfp/sim_firewall.h"

namespace winsim::tool {
namespace {

const char kUsage[] =
    "firewall list | on | off | policy available|unavailable\n"
    "      firewall add-rule NAME [--out] [--block] [--disabled] [--protocol any|tcp|udp|N]\n"
    "                        [--local-port any|P[-Q][,...]] [--program PATH] [--grouping G]\n"
    "                        [--remote any|LocalSubnet] [--profiles MASK] [--description TEXT]\n"
    "      firewall delete-rule NAME             the Windows Defender Firewall's rules";

int Firewall(const Args& args) {
    if (args.empty()) return fprintf(stderr, "usage: winsim %s\n", kUsage), 2;
    const std::string& what = args[0];
    std::vector<wfp::FirewallRule> rules;
    std::string error;
    if (what == "on" || what == "off") {
        if (!wfp::SetFirewallOn(what == "on")) return fprintf(stderr, "winsim: cannot switch the firewall\n"), 1;
        printf("Windows Defender Firewall %s\n", what.c_str());
        return 0;
    }
    if (what == "policy" && args.size() == 2 && (args[1] == "available" || args[1] == "unavailable")) {
        if (!wfp::SetFirewallPolicyAvailable(args[1] == "available"))
            return fprintf(stderr, "winsim: cannot switch the firewall policy\n"), 1;
        printf("Windows Defender Firewall policy objects %s\n", args[1].c_str());
        return 0;
    }
    if (!wfp::ReadFirewallRules(rules, &error)) return fprintf(stderr, "winsim: the rule store: %s\n", error.c_str()), 1;
    if (what == "list") {
        printf("Windows Defender Firewall: %s%s\n", wfp::FirewallOn() ? "on" : "off",
               wfp::FirewallPolicyAvailable() ? "" : " (policy objects unavailable)");
        for (const auto& r : rules) printf("%s\n", wfp::FirewallRuleLine(r).c_str());
        return 0;
    }
    if (what == "add-rule" && args.size() >= 2) {
        std::string line = args[1] + "\t" + (Flag(args, "--out") ? "out" : "in") + "\t" +
                           (Flag(args, "--block") ? "block" : "allow") + "\t" + (Flag(args, "--disabled") ? "no" : "yes") +
                           "\t" + (Value(args, "--protocol") ? Value(args, "--protocol") : "any") + "\t" +
                           (Value(args, "--local-port") ? Value(args, "--local-port") : "any") + "\t" +
                           (Value(args, "--program") ? Value(args, "--program") : "any");
        if (Value(args, "--grouping") || Value(args, "--remote") || Value(args, "--profiles") ||
            Value(args, "--description"))
            line += std::string("\t") + (Value(args, "--grouping") ? Value(args, "--grouping") : "") + "\t" +
                    (Value(args, "--remote") ? Value(args, "--remote") : "any") + "\t" +
                    (Value(args, "--profiles") ? Value(args, "--profiles") : "2147483647") + "\t" +
                    (Value(args, "--description") ? Value(args, "--description") : "");
        wfp::FirewallRule rule;
        if (!wfp::ParseFirewallRule(line, rule)) return fprintf(stderr, "winsim: not a rule: %s\n", line.c_str()), 2;
        for (const auto& r : rules)
            if (r.name == rule.name) return fprintf(stderr, "winsim: a rule '%s' exists\n", args[1].c_str()), 1;
        rules.push_back(rule);
        if (!wfp::WriteFirewallRules(rules)) return fprintf(stderr, "winsim: cannot write the rule store\n"), 1;
        printf("added rule %s\n", args[1].c_str());
        return 0;
    }
    if (what == "delete-rule" && args.size() >= 2) {
        size_t before = rules.size();
        std::wstring name = Widen(args[1]);
        for (auto it = rules.begin(); it != rules.end();) it = it->name == name ? rules.erase(it) : it + 1;
        if (rules.size() == before) return fprintf(stderr, "winsim: no rule '%s'\n", args[1].c_str()), 1;
        if (!wfp::WriteFirewallRules(rules)) return fprintf(stderr, "winsim: cannot write the rule store\n"), 1;
        printf("deleted rule %s\n", args[1].c_str());
        return 0;
    }
    fprintf(stderr, "usage: winsim %s\n", kUsage);
    return 2;
}

Registration g_firewall("firewall", kUsage, Firewall);

}  // namespace
}  // namespace winsim::tool
