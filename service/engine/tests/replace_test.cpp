// Replacing all own filters in one transaction, their fingerprints, and the
// removal of everything by an administrator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/wfp/sim_wfp.h"
#include "platform/testing/machine_fixture.h"
#include "platform/wfp/wfp_testing.h"
#include "service/engine/filters.h"
#include "service/engine/wfp.h"
#include "service/engine/tests/seams/local_system_seam.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

namespace wt = winsim::wfp::testing;

// Drives ReplaceFilters, EnumOwnFilters, InstallBootFilters and RemoveAllFilters against a
// simulated Windows Filtering Platform and checks what is left in it. The fixture opens engine_ as
// the system identity; a test then replaces the filters from a Config and targets, lists the
// platform's filters through a session, and compares them with the keys and fingerprints recorded
// in engine_. Some tests add filters by hand to compare recorded texts with FilterFingerprint,
// computed filter by filter. Others arm a fault before a call and check that the old state
// survives, or switch to an administrator to test removal. Armed faults and the identity outlast a
// call, so they are cleared or set again between steps.
std::string Narrow(const std::wstring& text) { return ToUtf8(text); }

// GUID has no ordering of its own, which std::set needs; comparing the texts supplies one.
struct GuidOrder {
    bool operator()(const GUID& a, const GUID& b) const { return GuidText(a) < GuidText(b); }
};
using KeySet = std::set<GUID, GuidOrder>;

// Reads a GUID text back into its fields, which RecordedKeys needs because the recorded map is
// iterated by key text. On failure g may already hold part of the value, so use it only when the
// result is true.
bool ParseGuid(const std::wstring& text, GUID& g) {
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    // Eleven conversions are the three leading numbers and eight single bytes. %2x writes a whole
    // unsigned, which is why the bytes go through b and are narrowed afterwards.
    if (sscanf(Narrow(text).c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2],
               &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    g.Data1 = static_cast<DWORD>(d1);
    g.Data2 = static_cast<WORD>(d2);
    g.Data3 = static_cast<WORD>(d3);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(b[i]);
    // sscanf would also accept lower case, short groups or trailing characters. Writing the GUID
    // out again and comparing lets only the exact form of GuidText pass.
    return GuidText(g) == Narrow(text);
}

// A starting point without rules, apps or the loopback allowance, so that a test sees just what it
// adds. Other fields, such as enabled, keep Config's defaults, and replacing with it still
// produces some filters.
Config Bare() {
    Config config;
    config.rules.clear();
    config.apps.clear();
    config.allow_loopback = false;
    return config;
}

// The protocol is the IP protocol number, 6 for TCP and 17 for UDP. The remote text may list
// several networks separated by commas, or be empty.
Rule MakeRule(const std::wstring& name, bool allow, int32_t protocol, const std::wstring& remote) {
    Rule rule;
    rule.name = name;
    rule.action = allow;
    rule.direction = kDirectionBoth;
    rule.protocol = protocol;
    rule.remote = remote;
    return rule;
}

// The path need not name an existing file: some tests pass programs they never create and still
// get filters for them.
FilterTarget Allowed(const std::wstring& path) {
    FilterTarget t;
    t.path = path;
    t.allow = true;
    t.inbound = true;
    return t;
}

// Gives each test a simulated machine and an engine opened as the system identity, with helpers
// that compare the platform's filters with what engine_ has recorded.
class Replacement : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The identity must be in place before OpenEngine, which then works as the system. If an
        // assertion here fails, GoogleTest skips the test body, so no test runs on a closed
        // engine.
        Become(winsim::SystemIdentity());
        ASSERT_TRUE(CreateDirectoryW(DataDir().c_str(), nullptr));
        std::wstring error;
        ASSERT_TRUE(OpenEngine(engine_, error)) << Narrow(error);
    }
    void TearDown() override {
        // Some tests close engine_ themselves, so CloseEngine is then called on an engine already
        // closed. Faults are cleared as well, so that one left armed cannot reach the next test.
        CloseEngine(engine_);
        winsim::wfp::ClearFaults();
        ForgetLocalSystemForTesting();
        MachineTest::TearDown();
    }
    // The two calls belong together: what was noted about the previous identity must not be used
    // for the next one.
    void Become(const winsim::Identity& identity) {
        winsim::SetIdentityForTesting(&identity);
        ForgetLocalSystemForTesting();
    }

    // Without errorOut success is expected, and a failure is reported with its text. With errorOut
    // nothing is expected here, and the caller judges result and message. Warnings are dropped, so
    // a test about them calls ReplaceFilters itself.
    bool Replace(const Config& config, const std::vector<FilterTarget>& targets, std::wstring* errorOut = nullptr) {
        std::vector<std::wstring> warnings;
        std::wstring error;
        bool ok = ReplaceFilters(engine_, config, targets, warnings, error);
        if (errorOut)
            *errorOut = error;
        else
            EXPECT_TRUE(ok) << Narrow(error);
        return ok;
    }

    // Keys of the filters in the own provider or sublayer, as another
    // session sees them (boot-time filters included).
    KeySet OwnKeys(bool includeBootTime = false) {
        wt::EngineSession session;
        // Declared outside the loop and alive through it, as the loop follows the filters'
        // provider pointers.
        std::vector<std::shared_ptr<void>> keep;
        KeySet keys;
        for (const FWPM_FILTER0& f : wt::EnumerateFilters(session, keep)) {
            // Either mark is enough, so a filter placed in the sublayer by someone else counts
            // too. The provider is optional, hence the null check before it is compared.
            const bool ours = f.subLayerKey == kWfpSublayerKey || (f.providerKey && *f.providerKey == kWfpProviderKey);
            const bool boot = (f.flags & FWPM_FILTER_FLAG_BOOTTIME) != 0;
            if (ours && (includeBootTime || !boot)) keys.insert(f.filterKey);
        }
        return keys;
    }

    // Returns the same kind of set as OwnKeys, so comparing the two shows both filters that were
    // not recorded and records whose filter is gone.
    KeySet RecordedKeys() {
        KeySet keys;
        for (const auto& [text, fingerprint] : engine_.fingerprints) {
            GUID key{};
            EXPECT_TRUE(ParseGuid(text, key)) << Narrow(text);
            keys.insert(key);
        }
        return keys;
    }

    // Drops the keys, which are new after each replacement, and keeps repeated texts, since two
    // filters may have equal fingerprints. Two replacements can so be compared by content.
    std::multiset<std::string> RecordedFingerprints() {
        std::multiset<std::string> all;
        for (const auto& [text, fingerprint] : engine_.fingerprints) all.insert(fingerprint);
        return all;
    }

    // Besides the session handle it holds the recorded filters, fingerprints and added keys, and
    // the IntegrityBlocksActive flag, which the tests read and set directly.
    WfpEngine engine_;
};

