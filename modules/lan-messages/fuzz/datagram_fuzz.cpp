// Any bytes through the receive checks: counted once in exactly one outcome,
// never a crash. The first byte chooses whether the rest arrives as it is or
// sealed under the group's key, so the checks behind the decryption are
// reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/lan-messages/net.h"
#include "platform/testing/scratch_machine.h"

namespace {

lan::ChatNet* g_net = nullptr;
lan::ChatGroup g_group;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A machine of its own, removed when the run ends.
    static winsim::ScratchMachine machine(false);
    if (!lan::GroupFromCode(L"fuzz", lan::CodeFromSecret(lan::Bytes(lan::kSecretBytes, 7)), g_group)) std::abort();
    g_net = new lan::ChatNet;
    g_net->UseCaptureForTesting([](const std::string&, std::wstring&) { return true; });
    std::wstring failure;
    g_net->Open([](const lan::Incoming& in) {
        if (in.t != "msg" && in.t != "ack") std::abort();
    }, failure);
    g_net->SetGroups({g_group});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string datagram;
    if (data[0] & 1) {
        std::string plain(reinterpret_cast<const char*>(data + 1), size - 1);
        datagram.assign(lan::kHeaderBytes + plain.size() + lan::kTagBytes, '\0');
        auto* p = reinterpret_cast<uint8_t*>(datagram.data());
        std::memcpy(p, "BMM1", 4);
        std::memcpy(p + 4, g_group.groupId.data(), 8);
        std::memset(p + 12, 0x5a, 12);
        if (!lan::GcmSeal(g_group.key, p + 12, p, lan::kHeaderBytes, reinterpret_cast<const uint8_t*>(plain.data()),
                          plain.size(), p + lan::kHeaderBytes, p + lan::kHeaderBytes + plain.size()))
            std::abort();
    } else {
        datagram.assign(reinterpret_cast<const char*>(data + 1), size - 1);
        if (datagram.size() > 2048) datagram.resize(2048);  // the receive buffer
    }
    uint32_t before[lan::ChatNet::kCounters];
    for (int i = 0; i < lan::ChatNet::kCounters; ++i) before[i] = g_net->Count(lan::ChatNet::Counter(i));
    SOCKADDR_IN from{};
    g_net->OnDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), from);
    uint32_t moved = 0;
    for (int i = 1; i < lan::ChatNet::kRecvError; ++i) moved += g_net->Count(lan::ChatNet::Counter(i)) - before[i];
    if (g_net->Count(lan::ChatNet::kReceived) != before[lan::ChatNet::kReceived] + 1 || moved != 1) std::abort();
    return 0;
}
