// The engine's state files: a commit appends what it changed, other
// processes read only that, the log is folded into a new snapshot, and a
// writer that dies or a damaged file never passes off half a transaction.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/in_child.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_codec.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
using winsim::InChild;
namespace wfp = winsim::wfp;

GUID Key(uint32_t group, uint32_t n) { return GUID{group, 0x5354, 0x4F52, {0x45, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(n)}}; }

class WfpStore : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        wfp::ReleaseCommittedStateAfter(2000);
        ASSERT_TRUE(wfp::SetFirewallOn(false));
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }

    static std::string File(const char* name) { return winsim::MachineRoot() + "/machine/wfp/" + name; }
    static off_t Size(const char* name) {
        struct stat st;
        return stat(File(name).c_str(), &st) == 0 ? st.st_size : -1;
    }
    static std::string Bytes(const char* name) {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void Put(const char* name, const std::string& bytes) {
        std::ofstream(File(name), std::ios::binary | std::ios::trunc) << bytes;
    }

    // One transaction that replaces the filters named `group` by `count` new ones.
    static DWORD Replace(HANDLE engine, uint32_t group, uint32_t count, const std::wstring& padding = L"") {
        DWORD e = FwpmTransactionBegin0(engine, 0);
        if (e) return e;
        for (uint32_t n = 0; n < 256; ++n) {
            GUID key = Key(group, n);
            e = FwpmFilterDeleteByKey0(engine, &key);
            if (e && e != static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND)) break;
            e = 0;
        }
        for (uint32_t n = 0; n < count && !e; ++n) {
            FilterSpec spec;
            spec.key = Key(group, n);
            spec.name = L"group " + std::to_wstring(group) + padding;
            spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
            e = AddFilter(engine, spec);
        }
        if (e) {
            FwpmTransactionAbort0(engine);
            return e;
        }
        return FwpmTransactionCommit0(engine);
    }
    static DWORD AddOne(HANDLE engine, const GUID& key) {
        FilterSpec spec;
        spec.key = key;
        spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
        return AddFilter(engine, spec);
    }
    static bool Has(HANDLE engine, const GUID& key) {
        FWPM_FILTER0* f = nullptr;
        DWORD r = FwpmFilterGetByKey0(engine, &key, &f);
        FwpmFreeMemory0(reinterpret_cast<void**>(&f));
        return r == ERROR_SUCCESS;
    }
    // Filters per name, as this process sees them.
    static std::map<std::wstring, int> Groups(HANDLE engine) {
        std::vector<std::shared_ptr<void>> keep;
        std::map<std::wstring, int> groups;
        for (const FWPM_FILTER0& f : EnumerateFilters(engine, keep)) ++groups[f.displayData.name];
        return groups;
    }
    // Filters as a process started now reads them; -1 when it cannot.
    static int FreshCount() {
        std::string out;
        if (RunWinsim({"wfp", "list", "filters"}, &out) != 0) return -1;
        int count = 0;
        for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
            if (out.compare(at, 6, "filter") == 0) ++count;
            if (out.find('\n', at) == std::string::npos) break;
        }
        return count;
    }
};

