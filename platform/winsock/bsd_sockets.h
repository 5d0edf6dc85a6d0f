// The BSD-socket side of Winsock, kept apart so that neither side's
// declarations of socket(), bind() and the byte-order helpers meet the
// other's. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winsim::bsd {

// Results are >= 0 on success, else minus the Winsock error code.
long Open();  // an IPv4 UDP socket; its handle
long Close(uintptr_t handle);
long SetFlag(uintptr_t handle, int option, int value);  // option: 0 broadcast, 1 reuse, 2 receive buffer
// Addresses and ports in network byte order.
long Bind(uintptr_t handle, uint32_t address, uint16_t port);
long SendTo(uintptr_t handle, const void* data, size_t size, uint32_t address, uint16_t port);
// The datagram's full length; `truncated` when it did not fit.
long ReceiveFrom(uintptr_t handle, void* data, size_t size, uint32_t& address, uint16_t& port, bool& truncated);

uint16_t Swap16(uint16_t value);
uint32_t Swap32(uint32_t value);

}  // namespace winsim::bsd
