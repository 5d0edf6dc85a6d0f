// A computer of the namespace tests: one transport on its own simulated
// machine (WINSIM_ROOT), which sees the real interfaces of the network
// namespace it is started in.
//
//   lan_peer listen <code> <datagrams> <seconds>
//       prints "ready", then "accepted <t> <text>" per datagram handed on,
//       and the counters as JSON once <datagrams> arrived or time ran out
//   lan_peer send <code> <text> <copies>
//       broadcasts one message <copies> times; prints "sent" or "error: ..."
//   lan_peer raw <address> <code> replay|long|big
//       to one address: a sealed message twice, byte for byte; 1401 bytes;
//       2049 bytes
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "modules/lan-messages/net.h"
#include "platform/machine/machine.h"
#include "platform/net/sim_net.h"
#include "platform/win.h"
#include "shared/text.h"

namespace {

lan::ChatGroup Group(const char* code) {
    lan::ChatGroup g;
    if (!lan::GroupFromCode(L"peer", FromUtf8(code), g)) {
        fprintf(stderr, "bad code\n");
        exit(2);
    }
    return g;
}

std::wstring RandomHex() {
    lan::Bytes b(8);
    lan::RandomBytes(b.data(), b.size());
    return lan::ToHex(b);
}

Json Message(const std::string& text) {
    Json v = Json::MakeObject();
    v["t"] = Json("msg");
    v["id"] = Json(RandomHex());
    v["from"] = Json(RandomHex());
    v["name"] = Json("peer");
    v["ts"] = Json(lan::NowUnixMs());
    v["text"] = Json(text.c_str());
    return v;
}

uint32_t Total(const lan::ChatNet& net) {
    uint32_t n = net.Count(lan::ChatNet::kReceived) + net.Count(lan::ChatNet::kRecvError);
    return n;
}

int Listen(const char* code, int datagrams, int seconds) {
    lan::ChatNet net;
    std::wstring error;
    if (!net.Open(
            [](const lan::Incoming& in) {
                printf("accepted %s %s\n", in.t.c_str(), ToUtf8(in.text).c_str());
                fflush(stdout);
            },
            error)) {
        printf("error: %s\n", ToUtf8(error).c_str());
        return 1;
    }
    net.SetGroups({Group(code)});
    printf("ready\n");
    fflush(stdout);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Total(net) < static_cast<uint32_t>(datagrams) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    printf("%s\n", net.StatsJson().Dump().c_str());
    fflush(stdout);
    return 0;
}

int Send(const char* code, const char* text, int copies) {
    lan::ChatNet net;
    std::wstring error;
    if (!net.Open([](const lan::Incoming&) {}, error)) {
        printf("error: %s\n", ToUtf8(error).c_str());
        return 1;
    }
    lan::ChatGroup g = Group(code);
    Json value = Message(text);
    for (int i = 0; i < copies; ++i) {
        if (!net.Broadcast(g, value, error)) {
            printf("error: %s\n", ToUtf8(error).c_str());
            return 1;
        }
    }
    printf("sent\n");
    return 0;
}

int Raw(const char* address, const char* code, const char* kind) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKADDR_IN to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(lan::kChatPort);
    if (InetPtonW(AF_INET, FromUtf8(address).c_str(), &to.sin_addr) != 1) return 2;
    std::string datagram;
    int copies = 1;
    if (!strcmp(kind, "replay")) {
        if (!lan::SealPacket(Group(code), Message("replayed"), datagram)) return 1;
        copies = 2;
    } else if (!strcmp(kind, "long")) {
        datagram = "BMM1" + std::string(1397, 'L');
    } else {
        datagram = "BMM1" + std::string(2045, 'B');
    }
    for (int i = 0; i < copies; ++i) {
        if (sendto(s, datagram.data(), (int)datagram.size(), 0, reinterpret_cast<const SOCKADDR*>(&to), sizeof to) !=
            (int)datagram.size()) {
            printf("error: %d\n", WSAGetLastError());
            return 1;
        }
    }
    closesocket(s);
    printf("sent\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    if (!winsim::CreateMachine(winsim::MachineRoot(), &error)) {
        fprintf(stderr, "no machine: %s\n", error.c_str());
        return 2;
    }
    winsim::SetAdaptersFromHost(true);
    if (argc == 5 && !strcmp(argv[1], "listen")) return Listen(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (argc == 5 && !strcmp(argv[1], "send")) return Send(argv[2], argv[3], atoi(argv[4]));
    if (argc == 5 && !strcmp(argv[1], "raw")) return Raw(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: lan_peer listen|send|raw ...\n");
    return 2;
}
