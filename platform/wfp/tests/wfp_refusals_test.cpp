// Calls the engine refuses on Windows, and the end of a dead process's
// dynamic objects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/other_program.h"
#include "platform/wfp/sim_firewall.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;
namespace wfp = winsim::wfp;

// Checks calls that are turned down because of the state they are made in and not because of their
// arguments: an open transaction, a dynamic session, or lifetimes that do not fit together. The
// four calls of OptionAndSecurityCalls serve two tests, and the first also runs them where they
// are allowed, which shows that the arguments are good. AddObjects has to come before them, since
// three of the calls name its keys. The last test leaves the API aside, puts a filter in from a
// second process and asks Classify for the verdict.
constexpr GUID kProvider = {0x51d0a7e2, 0x6c1b, 0x4f3a, {0xa4, 0x2e, 0x90, 0x17, 0x3c, 0x5d, 0x88, 0x01}};
constexpr GUID kSubLayer = {0x51d0a7e2, 0x6c1b, 0x4f3a, {0xa4, 0x2e, 0x90, 0x17, 0x3c, 0x5d, 0x88, 0x02}};
constexpr GUID kFilter = {0x51d0a7e2, 0x6c1b, 0x4f3a, {0xa4, 0x2e, 0x90, 0x17, 0x3c, 0x5d, 0x88, 0x03}};

// Subscribing takes a callback, though none of these should ever run. The event type must fit the
// subscribe function: FwpmNetEventSubscribe0 reports FWPM_NET_EVENT1, FwpmNetEventSubscribe4
// reports FWPM_NET_EVENT5.
void CALLBACK NoChange(void*, const FWPM_FILTER_CHANGE0*) {}
void CALLBACK NoEvent0(void*, const FWPM_NET_EVENT1*) {}
void CALLBACK NoEvent4(void*, const FWPM_NET_EVENT5*) {}

// Tests run as LocalSystem, so that a refusal comes from the rule under test and not from missing
// access rights.
class WfpRefusals : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_TRUE(wfp::SetFirewallOn(false));
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
    }
    // A provider, sublayer and filter added by a session that is not dynamic.
    void AddObjects(HANDLE engine) {
        // A failing ASSERT in here ends this helper alone. The test that called it goes on, with
        // objects missing.
        ASSERT_EQ(AddProvider(engine, kProvider, L"p", 0), 0u);
        ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 0x100, 0, &kProvider), 0u);
        FilterSpec f;
        f.key = kFilter;
        f.sublayer = kSubLayer;
        ASSERT_EQ(AddFilter(engine, f), 0u);
    }
    using Call = std::function<DWORD(HANDLE)>;
    // Pairs each call with a name for failure messages. The lambdas hold the bare DACL pointer, so
    // the Descriptor it came from must live until the last of them has run.
    static std::vector<std::pair<const char*, Call>> OptionAndSecurityCalls(const PACL dacl) {
        return {
            {"FwpmEngineSetOption0",
             [](HANDLE e) {
                 FWP_VALUE0 v{};
                 v.type = FWP_UINT32;
                 v.uint32 = 1;
                 return FwpmEngineSetOption0(e, FWPM_ENGINE_COLLECT_NET_EVENTS, &v);
             }},
            {"FwpmProviderSetSecurityInfoByKey0",
             [dacl](HANDLE e) {
                 // Only the DACL is named as being set, so the owner, group and SACL arguments
                 // stay null.
                 return FwpmProviderSetSecurityInfoByKey0(e, &kProvider, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                          dacl, nullptr);
             }},
            {"FwpmSubLayerSetSecurityInfoByKey0",
             [dacl](HANDLE e) {
                 return FwpmSubLayerSetSecurityInfoByKey0(e, &kSubLayer, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                          dacl, nullptr);
             }},
            {"FwpmFilterSetSecurityInfoByKey0",
             [dacl](HANDLE e) {
                 return FwpmFilterSetSecurityInfoByKey0(e, &kFilter, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                                        dacl, nullptr);
             }},
        };
    }
};

