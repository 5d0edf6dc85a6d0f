// The engine session: opening and closing, the own provider and sublayer,
// the descriptor that keeps administrators from changing them, re-locking
// with its log lines, and the filter-change subscription.
#include "service/engine/wfp.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/tests/support/engine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "service/engine/tests/seams/local_system_seam.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

namespace wt = winsim::wfp::testing;

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

// Gives each test an engine of its own beside the process-wide one, and starts it under the system
// identity. Tests change roles with the Become methods, usually closing the engine first so that
// the next open happens under the new identity.
class EngineSession : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        BecomeSystem();
        ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
    }
    void TearDown() override {
        // Both engines are closed whatever the test did, since closing one that is not open does
        // nothing.
        CloseEngine(engine_);
        CloseEngine(TheWfpEngine());
        // Injected failures are process-wide and would otherwise hit the next test.
        winsim::wfp::ClearFaults();
        ForgetLocalSystemForTesting();
        MachineTest::TearDown();
    }
    void Become(const winsim::Identity& identity) {
        winsim::SetIdentityForTesting(&identity);
        // IsLocalSystem remembers its first answer. Without this the engine would go on acting for
        // the identity that was in force before.
        ForgetLocalSystemForTesting();
    }
    void BecomeSystem() { Become(winsim::SystemIdentity()); }
    void BecomeAdmin() { Become(winsim::AdminIdentity()); }

    // Messages of service.log written since the last call.
    std::vector<std::string> NewLogLines() {
        return ServiceLogLinesSince(ReadHostFile(DataDir() + L"\\service.log"), logRead_);
    }

    bool Open(WfpEngine& engine) {
        std::wstring error;
        // For opens that must succeed: the error text is reported here, and the result lets the
        // caller stop with ASSERT_TRUE. Tests that expect a failure call OpenEngine themselves.
        bool ok = OpenEngine(engine, error);
        EXPECT_TRUE(ok) << Narrow(error);
        return ok;
    }

    // Adds an own block filter with the locking descriptor, as the service does.
    GUID AddLockedFilter(HANDLE session) {
        wt::FilterSpec spec;
        // A fresh key for each filter, so that one test can add several without a clash.
        CoCreateGuid(&spec.key);
        spec.name = L"Brackmoor - test";
        spec.sublayer = kWfpSublayerKey;
        spec.hasProvider = true;
        spec.provider = kWfpProviderKey;
        // Persistent, so the filter outlives the session that added it and can be examined later
        // through another session, under another identity.
        spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(wt::AddFilter(session, spec, nullptr, WfpObjectSd()), 0u);
        return spec.key;
    }

    WfpEngine engine_;
    size_t logRead_ = 0;
};