TEST_F(WfpStore, ACommitAppendsWhatChangedAndOtherProcessesReadOnlyThat) {
    // Reads are counted: this process keeps what it read however long that takes.
    wfp::ReleaseCommittedStateAfter(0);
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 200, std::wstring(100, L'x')), 0u);
    const off_t snapshot = Size("store.bin");
    const off_t log = Size("store.log");
    ASSERT_GT(log, 200 * 100);

    // One more filter costs about one filter's bytes.
    wfp::StoreWriteStats before = wfp::StoreWrites();
    ASSERT_EQ(AddOne(engine, Key(2, 0)), 0u);
    EXPECT_EQ(wfp::StoreWrites().writes, before.writes + 1);
    EXPECT_LT(wfp::StoreWrites().bytes - before.bytes, 1024u);
    EXPECT_EQ(Size("store.bin"), snapshot);
    EXPECT_LT(Size("store.log") - log, 1024);

    // Another process's commit reaches this one as that commit's bytes only.
    ASSERT_EQ(InChild([] {
                  EngineSession child;
                  return AddOne(child, Key(2, 1)) == 0 ? 0 : 1;
              }),
              0);
    wfp::StoreReadStats read = wfp::StoreReads();
    EXPECT_TRUE(Has(engine, Key(2, 1)));
    EXPECT_EQ(wfp::StoreReads().reads, read.reads + 1);
    EXPECT_LT(wfp::StoreReads().bytes - read.bytes, 1024u);
    EXPECT_EQ(Groups(engine).size(), 2u);
    EXPECT_EQ(FreshCount(), 202);

    // Reading again without a commit between reads nothing.
    read = wfp::StoreReads();
    EXPECT_TRUE(Has(engine, Key(2, 1)));
    EXPECT_EQ(wfp::StoreReads().reads, read.reads);
}

TEST_F(WfpStore, AnIdleProcessLetsGoOfTheStateAndReadsItAgainWhenCalled) {
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 50), 0u);
    const uint64_t whole = static_cast<uint64_t>(Size("store.bin") + Size("store.log"));
    wfp::ReleaseCommittedStateAfter(1);
    bool released = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !released && std::chrono::steady_clock::now() < deadline;) {
        usleep(20 * 1000);
        wfp::StoreReadStats before = wfp::StoreReads();
        EXPECT_TRUE(Has(engine, Key(1, 7)));
        released = wfp::StoreReads().bytes - before.bytes == whole;
    }
    ASSERT_TRUE(released);
    // A commit after the state was let go still appends only what it changed.
    wfp::ReleaseCommittedStateAfter(0);
    const std::string snapshot = Bytes("store.bin");
    const off_t log = Size("store.log");
    ASSERT_EQ(AddOne(engine, Key(2, 0)), 0u);
    EXPECT_TRUE(Bytes("store.bin") == snapshot);
    EXPECT_LT(Size("store.log") - log, 1024);
    EXPECT_EQ(FreshCount(), 51);
}

// A process that follows the engine, as the service guarding its filters
// does through a subscription, keeps the state between uses as Windows'
// engine does: a change after idling reads no snapshot back, and another
// process's commit reaches it as that commit's entry on its next call. Once
// it follows no more, the state is let go when idle again.
TEST_F(WfpStore, AProcessThatFollowsTheEngineKeepsTheStateAndSeesOtherProcessesCommits) {
    auto letGo = [] {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             wfp::Engine::Current().HoldsWholeState() && std::chrono::steady_clock::now() < deadline;)
            usleep(10 * 1000);
        return !wfp::Engine::Current().HoldsWholeState();
    };
    // Without a subscription the state goes at once.
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 50), 0u);
    wfp::ReleaseCommittedStateAfter(1);
    ASSERT_TRUE(letGo());

    FWPM_FILTER_SUBSCRIPTION0 subscription{};
    HANDLE follow = nullptr;
    ASSERT_EQ(FwpmFilterSubscribeChanges0(
                  engine, &subscription, [](void*, const FWPM_FILTER_CHANGE0*) {}, nullptr, &follow),
              0u);
    ASSERT_EQ(Replace(engine, 1, 50), 0u);
    // Far past the idle time, with the thread that lets the state go run.
    usleep(300 * 1000);
    ASSERT_TRUE(wfp::Engine::Current().HoldsWholeState());

    wfp::StoreReadStats read = wfp::StoreReads();
    EXPECT_TRUE(Has(engine, Key(1, 7)));
    ASSERT_EQ(Replace(engine, 1, 60), 0u);
    EXPECT_EQ(wfp::StoreReads().bytes, read.bytes);

    // Changes by other processes, each seen at the next call: an added
    // filter, and a whole group replaced.
    usleep(100 * 1000);
    ASSERT_EQ(InChild([] {
                  EngineSession child;
                  return AddOne(child, Key(2, 1)) == 0 ? 0 : 1;
              }),
              0);
    read = wfp::StoreReads();
    EXPECT_TRUE(Has(engine, Key(2, 1)));
    EXPECT_LT(wfp::StoreReads().bytes - read.bytes, 1024u);
    usleep(100 * 1000);
    ASSERT_EQ(InChild([] {
                  EngineSession child;
                  return Replace(child, 1, 20) == 0 ? 0 : 1;
              }),
              0);
    std::map<std::wstring, int> groups = Groups(engine);
    EXPECT_EQ(groups[L"group 1"], 20);
    EXPECT_EQ(groups.size(), 2u);
    EXPECT_FALSE(Has(engine, Key(1, 30)));
    // The next commit builds on what the other process committed.
    ASSERT_EQ(AddOne(engine, Key(3, 0)), 0u);
    EXPECT_EQ(FreshCount(), 22);
    EXPECT_TRUE(wfp::Engine::Current().HoldsWholeState());

    ASSERT_EQ(FwpmFilterUnsubscribeChanges0(engine, follow), 0u);
    EXPECT_TRUE(letGo());
    wfp::ReleaseCommittedStateAfter(2000);
}

