// Providers, sublayers, filters and layers of the simulated engine: keys,
// ids, the values given back, and the errors of missing or clashing objects.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/wfp/sim_firewall.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;

// Runs the object calls of the Windows filtering API against the simulated engine: objects are
// added, read back, deleted or refused, and every result code is checked. All tests but the app id
// one open an EngineSession and pass it where the API wants an engine handle. Objects go in from
// the bottom up, a provider before the sublayer that names it and both before a filter that uses
// them, since a reference to an absent key is itself an error. What a getter hands back belongs to
// the caller, who releases it with FwpmFreeMemory0, here mostly through Freed.
constexpr GUID kProvider = {0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}};
constexpr GUID kSubLayer = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};
// A key nothing is stored under, so lookups of it must fail. The exception is
// FiltersGetUniqueIdsAndComeBackExactly, where it is the key of the filter under test.
constexpr GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Runs its tests as LocalSystem, with the firewall's own objects gone. A test can therefore expect
// an enumeration to hold just the filters it added itself, and none when its adds were refused.
class WfpObjects : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // These tests see the engine without the Windows Defender Firewall's objects.
        ASSERT_TRUE(winsim::wfp::SetFirewallOn(false));
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }
};

// Owns one result of a getter: pass the address of p as the out-parameter, and the destructor
// releases the block even when an ASSERT leaves the test early. Use a separate Freed for each
// call, since a second result would overwrite the first pointer, and don't copy one, since both
// copies would release the same block.
template <class T>
struct Freed {
    T* p = nullptr;
    ~Freed() { FwpmFreeMemory0(reinterpret_cast<void**>(&p)); }
};

