// getifaddrs walk behind host_adapters.h.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/net/host_adapters.h"

namespace winsim {
namespace {

uint8_t PrefixOf(const uint8_t* mask, size_t bytes) {
    uint8_t bits = 0;
    for (size_t i = 0; i < bytes; ++i)
        for (int b = 7; b >= 0; --b)
            if (mask[i] & (1u << b)) ++bits;
    return bits;
}

}  // namespace

std::vector<HostInterface> ReadHostInterfaces() {
    std::vector<HostInterface> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return list;
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_name) continue;
        HostInterface* entry = nullptr;
        for (HostInterface& known : list)
            if (known.name == i->ifa_name) entry = &known;
        if (!entry) {
            HostInterface fresh;
            fresh.name = i->ifa_name;
            fresh.index = if_nametoindex(i->ifa_name);
            fresh.up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
            fresh.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
            list.push_back(fresh);
            entry = &list.back();
        }
        if (!i->ifa_addr) continue;
        HostAddress address;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::memcpy(address.bytes, &in->sin_addr, 4);
            if (i->ifa_netmask)
                address.prefixLength =
                    PrefixOf(reinterpret_cast<const uint8_t*>(
                                 &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr),
                             4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            address.ipv6 = true;
            std::memcpy(address.bytes, &in6->sin6_addr, 16);
            address.scope = in6->sin6_scope_id;
            if (i->ifa_netmask)
                address.prefixLength =
                    PrefixOf(reinterpret_cast<const uint8_t*>(
                                 &reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr),
                             16);
        } else {
            continue;
        }
        entry->addresses.push_back(address);
    }
    freeifaddrs(all);
    return list;
}

}  // namespace winsim