// Pins the text of each value type: t, the type's number, a colon and the value. Recorded and
// freshly computed fingerprints are compared as strings, so a changed format makes unchanged
// filters look different.
TEST_F(Replacement, ValueTextsFollowTheFingerprintFormat) {
    // The largest 64-bit value, 2^64 - 1, which would print as -1 if it were treated as signed.
    UINT64 big = 18446744073709551615ull;
    UINT8 blobBytes[] = {0x00, 0xAB, 0x10};
    FWP_BYTE_BLOB blob{3, blobBytes};
    FWP_BYTE_BLOB emptyBlob{0, nullptr};
    FWP_V4_ADDR_AND_MASK v4{0x0A000000, 0xFF000000};
    // The bytes not listed are zero. Unlike the IPv4 form, the address prints as all 32 hex
    // digits, followed by the prefix length in decimal.
    FWP_V6_ADDR_AND_MASK v6{{0x20, 0x01, 0x0d, 0xb8}, 32};
    FWP_RANGE0 ports{};
    ports.valueLow.type = ports.valueHigh.type = FWP_UINT16;
    ports.valueLow.uint16 = 1024;
    ports.valueHigh.uint16 = 2048;

    // The value is zeroed, so for types held by pointer the pointer is null. Used as it is, it
    // gives the cases where nothing follows the colon.
    auto value = [](FWP_DATA_TYPE type) {
        FWP_CONDITION_VALUE0 v{};
        v.type = type;
        return v;
    };
    struct Case {
        FWP_CONDITION_VALUE0 value;
        std::string text;
    };
    std::vector<Case> cases;
    FWP_CONDITION_VALUE0 v = value(FWP_UINT8);
    v.uint8 = 13;
    cases.push_back({v, "t1:13"});
    v = value(FWP_UINT16);
    v.uint16 = 65535;
    cases.push_back({v, "t2:65535"});
    v = value(FWP_UINT32);
    v.uint32 = 4294967295u;
    cases.push_back({v, "t3:4294967295"});
    v = value(FWP_UINT64);
    v.uint64 = &big;
    cases.push_back({v, "t4:18446744073709551615"});
    cases.push_back({value(FWP_UINT64), "t4:"});
    v = value(FWP_BYTE_BLOB_TYPE);
    v.byteBlob = &blob;
    cases.push_back({v, "t12:00ab10"});
    // v keeps its blob type from above; just the pointer changes, to a blob of length 0 whose data
    // is null.
    v.byteBlob = &emptyBlob;
    cases.push_back({v, "t12:"});
    cases.push_back({value(FWP_BYTE_BLOB_TYPE), "t12:"});
    v = value(FWP_V4_ADDR_MASK);
    v.v4AddrMask = &v4;
    cases.push_back({v, "t256:a000000/ff000000"});
    cases.push_back({value(FWP_V4_ADDR_MASK), "t256:"});
    v = value(FWP_V6_ADDR_MASK);
    v.v6AddrMask = &v6;
    cases.push_back({v, "t257:20010db8000000000000000000000000/32"});
    cases.push_back({value(FWP_V6_ADDR_MASK), "t257:"});
    v = value(FWP_RANGE_TYPE);
    v.rangeValue = &ports;
    // The ends of a range are values with types of their own, so each is written with its own t
    // prefix inside the brackets.
    cases.push_back({v, "t258:[t2:1024-t2:2048]"});
    cases.push_back({value(FWP_RANGE_TYPE), "t258:"});
    // Types whose value is not written out show a question mark, so two different SIDs would give
    // the same value text.
    cases.push_back({value(FWP_SID), "t13:?"});
    cases.push_back({value(FWP_SECURITY_DESCRIPTOR_TYPE), "t14:?"});
    cases.push_back({value(FWP_EMPTY), "t0:?"});
    for (const Case& c : cases) {
        // The x shows that FilterValueText appends to the text it is given and does not replace
        // it.
        std::string text = "x";
        FilterValueText(text, c.value);
        EXPECT_EQ(text, "x" + c.text);
    }
    // A filter's weight is an FWP_VALUE0, another type than a condition's value, but is written in
    // the same form.
    FWP_VALUE0 weight{};
    weight.type = FWP_UINT8;
    weight.uint8 = 13;
    std::string text;
    FilterValueText(text, weight);
    EXPECT_EQ(text, "t1:13");
}

