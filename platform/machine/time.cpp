// Clocks of the simulated machine and calendar conversions.
//
// The machine's wall clock is the host's CLOCK_REALTIME plus an offset, and
// its tick count runs from a boot moment; both live in one small file of the
// machine folder ("clock") so that every process of the machine agrees. The
// file is written atomically (rename) and re-read only when it changed (see
// FileStamp), so a clock read usually costs one stat().
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "platform/base/fork_gate.h"
#include "platform/machine/clock_watch.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/base/win_errors.h"
#include "platform/machine/win_time.h"

namespace winsim {
namespace {

constexpr uint64_t kTicksPerSecond = 10000000ULL;  // FILETIME units
constexpr uint64_t kTicksPerMs = 10000ULL;
constexpr uint64_t kTicksPerDay = 86400ULL * kTicksPerSecond;
constexpr uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 as FILETIME
constexpr int64_t kDaysFrom1601To1970 = 134774;

// 0 while time runs; else the host time at which this process's clock stands.
std::atomic<uint64_t> g_frozenHost{0};

uint64_t HostNow() {
    if (uint64_t frozen = g_frozenHost.load()) return frozen;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(ts.tv_nsec) / 100;
}

struct ClockState {
    int64_t wallOffset = 0;  // 100-ns units added to the host's time
    int64_t tickOffset = 0;  // ms added to the time since boot
    uint64_t bootHost = 0;   // host time (FILETIME units) of the last boot
};

struct ClockCache {
    std::mutex mutex;
    bool valid = false;  // the machine's clock file was read (else detached)
    FileStamp stamp;
    ClockState state;
    // When the file was last looked at (host's monotonic ns) and where: a
    // clock read within the same millisecond takes what was seen then, as
    // Windows' tick count itself moves only every 15.6 ms. This process's
    // own changes are seen at once.
    std::string root;  // $WINSIM_ROOT then
    std::string path;  // the clock file under it
    uint64_t lookedAt = 0;
    // Used when the process runs against no machine folder at all.
    bool detachedInit = false;
    ClockState detached;
};

ClockCache& Cache() {
    static ClockCache* cache = new ClockCache;  // usable during static destruction
    return *cache;
}

// Counts the cache's changes made here (a move of the clock, one heard of):
// a thread's copy of an older count is read again at once.
std::atomic<uint64_t> g_cacheChanges{0};

bool ParseState(const std::string& path, ClockState& state) {
    FILE* f = fopen(path.c_str(), "re");
    if (!f) return false;
    ClockState s;
    int n = fscanf(f, "wall=%" SCNd64 " tick=%" SCNd64 " boot=%" SCNu64, &s.wallOffset, &s.tickOffset, &s.bootHost);
    fclose(f);
    if (n != 3) return false;
    state = s;
    return true;
}

// Writes the state to a unique temporary file; the caller links or renames it.
bool WriteTemp(const std::string& path, const ClockState& s, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    FILE* f = fopen(temp.c_str(), "we");
    if (!f) return false;
    int n = fprintf(f, "wall=%" PRId64 " tick=%" PRId64 " boot=%" PRIu64 "\n", s.wallOffset, s.tickOffset, s.bootHost);
    bool ok = n > 0 && fflush(f) == 0;
    ok = fclose(f) == 0 && ok;
    if (!ok) unlink(temp.c_str());
    return ok;
}

bool MachineFolderExists() {
    struct stat st;
    return stat(StatePath("").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ClockState& Detached(ClockCache& c) {
    if (!c.detachedInit) {
        c.detachedInit = true;
        c.detached.bootHost = HostNow();
    }
    return c.detached;
}

// The current state; creates the clock file of a machine that has none.
// Called with the cache mutex held.
uint64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

ClockState Load(ClockCache& c) {
    const uint64_t now = MonotonicNs();
    const char* root = getenv("WINSIM_ROOT");
    const bool sameRoot = root && !c.path.empty() && c.root == root;
    if (c.valid && now - c.lookedAt < 1000000ULL && sameRoot) return c.state;
    c.lookedAt = now;
    if (!sameRoot) {
        c.root = root ? root : "";
        c.path = StatePath("clock");
    }
    const std::string& path = c.path;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (c.valid && c.stamp.Matches(path)) return c.state;
        FileStamp stamp;
        if (stamp.Take(path)) {
            ClockState s;
            if (ParseState(path, s)) {
                c.valid = true;
                c.stamp = stamp;
                c.state = s;
                return s;
            }
            continue;  // replaced while we read it
        }
        if (!MachineFolderExists()) break;
        // First use of this machine's clock: it has just started.
        ClockState fresh;
        fresh.bootHost = HostNow();
        std::string temp;
        if (!WriteTemp(path, fresh, temp)) break;
        int linked = link(temp.c_str(), path.c_str());  // fails if another process won
        unlink(temp.c_str());
        if (linked != 0 && errno != EEXIST) break;
    }
    c.valid = false;
    return Detached(c);
}

constexpr int kListeners = 4;
std::atomic<void (*)()> g_listeners[kListeners];

// Told without the cache's lock: the listeners take locks of their own under
// which the clock is read.
void ClockMoved() {
    for (auto& slot : g_listeners)
        if (auto listener = slot.load()) listener();
}

// Read-modify-write of the machine's clock, serialised across processes.
void Modify(const std::function<void(ClockState&)>& change) {
    {
        ClockCache& c = Cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        ClockState current = Load(c);
        if (!c.valid) {
            change(Detached(c));
        } else {
            std::string path = StatePath("clock");
            MachineFileLock fileLock(StatePath("clock.lock"));
            ParseState(path, current);  // the latest, now that we hold the lock
            change(current);
            std::string temp;
            if (WriteTemp(path, current, temp) && rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
            c.valid = false;
            g_cacheChanges.fetch_add(1, std::memory_order_release);
        }
    }
    ClockMoved();
}

// The inotify watch on the machine folder, where the clock file is replaced
// (renamed over) when moved and made (linked) at the machine's first read.
struct ClockWatchState {
    std::mutex mutex;
    pid_t pid = 0;  // a forked child makes its own: the descriptor's events are shared
    int fd = -1;
    int wd = -1;
    std::string folder;
    pid_t watcher = 0;  // the process whose thread watches fd
};

ClockWatchState& Watch() {
    static ClockWatchState* watch = new ClockWatchState;
    return *watch;
}

// What a thread saw of the cache, kept as the cache keeps it: threads that
// read the clock side by side (a look at each of many files) take their own
// copy within the millisecond instead of queueing for the cache's lock.
struct ThreadClock {
    uint64_t changes = ~0ULL;
    uint64_t lookedAt = 0;
    std::string root;
    ClockState state;
};

ClockState Current() {
    thread_local ThreadClock seen;
    const char* root = getenv("WINSIM_ROOT");
    if (root && seen.changes == g_cacheChanges.load(std::memory_order_acquire) &&
        MonotonicNs() - seen.lookedAt < 1000000ULL && seen.root == root)
        return seen.state;
    ClockCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const ClockState state = Load(c);
    seen.changes = c.valid ? g_cacheChanges.load(std::memory_order_relaxed) : ~0ULL;
    seen.lookedAt = c.lookedAt;
    seen.root = c.root;
    seen.state = state;
    return state;
}

uint64_t SystemNow() {
    ClockState s = Current();
    int64_t value = static_cast<int64_t>(HostNow()) + s.wallOffset;
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

uint64_t TickNow() {
    ClockState s = Current();
    uint64_t host = HostNow();
    int64_t sinceBoot = host >= s.bootHost ? static_cast<int64_t>((host - s.bootHost) / kTicksPerMs)
                                           : -static_cast<int64_t>((s.bootHost - host) / kTicksPerMs);
    int64_t tick = sinceBoot + s.tickOffset;
    return tick < 0 ? 0 : static_cast<uint64_t>(tick);
}

// Calendar arithmetic on days since 1970-01-01 (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ValidSystemTime(const SYSTEMTIME& t) {
    return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= DaysInMonth(t.wYear, t.wMonth) && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
           t.wMilliseconds < 1000;
}

uint64_t ToValue(const SYSTEMTIME& t) {
    int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kDaysFrom1601To1970;
    return static_cast<uint64_t>(days) * kTicksPerDay +
           ((t.wHour * 60ULL + t.wMinute) * 60ULL + t.wSecond) * kTicksPerSecond + t.wMilliseconds * kTicksPerMs;
}

SYSTEMTIME FromValue(uint64_t value) {
    uint64_t days = value / kTicksPerDay;
    uint64_t rest = value % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(static_cast<int64_t>(days) - kDaysFrom1601To1970, y, m, d);
    SYSTEMTIME t;
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(m);
    t.wDay = static_cast<WORD>(d);
    t.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
    t.wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    t.wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond) % 60);
    t.wSecond = static_cast<WORD>(rest / kTicksPerSecond % 60);
    t.wMilliseconds = static_cast<WORD>(rest / kTicksPerMs % 1000);
    return t;
}

// The moment (in local time of the zone's other period) a zone's transition
// happens in `year`; false when the rule names no moment in that year.
bool TransitionIn(const SYSTEMTIME& rule, unsigned year, uint64_t& local) {
    if (rule.wMonth < 1 || rule.wMonth > 12) return false;
    unsigned day;
    if (rule.wYear != 0) {
        // An absolute date holds for its own year only.
        if (rule.wYear != year || rule.wDay < 1 || rule.wDay > DaysInMonth(year, rule.wMonth)) return false;
        day = rule.wDay;
    } else {
        // wDay is the occurrence (1..5, 5 = the last) of wDayOfWeek in the month.
        if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
        int64_t first = DaysFromCivil(year, rule.wMonth, 1);
        unsigned firstDow = static_cast<unsigned>(((first % 7) + 11) % 7);  // 1970-01-01 was a Thursday
        day = 1 + (rule.wDayOfWeek + 7 - firstDow) % 7 + 7 * (rule.wDay - 1u);
        while (day > DaysInMonth(year, rule.wMonth)) day -= 7;
    }
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = rule.wMonth;
    t.wDay = static_cast<WORD>(day);
    t.wHour = rule.wHour % 24;
    t.wMinute = rule.wMinute % 60;
    t.wSecond = rule.wSecond % 60;
    t.wMilliseconds = rule.wMilliseconds % 1000;
    local = ToValue(t);
    return true;
}

// Bias in minutes (UTC = local + bias) of an explicit zone at `utc`.
int64_t ZoneBias(const TIME_ZONE_INFORMATION& zone, uint64_t utc) {
    if (zone.StandardDate.wMonth == 0 || zone.DaylightDate.wMonth == 0) return zone.Bias;
    int64_t standard = static_cast<int64_t>(zone.Bias) + zone.StandardBias;
    int64_t daylight = static_cast<int64_t>(zone.Bias) + zone.DaylightBias;
    int64_t approxLocal = static_cast<int64_t>(utc) - standard * 60 * static_cast<int64_t>(kTicksPerSecond);
    unsigned year = FromValue(static_cast<uint64_t>(approxLocal < 0 ? 0 : approxLocal)).wYear;
    uint64_t daylightStart, standardStart;
    if (!TransitionIn(zone.DaylightDate, year, daylightStart) || !TransitionIn(zone.StandardDate, year, standardStart))
        return standard;
    // Daylight time begins at a moment of standard time and ends at a moment
    // of daylight time.
    int64_t toUtcStd = standard * 60 * static_cast<int64_t>(kTicksPerSecond);
    int64_t toUtcDst = daylight * 60 * static_cast<int64_t>(kTicksPerSecond);
    int64_t begin = static_cast<int64_t>(daylightStart) + toUtcStd;
    int64_t end = static_cast<int64_t>(standardStart) + toUtcDst;
    int64_t now = static_cast<int64_t>(utc);
    bool inDaylight = begin < end ? (now >= begin && now < end) : !(now >= end && now < begin);
    return inDaylight ? daylight : standard;
}

// glibc guards its zone data with a lock of its own that thread checkers
// cannot see; one lock of ours makes the guarding visible.
std::mutex& ZoneLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace

void AdvanceClock(uint64_t milliseconds) {
    Modify([&](ClockState& s) {
        s.wallOffset += static_cast<int64_t>(milliseconds * kTicksPerMs);
        s.tickOffset += static_cast<int64_t>(milliseconds);
    });
}

void SetClockOffset(int64_t milliseconds) {
    Modify([&](ClockState& s) { s.wallOffset = milliseconds * static_cast<int64_t>(kTicksPerMs); });
}

int64_t ClockOffset() { return Current().wallOffset / static_cast<int64_t>(kTicksPerMs); }

void SetClockTo(const FILETIME& utc) {
    Modify([&](ClockState& s) { s.wallOffset = static_cast<int64_t>(FileTimeValue(utc)) - static_cast<int64_t>(HostNow()); });
}

void FreezeClock(bool frozen) {
    if (!frozen) {
        g_frozenHost = 0;
    } else {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        g_frozenHost = kUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kTicksPerSecond +
                       static_cast<uint64_t>(ts.tv_nsec) / 100;
    }
    ClockMoved();
}

void RecordBoot() {
    Modify([&](ClockState& s) {
        s.bootHost = HostNow();
        s.tickOffset = 0;
    });
}

FILETIME BootTime() {
    uint64_t now = SystemNow();
    uint64_t since = TickNow() * kTicksPerMs;
    return MakeFileTime(now > since ? now - since : 0);
}

int ClockWatch() {
    ClockWatchState& w = Watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.fd >= 0 && w.pid != getpid()) {
        close(w.fd);
        w.fd = w.wd = -1;
    }
    if (w.fd < 0) {
        w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (w.fd < 0) return -1;
        w.pid = getpid();
    }
    // Tests give each machine a folder of its own, one after another.
    std::string folder = StatePath("");
    if (w.wd >= 0 && folder == w.folder) return w.fd;
    if (w.wd >= 0) inotify_rm_watch(w.fd, w.wd);
    w.wd = inotify_add_watch(w.fd, folder.c_str(), IN_MOVED_TO | IN_CREATE | IN_ONLYDIR);
    w.folder = folder;
    return w.wd >= 0 ? w.fd : -1;
}

bool ClockWatchFired() {
    bool moved = false;
    {
        ClockWatchState& w = Watch();
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.fd < 0 || w.pid != getpid()) return false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = read(w.fd, buffer, sizeof(buffer));
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->mask & IN_Q_OVERFLOW)
                    moved = true;  // events were lost: the clock may be among them
                else if (e->wd == w.wd && (e->mask & IN_IGNORED))
                    w.wd = -1;  // the folder went away; watched again if it comes back
                else if (e->wd == w.wd && e->len && strcmp(e->name, "clock") == 0)
                    moved = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    if (!moved) return false;
    {
        // Read again at once, not after the millisecond a read is kept.
        ClockCache& c = Cache();
        std::lock_guard<std::mutex> lock(c.mutex);
        c.valid = false;
        g_cacheChanges.fetch_add(1, std::memory_order_release);
    }
    ClockMoved();
    return true;
}

