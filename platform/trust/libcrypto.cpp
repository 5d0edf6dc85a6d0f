#include "platform/trust/libcrypto.h"

#include <openssl/crypto.h>

namespace winsim {

bool StartLibcrypto() {
    // Only the base: the algorithms load when first used, as before.
    static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    return started;
}

}  // namespace winsim
