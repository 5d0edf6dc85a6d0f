// Sessions and transactions of the simulated engine: isolation until commit,
// all-or-nothing, writers serialised across processes, lasting objects,
// reboot, and the faults that tests switch on.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "platform/wfp/sim_firewall.h"
#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/in_child.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
using winsim::InChild;
namespace wfp = winsim::wfp;

constexpr GUID kProvider = {0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}};
constexpr GUID kSubLayer = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};

// Returns a reference to static storage so that callers can write &Key(1) where the API wants a
// pointer. Each value of last has its own slot, so Key(1) and Key(2) can be used side by side, and
// a repeated call stores the same GUID again.
const GUID& Key(uint8_t last) {
    static GUID keys[256];
    keys[last] = GUID{0xABCD0000, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, last}};
    return keys[last];
}

class WfpTxn : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // These tests see the engine without the Windows Defender Firewall's objects.
        ASSERT_TRUE(winsim::wfp::SetFirewallOn(false));
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }

    // Every error counts as absent, including one from a lost session. Tests that care why a
    // filter cannot be read call FwpmFilterGetByKey0 themselves and compare the code.
    static bool Has(HANDLE engine, const GUID& key) {
        FWPM_FILTER0* f = nullptr;
        DWORD r = FwpmFilterGetByKey0(engine, &key, &f);
        FwpmFreeMemory0(reinterpret_cast<void**>(&f));
        return r == ERROR_SUCCESS;
    }
    // Takes only the number of entries, so keep may release their memory on return. A session that
    // can no longer enumerate shows up as 0, which the reboot test relies on.
    static size_t Count(HANDLE engine) {
        std::vector<std::shared_ptr<void>> keep;
        return EnumerateFilters(engine, keep).size();
    }
    // With the default flags of 0 the filter is neither persistent nor boot-time, so it outlives
    // its session but not a reboot, unless the session is dynamic. A null sublayer leaves the one
    // FilterSpec starts with.
    static DWORD Add(HANDLE engine, const GUID& key, UINT32 flags = 0, const GUID* sublayer = nullptr) {
        FilterSpec spec;
        spec.key = key;
        spec.flags = flags;
        if (sublayer) spec.sublayer = *sublayer;
        return AddFilter(engine, spec);
    }
};

TEST_F(WfpTxn, ChangesAreInvisibleUntilCommitAndAbortLeavesNothing) {
    EngineSession writer, reader;
    // Added outside a transaction, so it is committed at once and gives both sessions a common
    // starting point.
    ASSERT_EQ(Add(writer, Key(1)), 0u);
    ASSERT_EQ(FwpmTransactionBegin0(writer, 0), 0u);
    ASSERT_EQ(AddProvider(writer, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(writer, kSubLayer, L"s", 9, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    ASSERT_EQ(Add(writer, Key(2), FWPM_FILTER_FLAG_PERSISTENT, &kSubLayer), 0u);
    // The transaction now holds additions and a deletion, so the checks below cover both
    // directions: a new key that must stay hidden and an old key that must stay visible.
    ASSERT_EQ(FwpmFilterDeleteByKey0(writer, &Key(1)), 0u);
    // The writer sees its own changes, nobody else does.
    EXPECT_TRUE(Has(writer, Key(2)));
    EXPECT_FALSE(Has(writer, Key(1)));
    EXPECT_FALSE(Has(reader, Key(2)));
    EXPECT_TRUE(Has(reader, Key(1)));
    FWPM_SUBLAYER0* s = nullptr;
    EXPECT_EQ(FwpmSubLayerGetByKey0(reader, &kSubLayer, &s), static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND));

    ASSERT_EQ(FwpmTransactionAbort0(writer), 0u);
    // After the abort both sessions must agree again. A count of 1 means Key(1) is back and
    // nothing else was left behind, and the missing provider shows that the rollback covers more
    // than filters.
    for (HANDLE h : {writer.handle, reader.handle}) {
        EXPECT_TRUE(Has(h, Key(1)));
        EXPECT_FALSE(Has(h, Key(2)));
        EXPECT_EQ(Count(h), 1u);
        FWPM_PROVIDER0* p = nullptr;
        EXPECT_EQ(FwpmProviderGetByKey0(h, &kProvider, &p), static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND));
    }

    ASSERT_EQ(FwpmTransactionBegin0(writer, 0), 0u);
    ASSERT_EQ(FwpmFilterDeleteByKey0(writer, &Key(1)), 0u);
    ASSERT_EQ(Add(writer, Key(3)), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(writer), 0u);
    EXPECT_TRUE(Has(reader, Key(3)));
    EXPECT_FALSE(Has(reader, Key(1)));
    // The commit ended the transaction, so a second commit and an abort both find none to act on.
    EXPECT_EQ(FwpmTransactionCommit0(writer), static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS));
    EXPECT_EQ(FwpmTransactionAbort0(writer), static_cast<DWORD>(FWP_E_NO_TXN_IN_PROGRESS));
}