// Inside an explicit transaction these calls fail with FWP_E_TXN_IN_PROGRESS
// and change nothing.
TEST_F(WfpRefusals, CallsRefusedInsideATransaction) {
    EngineSession engine;
    AddObjects(engine);
    Descriptor full(L"D:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
    std::vector<std::pair<const char*, Call>> calls = OptionAndSecurityCalls(full.Dacl());
    // The subscriptions are added for this test only and are left out of the successful run at the
    // end, which would otherwise leave open handles behind.
    calls.push_back({"FwpmFilterSubscribeChanges0", [](HANDLE e) {
                         FWPM_FILTER_SUBSCRIPTION0 s{};
                         HANDLE h = nullptr;
                         return FwpmFilterSubscribeChanges0(e, &s, NoChange, nullptr, &h);
                     }});
    calls.push_back({"FwpmNetEventSubscribe0", [](HANDLE e) {
                         FWPM_NET_EVENT_SUBSCRIPTION0 s{};
                         HANDLE h = nullptr;
                         return FwpmNetEventSubscribe0(e, &s, NoEvent0, nullptr, &h);
                     }});
    calls.push_back({"FwpmNetEventSubscribe4", [](HANDLE e) {
                         FWPM_NET_EVENT_SUBSCRIPTION0 s{};
                         HANDLE h = nullptr;
                         return FwpmNetEventSubscribe4(e, &s, NoEvent4, nullptr, &h);
                     }});
    for (const auto& [name, call] : calls) {
        // Every call gets a transaction of its own, aborted afterwards, so one result cannot
        // influence the next.
        ASSERT_EQ(FwpmTransactionBegin0(engine, 0), 0u);
        EXPECT_EQ(call(engine), static_cast<DWORD>(FWP_E_TXN_IN_PROGRESS)) << name;
        ASSERT_EQ(FwpmTransactionAbort0(engine), 0u);
    }
    // Outside a transaction they work.
    for (const auto& [name, call] : OptionAndSecurityCalls(full.Dacl())) EXPECT_EQ(call(engine), 0u) << name;
}

// A dynamic session sets no engine options, and deletes or re-secures only
// the objects it added itself.
TEST_F(WfpRefusals, ADynamicSessionChangesOnlyItsOwnObjects) {
    // Stays open next to the dynamic session, so the two differ in their kind and in who added the
    // objects, not in identity.
    EngineSession lasting;
    AddObjects(lasting);
    EngineSession dynamic(FWPM_SESSION_FLAG_DYNAMIC);
    Descriptor full(L"D:(A;;0xf07ff;;;SY)(A;;0xf07ff;;;BA)");
    const DWORD refused = static_cast<DWORD>(FWP_E_DYNAMIC_SESSION_IN_PROGRESS);
    for (const auto& [name, call] : OptionAndSecurityCalls(full.Dacl())) EXPECT_EQ(call(dynamic), refused) << name;
    EXPECT_EQ(FwpmFilterDeleteByKey0(dynamic, &kFilter), refused);
    // The filter still holds the sublayer, and the sublayer the provider, yet the answer is not
    // FWP_E_IN_USE: the check on the session comes before the one on references.
    EXPECT_EQ(FwpmSubLayerDeleteByKey0(dynamic, &kSubLayer), refused);
    EXPECT_EQ(FwpmProviderDeleteByKey0(dynamic, &kProvider), refused);

    // What it added itself it may re-secure and delete.
    FilterSpec own;
    CoCreateGuid(&own.key);
    // A dynamic session may link its own filter to a sublayer that another session added. Only
    // changing that sublayer is refused.
    own.sublayer = kSubLayer;
    ASSERT_EQ(AddFilter(dynamic, own), 0u);
    EXPECT_EQ(FwpmFilterSetSecurityInfoByKey0(dynamic, &own.key, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              full.Dacl(), nullptr),
              0u);
    EXPECT_EQ(FwpmFilterDeleteByKey0(dynamic, &own.key), 0u);
}

// Lifetimes: a filter cannot be both persistent and boot-time, and a lasting
// filter cannot rest on objects that end with their session.
TEST_F(WfpRefusals, LifetimesThatCannotBeCombined) {
    EngineSession engine;
    ASSERT_EQ(AddProvider(engine, kProvider, L"p", 0), 0u);  // not persistent
    ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"s", 0x100, 0), 0u);
    // ownSubLayer places the filter in the passing sublayer, and provider ties it to the passing
    // provider. With both false it rests on nothing that was added here.
    struct Case {
        UINT32 flags;
        bool ownSubLayer, provider;
        DWORD result;
    } cases[] = {
        {FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME, false, false, static_cast<DWORD>(FWP_E_INVALID_FLAGS)},
        {FWPM_FILTER_FLAG_PERSISTENT, true, false, static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH)},
        {FWPM_FILTER_FLAG_PERSISTENT, false, true, static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH)},
        {FWPM_FILTER_FLAG_BOOTTIME, true, false, static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH)},
        {FWPM_FILTER_FLAG_PERSISTENT, false, false, 0},
        {0, true, true, 0},
    };
    // The last two rows are the counterparts: a persistent filter is accepted once it rests on
    // nothing passing, and a filter without lifetime flags may rest on both passing objects.
    for (const Case& c : cases) {
        FilterSpec f;
        f.flags = c.flags;
        if (c.ownSubLayer) f.sublayer = kSubLayer;
        f.hasProvider = c.provider;
        // Set in every round, but it counts only when hasProvider is true. Otherwise the
        // persistent row without a provider could not succeed.
        f.provider = kProvider;
        EXPECT_EQ(AddFilter(engine, f), c.result) << c.flags << " " << c.ownSubLayer << " " << c.provider;
    }
    FWPM_SUBLAYER0 s{};
    // A key of its own, ending in 04, so that the add cannot fail as a clash with kSubLayer. The
    // lifetime rule holds one level down too, between a sublayer and its provider.
    s.subLayerKey = {0x51d0a7e2, 0x6c1b, 0x4f3a, {0xa4, 0x2e, 0x90, 0x17, 0x3c, 0x5d, 0x88, 0x04}};
    s.displayData.name = const_cast<wchar_t*>(L"lasting on a passing provider");
    s.flags = FWPM_SUBLAYER_FLAG_PERSISTENT;
    s.providerKey = const_cast<GUID*>(&kProvider);
    EXPECT_EQ(FwpmSubLayerAdd0(engine, &s, nullptr), static_cast<DWORD>(FWP_E_LIFETIME_MISMATCH));
}