// Another process that holds the state (one that classifies connections)
// folds a long log into a new snapshot once it idles. The follower already
// holds that state: it takes up the new snapshot and reads only the log
// that follows it, not the whole state again, and sees what the other
// processes committed before and after the fold.
TEST_F(WfpStore, AFollowerTakesUpASnapshotAnotherProcessFoldedFromTheStateItHolds) {
    // Nothing of this process is let go or folded meanwhile.
    wfp::ReleaseCommittedStateAfter(0);
    EngineSession engine;
    FWPM_FILTER_SUBSCRIPTION0 subscription{};
    HANDLE follow = nullptr;
    ASSERT_EQ(FwpmFilterSubscribeChanges0(
                  engine, &subscription, [](void*, const FWPM_FILTER_CHANGE0*) {}, nullptr, &follow),
              0u);
    ASSERT_EQ(Replace(engine, 1, 150, std::wstring(200, L'x')), 0u);
    ASSERT_EQ(Replace(engine, 1, 150, std::wstring(200, L'y')), 0u);
    ASSERT_GT(Size("store.log"), 64 * 1024);
    const std::string snapshot = Bytes("store.bin");

    // The other process reads the whole state, as a classification does,
    // and folds the log when it idles; it is an engine of its own, as in a
    // process started anew.
    ASSERT_EQ(InChild([] {
                  wfp::ReleaseCommittedStateAfter(1);
                  wfp::Engine other(winsim::MachineRoot());
                  if (!other.Committed()) return 1;
                  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                       other.HoldsWholeState() && std::chrono::steady_clock::now() < deadline;)
                      usleep(10 * 1000);
                  return other.HoldsWholeState() ? 2 : 0;
              }),
              0);
    ASSERT_NE(Bytes("store.bin"), snapshot);
    ASSERT_EQ(Size("store.log"), static_cast<off_t>(sizeof wfp::codec::kLogMagic));
    ASSERT_EQ(InChild([] {
                  EngineSession child;
                  return AddOne(child, Key(2, 1)) == 0 ? 0 : 1;
              }),
              0);

    const wfp::StoreReadStats read = wfp::StoreReads();
    std::map<std::wstring, int> groups = Groups(engine);
    EXPECT_LT(wfp::StoreReads().bytes - read.bytes, 1024u);
    EXPECT_EQ(groups[L"group 1" + std::wstring(200, L'y')], 150);
    EXPECT_EQ(groups[L"test filter"], 1);
    EXPECT_EQ(groups.size(), 2u);
    // Its next commit goes on the new log, and a process started now
    // reads the snapshot and that log to the same state.
    ASSERT_EQ(AddOne(engine, Key(3, 0)), 0u);
    EXPECT_GT(Size("store.log"), static_cast<off_t>(sizeof wfp::codec::kLogMagic));
    EXPECT_EQ(FreshCount(), 152);
    EXPECT_TRUE(wfp::Engine::Current().HoldsWholeState());
    ASSERT_EQ(FwpmFilterUnsubscribeChanges0(engine, follow), 0u);
    wfp::ReleaseCommittedStateAfter(2000);
}

