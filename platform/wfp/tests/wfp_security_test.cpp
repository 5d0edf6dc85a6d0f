// Security descriptors of the engine's objects checked against LocalSystem,
// an elevated administrator and a standard user.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/wfp/sim_firewall.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;

// Plays several users against one engine: As switches the identity, and a new EngineSession is
// then opened for that role. AddLockedObjects lays down a provider, a sublayer and a filter under
// kLocked, after which the tests try to read, delete or re-secure them. DaclText turns a filter's
// DACL back into text, so descriptors can be compared with the constants they were made from.
// Because deletes are checked for access before references, a denied delete says nothing about
// whether the object is in use.
constexpr GUID kProvider = {0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}};
constexpr GUID kSubLayer = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};
constexpr GUID kFilter = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// Administrators get 0x603f4, which holds the standard rights READ_CONTROL (0x20000) and WRITE_DAC
// (0x40000) but not DELETE (0x10000). They can read the objects and replace the DACL, but must do
// the latter before they can delete. The text is also compared with what the engine returns, so
// its spelling and the order of its entries matter.
const wchar_t kLocked[] = L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)";
// Differs from kLocked in the administrators' mask alone, which gains 0x9040b and so becomes the
// same 0xf07ff that LocalSystem has.
const wchar_t kUnlocked[] = L"D:P(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)";

// Sets no identity in SetUp, so each test picks its own with As before it opens a session.
class WfpSecurity : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // These tests see the engine without the Windows Defender Firewall's objects.
        ASSERT_TRUE(winsim::wfp::SetFirewallOn(false));
    }
    void As(const winsim::Identity& who) { winsim::SetIdentityForTesting(&who); }

    // The service's objects, locked, added as LocalSystem.
    void AddLockedObjects() {
        // The identity stays LocalSystem when this returns. Callers switch to the role they want
        // to test afterwards.
        As(winsim::SystemIdentity());
        Descriptor sd(kLocked);
        EngineSession engine;
        ASSERT_EQ(AddProvider(engine, kProvider, L"Brackmoor", FWPM_PROVIDER_FLAG_PERSISTENT, sd.Get()), 0u);
        ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"Brackmoor", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider,
                              sd.Get()),
                  0u);
        FilterSpec spec;
        spec.key = kFilter;
        spec.sublayer = kSubLayer;
        spec.hasProvider = true;
        spec.provider = kProvider;
        spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
        ASSERT_EQ(AddFilter(engine, spec, nullptr, sd.Get()), 0u);
    }

    // Returns the filter's DACL as SDDL text, or "<error>" when the engine refuses, so that a
    // comparison fails readably. The DACL pointer leads into the descriptor, so only the
    // descriptor is released.
    static std::wstring DaclText(HANDLE engine, const GUID& filter) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        PACL dacl = nullptr;
        if (FwpmFilterGetSecurityInfoByKey0(engine, &filter, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                            nullptr, &sd))
            return L"<error>";
        LPWSTR text = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr);
        // Copied before LocalFree gives back the buffer that the conversion allocated.
        std::wstring s = text;
        LocalFree(text);
        EXPECT_NE(dacl, nullptr);
        FwpmFreeMemory0(&sd);
        return s;
    }
};

void NoChange(void*, const FWPM_FILTER_CHANGE0*) {}

