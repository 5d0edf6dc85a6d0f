// Filter-change subscriptions: every add and delete of any other session of
// any process reaches the subscriber on a thread of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/in_child.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
namespace wfp = winsim::wfp;

constexpr GUID kProvider = {0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}};
constexpr GUID kKey = {0x0A0B0C0D, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

// Collects the changes a subscription hears.
struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<FWPM_FILTER_CHANGE0> changes;
    std::thread::id thread;

    static void CALLBACK Callback(void* context, const FWPM_FILTER_CHANGE0* change) {
        auto* self = static_cast<Heard*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->changes.push_back(*change);
        self->thread = std::this_thread::get_id();
        self->cv.notify_all();
    }
    bool WaitFor(size_t count, int ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return changes.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return changes.size();
    }
};

class WfpSubscribe : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }
    static DWORD Subscribe(HANDLE engine, Heard& heard, HANDLE* handle, UINT32 flags = 0,
                           FWPM_FILTER_ENUM_TEMPLATE0* t = nullptr) {
        FWPM_FILTER_SUBSCRIPTION0 s{};
        s.enumTemplate = t;
        s.flags = flags ? flags : FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD | FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_DELETE;
        return FwpmFilterSubscribeChanges0(engine, &s, Heard::Callback, &heard, handle);
    }
};