TEST_F(WfpObjects, ExistingProviderAndSublayerStayAsTheyWere) {
    EngineSession engine;
    ASSERT_EQ(engine.result, 0u);
    ASSERT_EQ(AddProvider(engine, kProvider, L"Brackmoor", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"Brackmoor", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    // The second adds differ from the first in name, flags and weight, so an engine that overwrote
    // the stored object before reporting the clash would be caught by the reads below.
    EXPECT_EQ(AddProvider(engine, kProvider, L"Someone else", 0), static_cast<DWORD>(FWP_E_ALREADY_EXISTS));
    EXPECT_EQ(AddSubLayer(engine, kSubLayer, L"Someone else", 7, 0), static_cast<DWORD>(FWP_E_ALREADY_EXISTS));

    Freed<FWPM_PROVIDER0> provider;
    ASSERT_EQ(FwpmProviderGetByKey0(engine, &kProvider, &provider.p), 0u);
    EXPECT_STREQ(provider.p->displayData.name, L"Brackmoor");
    // No description, service name or data was given. Absent strings come back as null pointers,
    // not as empty strings, so callers must check before reading them.
    EXPECT_EQ(provider.p->displayData.description, nullptr);
    EXPECT_EQ(provider.p->flags, static_cast<UINT32>(FWPM_PROVIDER_FLAG_PERSISTENT));
    EXPECT_EQ(provider.p->serviceName, nullptr);
    EXPECT_EQ(provider.p->providerData.size, 0u);

    Freed<FWPM_SUBLAYER0> sublayer;
    ASSERT_EQ(FwpmSubLayerGetByKey0(engine, &kSubLayer, &sublayer.p), 0u);
    EXPECT_STREQ(sublayer.p->displayData.name, L"Brackmoor");
    EXPECT_EQ(sublayer.p->weight, 0xFFFF);
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(sublayer.p->providerKey, nullptr);
    EXPECT_EQ(*sublayer.p->providerKey, kProvider);
}

TEST_F(WfpObjects, MissingObjectsHaveTheirOwnErrors) {
    EngineSession engine;
    // The calls sit in the initializer, so they run in the written order while the array is built,
    // and the loop afterwards only compares. Each kind of object has its own "not found" code, and
    // a built-in sublayer is refused with another one although its key does exist.
    struct Case {
        const char* what;
        DWORD result;
        HRESULT expected;
    } cases[] = {
        {"filter delete", FwpmFilterDeleteByKey0(engine, &kOther), FWP_E_FILTER_NOT_FOUND},
        {"filter delete by id", FwpmFilterDeleteById0(engine, 424242), FWP_E_FILTER_NOT_FOUND},
        {"sublayer delete", FwpmSubLayerDeleteByKey0(engine, &kOther), FWP_E_SUBLAYER_NOT_FOUND},
        {"provider delete", FwpmProviderDeleteByKey0(engine, &kOther), FWP_E_PROVIDER_NOT_FOUND},
        {"builtin sublayer delete", FwpmSubLayerDeleteByKey0(engine, &FWPM_SUBLAYER_UNIVERSAL), FWP_E_BUILTIN_OBJECT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, static_cast<DWORD>(c.expected)) << c.what;
    // Both getters below are expected to fail, so these pointers receive nothing that would have
    // to be released.
    FWPM_FILTER0* f = nullptr;
    EXPECT_EQ(FwpmFilterGetByKey0(engine, &kOther, &f), static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));
    FWPM_LAYER0* l = nullptr;
    EXPECT_EQ(FwpmLayerGetByKey0(engine, &kOther, &l), static_cast<DWORD>(FWP_E_LAYER_NOT_FOUND));
}

TEST_F(WfpObjects, ObjectsInUseCannotBeDeleted) {
    EngineSession engine;
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 5, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    // The filter names the sublayer but no provider. What keeps the provider in use is the
    // sublayer's reference to it, so the chain can only be taken down as filter, sublayer,
    // provider.
    FilterSpec spec;
    spec.sublayer = kSubLayer;
    ASSERT_EQ(AddFilter(engine, spec), 0u);
    EXPECT_EQ(FwpmProviderDeleteByKey0(engine, &kProvider), static_cast<DWORD>(FWP_E_IN_USE));
    EXPECT_EQ(FwpmSubLayerDeleteByKey0(engine, &kSubLayer), static_cast<DWORD>(FWP_E_IN_USE));
}

TEST_F(WfpObjects, FiltersGetUniqueIdsAndComeBackExactly) {
    EngineSession engine;
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    // The twelve bytes not listed are zero. The prefix of 32 bits used below covers exactly the
    // four given ones.
    const UINT8 v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    FilterSpec spec;
    spec.key = kOther;
    spec.name = L"Brackmoor - Rule: web";
    spec.sublayer = kSubLayer;
    spec.hasProvider = true;
    spec.provider = kProvider;
    spec.layer = FWPM_LAYER_ALE_AUTH_CONNECT_V6;
    spec.weight = 13;
    spec.flags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_INDEXED | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
    // The order of these calls fixes the indexes checked further down: 0 protocol, 1 remote
    // address, 2 remote port range, 3 local port, 4 loopback, 5 user, 6 app, 7 package. A
    // condition inserted in the middle shifts all checks after it.
    spec.conditions.Protocol(6).RemoteV6(v6, 32).RemotePortRange(1024, 2048).LocalPort(53).Loopback();
    spec.conditions.User(L"S-1-5-18").App(L"C:\\Tools\\x.exe").Package(L"S-1-15-2-1-2-3-4-5-6-7");
    UINT64 id1 = 0, id2 = 0;
    ASSERT_EQ(AddFilter(engine, spec, &id1), 0u);
    // The same spec once more: the key decides, so even an identical filter is a clash and not a
    // silent success.
    EXPECT_EQ(AddFilter(engine, spec), static_cast<DWORD>(FWP_E_ALREADY_EXISTS));
    FilterSpec other;  // no key: the engine makes one
    ASSERT_EQ(AddFilter(engine, other, &id2), 0u);
    EXPECT_NE(id1, 0u);
    EXPECT_NE(id1, id2);

    Freed<FWPM_FILTER0> f;
    ASSERT_EQ(FwpmFilterGetByKey0(engine, &kOther, &f.p), 0u);
    EXPECT_EQ(f.p->filterId, id1);
    EXPECT_STREQ(f.p->displayData.name, L"Brackmoor - Rule: web");
    EXPECT_EQ(f.p->flags, spec.flags);
    EXPECT_EQ(f.p->layerKey, FWPM_LAYER_ALE_AUTH_CONNECT_V6);
    EXPECT_EQ(f.p->subLayerKey, kSubLayer);
    ASSERT_NE(f.p->providerKey, nullptr);
    EXPECT_EQ(*f.p->providerKey, kProvider);
    // The weight given, 13, comes back in the form it was sent, as an FWP_UINT8. The 64-bit weight
    // the engine works out from it is reported apart, in effectiveWeight, of which only the type
    // is checked.
    EXPECT_EQ(f.p->weight.type, FWP_UINT8);
    EXPECT_EQ(f.p->weight.uint8, 13);
    // The spec sets no action, so this checks the one AddFilter sends by itself.
    EXPECT_EQ(f.p->action.type, static_cast<FWP_ACTION_TYPE>(FWP_ACTION_BLOCK));
    // The loop and the fixed indexes below read both arrays side by side, so the test must stop
    // here if the counts differ.
    ASSERT_EQ(f.p->numFilterConditions, spec.conditions.Count());
    const FWPM_FILTER_CONDITION0* sent = spec.conditions.Data();
    const FWPM_FILTER_CONDITION0* got = f.p->filterCondition;
    for (UINT32 i = 0; i < f.p->numFilterConditions; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].fieldKey, sent[i].fieldKey);
        EXPECT_EQ(got[i].matchType, sent[i].matchType);
        // The type tells which member of the value union is valid. Going on after a mismatch would
        // read a number as a pointer in the checks below.
        ASSERT_EQ(got[i].conditionValue.type, sent[i].conditionValue.type);
    }
    EXPECT_EQ(got[0].conditionValue.uint8, 6);
    // Addresses, ranges, descriptors, blobs and SIDs are held by pointer. The engine returns its
    // own copies, so the contents are compared and not the pointers.
    EXPECT_EQ(memcmp(got[1].conditionValue.v6AddrMask->addr, v6, 16), 0);
    EXPECT_EQ(got[1].conditionValue.v6AddrMask->prefixLength, 32);
    EXPECT_EQ(got[2].conditionValue.rangeValue->valueLow.uint16, 1024);
    EXPECT_EQ(got[2].conditionValue.rangeValue->valueHigh.uint16, 2048);
    EXPECT_EQ(got[3].conditionValue.uint16, 53);
    EXPECT_EQ(got[4].conditionValue.uint32, static_cast<UINT32>(FWP_CONDITION_FLAG_IS_LOOPBACK));
    // Equal sizes are asserted first, so that memcmp stays inside both blocks. The blob check
    // below does the same.
    ASSERT_EQ(got[5].conditionValue.sd->size, sent[5].conditionValue.sd->size);
    EXPECT_EQ(memcmp(got[5].conditionValue.sd->data, sent[5].conditionValue.sd->data, got[5].conditionValue.sd->size), 0);
    ASSERT_EQ(got[6].conditionValue.byteBlob->size, sent[6].conditionValue.byteBlob->size);
    EXPECT_EQ(memcmp(got[6].conditionValue.byteBlob->data, sent[6].conditionValue.byteBlob->data,
                     got[6].conditionValue.byteBlob->size),
              0);
    EXPECT_TRUE(EqualSid(got[7].conditionValue.sid, sent[7].conditionValue.sid));
    EXPECT_EQ(f.p->effectiveWeight.type, FWP_UINT64);

    Freed<FWPM_FILTER0> byId;
    // The id handed out by the add and the key must lead to the same filter.
    ASSERT_EQ(FwpmFilterGetById0(engine, id1, &byId.p), 0u);
    EXPECT_EQ(byId.p->filterKey, kOther);
}

