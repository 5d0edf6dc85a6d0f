// Enumeration of the engine's filters, providers and sublayers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/wfp/sim_firewall.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;

// Adds filters, providers and sublayers to a simulated filtering engine and reads them back
// through the enumeration calls, checking what is listed, in what page sizes and for whom. The
// enumeration tests share one order of calls: create a handle, fetch pages into engine-allocated
// memory, free each page, destroy the handle. The fixture removes the firewall's own objects
// first, so the exact counts hold only for what a test adds plus what the engine has built in. A
// last test, outside the fixture, checks the arena allocator directly by filling its pieces with
// patterns and reading them back.
constexpr GUID kProvider = {0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}};
constexpr GUID kSubLayer = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};

class WfpEnum : public winsim::MachineTest {
protected:
    // The base fixture must be set up first, because the firewall switch and the identity act on
    // the machine it prepares. Tests then run as the system identity unless they set another.
    void SetUp() override {
        MachineTest::SetUp();
        // These tests see the engine without the Windows Defender Firewall's objects.
        ASSERT_TRUE(winsim::wfp::SetFirewallOn(false));
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }
};

TEST_F(WfpEnum, EveryFilterComesBackInPagesWithItsValues) {
    EngineSession engine;
    // The provider and the sublayer are persistent because the persistent filters below refer to
    // them, and WFP refuses a persistent object that depends on one with a shorter life.
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    // 1200 is deliberately no multiple of the page size 512, so the last page is a short one.
    constexpr int kCount = 1200;
    std::set<UINT64> added;
    // One transaction covers all the adds, so nothing is enumerated until the commit has made the
    // whole set visible.
    ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
    for (int i = 0; i < kCount; ++i) {
        FilterSpec spec;
        spec.name = L"filter " + std::to_wstring(i);
        // Some of the service's, some boot-time, some of another party.
        if (i % 3 == 0) {
            spec.sublayer = kSubLayer;
            spec.hasProvider = true;
            spec.provider = kProvider;
            spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
        } else if (i % 3 == 1) {
            spec.flags = FWPM_FILTER_FLAG_BOOTTIME;
        }
        // A UINT8 weight in WFP is a weight range from 0 to 15, hence the modulo.
        spec.weight = static_cast<UINT8>(i % 16);
        spec.permit = i % 2 == 0;
        // Port and range start both carry the index, so each filter can be told from the others.
        // Filter 1199 gets port 1199 and a range starting at 10.0.4.175. The checks below rely on
        // the port being condition 0 and the range condition 1.
        spec.conditions.RemotePort(static_cast<UINT16>(i)).RemoteV4Range(0x0A000000 + i, 0x0AFFFFFF);
        UINT64 id = 0;
        ASSERT_EQ(AddFilter(engine, spec, &id), 0u);
        added.insert(id);
    }
    ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);

    HANDLE e = nullptr;
    // A null template selects everything, boot-time filters included; a template whose flags are 0
    // leaves those out, as the next test shows.
    ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, nullptr, &e), 0u);
    std::vector<UINT32> pages;
    std::set<UINT64> seen;
    for (;;) {
        FWPM_FILTER0** page = nullptr;
        UINT32 n = 0;
        ASSERT_EQ(FwpmFilterEnum0(engine, e, 512, &page, &n), 0u);
        pages.push_back(n);
        for (UINT32 i = 0; i < n; ++i) {
            const FWPM_FILTER0& f = *page[i];
            // The prefix "filter " is 7 characters long, so the rest of the name is the index,
            // from which all expected values are worked out again. The check therefore does not
            // depend on the order of the listing.
            int index = std::stoi(std::wstring(f.displayData.name).substr(7));
            EXPECT_EQ(f.weight.type, FWP_UINT8);
            EXPECT_EQ(f.weight.uint8, index % 16);
            EXPECT_EQ(f.action.type, static_cast<FWP_ACTION_TYPE>(index % 2 ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT));
            // This has to be an ASSERT, since the next lines index both conditions.
            ASSERT_EQ(f.numFilterConditions, 2u);
            EXPECT_EQ(f.filterCondition[0].conditionValue.uint16, index);
            EXPECT_EQ(f.filterCondition[1].conditionValue.rangeValue->valueLow.uint32, 0x0A000000u + index);
            EXPECT_EQ((f.providerKey != nullptr), index % 3 == 0);
            seen.insert(f.filterId);
        }
        // The page and all it points to go away here, which is why only the filter id, a plain
        // number, is kept across rounds.
        FwpmFreeMemory0(reinterpret_cast<void**>(&page));
        // A page shorter than asked for marks the end. Had the count been a multiple of 512, one
        // more round would have added a 0 to the page list.
        if (n < 512) break;
    }
    // 512 + 512 + 176 = 1200. Together with the equal id sets below, this also rules out
    // duplicates, which a set alone would swallow.
    EXPECT_EQ(pages, (std::vector<UINT32>{512, 512, 176}));
    EXPECT_EQ(seen, added);
    FWPM_FILTER0** page = nullptr;
    // The count starts at 7 so that the check proves the call wrote 0 at the end of the
    // enumeration, and did not just leave the variable alone.
    UINT32 n = 7;
    ASSERT_EQ(FwpmFilterEnum0(engine, e, 512, &page, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, e), 0u);
    // A destroyed handle is no longer known, so a second destroy reports an error.
    EXPECT_EQ(FwpmFilterDestroyEnumHandle0(engine, e), static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR));
}