// Windows' engine keeps its state; here the next change after idling reads
// it back. A long log is folded into the snapshot before an idle process
// lets the state go, so that read is the snapshot alone and finds it all.
TEST_F(WfpStore, ALongLogIsFoldedIntoTheSnapshotBeforeAnIdleProcessLetsTheStateGo) {
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 150, std::wstring(200, L'x')), 0u);
    ASSERT_EQ(Replace(engine, 1, 150, std::wstring(200, L'y')), 0u);
    ASSERT_EQ(Replace(engine, 2, 3), 0u);
    ASSERT_GT(Size("store.log"), 64 * 1024);
    const std::string before = Bytes("store.bin");
    wfp::ReleaseCommittedStateAfter(1);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         wfp::Engine::Current().HoldsWholeState() && std::chrono::steady_clock::now() < deadline;)
        usleep(10 * 1000);
    ASSERT_FALSE(wfp::Engine::Current().HoldsWholeState());
    EXPECT_EQ(Size("store.log"), static_cast<off_t>(sizeof wfp::codec::kLogMagic));
    EXPECT_NE(Bytes("store.bin"), before);

    // What a process reads now is the snapshot alone, and all of it.
    wfp::ReleaseCommittedStateAfter(0);
    const wfp::StoreReadStats read = wfp::StoreReads();
    std::map<std::wstring, int> groups = Groups(engine);
    EXPECT_EQ(wfp::StoreReads().bytes - read.bytes, static_cast<uint64_t>(Size("store.bin") + Size("store.log")));
    EXPECT_EQ(groups[L"group 1" + std::wstring(200, L'y')], 150);
    EXPECT_EQ(groups[L"group 2"], 3);
    EXPECT_EQ(groups.size(), 2u);
    EXPECT_EQ(FreshCount(), 153);
    // A short log is left as it is.
    ASSERT_EQ(AddOne(engine, Key(3, 0)), 0u);
    const off_t log = Size("store.log");
    wfp::ReleaseCommittedStateAfter(1);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         wfp::Engine::Current().HoldsWholeState() && std::chrono::steady_clock::now() < deadline;)
        usleep(10 * 1000);
    EXPECT_EQ(Size("store.log"), log);
    EXPECT_GT(log, static_cast<off_t>(sizeof wfp::codec::kLogMagic));
}

// The thread that lets the state go ends with it: a process that opened the
// engines of many machines (a test program, one per test) does not keep a
// thread for each running until it exits.
TEST_F(WfpStore, TheThreadThatLetsTheStateGoEndsWithIt) {
    // A process of its own and a machine whose engine it alone has used, so
    // that no other engine's thread comes or goes.
    char folder[] = "/tmp/winsim-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string other = folder;
    EXPECT_EQ(InChild([&other] {
                  std::string error;
                  if (!winsim::CreateMachine(other, &error)) return 4;
                  winsim::SetMachineRoot(other);
                  auto threads = [] {
                      int n = 0;
                      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
                          n += entry.exists();
                      return n;
                  };
                  // Held until counted, then let go at once.
                  wfp::ReleaseCommittedStateAfter(0);
                  {
                      EngineSession engine;
                      if (Replace(engine, 1, 5) != 0 || !Has(engine, Key(1, 2))) return 1;
                      if (threads() != 2) return 2;
                  }
                  wfp::ReleaseCommittedStateAfter(1);
                  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                       std::chrono::steady_clock::now() < deadline;) {
                      usleep(10 * 1000);
                      if (!wfp::Engine::Current().HoldsWholeState() && threads() == 1) return 0;
                  }
                  return 3;
              }),
              0);
    std::filesystem::remove_all(other);
}