// The order of keys is that of their texts, whichever part tells them
// apart, bytes of 0x80 and above included.
TEST(GuidOrder, IsTheOrderOfTheKeysTexts) {
    std::vector<GUID> keys;
    GUID base{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    keys.push_back(base);
    // The values lie on both sides of the sign bit. A comparison of signed numbers would put
    // 0x80000000 before 0x7FFFFFFF, while their hex texts sort the other way round.
    for (uint32_t data1 : {0u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        GUID g = base;
        g.Data1 = data1;
        keys.push_back(g);
    }
    for (uint16_t part : {0x0000, 0x7FFF, 0x8000, 0xFFFF}) {
        GUID g = base;
        g.Data2 = part;
        keys.push_back(g);
        // Back to the base key, so that Data3 alone differs and Data2 cannot decide the
        // comparison.
        g = base;
        g.Data3 = part;
        keys.push_back(g);
    }
    // The last eight bytes are varied one at a time, so a comparison that skips or swaps a byte
    // shows up.
    for (int byte = 0; byte < 8; ++byte)
        for (unsigned char value : {0x00, 0x7F, 0x80, 0xFF}) {
            GUID g = base;
            g.Data4[byte] = value;
            keys.push_back(g);
        }
    for (int i = 0; i < 64; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        keys.push_back(g);
    }
    // 1 + 4 + 8 + 32 + 64 = 109 keys give 11881 ordered pairs. Both directions are covered, and so
    // is each key against itself, where "less" must be false.
    for (const GUID& a : keys)
        for (const GUID& b : keys) {
            ASSERT_EQ(GuidTextLess(a, b), GuidText(a) < GuidText(b)) << GuidText(a) << " " << GuidText(b);
            ASSERT_EQ(GuidTextOrder{}(a, b), GuidTextLess(a, b));
        }
}

// Sorted by their texts' order whatever keys come: random ones of many
// sizes, ones crowding a few first parts, duplicates, and records that carry
// a key beside other data (which moves with its key).
TEST(GuidOrder, SortingByTheTextsGivesTheirOrder) {
    struct Record {
        GUID key;
        // The position at which the record was made. It shows after sorting whether the record
        // travelled with its key.
        int tag;
    };
    auto random = [](size_t count, uint32_t firstParts) {
        std::vector<Record> records;
        for (size_t i = 0; i < count; ++i) {
            Record r{{}, static_cast<int>(i)};
            EXPECT_EQ(CoCreateGuid(&r.key), S_OK);
            // With three first parts Data1 runs through 0, 0x01000193 and 0x02000326 again and
            // again, so the later parts must decide between many keys. With one it is always 0.
            // Larger products wrap around in 32 bits, which does no harm here.
            if (firstParts) r.key.Data1 = static_cast<uint32_t>(i % firstParts) * 0x01000193u;
            records.push_back(r);
        }
        return records;
    };
    struct Case {
        size_t count;
        uint32_t firstParts;  // 0: random first parts
    };
    for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{63, 0}, Case{64, 0}, Case{65, 0}, Case{1000, 0},
                          Case{11365, 0}, Case{20000, 0}, Case{5000, 1}, Case{5000, 3}, Case{5000, 700}}) {
        std::vector<Record> records = random(c.count, c.firstParts);
        // This adds a record, so the cases of 63, 64 and 65 really sort 64, 65 and 66. The lists
        // of none and one stay as they are.
        if (c.count > 10) records.push_back(records[c.count / 2]);  // a key twice
        std::vector<Record> expected = records;
        // The plain way serves as the yardstick: it writes out both texts for each comparison,
        // which is slow but follows the definition directly.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Record& a, const Record& b) { return GuidText(a.key) < GuidText(b.key); });
        SortByGuidText(records, [](const Record& r) -> const GUID& { return r.key; });
        ASSERT_EQ(records.size(), expected.size());
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(records[i].key, expected[i].key) << c.count << " keys, at " << i;
            // Equal keys may come in either order; each record keeps its own.
            if (i + 1 < records.size() && records[i].key == records[i + 1].key) continue;
            if (i > 0 && records[i].key == records[i - 1].key) continue;
            ASSERT_EQ(records[i].tag, expected[i].tag) << c.count << " keys, at " << i;
        }
    }
}

