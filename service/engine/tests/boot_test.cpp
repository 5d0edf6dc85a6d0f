// The eight boot-time filters: installing with and without loopback, the
// fallback without provider and sublayer, removal, and the failure texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "service/engine/wfp.h"
#include "service/engine/tests/seams/local_system_seam.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

namespace wt = winsim::wfp::testing;

std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

// An unlisted layer yields "layer?" instead of an error, so a filter on the wrong layer shows up
// as a readable difference when the string lists are compared.
std::string LayerName(const GUID& layer) {
    if (layer == FWPM_LAYER_ALE_AUTH_CONNECT_V4) return "out4";
    if (layer == FWPM_LAYER_ALE_AUTH_CONNECT_V6) return "out6";
    if (layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4) return "in4";
    if (layer == FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6) return "in6";
    return "layer?";
}

// Gives each test an open engine under the simulated system identity, and turns the installed
// filters into strings that can be compared as a whole.
class BootTimeFilters : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The identity is set before OpenEngine, so the engine is opened as the system account and
        // not as the default identity of the machine fixture.
        winsim::Identity system = winsim::SystemIdentity();
        winsim::SetIdentityForTesting(&system);
        ForgetLocalSystemForTesting();
        // CreateDirectoryW also fails when the directory exists, so this additionally asserts that
        // each test starts without a data directory.
        ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
        std::wstring error;
        ASSERT_TRUE(OpenEngine(engine_, error)) << Narrow(error);
    }
    void TearDown() override {
        // The failure test has already closed the engine when it gets here, so CloseEngine has to
        // accept an engine that is closed.
        CloseEngine(engine_);
        // A test that stops at a failed ASSERT can leave a fault armed; clearing it here keeps it
        // out of the next test.
        winsim::wfp::ClearFaults();
        ForgetLocalSystemForTesting();
        MachineTest::TearDown();
    }

    // "<last key byte> <layer> w<weight> <action> f<flags> p<provider> s<own sublayer> <name> <description>
    // c<conditions>"
    std::vector<std::string> BootFilters() {
        std::vector<std::string> out;
        for (int i = 0; i < kBootFilterCount; ++i) {
            const GUID key = BootFilterKey(i);
            FWPM_FILTER0* f = nullptr;
            if (FwpmFilterGetByKey0(engine_.handle, &key, &f) != ERROR_SUCCESS) continue;
            char last[8];
            snprintf(last, sizeof last, "%02X", f->filterKey.Data4[7]);
            // The provider key is an optional pointer and must be tested for null before it is
            // compared; the sublayer key is stored by value and can be compared directly.
            std::string provider = f->providerKey ? (*f->providerKey == kWfpProviderKey ? "own" : "other") : "none";
            std::string sublayer = f->subLayerKey == kWfpSublayerKey           ? "own"
                                   : f->subLayerKey == FWPM_SUBLAYER_UNIVERSAL ? "universal"
                                                                               : "other";
            std::string conditions;
            // Conditions are joined without a separator. One flags condition with match type 6 and
            // value 1 reads "flags:6=1"; a filter without conditions ends in a bare "c".
            for (UINT32 c = 0; c < f->numFilterConditions; ++c) {
                const FWPM_FILTER_CONDITION0& cond = f->filterCondition[c];
                conditions += (cond.fieldKey == FWPM_CONDITION_FLAGS ? "flags" : "field?") + std::string(":") +
                              std::to_string(cond.matchType) + "=" + std::to_string(cond.conditionValue.uint32);
            }
            // Every action other than FWP_ACTION_PERMIT is printed as "block". The weight is read
            // as an 8-bit value, the form in which the expected weights 0 and 14 are written.
            out.push_back(std::string(last) + " " + LayerName(f->layerKey) + " w" + std::to_string(f->weight.uint8) +
                          (f->action.type == FWP_ACTION_PERMIT ? " permit" : " block") + " f" +
                          std::to_string(f->flags) + " p" + provider + " s" + sublayer + " " +
                          Narrow(f->displayData.name) + " / " + Narrow(f->displayData.description) + " c" + conditions);
            // The names, keys and conditions belong to this allocation, so it is freed only after
            // the string has been built, once for each successful lookup.
            FwpmFreeMemory0(reinterpret_cast<void**>(&f));
        }
        return out;
    }

    WfpEngine engine_;
};