TEST_F(WfpEnum, TemplatesNarrowTheFilters) {
    EngineSession engine;
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    // Each filter differs in what one of the templates selects by: provider, lifetime, or layer
    // and action. The expected counts follow from these three alone.
    FilterSpec mine, boot, v6;
    mine.hasProvider = true;
    mine.provider = kProvider;
    mine.flags = FWPM_FILTER_FLAG_PERSISTENT;
    boot.flags = FWPM_FILTER_FLAG_BOOTTIME;
    v6.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
    v6.permit = true;
    for (FilterSpec* s : {&mine, &boot, &v6}) ASSERT_EQ(AddFilter(engine, *s), 0u);
    // The template takes a pointer to a non-const GUID, so the constant needs a writable copy,
    // which must live as long as the cases are used.
    GUID provider = kProvider;
    // Without the boot-time filter two of the three remain, with it all three. The next-to-last
    // template field is the action mask: 0xFFFFFFFF accepts every action, while 0x2 in the last
    // case keeps only the one permitting filter.
    struct Case {
        const char* what;
        FWPM_FILTER_ENUM_TEMPLATE0 t;
        size_t count;
    } cases[] = {
        {"all but boot-time", {nullptr, {}, FWP_FILTER_ENUM_FULLY_CONTAINED, 0, nullptr, 0, nullptr, 0xFFFFFFFF, nullptr}, 2},
        {"with boot-time",
         {nullptr, {}, FWP_FILTER_ENUM_FULLY_CONTAINED, FWP_FILTER_ENUM_FLAG_INCLUDE_BOOTTIME, nullptr, 0, nullptr,
          0xFFFFFFFF, nullptr},
         3},
        {"boot-time only",
         {nullptr, {}, FWP_FILTER_ENUM_FULLY_CONTAINED, FWP_FILTER_ENUM_FLAG_BOOTTIME_ONLY, nullptr, 0, nullptr,
          0xFFFFFFFF, nullptr},
         1},
        {"one provider", {&provider, {}, FWP_FILTER_ENUM_FULLY_CONTAINED, 0, nullptr, 0, nullptr, 0xFFFFFFFF, nullptr}, 1},
        {"one layer",
         {nullptr, FWPM_LAYER_ALE_AUTH_CONNECT_V6, FWP_FILTER_ENUM_FULLY_CONTAINED, 0, nullptr, 0, nullptr, 0xFFFFFFFF,
          nullptr},
         1},
        {"permits", {nullptr, {}, FWP_FILTER_ENUM_FULLY_CONTAINED, 0, nullptr, 0, nullptr, 0x2, nullptr}, 1},
    };
    for (auto& c : cases) {
        HANDLE e = nullptr;
        ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, &c.t, &e), 0u) << c.what;
        FWPM_FILTER0** page = nullptr;
        UINT32 n = 0;
        ASSERT_EQ(FwpmFilterEnum0(engine, e, 100, &page, &n), 0u);
        EXPECT_EQ(n, c.count) << c.what;
        FwpmFreeMemory0(reinterpret_cast<void**>(&page));
        FwpmFilterDestroyEnumHandle0(engine, e);
    }
}