TEST_F(EngineSession, OpenMakesTheLockedProviderAndSublayerOnce) {
    ASSERT_TRUE(Open(engine_));
    HANDLE first = engine_.handle;
    // Opening an open engine succeeds and keeps the session, so callers need not check first.
    ASSERT_TRUE(Open(engine_));
    EXPECT_EQ(engine_.handle, first);
    EXPECT_EQ(engine_.change_subscription, nullptr);  // no wake event, no subscription

    FWPM_PROVIDER0* provider = nullptr;
    ASSERT_EQ(FwpmProviderGetByKey0(engine_.handle, &kWfpProviderKey, &provider), 0u);
    EXPECT_EQ(std::wstring(provider->displayData.name), L"Brackmoor");
    EXPECT_EQ(std::wstring(provider->displayData.description), L"Brackmoor strict whitelist firewall");
    EXPECT_EQ(provider->flags, static_cast<UINT32>(FWPM_PROVIDER_FLAG_PERSISTENT));
    EXPECT_EQ(provider->providerData.size, 0u);
    EXPECT_EQ(provider->serviceName, nullptr);
    // The returned object and its strings lie in memory that the filtering platform allocated. It
    // must be given back with this function, after the last look at them.
    FwpmFreeMemory0(reinterpret_cast<void**>(&provider));

    FWPM_SUBLAYER0* sublayer = nullptr;
    ASSERT_EQ(FwpmSubLayerGetByKey0(engine_.handle, &kWfpSublayerKey, &sublayer), 0u);
    EXPECT_EQ(std::wstring(sublayer->displayData.name), L"Brackmoor");
    EXPECT_EQ(std::wstring(sublayer->displayData.description), L"Brackmoor filters");
    EXPECT_EQ(sublayer->flags, static_cast<UINT32>(FWPM_SUBLAYER_FLAG_PERSISTENT));
    // Stops the test before a null pointer would be followed on the next line.
    ASSERT_NE(sublayer->providerKey, nullptr);
    EXPECT_EQ(*sublayer->providerKey, kWfpProviderKey);
    // The largest weight that 16 bits can hold.
    EXPECT_EQ(sublayer->weight, 0xFFFF);
    FwpmFreeMemory0(reinterpret_cast<void**>(&sublayer));

    // The keys are pinned as text. Objects are found by key, so with another key the persistent
    // ones already on a computer would no longer be recognised as the service's own.
    EXPECT_EQ(GuidText(kWfpProviderKey), "{6B2A1F30-7C4E-4D8A-9F13-2E5B8C71A0D4}");
    EXPECT_EQ(GuidText(kWfpSublayerKey), "{9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746}");

    // The objects outlive the session.
    CloseEngine(engine_);
    // The second call finds no session and must leave things as they are.
    CloseEngine(engine_);
    EXPECT_EQ(engine_.handle, nullptr);
    // The session helper of the testing namespace, not the fixture with the same name. It opens a
    // session without the engine code under test.
    wt::EngineSession other;
    FWPM_SUBLAYER0* still = nullptr;
    EXPECT_EQ(FwpmSubLayerGetByKey0(other, &kWfpSublayerKey, &still), 0u);
    if (still) FwpmFreeMemory0(reinterpret_cast<void**>(&still));
}

TEST_F(EngineSession, ObjectDescriptorLetsAdministratorsReadButNotDelete) {
    LPWSTR sddl = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(WfpObjectSd(), SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &sddl, nullptr));
    // The administrators' mask 0x603f4 lacks the standard DELETE right (0x10000) but holds
    // READ_CONTROL (0x20000) and WRITE_DAC (0x40000). They cannot delete, yet may set a new
    // descriptor, which the end of this test relies on.
    EXPECT_EQ(std::wstring(sddl), L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)");
    LocalFree(sddl);
    // The same pointer both times: the descriptor is shared, so a caller must not free it.
    EXPECT_EQ(WfpObjectSd(), WfpObjectSd());

    ASSERT_TRUE(Open(engine_));
    const GUID key = AddLockedFilter(engine_.handle);
    CloseEngine(engine_);

    BecomeAdmin();
    wt::EngineSession admin;
    ASSERT_EQ(admin.result, 0u);
    std::vector<std::shared_ptr<void>> keep;
    bool listed = false;
    for (const FWPM_FILTER0& f : wt::EnumerateFilters(admin, keep)) listed |= f.filterKey == key;
    EXPECT_TRUE(listed);
    FWPM_FILTER0* filter = nullptr;
    ASSERT_EQ(FwpmFilterGetByKey0(admin, &key, &filter), 0u);
    FwpmFreeMemory0(reinterpret_cast<void**>(&filter));

    for (const GUID* target : {&key}) EXPECT_EQ(FwpmFilterDeleteByKey0(admin, target), ERROR_ACCESS_DENIED);
    EXPECT_EQ(FwpmSubLayerDeleteByKey0(admin, &kWfpSublayerKey), ERROR_ACCESS_DENIED);
    EXPECT_EQ(FwpmProviderDeleteByKey0(admin, &kWfpProviderKey), ERROR_ACCESS_DENIED);

    // Granting full access back makes them deletable.
    WfpEngine unlocker;
    // The engine borrows the administrator's session and is not closed here, since the handle
    // belongs to admin.
    unlocker.handle = admin.handle;
    SetWfpSecurity(unlocker, {key}, true);
    // Filter, sublayer, provider: the platform refuses to delete an object that another still
    // refers to, so the order goes from the dependent object to the one it depends on.
    EXPECT_EQ(FwpmFilterDeleteByKey0(admin, &key), 0u);
    EXPECT_EQ(FwpmSubLayerDeleteByKey0(admin, &kWfpSublayerKey), 0u);
    EXPECT_EQ(FwpmProviderDeleteByKey0(admin, &kWfpProviderKey), 0u);
}

