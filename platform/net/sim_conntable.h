// The simulated machine's table of network endpoints and their owning
// processes, for tests and the winsim tool. Internal to the platform layer and
// to tests; the system's code sees only win.h.
#pragma once

#include <string>
#include <vector>

#include "platform/win.h"

namespace winsim {

struct ConnEndpoint {
    UINT8 protocol = 6;  // 6 TCP, 17 UDP
    // IPv4 or IPv6 text; the local address decides the family.
    std::wstring localAddress = L"0.0.0.0";
    UINT16 localPort = 0;
    std::wstring remoteAddress;  // TCP only; empty: the unspecified address
    UINT16 remotePort = 0;
    DWORD state = MIB_TCP_STATE_LISTEN;  // TCP only
    DWORD pid = 0;

    bool operator==(const ConnEndpoint&) const = default;
};

// The endpoints in the order the tables list them.
std::vector<ConnEndpoint> LoadEndpoints();
// Appends one (written atomically, serialised across processes). Refuses a
// protocol other than TCP and UDP, an address that is not IPv4 or IPv6, a
// remote address of another family, or a TCP state outside 1 to 12.
bool AddEndpoint(const ConnEndpoint& endpoint, std::string* error);
// Removes every endpoint of the protocol on the local port; false when none.
bool RemoveEndpoints(UINT8 protocol, UINT16 localPort, std::string* error);
bool ClearEndpoints(std::string* error);

}  // namespace winsim
