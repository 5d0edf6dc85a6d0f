// The engine's resident records of its filters: what each filter id stands
// for, and the fingerprint text of each filter key. Both are compact maps
// whose texts share storage; these tests hold them to what plain maps of
// copies would answer.
#include "service/engine/wfp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Checks two compact containers, FilterMap and FingerprintMap, by filling each with chosen records
// and comparing every answer with that of a std::map or with an expected list. The same data goes
// in by several orders, because stored texts may be shared between neighbours and the order of
// arrival must not show in what is read back. Fingerprints enter through a FingerprintMap::Builder
// that lives in its own block, so it is destroyed before the map is read. Later steps replace,
// erase, clear and swap records and check that the others keep their own texts.
GUID Key(uint32_t first, uint8_t last) { return GUID{first, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, last}}; }

// ---- filter records --------------------------------------------------------

struct Assign {
    // An id may occur again in a later step; the last assignment to it is the one that counts.
    UINT64 id;
    FilterInfo info;
};

// Builds the reference answer: assignment through operator[] overwrites earlier records of an id,
// and std::map iterates by rising id. Steps for ids 1, 2, 1, 3 therefore leave three records, with
// id 1 holding its second value.
std::map<UINT64, FilterInfo> Plain(const std::vector<Assign>& steps) {
    std::map<UINT64, FilterInfo> plain;
    for (const Assign& step : steps) plain[step.id] = step.info;
    return plain;
}

TEST(FilterRecords, AnswerAsAMapOfCopiesWouldWhateverTheOrderAndSharing) {
    // These two differ in direction alone and have equal names, so they can share a name while
    // remaining distinct records.
    const FilterInfo appOut{kFilterOutbound, kFilterKindApp, L"C:\\Apps\\a.exe"};
    const FilterInfo appIn{kFilterInbound, kFilterKindApp, L"C:\\Apps\\a.exe"};
    const FilterInfo rule{kFilterOutbound, kFilterKindRule, L"lan"};
    const FilterInfo service{kFilterOutbound, kFilterKindDefault, L"Dnscache"};
    const FilterInfo unnamed{kFilterInbound, kFilterKindDefault, L""};
    struct Case {
        const char* what;
        std::vector<Assign> steps;
    };
    const Case cases[] = {
        {"rising ids, a name shared by the filters that follow each other",
         {{1, appOut}, {2, appIn}, {3, rule}, {4, unnamed}, {5, service}}},
        {"falling ids", {{9, appOut}, {7, rule}, {5, appIn}, {3, unnamed}, {1, service}}},
        // The first filter's name is shared with the second; giving the
        // first another name must leave the second's alone.
        {"a record whose name the next one shares is replaced",
         {{1, appOut}, {2, appIn}, {1, rule}, {3, appOut}}},
        {"a record is replaced by one of another kind and an empty name",
         {{10, rule}, {20, rule}, {20, unnamed}, {15, service}, {10, appIn}}},
        {"an id between others, with the name of the last",
         {{100, appOut}, {300, appIn}, {200, appIn}, {250, rule}, {300, service}}},
    };
    // A fresh map for each case keeps names stored by one case from being shared with the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FilterMap map;
        for (const Assign& step : c.steps) map[step.id] = step.info;
        const std::map<UINT64, FilterInfo> plain = Plain(c.steps);
        ASSERT_EQ(map.size(), plain.size());
        // In id order, each as last assigned.
        std::vector<std::pair<UINT64, FilterInfo>> seen;
        // Collected into a vector, so that a wrong order or a repeated id fails as well as a wrong
        // record.
        for (const auto& [id, info] : map) seen.emplace_back(id, info);
        const std::vector<std::pair<UINT64, FilterInfo>> expected(plain.begin(), plain.end());
        EXPECT_EQ(seen, expected);
        // The same records are asked for one at a time, since a lookup by id can go wrong where
        // iteration does not.
        for (const auto& [id, info] : plain) {
            FilterInfo found;
            ASSERT_TRUE(map.Lookup(id, found)) << id;
            EXPECT_EQ(found, info) << id;
            EXPECT_EQ(map.count(id), 1u);
            EXPECT_EQ(map.find(id)->second, info) << id;
        }
        // No case uses id 4242, which is above the highest id of each, so this looks past the last
        // record.
        FilterInfo none;
        EXPECT_FALSE(map.Lookup(4242, none));
        EXPECT_EQ(map.find(4242), map.end());
    }
}