TEST_F(EngineSession, SecurityIsOnlyGrantedBackWhenNotLocalSystem) {
    ASSERT_TRUE(Open(engine_));
    const GUID key = AddLockedFilter(engine_.handle);
    // As LocalSystem nothing changes: an administrator still cannot delete.
    SetWfpSecurity(engine_, {key}, true);
    CloseEngine(engine_);
    BecomeAdmin();
    wt::EngineSession admin;
    EXPECT_EQ(FwpmFilterDeleteByKey0(admin, &key), ERROR_ACCESS_DENIED);
}

TEST_F(EngineSession, IsLocalSystemIsDecidedOnceFromTheToken) {
    struct Case {
        winsim::Identity identity;
        bool system;
    };
    const Case cases[] = {
        {winsim::SystemIdentity(), true},
        {winsim::AdminIdentity(), false},
        {winsim::UserIdentity(L"alice"), false},
    };
    for (const Case& c : cases) {
        // Become drops the remembered answer, so each case is decided afresh from its own
        // identity.
        Become(c.identity);
        EXPECT_EQ(IsLocalSystem(), c.system) << Narrow(c.identity.userName);
    }
    BecomeSystem();
    ASSERT_TRUE(IsLocalSystem());
    winsim::Identity admin = winsim::AdminIdentity();
    // Set directly instead of through Become, so that the remembered answer survives the change of
    // identity.
    winsim::SetIdentityForTesting(&admin);
    EXPECT_TRUE(IsLocalSystem());  // cached
}

TEST_F(EngineSession, LockingIsLoggedOncePerDistinctResult) {
    // Start from a known remembered state.
    LockWfpObject(L"provider", ERROR_INVALID_PARAMETER);
    LockWfpObject(L"sublayer", ERROR_INVALID_PARAMETER);
    NewLogLines();

    struct Step {
        const wchar_t* object;
        DWORD result;
        std::vector<std::string> lines;
    };
    // Results are remembered per object: after the provider fails, the sublayer's repeated success
    // stays silent. A repeated failure is silent too, but the provider's success after its failure
    // is logged again.
    const Step steps[] = {
        {L"provider", 0, {"WFP provider locked (administrators may not delete or change it)"}},
        {L"provider", 0, {}},
        {L"sublayer", 0, {"WFP sublayer locked (administrators may not delete or change it)"}},
        {L"provider",
         ERROR_ACCESS_DENIED,
         {"Locking the WFP provider failed: " + Narrow(ErrorText(ERROR_ACCESS_DENIED))}},
        {L"provider", ERROR_ACCESS_DENIED, {}},
        {L"sublayer", 0, {}},
        {L"provider", 0, {"WFP provider locked (administrators may not delete or change it)"}},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        LockWfpObject(steps[i].object, steps[i].result);
        EXPECT_EQ(NewLogLines(), steps[i].lines) << "step " << i;
    }
    // The text starts with the code as eight hex digits, so error 5 begins with "0x00000005 - ".
    EXPECT_EQ(ErrorText(ERROR_ACCESS_DENIED).rfind(L"0x00000005 - ", 0), 0u);
}

