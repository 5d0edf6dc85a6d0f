// The publisher facts of one file, as the service answered "file_info".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Publishers kept at most; past it the least recently looked up go.
constexpr size_t kMaxPublishers = 4096;

struct PubInfo {
    bool done = false;    // the answer arrived (or the path is an app package)
    bool ok = false;      // the service answered with "ok": true
    bool exists = false;  // the file was found
    bool signed_ = false;  // a valid signature with a known signer ("signed")
    std::wstring signer;
    uint64_t request = 0;  // the look-up this record waits for, or was answered by
    uint64_t used = 0;    // when last looked up, on the App's count of look-ups
    bool asked = false;   // the request went to the service
};