// A policy replaced whole in one transaction, as a firewall service replaces
// its filters for one program more: most filters come back under keys of
// their own with the name, description and program of the one they replace,
// some with another name, description or program, some not at all, and a
// few are new. Until the commit every other session and process reads the
// policy before; an abort leaves it exactly as it was; after the commit
// everyone reads exactly the new one.
TEST_F(WfpTxn, APolicyReplacedInOneTransactionIsSeenWholeOrNotAtAll) {
    // The policy number goes into the first field, so the two policies never share a key. The
    // index needs two bytes because it exceeds 255: 300 is stored as 1 and 44.
    auto key = [](uint32_t policy, uint32_t i) {
        return GUID{0x7A000000u + policy, 0x11, 0x22, {0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}};
    };
    // Policy 0 has 400 filters. Policy 1 runs to 405 but skips the indexes 7, 57 and so on up to
    // 357, eight in all, which leaves 397. The first error ends the loop and is returned.
    auto add = [&](HANDLE engine, uint32_t policy) -> DWORD {
        for (uint32_t i = 0; i < (policy ? 405u : 400u); ++i) {
            if (policy && i % 50 == 7) continue;  // left out
            FilterSpec spec;
            spec.key = key(policy, i);
            spec.name = L"allow p" + std::to_wstring(i) + (policy && i % 37 == 0 ? L" renamed" : L"");
            spec.description = policy && i % 43 == 0 ? L"another description" : L"the policy's description";
            // In policy 1 every 41st index names another program, so 41 becomes p1041.exe. The
            // other indexes keep the program of the filter they replace.
            spec.conditions.App(L"C:\\Apps\\p" + std::to_wstring(policy && i % 41 == 0 ? i + 1000 : i) + L".exe");
            spec.weight = static_cast<UINT8>(i % 16);
            spec.permit = i % 4 != 0;
            spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
            if (DWORD e = AddFilter(engine, spec)) return e;
        }
        return ERROR_SUCCESS;
    };
    // Returns with the transaction still open, so the caller can look at the state in between and
    // then choose commit or abort. Deletions and additions share that one transaction, which is
    // what keeps a half-replaced policy from being seen.
    auto replace = [&](HANDLE engine) -> DWORD {
        if (DWORD e = FwpmTransactionBegin0(engine, 0)) return e;
        for (uint32_t i = 0; i < 400; ++i) {
            const GUID gone = key(0, i);
            if (DWORD e = FwpmFilterDeleteByKey0(engine, &gone)) return e;
        }
        return add(engine, 1);
    };
    // What a session reads of every filter, in enumeration order.
    auto listing = [](HANDLE engine) {
        // Holds the memory of the enumerated filters, so it must live until their strings and
        // conditions have been copied into lines.
        std::vector<std::shared_ptr<void>> keep;
        std::vector<std::wstring> lines;
        for (const FWPM_FILTER0& f : EnumerateFilters(engine, keep)) {
            // A GUID in braces takes 38 characters, and the 39th is for the terminating null.
            wchar_t guid[39];
            StringFromGUID2(f.filterKey, guid, 39);
            std::wstring line = std::wstring(guid) + L"|" + f.displayData.name + L"|" +
                                (f.displayData.description ? f.displayData.description : L"(none)") + L"|" +
                                std::to_wstring(f.weight.uint8) + L"|" + std::to_wstring(f.action.type);
            for (UINT32 c = 0; c < f.numFilterConditions; ++c) {
                // Reads every condition as a byte blob without checking its type. That holds
                // because add sets nothing but App conditions; another kind of condition would
                // need a case of its own here.
                const FWP_BYTE_BLOB* blob = f.filterCondition[c].conditionValue.byteBlob;
                line += L"|";
                // The program path is UTF-16 with the low byte first, so the bytes 0x61 0x00 give
                // 'a'. Testing b + 1 against the size keeps an odd last byte from being read as
                // half of a pair.
                for (UINT32 b = 0; b + 1 < blob->size; b += 2) line += static_cast<wchar_t>(blob->data[b] | blob->data[b + 1] << 8);
            }
            lines.push_back(std::move(line));
        }
        return lines;
    };
    // The same read by a process of its own.
    auto elsewhere = [&](const std::vector<std::wstring>& expected) {
        // The comparison runs inside the child because only its exit code comes back: 0 for an
        // equal listing, 1 for a different one.
        return InChild([&] {
            EngineSession child;
            return listing(child) == expected ? 0 : 1;
        });
    };

    EngineSession writer, reader;
    ASSERT_EQ(FwpmTransactionBegin0(writer, 0), 0u);
    ASSERT_EQ(add(writer, 0), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(writer), 0u);
    const std::vector<std::wstring> before = listing(writer);
    ASSERT_EQ(before.size(), 400u);
    // Index 3 has the plain name and description and weight 3 % 16 = 3. Finding it at position 3
    // also pins the enumeration to the order of adding.
    ASSERT_NE(before[3].find(L"|allow p3|the policy's description|3|"), std::wstring::npos) << before[3];
    ASSERT_NE(before[3].find(L"\\apps\\p3.exe"), std::wstring::npos) << before[3];

    ASSERT_EQ(replace(writer), 0u);
    const std::vector<std::wstring> during = listing(writer);
    // The writer already reads the new policy of 397 filters, while the reader and a separate
    // process must still get the 400 of the old one.
    ASSERT_EQ(during.size(), 397u);
    EXPECT_EQ(listing(reader), before);
    EXPECT_EQ(elsewhere(before), 0);
    ASSERT_EQ(FwpmTransactionAbort0(writer), 0u);
    EXPECT_EQ(listing(writer), before);
    EXPECT_EQ(listing(reader), before);
    EXPECT_EQ(elsewhere(before), 0);

    // The second attempt adds the very keys that were just aborted and must list exactly as the
    // first did. The listing leaves out filter ids, so it can be compared across attempts.
    ASSERT_EQ(replace(writer), 0u);
    EXPECT_EQ(listing(writer), during);
    EXPECT_EQ(elsewhere(before), 0);
    ASSERT_EQ(FwpmTransactionCommit0(writer), 0u);
    EXPECT_EQ(listing(writer), during);
    EXPECT_EQ(listing(reader), during);
    EXPECT_EQ(elsewhere(during), 0);
    // What changed is what the new policy says, and nothing else.
    size_t renamed = 0, described = 0;
    for (const std::wstring& line : during) {
        // Each comparison adds 0 or 1. The bar in the search text ties the word to the end of the
        // name field.
        renamed += line.find(L" renamed|") != std::wstring::npos;
        described += line.find(L"|another description|") != std::wstring::npos;
    }
    // The multiples of 37 below 405 are 0, 37 and so on up to 370, which makes 11. None of them is
    // among the indexes left out.
    EXPECT_EQ(renamed, 11u);
    // The multiples of 43 below 405 run from 0 to 387, which makes 10, and again none is left out.
    EXPECT_EQ(described, 10u);
}