TEST_F(WfpObjects, InvalidFiltersAreRefused) {
    EngineSession engine;
    // Flags of 0 make this sublayer non-persistent, which the "persistent in a passing sublayer"
    // case depends on.
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"dynamic", 3, 0), 0u);
    struct Case {
        const char* what;
        // Breaks one thing in a FilterSpec that is otherwise acceptable, so the expected error can
        // only come from that change. The lambdas capture nothing, which lets them convert to a
        // plain function pointer.
        void (*setup)(FilterSpec&);
        HRESULT expected;
    } cases[] = {
        {"unknown layer", [](FilterSpec& s) { s.layer = kOther; }, FWP_E_LAYER_NOT_FOUND},
        {"unknown sublayer", [](FilterSpec& s) { s.sublayer = kOther; }, FWP_E_SUBLAYER_NOT_FOUND},
        {"unknown provider",
         [](FilterSpec& s) {
             s.hasProvider = true;
             s.provider = kOther;
         },
         FWP_E_PROVIDER_NOT_FOUND},
        {"weight above 15", [](FilterSpec& s) { s.weight = 16; }, FWP_E_INVALID_WEIGHT},
        {"unknown flag", [](FilterSpec& s) { s.flags = 0x8000; }, FWP_E_INVALID_FLAGS},
        {"persistent in a passing sublayer",
         [](FilterSpec& s) {
             // The sublayer does exist, so it is not reported as missing. The refusal comes from
             // the lifetimes: a persistent filter would outlast the sublayer it lives in.
             s.sublayer = kSubLayer;
             s.flags = FWPM_FILTER_FLAG_PERSISTENT;
         },
         FWP_E_LIFETIME_MISMATCH},
        {"ports on an address field",
         [](FilterSpec& s) { s.conditions.Add(FWPM_CONDITION_IP_REMOTE_ADDRESS, FWP_MATCH_EQUAL, FWP_UINT16).uint16 = 1; },
         FWP_E_TYPE_MISMATCH},
        {"range match of a single value",
         [](FilterSpec& s) { s.conditions.Add(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_RANGE, FWP_UINT16).uint16 = 1; },
         FWP_E_MATCH_TYPE_MISMATCH},
        {"reversed range", [](FilterSpec& s) { s.conditions.RemotePortRange(2000, 1000); }, FWP_E_INVALID_RANGE},
        {"holes in a mask", [](FilterSpec& s) { s.conditions.RemoteV4Mask(0x0A000000, 0xFF00FF00); },
         FWP_E_INVALID_NET_MASK},
        {"unknown field",
         [](FilterSpec& s) { s.conditions.Add(kOther, FWP_MATCH_EQUAL, FWP_UINT8).uint8 = 1; },
         FWP_E_CONDITION_NOT_FOUND},
        {"missing value",
         [](FilterSpec& s) { s.conditions.Add(FWPM_CONDITION_ALE_APP_ID, FWP_MATCH_EQUAL, FWP_BYTE_BLOB_TYPE); },
         FWP_E_NULL_POINTER},
    };
    // Each case starts from a fresh spec. Some values sit just past a limit: a weight of 16 where
    // 0 to 15 are allowed, a range whose low end 2000 is above its high end 1000, and the mask
    // 0xFF00FF00, whose one bits are not all at the front.
    for (const auto& c : cases) {
        FilterSpec spec;
        c.setup(spec);
        EXPECT_EQ(AddFilter(engine, spec), static_cast<DWORD>(c.expected)) << c.what;
    }
    // Filled in by hand so that the name stays null. Layer and action are set, which leaves the
    // missing name as the reason for the refusal.
    FWPM_FILTER0 nameless{};
    nameless.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
    nameless.action.type = FWP_ACTION_BLOCK;
    EXPECT_EQ(FwpmFilterAdd0(engine, &nameless, nullptr, nullptr), static_cast<DWORD>(FWP_E_NULL_DISPLAY_NAME));
    // With the name supplied, the same struct gets past that check and fails on its callout
    // instead.
    nameless.displayData.name = const_cast<wchar_t*>(L"callout");
    nameless.action.type = FWP_ACTION_CALLOUT_TERMINATING;
    EXPECT_EQ(FwpmFilterAdd0(engine, &nameless, nullptr, nullptr), static_cast<DWORD>(FWP_E_CALLOUT_NOT_FOUND));
    std::vector<std::shared_ptr<void>> keep;
    EXPECT_TRUE(EnumerateFilters(engine, keep).empty());

    // A refused filter leaves its key free, inside a transaction as well:
    // the next filter under that key is added, and it alone is there.
    constexpr GUID kKey = {0x5eed0001, 0x1, 0x2, {0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xa}};
    // The round without a transaction comes first. Both rounds use the same key, so the delete at
    // the end of each one is needed for the next to start with the key free and to count exactly
    // one filter.
    for (const bool inTransaction : {false, true}) {
        const char* where = inTransaction ? " in a transaction" : "";
        if (inTransaction) {
            ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
        }
        // In the second round all the refused adds happen in one open transaction. They must not
        // end it, or the accepted add and the commit after them would fail.
        for (const auto& c : cases) {
            FilterSpec spec;
            spec.key = kKey;
            c.setup(spec);
            EXPECT_EQ(AddFilter(engine, spec), static_cast<DWORD>(c.expected)) << c.what << where;
        }
        FilterSpec accepted;
        accepted.key = kKey;
        EXPECT_EQ(AddFilter(engine, accepted), 0u) << where;
        if (inTransaction) {
            ASSERT_EQ(FwpmTransactionCommit0(engine), 0u);
        }
        const std::vector<FWPM_FILTER0> present = EnumerateFilters(engine, keep);
        ASSERT_EQ(present.size(), 1u) << where;
        EXPECT_EQ(present[0].filterKey, kKey);
        ASSERT_EQ(FwpmFilterDeleteByKey0(engine, &kKey), 0u) << where;
    }
}

