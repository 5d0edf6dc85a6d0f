/*
 * Lets a caller steer and watch this process's file operations by path ending: writes can be made
 * to fail, threads parked at four points, opens counted and flushes listed. The file layer calls
 * the Note, WaitWhile and WriteFailureFor functions as it works, and the other functions set up or
 * read what those act on. The four parking points share one type and one set of helpers, and
 * differ only in the instance they pass. A hold must be in place before a thread reaches its
 * point, as a thread already past it is not stopped.
 */
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cwctype>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files/sim_files.h"

namespace winsim::files {
namespace {

// Allocated once and never destroyed, so code still running while the process exits can use it;
// the other accessors here do the same.
std::mutex& FaultMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::vector<std::pair<std::wstring, DWORD>>& Faults() {
    static auto* v = new std::vector<std::pair<std::wstring, DWORD>>;
    return *v;
}

// No separator is required before the match: "log.txt" matches "C:\LOG.TXT" and also
// "C:\catalog.txt". An empty ending matches every path.
bool EndsNoCase(const std::wstring& text, const std::wstring& end) {
    if (end.size() > text.size()) return false;
    for (size_t i = 0; i < end.size(); ++i)
        if (std::towlower(static_cast<wint_t>(text[text.size() - end.size() + i])) !=
            std::towlower(static_cast<wint_t>(end[i])))
            return false;
    return true;
}

// `lock` guards everything but `any`, which is written under it yet read without it.
struct ReadHolds {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::wstring> ends;
    size_t waiting = 0;
    uint64_t passed = 0;  // how often the waiting ones were let go
    // Whether any end is held: every look at a file asks, most with none.
    std::atomic<bool> any{false};
};

ReadHolds& Holds() {
    static auto* holds = new ReadHolds;
    return *holds;
}

ReadHolds& LookupHolds() {
    static auto* holds = new ReadHolds;
    return *holds;
}

void Hold(ReadHolds& h, const std::wstring& nameEnd) {
    std::lock_guard<std::mutex> lock(h.lock);
    h.ends.push_back(nameEnd);
    h.any = true;
}

// Drops every ending of this point at once, however many Hold calls added them.
void Release(ReadHolds& h) {
    {
        std::lock_guard<std::mutex> lock(h.lock);
        h.ends.clear();
        h.any = false;
    }
    h.changed.notify_all();
}

size_t Waiting(ReadHolds& h) {
    std::lock_guard<std::mutex> lock(h.lock);
    return h.waiting;
}

void WaitWhileHeld(ReadHolds& h, const std::wstring& windowsPath) {
    if (!h.any.load()) return;
    std::unique_lock<std::mutex> lock(h.lock);
    auto held = [&] {
        for (const std::wstring& end : h.ends)
            if (EndsNoCase(windowsPath, end)) return true;
        return false;
    };
    if (!held()) return;
    ++h.waiting;
    // Remembers the round in which this thread parked. If it parks at 3 and PassHeldLookups moves
    // the count to 4, it leaves although its ending is still held, while a thread arriving later
    // remembers 4 and parks.
    const uint64_t passed = h.passed;
    h.changed.wait(lock, [&] { return !held() || h.passed != passed; });
    // Those let go by PassHeldLookups were no longer counted from then on.
    if (h.passed == passed) --h.waiting;
}

ReadHolds& MoveHolds() {
    static auto* holds = new ReadHolds;
    return *holds;
}

ReadHolds& FoundHolds() {
    static auto* holds = new ReadHolds;
    return *holds;
}

struct OpenCount {
    std::mutex lock;
    std::wstring end;
    size_t count = 0;
    // Whether a name is counted: every open asks, most with none.
    std::atomic<bool> any{false};
};

OpenCount& Opens() {
    static auto* opens = new OpenCount;
    return *opens;
}

}  // namespace

void FailWrites(const std::wstring& nameEnd, DWORD error) {
    std::lock_guard<std::mutex> lock(FaultMutex());
    Faults().emplace_back(nameEnd, error);
}

void ClearWriteFailures() {
    std::lock_guard<std::mutex> lock(FaultMutex());
    Faults().clear();
}

// The oldest matching entry wins, so a second FailWrites for the same ending has no effect until
// ClearWriteFailures. `error` is left untouched when nothing matches.
bool WriteFailureFor(const std::wstring& windowsPath, DWORD& error) {
    std::lock_guard<std::mutex> lock(FaultMutex());
    for (const auto& [end, code] : Faults()) {
        if (EndsNoCase(windowsPath, end)) {
            error = code;
            return true;
        }
    }
    return false;
}

void HoldReads(const std::wstring& nameEnd) { Hold(Holds(), nameEnd); }

void ReleaseReads() { Release(Holds()); }

size_t HeldReads() { return Waiting(Holds()); }

void WaitWhileReadHeld(const std::wstring& windowsPath) { WaitWhileHeld(Holds(), windowsPath); }

void HoldLookups(const std::wstring& nameEnd) { Hold(LookupHolds(), nameEnd); }

void ReleaseLookups() { Release(LookupHolds()); }

size_t HeldLookups() { return Waiting(LookupHolds()); }

void PassHeldLookups() {
    ReadHolds& h = LookupHolds();
    {
        std::lock_guard<std::mutex> lock(h.lock);
        ++h.passed;
        // Reset here, not by the woken threads, so HeldLookups counts only newcomers from now on.
        // A late decrement by a woken thread would take a newcomer out of the count.
        h.waiting = 0;
    }
    h.changed.notify_all();
}

void WaitWhileLookupHeld(const wchar_t* windowsPath) {
    // Both checks come before the call because it builds a std::wstring, which must not be made
    // from null and would cost a copy on each lookup.
    if (windowsPath && LookupHolds().any.load()) WaitWhileHeld(LookupHolds(), windowsPath);
}

// Parks an open between its look at the name and its taking of the file's lock, so that another
// thread can change the name in that gap.
void HoldOpensAfterLook(const std::wstring& nameEnd) { Hold(FoundHolds(), nameEnd); }

void ReleaseOpensAfterLook() { Release(FoundHolds()); }

size_t OpensHeldAfterLook() { return Waiting(FoundHolds()); }

void WaitWhileOpenAfterLookHeld(const std::wstring& windowsPath) { WaitWhileHeld(FoundHolds(), windowsPath); }

void HoldMoves(const std::wstring& nameEnd) { Hold(MoveHolds(), nameEnd); }

void ReleaseMoves() { Release(MoveHolds()); }

size_t HeldMoves() { return Waiting(MoveHolds()); }

void WaitWhileMoveHeld(const wchar_t* windowsPath) {
    if (windowsPath && MoveHolds().any.load()) WaitWhileHeld(MoveHolds(), windowsPath);
}

// Follows one ending at a time: a new call replaces the last and restarts from zero, and an empty
// one stops the counting.
void CountOpens(const std::wstring& nameEnd) {
    OpenCount& o = Opens();
    std::lock_guard<std::mutex> lock(o.lock);
    o.end = nameEnd;
    o.count = 0;
    o.any = !nameEnd.empty();
}

size_t OpensCounted() {
    OpenCount& o = Opens();
    std::lock_guard<std::mutex> lock(o.lock);
    return o.count;
}

void NoteOpen(const wchar_t* path) {
    OpenCount& o = Opens();
    if (!o.any.load()) return;
    std::lock_guard<std::mutex> lock(o.lock);
    // Checked again under the lock, as CountOpens may have changed the ending since `any` was
    // read.
    if (!o.end.empty() && EndsNoCase(path, o.end)) ++o.count;
}

namespace {

struct FlushList {
    std::mutex lock;
    std::vector<std::wstring> paths;
    std::atomic<bool> listing{false};
};

FlushList& Flushes() {
    static auto* f = new FlushList;
    return *f;
}

}  // namespace

void ListFlushes() {
    FlushList& f = Flushes();
    std::lock_guard<std::mutex> lock(f.lock);
    f.paths.clear();
    f.listing = true;
}

std::vector<std::wstring> FlushesListed() {
    FlushList& f = Flushes();
    std::lock_guard<std::mutex> lock(f.lock);
    return f.paths;
}

// Paths are kept in call order, repeats included.
void NoteFlush(const std::wstring& windowsPath) {
    FlushList& f = Flushes();
    if (!f.listing.load()) return;
    std::lock_guard<std::mutex> lock(f.lock);
    f.paths.push_back(windowsPath);
}

}  // namespace winsim::files