TEST(FilterRecords, CompareByContentNotByHowTheyWereBuilt) {
    const FilterInfo a{kFilterOutbound, kFilterKindApp, L"C:\\Apps\\a.exe"};
    const FilterInfo b{kFilterInbound, kFilterKindApp, L"C:\\Apps\\a.exe"};
    FilterMap inOrder, reversed;
    inOrder[1] = a;
    inOrder[2] = b;
    // Here the shared name arrives with id 2 first, so the two maps are built differently though
    // their records are equal.
    reversed[2] = b;
    reversed[1] = a;
    EXPECT_EQ(inOrder, reversed);

    struct Change {
        const char* what;
        UINT64 id;
        FilterInfo info;
    };
    // Each change alters one thing: id 1 gets another direction or kind, id 2 another name, and id
    // 3 adds a record, so that the sizes differ too. A comparison that skipped one field would
    // call one of these equal.
    for (const Change& change : {Change{"direction", 1, FilterInfo{kFilterInbound, kFilterKindApp, a.name}},
                                 Change{"kind", 1, FilterInfo{kFilterOutbound, kFilterKindRule, a.name}},
                                 Change{"name", 2, FilterInfo{kFilterInbound, kFilterKindApp, L"C:\\Apps\\b.exe"}},
                                 Change{"another id", 3, a}}) {
        // The change goes into a copy, as inOrder is the reference for the later rounds and for
        // the swap below.
        FilterMap changed = inOrder;
        changed[change.id] = change.info;
        EXPECT_FALSE(changed == inOrder) << change.what;
    }

    // Emptied, a map keeps nothing of what it held; swapped, each has the
    // other's records.
    FilterMap other = inOrder;
    other.clear();
    EXPECT_TRUE(other.empty());
    FilterInfo info;
    EXPECT_FALSE(other.Lookup(1, info));
    // Assigning after clear() shows that an emptied map can be filled again.
    other[5] = b;
    other.swap(reversed);
    // This holds only if clearing the copy left inOrder untouched and the swap carried over both
    // records with their names.
    EXPECT_EQ(other, inOrder);
    ASSERT_TRUE(reversed.Lookup(5, info));
    EXPECT_EQ(info, b);
    EXPECT_EQ(reversed.size(), 1u);
}

// ---- fingerprints ----------------------------------------------------------

const std::string kHeadA = "{C38D57D1-05A7-4C33-904F-7FBCEEE60E82}|{9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746}|a4097|f73|wt1:13|p-";
// Differs from kHeadA in its first GUID and in the a, f and wt parts, but has the same second GUID
// and the same ending.
const std::string kHeadB = "{4A72393B-319F-44BC-84C3-BA54DCB3B6B4}|{9D4E6A12-3B7F-4C21-8E95-A1C3F0B2D746}|a4098|f9|wt1:12|p-";

TEST(Fingerprints, ReadBackAsAMapOfCopiesInKeyTextOrder) {
    // Texts that share what precedes their conditions, their conditions,
    // both or neither; one without conditions; pieces that are the start of
    // another piece.
    const std::vector<std::pair<GUID, std::string>> texts = {
        {Key(0xB0000000, 1), kHeadA + "|c{D78E1E87-8644-4EA5-9437-D809ECEFC971}m0=t12:0a0b"},
        {Key(0x0A000000, 2), kHeadB + "|c{D78E1E87-8644-4EA5-9437-D809ECEFC971}m0=t12:0a0b"},
        {Key(0xFFFFFFFF, 3), kHeadA + "|c{D78E1E87-8644-4EA5-9437-D809ECEFC971}m0=t12:0a0b0c"},
        {Key(0x00000001, 4), kHeadA},
        {Key(0x00000001, 5), kHeadA + "|c{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}m0=t1:6"},
        {Key(0x7FFFFFFF, 6), kHeadB},
        {Key(0x80000000, 7), kHeadA.substr(0, 40)},
        {Key(0x80000000, 8), ""},
    };
    // Keyed by the GUID's text, so iteration follows text order: 00000001 with last byte 4, then
    // 5, then 0A000000, 7FFFFFFF, 80000000 and so on. First parts on both sides of 80000000 would
    // expose a comparison that treats them as signed numbers.
    std::map<std::wstring, std::string> plain;
    for (const auto& [key, text] : texts) plain[GuidWideText(key)] = text;

    // Added in three orders: as listed, reversed, and in key order.
    std::vector<std::vector<std::pair<GUID, std::string>>> orders = {texts, texts, texts};
    std::reverse(orders[1].begin(), orders[1].end());
    // Sorted with GuidTextLess, the order in which the finished map is expected to iterate.
    std::sort(orders[2].begin(), orders[2].end(),
              [](const auto& a, const auto& b) { return GuidTextLess(a.first, b.first); });
    for (size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE(o);
        FingerprintMap map;
        {
            // The builder is told the number of texts beforehand, and the block ends it before the
            // map is read.
            FingerprintMap::Builder builder(map, orders[o].size());
            for (const auto& [key, text] : orders[o]) builder.Add(key, text);
        }
        std::vector<std::pair<std::wstring, std::string>> seen;
        for (const auto& [keyText, text] : map) seen.emplace_back(keyText, text);
        const std::vector<std::pair<std::wstring, std::string>> expected(plain.begin(), plain.end());
        EXPECT_EQ(seen, expected);
        // Each key is looked up both by its text and as a GUID, and the two ways must agree. The
        // empty text of one key must be found as present, not taken for a missing record.
        for (const auto& [key, text] : texts) {
            EXPECT_EQ(map.at(GuidWideText(key)), text);
            std::string found;
            ASSERT_TRUE(map.Lookup(key, found));
            EXPECT_EQ(found, text);
        }
    }
}

