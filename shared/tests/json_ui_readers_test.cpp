/*
 * Checks how parsed values of every kind answer two lenient readers: a boolean read falls back to
 * the caller's default on another kind, and an integer read falls back to zero.
 */
#include <gtest/gtest.h>

#include "shared/json.h"

namespace {

Json Parsed(const char* text) {
    Json v;
    EXPECT_TRUE(Json::Parse(text, v)) << text;
    return v;
}

// Where the kind is wrong, the default is the opposite of what a loose conversion would give: "1"
// is read with false, so treating it as true would show.
TEST(JsonUiReaders, BoolOrTakesOnlyBooleans) {
    struct {
        const char* text;
        bool def;
        bool expected;
    } cases[] = {{"true", false, true}, {"false", true, false}, {"1", false, false}, {"0", true, true},
                 {"\"true\"", false, false}, {"null", true, true}, {"[true]", false, false}};
    for (const auto& c : cases) EXPECT_EQ(Parsed(c.text).AsBoolOr(c.def), c.expected) << c.text;
}

// -2.9 gives -2, where rounding down would give -3, and 1e300 stops at the largest int64_t instead
// of overflowing.
TEST(JsonUiReaders, Int64PlainTruncatesTowardZero) {
    struct {
        const char* text;
        int64_t expected;
    } cases[] = {{"2.9", 2},
                 {"-2.9", -2},
                 {"9007199254740993", 9007199254740993LL},  // exact beyond a double's precision
                 {"-9223372036854775808", INT64_MIN},
                 {"1e300", INT64_MAX},
                 {"\"12\"", 0},
                 {"true", 0},
                 {"null", 0},
                 {"{}", 0}};
    for (const auto& c : cases) EXPECT_EQ(Parsed(c.text).AsInt64Plain(), c.expected) << c.text;
}

}  // namespace