// Builds the strings BootFilters should return: blocks at key bytes 50 to 53, then loopback
// permits at 54 to 57. For loopback and i = 2 the line starts "56 in4 w14 permit f2". Losing the
// provider changes the flags of the blocks from 10 to 2, while the permits keep 2.
std::vector<std::string> Expected(bool loopback, bool withProvider) {
    // A zero sublayer key puts a filter into the default sublayer.
    const std::string owner = withProvider ? " pown sown " : " pnone suniversal ";
    const char* layers[] = {"out4", "out6", "in4", "in6"};
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i)
        out.push_back("5" + std::to_string(i) + " " + layers[i] + " w0 block f" + (withProvider ? "10" : "2") + owner +
                      "Brackmoor - Boot-time block / Brackmoor firewall c");
    if (loopback)
        for (int i = 0; i < 4; ++i)
            out.push_back("5" + std::to_string(i + 4) + " " + layers[i] + " w14 permit f2" + owner +
                          "Brackmoor - Boot-time loopback / Brackmoor firewall cflags:6=1");
    return out;
}

// Runs install and removal in sequence on one engine, so each step also tests the transition from
// the state the previous step left.
TEST_F(BootTimeFilters, InstallAndRemoveTheFixedKeys) {
    EXPECT_EQ(GuidText(BootFilterKey(0)), "{E1B7C3A0-5D2F-4A6E-B8C9-0F1E2D3C4B50}");
    EXPECT_EQ(GuidText(BootFilterKey(7)), "{E1B7C3A0-5D2F-4A6E-B8C9-0F1E2D3C4B57}");
    // Before the first install or removal the count is -1, which keeps "not recorded yet" apart
    // from the 0 that follows a removal.
    EXPECT_EQ(engine_.expected_boot_filters, -1);

    struct Step {
        bool install, loopback;
        int count;
    };
    // Going from 8 to 4 proves that a reinstall without loopback removes the old permits. The last
    // step removes when nothing is installed, which must succeed too.
    const Step steps[] = {{true, true, 8}, {true, false, 4}, {true, true, 8}, {false, true, 0}, {false, false, 0}};
    for (const Step& s : steps) {
        std::wstring error;
        ASSERT_TRUE(InstallBootFilters(engine_, s.install, s.loopback, error)) << Narrow(error);
        EXPECT_EQ(engine_.expected_boot_filters, s.count);
        EXPECT_EQ(CountBootFilters(engine_), s.count);
        EXPECT_EQ(BootFilters(), s.install ? Expected(s.loopback, true) : std::vector<std::string>{});
    }
}

TEST_F(BootTimeFilters, TheyDecideAtBootAndSurviveAReboot) {
    std::wstring error;
    ASSERT_TRUE(InstallBootFilters(engine_, true, true, error)) << Narrow(error);
    // The engine is closed and opened again around the reboot, so the count of 8 comes from
    // filters that outlived both the session and the restart.
    CloseEngine(engine_);
    ASSERT_TRUE(winsim::wfp::Reboot());
    ASSERT_TRUE(OpenEngine(engine_, error)) << Narrow(error);
    EXPECT_EQ(CountBootFilters(engine_), 8);
    // Own filters are not boot-time filters and the other way round.
    std::vector<GUID> own;
    // The boot filters carry the same provider key as the engine's own filters, yet this
    // enumeration must leave them out.
    ASSERT_TRUE(EnumOwnFilters(engine_, own, error)) << Narrow(error);
    EXPECT_TRUE(own.empty());

    PutFile(L"C:\\Apps\\a.exe", "a");
    winsim::wfp::Connection c;
    c.bootTime = true;
    c.program = L"C:\\Apps\\a.exe";
    c.remoteAddress = L"203.0.113.5";
    c.remotePort = 443;
    winsim::wfp::Verdict v = winsim::wfp::Classify(c);
    EXPECT_FALSE(v.permitted);
    EXPECT_EQ(v.filterName, L"Brackmoor - Boot-time block");
    // The same boot-time connection becomes a loopback one. Block and permit now both match, and
    // the permit wins with weight 14 over 0.
    c.remoteAddress = L"127.0.0.1";
    c.loopback = true;
    v = winsim::wfp::Classify(c);
    EXPECT_TRUE(v.permitted);
    EXPECT_EQ(v.filterName, L"Brackmoor - Boot-time loopback");
}

