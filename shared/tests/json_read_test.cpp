/*
 * Feeds texts to Json::Parse and checks the value read, the message of a failed read and the
 * limits on depth and number of values. Results are mostly compared through Dump, which shows
 * order and content at once. A failed read must leave its target as it was, and ReadError checks
 * this for each bad text. Large objects test the index that finds repeated keys, for correct
 * results and, through a probe counter, for its cost. The last tests pass a sink that takes the
 * elements of one array during the read, and compare the outcome with a read that has none.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.h"

namespace {

// Some callers ask for a million repeats, so the whole size is reserved at once.
std::string Repeat(const std::string& unit, size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// What a failed read reports, with the check that the target kept its value.
std::string ReadError(const std::string& text) {
    Json target = Json::MakeArray();
    target.PushBack(Json(7));
    // Neither this word nor "<parsed>" below is a message in the table, so a read that fails
    // silently or succeeds by mistake shows up in the comparison too.
    std::string error = "unset";
    bool ok = Json::Parse(text, target, &error);
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(target.Dump(), "[7]") << "target changed by a failed read of " << text;
    return ok ? "<parsed>" : error;
}

// The message depends on what the reader was waiting for when it stopped. Input that ends where a
// value is due gives "unexpected end of input", as "[1," does, but "[1" ends after a value and
// asks for ',' or ']'. In the same way "tru" is no value at all, while "truex" is a complete true
// with something behind it.
TEST(JsonRead, EveryFailureHasItsText) {
    struct Case {
        // A std::string, so that a text can hold a zero byte; that case passes its length of 5, as
        // the literal would otherwise end at the zero.
        std::string text;
        const char* error;
    } cases[] = {
        {"", "unexpected end of input"},
        {" \t\r\n", "unexpected end of input"},
        {"[", "unexpected end of input"},
        {"[1,", "unexpected end of input"},
        {"{\"a\":", "unexpected end of input"},
        {"+1", "unexpected character"},
        {".5", "unexpected character"},
        {"\xEF\xBB\xBF{}", "unexpected character"},  // byte-order mark
        {"[1,]", "unexpected character"},
        {"tru", "unexpected character"},
        {"nul", "unexpected character"},
        {"True", "unexpected character"},
        {"]", "unexpected character"},
        {"\f1", "unexpected character"},  // form feed is no whitespace
        {"[\v1]", "unexpected character"},
        {"{", "expected object key"},
        {"{1:2}", "expected object key"},
        {"{\"a\":1,}", "expected object key"},
        {"{,}", "expected object key"},
        {"{'a':1}", "expected object key"},
        {"{\"a\" 1}", "expected ':'"},
        {"{\"a\"", "expected ':'"},
        {"{\"a\"=1}", "expected ':'"},
        {"{\"a\":1 \"b\":2}", "expected ',' or '}'"},
        {"{\"a\":1", "expected ',' or '}'"},
        {"{\"a\":1]", "expected ',' or '}'"},
        {"{\"a\":truex}", "expected ',' or '}'"},
        {"[1 2]", "expected ',' or ']'"},
        {"[1", "expected ',' or ']'"},
        {"[1}", "expected ',' or ']'"},
        {"[truex]", "expected ',' or ']'"},
        {"\"abc", "unterminated string"},
        {"\"abc\\", "unterminated string"},
        {"\"abcdefghijklmnopqrstuvwxyz", "unterminated string"},
        {"{\"ab", "unterminated string"},  // the key's own message stays
        {"[\"a\\u0041", "unterminated string"},
        {"\"a\tb\"", "unescaped control character in string"},
        {"\"a\nb\"", "unescaped control character in string"},
        {"\"abcdefghijklmnop\x1f\"", "unescaped control character in string"},
        {std::string("\"a\0b\"", 5), "unescaped control character in string"},
        {"{\"a\x01\":1}", "unescaped control character in string"},
        {"\"\\x\"", "bad escape"},
        {"\"\\U0041\"", "bad escape"},
        {"\"\\'\"", "bad escape"},
        {"[\"\\a\" 1]", "bad escape"},  // the innermost failure wins
        {"\"\\u12\"", "bad \\u escape"},
        {"\"\\u00", "bad \\u escape"},
        {"\"\\u12g4\"", "bad \\u escape"},
        {"\"\\u-123\"", "bad \\u escape"},
        {"\"\\ude00\"", "lone surrogate"},
        {"\"\\ud83dx\"", "lone surrogate"},
        {"\"\\ud83d\"", "lone surrogate"},
        {"\"\\ud83d\\n\"", "lone surrogate"},
        {"\"\\ud83d\\t0000\"", "lone surrogate"},
        {"\"\\ud83d\\u0041\"", "bad surrogate pair"},
        {"\"\\ud83d\\ud83d\"", "bad surrogate pair"},
        {"\"\\ud83d\\uzzzz\"", "bad surrogate pair"},
        {"-", "bad number"},
        {"-a", "bad number"},
        {"1.", "bad number"},
        {"1.e5", "bad number"},
        {"1e", "bad number"},
        {"1e+", "bad number"},
        {"1.5E-", "bad number"},
        {"[1e+x]", "bad number"},
        {"01", "bad number (leading zero)"},
        {"-01", "bad number (leading zero)"},
        {"00", "bad number (leading zero)"},
        {"1e400", "number out of range"},
        {"-1e400", "number out of range"},
        {"1" + std::string(400, '0'), "number out of range"},
        {"0.000001e320", "number out of range"},
        {"1 2", "trailing characters"},
        {"{} x", "trailing characters"},
        {"truex", "trailing characters"},
        {"nullnull", "trailing characters"},
        {"\"a\"\"b\"", "trailing characters"},
        {"[] ,", "trailing characters"},
        {"1\f", "trailing characters"},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadError(c.text), c.error) << "input: " << c.text;
}

// The error argument is optional, and leaving it out changes nothing about the untouched target.
TEST(JsonRead, FailureWithoutErrorStringLeavesTargetAlone) {
    Json target(5);
    EXPECT_FALSE(Json::Parse("[1,", target));
    EXPECT_EQ(target.Dump(), "5");
}

TEST(JsonRead, NumbersAtTheLimits) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* text;
        // True only for numbers written without fraction or exponent that fit int64. 1.0 and 1E2
        // are whole but stay doubles, and so does 9223372036854775808, one past the maximum.
        bool hasInt;
        // Stays 0 when hasInt is false, even if the double is a whole number.
        int64_t integer;
        double number;
        // Integers come back digit for digit, and -0 as a plain 0. Doubles show up to 17
        // significant digits, which is why 0.1 becomes 0.10000000000000001. A number too small for
        // a double, such as 1e-400, reads as 0 and is no error, in contrast to 1e400.
        const char* dump;
    } cases[] = {
        {"0", true, 0, 0.0, "0"},
        {"-0", true, 0, 0.0, "0"},
        {"42", true, 42, 42.0, "42"},
        {"999999999999999999", true, 999999999999999999, 999999999999999999.0, "999999999999999999"},
        {"9223372036854775807", true, kMax, 9223372036854775807.0, "9223372036854775807"},
        {"-9223372036854775808", true, kMin, -9223372036854775808.0, "-9223372036854775808"},
        {"9223372036854775808", false, 0, 9223372036854775808.0, "9.2233720368547758e+18"},
        {"-9223372036854775809", false, 0, -9223372036854775808.0, "-9.2233720368547758e+18"},
        {"1.0", false, 0, 1.0, "1"},
        {"-2.5", false, 0, -2.5, "-2.5"},
        {"0.1", false, 0, 0.1, "0.10000000000000001"},
        {"1E2", false, 0, 100.0, "100"},
        {"1e+17", false, 0, 1e17, "1e+17"},
        {"1e15", false, 0, 1e15, "1000000000000000"},
        {"1.7976931348623157e308", false, 0, 1.7976931348623157e308, "1.7976931348623157e+308"},
        {"1e-400", false, 0, 0.0, "0"},
        {"0e999999999999", false, 0, 0.0, "0"},
        {"4.9406564584124654e-324", false, 0, 4.9406564584124654e-324, "4.9406564584124654e-324"},
        {"1e-310", false, 0, 1e-310, "9.9999999999999694e-311"},
    };
    for (const auto& c : cases) {
        Json v;
        std::string error;
        ASSERT_TRUE(Json::Parse(c.text, v, &error)) << c.text << ": " << error;
        EXPECT_EQ(v.kind, Json::Number) << c.text;
        EXPECT_EQ(v.hasInt, c.hasInt) << c.text;
        EXPECT_EQ(v.intValue, c.integer) << c.text;
        EXPECT_EQ(v.doubleValue, c.number) << c.text;
        EXPECT_EQ(v.Dump(), c.dump) << c.text;
    }
    Json one;
    ASSERT_TRUE(Json::Parse("1.0", one));
    // IsInteger looks at the value and not at the spelling, so it accepts 1.0 although hasInt is
    // false.
    EXPECT_TRUE(one.IsInteger());
}

TEST(JsonRead, StringsAndEscapes) {
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"\"\"", ""},
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u20AC\"", "\xE2\x82\xAC"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\uDBFF\\uDFFF\"", "\xF4\x8F\xBF\xBF"},
        {"\"\\u0000\"", std::string(1, '\0')},
        {"\"\\u0041\\u007f\\u0080\\u07ff\\u0800\\uffff\"",
         "A\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\x7F\xC3\xFF\xC0\"", "\x7F\xC3\xFF\xC0"},  // bytes kept, never validated
        {"\"abcdefghijkl\\nmnopqrstuvwxyz\\\"0123456789\"", "abcdefghijkl\nmnopqrstuvwxyz\"0123456789"},
        {"\"" + std::string(100, 'x') + "\"", std::string(100, 'x')},
    };
    for (const auto& c : cases) {
        Json v;
        std::string error;
        ASSERT_TRUE(Json::Parse(c.text, v, &error)) << c.text << ": " << error;
        EXPECT_EQ(v.kind, Json::String) << c.text;
        EXPECT_EQ(v.stringValue, c.bytes) << c.text;
    }
}

TEST(JsonRead, StructuresAndWhitespace) {
    struct Case {
        const char* text;
        // A repeated key keeps the place of its first appearance and takes the last value, so in
        // the fifth text "a" still stands before "b". Keys that differ in case are different
        // members.
        const char* dump;
    } cases[] = {
        {" \t\r\n[ 1 , 2 ]\n", "[1,2]"},
        {"[true,false,null]", "[true,false,null]"},
        {"{ \"a\" : [ ] , \"b\" : { } }", "{\"a\":[],\"b\":{}}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {"{\"a\":1,\"b\":2,\"a\":{\"c\":3}}", "{\"a\":{\"c\":3},\"b\":2}"},
        {"{\"A\":1,\"a\":2}", "{\"A\":1,\"a\":2}"},
        {"{\"\":null}", "{\"\":null}"},
        {"[[[]],[{}]]", "[[[]],[{}]]"},
    };
    for (const auto& c : cases) {
        Json v;
        std::string error;
        ASSERT_TRUE(Json::Parse(c.text, v, &error)) << c.text << ": " << error;
        EXPECT_EQ(v.Dump(), c.dump) << c.text;
    }
    Json dup;
    ASSERT_TRUE(Json::Parse("{\"a\":1,\"a\":2}", dup));
    EXPECT_EQ(dup.Size(), 1u);
    EXPECT_EQ(dup.Get("a").AsInt64(), 2);
}

// Containers of every size read the same as ones built member by member,
// including keys repeated far apart.
TEST(JsonRead, ContainersOfAnySizeKeepOrderAndTakeTheLastValue) {
    struct Case {
        size_t members;
        std::vector<size_t> repeats;  // positions whose key names member 0 or 3 again
    } cases[] = {
        {1, {}}, {15, {}}, {16, {}}, {17, {}}, {40, {}}, {16, {15}}, {17, {16}}, {40, {5, 16, 17, 39}},
        {3000, {16, 17, 63, 64, 65, 1500, 2999}},
    };
    for (const auto& c : cases) {
        std::string text = "{";
        std::string list = "[";
        Json expected = Json::MakeObject();
        Json expectedList = Json::MakeArray();
        for (size_t i = 0; i < c.members; ++i) {
            bool repeat = std::find(c.repeats.begin(), c.repeats.end(), i) != c.repeats.end();
            // A repeat at an even position names k0 and one at an odd position k3. With 17 members
            // and a repeat at 16, the object ends with 16 keys, and k0 holds the value of position
            // 16.
            std::string key = repeat ? (i % 2 ? "k3" : "k0") : "k" + std::to_string(i);
            // The position is part of the value and also sets its length, so a value that lands
            // under the wrong key cannot go unnoticed.
            std::string value = "[" + std::to_string(i) + ",{\"n\":\"" + std::string(i, 'x') + "\"}]";
            // The inner parentheses make a std::string first; without them two plain character
            // pointers would be added, which does not compile.
            text += (i ? "," : "") + ("\"" + key + "\":" + value);
            list += (i ? "," : "") + value;
            Json v;
            ASSERT_TRUE(Json::Parse(value, v));
            // Assignment by key follows the rule the reader has to follow, first place and last
            // value, so this object serves as the reference.
            expected[key] = v;
            expectedList.PushBack(v);
        }
        text += "}";
        list += "]";
        Json object, array;
        ASSERT_TRUE(Json::Parse(text, object)) << text;
        ASSERT_TRUE(Json::Parse(list, array)) << list;
        EXPECT_EQ(object.Dump(), expected.Dump()) << c.members;
        EXPECT_EQ(array.Dump(), expectedList.Dump()) << c.members;
        // The two lists run in parallel: the value at an index belongs to the key at the same
        // index.
        EXPECT_EQ(object.keys.size(), object.values.size());
    }
}

// Every repeat among a very large object's keys is found, however far apart.
TEST(JsonRead, AnObjectOfTwoHundredThousandKeysKeepsEveryMemberOnce) {
    const size_t members = 200000;
    std::string text = "{";
    // 7919 shares no factor with 200000, so the products modulo 200000 run through all numbers
    // below it once: the names are distinct but not in order, starting 0, 7919, 15838.
    for (size_t i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i * 7919 % members) + "\":0";
    // Repeats four names, the first and last among them, with the value i + 1. Position 1 thus
    // changes from 0 to 2, while position 2, which is not repeated, must still hold 0.
    for (size_t i : {size_t{0}, size_t{1}, members / 2, members - 1})
        text += ",\"" + std::to_string(i * 7919 % members) + "\":" + std::to_string(i + 1);
    text += "}";
    Json object;
    std::string error;
    ASSERT_TRUE(Json::Parse(text, object, &error)) << error;
    // Four more members were written than are expected here, so a missed repeat shows as a larger
    // size.
    ASSERT_EQ(object.keys.size(), members);
    for (size_t i = 0; i < members; i += 997) EXPECT_EQ(object.keys[i], std::to_string(i * 7919 % members));
    EXPECT_EQ(object.values[1].AsInt64(), 2);
    EXPECT_EQ(object.values[members / 2].AsInt64(), static_cast<int64_t>(members / 2 + 1));
    EXPECT_EQ(object.values[members - 1].AsInt64(), static_cast<int64_t>(members));
    EXPECT_EQ(object.values[2].AsInt64(), 0);
}

// Member names chosen so that an unkeyed hash (the standard library's, as
// GCC's library computes it for 16 bytes) gives every one the same value:
// the second 8 bytes undo what the first did to the hash's state.
std::vector<std::string> KeysOfOneUnkeyedHash(size_t count) {
    constexpr uint64_t kMul = 0xc6a4a7935bd1e995ull;
    constexpr uint64_t kSeed = 0xc70f6907ull;
    uint64_t inverse = kMul;  // Newton's iteration for the inverse modulo 2^64
    // An odd number is its own inverse in the lowest 3 bits, and each round doubles the correct
    // bits: 3, 6, 12, 24, 48, 96. Five rounds therefore cover all 64.
    for (int i = 0; i < 5; ++i) inverse *= 2 - kMul * inverse;
    // Applying this twice gives the input back, because the shift is more than half of the 64
    // bits. That is why unmix can use the same function as mix.
    auto shiftMix = [](uint64_t v) { return v ^ (v >> 47); };
    auto mix = [&](uint64_t block) { return shiftMix(block * kMul) * kMul; };
    // Takes the steps of mix back in reverse order, with the inverse in place of kMul.
    auto unmix = [&](uint64_t mixed) { return shiftMix(mixed * inverse) * inverse; };
    const uint64_t start = kSeed ^ (16 * kMul);
    std::vector<std::string> keys;
    for (uint64_t i = 0; i < count; ++i) {
        // Differs for each i, which keeps the names distinct although their hashes agree.
        const uint64_t first = 0x4b45590000000000ull + i * 0x9e3779b1ull;
        const uint64_t state = (start ^ mix(first)) * kMul;
        // Chosen so that mix(second) equals state ^ 0x5a5a5a5a5a5a5a5a. Combining it with the
        // state by exclusive or then leaves that same constant, whatever the first block was.
        const uint64_t second = unmix(state ^ 0x5a5a5a5a5a5a5a5aull);
        std::string key(16, '\0');
        for (int b = 0; b < 8; ++b) {
            // The lowest byte goes first, the order in which a little-endian machine loads the
            // block back. The bytes are arbitrary, so the names must pass through Quoted before
            // they stand in a text.
            key[b] = static_cast<char>(first >> (8 * b));
            key[8 + b] = static_cast<char>(second >> (8 * b));
        }
        keys.push_back(key);
    }
    return keys;
}

std::string Quoted(const std::string& bytes) {
    std::string out = "\"";
    // Read as unsigned, because with a signed char the bytes from 0x80 up would be negative and
    // pass for control characters. They are written as they are, since the reader does not
    // validate them.
    for (unsigned char c : bytes) {
        if (c < 0x20 || c == '"' || c == '\\') {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// A text whose member names an outsider aimed at one hash value costs the
// index no more than ordinary names: a few slots per member, where an
// unkeyed hash would look at every earlier member for each new one.
TEST(JsonRead, MemberNamesAimedAtOneHashValueCostAFewSlotsEach) {
    const size_t members = 20000;
    const std::vector<std::string> keys = KeysOfOneUnkeyedHash(members);
#if defined(__GLIBCXX__) && UINTPTR_MAX == UINT64_MAX
    // The names do what they are meant to against the unkeyed hash.
    const size_t aimed = std::hash<std::string_view>()(keys[0]);
    // A sample of the names is enough here. The check is compiled only where the library and word
    // size are the ones the names were computed for.
    for (size_t i = 1; i < members; i += 1999) ASSERT_EQ(std::hash<std::string_view>()(keys[i]), aimed) << i;
#endif
    struct Case {
        const char* what;
        std::vector<std::string> names;
    } cases[2] = {{"aimed", keys}, {"ordinary", {}}};
    for (size_t i = 0; i < members; ++i) cases[1].names.push_back("key" + std::to_string(i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "{";
        for (size_t i = 0; i < members; ++i) text += (i ? "," : "") + Quoted(c.names[i]) + ":" + std::to_string(i);
        text += "," + Quoted(c.names[members / 3]) + ":-1}";  // a repeat takes the last value
        Json object;
        std::string error;
        ASSERT_TRUE(Json::Parse(text, object, &error)) << error;
        // The limit is 160,000 slots for 20,000 names. Comparing each name with all earlier ones
        // would take 20000 * 19999 / 2, almost 200 million.
        EXPECT_LE(JsonKeyIndexProbes(), 8 * members);
        ASSERT_EQ(object.keys.size(), members);
        // The last key is still the last ordinary name, so the repeat was not added as a new
        // member.
        EXPECT_EQ(std::string_view(object.keys[members - 1]), c.names[members - 1]);
        EXPECT_EQ(object.values[members / 3].AsInt64(), -1);
        // The neighbour keeps its own value, which shows that the repeat replaced just the member
        // it named.
        EXPECT_EQ(object.values[members / 3 + 1].AsInt64(), static_cast<int64_t>(members / 3 + 1));
    }
}

TEST(JsonRead, NestingLimit) {
    struct Case {
        std::string open, close, inner;
        // A value may have up to 64 containers around it. The 1 inside 64 arrays passes and inside
        // 65 fails; an empty array passes as the 65th level because only 64 surround it. Objects
        // count the same way.
        size_t levels;
        bool ok;
    } cases[] = {
        {"[", "]", "1", 64, true},
        {"[", "]", "1", 65, false},
        {"[", "]", "", 65, true},
        {"[", "]", "", 66, false},
        {"{\"k\":", "}", "1", 64, true},
        {"{\"k\":", "}", "1", 65, false},
        {"{\"k\":", "}", "{}", 64, true},
        {"{\"k\":", "}", "{}", 65, false},
    };
    for (const auto& c : cases) {
        std::string text = Repeat(c.open, c.levels) + c.inner + Repeat(c.close, c.levels);
        Json v;
        std::string error;
        EXPECT_EQ(Json::Parse(text, v, &error), c.ok) << c.open << " x" << c.levels << " " << c.inner;
        if (!c.ok) {
            EXPECT_EQ(error, "nesting too deep");
        }
    }
    // Far deeper input fails the same way, without exhausting the stack.
    std::string deep = Repeat("[", 1000000);
    Json v;
    std::string error;
    EXPECT_FALSE(Json::Parse(deep, v, &error));
    EXPECT_EQ(error, "nesting too deep");
}

TEST(JsonRead, ValueLimitCountsEveryValueButNoKey) {
    // The array itself is one value, so 999,999 elements make 1,000,000.
    auto zeros = [](size_t n) { return "[" + Repeat("0,", n - 1) + "0]"; };
    // If the key counted as a value, the third text would come to 1,000,001 and fail.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {zeros(999999), true},
        {zeros(1000000), false},
        // 1 + 999,997 + object + its value = 1,000,000: the key is not counted.
        {"[" + Repeat("0,", 999997) + "{\"k\":0}]", true},
        {"[" + Repeat("0,", 999998) + "{\"k\":0}]", false},
    };
    for (const auto& c : cases) {
        Json v;
        std::string error;
        EXPECT_EQ(Json::Parse(c.text, v, &error), c.ok) << c.text.size();
        if (!c.ok) {
            EXPECT_EQ(error, "too many values");
        }
    }
}

// What a sink was handed: its restarts ("r<names>") and elements
// ("<index>:<element>") in order.
class RecordingSink : public JsonElementSink {
public:
    // The path lists member names from the top-level object down to the array whose elements are
    // wanted.
    explicit RecordingSink(std::vector<std::string> path) : JsonElementSink(std::move(path)) {}
    // Called when a member on the path is met, before its elements arrive and whatever kind its
    // value has. The argument is the number of path names matched so far: for the path a, b it is
    // 1 at "a" and 2 at the "b" inside it.
    void Restart(size_t names) override { seen.push_back("r" + std::to_string(names)); }
    void Take(Json& element, size_t index) override {
        // The text has to be recorded before the element is moved away below.
        seen.push_back(std::to_string(index) + ":" + element.Dump());
        Json taken = std::move(element);  // a sink may keep what it takes
        kept.push_back(std::move(taken));
    }
    std::vector<std::string> seen;
    std::vector<Json> kept;
};

TEST(JsonRead, ASinkTakesTheElementsOfItsArrayAndTheRestReadsAsWithout) {
    struct Case {
        const char* text;
        std::vector<std::string> path;
        // An array at the end of the path reads as [] because its elements went to the sink. If
        // something else stands there, such as an object or a string, nothing is taken and it is
        // kept whole.
        const char* value;  // the value read with the sink
        // A second "r" with the same or a lower number means that what came from that part of the
        // path has been replaced. For {"a":{"b":[1],"b":[2,3]}} the sink gets 1, then r2, then 2
        // and 3 with the index starting at 0 again; it is up to the sink to drop the 1.
        std::vector<std::string> seen;
    } cases[] = {
        {R"({"a":{"b":[1,{"c":[2,"long text of many bytes"]},null],"d":3}})", {"a", "b"},
         R"({"a":{"b":[],"d":3}})", {"r1", "r2", "0:1", R"(1:{"c":[2,"long text of many bytes"]})", "2:null"}},
        {R"({"a":{"b":[]}})", {"a", "b"}, R"({"a":{"b":[]}})", {"r1", "r2"}},
        {R"({"a":{"b":{"x":[1]}}})", {"a", "b"}, R"({"a":{"b":{"x":[1]}}})", {"r1", "r2"}},
        {R"({"a":{"b":"text"}})", {"a", "b"}, R"({"a":{"b":"text"}})", {"r1", "r2"}},
        // A repeated member begins again; the value keeps the last one.
        {R"({"a":{"b":[1],"b":[2,3]}})", {"a", "b"}, R"({"a":{"b":[]}})", {"r1", "r2", "0:1", "r2", "0:2", "1:3"}},
        {R"({"a":{"b":[1]},"a":{"c":0}})", {"a", "b"}, R"({"a":{"c":0}})", {"r1", "r2", "0:1", "r1"}},
        {R"({"a":{"b":[1]},"a":[{"b":[2]}]})", {"a", "b"}, R"({"a":[{"b":[2]}]})", {"r1", "r2", "0:1", "r1"}},
        // Only the path from the top leads there; a large object too.
        {R"({"x":{"a":{"b":[1]}},"b":[2],"a":[{"b":[3]}]})", {"a", "b"}, R"({"x":{"a":{"b":[1]}},"b":[2],"a":[{"b":[3]}]})",
         {"r1"}},
        {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,)"
         R"("k13":13,"k14":14,"k15":15,"k16":16,"a":{"b":[[1,2],{}]}})",
         {"a", "b"},
         R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,)"
         R"("k13":13,"k14":14,"k15":15,"k16":16,"a":{"b":[]}})",
         {"r1", "r2", "0:[1,2]", "1:{}"}},
        {R"([{"a":{"b":[1]}}])", {"a", "b"}, R"([{"a":{"b":[1]}}])", {}},
        {R"({"b":[true]})", {"b"}, R"({"b":[]})", {"r1", "0:true"}},
    };
    for (const Case& c : cases) {
        RecordingSink sink(c.path);
        Json value;
        std::string error;
        ASSERT_TRUE(Json::Parse(c.text, value, &error, &sink)) << c.text << ": " << error;
        EXPECT_EQ(value.Dump(), c.value) << c.text;
        EXPECT_EQ(sink.seen, c.seen) << c.text;
        // The elements taken outlive the read and its memory.
        std::string kept;
        // Dumps the kept elements only after Parse has returned, so one that still pointed into
        // the reader's own memory would be caught.
        for (const Json& element : sink.kept) kept += element.Dump();
        std::string expected;
        // Cuts at the first colon, which ends the index; the element's own text may contain more
        // of them.
        for (const std::string& seen : c.seen)
            if (seen[0] != 'r') expected += seen.substr(seen.find(':') + 1);
        EXPECT_EQ(kept, expected) << c.text;
    }
}

TEST(JsonRead, ASinkLeavesEveryFailureAndLimitAsWithout) {
    // The object, the array and its elements: a million values, then one more.
    const std::string many = R"({"a":[)" + Repeat("0,", 999997) + "0]}";
    // One element more gives 1,000,001 values, so elements handed to the sink still count although
    // they are not in the result.
    const std::string tooMany = R"({"a":[)" + Repeat("0,", 999998) + "0]}";
    // The object, the array "a" and 62 of the 63 inner arrays surround the innermost one, 64 in
    // all and just allowed. The next text has one level more.
    const std::string deep = R"({"a":[)" + Repeat("[", 63) + Repeat("]", 63) + "]}";
    const std::string tooDeep = R"({"a":[)" + Repeat("[", 64) + Repeat("]", 64) + "]}";
    const std::string texts[] = {
        R"({"a":[1,2)", R"({"a":[1,2,]})", R"({"a":[1 2]})", R"({"a":[{"b":}]})", R"({"a":[1]} x)",
        R"({"a":[1],})", R"({"a":["\x"]})", many, tooMany, deep, tooDeep,
    };
    for (const std::string& text : texts) {
        Json without, with = Json::MakeArray();
        // The target starts as [7], so that a failed read with a sink can be seen to leave it
        // alone as well.
        with.PushBack(Json(7));
        std::string errorWithout = "none", errorWith = "none";
        const bool read = Json::Parse(text, without, &errorWithout);
        RecordingSink sink({"a"});
        // Only the start of the text goes into the message, since the longest ones have about two
        // million characters.
        EXPECT_EQ(Json::Parse(text, with, &errorWith, &sink), read) << text.substr(0, 40);
        EXPECT_EQ(errorWith, errorWithout) << text.substr(0, 40);
        if (!read) {
            EXPECT_EQ(with.Dump(), "[7]") << text.substr(0, 40);
        }
    }
}

}  // namespace
