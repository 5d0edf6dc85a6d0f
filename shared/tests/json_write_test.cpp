/*
 * Pins down the exact text that values are written as, compact and pretty. Values are set up by
 * hand, built through Json's own calls or parsed, then dumped and compared with literal text, with
 * snprintf's output or with a second dump. The last tests drive a JsonWriter directly and hold it
 * to the text Dump gives for the same values, so the two ways of writing can't drift apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "shared/json.h"

namespace {

// A number as the reader or arithmetic leaves it: no exact integer form.
Json Double(double d) {
    Json j;
    // The fields are set one by one so that only doubleValue carries the number; the integer side
    // stays as a default Json has it.
    j.kind = Json::Number;
    j.doubleValue = d;
    return j;
}

Json Text(const std::string& bytes) {
    Json j;
    j.kind = Json::String;
    j.stringValue = bytes;
    return j;
}

// Whole doubles are written without a point or exponent up to 1e16, and from 1e17 on in exponent
// form. Negative zero loses its sign. JSON has no form for NaN or the infinities, so they become
// null.
TEST(JsonWrite, Numbers) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        Json value;
        const char* text;
    } cases[] = {
        {Json(0), "0"},
        {Json(-17), "-17"},
        {Json(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Double(3.0), "3"},
        {Double(-0.0), "0"},
        {Double(-42.0), "-42"},
        {Double(999999999999999.0), "999999999999999"},
        {Double(1e15), "1000000000000000"},
        {Double(-1e15), "-1000000000000000"},
        {Double(1e16), "10000000000000000"},
        {Double(1e17), "1e+17"},
        {Double(0.1), "0.10000000000000001"},
        {Double(-2.5), "-2.5"},
        {Double(1e-7), "9.9999999999999995e-08"},
        {Double(123456.789), "123456.789"},
        {Double(9223372036854775808.0), "9.2233720368547758e+18"},
        {Double(1.7976931348623157e308), "1.7976931348623157e+308"},
        {Double(4.9406564584124654e-324), "4.9406564584124654e-324"},
        {Double(std::nan("")), "null"},
        {Double(kInf), "null"},
        {Double(-kInf), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.Dump(), c.text);
        // A lone number has nothing to indent, so the pretty form must be the same text.
        EXPECT_EQ(c.value.Dump(true), c.text);
    }
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"\x01", "\"\\u0001\""},
        {"\f", "\"\\u000c\""},
        {"\b", "\"\\u0008\""},
        {"\x1f", "\"\\u001f\""},
        {std::string(1, '\0'), "\"\\u0000\""},
        {"\"\\\n\r\t", "\"\\\"\\\\\\n\\r\\t\""},
        {"a/b", "\"a/b\""},
        {"\x7F", "\"\x7F\""},
        {"\xC3", "\"\xC3\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
        {"C:\\Program Files\\App\\app.exe", "\"C:\\\\Program Files\\\\App\\\\app.exe\""},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(c.bytes).Dump(), c.text);
}

// Fractions are written as printf's "%.17g" writes them, whichever way the
// writer finds the digits: halves and eighths, the edge of the plain
// notation at 1e-4, exactly 17 and 18 significant digits, and a spread of
// odd numerators over powers of two.
TEST(JsonWrite, FractionsAsPrintfWritesThem) {
    // The plain notation ends between two neighbours in this list: 2^-13 is 0.0001220703125 and
    // stays plain, while 2^-14 lies below 1e-4 and becomes 6.103515625e-05.
    std::vector<double> values = {
        0.5,         -0.5,       0.125,      1234.625,  -1234.625,   0.0625,
        0.0001220703125,       -0.0001220703125,       6.103515625e-05,
        4503599627370496.5,    -4503599627370496.5,    2251799813685248.25,
        0.1,         0.2,        0.3,        1.1,       2.675,       1e-4,
        99999999999999.5,      999999999999999.5,      1e15 + 0.5,  123456789.01171875,
        5.9604644775390625e-08, 0.00048828125,         0.000244140625,
    };
    // A fixed seed makes each run test the same numbers, so a failure can be repeated. The
    // multiplication below wraps modulo 2^64, which is well defined for unsigned types.
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Shifting by 11 leaves 53 bits, which a double holds exactly. Setting the lowest bit
        // makes the numerator odd, so dividing by 2^k leaves exactly k binary places: 5 over 2^3
        // is 0.625.
        const double numerator = static_cast<double>((seed >> 11) | 1);
        const int shift = static_cast<int>(seed % 70);
        // The two shifts add up to between 0 and 81, which spreads the values from large whole
        // numbers down to tiny fractions.
        values.push_back((i % 2 ? -1 : 1) * std::ldexp(numerator, -shift - static_cast<int>(i % 13)));
        // Here the numerator has at most 24 bits and the shift is at most 29, giving fractions
        // with far fewer digits than the line above.
        values.push_back(std::ldexp(static_cast<double>((seed >> 40) | 1), -static_cast<int>(seed % 30)));
    }
    for (double d : values) {
        char expected[64];
        // The 1e15 bound keeps the cast within long long. Larger whole values in this list stay
        // below 1e17, so "%.17g" still prints them as plain digits.
        if (d == std::floor(d) && std::fabs(d) < 1e15)
            std::snprintf(expected, sizeof expected, "%lld", static_cast<long long>(d));
        else
            std::snprintf(expected, sizeof expected, "%.17g", d);
        EXPECT_EQ(Double(d).Dump(), expected);
    }
}

// Escapes that fall anywhere in long texts, so the output grows mid-string.
TEST(JsonWrite, LongTextsWithEscapes) {
    for (size_t length : {1u, 15u, 16u, 17u, 255u, 256u, 4097u, 100000u}) {
        // With 1, every byte turns into six characters, so 100000 bytes become 600002 with the
        // quotes. With 3 and 64, runs of plain letters lie between the escapes.
        for (int every : {1, 3, 64}) {
            std::string bytes, text = "\"";
            for (size_t i = 0; i < length; ++i) {
                if (i % static_cast<size_t>(every) == 0) {
                    bytes.push_back('\x02');
                    text += "\\u0002";
                } else {
                    bytes.push_back(static_cast<char>('a' + i % 26));
                    text.push_back(static_cast<char>('a' + i % 26));
                }
            }
            text += "\"";
            Json list = Json::MakeArray();
            list.PushBack(Text(bytes));
            // The second copy starts at another offset in the output, so its escapes meet the
            // growing buffer at different places.
            list.PushBack(Text(bytes));
            EXPECT_EQ(Text(bytes).Dump(), text) << length << " " << every;
            EXPECT_EQ(list.Dump(), "[" + text + "," + text + "]") << length << " " << every;
        }
    }
}

TEST(JsonWrite, PrettyAndCompactForms) {
    Json nested = Json::MakeObject();
    // Indexing an absent key adds the member, and the first PushBack makes it an array; no
    // MakeArray is needed.
    nested["a"].PushBack(Json(1));
    nested["a"].PushBack(Json(2));

    Json empties = Json::MakeObject();
    empties["list"] = Json::MakeArray();
    empties["map"] = Json::MakeObject();
    empties["s"] = "x";

    Json records = Json::MakeArray();
    Json rec = Json::MakeObject();
    rec["on"] = true;
    rec["n"] = Json();
    records.PushBack(rec);
    // An empty array after a filled object shows that an empty container stays on one line at any
    // depth, while a filled one puts each item on its own line, two spaces further in.
    records.PushBack(Json::MakeArray());

    struct Case {
        Json value;
        const char* compact;
        const char* pretty;
    } cases[] = {
        {Json::MakeArray(), "[]", "[]"},
        {Json::MakeObject(), "{}", "{}"},
        {Json(), "null", "null"},
        {Json(true), "true", "true"},
        {Json(false), "false", "false"},
        {nested, "{\"a\":[1,2]}", "{\n  \"a\": [\n    1,\n    2\n  ]\n}"},
        {empties, "{\"list\":[],\"map\":{},\"s\":\"x\"}", "{\n  \"list\": [],\n  \"map\": {},\n  \"s\": \"x\"\n}"},
        {records, "[{\"on\":true,\"n\":null},[]]", "[\n  {\n    \"on\": true,\n    \"n\": null\n  },\n  []\n]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.Dump(), c.compact);
        EXPECT_EQ(c.value.Dump(true), c.pretty);
    }
}

// The text is already in the writer's own compact form, down to its 17-digit fractions, so the
// final comparison can be exact. The value of "added" must keep its integer form through the read:
// as a double of that size it would come out with an exponent.
TEST(JsonWrite, WhatIsWrittenReadsBackTheSame) {
    const char* text =
        "{\"applications\":[{\"path\":\"C:\\\\Windows\\\\notepad.exe\",\"action\":\"allow\",\"added\":"
        "133500000000000000,\"sha256\":[\"ab\",\"cd\"]}],\"ratio\":0.30000000000000004,\"big\":1.0000000000000001e+300,"
        "\"tiny\":-4.9406564584124654e-324,\"text\":\"\\u0001\\\"\xC3\xA9\\n\",\"nothing\":null,\"yes\":true}";
    Json first;
    std::string error;
    ASSERT_TRUE(Json::Parse(text, first, &error)) << error;
    for (bool pretty : {false, true}) {
        Json second;
        ASSERT_TRUE(Json::Parse(first.Dump(pretty), second, &error)) << error;
        // Pretty text must read back to the same value as compact text, so both dumps are compared
        // whichever form was parsed.
        EXPECT_EQ(second.Dump(), first.Dump());
        EXPECT_EQ(second.Dump(true), first.Dump(true));
    }
    EXPECT_EQ(first.Dump(), text);
}

}  // namespace

namespace {

// What a writer makes of a value: the same calls as walking it.
void WriteValue(const Json& v, JsonWriter& w) {
    // Walks depth first, giving each key just before its value and closing a container only after
    // its last child. The order of calls alone tells the writer where separators and indentation
    // go.
    switch (v.kind) {
    case Json::Bool:
        w.Bool(v.boolValue);
        return;
    case Json::Number:
        // Only the integer is passed on, so the texts fed to this walk must hold whole numbers,
        // not fractions.
        w.Int(v.intValue);
        return;
    case Json::String:
        w.String(std::string_view(v.stringValue));
        return;
    case Json::Array:
        w.BeginArray();
        for (const Json& e : v.elements) WriteValue(e, w);
        w.EndArray();
        return;
    case Json::Object:
        w.BeginObject();
        for (size_t i = 0; i < v.keys.size(); ++i) {
            w.Key(std::string_view(v.keys[i]));
            WriteValue(v.values[i], w);
        }
        w.EndObject();
        return;
    // Nothing is written for a null, so those texts must hold none either.
    default:
        return;
    }
}

// Counts the value itself and everything below it, but not keys: {"a":[1,2]} gives 4, for the
// object, the array and two numbers.
size_t CountOf(const Json& v) {
    size_t n = 1;
    for (const Json& e : v.elements) n += CountOf(e);
    for (const Json& e : v.values) n += CountOf(e);
    return n;
}

}  // namespace

// Records written value by value come out as the Json holding the same
// values dumps, compact and pretty: separators, indentation, empty
// containers at any depth, escapes; and the writer counts values as the
// reader does.
TEST(JsonWrite, AWriterWritesWhatDumpWrites) {
    const char* const cases[] = {
        "{}",
        "[]",
        "\"a\\\"b\\\\c\\u0001\\n\"",
        "-9223372036854775808",
        "[true,false,0,-1,\"\",[],{},[[]],[{}],{\"a\":{}}]",
        "{\"a\":[],\"b\":[1],\"c\":{\"d\":[{\"e\":{\"f\":[[],[2]]}}]},\"\":\"\\u00e9\\ud83d\\ude00\"}",
        "[{\"x\":1,\"y\":[\"p\",\"q\"]},{\"x\":2,\"y\":[]},{}]",
    };
    for (const char* text : cases) {
        Json value;
        ASSERT_TRUE(Json::Parse(text, value, nullptr)) << text;
        for (bool pretty : {false, true}) {
            // The old content must be gone from the result, which shows that the writer replaces
            // the string instead of appending to it.
            std::string written = "left over";
            JsonWriter w(written, pretty);
            WriteValue(value, w);
            w.Finish();
            EXPECT_EQ(written, value.Dump(pretty)) << text << (pretty ? " pretty" : " compact");
            EXPECT_EQ(w.Values(), CountOf(value)) << text;
        }
    }
}

// Wide texts go in as Json's own conversion takes them: lone surrogates and
// all.
TEST(JsonWrite, AWriterConvertsWideTextsAsJsonDoes) {
    // The explicit length of 10 keeps the zero in the middle; the last text takes three UTF-8
    // bytes per character, 15000 in all.
    const std::wstring texts[] = {L"", L"C:\\Program Files\\a.exe", L"\u00e9\u4e2d\U0001F600",
                                  std::wstring(1, L'\xD800') + L"x", std::wstring(1, L'\xDC00'),
                                  std::wstring(L"nul\0inside", 10), std::wstring(5000, L'\u4e2d')};
    for (const std::wstring& text : texts) {
        std::string written;
        JsonWriter w(written, false);
        w.BeginArray();
        w.String(text);
        // A pointer carries no length, so the text with the inner zero ends at "nul" here, while
        // the line above passes all ten characters.
        w.String(text.c_str());
        w.EndArray();
        w.Finish();
        Json expected = Json::MakeArray();
        expected.PushBack(Json(text));
        expected.PushBack(Json(text.c_str()));
        EXPECT_EQ(written, expected.Dump());
    }
}
