// winsim endpoints / winsim endpoint: the machine's TCP and UDP endpoints and
// the processes that own them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/net/sim_conntable.h"
#include "platform/machine/machine.h"
#include "platform/tools/tool.h"
#include "platform/win.h"

namespace winsim::tool {
namespace {

const char* kStates[] = {"",          "closed",     "listen",     "syn-sent", "syn-rcvd",  "established", "fin-wait1",
                         "fin-wait2", "close-wait", "closing",    "last-ack", "time-wait", "delete-tcb"};

bool ParseNumber(const char* text, unsigned long limit, unsigned long& value) {
    char* end = nullptr;
    value = strtoul(text, &end, 10);
    return *text && !*end && value <= limit;
}

bool ParseProtocol(const char* text, UINT8& protocol) {
    if (!strcasecmp(text, "tcp")) protocol = 6;
    else if (!strcasecmp(text, "udp")) protocol = 17;
    else return false;
    return true;
}

int List(const Args&) {
    for (const ConnEndpoint& e : LoadEndpoints()) {
        std::string line = std::string(e.protocol == 6 ? "tcp " : "udp ") + Narrow(e.localAddress) + ":" +
                           std::to_string(e.localPort);
        if (!e.remoteAddress.empty()) line += " -> " + Narrow(e.remoteAddress) + ":" + std::to_string(e.remotePort);
        if (e.protocol == 6 && e.state < 13) line += std::string(" ") + kStates[e.state];
        printf("%s  pid %lu\n", line.c_str(), static_cast<unsigned long>(e.pid));
    }
    return 0;
}

int Change(const Args& args) {
    std::string error;
    if (Flag(args, "--clear")) {
        if (!ClearEndpoints(&error)) {
            fprintf(stderr, "winsim endpoint: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    const char* proto = Value(args, "--proto");
    const char* port = Value(args, "--port");
    ConnEndpoint e;
    unsigned long number = 0;
    if (!proto || !ParseProtocol(proto, e.protocol) || !port || !ParseNumber(port, 65535, number)) {
        fprintf(stderr, "winsim endpoint: needs --proto tcp|udp and --port N\n");
        return 2;
    }
    e.localPort = static_cast<UINT16>(number);
    if (Flag(args, "--remove")) {
        if (!RemoveEndpoints(e.protocol, e.localPort, &error)) {
            fprintf(stderr, "winsim endpoint: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    const char* pid = Value(args, "--pid");
    if (!pid || !ParseNumber(pid, 0xFFFFFFFFul, number)) {
        fprintf(stderr, "winsim endpoint: needs --pid N\n");
        return 2;
    }
    e.pid = static_cast<DWORD>(number);
    if (const char* local = Value(args, "--local")) e.localAddress = Widen(local);
    if (const char* remote = Value(args, "--remote")) e.remoteAddress = Widen(remote);
    if (const char* remotePort = Value(args, "--remote-port")) {
        if (!ParseNumber(remotePort, 65535, number)) {
            fprintf(stderr, "winsim endpoint: --remote-port takes 0 to 65535\n");
            return 2;
        }
        e.remotePort = static_cast<UINT16>(number);
    }
    if (const char* state = Value(args, "--state")) {
        bool found = false;
        for (DWORD i = 1; i < 13; ++i)
            if (!strcasecmp(state, kStates[i])) e.state = i, found = true;
        if (!found) {
            fprintf(stderr, "winsim endpoint: unknown TCP state '%s'\n", state);
            return 2;
        }
    }
    if (!AddEndpoint(e, &error)) {
        fprintf(stderr, "winsim endpoint: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

Registration g_list("endpoints", "endpoints               list the TCP and UDP endpoints with their owners", List);
Registration g_change("endpoint",
                      "endpoint --proto tcp|udp --port N --pid N [--local ADDR] [--remote ADDR --remote-port N]\n"
                      "           [--state listen|established|...]   add an endpoint owned by process N\n"
                      "  endpoint --proto tcp|udp --port N --remove  remove the protocol's endpoints on port N\n"
                      "  endpoint --clear                            remove every endpoint",
                      Change);

}  // namespace
}  // namespace winsim::tool