TEST_F(Replacement, FingerprintsAreRecordedForEveryAddedFilter) {
    Config config = Bare();
    // One rule with a protocol and an IPv4 network, so its filter has two conditions: one compared
    // for equality and one for a range.
    config.rules = {MakeRule(L"lan", false, 6, L"10.0.0.0/8")};
    ASSERT_TRUE(Replace(config, {}));
    std::map<std::string, std::string> byName;
    {
        std::vector<std::shared_ptr<void>> keep;
        // The rule applies in both directions; keeping to the outbound IPv4 layer leaves one
        // filter for each name looked up below. at() throws if a filter's key was not recorded.
        for (const FWPM_FILTER0& f : wt::EnumerateFilters(engine_.handle, keep))
            if (f.subLayerKey == kWfpSublayerKey && f.layerKey == FWPM_LAYER_ALE_AUTH_CONNECT_V4)
                byName[Narrow(f.displayData.name)] = engine_.fingerprints.at(FromUtf8(GuidText(f.filterKey)));
    }
    // The head consists of the layer, the sublayer, the action and the flags; the weight, the
    // provider and the conditions follow.
    const std::string head = "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}|{9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746}|a4097|f73";
    const std::string provider = "|p{6B2A1F30-7C4E-4D8A-9F13-2E5B8C71A0D4}";
    // This filter has no conditions, so its text ends after the provider. Had the name been
    // missing, operator[] would give an empty string and the comparison would fail.
    EXPECT_EQ(byName["Brackmoor - Block all outbound"], head + "|wt1:0" + provider);
    EXPECT_EQ(byName["Brackmoor - Rule: lan"],
              head + "|wt1:13" + provider + "|c{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}m0=t1:6" +
                  "|c{B235AE9A-1D64-49B8-A44C-5FF3D9095045}m5=t258:[t3:167772160-t3:184549375]");

    EXPECT_EQ(RecordedKeys(), OwnKeys());
    std::vector<GUID> keys;
    std::wstring error;
    FingerprintMap fresh;
    // Lists the platform's filters anew and builds their fingerprints, which must equal those
    // recorded by the replacement. An unchanged policy thus compares as equal.
    ASSERT_TRUE(EnumOwnFilters(engine_, keys, error, &fresh));
    EXPECT_EQ(fresh, engine_.fingerprints);
    EXPECT_EQ(keys.size(), fresh.size());

    // A filter without provider shows "-".
    FWPM_FILTER0 bare{};
    // The sublayer is left unset, so its place in the text shows a zero GUID and does not
    // disappear.
    bare.layerKey = FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6;
    bare.weight.type = FWP_UINT8;
    bare.action.type = FWP_ACTION_PERMIT;
    bare.flags = 2;
    EXPECT_EQ(FilterFingerprint(bare),
              "{A3B42C97-9F04-4672-B87E-CEE9C483257F}|{00000000-0000-0000-0000-000000000000}|a4098|f2|wt1:0|p-");
}

// The recorded texts reuse, from one filter to the next, the texts of the
// GUIDs and byte blobs the filters share; each must still be its filter's
// own. A policy of many programs (their filters one after another), rules
// with ports, ranges, IPv6 and users, and loopback: more distinct GUIDs than
// are kept at hand.
TEST_F(Replacement, EachRecordedFingerprintIsItsFiltersOwn) {
    std::vector<FilterTarget> targets;
    // The names a, b, bb and c give app ids of equal and of different length, some sharing their
    // beginning.
    for (const wchar_t* name : {L"a", L"b", L"bb", L"c"}) {
        const std::wstring path = L"C:\\Apps\\" + std::wstring(name) + L".exe";
        PutFile(path, "program");
        targets.push_back(Allowed(path));
    }
    // Without inbound this program gets a different set of filters from its neighbours, which
    // breaks the regular pattern of the list.
    targets[1].inbound = false;
    // Names the first program again after three others, so its app id returns once different ones
    // have been in use.
    FilterTarget blocked = Allowed(L"C:\\Apps\\a.exe");
    blocked.allow = blocked.inbound = false;
    targets.push_back(blocked);
    Config config = Bare();
    config.allow_loopback = true;
    Rule ports = MakeRule(L"ports", true, 6, L"192.0.2.1, 198.51.100.0/24");
    ports.remote_ports = L"80, 1024-2048";
    ports.local_ports = L"5000";
    Rule v6 = MakeRule(L"v6", false, 17, L"fe80::/10, 2001:db8::1");
    Rule user = MakeRule(L"user", true, 0, L"");
    // The SID of the local system account, which gives the filters of this rule a condition on the
    // user.
    user.user = L"S-1-5-18";
    user.app = L"C:\\Apps\\c.exe";
    config.rules = {ports, v6, user};
    ASSERT_TRUE(Replace(config, targets));

    std::vector<std::shared_ptr<void>> keep;
    size_t compared = 0;
    // FilterFingerprint works on the single filter, so it serves as the reference for the text
    // recorded in the run over all filters.
    for (const FWPM_FILTER0& f : wt::EnumerateFilters(engine_.handle, keep)) {
        std::string recorded;
        if (!engine_.fingerprints.Lookup(f.filterKey, recorded)) continue;
        EXPECT_EQ(recorded, FilterFingerprint(f)) << Narrow(f.displayData.name);
        ++compared;
    }
    // Filters without a record are skipped above, so this count makes sure that each record was
    // matched by an existing filter.
    EXPECT_EQ(compared, engine_.fingerprints.size());
    // Guards against a policy so small that hardly any text would be reused.
    EXPECT_GT(compared, 20u);
}

