// The network interfaces of the network namespace the process runs in, read
// with getifaddrs, in plain types so that no Linux header meets the Windows
// declarations. Internal to the platform layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

struct HostAddress {
    bool ipv6 = false;
    uint8_t bytes[16] = {};  // network order; IPv4 in the first four
    uint8_t prefixLength = 0;
    uint32_t scope = 0;      // IPv6 scope id
};

struct HostInterface {
    std::string name;  // "eth0"
    uint32_t index = 0;
    bool up = false;   // administratively up and running
    bool loopback = false;
    std::vector<HostAddress> addresses;
};

// In the order the system lists them; empty when they cannot be read.
std::vector<HostInterface> ReadHostInterfaces();

}  // namespace winsim
