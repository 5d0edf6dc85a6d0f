// Random bytes from the kernel (getrandom(2)) for the stand-ins: GUIDs,
// CNG's system random number generator and the DPAPI secrets and nonces.
#pragma once

#include <cstddef>

namespace winsim {

// Fills `buffer` whole; false only when the kernel cannot give random bytes.
bool RandomBytes(void* buffer, size_t size);

}  // namespace winsim