// Filters whose heads differ in one part each (flags, weight, action,
// provider, layer), listed in turns so that no two in a row share a head,
// and two alike: each recorded text is its own filter's.
TEST_F(Replacement, FiltersDifferingInOnePartOfTheHeadEachKeepTheirOwnText) {
    ASSERT_TRUE(Replace(Bare(), {}));
    const FWP_BYTE_BLOB app{4, const_cast<UINT8*>(reinterpret_cast<const UINT8*>("\x01\x02\x03\x04"))};
    FWPM_FILTER_CONDITION0 condition{};
    condition.fieldKey = FWPM_CONDITION_ALE_APP_ID;
    condition.matchType = FWP_MATCH_EQUAL;
    condition.conditionValue.type = FWP_BYTE_BLOB_TYPE;
    condition.conditionValue.byteBlob = const_cast<FWP_BYTE_BLOB*>(&app);
    // Above 32 bits and differing in the last digit alone: 1099511627776 and 1099511627777. The
    // weight holds a pointer to them, so they must live until the filters have been added.
    UINT64 big = 1ull << 40, bigger = (1ull << 40) + 1;
    struct Head {
        const char* what;
        // Applied to a filter whose common fields are already set, so each entry states just its
        // own difference.
        std::function<void(FWPM_FILTER0&)> change;
    } heads[] = {
        {"plain", [](FWPM_FILTER0&) {}},
        {"flags", [](FWPM_FILTER0& f) { f.flags |= FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT; }},
        {"uint8 weight", [](FWPM_FILTER0& f) { f.weight.uint8 = 9; }},
        {"uint64 weight", [&big](FWPM_FILTER0& f) { f.weight.type = FWP_UINT64; f.weight.uint64 = &big; }},
        {"other uint64 weight", [&bigger](FWPM_FILTER0& f) { f.weight.type = FWP_UINT64; f.weight.uint64 = &bigger; }},
        {"empty weight", [](FWPM_FILTER0& f) { f.weight.type = FWP_EMPTY; }},
        {"action", [](FWPM_FILTER0& f) { f.action.type = FWP_ACTION_BLOCK; }},
        {"no provider", [](FWPM_FILTER0& f) { f.providerKey = nullptr; }},
        {"layer", [](FWPM_FILTER0& f) { f.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V6; }},
    };
    std::vector<GUID> added;
    ASSERT_EQ(FwpmTransactionBegin0(engine_.handle, 0), 0u);
    // In the second round each head comes back after eight others, so a text must also be right
    // when its head returns. Two rounds of nine heads make 18 filters.
    for (int round = 0; round < 2; ++round)
        for (const Head& head : heads) {
            FWPM_FILTER0 f{};
            // providerKey points to a non-const GUID, so the constant is copied into a local that
            // lives through the add.
            GUID provider = kWfpProviderKey;
            f.layerKey = FWPM_LAYER_ALE_AUTH_CONNECT_V4;
            f.subLayerKey = kWfpSublayerKey;
            f.providerKey = &provider;
            f.displayData.name = const_cast<wchar_t*>(L"head");
            f.action.type = FWP_ACTION_PERMIT;
            f.weight.type = FWP_UINT8;
            f.weight.uint8 = 3;
            f.numFilterConditions = 1;
            f.filterCondition = &condition;
            // Must come after the common fields, which would otherwise overwrite the change.
            head.change(f);
            // Choosing the key here, not leaving it to the platform, lets the test ask for exactly
            // these filters later.
            ASSERT_EQ(CoCreateGuid(&f.filterKey), S_OK);
            ASSERT_EQ(FwpmFilterAdd0(engine_.handle, &f, nullptr, nullptr), 0u) << head.what;
            added.push_back(f.filterKey);
        }
    ASSERT_EQ(FwpmTransactionCommit0(engine_.handle), 0u);
    // EnumOwnFiltersOf is given the keys in key text order, which random GUIDs do not have when
    // they are created.
    std::sort(added.begin(), added.end(), GuidTextLess);
    std::vector<GUID> keys;
    std::wstring error;
    FingerprintMap recorded;
    ASSERT_TRUE(EnumOwnFiltersOf(engine_, added, keys, error, recorded)) << Narrow(error);
    // The filters of the Bare replacement are in the platform too, so equal sizes show that only
    // the requested keys were recorded.
    ASSERT_EQ(recorded.size(), added.size());
    std::vector<std::shared_ptr<void>> keep;
    std::set<std::string> texts;
    for (const FWPM_FILTER0& f : wt::EnumerateFilters(engine_.handle, keep)) {
        std::string text;
        if (!recorded.Lookup(f.filterKey, text)) continue;
        EXPECT_EQ(text, FilterFingerprint(f));
        texts.insert(text);
    }
    // Each head was added twice, so 18 filters must give nine texts: fewer would mean that two
    // heads are not told apart, more that equal heads differ.
    EXPECT_EQ(texts.size(), std::size(heads));
}

