// winsim adapters / winsim adapter: the machine's network adapters and their
// DNS servers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine/machine.h"
#include "platform/net/sim_net.h"
#include "platform/tools/tool.h"
#include "platform/net/win_iphlp.h"

namespace winsim::tool {
namespace {

const Named kTypes[] = {{"other", IF_TYPE_OTHER},
                        {"ethernet", IF_TYPE_ETHERNET_CSMACD},
                        {"loopback", IF_TYPE_SOFTWARE_LOOPBACK},
                        {"wifi", IF_TYPE_IEEE80211},
                        {"tunnel", IF_TYPE_TUNNEL}};
const Named kStates[] = {{"up", IfOperStatusUp},
                         {"down", IfOperStatusDown},
                         {"testing", IfOperStatusTesting},
                         {"unknown", IfOperStatusUnknown},
                         {"dormant", IfOperStatusDormant},
                         {"not-present", IfOperStatusNotPresent},
                         {"lower-layer-down", IfOperStatusLowerLayerDown}};

bool SameText(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

int List(const Args& args) {
    if (const char* host = Value(args, "--host")) {
        if (strcmp(host, "on") != 0 && strcmp(host, "off") != 0) {
            fprintf(stderr, "winsim adapters: --host takes 'on' or 'off'\n");
            return 2;
        }
        SetAdaptersFromHost(strcmp(host, "on") == 0);
        printf(strcmp(host, "on") == 0 ? "adapters are the interfaces of the caller's network namespace\n"
                                       : "adapters are the machine's table\n");
        return 0;
    }
    if (const char* fail = Value(args, "--fail")) {
        DWORD code = 0;
        if (strcmp(fail, "off") != 0) {
            char* end = nullptr;
            code = static_cast<DWORD>(strtoul(fail, &end, 0));
            if (!*fail || *end) {
                fprintf(stderr, "winsim adapters: --fail takes an error code or 'off'\n");
                return 2;
            }
        }
        SetAdapterQueryFailure(code);
        printf(code ? "adapter queries fail with %lu\n" : "adapter queries answer again\n",
               static_cast<unsigned long>(code));
        return 0;
    }
    for (const NetAdapter& a : LoadAdapters()) {
        std::string dns;
        for (const std::wstring& s : a.dnsServers) dns += (dns.empty() ? "" : ", ") + Narrow(s);
        printf("%-4u %-28s %-9s %-5s %s\n     %s\n     dns: %s\n", a.index, Narrow(a.friendlyName).c_str(),
               Show(kTypes, a.type).c_str(), Show(kStates, a.operStatus).c_str(), a.name.c_str(),
               Narrow(a.description).c_str(), dns.empty() ? "(none)" : dns.c_str());
    }
    if (DWORD failure = AdapterQueryFailure()) printf("(queries fail with %lu)\n", static_cast<unsigned long>(failure));
    return 0;
}

std::vector<std::wstring> DnsList(const char* text) {
    std::vector<std::wstring> servers;
    if (!strcmp(text, "none")) return servers;
    std::string all = text;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        std::string item = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t first = item.find_first_not_of(' '), last = item.find_last_not_of(' ');
        if (first != std::string::npos) servers.push_back(Widen(item.substr(first, last - first + 1)));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return servers;
}

int Set(const Args& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) {
        fprintf(stderr, "winsim adapter: name the adapter first\n");
        return 2;
    }
    // An existing adapter is found by its name or its friendly name.
    NetAdapter adapter;
    bool exists = false;
    for (const NetAdapter& a : LoadAdapters()) {
        if (SameText(a.name, args[0]) || SameText(Narrow(a.friendlyName), args[0])) {
            adapter = a;
            exists = true;
            break;
        }
    }
    std::string error;
    if (Flag(args, "--remove")) {
        if (!exists || !RemoveAdapter(adapter.name, &error)) {
            fprintf(stderr, "winsim adapter: %s\n", exists ? error.c_str() : "no such adapter");
            return 1;
        }
        printf("removed %s\n", adapter.name.c_str());
        return 0;
    }
    if (!exists) {
        adapter.name = args[0];
        adapter.friendlyName = Widen(args[0]);
    }
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& option = args[i];
        if (i + 1 >= args.size()) {
            fprintf(stderr, "winsim adapter: option '%s' needs a value\n", option.c_str());
            return 2;
        }
        const char* value = args[i + 1].c_str();
        bool ok = true;
        if (option == "--friendly")
            adapter.friendlyName = Widen(value);
        else if (option == "--description")
            adapter.description = Widen(value);
        else if (option == "--type")
            ok = Parse(kTypes, value, adapter.type);
        else if (option == "--status")
            ok = Parse(kStates, value, adapter.operStatus);
        else if (option == "--dns")
            adapter.dnsServers = DnsList(value);
        else if (option == "--index") {
            char* end = nullptr;
            adapter.index = static_cast<DWORD>(strtoul(value, &end, 10));
            ok = *value && !*end;
        } else {
            fprintf(stderr, "winsim adapter: unknown option '%s'\n", option.c_str());
            return 2;
        }
        if (!ok) {
            fprintf(stderr, "winsim adapter: invalid value '%s' for %s\n", value, option.c_str());
            return 2;
        }
    }
    if (!PutAdapter(adapter, &error)) {
        fprintf(stderr, "winsim adapter: %s\n", error.c_str());
        return 1;
    }
    printf("%s %s\n", exists ? "changed" : "added", adapter.name.c_str());
    return 0;
}

Registration g_list("adapters", "adapters [--fail CODE|off] [--host on|off]\n"
                                "                          list the network adapters (or make their query fail, or\n"
                                "                          show the caller's real interfaces instead of the table)",
                    List);
Registration g_set("adapter",
                   "adapter NAME [--friendly T] [--description T] [--type ethernet|loopback|wifi|tunnel|N]\n"
                   "          [--status up|down|...|N] [--dns A,B,...|none] [--index N] [--remove]\n"
                   "                          add a network adapter, change one or remove it",
                   Set);

}  // namespace
}  // namespace winsim::tool