TEST_F(WfpObjects, BootTimeFiltersWithOrWithoutProviderAreFoundByKey) {
    EngineSession engine;
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider), 0u);
    // The two keys differ in their last byte alone, 0x50 and 0x51, so a lookup that compared less
    // than the whole key would mix the filters up.
    GUID keys[2] = {{0xE1B7C3A0, 0x5D2F, 0x4A6E, {0xB8, 0xC9, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x50}},
                    {0xE1B7C3A0, 0x5D2F, 0x4A6E, {0xB8, 0xC9, 0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x51}}};
    FilterSpec bound;
    bound.key = keys[0];
    bound.hasProvider = true;
    bound.provider = kProvider;
    bound.sublayer = kSubLayer;
    // A boot-time filter needs lasting objects beneath it, which is why the provider and the
    // sublayer above were added as persistent.
    bound.flags = FWPM_FILTER_FLAG_BOOTTIME | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
    ASSERT_EQ(AddFilter(engine, bound), 0u);
    FilterSpec free;
    free.key = keys[1];
    free.flags = FWPM_FILTER_FLAG_BOOTTIME;
    ASSERT_EQ(AddFilter(engine, free), 0u);
    for (const GUID& key : keys) {
        Freed<FWPM_FILTER0> f;
        ASSERT_EQ(FwpmFilterGetByKey0(engine, &key, &f.p), 0u);
        // EXPECT_TRUE accepts any non-zero value, so other flags the filter carries do not matter
        // here.
        EXPECT_TRUE(f.p->flags & FWPM_FILTER_FLAG_BOOTTIME);
    }
    Freed<FWPM_FILTER0> f;
    ASSERT_EQ(FwpmFilterGetByKey0(engine, &keys[1], &f.p), 0u);
    EXPECT_EQ(f.p->providerKey, nullptr);
    // A filter given no sublayer lives in the layer's default one.
    EXPECT_EQ(f.p->subLayerKey, FWPM_SUBLAYER_UNIVERSAL);
}

