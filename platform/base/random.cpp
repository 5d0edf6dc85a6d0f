#include "platform/base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace winsim {

bool RandomBytes(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size) {
        // Blocks only until the kernel's pool was first seeded; a read above
        // 256 bytes may come back short, and a signal may cut it.
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace winsim