// A filter added with the content of one deleted in the same transaction,
// as a policy replaced whole repeats its filters, is a filter of its own:
// its key and id, a descriptor set on it later, while a transaction that
// began before the commit still reads the deleted one as it was, and an
// aborted replacement leaves it exactly so.
TEST_F(WfpTxn, AFilterAddedAgainIsItsOwnAndLeavesTheOneItRepeatsAsItWas) {
    // Everything a caller reads of a filter: its fields, conditions and DACL.
    auto read = [](HANDLE engine, const GUID& key) -> std::wstring {
        FWPM_FILTER0* f = nullptr;
        if (FwpmFilterGetByKey0(engine, &key, &f) != 0) return L"(none)";
        wchar_t guid[39];
        StringFromGUID2(f->filterKey, guid, 39);
        // The later checks depend on this layout: the key fills positions 0 to 37, a bar stands at
        // 38, the id starts at 39, and the descriptor comes last.
        std::wstring text = std::wstring(guid) + L"|" + std::to_wstring(f->filterId) + L"|" + f->displayData.name +
                            L"|" + std::to_wstring(f->action.type) + L"|" + std::to_wstring(f->flags);
        for (UINT32 c = 0; c < f->numFilterConditions; ++c) {
            const FWP_CONDITION_VALUE0& v = f->filterCondition[c].conditionValue;
            // Only ports are written by value. A blob is reduced to its size and any other type to
            // 0, so two programs whose blobs have the same length would read alike here.
            text += L"|" + std::to_wstring(v.type) + L":" +
                    std::to_wstring(v.type == FWP_UINT16 ? v.uint16 : v.type == FWP_BYTE_BLOB_TYPE ? v.byteBlob->size : 0);
        }
        FwpmFreeMemory0(reinterpret_cast<void**>(&f));
        PSECURITY_DESCRIPTOR sd = nullptr;
        PACL dacl = nullptr;
        // The descriptor is not part of the filter structure and needs a call of its own. The DACL
        // returned lies inside sd, so freeing sd releases both.
        if (FwpmFilterGetSecurityInfoByKey0(engine, &key, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                            &sd) != 0)
            return text + L"|(no descriptor)";
        wchar_t* sddl = nullptr;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                 &sddl, nullptr))
            text += std::wstring(L"|") + sddl;
        // The two buffers come from different allocators: the string from the conversion belongs
        // to LocalFree, the descriptor from the engine to FwpmFreeMemory0.
        LocalFree(sddl);
        FwpmFreeMemory0(&sd);
        return text;
    };
    auto spec = [](const GUID& key, const std::wstring& name) {
        FilterSpec s;
        s.key = key;
        s.name = name;
        s.conditions.App(L"C:\\Apps\\again.exe").RemotePort(443);
        s.permit = true;
        s.flags = FWPM_FILTER_FLAG_PERSISTENT;
        return s;
    };
    EngineSession writer, reader;
    FilterSpec first = spec(Key(40), L"repeated");
    ASSERT_EQ(AddFilter(writer, first), 0u);
    const std::wstring before = read(writer, Key(40));
    ASSERT_NE(before.find(L"|repeated|"), std::wstring::npos) << before;
    // Deletes Key(40) and adds the same content under Key(41), plus Key(42), which differs only in
    // name. The transaction stays open so that the caller can abort it or commit it.
    auto replace = [&] {
        if (DWORD e = FwpmTransactionBegin0(writer, 0)) return e;
        if (DWORD e = FwpmFilterDeleteByKey0(writer, &Key(40))) return e;
        FilterSpec again = spec(Key(41), L"repeated");
        FilterSpec other = spec(Key(42), L"another");
        if (DWORD e = AddFilter(writer, again)) return e;
        return AddFilter(writer, other);
    };

    ASSERT_EQ(replace(), 0u);
    ASSERT_EQ(FwpmTransactionAbort0(writer), 0u);
    EXPECT_EQ(read(writer, Key(40)), before);
    EXPECT_EQ(read(writer, Key(41)), L"(none)");
    EXPECT_EQ(Count(writer), 1u);

    // Begun before the replacement is committed, so this session keeps reading the state of this
    // moment until its own transaction ends.
    ASSERT_EQ(FwpmTransactionBegin0(reader, FWPM_TXN_READ_ONLY), 0u);
    ASSERT_EQ(replace(), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(writer), 0u);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    // The new DACL goes to Key(41) alone, after the commit. If it shared its content with the
    // deleted filter, the change would show in what the reader still sees of Key(40) or in
    // Key(42).
    ASSERT_EQ(FwpmFilterSetSecurityInfoByKey0(writer, &Key(41), DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                              nullptr),
              0u);
    // dacl points into sd, so sd may be freed only after the call that uses it.
    LocalFree(sd);

    const std::wstring again = read(writer, Key(41));
    const std::wstring other = read(writer, Key(42));
    EXPECT_EQ(read(reader, Key(40)), before);
    EXPECT_EQ(read(reader, Key(41)), L"(none)");
    ASSERT_EQ(FwpmTransactionCommit0(reader), 0u);
    EXPECT_EQ(read(writer, Key(40)), L"(none)");
    // The same fields as the filter it repeats under a key and id of its
    // own, with the descriptor given to it alone.
    auto fields = [](const std::wstring& text) {
        // Cuts off the key and id in front and the descriptor behind, leaving name, action, flags
        // and conditions. A text without the name is returned whole, so it cannot pass as equal by
        // being empty.
        const size_t name = text.find(L"|repeated|");
        return name == std::wstring::npos ? text : text.substr(name, text.rfind(L"|D:") - name);
    };
    EXPECT_EQ(fields(again), fields(before));
    EXPECT_NE(again.substr(0, 38), before.substr(0, 38));
    // Compares the ids. The search starts at 39 to step over the bar at 38, so for
    // "{...}|57|repeated" the piece compared is "|57".
    EXPECT_NE(again.substr(38, again.find(L'|', 39) - 38), before.substr(38, before.find(L'|', 39) - 38));
    EXPECT_NE(again.find(L"(A;;0x603f4;;;BA)"), std::wstring::npos) << again;
    EXPECT_NE(before.substr(before.rfind(L"|D:")), again.substr(again.rfind(L"|D:")));
    EXPECT_NE(other.find(L"|another|"), std::wstring::npos) << other;
    // Key(42) was given no descriptor, so it must still have the same one that Key(40) started
    // with.
    EXPECT_EQ(other.substr(other.rfind(L"|D:")), before.substr(before.rfind(L"|D:")));
    // Another process reads the same.
    EXPECT_EQ(InChild([&] {
                  EngineSession child;
                  return read(child, Key(41)) == again && read(child, Key(42)) == other &&
                                 read(child, Key(40)) == L"(none)"
                             ? 0
                             : 1;
              }),
              0);
}

