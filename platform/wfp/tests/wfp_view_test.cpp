// A process that holds no copy of the committed state reads it as a view of
// the state files: the view must hold exactly what the whole state read from
// the same files holds, through every kind of change the log carries, a
// damaged or cut-short log and a compaction racing the reader, and an
// enumeration must keep returning what it saw when it was made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/in_child.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/wfp/wfp_view_check.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
using winsim::InChild;
namespace wfp = winsim::wfp;

// The two GUIDs differ only in the last digit of their first field (E2 and E3), and the spare
// provider made later takes E4, so test objects stay distinct and easy to tell apart in a listing.
constexpr GUID kProvider = {0x51A0C7E2, 0x4B19, 0x4E3D, {0x8A, 0x62, 0x0F, 0x3C, 0x9D, 0x14, 0xB7, 0x25}};
constexpr GUID kSubLayer = {0x51A0C7E3, 0x4B19, 0x4E3D, {0x8A, 0x62, 0x0F, 0x3C, 0x9D, 0x14, 0xB7, 0x25}};

// Builds a filter key from a group and a number: the group is the first field and n fills the last
// two bytes, high byte first. Key(1, 300) ends in 0x01, 0x2C. Keys are unique for n up to 65535;
// beyond that the upper bits of n are dropped and keys repeat.
GUID Key(uint32_t group, uint32_t n) {
    return GUID{group, 0x5649, 0x4557, {0x42, 0, 0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}};
}

// How a view and the whole state read the same files (each held to the
// files read at once).
struct Outcome {
    bool viewRead = false, wholeRead = false;
    // Empty when every read gave the same result, including when all of them refused the files;
    // otherwise text saying what was different.
    std::string differs;
};

