// The machine's tool against the filtering engine: listing, tampering as an
// outside administrator, connections and reboot.
#include <gtest/gtest.h>

#include "platform/wfp/sim_firewall.h"
#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "platform/win.h"

namespace {

using namespace winsim::wfp::testing;

constexpr GUID kProvider = {0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}};
constexpr GUID kSubLayer = {0x9D4E6A12, 0x3B7F, 0x4C21, {0x8E, 0x95, 0xA1, 0xC3, 0xF0, 0xB2, 0xD7, 0x46}};
// The last eight bytes are decimal here and hexadecimal in kFilterText: 9 to 16 become
// 090A-0B0C0D0E0F10. The two must stay in step, because the tool is given the text and the engine
// calls are given the GUID.
constexpr GUID kFilter = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
const char kFilterText[] = "{01020304-0506-0708-090A-0B0C0D0E0F10}";
const char kSubLayerText[] = "{9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746}";

class WfpTool : public winsim::MachineTest {
protected:
    // The objects are added as the system identity in the order provider, sublayer, filter,
    // because each one refers to those before it. A test therefore starts with two filters: a
    // locked persistent block and a permit that has neither the locked descriptor nor the
    // persistent flag.
    void SetUp() override {
        MachineTest::SetUp();
        // These tests see the engine without the Windows Defender Firewall's objects.
        ASSERT_TRUE(winsim::wfp::SetFirewallOn(false));
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
        PutFile(L"C:\\Apps\\a.exe", "MZ");
        // The service's objects, locked against administrators.
        Descriptor locked(L"D:P(A;;0xf07ff;;;SY)(A;;0x603f4;;;BA)");
        EngineSession engine;
        ASSERT_EQ(AddProvider(engine, kProvider, L"Brackmoor", FWPM_PROVIDER_FLAG_PERSISTENT, locked.Get()), 0u);
        ASSERT_EQ(AddSubLayer(engine, kSubLayer, L"Brackmoor", 0xFFFF, FWPM_SUBLAYER_FLAG_PERSISTENT, &kProvider,
                              locked.Get()),
                  0u);
        FilterSpec rule;
        rule.key = kFilter;
        rule.name = L"Brackmoor - Rule: no web";
        rule.sublayer = kSubLayer;
        rule.hasProvider = true;
        rule.provider = kProvider;
        rule.weight = 13;
        // The tool is expected to print these as persistent,clear-action-right,indexed, which is
        // not the order written here.
        rule.flags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_INDEXED | FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT;
        rule.conditions.Protocol(6).RemotePort(443).RemoteV4Range(0x0A000000, 0x0AFFFFFF).App(L"C:\\Apps\\a.exe");
        ASSERT_EQ(AddFilter(engine, rule, nullptr, locked.Get()), 0u);
        // With no conditions set it takes the connections the block does not match, and without
        // the persistent flag it is gone after a reboot.
        FilterSpec passing;
        passing.name = L"passing permit";
        passing.permit = true;
        ASSERT_EQ(AddFilter(engine, passing), 0u);
    }
    static bool Contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(WfpTool, ListsObjectsReadably) {
    std::string out;
    ASSERT_EQ(RunWinsim({"wfp", "list"}, &out), 0) << out;
    // The program is expected as a lower-case device path although SetUp gave C:\Apps\a.exe. The
    // closing "2 filters" also shows that the engine holds no filters besides those from SetUp.
    for (const char* part : {"provider {6B2A1F30-7C4E-4D8A-9F13-2E5B8C71A0D4} \"Brackmoor\"",
                             "sublayer {9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746} \"Brackmoor\" weight 65535",
                             "\"Brackmoor - Rule: no web\"", "block at weight 13", "flags persistent,clear-action-right,indexed",
                             "if protocol = 6", "if remote-port = 443", "if remote-address in 10.0.0.0-10.255.255.255",
                             "if app = \"\\device\\harddiskvolume1\\apps\\a.exe\"", "\"passing permit\"", "2 filters"})
        EXPECT_TRUE(Contains(out, part)) << part << "\n" << out;
}

// The order of steps matters: the refusals come while the objects are still locked, then the
// filter is taken over, and the sublayer's weight can be changed without --unlock only after that
// takeover has reached the sublayer.
TEST_F(WfpTool, TampersAsAnOutsideAdministrator) {
    std::string out;
    EXPECT_EQ(RunWinsim({"wfp", "delete-filter", kFilterText}, &out), 1);
    EXPECT_TRUE(Contains(out, "access denied")) << out;
    EXPECT_EQ(RunWinsim({"wfp", "add-filter", "--name", "outside block", "--sublayer", kSubLayerText}, &out), 1);
    EXPECT_TRUE(Contains(out, "access denied")) << out;
    // Taking the filter over also takes its sublayer and provider.
    ASSERT_EQ(RunWinsim({"wfp", "change-filter", kFilterText, "--weight", "3", "--unlock"}, &out), 0) << out;
    EngineSession engine;
    FWPM_FILTER0* f = nullptr;
    ASSERT_EQ(FwpmFilterGetByKey0(engine, &kFilter, &f), 0u);
    EXPECT_EQ(f->weight.uint8, 3);
    // Changing the weight from 13 to 3 must keep the protocol, port, address range and program
    // conditions.
    EXPECT_EQ(f->numFilterConditions, 4u);
    FwpmFreeMemory0(reinterpret_cast<void**>(&f));
    ASSERT_EQ(RunWinsim({"wfp", "delete-filter", kFilterText, "--unlock"}, &out), 0) << out;
    EXPECT_EQ(FwpmFilterGetByKey0(engine, &kFilter, &f), static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND));