TEST_F(WfpTxn, ACommitWritesOnceAndCallsThatChangeNothingWriteNothing) {
    EngineSession engine;
    // Reads the store's running count of writes. The checks compare differences, so writes made
    // earlier do not matter.
    auto writes = [] { return wfp::StoreWrites().writes; };
    uint64_t before = writes();
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 9, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(Add(engine, Key(k), FWPM_FILTER_FLAG_PERSISTENT, &kSubLayer), 0u);
    // A filter added and deleted in the same transaction still leaves a single write at commit. It
    // also makes Key(3) a missing key for the later part of the test.
    ASSERT_EQ(FwpmFilterDeleteByKey0(engine, &Key(3)), 0u);
    EXPECT_EQ(writes(), before);
    ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);
    EXPECT_EQ(writes(), before + 1);

    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    using SetDacl = std::function<DWORD()>;
    // The lambdas capture dacl by reference and it points into sd, so sd must stay allocated until
    // the loop below is done.
    const std::vector<std::pair<const char*, SetDacl>> objects = {
        {"provider",
         [&] {
             return FwpmProviderSetSecurityInfoByKey0(engine, &kProvider, DACL_SECURITY_INFORMATION, nullptr,
                                                      nullptr, dacl, nullptr);
         }},
        {"sublayer",
         [&] {
             return FwpmSubLayerSetSecurityInfoByKey0(engine, &kSubLayer, DACL_SECURITY_INFORMATION, nullptr,
                                                      nullptr, dacl, nullptr);
         }},
        {"filter",
         [&] {
             return FwpmFilterSetSecurityInfoByKey0(engine, &Key(1), DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                    dacl, nullptr);
         }},
    };
    for (const auto& [name, set] : objects) {
        SCOPED_TRACE(name);
        before = writes();
        // The first call changes the descriptor and costs one write. The second sets the same DACL
        // and must leave the counter where it is.
        ASSERT_EQ(set(), 0u);
        EXPECT_EQ(writes(), before + 1);  // a new descriptor
        ASSERT_EQ(set(), 0u);
        EXPECT_EQ(writes(), before + 1);  // the one it has
    }
    // The filter that was re-secured is still the same filter to a reader.
    EXPECT_TRUE(Has(engine, Key(1)));
    // Keys 1 and 2 remain. Setting a descriptor must not add a second copy of the filter.
    EXPECT_EQ(Count(engine), 2u);
    LocalFree(sd);

    // A transaction of calls that change nothing commits without a write.
    before = writes();
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    // The failed deletion does not end the transaction, so the commit that follows still succeeds
    // with nothing to write.
    EXPECT_EQ(FwpmFilterDeleteByKey0(engine, &Key(3)), static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));
    ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);
    EXPECT_EQ(writes(), before);

    FWP_VALUE0 value{};
    value.type = FWP_UINT32;
    value.uint32 = 1;
    before = writes();
    ASSERT_EQ(FwpmEngineSetOption0(engine, FWPM_ENGINE_COLLECT_NET_EVENTS, &value), 0u);
    EXPECT_EQ(writes(), before);  // on from the start
    value.uint32 = 0;
    // Turning the option off is a real change and is written, unlike setting it to the 1 it
    // already had.
    ASSERT_EQ(FwpmEngineSetOption0(engine, FWPM_ENGINE_COLLECT_NET_EVENTS, &value), 0u);
    EXPECT_EQ(writes(), before + 1);
}