// Installing tries once with provider and sublayer and, if that fails, once without them. Each row
// arms faults, then checks the result, the error text, the recorded count and the filters really
// present.
TEST_F(BootTimeFilters, FailuresFallBackAndReportBothAttempts) {
    const DWORD invalid = static_cast<DWORD>(FWP_E_INVALID_PARAMETER);
    const DWORD aborted = static_cast<DWORD>(FWP_E_TXN_ABORTED);
    const DWORD timeout = static_cast<DWORD>(FWP_E_TIMEOUT);
    const std::wstring addLoopback = L"FwpmFilterAdd0 (Brackmoor - Boot-time loopback): " + ErrorText(invalid);
    const std::wstring commit = L"FwpmTransactionCommit0 (boot): " + ErrorText(aborted);
    struct Case {
        const char* what;
        bool install;
        std::function<void()> fault;
        bool ok;
        std::wstring error;
        int expected;  // expected_boot_filters afterwards
        std::vector<std::string> present;
    };
    // The second fault argument is how many calls fail. In the row with different errors, one
    // failing commit is enough to hit attempt 2, because attempt 1 stops at the filter add and
    // never reaches its commit. The row with equal errors needs two failing commits.
    const Case cases[] = {
        {"attempt 1 refused: installed without provider and sublayer", true,
         [] { winsim::wfp::FailFilterAdd(static_cast<DWORD>(FWP_E_INVALID_PARAMETER), 1, L"Boot-time block"); }, true,
         L"", 8, Expected(true, false)},
        {"both attempts fail differently: both texts", true,
         [] {
             winsim::wfp::FailFilterAdd(static_cast<DWORD>(FWP_E_INVALID_PARAMETER), 1, L"Boot-time loopback");
             winsim::wfp::FailTransactionCommit(static_cast<DWORD>(FWP_E_TXN_ABORTED), 1);
         },
         false, addLoopback + L"; " + commit, 4, Expected(false, true)},
        {"both attempts fail alike: the text once", true,
         [] { winsim::wfp::FailTransactionCommit(static_cast<DWORD>(FWP_E_TXN_ABORTED), 2); }, false, commit, 4,
         Expected(false, true)},
        {"begin fails: no second attempt", true,
         [] { winsim::wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TIMEOUT), 1); }, false,
         L"FwpmTransactionBegin0: " + ErrorText(timeout), 4, Expected(false, true)},
        {"a refused delete in attempt 1: installed without provider and sublayer", true,
         [] { winsim::wfp::FailFilterDelete(ERROR_ACCESS_DENIED, 1); }, true, L"", 8, Expected(true, false)},
        {"a refused delete in the removal", false, [] { winsim::wfp::FailFilterDelete(ERROR_ACCESS_DENIED, 3); },
         false, L"FwpmFilterDeleteByKey0 (boot): " + ErrorText(ERROR_ACCESS_DENIED), 4, Expected(false, true)},
        {"removal has one attempt", false,
         [] { winsim::wfp::FailTransactionCommit(static_cast<DWORD>(FWP_E_TXN_ABORTED), 1); }, false, commit, 4,
         Expected(false, true)},
    };
    for (const Case& c : cases) {
        // Start from the four provider-bound block filters.
        std::wstring error;
        // Some rows leave eight filters without a provider, so this call must also replace those
        // with the four provider-bound blocks. It asks for no loopback, while the tested call
        // does, which makes success and rollback distinguishable.
        ASSERT_TRUE(InstallBootFilters(engine_, true, false, error)) << Narrow(error);
        ASSERT_EQ(engine_.expected_boot_filters, 4);
        c.fault();
        error.clear();
        EXPECT_EQ(InstallBootFilters(engine_, c.install, true, error), c.ok) << c.what;
        // Faults are cleared before the next round, since one that was not used up would break its
        // setup.
        winsim::wfp::ClearFaults();
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(engine_.expected_boot_filters, c.expected) << c.what;
        EXPECT_EQ(BootFilters(), c.present) << c.what;
    }

    // What is present is recorded when both attempts fail.
    std::wstring error;
    // Starting from no filters makes the recorded count 0 after the failure, which rules out that
    // 4 or the requested 8 is simply kept.
    ASSERT_TRUE(InstallBootFilters(engine_, false, false, error)) << Narrow(error);
    winsim::wfp::FailTransactionCommit(aborted, 2);
    error.clear();
    EXPECT_FALSE(InstallBootFilters(engine_, true, true, error));
    EXPECT_EQ(engine_.expected_boot_filters, 0);
    EXPECT_EQ(error, commit);

    CloseEngine(engine_);
    // The error string still holds the commit text here, so the exact match shows that it is
    // replaced and not appended to.
    EXPECT_FALSE(InstallBootFilters(engine_, true, true, error));
    EXPECT_EQ(error, L"WFP engine is not open");
    EXPECT_EQ(engine_.expected_boot_filters, 0);
}

}  // namespace