// Filter b is added after the handle was created but before the first page is fetched. The result
// of 1 shows that the set is fixed at creation, not at fetch.
TEST_F(WfpEnum, AnEnumerationIsASnapshotOfItsSession) {
    EngineSession engine, other;
    FilterSpec a, b;
    ASSERT_EQ(AddFilter(engine, a), 0u);
    HANDLE e = nullptr;
    ASSERT_EQ(FwpmFilterCreateEnumHandle0(engine, nullptr, &e), 0u);
    ASSERT_EQ(AddFilter(engine, b), 0u);
    FWPM_FILTER0** page = nullptr;
    UINT32 n = 0;
    // Another session's handle is no enumeration of this one.
    EXPECT_EQ(FwpmFilterEnum0(other, e, 10, &page, &n), static_cast<DWORD>(FWP_E_INVALID_ENUMERATOR));
    ASSERT_EQ(FwpmFilterEnum0(engine, e, 10, &page, &n), 0u);
    EXPECT_EQ(n, 1u);
    FwpmFreeMemory0(reinterpret_cast<void**>(&page));
    FwpmFilterDestroyEnumHandle0(engine, e);
}

TEST_F(WfpEnum, ProvidersAndSublayersAreListed) {
    EngineSession engine;
    ASSERT_EQ(AddProvider(engine, kProvider, L"Brackmoor", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"Brackmoor", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    HANDLE e = nullptr;
    ASSERT_EQ(FwpmProviderCreateEnumHandle0(engine, nullptr, &e), 0u);
    FWPM_PROVIDER0** providers = nullptr;
    UINT32 n = 0;
    ASSERT_EQ(FwpmProviderEnum0(engine, e, 100, &providers, &n), 0u);
    // The count must be certain before element 0 is read. It is 1 only because the fixture took
    // the firewall's provider away.
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(providers[0]->displayData.name, L"Brackmoor");
    FwpmFreeMemory0(reinterpret_cast<void**>(&providers));
    FwpmProviderDestroyEnumHandle0(engine, e);

    // The variable e can be used again because the provider enumeration was destroyed; n is
    // overwritten by the next fetch.
    ASSERT_EQ(FwpmSubLayerCreateEnumHandle0(engine, nullptr, &e), 0u);
    FWPM_SUBLAYER0** sublayers = nullptr;
    ASSERT_EQ(FwpmSubLayerEnum0(engine, e, 100, &sublayers, &n), 0u);
    std::set<std::wstring> names;
    for (UINT32 i = 0; i < n; ++i) names.insert(sublayers[i]->displayData.name);
    EXPECT_EQ(n, 2u);  // the universal sublayer of the system and the service's
    EXPECT_TRUE(names.count(L"Brackmoor"));
    FwpmFreeMemory0(reinterpret_cast<void**>(&sublayers));
    FwpmSubLayerDestroyEnumHandle0(engine, e);
}

// The diagnostics' listing: an elevated administrator's program (not the
// service) opens the engine as the file's writer does and sees every
// provider and sublayer, another vendor's nameless sublayer with its weight.
TEST_F(WfpEnum, AnAdministratorsProgramListsEveryProviderAndSublayer) {
    constexpr GUID kOther = {0x1F2E3D4C, 0x5B6A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF1}};
    {
        // This session ends with the block, before the administrator's begins. The objects are
        // persistent, so they outlive it.
        EngineSession service;
        ASSERT_EQ(AddProvider(service, kProvider, L"Brackmoor", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
        ASSERT_EQ(AddSubLayer(service, kSubLayer, L"Brackmoor", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
        // No provider is passed and the name is empty, as a foreign product might leave it.
        ASSERT_EQ(AddSubLayer(service, kOther, L"", 0x4000, FWPM_SUBLAYER_FLAG_PERSISTENT), 0u);
    }
    winsim::Identity admin = winsim::AdminIdentity();
    winsim::SetIdentityForTesting(&admin);
    HANDLE engine = nullptr;
    // The engine is opened by the raw call, with neither a session description nor the helper
    // class, so the test must close the handle itself at the end.
    ASSERT_EQ(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, &engine), 0u);
    HANDLE e = nullptr;
    ASSERT_EQ(FwpmProviderCreateEnumHandle0(engine, nullptr, &e), 0u);
    FWPM_PROVIDER0** providers = nullptr;
    UINT32 n = 0;
    ASSERT_EQ(FwpmProviderEnum0(engine, e, 1000, &providers, &n), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(providers[0]->displayData.name, L"Brackmoor");
    FwpmFreeMemory0(reinterpret_cast<void**>(&providers));
    EXPECT_EQ(FwpmProviderDestroyEnumHandle0(engine, e), 0u);
    ASSERT_EQ(FwpmSubLayerCreateEnumHandle0(engine, nullptr, &e), 0u);
    FWPM_SUBLAYER0** sublayers = nullptr;
    ASSERT_EQ(FwpmSubLayerEnum0(engine, e, 1000, &sublayers, &n), 0u);
    // Stays false if the sublayer is not listed at all, so the check below covers both its
    // presence and its values. A missing name may come back as null or as an empty string; both
    // count as nameless.
    bool nameless = false;
    for (UINT32 i = 0; i < n; ++i)
        if (sublayers[i]->subLayerKey == kOther)
            nameless = sublayers[i]->weight == 0x4000 &&
                       (!sublayers[i]->displayData.name || !*sublayers[i]->displayData.name);
    // The engine's universal sublayer, the service's and the nameless one.
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(nameless);
    FwpmFreeMemory0(reinterpret_cast<void**>(&sublayers));
    EXPECT_EQ(FwpmSubLayerDestroyEnumHandle0(engine, e), 0u);
    EXPECT_EQ(FwpmEngineClose0(engine), 0u);
}

// What a page hands out is cut from shared blocks: every piece, of any size
// around a block's, comes zeroed, aligned for any type and apart from every
// other piece of the same page.
TEST(WfpArena, PiecesOfEverySizeAreZeroedAlignedAndApart) {
    winsim::wfp::Arena arena;
    // Small sizes follow the large ones, so pieces are also cut after big requests. 17 sizes over
    // 20 rounds make 340 pieces.
    const size_t sizes[] = {0, 1, 7, 16, 17, 500, 513, 1000, 3000, 4096, 4097, 5000, 16384, 20000, 1, 2, 3};
    std::vector<std::pair<uint8_t*, size_t>> pieces;
    for (int round = 0; round < 20; ++round) {
        for (size_t size : sizes) {
            auto* piece = static_cast<uint8_t*>(arena.Alloc(size));
            EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % alignof(std::max_align_t), 0u) << size;
            for (size_t i = 0; i < size; ++i) ASSERT_EQ(piece[i], 0) << size << " at " << i;
            // The fill value runs from 1 to 251, so it fits a byte and is never 0: memory handed
            // out twice would fail the zero check above. Piece 0 is filled with 1, piece 250 with
            // 251, piece 251 with 1 again. The size is read before the piece is appended, so it
            // equals the piece's index.
            memset(piece, static_cast<int>(pieces.size() % 251 + 1), size);
            pieces.emplace_back(piece, size);
        }
    }
    // Checked only after every allocation, so that a later piece overlapping an earlier one shows
    // up as a changed byte.
    for (size_t n = 0; n < pieces.size(); ++n)
        for (size_t i = 0; i < pieces[n].second; ++i)
            ASSERT_EQ(pieces[n].first[i], n % 251 + 1) << "piece " << n << " of " << pieces[n].second;
}

}  // namespace