TEST(Fingerprints, LookupsOfUnknownKeysAndChangesAfterTheBuild) {
    FingerprintMap map;
    {
        FingerprintMap::Builder builder(map, 2);
        // Added in falling key order and with equal texts, so the changes below act on records
        // that may share their whole text.
        builder.Add(Key(2, 2), kHeadA + "|cX");
        builder.Add(Key(1, 1), kHeadA + "|cX");
    }
    EXPECT_EQ(map.find(GuidWideText(Key(3, 3))), map.end());
    // A text that is no GUID at all is simply not found; it must not throw or match a record.
    EXPECT_EQ(map.find(L"not a key"), map.end());
    EXPECT_EQ(map.count(L"{00000001-1234-5678-0102-030405060701}"), 1u);
    EXPECT_THROW(map.at(GuidWideText(Key(3, 3))), std::out_of_range);

    // A new key between the two, a key's text replaced, one erased.
    map.Set(Key(1, 9), kHeadB);
    // Key(2, 2) had the same text as Key(1, 1), so replacing it must not disturb what the other
    // key reads.
    map.Set(Key(2, 2), kHeadB + "|cY");
    EXPECT_EQ(map.erase(Key(1, 1)), 1u);
    // This is the text of Key(1, 1), erased just before as a GUID, so nothing is left to erase and
    // the count is 0.
    EXPECT_EQ(map.erase(L"{00000001-1234-5678-0102-030405060701}"), 0u);
    std::vector<std::pair<std::wstring, std::string>> seen;
    for (const auto& [keyText, text] : map) seen.emplace_back(keyText, text);
    // Key(1, 9) comes first, as its first part 1 is below 2, although it was added last.
    EXPECT_EQ(seen, (std::vector<std::pair<std::wstring, std::string>>{
                        {GuidWideText(Key(1, 9)), kHeadB}, {GuidWideText(Key(2, 2)), kHeadB + "|cY"}}));
}

TEST(Fingerprints, CompareByKeysAndWholeTexts) {
    // Returns the map after its builder has been destroyed, so the comparisons see finished maps
    // only.
    auto build = [](const std::vector<std::pair<GUID, std::string>>& texts) {
        FingerprintMap map;
        {
            FingerprintMap::Builder builder(map, texts.size());
            for (const auto& [key, text] : texts) builder.Add(key, text);
        }
        return map;
    };
    const FingerprintMap base = build({{Key(1, 1), kHeadA + "|cX"}, {Key(2, 2), kHeadB + "|cX"}});
    struct Case {
        const char* what;
        std::vector<std::pair<GUID, std::string>> texts;
        bool equal;
    };
    // The swapped case has the same keys and the same pieces of text as the base, paired
    // differently; comparing keys and pieces separately would miss it.
    const Case cases[] = {
        {"the same, added the other way round", {{Key(2, 2), kHeadB + "|cX"}, {Key(1, 1), kHeadA + "|cX"}}, true},
        {"another condition", {{Key(1, 1), kHeadA + "|cY"}, {Key(2, 2), kHeadB + "|cX"}}, false},
        {"another head", {{Key(1, 1), kHeadB + "|cX"}, {Key(2, 2), kHeadB + "|cX"}}, false},
        {"the texts of the two keys swapped", {{Key(1, 1), kHeadB + "|cX"}, {Key(2, 2), kHeadA + "|cX"}}, false},
        {"another key", {{Key(1, 1), kHeadA + "|cX"}, {Key(3, 3), kHeadB + "|cX"}}, false},
        {"one filter fewer", {{Key(1, 1), kHeadA + "|cX"}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(build(c.texts) == base, c.equal) << c.what;

    // Setting an equal text may change how it is stored, but must not change the result of a
    // comparison.
    FingerprintMap copy = base;
    copy.Set(Key(2, 2), kHeadB + "|cX");
    EXPECT_TRUE(copy == base) << "the same text set again";
}

}  // namespace