void OnClockMoved(void (*listener)()) {
    for (auto& slot : g_listeners) {
        void (*empty)() = nullptr;
        if (slot.load() == listener || slot.compare_exchange_strong(empty, listener)) return;
    }
    abort();  // more listeners than the platform has
}

bool KeepClockWatched() {
    const int fd = ClockWatch();
    if (fd < 0) return false;
    ClockWatchState& w = Watch();
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        if (w.watcher == w.pid) return true;
        w.watcher = w.pid;
    }
    try {
        // The descriptor stays the process's for its life: ClockWatch only
        // moves its watch from one machine folder to another.
        StartDetachedThread([fd] {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                const int n = poll(&p, 1, -1);
                if ((n < 0 && errno != EINTR) || (n > 0 && (p.revents & POLLNVAL))) return;
                ClockWatchFired();
            }
        });
    } catch (...) {
        std::lock_guard<std::mutex> lock(w.mutex);
        w.watcher = 0;
        return false;
    }
    return true;
}

}  // namespace winsim

using namespace winsim;

void GetSystemTimeAsFileTime(LPFILETIME time) {
    if (time) *time = MakeFileTime(SystemNow());
}

void GetSystemTime(LPSYSTEMTIME time) {
    if (time) *time = FromValue(SystemNow());
}