TEST_F(WfpSubscribe, ChangesOfOtherSessionsArriveOnAnotherThreadAfterCommit) {
    EngineSession engine, writer;
    Heard heard;
    HANDLE sub = nullptr;
    ASSERT_EQ(Subscribe(engine, heard, &sub), 0u);
    FilterSpec spec;
    spec.key = kKey;
    UINT64 id = 0;
    ASSERT_EQ(AddFilter(writer, spec, &id), 0u);
    ASSERT_TRUE(heard.WaitFor(1));
    ASSERT_EQ(FwpmFilterDeleteByKey0(writer, &kKey), 0u);
    ASSERT_TRUE(heard.WaitFor(2));
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.changes[0].changeType, FWPM_CHANGE_ADD);
        EXPECT_EQ(heard.changes[0].filterKey, kKey);
        EXPECT_EQ(heard.changes[0].filterId, id);
        EXPECT_EQ(heard.changes[1].changeType, FWPM_CHANGE_DELETE);
        EXPECT_EQ(heard.changes[1].filterId, id);
        EXPECT_NE(heard.thread, std::this_thread::get_id());
    }
    // Nothing of an aborted transaction, everything of a committed one at its commit.
    ASSERT_EQ(FwpmTransactionBegin0(writer, 0), 0u);
    FilterSpec a;
    ASSERT_EQ(AddFilter(writer, a), 0u);
    ASSERT_EQ(FwpmTransactionAbort0(writer), 0u);
    ASSERT_EQ(FwpmTransactionBegin0(writer, 0), 0u);
    FilterSpec b, c;
    ASSERT_EQ(AddFilter(writer, b), 0u);
    ASSERT_EQ(AddFilter(writer, c), 0u);
    usleep(200 * 1000);
    EXPECT_EQ(heard.Count(), 2u);
    ASSERT_EQ(FwpmTransactionCommit0(writer), 0u);
    EXPECT_TRUE(heard.WaitFor(4));
    // Changes made through the subscribing session itself are not reported.
    FilterSpec own;
    ASSERT_EQ(AddFilter(engine, own), 0u);
    FilterSpec other;
    ASSERT_EQ(AddFilter(writer, other), 0u);
    ASSERT_TRUE(heard.WaitFor(5));
    usleep(200 * 1000);
    EXPECT_EQ(heard.Count(), 5u);
    EXPECT_EQ(FwpmFilterUnsubscribeChanges0(engine, sub), 0u);
    EXPECT_EQ(FwpmFilterUnsubscribeChanges0(engine, sub), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A replaced policy is thousands of changes in one commit: the subscriber
// hears each of them, once, in the order they were made.
TEST_F(WfpSubscribe, EveryChangeOfALargeCommitArrivesInOrder) {
    EngineSession engine, writer;
    Heard heard;
    HANDLE sub = nullptr;
    ASSERT_EQ(Subscribe(engine, heard, &sub), 0u);
    constexpr size_t kFilters = 1500;
    std::vector<UINT64> ids(kFilters);
    ASSERT_EQ(FwpmTransactionBegin0(writer, 0), 0u);
    for (UINT64& id : ids) {
        FilterSpec spec;
        ASSERT_EQ(AddFilter(writer, spec, &id), 0u);
    }
    ASSERT_EQ(FwpmTransactionCommit0(writer), 0u);
    ASSERT_TRUE(heard.WaitFor(kFilters));
    ASSERT_EQ(FwpmTransactionBegin0(writer, 0), 0u);
    for (UINT64 id : ids) ASSERT_EQ(FwpmFilterDeleteById0(writer, id), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(writer), 0u);
    ASSERT_TRUE(heard.WaitFor(2 * kFilters));
    usleep(100 * 1000);
    std::lock_guard<std::mutex> lock(heard.mutex);
    ASSERT_EQ(heard.changes.size(), 2 * kFilters);
    for (size_t i = 0; i < 2 * kFilters; ++i) {
        EXPECT_EQ(heard.changes[i].changeType, i < kFilters ? FWPM_CHANGE_ADD : FWPM_CHANGE_DELETE) << i;
        EXPECT_EQ(heard.changes[i].filterId, ids[i % kFilters]) << i;
    }
    EXPECT_EQ(FwpmFilterUnsubscribeChanges0(engine, sub), 0u);
}

// The filters of a dynamic session whose process ended are the engine's to
// remove: the session whose transaction removes them hears of it, though
// not of its own changes in the same commit.
TEST_F(WfpSubscribe, TheEnginesRemovalOfADeadSessionsFiltersReachesTheSessionThatCommitsIt) {
    EngineSession engine;
    Heard heard;
    HANDLE sub = nullptr;
    ASSERT_EQ(Subscribe(engine, heard, &sub), 0u);
    ASSERT_EQ(winsim::InChild([] {
                  // Ends without closing the session, as a process killed would.
                  EngineSession dynamic(FWPM_SESSION_FLAG_DYNAMIC);
                  FilterSpec spec;
                  spec.key = kKey;
                  _exit(dynamic.result || AddFilter(dynamic, spec) ? 1 : 0);
                  return 0;
              }),
              0);
    ASSERT_TRUE(heard.WaitFor(1));
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    FilterSpec own;
    ASSERT_EQ(AddFilter(engine, own), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);
    ASSERT_TRUE(heard.WaitFor(2));
    usleep(200 * 1000);
    std::lock_guard<std::mutex> lock(heard.mutex);
    ASSERT_EQ(heard.changes.size(), 2u);
    EXPECT_EQ(heard.changes[1].changeType, FWPM_CHANGE_DELETE);
    EXPECT_EQ(heard.changes[1].filterKey, kKey);
    EXPECT_EQ(FwpmFilterUnsubscribeChanges0(engine, sub), 0u);
}

TEST_F(WfpSubscribe, AFilterAddedByAnotherProcessWakesTheSubscriber) {
    EngineSession engine;
    Heard heard;
    HANDLE sub = nullptr;
    ASSERT_EQ(Subscribe(engine, heard, &sub), 0u);
    std::string out;
    ASSERT_EQ(RunWinsim({"wfp", "add-filter", "--key", "{0A0B0C0D-0001-0002-0102-030405060708}", "--name",
                         "outside", "--remote-port", "25"},
                        &out),
              0)
        << out;
    ASSERT_TRUE(heard.WaitFor(1)) << out;
    {
        std::lock_guard<std::mutex> lock(heard.mutex);
        EXPECT_EQ(heard.changes[0].changeType, FWPM_CHANGE_ADD);
        EXPECT_EQ(heard.changes[0].filterKey, kKey);
    }
    ASSERT_EQ(RunWinsim({"wfp", "delete-filter", "{0A0B0C0D-0001-0002-0102-030405060708}"}, &out), 0) << out;
    EXPECT_TRUE(heard.WaitFor(2));
    FwpmFilterUnsubscribeChanges0(engine, sub);
}

TEST_F(WfpSubscribe, TemplatesAndFlagsNarrowWhatIsHeard) {
    EngineSession engine, writer;  // a session is not told of its own changes
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", 0), 0u);
    GUID provider = kProvider;
    FWPM_FILTER_ENUM_TEMPLATE0 t{};
    t.providerKey = &provider;
    Heard ofProvider, addsOnly;
    HANDLE s1 = nullptr, s2 = nullptr;
    ASSERT_EQ(Subscribe(engine, ofProvider, &s1, 0, &t), 0u);
    ASSERT_EQ(Subscribe(engine, addsOnly, &s2, FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD), 0u);
    FilterSpec other, mine;
    mine.key = kKey;
    mine.hasProvider = true;
    mine.provider = kProvider;
    ASSERT_EQ(AddFilter(writer, other), 0u);
    ASSERT_EQ(AddFilter(writer, mine), 0u);
    ASSERT_EQ(FwpmFilterDeleteByKey0(writer, &kKey), 0u);
    ASSERT_TRUE(ofProvider.WaitFor(2));
    ASSERT_TRUE(addsOnly.WaitFor(2));
    usleep(200 * 1000);
    EXPECT_EQ(ofProvider.Count(), 2u);  // the add and the delete of its provider's filter
    EXPECT_EQ(addsOnly.Count(), 2u);    // both adds, no delete
    FwpmFilterUnsubscribeChanges0(engine, s1);
    FwpmFilterUnsubscribeChanges0(engine, s2);
}

struct Slow {
    std::atomic<bool> started{false}, finished{false};
    static void CALLBACK Callback(void* context, const FWPM_FILTER_CHANGE0*) {
        auto* self = static_cast<Slow*>(context);
        self->started = true;
        usleep(300 * 1000);
        self->finished = true;
    }
};

TEST_F(WfpSubscribe, UnsubscribeWaitsForARunningCallback) {
    EngineSession engine, writer;  // a session is not told of its own changes
    Slow slow;
    FWPM_FILTER_SUBSCRIPTION0 s{};
    s.flags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD;
    HANDLE sub = nullptr;
    ASSERT_EQ(FwpmFilterSubscribeChanges0(engine, &s, Slow::Callback, &slow, &sub), 0u);
    FilterSpec spec;
    ASSERT_EQ(AddFilter(writer, spec), 0u);
    for (int i = 0; i < 500 && !slow.started; ++i) usleep(10 * 1000);
    ASSERT_TRUE(slow.started);
    ASSERT_EQ(FwpmFilterUnsubscribeChanges0(engine, sub), 0u);
    EXPECT_TRUE(slow.finished);
}

struct SelfEnding {
    HANDLE engine = nullptr;
    HANDLE handle = nullptr;
    std::atomic<DWORD> result{1};
    static void CALLBACK Callback(void* context, const FWPM_FILTER_CHANGE0*) {
        auto* self = static_cast<SelfEnding*>(context);
        while (!self->handle) usleep(1000);
        self->result = FwpmFilterUnsubscribeChanges0(self->engine, self->handle);
    }
};

TEST_F(WfpSubscribe, ACallbackMayEndItsOwnSubscription) {
    EngineSession engine, writer;  // a session is not told of its own changes
    SelfEnding self;
    self.engine = engine;
    FWPM_FILTER_SUBSCRIPTION0 s{};
    s.flags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD;
    HANDLE sub = nullptr;
    ASSERT_EQ(FwpmFilterSubscribeChanges0(engine, &s, SelfEnding::Callback, &self, &sub), 0u);
    self.handle = sub;
    FilterSpec a, b;
    ASSERT_EQ(AddFilter(writer, a), 0u);
    for (int i = 0; i < 500 && self.result != 0; ++i) usleep(10 * 1000);
    EXPECT_EQ(self.result, 0u);
    self.result = 7;
    ASSERT_EQ(AddFilter(writer, b), 0u);
    usleep(200 * 1000);
    EXPECT_EQ(self.result, 7u);  // heard no more
}

TEST_F(WfpSubscribe, FailuresAndLostSessions) {
    EngineSession engine;
    Heard heard;
    HANDLE sub = nullptr;
    wfp::FailFilterSubscription(static_cast<DWORD>(FWP_E_NOTIFICATION_DROPPED), 1);
    EXPECT_EQ(Subscribe(engine, heard, &sub), static_cast<DWORD>(FWP_E_NOTIFICATION_DROPPED));
    ASSERT_EQ(Subscribe(engine, heard, &sub), 0u);
    wfp::LoseSessions();
    EngineSession fresh;
    FilterSpec spec;
    ASSERT_EQ(AddFilter(fresh, spec), 0u);
    usleep(300 * 1000);
    EXPECT_EQ(heard.Count(), 0u);  // a lost session hears nothing more
    // Closing the lost session ends its subscription.
    EXPECT_EQ(FwpmEngineClose0(engine.handle), 0u);
    engine.handle = nullptr;
}

// A journal's follower reads every record in order across the files a
// journal is split into: a file past the size limit is finished and the next
// one followed, and the newest is followed without listing the folder.
TEST(WfpJournal, AFollowerReadsEveryRecordAcrossTheJournalsFiles) {
    char dir[] = "/tmp/bm-journal-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto record = [](int n, size_t size) {
        wfp::Bytes r(size, static_cast<uint8_t>(n));
        r[0] = static_cast<uint8_t>(n >> 8);
        return r;
    };
    wfp::JournalFollower follower(dir, "filters");
    ASSERT_TRUE(follower.Open());
    std::vector<wfp::Bytes> expected, seen;
    // Batches: the first fills the first file past the limit, the others go
    // to the second file; each is read before the next is written, but for
    // one that fills the second file and is read only once the third file
    // holds the next, so the follower finishes a file of more records than
    // one wait hands out before it moves on. Many small records are more
    // than one read takes, so reads end inside records.
    struct Batch {
        int records;
        size_t size;
        bool readAfterNext = false;
    } batches[] = {{100, 42 * 1024}, {3, 77},  {1, 77}, {50, 1000}, {2000, 100}, {700, 7 * 1024, true},
                   {1500, 100}};
    int n = 0;
    for (const Batch& batch : batches) {
        std::vector<wfp::Bytes> records;
        for (int i = 0; i < batch.records; ++i) records.push_back(record(n++, batch.size));
        ASSERT_TRUE(wfp::JournalAppend(dir, "filters", records));
        expected.insert(expected.end(), records.begin(), records.end());
        if (batch.readAfterNext) continue;
        for (int waits = 0; seen.size() < expected.size() && waits < 100; ++waits) {
            std::vector<wfp::Bytes> got = follower.Wait(1000);
            // A wait hands out a bounded batch, however many are written.
            EXPECT_LE(got.size(), wfp::kJournalBatch);
            for (wfp::Bytes& r : got) seen.push_back(std::move(r));
        }
        ASSERT_EQ(seen.size(), expected.size()) << "after " << n << " records";
    }
    EXPECT_TRUE(seen == expected);
    // A follower opened now starts at the end of the newest file.
    wfp::JournalFollower late(dir, "filters");
    ASSERT_TRUE(late.Open());
    ASSERT_TRUE(wfp::JournalAppend(dir, "filters", {record(n, 5)}));
    std::vector<wfp::Bytes> got = late.Wait(1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], record(n, 5));
    follower.Stop();
    late.Stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