// An engine of its own, as a benchmark or a test makes for another process,
// may go while its thread that lets the state go sleeps: the thread must not
// wake into the engine's freed memory (the sanitizers' build reports it).
TEST_F(WfpStore, AnEngineThatGoesBeforeTheProcessEndsItsReleasingThreadFirst) {
    {
        EngineSession engine;
        ASSERT_EQ(Replace(engine, 1, 5), 0u);
    }
    for (const uint32_t idleMs : {20u, 0u}) {
        wfp::ReleaseCommittedStateAfter(idleMs);
        auto other = std::make_unique<wfp::Engine>(winsim::MachineRoot());
        ASSERT_TRUE(other->Committed()) << idleMs;
        other.reset();
        // Past the thread's next wake; the freed memory taken by others.
        std::vector<std::unique_ptr<char[]>> filler;
        for (int i = 0; i < 64; ++i) filler.push_back(std::make_unique<char[]>(sizeof(wfp::Engine)));
        usleep(60 * 1000);
    }
}

TEST_F(WfpStore, AnAbortedOrFailedTransactionLeavesTheFilesAsTheyWere) {
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 3), 0u);
    const std::string snapshot = Bytes("store.bin"), log = Bytes("store.log");
    const uint64_t writes = wfp::StoreWrites().writes;

    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    ASSERT_EQ(AddOne(engine, Key(2, 0)), 0u);
    GUID first = Key(1, 0);
    ASSERT_EQ(FwpmFilterDeleteByKey0(engine, &first), 0u);
    ASSERT_EQ(FwpmTransactionAbort0(engine), 0u);

    wfp::FailTransactionCommit(static_cast<DWORD>(FWP_E_TIMEOUT), 1);
    EXPECT_EQ(Replace(engine, 3, 5), static_cast<DWORD>(FWP_E_TIMEOUT));

    EXPECT_TRUE(Bytes("store.bin") == snapshot);
    EXPECT_TRUE(Bytes("store.log") == log);
    EXPECT_EQ(wfp::StoreWrites().writes, writes);
    EXPECT_EQ(FreshCount(), 3);
}

// A writer that dies while appending leaves the start of its entry: that
// commit did not happen, and the next writer cuts it off.
TEST_F(WfpStore, AnEntryCutShortIsNotCommittedAndTheNextWriterCutsItOff) {
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 3), 0u);
    // Into the entry's size, its checksum, its payload, and its last byte.
    const std::vector<off_t> cuts = {1, 6, 12, 40, -1};
    for (size_t i = 0; i < cuts.size(); ++i) {
        SCOPED_TRACE("cut at " + std::to_string(cuts[i]));
        const off_t start = Size("store.log");
        const GUID lost = Key(2, static_cast<uint32_t>(i)), kept = Key(3, static_cast<uint32_t>(i));
        ASSERT_EQ(InChild([&] {
                      EngineSession child;
                      return AddOne(child, lost) == 0 ? 0 : 1;
                  }),
                  0);
        const off_t end = Size("store.log");
        ASSERT_GT(end, start + 40);
        ASSERT_EQ(truncate(File("store.log").c_str(), cuts[i] < 0 ? end - 1 : start + cuts[i]), 0);

        EXPECT_FALSE(Has(engine, lost));
        EXPECT_EQ(FreshCount(), static_cast<int>(3 + i));
        ASSERT_EQ(AddOne(engine, kept), 0u);
        EXPECT_TRUE(Has(engine, kept));
        EXPECT_EQ(FreshCount(), static_cast<int>(4 + i));
    }
}