TEST_F(EngineSession, ExistingObjectsAreLockedAgainAsLocalSystemOnly) {
    LockWfpObject(L"provider", ERROR_INVALID_PARAMETER);
    LockWfpObject(L"sublayer", ERROR_INVALID_PARAMETER);

    // Someone with full control replaces the provider by one without the
    // descriptor.
    ASSERT_TRUE(Open(engine_));
    CloseEngine(engine_);
    {
        wt::EngineSession other;
        // The sublayer goes first because it refers to the provider, which cannot be deleted while
        // it is in use.
        ASSERT_EQ(FwpmSubLayerDeleteByKey0(other, &kWfpSublayerKey), 0u);
        ASSERT_EQ(FwpmProviderDeleteByKey0(other, &kWfpProviderKey), 0u);
        ASSERT_EQ(wt::AddProvider(other, kWfpProviderKey, L"Impostor", FWPM_PROVIDER_FLAG_PERSISTENT), 0u);
        ASSERT_EQ(wt::AddSubLayer(other, kWfpSublayerKey, L"Impostor", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT,
                                  &kWfpProviderKey),
                  0u);
    }
    // Reads away what the seeding and the first open logged, so that the next check sees the
    // administrator's open alone.
    NewLogLines();

    // An administrator's session changes nothing and logs nothing.
    BecomeAdmin();
    ASSERT_TRUE(Open(engine_));
    CloseEngine(engine_);
    EXPECT_TRUE(NewLogLines().empty());
    {
        wt::EngineSession admin;
        wt::Descriptor open(L"D:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
        // Still unlocked: the administrator may change it.
        EXPECT_EQ(FwpmSubLayerSetSecurityInfoByKey0(admin, &kWfpSublayerKey, DACL_SECURITY_INFORMATION, nullptr,
                                                    nullptr, open.Dacl(), nullptr),
                  0u);
    }

    BecomeSystem();
    ASSERT_TRUE(Open(engine_));
    // Both lines appear because the remembered results are still the seeded ones: neither the open
    // that made the objects nor the administrator's open recorded a success.
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{
                                 "WFP provider locked (administrators may not delete or change it)",
                                 "WFP sublayer locked (administrators may not delete or change it)",
                             }));
    CloseEngine(engine_);
    ASSERT_TRUE(Open(engine_));
    // The objects were locked with the same result as before, so there is nothing new to log.
    EXPECT_TRUE(NewLogLines().empty());
    CloseEngine(engine_);

    // The names stay as they were; the descriptor is the service's again.
    BecomeAdmin();
    wt::EngineSession admin;
    FWPM_PROVIDER0* provider = nullptr;
    ASSERT_EQ(FwpmProviderGetByKey0(admin, &kWfpProviderKey, &provider), 0u);
    EXPECT_EQ(std::wstring(provider->displayData.name), L"Impostor");
    FwpmFreeMemory0(reinterpret_cast<void**>(&provider));
    EXPECT_EQ(FwpmSubLayerDeleteByKey0(admin, &kWfpSublayerKey), ERROR_ACCESS_DENIED);
    EXPECT_EQ(FwpmProviderDeleteByKey0(admin, &kWfpProviderKey), ERROR_ACCESS_DENIED);
}