TEST_F(WfpSecurity, AdministratorCanReadButNotChangeLockedObjects) {
    AddLockedObjects();
    As(winsim::AdminIdentity());
    EngineSession admin;
    ASSERT_EQ(admin.result, 0u);
    std::vector<std::shared_ptr<void>> keep;
    DWORD r = 0;
    // The locked filter is the only one, since the firewall's objects are off. The result code is
    // checked as well, as a count alone would not show a failed enumeration.
    EXPECT_EQ(EnumerateFilters(admin, keep, &r).size(), 1u);
    EXPECT_EQ(r, 0u);
    FWPM_FILTER0* f = nullptr;
    ASSERT_EQ(FwpmFilterGetByKey0(admin, &kFilter, &f), 0u);
    FwpmFreeMemory0(reinterpret_cast<void**>(&f));
    FWPM_FILTER_SUBSCRIPTION0 subscription{};
    subscription.flags = FWPM_SUBSCRIPTION_FLAG_NOTIFY_ON_ADD;
    HANDLE change = nullptr;
    ASSERT_EQ(FwpmFilterSubscribeChanges0(admin, &subscription, NoChange, nullptr, &change), 0u);
    EXPECT_EQ(FwpmFilterUnsubscribeChanges0(admin, change), 0u);
    EXPECT_EQ(DaclText(admin, kFilter), kLocked);

    // The three deletes run while this array is built. The sublayer and the provider are also in
    // use at that moment, but the missing right is what gets reported.
    struct Case {
        const char* what;
        DWORD result;
    } denied[] = {
        {"filter delete", FwpmFilterDeleteByKey0(admin, &kFilter)},
        {"sublayer delete", FwpmSubLayerDeleteByKey0(admin, &kSubLayer)},
        {"provider delete", FwpmProviderDeleteByKey0(admin, &kProvider)},
    };
    for (const auto& c : denied) EXPECT_EQ(c.result, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
    // Nor can a filter of the administrator's be linked to the locked sublayer.
    FilterSpec intruder;
    // Adding a filter needs a right on the sublayer it joins, not only on the engine. The
    // administrators' mask in kLocked lacks the bit for adding links, 0x2.
    intruder.sublayer = kSubLayer;
    EXPECT_EQ(AddFilter(admin, intruder), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(WfpSecurity, WriteDacLetsAnAdministratorUnlockAndDelete) {
    AddLockedObjects();
    As(winsim::AdminIdentity());
    EngineSession admin;
    Descriptor full(kUnlocked);
    // Works through WRITE_DAC alone. Each object is unlocked for itself, and the deletes go
    // filter, sublayer, provider, because an object still referred to could not be removed even
    // with full rights.
    ASSERT_EQ(FwpmFilterSetSecurityInfoByKey0(admin, &kFilter, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              full.Dacl(), nullptr),
              0u);
    EXPECT_EQ(DaclText(admin, kFilter), kUnlocked);
    EXPECT_EQ(FwpmFilterDeleteByKey0(admin, &kFilter), 0u);
    ASSERT_EQ(FwpmSubLayerSetSecurityInfoByKey0(admin, &kSubLayer, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                full.Dacl(), nullptr),
              0u);
    EXPECT_EQ(FwpmSubLayerDeleteByKey0(admin, &kSubLayer), 0u);
    ASSERT_EQ(FwpmProviderSetSecurityInfoByKey0(admin, &kProvider, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                full.Dacl(), nullptr),
              0u);
    EXPECT_EQ(FwpmProviderDeleteByKey0(admin, &kProvider), 0u);
}

// Filters added with one descriptor hold it together until one of them is
// given another: the others keep theirs, also after the state was let go
// and read back from the engine's files.
TEST_F(WfpSecurity, FiltersGivenOneDescriptorChangeOneByOne) {
    As(winsim::SystemIdentity());
    const GUID keys[3] = {{1, 0, 0, {1}}, {2, 0, 0, {2}}, {3, 0, 0, {3}}};
    {
        // The three adds pass the same descriptor. The block ends its life and that of the session
        // before the administrator begins, so later reads rest on what the engine stored.
        Descriptor sd(kLocked);
        EngineSession engine;
        for (const GUID& key : keys) {
            FilterSpec spec;
            spec.key = key;
            spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
            ASSERT_EQ(AddFilter(engine, spec, nullptr, sd.Get()), 0u);
        }
    }
    As(winsim::AdminIdentity());
    EngineSession admin;
    Descriptor full(kUnlocked);
    // Gives one filter the unlocked DACL and returns the engine's result code.
    auto unlock = [&](const GUID& key) {
        return FwpmFilterSetSecurityInfoByKey0(admin, &key, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                               full.Dacl(), nullptr);
    };
    // Reads the DACLs in the order of keys, so a change that spread to a neighbour shows at its
    // place in the list.
    auto dacls = [&] {
        std::vector<std::wstring> texts;
        for (const GUID& key : keys) texts.push_back(DaclText(admin, key));
        return texts;
    };
    ASSERT_EQ(unlock(keys[1]), 0u);
    EXPECT_EQ(dacls(), (std::vector<std::wstring>{kLocked, kUnlocked, kLocked}));

    // The delay is a setting that outlives this test. The destructor puts 500 back even when an
    // ASSERT returns early.
    struct IdleDefault {
        ~IdleDefault() { winsim::wfp::ReleaseCommittedStateAfter(500); }
    } idleDefault;
    winsim::wfp::ReleaseCommittedStateAfter(1);
    // Polls every 10 milliseconds until the engine has let its state go, for at most 30 seconds.
    // The ASSERT after the loop tells the two ways out apart.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         winsim::wfp::Engine::Current().HoldsWholeState() && std::chrono::steady_clock::now() < deadline;)
        usleep(10 * 1000);
    ASSERT_FALSE(winsim::wfp::Engine::Current().HoldsWholeState());
    winsim::wfp::ReleaseCommittedStateAfter(0);
    // The first change after the release. The first and third filters had the same descriptor when
    // the state was let go, and changing the third must not alter the first.
    ASSERT_EQ(unlock(keys[2]), 0u);
    EXPECT_EQ(dacls(), (std::vector<std::wstring>{kLocked, kUnlocked, kUnlocked}));
    // The rights follow the texts: the first filter still denies the delete, while the third, just
    // unlocked, allows it.
    EXPECT_EQ(FwpmFilterDeleteByKey0(admin, &keys[0]), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(FwpmFilterDeleteByKey0(admin, &keys[2]), 0u);
}

TEST_F(WfpSecurity, LocalSystemRelocksWhatAnAdministratorUnlocked) {
    AddLockedObjects();
    As(winsim::AdminIdentity());
    {
        // The block closes the administrator's session before the identity changes.
        EngineSession admin;
        Descriptor full(kUnlocked);
        ASSERT_EQ(FwpmProviderSetSecurityInfoByKey0(admin, &kProvider, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                    full.Dacl(), nullptr),
                  0u);
    }
    As(winsim::SystemIdentity());
    {
        EngineSession system;
        Descriptor locked(kLocked);
        // LocalSystem has the full mask under both descriptors, so an administrator's change
        // cannot lock it out.
        ASSERT_EQ(FwpmProviderSetSecurityInfoByKey0(system, &kProvider, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                    locked.Dacl(), nullptr),
                  0u);
        // The owner and the object stay as they were.
        FWPM_PROVIDER0* p = nullptr;
        ASSERT_EQ(FwpmProviderGetByKey0(system, &kProvider, &p), 0u);
        EXPECT_STREQ(p->displayData.name, L"Brackmoor");
        FwpmFreeMemory0(reinterpret_cast<void**>(&p));
    }
    As(winsim::AdminIdentity());
    EngineSession admin;
    // The sublayer still holds it; the DACL check comes first.
    EXPECT_EQ(FwpmProviderDeleteByKey0(admin, &kProvider), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(WfpSecurity, StandardUsersMayOnlyOpenTheEngine) {
    AddLockedObjects();
    winsim::Identity limited = winsim::AdminIdentity();
    // An administrator without elevation: membership in the group must not help, so this identity
    // is held to the same refusals as an ordinary user.
    limited.elevated = false;
    for (const winsim::Identity& who : {winsim::UserIdentity(L"bob"), limited}) {
        As(who);
        EngineSession user;
        // Opening succeeds even here, so a caller learns of its missing rights only from the calls
        // that follow.
        ASSERT_EQ(user.result, 0u);
        HANDLE e = nullptr;
        EXPECT_EQ(FwpmFilterCreateEnumHandle0(user, nullptr, &e), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(FwpmTransactionBegin0(user, 0), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        FWPM_FILTER0* f = nullptr;
        EXPECT_EQ(FwpmFilterGetByKey0(user, &kFilter, &f), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        FilterSpec spec;
        EXPECT_EQ(AddFilter(user, spec), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        FWP_VALUE0 on{};
        on.type = FWP_UINT32;
        on.uint32 = 1;
        EXPECT_EQ(FwpmEngineSetOption0(user, FWPM_ENGINE_COLLECT_NET_EVENTS, &on),
                  static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

TEST_F(WfpSecurity, ObjectsWithoutADescriptorBelongToSystemAndAdministrators) {
    As(winsim::AdminIdentity());
    EngineSession admin;
    // No descriptor is passed, so the engine supplies the DACL checked below. Unlike kLocked, its
    // text has no P, meaning that it is not protected from inherited entries.
    FilterSpec spec;
    spec.key = kFilter;
    ASSERT_EQ(AddFilter(admin, spec), 0u);
    EXPECT_EQ(DaclText(admin, kFilter), L"D:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
    As(winsim::SystemIdentity());
    EngineSession system;
    // The administrator added the filter, but LocalSystem may delete it, since the default grants
    // both the same mask.
    EXPECT_EQ(FwpmFilterDeleteByKey0(system, &kFilter), 0u);
}

// One session checks thousands of filters that share a descriptor; a
// filter with another descriptor among them, or a right the shared one does
// not grant, is still judged by its own.
TEST_F(WfpSecurity, EachFilterIsJudgedByItsOwnDescriptorInARun) {
    As(winsim::SystemIdentity());
    Descriptor locked(kLocked), unlocked(kUnlocked);
    std::vector<GUID> keys;
    {
        EngineSession system;
        // One transaction around the twelve adds makes them appear together at the commit.
        ASSERT_EQ(FwpmTransactionBegin0(system, 0), 0u);
        for (uint32_t i = 0; i < 12; ++i) {
            FilterSpec spec;
            // Only the first field varies, from 1 to 12, which keeps the keys distinct.
            spec.key = GUID{i + 1, 0x5345, 0x4355, {1, 2, 3, 4, 5, 6, 7, 8}};
            spec.flags = FWPM_FILTER_FLAG_PERSISTENT;
            // Every third unlocked, the same descriptor given again and again
            // otherwise.
            ASSERT_EQ(AddFilter(system, spec, nullptr, i % 3 == 2 ? unlocked.Get() : locked.Get()), 0u);
            keys.push_back(spec.key);
        }
        ASSERT_EQ(FwpmTransactionCommit0(system), 0u);
    }
    As(winsim::AdminIdentity());
    EngineSession admin;
    // The filters alternate as locked, locked, unlocked, so 2, 5, 8 and 11 can be deleted and the
    // other eight cannot. All are judged in one session, where an answer remembered from one
    // filter would give a wrong result at the next change of descriptor.
    for (size_t i = 0; i < keys.size(); ++i) {
        FWPM_FILTER0* filter = nullptr;
        EXPECT_EQ(FwpmFilterGetByKey0(admin, &keys[i], &filter), 0u) << i;  // both let administrators read
        FwpmFreeMemory0(reinterpret_cast<void**>(&filter));
        EXPECT_EQ(DaclText(admin, keys[i]), i % 3 == 2 ? L"D:P(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)"
                                                       : L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)")
            << i;
        // Reading was allowed on this very filter a moment ago. Deleting asks for a different
        // right, so the earlier answer must not be reused for it.
        EXPECT_EQ(FwpmFilterDeleteByKey0(admin, &keys[i]), i % 3 == 2 ? 0u : static_cast<DWORD>(ERROR_ACCESS_DENIED))
            << i;
    }
}

}  // namespace