TEST_F(WfpStore, ADamagedLastEntryIsDroppedAndEarlierDamageIsReported) {
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 3), 0u);
    off_t start = Size("store.log");
    ASSERT_EQ(InChild([] {
                  EngineSession child;
                  return AddOne(child, Key(2, 0)) == 0 ? 0 : 1;
              }),
              0);
    std::string log = Bytes("store.log");
    log.back() ^= 0x55;
    Put("store.log", log);
    EXPECT_FALSE(Has(engine, Key(2, 0)));
    EXPECT_EQ(FreshCount(), 3);
    ASSERT_EQ(AddOne(engine, Key(3, 0)), 0u);
    EXPECT_EQ(FreshCount(), 4);

    // Damage with whole entries after it would lose commits: the engine
    // reports its state unreadable and writes nothing over it.
    start = Size("store.log");
    ASSERT_EQ(AddOne(engine, Key(4, 0)), 0u);
    ASSERT_EQ(AddOne(engine, Key(4, 1)), 0u);
    log = Bytes("store.log");
    log[static_cast<size_t>(start) + 20] ^= 0x55;
    Put("store.log", log);
    EXPECT_EQ(FreshCount(), -1);
    EXPECT_NE(RunWinsim({"wfp", "add-filter", "--name", "outside block"}), 0);
    EXPECT_TRUE(Bytes("store.log") == log);
}

TEST_F(WfpStore, TheLogIsFoldedIntoANewSnapshotThatReadersFollow) {
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 1, 10), 0u);
    // A reader in another process that holds the state from before: it has
    // read it before the commits below begin.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    pid_t reader = fork();
    if (reader == 0) {
        EngineSession child;
        int ok = Groups(child).size() == 1 ? 0 : 1;
        char c = 0;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        if (read(go[0], &c, 1) != 1) _exit(2);
        auto groups = Groups(child);
        if (groups.size() != 2 || groups.begin()->second != 10 || std::next(groups.begin())->second != 200) ok = 3;
        _exit(ok);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    // Each commit replaces as much as the snapshot holds, so the log soon
    // outgrows it.
    const std::wstring padding(200, L'y');
    bool folded = false;
    off_t previous = Size("store.log");
    for (int i = 0; i < 40 && !folded; ++i) {
        ASSERT_EQ(Replace(engine, 2, 200, padding + std::to_wstring(i)), 0u);
        off_t now = Size("store.log");
        folded = now < previous;
        previous = now;
    }
    ASSERT_TRUE(folded);
    EXPECT_LT(Size("store.log"), 64);
    EXPECT_GT(Size("store.bin"), 200 * 200 * 2);
    // Commits go on after the fold, and every process agrees.
    ASSERT_EQ(Replace(engine, 2, 200, padding), 0u);
    c = 1;
    ASSERT_EQ(write(go[1], &c, 1), 1);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(FreshCount(), 210);
    EXPECT_EQ(Groups(engine)[L"group 2" + padding], 200);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

// Writers killed at any point, while appending or while folding the log
// into a snapshot: what remains is whole transactions only.
TEST_F(WfpStore, KilledWritersNeverLeaveHalfATransaction) {
    std::mt19937 random(7);
    const std::wstring padding(300, L'z');
    for (uint32_t round = 1; round <= 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        fflush(nullptr);
        pid_t writer = fork();
        if (writer == 0) {
            EngineSession child;
            for (uint32_t i = 0;; ++i) {
                // Each commit replaces the round's filters by as many others.
                if (Replace(child, round, 100, padding + std::to_wstring(i % 7))) _exit(1);
                char c = 1;
                if (i == 0 && write(progress[1], &c, 1) != 1) _exit(2);
            }
        }
        char c = 0;
        ASSERT_EQ(read(progress[0], &c, 1), 1);
        usleep(std::uniform_int_distribution<int>(0, 60000)(random));
        kill(writer, SIGKILL);
        int status = 0;
        waitpid(writer, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
        close(progress[0]);
        close(progress[1]);

        EngineSession engine;
        std::map<std::wstring, int> groups = Groups(engine);
        int total = 0;
        for (const auto& [name, count] : groups) {
            EXPECT_EQ(count, 100) << "a transaction was torn";
            total += count;
        }
        EXPECT_EQ(total, static_cast<int>(round) * 100);
        EXPECT_EQ(FreshCount(), total);
    }
    // The engine takes further commits.
    EngineSession engine;
    ASSERT_EQ(Replace(engine, 99, 1), 0u);
    EXPECT_EQ(FreshCount(), 801);
}

}  // namespace