TEST_F(WfpTxn, ACompetingWriterWaitsItsTimeThenTimesOut) {
    // The waiter gives up after 200 ms. The check below asks for at least 150, which proves that
    // it waited without depending on exact timing.
    EngineSession holder, waiter(0, 200);
    ASSERT_EQ(FwpmTransactionBegin0(holder, 0), 0u);
    // A second begin in the same session is refused with its own code and does not wait for
    // itself.
    EXPECT_EQ(FwpmTransactionBegin0(holder, 0), static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FwpmTransactionBegin0(waiter, 0), static_cast<DWORD>(FWP_E_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    // A change outside a transaction is a transaction of its own and waits too.
    EXPECT_EQ(Add(waiter, Key(1)), static_cast<DWORD>(FWP_E_TIMEOUT));
    // Readers never wait.
    EXPECT_EQ(Count(waiter), 0u);
    // A read-only transaction starts even while the holder has the engine for writing. A change
    // inside it is refused as incompatible, not timed out, because the kind of transaction is
    // wrong.
    ASSERT_EQ(FwpmTransactionBegin0(waiter, FWPM_TXN_READ_ONLY), 0u);
    EXPECT_EQ(Add(waiter, Key(1)), static_cast<DWORD>(FWP_E_INCOMPATIBLE_TXN));
    ASSERT_EQ(FwpmTransactionCommit0(waiter), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(holder), 0u);
    // With the holder's transaction committed, the same waiter that timed out before can now
    // begin.
    ASSERT_EQ(FwpmTransactionBegin0(waiter, 0), 0u);
    ASSERT_EQ(FwpmTransactionAbort0(waiter), 0u);
}

TEST_F(WfpTxn, TwoProcessesSeeOneEngine) {
    EngineSession engine;
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 9, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    ASSERT_EQ(Add(engine, Key(1), FWPM_FILTER_FLAG_PERSISTENT, &kSubLayer), 0u);
    // The different exit codes tell which step failed in the child: 1 for opening the engine or
    // reading the parent's filter, 2 for adding its own.
    int rc = InChild([] {
        EngineSession child;
        if (child.result || !Has(child, Key(1))) return 1;
        if (Add(child, Key(2), FWPM_FILTER_FLAG_PERSISTENT, &kSubLayer)) return 2;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(Has(engine, Key(2)));
    EXPECT_EQ(Count(engine), 2u);

    // A child's transaction holds off this process's writer until it commits.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Flushes buffered output before the fork so that the child does not start with a copy of it.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        EngineSession child;
        if (FwpmTransactionBegin0(child, 0) || Add(child, Key(3))) _exit(1);
        char c = 1;
        // The byte tells the parent that the child's transaction is open and holds Key(3). Without
        // it the parent could begin first and the test would prove nothing.
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Keeps the transaction open long enough for the parent to see that Key(3) is hidden and
        // to start waiting.
        usleep(300 * 1000);
        _exit(FwpmTransactionCommit0(child) ? 3 : 0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_FALSE(Has(engine, Key(3)));
    // Waits until the child commits. Key(3) is visible right afterwards, so a write transaction
    // reads the state as of when it gets the engine and not as of when it asked.
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    EXPECT_TRUE(Has(engine, Key(3)));
    ASSERT_EQ(FwpmTransactionAbort0(engine), 0u);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(WfpTxn, FailedBeginAddOrCommitLeavesThePreviousFilters) {
    EngineSession engine;
    ASSERT_EQ(Add(engine, Key(1)), 0u);

    wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS));
    // The injected failure is used up by this call, so the next begin goes through.
    EXPECT_EQ(FwpmTransactionBegin0(engine, 0), static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS));

    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    // Fails the second add whose name contains "chosen". "first chosen" counts as one, "not this
    // one" does not count, and "second chosen" is the one refused.
    wfp::FailFilterAdd(static_cast<DWORD>(FWP_E_INVALID_PARAMETER), 2, L"chosen");
    FilterSpec a, b, chosen;
    a.name = L"first chosen";
    b.name = L"not this one";
    chosen.name = L"second chosen";
    EXPECT_EQ(AddFilter(engine, a), 0u);
    EXPECT_EQ(AddFilter(engine, b), 0u);
    EXPECT_EQ(AddFilter(engine, chosen), static_cast<DWORD>(FWP_E_INVALID_PARAMETER));
    EXPECT_EQ(AddFilter(engine, chosen), 0u);  // the fault fires once
    ASSERT_EQ(FwpmTransactionAbort0(engine), 0u);
    EXPECT_EQ(Count(engine), 1u);

    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    ASSERT_EQ(FwpmFilterDeleteByKey0(engine, &Key(1)), 0u);
    ASSERT_EQ(Add(engine, Key(2)), 0u);
    // The replacement is complete inside the transaction when the commit fails, so the old filter
    // must return and the new one must vanish.
    wfp::FailTransactionCommit(static_cast<DWORD>(FWP_E_TXN_ABORTED));
    EXPECT_EQ(FwpmTransactionCommit0(engine), static_cast<DWORD>(FWP_E_TXN_ABORTED));
    EXPECT_TRUE(Has(engine, Key(1)));
    EXPECT_FALSE(Has(engine, Key(2)));
    // The failed commit ended the transaction and freed the engine.
    EngineSession other(0, 100);
    ASSERT_EQ(FwpmTransactionBegin0(other, 0), 0u);
    ASSERT_EQ(FwpmTransactionCommit0(other), 0u);
}

TEST_F(WfpTxn, AChosenEnumerationOrDeletionFailsOnce) {
    EngineSession engine, other;
    const DWORD code = wfp::kServerUnavailable;
    for (uint8_t k = 1; k <= 3; ++k) ASSERT_EQ(Add(engine, Key(k)), 0u);
    // Creating the handle is the step that can be made to fail. A handle that was created is
    // destroyed again, so no enumeration stays open between calls.
    auto enumerate = [](HANDLE session) {
        HANDLE e = nullptr;
        DWORD r = FwpmFilterCreateEnumHandle0(session, nullptr, &e);
        if (e) FwpmFilterDestroyEnumHandle0(session, e);
        return r;
    };
    struct Case {
        const char* what;
        void (*arm)(DWORD code, int nth);
        std::function<DWORD(int call)> call;
    } cases[] = {
        {"enumeration", wfp::FailFilterEnum, [&](int call) { return enumerate(call == 1 ? other : engine); }},
        // The filter whose deletion failed is still there to be deleted.
        {"deletion", wfp::FailFilterDelete,
         [&](int call) { return FwpmFilterDeleteByKey0(call == 1 ? other : engine, &Key(call == 0 ? 1 : 2)); }},
    };
    // Calls 0 and 2 use engine and call 1 uses other, so the fault is counted across sessions. For
    // deletion, call 0 removes Key(1), call 1 fails on Key(2), and call 2 removes that same
    // Key(2).
    for (const Case& c : cases) {
        // The second call from now fails, in whichever session of the machine.
        c.arm(code, 2);
        EXPECT_EQ(c.call(0), 0u) << c.what;
        EXPECT_EQ(c.call(1), code) << c.what;
        EXPECT_EQ(c.call(2), 0u) << c.what;
    }
    EXPECT_FALSE(Has(engine, Key(2)));
    EXPECT_TRUE(Has(engine, Key(3)));
    // Arms a fault for the very next deletion and clears it unused, so the deletion of Key(3) must
    // succeed.
    wfp::FailFilterDelete(code, 1);
    wfp::ClearFaults();
    EXPECT_EQ(FwpmFilterDeleteByKey0(engine, &Key(3)), 0u);
}

TEST_F(WfpTxn, EngineOpenFailsWhileSwitchedOn) {
    // The count of 2 covers the two opens in the loop, and the third open works again without
    // ClearFaults.
    wfp::FailEngineOpen(wfp::kEngineNotRunning, 2);
    for (int i = 0; i < 2; ++i) {
        EngineSession engine;
        EXPECT_EQ(engine.result, wfp::kEngineNotRunning);
        EXPECT_EQ(engine.handle, nullptr);
    }
    EngineSession engine;
    EXPECT_EQ(engine.result, 0u);
    wfp::FailEngineOpen();
    EXPECT_EQ(EngineSession().result, wfp::kEngineNotRunning);
    wfp::ClearFaults();
    EXPECT_EQ(EngineSession().result, 0u);
}

TEST_F(WfpTxn, LostSessionsFailTheirCalls) {
    EngineSession engine;
    ASSERT_EQ(Add(engine, Key(1)), 0u);
    wfp::LoseSessions();
    EXPECT_EQ(Add(engine, Key(2)), wfp::kServerUnavailable);
    FWPM_FILTER0* f = nullptr;
    EXPECT_EQ(FwpmFilterGetByKey0(engine, &Key(1), &f), wfp::kServerUnavailable);
    EXPECT_EQ(FwpmTransactionBegin0(engine, 0), wfp::kServerUnavailable);
    // Closing a lost session still reports success. The handle is then set to null so that the
    // session object does not close it a second time.
    EXPECT_EQ(FwpmEngineClose0(engine.handle), 0u);
    engine.handle = nullptr;
    EngineSession fresh, other;
    EXPECT_TRUE(Has(fresh, Key(1)));
    // Hits one session and with a chosen code, unlike LoseSessions above; other stays usable.
    wfp::LoseSession(fresh, static_cast<DWORD>(FWP_E_SESSION_ABORTED));
    EXPECT_EQ(Add(fresh, Key(2)), static_cast<DWORD>(FWP_E_SESSION_ABORTED));
    EXPECT_EQ(Add(other, Key(2)), 0u);
}

TEST_F(WfpTxn, DynamicSessionsOwnNothingLasting) {
    EngineSession keeper;
    {
        // The inner scope ends the dynamic session, and its filter must go with it although keeper
        // is still open.
        EngineSession dynamic(FWPM_SESSION_FLAG_DYNAMIC);
        ASSERT_EQ(Add(dynamic, Key(1)), 0u);
        EXPECT_TRUE(Has(keeper, Key(1)));
    }
    EXPECT_FALSE(Has(keeper, Key(1)));
    // A process that ends without closing its dynamic session loses its objects too.
    int rc = InChild([] {
        EngineSession dynamic(FWPM_SESSION_FLAG_DYNAMIC);
        return Add(dynamic, Key(2)) ? 1 : 0;
    });
    ASSERT_EQ(rc, 0);
    // An ordinary session's filter is added next to the dynamic one, to show that only the dynamic
    // session's objects disappear.
    ASSERT_EQ(Add(keeper, Key(3)), 0u);
    EXPECT_FALSE(Has(keeper, Key(2)));
    EXPECT_TRUE(Has(keeper, Key(3)));
}

TEST_F(WfpTxn, RebootKeepsPersistentAndBootTimeObjectsOnly) {
    {
        EngineSession engine;
        ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
        ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 9, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
        // This sublayer lacks the persistent flag, so the reboot must remove it together with
        // Key(4) inside it.
        GUID passingSub = Key(99);
        ASSERT_EQ(AddSubLayer(engine, passingSub, L"passing", 3, 0), 0u);
        ASSERT_EQ(Add(engine, Key(1), FWPM_FILTER_FLAG_PERSISTENT, &kSubLayer), 0u);
        ASSERT_EQ(Add(engine, Key(2), FWPM_FILTER_FLAG_BOOTTIME), 0u);
        // Not persistent itself, though it sits in a persistent sublayer. The reboot must go by
        // the filter's own flags and remove it.
        ASSERT_EQ(Add(engine, Key(3), 0, &kSubLayer), 0u);
        ASSERT_EQ(Add(engine, Key(4), 0, &passingSub), 0u);
    }
    // Closing the session and ending the process keep everything.
    ASSERT_EQ(InChild([] {
                  EngineSession engine;
                  return Count(engine) == 4 ? 0 : 1;
              }),
              0);
    // Opened before the reboot to show that an old session reads nothing afterwards, not even the
    // filters that survive. Those are checked through a new session.
    EngineSession before;
    ASSERT_TRUE(wfp::Reboot());
    EXPECT_EQ(Count(before), 0u);  // the session died with the machine
    EngineSession after;
    EXPECT_TRUE(Has(after, Key(1)));
    EXPECT_TRUE(Has(after, Key(2)));
    EXPECT_FALSE(Has(after, Key(3)));
    EXPECT_FALSE(Has(after, Key(4)));
    FWPM_SUBLAYER0* s = nullptr;
    EXPECT_EQ(FwpmSubLayerGetByKey0(after, &kSubLayer, &s), 0u);
    FwpmFreeMemory0(reinterpret_cast<void**>(&s));
    GUID passingSub = Key(99);
    EXPECT_EQ(FwpmSubLayerGetByKey0(after, &passingSub, &s), static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND));
}

}  // namespace