class WfpView : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }
    void TearDown() override {
        // Puts the buffer back to the larger of the two sizes the tests use, so a small one cannot
        // carry over into a later test in this process.
        wfp::SetViewBufferForTesting(128 * 1024);
        MachineTest::TearDown();
    }

    static std::string Dir() { return winsim::MachineRoot() + "/machine/wfp"; }
    static std::string File(const char* name) { return Dir() + "/" + name; }
    // A file that does not exist reads as an empty string, the same as an empty file.
    static std::string Read(const char* name) {
        std::ifstream in(File(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Truncates and rewrites the file in place, so an existing file keeps its inode. The temporary
    // stream closes at the end of the statement, so the bytes are in the file before the next
    // read.
    static void Write(const char* name, const std::string& bytes) {
        std::ofstream(File(name), std::ios::binary | std::ios::trunc) << bytes;
    }
    // The tests use a changed inode as the sign that a file was replaced by a new one and not
    // merely appended to. A missing file gives 0.
    static ino_t Inode(const char* name) {
        struct stat st;
        return stat(File(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // Reads the files both ways in a new process (whose engine holds
    // nothing yet), with a buffer of `buffer` bytes for the view.
    static Outcome Compare(size_t buffer) {
        int fds[2];
        if (pipe(fds) != 0) return {};
        // The child cannot hand back objects, so it answers in text through the pipe: one digit
        // for the view, one for the whole state, then any differences. "11" means both read and
        // agree, "00" means both refused the files, and "10" followed by text means only the view
        // was read.
        InChild([&] {
            close(fds[0]);
            wfp::SetViewBufferForTesting(buffer);
            wfp::CommittedView view;
            DWORD e = 0;
            const bool viewRead = wfp::BuildView(Dir(), winsim::MachineRoot(), view, e);
            // An engine of its own, so the whole state is read from the files.
            auto* fresh = new wfp::Engine(winsim::MachineRoot());
            std::shared_ptr<const wfp::Store> whole = fresh->Committed(&e);
            // Both against the files read each at once.
            wfp::Store reference;
            // The reference is a third, separate reading. Comparing both readers with it, and not
            // just with each other, also catches a mistake the two would share.
            const bool referenceRead = wfp::ReadAtOnce(Dir(), winsim::MachineRoot(), reference);
            std::string text = std::string(viewRead ? "1" : "0") + (whole ? "1" : "0");
            // All three must agree on whether the files can be read at all. If the view reads
            // files that the reference refuses, the text becomes for example "11read at once: 0",
            // so the outcome carries a difference even though no contents were compared.
            if (referenceRead != viewRead || referenceRead != (whole != nullptr))
                text += "read at once: " + std::to_string(referenceRead);
            // Contents are compared only where both sides were read; a refused read leaves nothing
            // meaningful to compare.
            if (viewRead && referenceRead) text += wfp::ViewDiffers(reference, view);
            if (whole && referenceRead) text += wfp::StoreDiffers(reference, *whole);
            ssize_t written = write(fds[1], text.data(), text.size());
            // A short write counts as failure, since a truncated answer could hide a difference.
            return written == static_cast<ssize_t>(text.size()) ? 0 : 1;
        });
        // The parent has to close its own write end first: while any write end is open, the read
        // loop below would wait for more bytes and never see the end of the answer.
        close(fds[1]);
        std::string text;
        char chunk[512];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
        close(fds[0]);
        Outcome o;
        // Even a refusal sends two digits, so anything shorter means the child ended before it
        // could answer.
        if (text.size() < 2) {
            o.differs = "the child did not answer";
            return o;
        }
        o.viewRead = text[0] == '1';
        o.wholeRead = text[1] == '1';
        o.differs = text.substr(2);
        return o;
    }

    // Both reads succeed and agree, with a large buffer and with one so
    // small that every record straddles its end.
    static void ExpectAgree(const char* state) {
        for (size_t buffer : {size_t{128 * 1024}, size_t{24}}) {
            Outcome o = Compare(buffer);
            EXPECT_TRUE(o.viewRead && o.wholeRead) << state << " (buffer " << buffer << ")";
            EXPECT_EQ(o.differs, "") << state << " (buffer " << buffer << ")";
        }
    }

    // Adds filters 0 to count-1 of a group in one transaction, so they reach the files as a single
    // commit or not at all. The first error stops the loop, aborts the transaction and is
    // returned. The remainders of n vary flags, weight, action, layer and owner, which gives each
    // group a mix of filter kinds. Padding lengthens the names, to make the log grow quickly.
    static DWORD AddMany(HANDLE engine, uint32_t group, uint32_t count, size_t padding = 0) {
        DWORD e = FwpmTransactionBegin0(engine, 0);
        for (uint32_t n = 0; n < count && !e; ++n) {
            FilterSpec spec;
            spec.key = Key(group, n);
            spec.name = L"group " + std::to_wstring(group) + std::wstring(padding, L'p');
            // Every fifth filter is boot-time, the others persistent: of 40 filters, n = 4, 9, ...
            // 39 are boot-time, which is 8.
            spec.flags = n % 5 == 4 ? FWPM_FILTER_FLAG_BOOTTIME : FWPM_FILTER_FLAG_PERSISTENT;
            spec.weight = static_cast<UINT8>(n % 16);
            spec.permit = n % 2 == 0;
            spec.layer = n % 3 == 0 ? FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 : FWPM_LAYER_ALE_AUTH_CONNECT_V4;
            // Every fourth filter belongs to the test provider and sublayer unless it is
            // boot-time. With 40 filters that leaves out n = 4 and 24, so 8 of the 10 candidates
            // get them. The callers have AddObjects committed beforehand, because these filters
            // refer to both objects.
            if (n % 4 == 0 && !(spec.flags & FWPM_FILTER_FLAG_BOOTTIME)) {
                spec.hasProvider = true;
                spec.provider = kProvider;
                spec.sublayer = kSubLayer;
            }
            spec.conditions.RemotePort(static_cast<UINT16>(n)).RemoteV4Range(0x0A000000 + n, 0x0AFFFFFF);
            e = AddFilter(engine, spec);
        }
        if (e) {
            FwpmTransactionAbort0(engine);
            return e;
        }
        return FwpmTransactionCommit0(engine);
    }

    // Deletes keys from `from` up to but not including `to`, in one transaction: 5 to 25 removes
    // twenty filters. A key that is not there makes the delete fail, and then the whole range is
    // left as it was.
    static DWORD DeleteRange(HANDLE engine, uint32_t group, uint32_t from, uint32_t to) {
        DWORD e = FwpmTransactionBegin0(engine, 0);
        for (uint32_t n = from; n < to && !e; ++n) {
            GUID key = Key(group, n);
            e = FwpmFilterDeleteByKey0(engine, &key);
        }
        if (e) {
            FwpmTransactionAbort0(engine);
            return e;
        }
        return FwpmTransactionCommit0(engine);
    }

    // The provider goes first because the sublayer names it as its own. An ASSERT here ends only
    // this helper, not the test that called it.
    static void AddObjects(HANDLE engine) {
        ASSERT_EQ(AddProvider(engine, kProvider, L"view provider", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
        ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"view sublayer", 0x4000, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider),
                  0u);
    }

    // Filter keys in the order an enumeration returns them.
    static std::vector<std::wstring> Keys(HANDLE engine, const FWPM_FILTER_ENUM_TEMPLATE0* t) {
        std::vector<std::wstring> keys;
        HANDLE e = nullptr;
        // Failures come back as a one-element list with a message, which shows up in a comparison
        // with a list of real keys.
        if (FwpmFilterCreateEnumHandle0(engine, t, &e) != 0) return {L"no enumeration"};
        for (;;) {
            FWPM_FILTER0** page = nullptr;
            UINT32 n = 0;
            // Seven is small on purpose, so that even modest lists take several pages and the
            // position between pages is tested too.
            if (FwpmFilterEnum0(engine, e, 7, &page, &n) != 0) return {L"page failed"};
            for (UINT32 i = 0; i < n; ++i) keys.push_back(wfp::GuidText(page[i]->filterKey));
            FwpmFreeMemory0(reinterpret_cast<void**>(&page));
            // A page that is not full marks the end. With exactly 14 filters the loop reads 7, 7
            // and then an empty page.
            if (n < 7) break;
        }
        FwpmFilterDestroyEnumHandle0(engine, e);
        return keys;
    }
};

// Each step makes one kind of change and then compares the readings in new processes. The steps
// build on one another, so the state grows richer and a later comparison also covers what earlier
// steps left in the files.
TEST_F(WfpView, AgreesWithTheWholeStateThroughEveryKindOfChange) {
    ExpectAgree("a machine without state files");
    EngineSession engine;
    AddObjects(engine);
    ASSERT_EQ(AddMany(engine, 1, 40), 0u);
    ExpectAgree("the first commits");
    ASSERT_EQ(AddMany(engine, 2, 30), 0u);
    ExpectAgree("filters put by the log");
    ASSERT_EQ(DeleteRange(engine, 1, 5, 25), 0u);
    ExpectAgree("filters dropped by the log");

    // Another filter, with another id, under a key that had one.
    const GUID reused = Key(2, 3);
    // The delete and the add share one transaction, so a single commit both drops the old id and
    // puts the new one under the same key.
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    ASSERT_EQ(FwpmFilterDeleteByKey0(engine, &reused), 0u);
    FilterSpec again;
    again.key = reused;
    again.name = L"the same key again";
    again.flags = FWPM_FILTER_FLAG_PERSISTENT;
    UINT64 newId = 0;
    ASSERT_EQ(AddFilter(engine, again, &newId), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);
    ExpectAgree("a key under a new id");
    {
        // Also asks the view directly: a lookup by key has to lead to the new filter, not to the
        // slot of the deleted one.
        wfp::CommittedView view;
        DWORD e = 0;
        ASSERT_TRUE(wfp::BuildView(Dir(), winsim::MachineRoot(), view, e));
        const wfp::FilterSlot* slot = view.ByKey(reused);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->id, newId);
    }

    // A filter stored again under its own id, options, a dropped provider.
    winsim::wfp::testing::Descriptor sd(L"O:SYG:SYD:(A;;GA;;;SY)(A;;GR;;;WD)");
    const GUID kept = Key(2, 7);
    // Only the DACL is replaced; the filter keeps its key and id, so the log carries a second
    // version of a filter that already exists.
    ASSERT_EQ(FwpmFilterSetSecurityInfoByKey0(engine, &kept, DACL_SECURITY_INFORMATION, nullptr, nullptr, sd.Dacl(),
                                              nullptr),
              0u);
    FWP_VALUE0 off{};
    off.type = FWP_UINT32;
    off.uint32 = 0;
    ASSERT_EQ(FwpmEngineSetOption0(engine, FWPM_ENGINE_COLLECT_NET_EVENTS, &off), 0u);
    // A separate provider is used because kProvider is referred to by the sublayer and by filters,
    // while nothing refers to this one and it can be deleted.
    const GUID spare = {0x51A0C7E4, 0x4B19, 0x4E3D, {0x8A, 0x62, 0x0F, 0x3C, 0x9D, 0x14, 0xB7, 0x25}};
    ASSERT_EQ(AddProvider(engine, spare, L"spare", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(FwpmProviderDeleteByKey0(engine, &spare), 0u);
    ExpectAgree("a descriptor, options and a dropped provider");

    // The firewall's objects made again from its policy, and let go.
    wfp::FirewallRule rule;
    rule.name = L"view web";
    rule.protocol = 6;
    // Ports are inclusive ranges, so the single port 80 is written as 80 to 80.
    rule.localPorts = {{80, 80}, {8000, 8080}};
    ASSERT_TRUE(wfp::WriteFirewallRules({rule}));
    ExpectAgree("the firewall's objects made again");
    ASSERT_TRUE(wfp::SetFirewallOn(false));
    ExpectAgree("the firewall off");
    ASSERT_TRUE(wfp::SetFirewallOn(true));
    ASSERT_EQ(AddMany(engine, 3, 10), 0u);
    ExpectAgree("the firewall on again");

    // The log folded into a new snapshot.
    const ino_t snapshot = Inode("store.bin");
    // Adds large commits until store.bin is replaced, without relying on the size at which that
    // happens. Each round adds 60 filters with names over 2000 characters; the limit of 20 groups
    // keeps the loop finite, and the check after it fails the test if no new snapshot appeared.
    for (uint32_t group = 10; group < 30 && Inode("store.bin") == snapshot; ++group)
        ASSERT_EQ(AddMany(engine, group, 60, 2000), 0u);
    ASSERT_NE(Inode("store.bin"), snapshot);
    ExpectAgree("a new snapshot");
}

namespace {

// "filter <id> <key> ..." lines of a listing: key -> id; and the listing
// with every filter's id taken out.
std::map<std::string, uint64_t> ListedIds(const std::string& listing, std::string& withoutIds) {
    std::map<std::string, uint64_t> ids;
    withoutIds.clear();
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        // The last line may lack a newline; it is then taken up to the end of the text.
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 7, "filter ") == 0) {
            const size_t idEnd = line.find(' ', 7);
            const size_t keyEnd = line.find(' ', idEnd + 1);
            // The id starts at 7, just after "filter ", and the key is the next word. "filter 12 K
            // permit" gives ids["K"] = 12 and leaves "filter K permit".
            ids[line.substr(idEnd + 1, keyEnd - idEnd - 1)] = std::stoull(line.substr(7, idEnd - 7));
            line = "filter" + line.substr(idEnd);
        }
        withoutIds += line + "\n";
    }
    return ids;
}

}  // namespace

// Measures what deleting and adding sixty filters costs in the log as two commits, then does the
// same work in one transaction under new keys and checks that the entry is far smaller. The ids,
// the contents and a cut-short entry are checked after that.
TEST_F(WfpView, FiltersAddedAgainWithTheContentOfDeletedOnesAreLoggedShortAndReadAsWritten) {
    // A whole policy replaced in one transaction, as the firewall service
    // replaces its filters: mostly the same filters under new keys and ids.
    EngineSession engine;
    AddObjects(engine);
    ASSERT_EQ(AddMany(engine, 1, 60, 40), 0u);
    std::string before;
    ASSERT_EQ(RunWinsim({"wfp", "list", "filters"}, &before), 0);
    std::string beforeWithoutIds;
    const std::map<std::string, uint64_t> oldIds = ListedIds(before, beforeWithoutIds);
    ASSERT_GE(oldIds.size(), 60u);  // with the firewall's own
    const std::string logBefore = Read("store.log");

    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    for (uint32_t n = 0; n < 60; ++n) {
        const GUID key = Key(1, n);
        ASSERT_EQ(FwpmFilterDeleteByKey0(engine, &key), 0u);
    }
    ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);
    // The sizes come from how much the log grew, so they hold only while it is appended to and not
    // folded into a snapshot. If it grows from 1000 to 3000 bytes and then to 15000, dropped is
    // 2000 and putAgain is 12000.
    const size_t dropped = Read("store.log").size() - logBefore.size();
    ASSERT_EQ(AddMany(engine, 1, 60, 40), 0u);
    const size_t putAgain = Read("store.log").size() - logBefore.size() - dropped;
    // This listing, ids included, is what readers must see again later when the replacing entry is
    // cut short.
    std::string replaced;
    ASSERT_EQ(RunWinsim({"wfp", "list", "filters"}, &replaced), 0);
    // Back to the filters as first added, then the same replacement in one
    // transaction, with one filter changed and one added.
    std::map<std::string, uint64_t> written;
    const std::string logReplaced = Read("store.log");
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    for (uint32_t n = 0; n < 60; ++n) {
        const GUID key = Key(1, n);
        ASSERT_EQ(FwpmFilterDeleteByKey0(engine, &key), 0u);
    }
    for (uint32_t n = 0; n < 61; ++n) {
        FilterSpec spec;
        spec.key = Key(5, n);
        // The name and the fields below have to stay in step with AddMany called with a padding of
        // 40. If they drift apart, the filters no longer have the content of the deleted ones, and
        // both the size limit and the comparison of texts fail.
        spec.name = L"group 1" + std::wstring(40, L'p');
        // Filter 7 is the one whose content differs, and filter 60, past the end of the old group,
        // is the one with no predecessor.
        if (n == 7) spec.name = L"changed";
        spec.flags = n % 5 == 4 ? FWPM_FILTER_FLAG_BOOTTIME : FWPM_FILTER_FLAG_PERSISTENT;
        spec.weight = static_cast<UINT8>(n % 16);
        spec.permit = n % 2 == 0;
        spec.layer = n % 3 == 0 ? FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 : FWPM_LAYER_ALE_AUTH_CONNECT_V4;
        if (n % 4 == 0 && !(spec.flags & FWPM_FILTER_FLAG_BOOTTIME)) {
            spec.hasProvider = true;
            spec.provider = kProvider;
            spec.sublayer = kSubLayer;
        }
        spec.conditions.RemotePort(static_cast<UINT16>(n)).RemoteV4Range(0x0A000000 + n, 0x0AFFFFFF);
        UINT64 id = 0;
        ASSERT_EQ(AddFilter(engine, spec, &id), 0u);
        written[winsim::Narrow(wfp::GuidText(spec.key))] = id;
    }
    ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);
    const std::string logMoved = Read("store.log");

    // The commit costs about what the two changed filters take, not what
    // sixty filters deleted and added again would.
    const size_t entry = logMoved.size() - logReplaced.size();
    // The limit allows two average full puts for the changed and the added filter, forty bytes for
    // each of the sixty filters, and 64 bytes more. With a putAgain of 12000 that is 400 + 2400 +
    // 64 = 2864 bytes.
    EXPECT_LT(entry, 2 * putAgain / 60 + 60 * 40 + 64) << "a delete and a put of each: " << dropped + putAgain;

    // Another process reads every filter under the id its writer was given,
    // with what was written; both readers agree with the files read at once.
    std::string after;
    ASSERT_EQ(RunWinsim({"wfp", "list", "filters"}, &after), 0);
    std::string afterWithoutIds;
    const std::map<std::string, uint64_t> listed = ListedIds(after, afterWithoutIds);
    // One more than before, for filter 60; the other sixty took the places of those deleted, and
    // the firewall's own filters are counted on both sides.
    EXPECT_EQ(listed.size(), oldIds.size() + 1);
    // A key missing from the listing is compared as id 0, so it shows as a mismatch and does not
    // throw.
    for (const auto& [key, id] : written) EXPECT_EQ(listed.count(key) ? listed.at(key) : 0, id) << key;
    for (uint32_t n = 0; n < 60; ++n) EXPECT_EQ(listed.count(winsim::Narrow(wfp::GuidText(Key(1, n)))), 0u) << n;
    EXPECT_NE(afterWithoutIds.find("changed"), std::string::npos);
    // The filters read back as they were written, keys and ids aside.
    std::string replacedWithoutIds;
    ListedIds(replaced, replacedWithoutIds);
    for (uint32_t n = 0; n < 60; ++n) {
        const std::string oldKey = winsim::Narrow(wfp::GuidText(Key(1, n)));
        const std::string newKey = winsim::Narrow(wfp::GuidText(Key(5, n)));
        const size_t at = replacedWithoutIds.find("filter " + oldKey);
        const size_t atNew = afterWithoutIds.find("filter " + newKey);
        ASSERT_NE(at, std::string::npos);
        ASSERT_NE(atNew, std::string::npos);
        const size_t end = replacedWithoutIds.find("\nfilter", at + 1);
        const size_t endNew = afterWithoutIds.find("\nfilter", atNew + 1);
        // Each piece runs from one filter line up to the next, so any lines listed beneath a
        // filter are compared as well. For the last filter no next line is found, and substr
        // simply stops at the end of the text.
        std::string was = replacedWithoutIds.substr(at, end - at), is = afterWithoutIds.substr(atNew, endNew - atNew);
        // Puts the new key in place of the old one, after the 7 characters of "filter ", so that
        // the rest of the text must match exactly.
        was.replace(7, oldKey.size(), newKey);
        if (n != 7) {
            EXPECT_EQ(is, was) << n;
        }
    }
    ExpectAgree("filters added again unchanged");

    // A move entry cut short is not committed: the filters keep the ids
    // they had before it.
    for (size_t cut : {size_t{5}, size_t{30}, entry - 1}) {
        Write("store.log", logMoved.substr(0, logReplaced.size() + cut));
        std::string listing;
        ASSERT_EQ(RunWinsim({"wfp", "list", "filters"}, &listing), 0);
        // The comparison includes ids: none of the deletes or adds of the unfinished entry may
        // show.
        EXPECT_EQ(listing, replaced) << "cut at " << cut;
        ExpectAgree("a move entry cut short");
    }
    Write("store.log", logMoved);
}

TEST_F(WfpView, AnOlderLogBesideANewerSnapshotIsReadAsTheWholeStateReadsIt) {
    // What a reader opens when a compaction replaces both files between
    // its opening the log and the snapshot.
    EngineSession engine;
    AddObjects(engine);
    ASSERT_EQ(AddMany(engine, 1, 50), 0u);
    ASSERT_EQ(AddMany(engine, 2, 50), 0u);
    ASSERT_EQ(DeleteRange(engine, 1, 0, 10), 0u);
    // Kept from before the new snapshot, so this log records changes that the later snapshot has
    // already taken in.
    const std::string oldLog = Read("store.log");
    const ino_t snapshot = Inode("store.bin");
    for (uint32_t group = 10; group < 30 && Inode("store.bin") == snapshot; ++group)
        ASSERT_EQ(AddMany(engine, group, 60, 2000), 0u);
    ASSERT_NE(Inode("store.bin"), snapshot);
    ASSERT_EQ(DeleteRange(engine, 2, 0, 20), 0u);
    // Sets up the mixed pair of files by hand, as a real race would be hard to time. Both readers
    // must accept it and end with the same state as the reference.
    Write("store.log", oldLog);
    ExpectAgree("an older log");
}

TEST_F(WfpView, ADamagedOrCutShortLogReadsAsTheWholeStateReadsIt) {
    EngineSession engine;
    AddObjects(engine);
    ASSERT_EQ(AddMany(engine, 1, 30), 0u);
    ASSERT_EQ(AddMany(engine, 2, 30), 0u);
    ASSERT_EQ(AddMany(engine, 3, 30), 0u);
    const std::string log = Read("store.log");
    // Makes sure the log is long enough for the offsets used below to fall inside its entries.
    ASSERT_GT(log.size(), 2000u);
    struct Case {
        const char* name;
        std::string bytes;
        bool read;  // both read it (else both refuse it)
    };
    std::string lastFlipped = log, earlyFlipped = log, badMagic = log;
    // Ten bytes before the end lies in the last entry, while offset 40 is 32 bytes past the 8
    // bytes that the "no entries" case keeps, well before the last entry.
    lastFlipped[log.size() - 10] ^= 0x55;
    earlyFlipped[40] ^= 0x55;
    badMagic[0] = 'X';
    // Damage at the tail is accepted, because a commit interrupted while being written looks just
    // like that, and the entries before it still count. Damage with more entries after it, or a
    // wrong header, must make both readers refuse the log.
    const Case cases[] = {
        {"the last entry cut short", log.substr(0, log.size() - 100), true},
        {"only part of a next entry's header", log + std::string(5, '\x01'), true},
        {"the last entry damaged", lastFlipped, true},
        {"an earlier entry damaged", earlyFlipped, false},
        {"the log's own header cut short", log.substr(0, 5), true},
        {"no entries", log.substr(0, 8), true},
        {"another file's header", badMagic, false},
    };
    for (const Case& c : cases) {
        Write("store.log", c.bytes);
        for (size_t buffer : {size_t{128 * 1024}, size_t{24}}) {
            Outcome o = Compare(buffer);
            EXPECT_EQ(o.viewRead, c.read) << c.name;
            EXPECT_EQ(o.wholeRead, c.read) << c.name;
            // Must be empty for the refused cases too: it then shows that the reference reading
            // refused the file as well.
            EXPECT_EQ(o.differs, "") << c.name;
        }
    }
    Write("store.log", log);
    ExpectAgree("the log as written");
}

TEST_F(WfpView, ASnapshotCutShortOrWithBytesLeftOverIsRefusedByBoth) {
    EngineSession engine;
    AddObjects(engine);
    ASSERT_EQ(AddMany(engine, 1, 20), 0u);
    const std::string snapshot = Read("store.bin");
    ASSERT_GT(snapshot.size(), 100u);
    // With the log emptied, the result depends on the snapshot alone.
    Write("store.log", "");
    // Three bytes missing at the end, one byte too many, and only the first seven bytes. Unlike a
    // log, a snapshot has no tail that may be dropped, so each of these is refused.
    for (const std::string& bytes : {snapshot.substr(0, snapshot.size() - 3), snapshot + "x", snapshot.substr(0, 7)}) {
        Write("store.bin", bytes);
        for (size_t buffer : {size_t{128 * 1024}, size_t{24}}) {
            Outcome o = Compare(buffer);
            EXPECT_FALSE(o.viewRead) << bytes.size();
            EXPECT_FALSE(o.wholeRead) << bytes.size();
        }
    }
    Write("store.bin", snapshot);
    ExpectAgree("the snapshot alone");
}

// Lists and looks up filters while the engine does not hold the whole state, then lists them again
// inside a transaction that does, and expects the same keys in the same order.
TEST_F(WfpView, EnumerationsAndLookupsOfAReaderMatchATransactionsView) {
    // Commits are made by other processes: this one only reads.
    ASSERT_EQ(InChild([] {
                  EngineSession writer;
                  AddObjects(writer);
                  return AddMany(writer, 1, 90) == 0 && AddMany(writer, 2, 40) == 0 ? 0 : 1;
              }),
              0);
    EngineSession engine;
    FWPM_FILTER_ENUM_TEMPLATE0 inbound{};
    inbound.layerKey = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4;
    // A mask of all ones accepts every action, so this template selects by layer only.
    inbound.actionMask = 0xFFFFFFFF;
    FWPM_FILTER_ENUM_TEMPLATE0 sortedBoot{};
    sortedBoot.actionMask = FWP_ACTION_PERMIT;
    sortedBoot.flags = FWP_FILTER_ENUM_FLAG_SORTED | FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME;
    FWPM_FILTER_ENUM_TEMPLATE0 bootOnly{};
    bootOnly.actionMask = 0xFFFFFFFF;
    bootOnly.flags = FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY;
    FWPM_FILTER_ENUM_TEMPLATE0 ofProvider{};
    // The template's field is a pointer to a non-const GUID, hence the cast.
    ofProvider.providerKey = const_cast<GUID*>(&kProvider);
    ofProvider.actionMask = 0xFFFFFFFF;
    const FWPM_FILTER_ENUM_TEMPLATE0* templates[] = {nullptr, &inbound, &sortedBoot, &bootOnly, &ofProvider};
    std::vector<std::vector<std::wstring>> read;
    for (const auto* t : templates) read.push_back(Keys(engine, t));
    // Without this check the test could pass for the wrong reason: if the lists had come from the
    // whole state, the second round would compare it with itself.
    ASSERT_FALSE(wfp::Engine::Current().HoldsWholeState());
    FWPM_FILTER0* byKey = nullptr;
    const GUID key = Key(2, 5);
    ASSERT_EQ(FwpmFilterGetByKey0(engine, &key, &byKey), 0u);
    // The id is copied out before the filter is freed, since it is needed for the lookup by id.
    const UINT64 id = byKey->filterId;
    FwpmFreeMemory0(reinterpret_cast<void**>(&byKey));
    FWPM_FILTER0* byId = nullptr;
    ASSERT_EQ(FwpmFilterGetById0(engine, id, &byId), 0u);
    EXPECT_EQ(wfp::GuidText(byId->filterKey), wfp::GuidText(key));
    FwpmFreeMemory0(reinterpret_cast<void**>(&byId));
    const GUID missing = Key(9, 9);
    EXPECT_EQ(FwpmFilterGetByKey0(engine, &missing, &byKey), static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(FwpmFilterGetSecurityInfoByKey0(engine, &key, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                              nullptr, &sd),
              0u);
    FwpmFreeMemory0(&sd);
    FWPM_SUBLAYER0* sublayer = nullptr;
    ASSERT_EQ(FwpmSubLayerGetByKey0(engine, &kSubLayer, &sublayer), 0u);
    EXPECT_EQ(sublayer->weight, 0x4000);
    FwpmFreeMemory0(reinterpret_cast<void**>(&sublayer));
    // The lookups by key and id, the security descriptor and the sublayer must not have loaded the
    // whole state either.
    ASSERT_FALSE(wfp::Engine::Current().HoldsWholeState());

    // The same in a read-only transaction, which reads the whole state.
    ASSERT_EQ(FwpmTransactionBegin0(engine, FWPM_TXN_READ_ONLY), 0u);
    for (size_t i = 0; i < std::size(templates); ++i) {
        EXPECT_EQ(Keys(engine, templates[i]), read[i]) << "template " << i;
        // Two empty lists would also be equal, so each template has to select something for the
        // comparison to mean anything.
        EXPECT_FALSE(read[i].empty()) << "template " << i;
    }
    ASSERT_EQ(FwpmTransactionAbort0(engine), 0u);
}

// Reads one page, lets another process replace every filter and both files, and then finishes the
// enumeration, which must still return the original 200 filters.
TEST_F(WfpView, AnEnumerationKeepsWhatItSawWhileAnotherProcessCommitsAndCompacts) {
    ASSERT_EQ(InChild([] {
                  // With the firewall off its own filters are not there, so the test can count on
                  // exact numbers. Each step returns its own exit code, which tells which one
                  // failed.
                  if (!wfp::SetFirewallOn(false)) return 3;
                  EngineSession writer;
                  AddObjects(writer);
                  return AddMany(writer, 1, 200) == 0 ? 0 : 1;
              }),
              0);
    EngineSession engine;
    HANDLE e = nullptr;
    ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, nullptr, &e), 0u);
    ASSERT_FALSE(wfp::Engine::Current().HoldsWholeState());
    std::set<std::wstring> seen;
    auto page = [&](UINT32 wanted) {
        FWPM_FILTER0** entries = nullptr;
        UINT32 n = 0;
        EXPECT_EQ(FwpmFilterEnum0(engine, e, wanted, &entries, &n), 0u);
        for (UINT32 i = 0; i < n; ++i) {
            // The later groups have other, padded names, so a filter from the new commits would be
            // caught here.
            EXPECT_EQ(std::wstring(entries[i]->displayData.name), L"group 1");
            seen.insert(wfp::GuidText(entries[i]->filterKey));
        }
        FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
        return n;
    };
    ASSERT_EQ(page(50), 50u);

    // Another process replaces every filter and folds the log into a new
    // snapshot: both files the enumeration reads are replaced.
    const ino_t snapshot = Inode("store.bin"), log = Inode("store.log");
    ASSERT_EQ(InChild([] {
                  EngineSession writer;
                  if (DeleteRange(writer, 1, 0, 200) != 0) return 1;
                  // Runs through all twenty groups without stopping at the first new snapshot, so
                  // the number of filters at the end is known: 20 times 60.
                  for (uint32_t group = 10; group < 30; ++group)
                      if (AddMany(writer, group, 60, 2000) != 0) return 2;
                  return 0;
              }),
              0);
    ASSERT_NE(Inode("store.bin"), snapshot);
    ASSERT_NE(Inode("store.log"), log);
    // After the first 50, 150 filters are left, which come as pages of 64, 64 and 22; the short
    // page ends the loop.
    while (page(64) == 64) {
    }
    // The set holds distinct keys, so a filter returned twice in place of another would leave it
    // below 200.
    EXPECT_EQ(seen.size(), 200u);
    ASSERT_EQ(FwpmFilterDestroyEnumHandle0(engine, e), 0u);

    // A new read sees the other process's commits.
    FWPM_FILTER0* f = nullptr;
    // The first filter of the deleted group and the very last one added, so the lookups show both
    // the start and the end of the other process's work.
    const GUID gone = Key(1, 0), added = Key(29, 59);
    EXPECT_EQ(FwpmFilterGetByKey0(engine, &gone, &f), static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));
    ASSERT_EQ(FwpmFilterGetByKey0(engine, &added, &f), 0u);
    FwpmFreeMemory0(reinterpret_cast<void**>(&f));
    std::vector<std::shared_ptr<void>> keep;
    EXPECT_EQ(EnumerateFilters(engine, keep).size(), 20u * 60u);
    EXPECT_FALSE(wfp::Engine::Current().HoldsWholeState());
}

}  // namespace
