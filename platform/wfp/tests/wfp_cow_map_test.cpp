// The engine's tables whose copies share their leaves: they behave as an
// ordered map, a copy never sees the changes of another, and the
// differences between two states are those of the entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "platform/wfp/wfp_cow_map.h"

namespace {

using winsim::wfp::CowMap;
using Map = CowMap<uint64_t, int>;

std::vector<std::pair<uint64_t, int>> Items(const Map& map) { return {map.begin(), map.end()}; }
std::vector<std::pair<uint64_t, int>> Items(const std::map<uint64_t, int>& map) { return {map.begin(), map.end()}; }

// The differences as the engine's state writer sees them: key, before, after
// (-1 where missing).
using Difference = std::tuple<uint64_t, int, int>;
std::vector<Difference> Differences(const Map& before, const Map& after) {
    std::vector<Difference> found;
    Map::Differences(before, after, [&](const Map::value_type* a, const Map::value_type* b) {
        found.emplace_back(a ? a->first : b->first, a ? a->second : -1, b ? b->second : -1);
    });
    return found;
}
std::vector<Difference> Differences(const std::map<uint64_t, int>& before, const std::map<uint64_t, int>& after) {
    std::vector<Difference> found;
    auto a = before.begin();
    auto b = after.begin();
    while (a != before.end() || b != after.end()) {
        if (b == after.end() || (a != before.end() && a->first < b->first)) {
            found.emplace_back(a->first, a->second, -1);
            ++a;
        } else if (a == before.end() || b->first < a->first) {
            found.emplace_back(b->first, -1, b->second);
            ++b;
        } else {
            if (a->second != b->second) found.emplace_back(a->first, a->second, b->second);
            ++a;
            ++b;
        }
    }
    return found;
}

// Random work on a table and on a copy of it, beside the same work on
// ordinary maps: inserts at the front, the back and between, erases by key
// and while iterating, lookups, and the differences of the two.
TEST(CowMapTest, BehavesAsAnOrderedMapAndCopiesStayApart) {
    std::mt19937_64 random(20261215);
    for (int round = 0; round < 24; ++round) {
        Map table;
        std::map<uint64_t, int> plain;
        const uint64_t range = round % 2 ? 300 : 5000;
        // The last rounds: growing keys below a few large ones that stay, as
        // the engine's new filter ids come below the firewall's own.
        const bool belowLarge = round >= 20;
        for (uint64_t large = 0; belowLarge && large < 3; ++large) {
            table[(uint64_t{1} << 62) + large] = -1;
            plain[(uint64_t{1} << 62) + large] = -1;
        }
        for (int i = 0; i < 2000; ++i) {
            const uint64_t key = round % 4 == 3 || belowLarge ? static_cast<uint64_t>(i)
                                                               : random() % range;  // growing keys too
            table[key] = i;
            plain[key] = i;
        }
        Map copy = table;
        std::map<uint64_t, int> copyPlain = plain;
        for (int i = 0; i < 3000; ++i) {
            const uint64_t key = random() % (range + 50);
            switch (random() % 4) {
            case 0:
                copy[key] = -2 - i;
                copyPlain[key] = -2 - i;
                break;
            case 1:
                EXPECT_EQ(copy.erase(key), copyPlain.erase(key)) << key;
                break;
            case 2: {
                auto it = copy.find(key);
                auto plainIt = copyPlain.find(key);
                ASSERT_EQ(it == copy.end(), plainIt == copyPlain.end()) << key;
                if (it != copy.end()) {
                    EXPECT_EQ(it->second, plainIt->second);
                    it = copy.erase(it);
                    plainIt = copyPlain.erase(plainIt);
                    ASSERT_EQ(it == copy.end(), plainIt == copyPlain.end());
                    if (it != copy.end()) {
                        EXPECT_EQ(it->first, plainIt->first);
                    }
                }
                break;
            }
            default:
                EXPECT_EQ(copy.count(key), copyPlain.count(key)) << key;
            }
        }
        EXPECT_EQ(Items(table), Items(plain)) << "round " << round;
        EXPECT_EQ(Items(copy), Items(copyPlain)) << "round " << round;
        EXPECT_EQ(copy.size(), copyPlain.size());
        EXPECT_EQ(Differences(table, copy), Differences(plain, copyPlain)) << "round " << round;
        EXPECT_EQ(table == copy, plain == copyPlain);
    }
}

TEST(CowMapTest, ErasingWhileIteratingVisitsEveryEntryOnce) {
    Map table;
    for (uint64_t i = 0; i < 1000; ++i) table[i] = static_cast<int>(i);
    Map copy = table;
    std::vector<uint64_t> seen;
    for (auto it = copy.begin(); it != copy.end();) {
        seen.push_back(it->first);
        it = it->first % 3 ? copy.erase(it) : std::next(it);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_EQ(copy.size(), 334u);
    EXPECT_EQ(table.size(), 1000u);
    for (const auto& [key, value] : copy) EXPECT_EQ(key % 3, 0u);
    for (uint64_t i = 0; i < 1000; ++i) copy.erase(i);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.begin(), copy.end());
    copy[7] = 7;  // a table emptied takes entries again
    EXPECT_EQ(Items(copy), (std::vector<std::pair<uint64_t, int>>{{7, 7}}));
}

// Two states that share most of their entries differ only where one was
// changed, and comparing them looks only there.
TEST(CowMapTest, OneChangeInALargeTableIsOneDifference) {
    Map before;
    for (uint64_t i = 0; i < 100000; ++i) before[i * 2] = 1;
    Map after = before;
    after[50001] = 2;
    after.erase(4);
    EXPECT_EQ(Differences(before, after), (std::vector<Difference>{{4, 1, -1}, {50001, -1, 2}}));
    EXPECT_EQ(before.size(), 100000u);
    EXPECT_EQ(before.count(50001), 0u);
    EXPECT_EQ(before.count(4), 1u);
}

// A table made whole from sorted entries (a snapshot read back) is the same
// ordered map as one grown entry by entry: it finds, grows, shrinks and
// copies alike at every size around a leaf's, and Emplace tells a new key
// from one it holds.
TEST(CowMapTest, ATableMadeWholeFromSortedEntriesBehavesAsOneGrownEntryByEntry) {
    std::mt19937_64 random(7);
    for (size_t size : {0u, 1u, 63u, 64u, 65u, 128u, 1000u}) {
        std::vector<std::pair<uint64_t, int>> sorted;
        std::map<uint64_t, int> expected;
        for (size_t i = 0; i < size; ++i) {
            sorted.emplace_back(i * 3 + 1, static_cast<int>(i));
            expected[i * 3 + 1] = static_cast<int>(i);
        }
        Map map;
        map[999999] = 5;  // replaced whole
        map.AssignSorted(std::move(sorted));
        ASSERT_EQ(Items(map), Items(expected)) << size;
        ASSERT_EQ(map.size(), size);
        const Map copy = map;
        for (int step = 0; step < 400; ++step) {
            const uint64_t key = random() % (size * 3 + 10);
            if (random() % 3 == 0) {
                EXPECT_EQ(map.erase(key), expected.erase(key)) << size << " " << key;
            } else {
                auto [value, added] = map.Emplace(key);
                EXPECT_EQ(added, expected.count(key) == 0) << size << " " << key;
                *value = step;
                expected[key] = step;
            }
            EXPECT_EQ(map.count(key), expected.count(key)) << size << " " << key;
        }
        EXPECT_EQ(Items(map), Items(expected)) << size;
        EXPECT_EQ(map.size(), expected.size()) << size;
        // The copy made before kept what it had.
        for (size_t i = 0; i < size; ++i) EXPECT_EQ(copy.find(i * 3 + 1)->second, static_cast<int>(i)) << size;
    }
}

// A table gathered into full leaves (a state about to be kept) holds the
// same entries, finds and changes them alike afterwards, and a copy made
// before, sharing some of its leaves, keeps what it had; the two differ
// where they did before.
TEST(CowMapTest, ATableGatheredIntoFullLeavesKeepsItsEntriesAndItsCopiesTheirs) {
    std::mt19937_64 random(11);
    for (size_t size : {0u, 1u, 64u, 200u, 5000u}) {
        Map map;
        std::map<uint64_t, int> expected;
        for (size_t i = 0; i < size; ++i) {
            const uint64_t key = random() % 100000;  // at random: leaves split and stay part full
            map[key] = static_cast<int>(i);
            expected[key] = static_cast<int>(i);
        }
        const Map copy = map;
        const std::map<uint64_t, int> copied = expected;
        for (int step = 0; step < 50; ++step) {  // some leaves the map's own, most shared
            const uint64_t key = random() % 100000;
            map[key] = -step;
            expected[key] = -step;
        }
        map.Compact();
        EXPECT_EQ(Items(map), Items(expected)) << size;
        EXPECT_EQ(Items(copy), Items(copied)) << size;
        EXPECT_EQ(Differences(copy, map), Differences(copied, expected)) << size;
        for (int step = 0; step < 300; ++step) {
            const uint64_t key = random() % 100000;
            if (step % 3 == 0) {
                EXPECT_EQ(map.erase(key), expected.erase(key)) << size << " " << key;
            } else {
                map[key] = step;
                expected[key] = step;
            }
        }
        EXPECT_EQ(Items(map), Items(expected)) << size;
        EXPECT_EQ(map.size(), expected.size()) << size;
        EXPECT_EQ(Items(copy), Items(copied)) << size;
    }
}

}  // namespace