    ASSERT_EQ(RunWinsim({"wfp", "sublayer-weight", kSubLayerText, "7"}, &out), 0) << out;
    FWPM_SUBLAYER0* s = nullptr;
    ASSERT_EQ(FwpmSubLayerGetByKey0(engine, &kSubLayer, &s), 0u);
    EXPECT_EQ(s->weight, 7);
    FwpmFreeMemory0(reinterpret_cast<void**>(&s));

    ASSERT_EQ(RunWinsim({"wfp", "add-filter", "--name", "outside block", "--remote", "2001:db8::/32", "--layer",
                         "connect-v6", "--weight", "15"},
                        &out),
              0)
        << out;
    EXPECT_TRUE(Contains(out, "added filter")) << out;
}

TEST_F(WfpTool, ConnectsAndReboots) {
    std::string out;
    ASSERT_EQ(RunWinsim({"connect", "--program", "C:\\Apps\\a.exe", "--user", "alice", "--out", "--tcp", "--remote",
                         "10.1.2.3:443"},
                        &out),
              0)
        << out;
    EXPECT_TRUE(Contains(out, "verdict: block")) << out;
    EXPECT_TRUE(Contains(out, kFilterText)) << out;
    EXPECT_TRUE(Contains(out, "layer: connect-v4 (48)")) << out;
    // Port 80 fails the condition on 443, and one failed condition is enough to leave the
    // connection to the permit.
    ASSERT_EQ(RunWinsim({"connect", "--program", "C:\\Apps\\a.exe", "--remote", "10.1.2.3:80"}, &out), 0) << out;
    EXPECT_TRUE(Contains(out, "verdict: permit")) << out;
    EXPECT_TRUE(Contains(out, "\"passing permit\"")) << out;
    // Without --remote the command exits with 2, which sets it apart from the 1 of a refused
    // change.
    EXPECT_EQ(RunWinsim({"connect", "--program", "C:\\Apps\\a.exe"}, &out), 2);

    ASSERT_EQ(RunWinsim({"reboot"}, &out), 0) << out;
    ASSERT_EQ(RunWinsim({"wfp", "list", "filters"}, &out), 0) << out;
    EXPECT_TRUE(Contains(out, "no web")) << out;
    EXPECT_FALSE(Contains(out, "passing permit")) << out;
}

}  // namespace