// A process that dies takes its dynamic session along: its filters stop
// deciding at the next classification, before anyone writes to the engine.
TEST_F(WfpRefusals, ADeadProcesssDynamicFiltersStopDecidingAtOnce) {
    winsim::testing::OtherProgram other({"wfp", "add-filter", "--dynamic", "--hold", "--name", "held block",
                                         "--remote-port", "443"});
    // Waits for the other program's report, so the filter is in place before the first
    // classification. The rfind with position 0 tests for a prefix.
    std::string added = other.Line();
    ASSERT_EQ(added.rfind("added filter", 0), 0u) << added;
    wfp::Connection c;
    c.program = L"C:\\Apps\\a.exe";
    c.remoteAddress = L"203.0.113.5";
    c.remotePort = 443;
    // Without this first verdict the test would prove nothing, since the connection is permitted
    // as well when no filter was ever added.
    wfp::Verdict held = wfp::Classify(c);
    EXPECT_FALSE(held.permitted);
    EXPECT_EQ(held.filterName, L"held block");
    other.Kill();
    // The same connection again, with no engine call since the kill that could have cleaned up. A
    // filterId of 0 means that no filter decided.
    wfp::Verdict after = wfp::Classify(c);
    EXPECT_TRUE(after.permitted);
    EXPECT_EQ(after.filterId, 0u);
}

}  // namespace
