#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "shared/paths.h"

namespace {

constexpr DWORD kPipeReadChunk = 16384;
// Checked only while the message still has more data, so an accepted message
// may end up to one chunk beyond it.
constexpr size_t kPipeMessageLimit = 33554432;

}  // namespace

bool ReadPipeMessage(HANDLE pipe, std::string& text) {
    // The size of the last message that took more than one read: a long
    // message (a configuration of thousands of entries) gets room for one of
    // its size at once, not a block doubled and copied a read at a time.
    static std::atomic<size_t> lastLong{0};
    text.clear();
    char buffer[kPipeReadChunk];
    for (;;) {
        DWORD read = 0;
        if (ReadFile(pipe, buffer, kPipeReadChunk, &read, nullptr)) {
            text.append(buffer, read);
            if (text.size() > kPipeReadChunk) lastLong.store(text.size(), std::memory_order_relaxed);
            return true;
        }
        if (GetLastError() != ERROR_MORE_DATA) break;
        if (text.empty())
            text.reserve(std::min(lastLong.load(std::memory_order_relaxed) / 16 * 17, kPipeMessageLimit) +
                         kPipeReadChunk);
        text.append(buffer, read);
        if (text.size() > kPipeMessageLimit) break;
    }
    // A partial message is of no use to the caller; GetLastError keeps the cause
    // (ERROR_MORE_DATA for one that is too long).
    text.clear();
    text.shrink_to_fit();
    return false;
}