TEST_F(WfpObjects, LayersNameTheirIds) {
    EngineSession engine;
    // These layers are built in and need no add. Their ids are fixed numbers, so the exact values
    // are pinned, while the number of fields only has to be above zero.
    struct Case {
        GUID key;
        UINT16 id;
    } cases[] = {{FWPM_LAYER_ALE_AUTH_CONNECT_V4, 48},
                 {FWPM_LAYER_ALE_AUTH_CONNECT_V6, 50},
                 {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, 44},
                 {FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, 46}};
    for (const auto& c : cases) {
        Freed<FWPM_LAYER0> layer;
        ASSERT_EQ(FwpmLayerGetByKey0(engine, &c.key, &layer.p), 0u);
        EXPECT_EQ(layer.p->layerId, c.id);
        EXPECT_EQ(layer.p->layerKey, c.key);
        EXPECT_EQ(layer.p->defaultSubLayerKey, FWPM_SUBLAYER_UNIVERSAL);
        EXPECT_GT(layer.p->numFields, 0u);
    }
}

TEST_F(WfpObjects, AppIdIsTheLowerCaseDevicePath) {
    // The file has to exist, since the call reports an error for a path it cannot find, as the
    // last two cases show: a missing file in an existing folder and a missing folder give
    // different codes.
    PutFile(L"C:\\Apps\\Mixed Case\\Tool.EXE", "MZ");
    struct Case {
        const wchar_t* path;
        DWORD error;
        const wchar_t* id;
    } cases[] = {
        {L"C:\\Apps\\Mixed Case\\Tool.EXE", 0, L"\\device\\harddiskvolume1\\apps\\mixed case\\tool.exe"},
        {L"c:\\apps\\mixed case\\tool.exe", 0, L"\\device\\harddiskvolume1\\apps\\mixed case\\tool.exe"},
        {L"C:\\Apps\\..\\Apps\\Mixed Case\\Tool.EXE", 0, L"\\device\\harddiskvolume1\\apps\\mixed case\\tool.exe"},
        {L"C:\\Apps\\missing.exe", ERROR_FILE_NOT_FOUND, nullptr},
        {L"C:\\NoSuchFolder\\x.exe", ERROR_PATH_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        FWP_BYTE_BLOB* blob = nullptr;
        // The blob is only read after a result of 0. A wrong code stops the test here, before a
        // null blob could be dereferenced.
        ASSERT_EQ(FwpmGetAppIdFromFileName0(c.path, &blob), c.error) << winsim::Narrow(c.path);
        if (c.error) continue;
        std::vector<UINT8> expected;
        // Builds the id as UTF-16 in little-endian order, low byte first and then a zero, which
        // suffices because the expected paths are plain ASCII. The terminating null is part of the
        // blob: 48 characters give (48 + 1) * 2 = 98 bytes.
        for (const wchar_t* p = c.id; *p; ++p) {
            expected.push_back(static_cast<UINT8>(*p));
            expected.push_back(0);
        }
        expected.push_back(0);
        expected.push_back(0);
        EXPECT_EQ(std::vector<UINT8>(blob->data, blob->data + blob->size), expected) << winsim::Narrow(c.path);
        // Released by hand instead of through Freed, because the test also checks that the call
        // sets the caller's pointer to null.
        FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
        EXPECT_EQ(blob, nullptr);
    }
    // The same bytes as built from the device name for a file that is missing.
    wchar_t device[64];
    // QueryDosDeviceW returns 0 on failure and otherwise fills the buffer with null-terminated
    // strings, of which the wstring below takes the first.
    ASSERT_GT(QueryDosDeviceW(L"C:", device, 64), 0u);
    std::wstring built = std::wstring(device) + L"\\Apps\\Mixed Case\\Tool.EXE";
    // Lower-cases in place. The length is in characters, without the terminator.
    CharLowerBuffW(built.data(), static_cast<DWORD>(built.size()));
    EXPECT_EQ(built, L"\\device\\harddiskvolume1\\apps\\mixed case\\tool.exe");
}

}  // namespace
