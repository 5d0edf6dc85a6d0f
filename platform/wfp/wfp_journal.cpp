// Journals of filter changes and net events, followed by subscribers in any
// process of the machine.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/wfp/wfp_internal.h"

namespace winsim::wfp {
namespace {

// A journal file is closed for writing once it passes this size; readers
// that are still in it finish it and move to the next.
constexpr off_t kRotateSize = 4 << 20;
// Files older than the newest two are removed.
constexpr uint64_t kKeepFiles = 2;

std::string FileName(const std::string& dir, const std::string& name, uint64_t n) {
    char number[24];
    snprintf(number, sizeof number, "%016llu", static_cast<unsigned long long>(n));
    return dir + "/" + name + "." + number;
}

// The numbers of the journal's files, in ascending order.
std::vector<uint64_t> FileNumbers(const std::string& dir, const std::string& name) {
    std::vector<uint64_t> numbers;
    DIR* d = opendir(dir.c_str());
    if (!d) return numbers;
    std::string prefix = name + ".";
    while (dirent* e = readdir(d)) {
        std::string f = e->d_name;
        if (f.size() != prefix.size() + 16 || f.compare(0, prefix.size(), prefix) != 0) continue;
        numbers.push_back(strtoull(f.c_str() + prefix.size(), nullptr, 10));
    }
    closedir(d);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

bool JournalAppend(const std::string& dir, const std::string& name, const std::vector<Bytes>& records) {
    if (records.empty()) return true;
    Bytes all;
    for (const Bytes& r : records) {
        uint32_t size = static_cast<uint32_t>(r.size());
        const uint8_t* s = reinterpret_cast<const uint8_t*>(&size);
        all.insert(all.end(), s, s + 4);
        all.insert(all.end(), r.begin(), r.end());
    }
    return JournalAppendFramed(dir, name, all);
}

namespace {

// Appends to the journal's newest file, under the journal's lock, what
// `write` writes to it (false when it could not write it all).
template <class Write>
bool AppendLocked(const std::string& dir, const std::string& name, Write&& write) {
    std::string lockPath = dir + "/" + name + ".lock";
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return false;
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::vector<uint64_t> numbers = FileNumbers(dir, name);
    uint64_t current = numbers.empty() ? 1 : numbers.back();
    struct stat st;
    if (stat(FileName(dir, name, current).c_str(), &st) == 0 && st.st_size >= kRotateSize) {
        ++current;
        for (uint64_t n : numbers)
            if (n + kKeepFiles < current) unlink(FileName(dir, name, n).c_str());
    }
    bool ok = false;
    int fd = open(FileName(dir, name, current).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ok = write(fd);
        close(fd);
    }
    flock(lock, LOCK_UN);
    close(lock);
    return ok;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0 && errno != EINTR) break;
        if (n > 0) done += static_cast<size_t>(n);
    }
    return done == size;
}

}  // namespace

bool JournalAppendFramed(const std::string& dir, const std::string& name, const Bytes& all) {
    if (all.empty()) return true;
    return AppendLocked(dir, name, [&all](int fd) { return WriteAll(fd, all.data(), all.size()); });
}

JournalFollower::JournalFollower(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}

JournalFollower::~JournalFollower() {
    if (fd_ >= 0) close(fd_);
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
}

bool JournalFollower::Open() {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ >= 0) inotify_add_watch(inotify_, dir_.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    // Start at the end of the newest file, or at the first file to come.
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::vector<uint64_t> numbers = FileNumbers(dir_, name_);
        if (numbers.empty()) {
            current_ = 1;
            fd_ = -1;
            return true;
        }
        current_ = numbers.back();
        fd_ = open(FileName(dir_, name_, current_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) {
            lseek(fd_, 0, SEEK_END);
            return true;
        }
    }
    return false;
}

void JournalFollower::ReadAvailable(std::vector<Bytes>& out) {
    if (fd_ < 0) {
        fd_ = open(FileName(dir_, name_, current_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
    }
    // Whole records are taken from each read as it comes, up to a batch;
    // only a record cut by the read's end, and those of the read past the
    // batch, wait in `pending_`, so a large commit's records are never all
    // held, let alone twice.
    auto take = [&out](const uint8_t* data, size_t size) {
        size_t pos = 0;
        while (size - pos >= 4 && out.size() < kJournalBatch) {
            uint32_t length;
            memcpy(&length, data + pos, 4);
            if (size - pos - 4 < length) break;
            out.emplace_back(data + pos + 4, data + pos + 4 + length);
            pos += 4 + length;
        }
        return pos;
    };
    if (!pending_.empty()) {
        const size_t used = take(pending_.data(), pending_.size());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }
    uint8_t buffer[65536];
    while (out.size() < kJournalBatch) {
        ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (pending_.empty()) {
            const size_t used = take(buffer, static_cast<size_t>(n));
            pending_.assign(buffer + used, buffer + n);
        } else {
            pending_.insert(pending_.end(), buffer, buffer + n);
            const size_t used = take(pending_.data(), pending_.size());
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }
}

bool JournalFollower::SwitchToNext() {
    std::vector<uint64_t> numbers = FileNumbers(dir_, name_);
    for (uint64_t n : numbers) {
        if (n <= current_) continue;
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        current_ = n;
        pending_.clear();
        return true;
    }
    return false;
}

std::vector<Bytes> JournalFollower::Wait(int timeoutMs) {
    std::vector<Bytes> out;
    for (;;) {
        if (stopped_) return out;
        ReadAvailable(out);
        // A full batch: the file's rest is read at the next call.
        if (out.size() >= kJournalBatch) return out;
        // A newer file means this one is complete: read its rest, then move
        // on. Writers start one only past the size limit, so a file short of
        // it is the newest and the folder is not listed at every record.
        struct stat st;
        const bool newest = fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size < kRotateSize;
        if (!newest) {
            std::vector<uint64_t> numbers = FileNumbers(dir_, name_);
            if (!numbers.empty() && numbers.back() > current_) {
                ReadAvailable(out);
                if (out.size() >= kJournalBatch) return out;
                SwitchToNext();
                continue;
            }
        }
        if (!out.empty()) return out;
        pollfd fds[2];
        int count = 0;
        if (wake_ >= 0) fds[count++] = {wake_, POLLIN, 0};
        if (inotify_ >= 0) fds[count++] = {inotify_, POLLIN, 0};
        // Without inotify the journal is polled.
        int wait = inotify_ >= 0 ? timeoutMs : std::min(timeoutMs, 50);
        int r = poll(fds, static_cast<nfds_t>(count), wait);
        if (stopped_) return out;
        if (r <= 0) {
            if (inotify_ < 0 && r == 0) {
                ReadAvailable(out);
                if (!out.empty()) return out;
            }
            if (r == 0) {
                ReadAvailable(out);
                return out;
            }
            continue;
        }
        if (inotify_ >= 0) {
            uint8_t events[4096];
            while (read(inotify_, events, sizeof events) > 0) {
            }
        }
    }
}

void JournalFollower::Stop() {
    stopped_ = true;
    if (wake_ >= 0) {
        uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
            // The flag alone ends the wait at its time-out.
        }
    }
}

bool JournalAppendFilterChanges(const std::string& dir, const FilterChanges& changes, const GUID& session) {
    if (changes.empty()) return true;
    // A replaced policy is tens of thousands of changes: framed a piece at
    // a time into one small buffer, each piece whole records, rather than
    // into a fresh block of megabytes the size of them all.
    static constexpr uint32_t kRecord = 4 + sizeof(GUID) + 8 + sizeof(GUID) + 1 + sizeof(GUID) + sizeof(GUID);
    static constexpr size_t kPerPiece = 512;
    return AppendLocked(dir, "filters", [&changes, &session](int fd) {
        uint8_t piece[kPerPiece * (4 + kRecord)];
        for (size_t from = 0; from < changes.size(); from += kPerPiece) {
            uint8_t* out = piece;
            auto put = [&out](const void* p, size_t n) {
                memcpy(out, p, n);
                out += n;
            };
            for (size_t i = from; i < std::min(changes.size(), from + kPerPiece); ++i) {
                const FilterChange& c = changes[i];
                const Filter& f = *c.filter;
                const uint8_t hasProvider = f.body->hasProvider ? 1 : 0;
                static const GUID kEngine{};
                put(&kRecord, 4);
                put(&c.type, 4);
                put(&f.key, sizeof f.key);
                put(&f.id, 8);
                put(&f.body->layer, sizeof f.body->layer);
                put(&hasProvider, 1);
                put(&f.body->provider, sizeof f.body->provider);
                put(c.bySession ? &session : &kEngine, sizeof(GUID));
            }
            if (!WriteAll(fd, piece, static_cast<size_t>(out - piece))) return false;
        }
        return true;
    });
}

}  // namespace winsim::wfp
