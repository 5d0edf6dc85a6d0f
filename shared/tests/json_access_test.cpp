/*
 * Tests Json values in memory, without reading any text: building them, asking them for a type,
 * looking up members, and changing, copying and moving them. A Json carries a kind and public
 * fields for the content of each kind, and the tests require that fields foreign to the current
 * kind are empty, also after a value has switched kinds. Reading with the wrong type yields a
 * default instead of a failure, and a missed lookup yields one shared null, which the tests
 * recognise by its address.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "shared/json.h"

namespace {

// Sets the fields by hand so that hasInt stays false: the value is known only as a double, and
// fractions, infinities and NaN can reach the accessors.
Json Double(double d) {
    Json j;
    j.kind = Json::Number;
    j.doubleValue = d;
    return j;
}

Json Array12() {
    Json a = Json::MakeArray();
    a.PushBack(Json(1));
    a.PushBack(Json(2));
    return a;
}

// Every field that does not belong to the kind is cleared.
void ExpectOnly(const Json& j, uint32_t kind) {
    EXPECT_EQ(j.kind, kind);
    // The fields of the kind itself are skipped, so a caller that cares about the content checks
    // it separately.
    if (kind != Json::Bool) {
        EXPECT_FALSE(j.boolValue);
    }
    if (kind != Json::Number) {
        EXPECT_FALSE(j.hasInt);
        EXPECT_EQ(j.intValue, 0);
        EXPECT_EQ(j.doubleValue, 0.0);
    }
    if (kind != Json::String) {
        EXPECT_TRUE(j.stringValue.empty());
    }
    if (kind != Json::Array) {
        EXPECT_TRUE(j.elements.empty());
    }
    if (kind != Json::Object) {
        EXPECT_TRUE(j.keys.empty());
        EXPECT_TRUE(j.values.empty());
    }
}

TEST(JsonAccess, Construction) {
    ExpectOnly(Json(), Json::Null);
    ExpectOnly(Json(true), Json::Bool);
    EXPECT_TRUE(Json(true).boolValue);
    ExpectOnly(Json(-5), Json::Number);
    EXPECT_TRUE(Json(-5).hasInt);
    EXPECT_EQ(Json(-5).doubleValue, -5.0);
    // A power of two this large converts to double exactly, so both number fields can be compared
    // for equality.
    const int64_t big = int64_t{1} << 60;
    EXPECT_EQ(Json(big).intValue, big);
    EXPECT_EQ(Json(big).doubleValue, static_cast<double>(big));
    ExpectOnly(Json("x"), Json::String);
    // A null pointer gives an empty string, not a Null value. The cast picks the narrow overload,
    // since a bare nullptr would fit the wide one as well.
    ExpectOnly(Json(static_cast<const char*>(nullptr)), Json::String);
    ExpectOnly(Json::MakeArray(), Json::Array);
    ExpectOnly(Json::MakeObject(), Json::Object);

    // Narrow text is stored byte for byte, while wide text becomes UTF-8: U+00E9 turns into the
    // two bytes C3 A9.
    struct Case {
        Json value;
        std::string bytes;
    } strings[] = {
        {Json("caf\xC3\xA9"), "caf\xC3\xA9"},
        {Json(static_cast<const char*>(nullptr)), ""},
        {Json(L"caf\u00E9"), "caf\xC3\xA9"},
        {Json(L"x\U0001F600"), "x\xF0\x9F\x98\x80"},
        {Json(static_cast<const wchar_t*>(nullptr)), ""},
    };
    for (const auto& c : strings) {
        EXPECT_EQ(c.value.kind, Json::String);
        EXPECT_EQ(c.value.stringValue, c.bytes);
    }
}

TEST(JsonAccess, ReadingAccessors) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        Json value;
        // There is no truthiness: the number 1 and the string "true" both read as false.
        bool asBool;
        // A double is cut towards zero, 2.9 to 2 and -2.9 to -2, and clamped to the int64 limits,
        // so 1e30 gives kMax. NaN gives 0 and not the default, which is kept for values that are
        // no number.
        int64_t asInt;  // with default -1
        // Stricter than AsInt64: 3.0 counts and 2.9 does not. Whole doubles near the int64 limits
        // are refused too: 9.1e18 passes but 9.2e18 does not, although it still converts.
        bool isInteger;
        size_t size;
    } cases[] = {
        {Json(), false, -1, false, 0},
        {Json(true), true, -1, false, 0},
        {Json(false), false, -1, false, 0},
        {Json(1), false, 1, true, 0},
        {Json(kMax), false, kMax, true, 0},
        {Json("true"), false, -1, false, 0},
        {Double(3.0), false, 3, true, 0},
        {Double(2.9), false, 2, false, 0},
        {Double(-2.9), false, -2, false, 0},
        {Double(9.1e18), false, 9100000000000000000, true, 0},
        {Double(9.2e18), false, 9200000000000000000, false, 0},
        {Double(-9.2e18), false, -9200000000000000000, false, 0},
        {Double(9223372036854775808.0), false, kMax, false, 0},
        {Double(1e30), false, kMax, false, 0},
        {Double(-1e30), false, kMin, false, 0},
        {Double(kInf), false, kMax, false, 0},
        {Double(-kInf), false, kMin, false, 0},
        {Double(std::nan("")), false, 0, false, 0},
        {Array12(), false, -1, false, 2},
        {Json::MakeObject(), false, -1, false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.value.AsBool(), c.asBool) << i;
        EXPECT_EQ(c.value.AsInt64(-1), c.asInt) << i;
        EXPECT_EQ(c.value.IsInteger(), c.isInteger) << i;
        EXPECT_EQ(c.value.Size(), c.size) << i;
        // Strings answer with their own text and are checked after the loop, where an empty one
        // must give "" and not the default.
        if (c.value.kind != Json::String) {
            EXPECT_EQ(c.value.AsWString(L"def"), L"def") << i;
        }
    }
    EXPECT_EQ(Json("caf\xC3\xA9").AsWString(L"def"), L"caf\u00E9");
    EXPECT_EQ(Json("").AsWString(L"def"), L"");
    EXPECT_EQ(Json().AsInt64(), 0);
}

TEST(JsonAccess, LookupsMissWithTheSharedNull) {
    Json obj = Json::MakeObject();
    obj["a"] = 1;
    // The explicit length keeps the zero byte inside the key. A lookup that stopped there would
    // find this member under "k", which has to miss.
    obj[std::string_view("k\0z", 3)] = 2;
    Json arr = Array12();
    const Json& null1 = arr.Get("a");
    struct Case {
        // These point into obj and arr, so neither may change before the loop is done. The last
        // entry asks a temporary that is gone by then; its pointer stays usable because a miss
        // refers to the shared null and not to the value asked.
        const Json* hit;
        bool expectNull;
    } cases[] = {
        {&arr.Get("a"), true},            // no object
        {&arr.At(5), true},               // out of range
        {&arr.At(2), true},
        {&obj.At(0), true},               // no array
        {&obj.Get("A"), true},            // byte-exact
        {&obj.Get("k"), true},
        {&obj.Get("a"), false},
        {&obj.Get(std::string_view("k\0z", 3)), false},
        {&arr.At(1), false},
        {&Json(5).Get("a"), true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].hit == &null1, cases[i].expectNull) << i;
        if (cases[i].expectNull) {
            EXPECT_EQ(cases[i].hit->kind, Json::Null) << i;
        }
    }
    EXPECT_TRUE(obj.Has("a"));
    EXPECT_FALSE(obj.Has("A"));
    EXPECT_FALSE(obj.Has("k"));
    EXPECT_FALSE(arr.Has("a"));
    EXPECT_EQ(arr.At(1).AsInt64(), 2);
}

TEST(JsonAccess, ChangingReplacesOtherKinds) {
    Json n(42);
    // Indexing alone is enough to turn the number into an object and to create the member, with
    // null as its value.
    n["x"];
    EXPECT_EQ(n.Dump(), "{\"x\":null}");
    EXPECT_FALSE(n.hasInt);
    EXPECT_EQ(n.doubleValue, 0.0);

    Json a = Array12();
    a["k"] = "v";
    EXPECT_EQ(a.Dump(), "{\"k\":\"v\"}");
    EXPECT_TRUE(a.elements.empty());

    Json o = Json::MakeObject();
    o["b"] = 1;
    o["a"] = 2;
    o["b"] = 3;  // keeps its first position
    EXPECT_EQ(o.Dump(), "{\"b\":3,\"a\":2}");
    // The reverse switch: appending drops all members and starts an array with the new element.
    o.PushBack(Json("x"));
    EXPECT_EQ(o.Dump(), "[\"x\"]");
    EXPECT_TRUE(o.keys.empty());

    Json s("text");
    s.PushBack(Json());
    EXPECT_EQ(s.Dump(), "[null]");
    EXPECT_TRUE(s.stringValue.empty());

    Json named("key");
    named[named.stringValue] = 1;  // the key lives in what is dropped
    EXPECT_EQ(named.Dump(), "{\"key\":1}");

    Json self = Array12();
    self.PushBack(self);  // the copy is taken before the append
    EXPECT_EQ(self.Dump(), "[1,2,[1,2]]");
}

TEST(JsonAccess, CopiesAreDeep) {
    Json original = Json::MakeObject();
    original["list"] = Array12();
    Json copy = original;
    // One change lengthens the nested list and the next replaces an element, so a list shared
    // between the copies would show in the original either way.
    copy["list"].PushBack(Json(3));
    copy["list"].elements[0] = "changed";
    EXPECT_EQ(original.Dump(), "{\"list\":[1,2]}");
    EXPECT_EQ(copy.Dump(), "{\"list\":[\"changed\",2,3]}");
    Json moved = std::move(copy);
    EXPECT_EQ(moved.Dump(), "{\"list\":[\"changed\",2,3]}");
}

TEST(JsonAccess, ErrorReply) {
    struct Case {
        std::wstring text;
        const char* compact;
    } cases[] = {
        {L"not allowed", "{\"ok\":false,\"error\":\"not allowed\"}"},
        {L"say \"hi\" caf\u00E9", "{\"ok\":false,\"error\":\"say \\\"hi\\\" caf\xC3\xA9\"}"},
        {L"", "{\"ok\":false,\"error\":\"\"}"},
    };
    for (const auto& c : cases) {
        Json reply = ErrorReply(c.text);
        // An assertion that stops the test, because the next lines index keys without a check of
        // their own.
        ASSERT_EQ(reply.Size(), 2u);
        EXPECT_EQ(reply.keys[0], "ok");
        EXPECT_EQ(reply.keys[1], "error");
        EXPECT_EQ(reply.Dump(), c.compact);
        // The wide text went to UTF-8 and has to come back unchanged.
        EXPECT_EQ(reply.Get("error").AsWString(), c.text);
    }
}

}  // namespace