void GetLocalTime(LPSYSTEMTIME time) {
    if (!time) return;
    SYSTEMTIME utc = FromValue(SystemNow());
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, time)) *time = utc;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (!fileTime || !systemTime || FileTimeValue(*fileTime) >= 0x8000000000000000ULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *systemTime = FromValue(FileTimeValue(*fileTime));
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime) {
    if (!systemTime || !fileTime || !ValidSystemTime(*systemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *fileTime = MakeFileTime(ToValue(*systemTime));
    return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* universal,
                                     LPSYSTEMTIME local) {
    if (!universal || !local || !ValidSystemTime(*universal)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t utc = ToValue(*universal);
    if (zone) {
        int64_t value = static_cast<int64_t>(utc) - ZoneBias(*zone, utc) * 60 * static_cast<int64_t>(kTicksPerSecond);
        if (value < 0 || static_cast<uint64_t>(value) >= 0x8000000000000000ULL) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *local = FromValue(static_cast<uint64_t>(value));
        return TRUE;
    }
    // The machine's zone is the process's TZ, read again on every call so a
    // changed TZ takes effect as a changed zone would on Windows.
    int64_t units = static_cast<int64_t>(utc) - static_cast<int64_t>(kUnixEpoch);
    int64_t seconds = units >= 0 ? units / static_cast<int64_t>(kTicksPerSecond)
                                 : -((-units + static_cast<int64_t>(kTicksPerSecond) - 1) / static_cast<int64_t>(kTicksPerSecond));
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    bool converted;
    {
        std::lock_guard<std::mutex> guard(ZoneLock());
        tzset();
        converted = localtime_r(&t, &tm) != nullptr;
    }
    if (!converted) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SYSTEMTIME out;
    out.wYear = static_cast<WORD>(tm.tm_year + 1900);
    out.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    out.wDay = static_cast<WORD>(tm.tm_mday);
    out.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    out.wHour = static_cast<WORD>(tm.tm_hour);
    out.wMinute = static_cast<WORD>(tm.tm_min);
    out.wSecond = static_cast<WORD>(tm.tm_sec);
    out.wMilliseconds = universal->wMilliseconds;
    if (!ValidSystemTime(out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *local = out;
    return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* zone, const SYSTEMTIME* local,
                                     LPSYSTEMTIME universal) {
    if (!local || !universal || !ValidSystemTime(*local)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t minute = 60 * static_cast<int64_t>(kTicksPerSecond);
    int64_t value = static_cast<int64_t>(ToValue(*local));
    if (zone) {
        // Standard time unless the moment it names falls in daylight time.
        int64_t utc = value + (static_cast<int64_t>(zone->Bias) + zone->StandardBias) * minute;
        if (utc >= 0 && ZoneBias(*zone, static_cast<uint64_t>(utc)) != zone->Bias + zone->StandardBias) {
            int64_t daylight = value + (static_cast<int64_t>(zone->Bias) + zone->DaylightBias) * minute;
            if (daylight >= 0 && ZoneBias(*zone, static_cast<uint64_t>(daylight)) == zone->Bias + zone->DaylightBias)
                utc = daylight;
        }
        value = utc;
    } else {
        // The machine's zone is the process's TZ, as the other way round.
        struct tm tm {};
        tm.tm_year = local->wYear - 1900;
        tm.tm_mon = local->wMonth - 1;
        tm.tm_mday = local->wDay;
        tm.tm_hour = local->wHour;
        tm.tm_min = local->wMinute;
        tm.tm_sec = local->wSecond;
        tm.tm_isdst = -1;
        time_t seconds;
        int failure;
        {
            std::lock_guard<std::mutex> guard(ZoneLock());
            tzset();
            errno = 0;
            seconds = mktime(&tm);
            failure = errno;
        }
        // -1 is also the last second of 1969, which is no failure.
        if (seconds == static_cast<time_t>(-1) && failure != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        value = static_cast<int64_t>(kUnixEpoch) + static_cast<int64_t>(seconds) * static_cast<int64_t>(kTicksPerSecond) +
                local->wMilliseconds * static_cast<int64_t>(kTicksPerMs);
    }
    if (value < 0 || static_cast<uint64_t>(value) >= 0x8000000000000000ULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *universal = FromValue(static_cast<uint64_t>(value));
    return TRUE;
}

ULONGLONG GetTickCount64() { return TickNow(); }

DWORD GetTickCount() { return static_cast<DWORD>(TickNow()); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    count->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 10000000;
    return TRUE;
}
