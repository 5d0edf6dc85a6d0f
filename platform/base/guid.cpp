#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "platform/base/random.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_guid.h"

namespace {

// A policy makes thousands of keys in a row: the kernel's random bytes are
// taken a block at a time, each thread drawing from a block of its own. A
// forked child starts with none (its copy of the forking thread's block is
// the parent's next keys), so the two never hand out the same key.
struct GuidBlock {
    unsigned char bytes[1024];
    size_t used = sizeof bytes;
};
thread_local GuidBlock t_block;

void ForgetBlockInChild() { t_block.used = sizeof t_block.bytes; }

bool TakeRandom(unsigned char* to, size_t n) {
    // Installed before any block is filled.
    static const bool forgetsInChild = pthread_atfork(nullptr, nullptr, ForgetBlockInChild) == 0;
    if (!forgetsInChild) return winsim::RandomBytes(to, n);
    GuidBlock& block = t_block;
    if (sizeof block.bytes - block.used < n) {
        if (!winsim::RandomBytes(block.bytes, sizeof block.bytes)) return false;
        block.used = 0;
    }
    memcpy(to, block.bytes + block.used, n);
    block.used += n;
    return true;
}

}  // namespace

HRESULT CoCreateGuid(GUID* pguid) {
    if (!pguid) return E_INVALIDARG;
    unsigned char bytes[16];
    if (!TakeRandom(bytes, sizeof bytes)) return E_FAIL;
    // RFC 4122 version 4, variant 10xx.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    pguid->Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                   (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    pguid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    pguid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    memcpy(pguid->Data4, bytes + 8, 8);
    return S_OK;
}

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    constexpr int kChars = 39;
    if (!lpsz || cchMax < kChars) return 0;
    char text[kChars + 1];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned>(rguid.Data1), rguid.Data2, rguid.Data3, rguid.Data4[0], rguid.Data4[1],
             rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5], rguid.Data4[6], rguid.Data4[7]);
    for (int i = 0; i < kChars; ++i) lpsz[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    return kChars;
}