// The recorded texts of filters whose conditions differ in one part each
// (field, match, type, a value, a byte of an app id, its length, a prefix, a
// range's end, how many there are), each added twice in a row and the whole
// list twice: a filter whose conditions equal the one before it shares its
// text, and no other does.
TEST_F(Replacement, FiltersDifferingInOneConditionEachKeepTheirOwnText) {
    ASSERT_TRUE(Replace(Bare(), {}));
    // UTF-16 app ids with their terminating zero. appA and appB have the same length and differ in
    // the third byte; appLonger begins with the same four bytes as appA and then goes on.
    UINT8 appA[] = {'a', 0, 'b', 0, 0, 0};
    UINT8 appB[] = {'a', 0, 'c', 0, 0, 0};
    UINT8 appLonger[] = {'a', 0, 'b', 0, 'x', 0, 0, 0};
    FWP_BYTE_BLOB blobA{sizeof appA, appA}, blobB{sizeof appB, appB}, blobLonger{sizeof appLonger, appLonger};
    // The same address with different prefix lengths, so the length alone tells the two apart.
    FWP_V6_ADDR_AND_MASK v6a{{0x20, 0x01, 0x0d, 0xb8}, 64}, v6b{{0x20, 0x01, 0x0d, 0xb8}, 48};
    FWP_RANGE0 ports{}, portsLonger{};
    ports.valueLow.type = ports.valueHigh.type = FWP_UINT16;
    ports.valueLow.uint16 = 1024;
    ports.valueHigh.uint16 = 2048;
    // Starts at the same port as the first range and ends one higher, at 2049 instead of 2048.
    portsLonger = ports;
    portsLonger.valueHigh.uint16 = 2049;
    // Takes the blob by reference because the condition stores its address; a copy would be gone
    // once the lambda returns. The address and range helpers below do so for the same reason.
    auto app = [](FWP_BYTE_BLOB& blob) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = FWPM_CONDITION_ALE_APP_ID;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        c.conditionValue.byteBlob = &blob;
        return c;
    };
    // Field and match type are parameters, so that port 80 can appear with another field or
    // another comparison and an otherwise equal condition.
    auto port = [](const GUID& field, FWP_MATCH_TYPE match, UINT16 number) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = field;
        c.matchType = match;
        c.conditionValue.type = FWP_UINT16;
        c.conditionValue.uint16 = number;
        return c;
    };
    auto protocol = [](UINT8 number) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = FWPM_CONDITION_IP_PROTOCOL;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_UINT8;
        c.conditionValue.uint8 = number;
        return c;
    };
    auto v6 = [](FWP_V6_ADDR_AND_MASK& value) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_V6_ADDR_MASK;
        c.conditionValue.v6AddrMask = &value;
        return c;
    };
    auto v4 = [](FWP_V4_ADDR_AND_MASK& value) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = FWPM_CONDITION_IP_REMOTE_ADDRESS;
        c.matchType = FWP_MATCH_EQUAL;
        c.conditionValue.type = FWP_V4_ADDR_MASK;
        c.conditionValue.v4AddrMask = &value;
        return c;
    };
    FWP_V4_ADDR_AND_MASK v4a{0xC0A80000, 0xFFFF0000}, v4b{0xC0A80000, 0xFFFFFF00}, v4c{0xC0A90000, 0xFFFF0000};
    auto range = [](FWP_RANGE0& value) {
        FWPM_FILTER_CONDITION0 c{};
        c.fieldKey = FWPM_CONDITION_IP_REMOTE_PORT;
        c.matchType = FWP_MATCH_RANGE;
        c.conditionValue.type = FWP_RANGE_TYPE;
        c.conditionValue.rangeValue = &value;
        return c;
    };
    struct Conditions {
        const char* what;
        // Puts the filter on the IPv6 layer, where conditions with IPv6 addresses belong.
        bool v6;
        std::vector<FWPM_FILTER_CONDITION0> list;
    } variants[] = {
        {"app", false, {app(blobA)}},
        {"another byte of the app", false, {app(blobB)}},
        {"a longer app", false, {app(blobLonger)}},
        {"none", false, {}},
        {"remote port", false, {port(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 80)}},
        {"another remote port", false, {port(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_EQUAL, 81)}},
        {"local port", false, {port(FWPM_CONDITION_IP_LOCAL_PORT, FWP_MATCH_EQUAL, 80)}},
        {"another match", false, {port(FWPM_CONDITION_IP_REMOTE_PORT, FWP_MATCH_GREATER, 80)}},
        {"protocol", false, {protocol(6)}},
        {"another protocol", false, {protocol(17)}},
        {"app and protocol", false, {app(blobA), protocol(6)}},
        {"range", false, {range(ports)}},
        {"a longer range", false, {range(portsLonger)}},
        {"v6 network", true, {v6(v6a)}},
        {"wider v6 network", true, {v6(v6b)}},
        {"v4 network", false, {v4(v4a)}},
        {"narrower v4 network", false, {v4(v4b)}},
        {"another v4 network", false, {v4(v4c)}},
    };
    std::vector<GUID> added;
    ASSERT_EQ(FwpmTransactionBegin0(engine_.handle, 0), 0u);
    for (int round = 0; round < 2; ++round)
        for (Conditions& conditions : variants)
            for (int twice = 0; twice < 2; ++twice) {
                FWPM_FILTER0 f{};
                GUID provider = kWfpProviderKey;
                f.layerKey = conditions.v6 ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_CONNECT_V4;
                f.subLayerKey = kWfpSublayerKey;
                f.providerKey = &provider;
                f.displayData.name = const_cast<wchar_t*>(L"conditions");
                f.action.type = FWP_ACTION_PERMIT;
                f.weight.type = FWP_UINT8;
                f.weight.uint8 = 3;
                f.numFilterConditions = static_cast<UINT32>(conditions.list.size());
                // For an empty vector data() need not be null, so null is passed explicitly along
                // with the count of 0.
                f.filterCondition = conditions.list.empty() ? nullptr : conditions.list.data();
                ASSERT_EQ(CoCreateGuid(&f.filterKey), S_OK);
                ASSERT_EQ(FwpmFilterAdd0(engine_.handle, &f, nullptr, nullptr), 0u) << conditions.what;
                added.push_back(f.filterKey);
            }
    ASSERT_EQ(FwpmTransactionCommit0(engine_.handle), 0u);
    std::sort(added.begin(), added.end(), GuidTextLess);
    std::vector<GUID> keys;
    std::wstring error;
    FingerprintMap recorded;
    ASSERT_TRUE(EnumOwnFiltersOf(engine_, added, keys, error, recorded)) << Narrow(error);
    ASSERT_EQ(recorded.size(), added.size());
    std::vector<std::shared_ptr<void>> keep;
    std::set<std::string> texts;
    for (const FWPM_FILTER0& f : wt::EnumerateFilters(engine_.handle, keep)) {
        std::string text;
        if (!recorded.Lookup(f.filterKey, text)) continue;
        EXPECT_EQ(text, FilterFingerprint(f));
        texts.insert(text);
    }
    // 72 filters must give 18 texts, one for each variant.
    EXPECT_EQ(texts.size(), std::size(variants));
}

// More filters than one page of the enumeration holds, the programs' app ids
// changing every third filter and one run spanning the pages' border: each
// filter's recorded text is its own, wherever its page begins.
TEST_F(Replacement, FiltersAcrossPagesOfTheEnumerationKeepTheirOwnText) {
    ASSERT_TRUE(Replace(Bare(), {}));
    std::vector<std::vector<UINT8>> apps;
    // 400 programs with three filters each make the 1200 filters added below.
    for (int i = 0; i < 400; ++i) {
        std::vector<UINT8> bytes;
        Utf16Bytes(L"\\device\\harddiskvolume1\\apps\\program" + std::to_wstring(i) + L".exe", bytes);
        apps.push_back(std::move(bytes));
    }
    // Sized at once and never grown, as conditions take the addresses of its elements.
    std::vector<FWP_BYTE_BLOB> blobs(apps.size());
    std::vector<GUID> added;
    ASSERT_EQ(FwpmTransactionBegin0(engine_.handle, 0), 0u);
    for (size_t n = 0; n < 1200; ++n) {
        // Integer division gives runs of three: filters 0 to 2 use program 0, filters 3 to 5
        // program 1, and filter 1199 uses program 399.
        const size_t program = n / 3;
        blobs[program] = {static_cast<UINT32>(apps[program].size()), apps[program].data()};
        FWPM_FILTER_CONDITION0 condition{};
        condition.fieldKey = FWPM_CONDITION_ALE_APP_ID;
        condition.matchType = FWP_MATCH_EQUAL;
        condition.conditionValue.type = FWP_BYTE_BLOB_TYPE;
        condition.conditionValue.byteBlob = &blobs[program];
        FWPM_FILTER0 f{};
        GUID provider = kWfpProviderKey;
        // The layer changes with every filter while the program changes with every third, so a run
        // has both layers: program 0 gets V4, V6, V4 and program 1 gets V6, V4, V6.
        f.layerKey = n % 2 ? FWPM_LAYER_ALE_AUTH_CONNECT_V6 : FWPM_LAYER_ALE_AUTH_CONNECT_V4;
        f.subLayerKey = kWfpSublayerKey;
        f.providerKey = &provider;
        f.displayData.name = const_cast<wchar_t*>(L"paged");
        f.action.type = FWP_ACTION_PERMIT;
        f.weight.type = FWP_UINT8;
        f.weight.uint8 = 10;
        f.numFilterConditions = 1;
        f.filterCondition = &condition;
        ASSERT_EQ(CoCreateGuid(&f.filterKey), S_OK);
        ASSERT_EQ(FwpmFilterAdd0(engine_.handle, &f, nullptr, nullptr), 0u);
        added.push_back(f.filterKey);
    }
    ASSERT_EQ(FwpmTransactionCommit0(engine_.handle), 0u);
    std::sort(added.begin(), added.end(), GuidTextLess);
    std::vector<GUID> keys;
    std::wstring error;
    FingerprintMap recorded;
    ASSERT_TRUE(EnumOwnFiltersOf(engine_, added, keys, error, recorded)) << Narrow(error);
    ASSERT_EQ(recorded.size(), added.size());
    std::vector<std::shared_ptr<void>> keep;
    std::set<std::string> texts;
    size_t checked = 0;
    for (const FWPM_FILTER0& f : wt::EnumerateFilters(engine_.handle, keep)) {
        std::string text;
        if (!recorded.Lookup(f.filterKey, text)) continue;
        EXPECT_EQ(text, FilterFingerprint(f));
        texts.insert(text);
        ++checked;
    }
    // Unrecorded filters are skipped in the loop, so this makes sure that all 1200 were compared.
    EXPECT_EQ(checked, added.size());
    // Each program occurs on two layers, and its third filter repeats the text of its first, so
    // 400 programs give 800 texts.
    EXPECT_EQ(texts.size(), 2 * apps.size());
}