// An administrator's console on a computer where the service never ran: what
// it adds must let it link its sublayer and filters; the service locks both
// at its next start.
TEST_F(EngineSession, AnAdministratorsFirstOpenAddsObjectsItCanLinkTo) {
    // Gives the descriptor of the provider or the sublayer as text. A failure comes back as text
    // too ("error 5" for a refused read), so the comparison in the test shows what went wrong.
    auto daclText = [](HANDLE session, bool sublayer) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD result =
            sublayer ? FwpmSubLayerGetSecurityInfoByKey0(session, &kWfpSublayerKey, DACL_SECURITY_INFORMATION,
                                                         nullptr, nullptr, nullptr, nullptr, &sd)
                     : FwpmProviderGetSecurityInfoByKey0(session, &kWfpProviderKey, DACL_SECURITY_INFORMATION,
                                                         nullptr, nullptr, nullptr, nullptr, &sd);
        if (result != 0) return "error " + std::to_string(result);
        LPWSTR text = nullptr;
        std::string out = "unreadable";
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                 &text, nullptr))
            out = Narrow(text);
        // Also reached when the conversion failed; text is then null, which LocalFree accepts. The
        // descriptor itself comes from the filtering platform and needs that library's own free
        // function.
        LocalFree(text);
        FwpmFreeMemory0(&sd);
        return out;
    };
    LockWfpObject(L"provider", ERROR_INVALID_PARAMETER);
    LockWfpObject(L"sublayer", ERROR_INVALID_PARAMETER);
    NewLogLines();

    BecomeAdmin();
    ASSERT_TRUE(Open(engine_));
    // Administrators get the same full mask as the system here, not the reduced 0x603f4. With the
    // reduced one the administrator could not attach the sublayer and the filter below.
    EXPECT_EQ(daclText(engine_.handle, false), "D:P(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
    EXPECT_EQ(daclText(engine_.handle, true), "D:P(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
    // Succeeds only if the administrator may link to both objects. The filter itself carries the
    // locking descriptor already.
    AddLockedFilter(engine_.handle);
    CloseEngine(engine_);
    EXPECT_TRUE(NewLogLines().empty());

    BecomeSystem();
    ASSERT_TRUE(Open(engine_));
    EXPECT_EQ(NewLogLines(), (std::vector<std::string>{
                                 "WFP provider locked (administrators may not delete or change it)",
                                 "WFP sublayer locked (administrators may not delete or change it)",
                             }));
    // The service's open has replaced the full mask by the reduced one on objects that it did not
    // create.
    EXPECT_EQ(daclText(engine_.handle, false), "D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)");
    EXPECT_EQ(daclText(engine_.handle, true), "D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)");
}

TEST_F(EngineSession, FailuresLeaveTheSessionClosed) {
    winsim::wfp::FailEngineOpen();
    std::wstring error;
    EXPECT_FALSE(OpenEngine(engine_, error));
    // The error names the call that failed, followed by the text of its code, so the two failures
    // in this test can be told apart.
    EXPECT_EQ(error, L"FwpmEngineOpen0: " + ErrorText(winsim::wfp::kEngineNotRunning));
    EXPECT_EQ(engine_.handle, nullptr);
    // Otherwise the next open would fail at the same first step and never reach the provider.
    winsim::wfp::ClearFaults();

    // A standard user may not add the provider.
    Become(winsim::UserIdentity(L"alice"));
    error.clear();
    EXPECT_FALSE(OpenEngine(engine_, error));
    EXPECT_EQ(error, L"FwpmProviderAdd0: " + ErrorText(ERROR_ACCESS_DENIED));
    // Here the session had been opened before the provider was refused, so OpenEngine must close
    // it again rather than leave a half-prepared engine behind.
    EXPECT_EQ(engine_.handle, nullptr);
}

TEST_F(EngineSession, FilterChangesSetTheWakeEvent) {
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(wake, nullptr);
    // Set before the open, because the subscription is made there and only when there is an event
    // to signal.
    engine_.wake_event = wake;
    ASSERT_TRUE(Open(engine_));
    ASSERT_NE(engine_.change_subscription, nullptr);
    HANDLE subscription = engine_.change_subscription;
    ASSERT_TRUE(Open(engine_));
    // A repeated open keeps the one subscription instead of adding a second.
    EXPECT_EQ(engine_.change_subscription, subscription);

    wt::EngineSession other;
    wt::FilterSpec spec;
    CoCreateGuid(&spec.key);
    ASSERT_EQ(wt::AddFilter(other, spec), 0u);  // anyone's filter, anywhere
    EXPECT_EQ(WaitForSingleObject(wake, 5000), WAIT_OBJECT_0);
    ASSERT_EQ(FwpmFilterDeleteByKey0(other, &spec.key), 0u);
    // The event resets itself, so the wait after the adding has used up that signal and this one
    // must come from the deletion.
    EXPECT_EQ(WaitForSingleObject(wake, 5000), WAIT_OBJECT_0);

    CloseEngine(engine_);
    EXPECT_EQ(engine_.change_subscription, nullptr);
    EXPECT_EQ(engine_.handle, nullptr);
    CoCreateGuid(&spec.key);
    ASSERT_EQ(wt::AddFilter(other, spec), 0u);
    // Running into the time-out is the expected outcome, so a passing run spends the full 300 ms
    // here. The limit is short for that reason.
    EXPECT_EQ(WaitForSingleObject(wake, 300), static_cast<DWORD>(WAIT_TIMEOUT));

    // A refused subscription is no error.
    winsim::wfp::FailFilterSubscription();
    ASSERT_TRUE(Open(engine_));
    EXPECT_EQ(engine_.change_subscription, nullptr);
    CloseEngine(engine_);
    CloseHandle(wake);
}

TEST_F(EngineSession, ServiceInstanceCountsAndLooksUpItsFilters) {
    // The functions tested here take no engine argument and work on the process-wide one, so the
    // fixture's own engine would not do.
    WfpEngine& engine = TheWfpEngine();
    EXPECT_FALSE(IsEngineOpen());
    EXPECT_EQ(FilterCount(), 0u);
    std::wstring error;
    ASSERT_TRUE(OpenEngine(engine, error)) << Narrow(error);
    EXPECT_TRUE(IsEngineOpen());

    Config config;
    // Without rules and loopback traffic the target is the one program that this configuration
    // lets through, which makes the deciding filters predictable.
    config.rules.clear();
    config.allow_loopback = false;
    FilterTarget target;
    target.path = L"C:\\Apps\\a.exe";
    target.allow = true;
    std::vector<std::wstring> warnings;
    ASSERT_TRUE(ReplaceFilters(config, {target}, warnings, error)) << Narrow(error);
    // A lower bound, as the fixed filters that come with any enabled configuration are counted
    // along with the target's.
    EXPECT_GE(FilterCount(), 6u);

    winsim::wfp::Connection c;
    c.program = L"C:\\Apps\\a.exe";
    c.remoteAddress = L"203.0.113.5";
    c.remotePort = 443;
    // The verdict carries the id of the filter that decided. Looking it up must lead back to the
    // direction, kind and path it was made from.
    winsim::wfp::Verdict v = winsim::wfp::Classify(c);
    FilterInfo info;
    ASSERT_TRUE(LookupFilter(v.filterId, info));
    EXPECT_EQ(info, (FilterInfo{kFilterOutbound, kFilterKindApp, L"C:\\Apps\\a.exe"}));
    // The same program the other way round: the target opens outbound traffic only, so the inbound
    // default decides. Its empty path also shows that the lookup overwrites what info held before.
    c.inbound = true;
    v = winsim::wfp::Classify(c);
    ASSERT_TRUE(LookupFilter(v.filterId, info));
    EXPECT_EQ(info, (FilterInfo{kFilterInbound, kFilterKindDefault, L""}));
    EXPECT_FALSE(LookupFilter(0xFFFFFFFFull, info));

    // A disabled configuration removes the filters even though a target is still passed in. The
    // fingerprints must go with them, or they would describe filters that no longer exist.
    config.enabled = false;
    ASSERT_TRUE(ReplaceFilters(config, {target}, warnings, error)) << Narrow(error);
    EXPECT_EQ(FilterCount(), 0u);
    EXPECT_TRUE(engine.fingerprints.empty());
    CloseEngine(engine);
    EXPECT_FALSE(IsEngineOpen());
}

}  // namespace
