// The engine's state files as read back: a snapshot or a log entry of any
// bytes is refused or taken whole, and what is taken is written back the
// same way every time. The view a reader makes of the same files, read
// through a buffer of any size, refuses and holds what the whole state does.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wfp/wfp_codec.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_view_check.h"

namespace {

using namespace winsim::wfp;

// A machine that does not exist: the firewall's objects come from no policy.
const char* const kRoot = "/nonexistent/brackmoor-fuzz";

// A folder of its own, removed when the run ends (the name in a plain
// array, which outlives the handler).
char g_dir[] = "/tmp/bm-store-fuzz-XXXXXX";

void RemoveDir() {
    for (const char* name : {"/store.bin", "/store.log"}) unlink((std::string(g_dir) + name).c_str());
    rmdir(g_dir);
}

std::string Dir() {
    static const bool made = [] {
        if (!mkdtemp(g_dir)) abort();
        atexit(RemoveDir);
        return true;
    }();
    (void)made;
    return g_dir;
}

void Put(const char* name, const uint8_t* data, size_t size) {
    FILE* f = fopen((Dir() + "/" + name).c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size)) abort();
    fclose(f);
}

// The files as they are read both ways: the view must read exactly when the
// whole state does, and hold the same.
void Agree(bool wholeRead, const Store& whole) {
    CommittedView view;
    DWORD error = 0;
    const bool viewRead = BuildView(Dir(), kRoot, view, error);
    if (viewRead != wholeRead) abort();
    if (viewRead && !ViewDiffers(whole, view).empty()) abort();
}

// The file read in pieces into a whole store, as `read` and `whole` say.
void InPieces(const char* name, bool read, const Store& whole, const Store* base) {
    int fd = open((Dir() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) abort();
    Store pieces;
    bool piecesRead = false;
    if (base) {
        pieces = *base;
        uint64_t end = 0;
        piecesRead = ReadLogFile(fd, 0, pieces, false, kRoot, end) == 1;
    } else {
        uint64_t size = 0;
        piecesRead = ReadSnapshotFile(fd, pieces, kRoot, size);
    }
    close(fd);
    if (piecesRead != read) abort();
    if (read && !StoreDiffers(whole, pieces).empty()) abort();
}

void ViewOfSnapshot(const uint8_t* data, size_t size) {
    unlink((Dir() + "/store.log").c_str());
    Put("store.bin", data, size);
    Store whole;
    const bool read = DeserializeStore(data, size, whole);
    InPieces("store.bin", read, whole, nullptr);
    if (read) AddFirewallObjects(whole, kRoot);
    Agree(read, whole);
}

void ViewOfLogEntry(const uint8_t* data, size_t size) {
    Store whole;
    AddBuiltins(whole);
    Bytes snapshot = SerializeStore(whole);
    Put("store.bin", snapshot.data(), snapshot.size());
    AddFirewallObjects(whole, kRoot);
    const Store base = whole;
    Bytes log(codec::kLogMagic, codec::kLogMagic + sizeof codec::kLogMagic);
    const uint32_t length = static_cast<uint32_t>(size);
    const uint64_t sum = codec::Checksum(data, size);
    log.insert(log.end(), reinterpret_cast<const uint8_t*>(&length), reinterpret_cast<const uint8_t*>(&length) + 4);
    log.insert(log.end(), reinterpret_cast<const uint8_t*>(&sum), reinterpret_cast<const uint8_t*>(&sum) + 8);
    log.insert(log.end(), data, data + size);
    Put("store.log", log.data(), log.size());
    uint64_t generation = 0;
    if (size >= 8) memcpy(&generation, data, 8);
    // An entry the snapshot already holds is passed over.
    const bool read = generation <= whole.generation || ApplyStoreChanges(data, size, whole, kRoot);
    InPieces("store.log", read, whole, &base);
    Agree(read, whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0) {
        // The first byte picks the view's buffer; the rest is the file.
        SetViewBufferForTesting(1 + data[0] % 97);
        ViewOfSnapshot(data + 1, size - 1);
        ViewOfLogEntry(data + 1, size - 1);
    }
    Store store;
    if (DeserializeStore(data, size, store)) {
        Bytes once = SerializeStore(store);
        Store again;
        if (!DeserializeStore(once.data(), once.size(), again)) abort();
        Store third;
        Bytes twice = SerializeStore(again);
        if (!DeserializeStore(twice.data(), twice.size(), third) || SerializeStore(third) != twice) abort();
    }
    Store base;
    AddBuiltins(base);
    if (ApplyStoreChanges(data, size, base, kRoot)) {
        Bytes entry;
        Store empty;
        AddBuiltins(empty);
        EncodeStoreChanges(empty, base, entry);
    }
    return 0;
}