TEST_F(Replacement, SameInputGivesNewKeysAndEqualFingerprints) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    Config config = Bare();
    config.allow_loopback = true;
    config.rules = {MakeRule(L"lan", true, 17, L"192.168.0.0/16, fe80::/10")};
    ASSERT_TRUE(Replace(config, {Allowed(L"C:\\Apps\\a.exe")}));
    const KeySet firstKeys = OwnKeys();
    const std::multiset<std::string> firstPrints = RecordedFingerprints();
    // With no filters at all, the loop over the keys below would pass without checking anything.
    ASSERT_FALSE(firstKeys.empty());

    ASSERT_TRUE(Replace(config, {Allowed(L"C:\\Apps\\a.exe")}));
    const KeySet secondKeys = OwnKeys();
    EXPECT_EQ(secondKeys.size(), firstKeys.size());
    // No key may return, since each replacement adds its filters under new keys even when the
    // policy is the same.
    for (const GUID& key : secondKeys) EXPECT_EQ(firstKeys.count(key), 0u) << GuidText(key);
    EXPECT_EQ(RecordedFingerprints(), firstPrints);
    EXPECT_EQ(RecordedKeys(), secondKeys);
    EXPECT_EQ(engine_.filters.size(), secondKeys.size());
}

TEST_F(Replacement, AnyFailureKeepsThePreviousFiltersKeysAndFingerprints) {
    PutFile(L"C:\\Apps\\a.exe", "a");
    Config before = Bare();
    before.rules = {MakeRule(L"first", true, 6, L"192.0.2.0/24")};
    ASSERT_TRUE(Replace(before, {Allowed(L"C:\\Apps\\a.exe")}));
    const KeySet keys = OwnKeys();
    // Copies taken before the failures, against which the state of engine_ is compared after each
    // of them.
    const FingerprintMap prints = engine_.fingerprints;
    const FilterMap filters = engine_.filters;

    // Differs from the first policy in its rules and in loopback, and the calls below pass no
    // targets, so a partly applied replacement would show.
    Config after = Bare();
    after.allow_loopback = true;
    after.rules = {MakeRule(L"second", false, 17, L"198.51.100.0/24"), MakeRule(L"third", true, 6, L"")};
    const std::wstring invalid = ErrorText(static_cast<DWORD>(FWP_E_INVALID_PARAMETER));
    // Pairs a fault with the full message expected from it, which names the call that failed and
    // so shows at which step the replacement stopped.
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::wstring error;
    };
    const Case cases[] = {
        {"an add fails midway",
         [] { winsim::wfp::FailFilterAdd(static_cast<DWORD>(FWP_E_INVALID_PARAMETER), 2, L"Rule: second"); },
         L"FwpmFilterAdd0 (Brackmoor - Rule: second): " + invalid},
        {"begin fails", [] { winsim::wfp::FailTransactionBegin(static_cast<DWORD>(FWP_E_TIMEOUT)); },
         L"FwpmTransactionBegin0: " + ErrorText(static_cast<DWORD>(FWP_E_TIMEOUT))},
        {"commit fails", [] { winsim::wfp::FailTransactionCommit(static_cast<DWORD>(FWP_E_TXN_ABORTED)); },
         L"FwpmTransactionCommit0: " + ErrorText(static_cast<DWORD>(FWP_E_TXN_ABORTED))},
        {"an old filter cannot be deleted", [] { winsim::wfp::FailFilterDelete(ERROR_ACCESS_DENIED, 2); },
         L"FwpmFilterDeleteByKey0: " + ErrorText(ERROR_ACCESS_DENIED)},
        {"the old filters cannot be listed", [] { winsim::wfp::FailFilterEnum(winsim::wfp::kServerUnavailable, 1); },
         L"FwpmFilterCreateEnumHandle0: " + ErrorText(winsim::wfp::kServerUnavailable)},
    };
    for (const Case& c : cases) {
        c.fault();
        // Set before each attempt because a successful replacement clears it; after a failure it
        // must still be set.
        engine_.IntegrityBlocksActive = true;
        std::wstring error;
        EXPECT_FALSE(Replace(after, {}, &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // Must come before OwnKeys, which lists filters itself and would run into a listing fault
        // that is still armed.
        winsim::wfp::ClearFaults();
        EXPECT_EQ(OwnKeys(), keys) << c.what;
        EXPECT_EQ(engine_.fingerprints, prints) << c.what;
        EXPECT_EQ(engine_.filters, filters) << c.what;
        EXPECT_TRUE(engine_.IntegrityBlocksActive) << c.what;
        // The old policy is what the engine enforces.
        winsim::wfp::Connection conn;
        conn.program = L"C:\\Apps\\a.exe";
        conn.remoteAddress = L"198.51.100.7";
        conn.remotePort = 53;
        conn.protocol = 17;
        winsim::wfp::Verdict v = winsim::wfp::Classify(conn);
        EXPECT_TRUE(v.permitted) << c.what;
        EXPECT_EQ(v.filterName, L"Brackmoor - Allow a.exe") << c.what;
    }

    // The session still works: the next replacement succeeds.
    ASSERT_TRUE(Replace(after, {}));
    EXPECT_FALSE(engine_.IntegrityBlocksActive);
    EXPECT_EQ(RecordedKeys(), OwnKeys());

    // A closed engine must give a plain error, not a call into the platform with a dead handle.
    CloseEngine(engine_);
    std::wstring error;
    std::vector<std::wstring> warnings;
    EXPECT_FALSE(ReplaceFilters(engine_, after, {}, warnings, error));
    EXPECT_EQ(error, L"WFP engine is not open");
}

TEST_F(Replacement, FailingToRecordAfterTheCommitIsOnlyAWarning) {
    Config config = Bare();
    config.rules = {MakeRule(L"first", true, 6, L"192.0.2.0/24")};
    ASSERT_TRUE(Replace(config, {}));
    const FingerprintMap prints = engine_.fingerprints;
    const KeySet before = OwnKeys();

    // The second listing is the one after the commit.
    winsim::wfp::FailFilterEnum(winsim::wfp::kServerUnavailable, 2);
    config.rules = {MakeRule(L"second", false, 17, L"198.51.100.0/24")};
    engine_.IntegrityBlocksActive = true;
    std::vector<std::wstring> warnings;
    std::wstring error;
    // Called directly because Replace drops the warnings, which are the point here.
    ASSERT_TRUE(ReplaceFilters(engine_, config, {}, warnings, error)) << Narrow(error);
    EXPECT_EQ(warnings, (std::vector<std::wstring>{L"Cannot record the applied filters for integrity checks: "
                                                   L"FwpmFilterCreateEnumHandle0: " +
                                                   ErrorText(winsim::wfp::kServerUnavailable)}));
    // The new policy is in force and its filter map with it; the fingerprints
    // still describe the old one, so the next tamper check restores.
    const KeySet after = OwnKeys();
    // Both policies have one rule of the same shape, so the number of filters stays the same while
    // the keys are all new.
    EXPECT_EQ(after.size(), before.size());
    for (const GUID& key : after) EXPECT_EQ(before.count(key), 0u) << GuidText(key);
    EXPECT_EQ(engine_.fingerprints, prints);
    EXPECT_EQ(engine_.filters.size(), after.size());
    EXPECT_FALSE(engine_.IntegrityBlocksActive);
}

TEST_F(Replacement, FiltersBeyondOnePageAreAllReplacedAndRecorded) {
    // Each allowed program with inbound gives four filters: three pages in all.
    std::vector<FilterTarget> targets;
    for (int i = 0; i < 300; ++i) targets.push_back(Allowed(L"C:\\Apps\\app" + std::to_wstring(i) + L".exe"));
    ASSERT_TRUE(Replace(Bare(), targets));
    const KeySet first = OwnKeys();
    // Makes sure that the policy is large enough for this test to mean something: 300 programs
    // with four filters each give 1200 before any others.
    ASSERT_GT(first.size(), 1024u);
    EXPECT_EQ(RecordedKeys(), first);
    EXPECT_EQ(engine_.filters.size(), first.size());

    // Going from many filters to few shows that old filters on later pages are deleted too.
    targets.resize(10);
    ASSERT_TRUE(Replace(Bare(), targets));
    const KeySet second = OwnKeys();
    // 290 programs fewer, at four filters each, are 1160 filters fewer; one old filter left behind
    // would break the sum.
    EXPECT_EQ(second.size(), first.size() - 290u * 4u);
    for (const GUID& key : second) EXPECT_EQ(first.count(key), 0u) << GuidText(key);
    EXPECT_EQ(RecordedKeys(), second);
}

TEST_F(Replacement, AFilterGoneBeforeItsDeletionIsNoFailure) {
    ASSERT_TRUE(Replace(Bare(), {}));
    const KeySet before = OwnKeys();
    // The engine answers the first deletion as if that filter had gone.
    winsim::wfp::FailFilterDelete(static_cast<DWORD>(FWP_E_FILTER_NOT_FOUND), 1);
    ASSERT_TRUE(Replace(Bare(), {}));
    // Here it is still there: it is no filter of this replacement and is not
    // recorded, so the next tamper check notices it.
    const KeySet after = OwnKeys();
    // The new filters are as many as the old ones, and the one that was not deleted comes on top.
    EXPECT_EQ(after.size(), before.size() + 1);
    size_t kept = 0;
    // count() gives 0 or 1 for each key, so the sum is the number of old filters still present.
    for (const GUID& key : after) kept += before.count(key);
    EXPECT_EQ(kept, 1u);
    const KeySet recorded = RecordedKeys();
    EXPECT_EQ(recorded.size(), before.size());
    for (const GUID& key : recorded) EXPECT_EQ(before.count(key), 0u) << GuidText(key);
}

TEST_F(Replacement, ProtectionOffLeavesNoOwnFilterButTheBootTimeOnes) {
    ASSERT_TRUE(Replace(Bare(), {Allowed(L"C:\\Apps\\a.exe")}));
    std::wstring error;
    // Boot-time filters are installed beforehand, so that the replacements below have some they
    // must leave alone.
    ASSERT_TRUE(InstallBootFilters(engine_, true, true, error)) << Narrow(error);

    // Someone else's filter placed in the own sublayer counts as own.
    GUID foreign{};
    {
        // Added through a session of its own, so engine_ has no record of this filter and can find
        // it only by listing.
        wt::EngineSession other;
        wt::FilterSpec spec;
        CoCreateGuid(&spec.key);
        spec.sublayer = kWfpSublayerKey;
        ASSERT_EQ(wt::AddFilter(other, spec), 0u);
        foreign = spec.key;
    }
    Config off = Bare();
    // The target is still passed below, to show that a disabled configuration adds no filter even
    // when there are programs to allow.
    off.enabled = false;
    ASSERT_TRUE(Replace(off, {Allowed(L"C:\\Apps\\a.exe")}));
    // OwnKeys leaves out boot-time filters by default; they are counted separately below.
    EXPECT_TRUE(OwnKeys().empty());
    EXPECT_TRUE(engine_.filters.empty());
    EXPECT_TRUE(engine_.fingerprints.empty());
    EXPECT_TRUE(engine_.added_keys.empty());
    EXPECT_EQ(CountBootFilters(engine_), 8);

    // Back on: the foreign filter stays gone and only added keys are recorded.
    ASSERT_TRUE(Replace(Bare(), {}));
    EXPECT_EQ(OwnKeys().count(foreign), 0u);
    EXPECT_EQ(RecordedKeys(), OwnKeys());
    EXPECT_EQ(engine_.added_keys.size(), engine_.fingerprints.size());
}

TEST_F(Replacement, AdministratorRemovesEverythingOnlyThroughRemoveAllFilters) {
    ASSERT_TRUE(Replace(Bare(), {Allowed(L"C:\\Apps\\a.exe")}));
    std::wstring error;
    ASSERT_TRUE(InstallBootFilters(engine_, true, true, error)) << Narrow(error);
    // From here on the filters are looked at through other sessions only, and RemoveAllFilters is
    // called without an engine.
    CloseEngine(engine_);
    const KeySet own = OwnKeys();
    ASSERT_FALSE(own.empty());

    Become(winsim::AdminIdentity());
    {
        wt::EngineSession admin;
        // Deleting a filter directly is refused even to an administrator, so the removal that
        // succeeds below has to do more than call delete.
        for (const GUID& key : own) EXPECT_EQ(FwpmFilterDeleteByKey0(admin, &key), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(OwnKeys(), own);

    // With false only the filters go, boot-time ones included; the sublayer must still be found
    // afterwards.
    ASSERT_TRUE(RemoveAllFilters(false, error)) << Narrow(error);
    EXPECT_TRUE(OwnKeys(true).empty());
    {
        wt::EngineSession admin;
        FWPM_SUBLAYER0* sublayer = nullptr;
        EXPECT_EQ(FwpmSubLayerGetByKey0(admin, &kWfpSublayerKey, &sublayer), 0u);
        if (sublayer) FwpmFreeMemory0(reinterpret_cast<void**>(&sublayer));
        // CountBootFilters takes a WfpEngine, so this one merely carries the handle of the admin
        // session and is not passed to CloseEngine.
        WfpEngine counter;
        counter.handle = admin.handle;
        EXPECT_EQ(CountBootFilters(counter), 0);
    }

    // With true the sublayer and the provider are removed as well, although no filters are left
    // from the call before.
    ASSERT_TRUE(RemoveAllFilters(true, error)) << Narrow(error);
    {
        wt::EngineSession admin;
        FWPM_SUBLAYER0* sublayer = nullptr;
        EXPECT_EQ(FwpmSubLayerGetByKey0(admin, &kWfpSublayerKey, &sublayer),
                  static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND));
        FWPM_PROVIDER0* provider = nullptr;
        EXPECT_EQ(FwpmProviderGetByKey0(admin, &kWfpProviderKey, &provider),
                  static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND));
    }

    // Nothing left to remove is no error, and nothing is left behind.
    ASSERT_TRUE(RemoveAllFilters(true, error)) << Narrow(error);
    // The check that follows shows that this call, made with provider and sublayer already gone,
    // does not create the provider again.
    ASSERT_TRUE(RemoveAllFilters(false, error)) << Narrow(error);
    {
        wt::EngineSession admin;
        FWPM_PROVIDER0* provider = nullptr;
        EXPECT_EQ(FwpmProviderGetByKey0(admin, &kWfpProviderKey, &provider),
                  static_cast<DWORD>(FWP_E_PROVIDER_NOT_FOUND));
    }

    // When the engine cannot be opened, the removal must report failure and not take it for having
    // nothing to remove.
    winsim::wfp::FailEngineOpen();
    EXPECT_FALSE(RemoveAllFilters(true, error));
    EXPECT_EQ(error, L"FwpmEngineOpen0: " + ErrorText(winsim::wfp::kEngineNotRunning));
}

TEST_F(Replacement, RemovalCreatesNothingUnderTheLockedProvider) {
    // The sublayer has gone while the locked provider stays: an administrator
    // may not link a new sublayer to that provider, so a removal that first
    // recreated it would fail and leave the provider behind.
    ASSERT_TRUE(Replace(Bare(), {Allowed(L"C:\\Apps\\a.exe")}));
    std::wstring error;
    // The filters have to go first, since the platform refuses to delete a sublayer that filters
    // still refer to.
    ASSERT_TRUE(RemoveAllFilters(false, error)) << Narrow(error);
    CloseEngine(engine_);
    {
        // Still under the system identity from SetUp, which is what allows the sublayer to be
        // deleted here.
        wt::EngineSession system;
        ASSERT_EQ(FwpmSubLayerDeleteByKey0(system, &kWfpSublayerKey), 0u);
    }

    Become(winsim::AdminIdentity());
    // The argument for RemoveAllFilters, and whether the provider should still exist after that
    // call.
    struct Step {
        bool alsoProviderAndSublayer;
        bool providerLeft;
    };
    // The order matters: the first step must leave the provider in place for the second to remove.
    for (const Step& step : {Step{false, true}, Step{true, false}}) {
        // error is shared by both steps, so it is emptied to keep an earlier message out of a
        // later failure report.
        error.clear();
        EXPECT_TRUE(RemoveAllFilters(step.alsoProviderAndSublayer, error)) << Narrow(error);
        wt::EngineSession admin;
        FWPM_SUBLAYER0* sublayer = nullptr;
        EXPECT_EQ(FwpmSubLayerGetByKey0(admin, &kWfpSublayerKey, &sublayer),
                  static_cast<DWORD>(FWP_E_SUBLAYER_NOT_FOUND));
        FWPM_PROVIDER0* provider = nullptr;
        EXPECT_EQ(FwpmProviderGetByKey0(admin, &kWfpProviderKey, &provider) == ERROR_SUCCESS, step.providerLeft);
        if (provider) FwpmFreeMemory0(reinterpret_cast<void**>(&provider));
    }
}

}  // namespace
