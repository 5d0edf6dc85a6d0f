// The text of a value: kept inline up to its inline room, in a block beyond
// it, and alike to its users either way.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/json.h"

namespace {

constexpr size_t kInline = JsonString::kInline;

// Bytes of length n, a zero byte among them when there is room for one.
std::string Bytes(size_t n, char fill = 'a') {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(fill + i % 26));
    if (n > 2) s[n / 2] = '\0';
    return s;
}

void ExpectText(const JsonString& s, const std::string& want) {
    ASSERT_EQ(s.size(), want.size());
    EXPECT_EQ(s.empty(), want.empty());
    EXPECT_EQ(std::string_view(s), want);
    EXPECT_EQ(std::string(s), want);
    EXPECT_EQ(s.c_str()[s.size()], '\0');  // terminated in either form
}

const size_t kSizes[] = {0, 1, kInline - 1, kInline, kInline + 1, kInline + 2, 64, 1000};

TEST(JsonString, EverySizeAroundTheInlineRoomKeepsItsBytes) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const std::string want = Bytes(n);
        JsonString s(want);
        ExpectText(s, want);

        JsonString copy = s;
        ExpectText(copy, want);
        if (n) {
            copy[n - 1] = '#';  // the copy is apart
            ExpectText(s, want);
        }

        JsonString moved = std::move(copy);
        EXPECT_TRUE(copy.empty());
        JsonString assigned;
        assigned = moved;
        EXPECT_EQ(assigned, moved);
        assigned = std::move(moved);
        EXPECT_TRUE(moved.empty());
        moved = "again";  // a moved-from text takes a new one
        EXPECT_EQ(moved, "again");

        // Replacing a text of each form by one of each form.
        for (size_t m : kSizes) {
            JsonString t(want);
            t = std::string_view(Bytes(m, 'k'));
            ExpectText(t, Bytes(m, 'k'));
        }
        s.clear();
        ExpectText(s, "");
    }
}

// Appending across the inline room, including a text to itself.
TEST(JsonString, AppendingCrossesTheInlineRoom) {
    struct Case {
        size_t have, add;
    } cases[] = {{0, 0}, {0, kInline}, {kInline - 1, 1}, {kInline, 1}, {kInline - 1, 2}, {1, 40}, {40, 1}};
    for (const auto& c : cases) {
        const std::string a = Bytes(c.have), b = Bytes(c.add, 'm');
        JsonString s(a);
        s.append(b);
        ExpectText(s, a + b);
        s += 'x';
        s.push_back('y');
        ExpectText(s, a + b + "xy");
        s.append(s);  // its own text
        ExpectText(s, (a + b + "xy") + (a + b + "xy"));
        JsonString t(a);
        t.assign(t.data() + (c.have ? 1 : 0), c.have ? c.have - 1 : 0);  // a part of itself
        ExpectText(t, c.have ? a.substr(1) : "");
    }
}

TEST(JsonString, ComparesAndJoinsWithOtherStrings) {
    const std::string longText = "a text beyond any inline room";
    for (const std::string& text : {std::string("ping"), longText}) {
        const JsonString s(text);
        EXPECT_TRUE(s == text);
        EXPECT_TRUE(text == s);
        EXPECT_TRUE(s == std::string_view(text));
        EXPECT_TRUE(s == text.c_str());
        EXPECT_TRUE(text.c_str() == s);
        EXPECT_TRUE(s != "pong");
        EXPECT_TRUE(s == JsonString(text));
        EXPECT_FALSE(s == JsonString(text + '\0'));  // a zero byte counts
        EXPECT_TRUE(s < JsonString(text + "z"));
        EXPECT_TRUE(s < "q");
        EXPECT_EQ("<" + s + ">", "<" + text + ">");
        EXPECT_EQ(std::string("<") + s, "<" + text);
        EXPECT_EQ(s + std::string(">"), text + ">");
        EXPECT_EQ(s + s, text + text);
        EXPECT_EQ(s.find('i'), text.find('i'));
        EXPECT_EQ(s.find("no such"), std::string::npos);
        EXPECT_EQ(s.rfind(text.substr(0, 2), 0), 0u);
        EXPECT_TRUE(s.starts_with(text.substr(0, 3)));
        EXPECT_EQ(s.substr(1, 2), text.substr(1, 2));
        const bool isString = true;
        const std::string chosen = isString ? s : std::string();
        EXPECT_EQ(chosen, text);
        std::ostringstream out;
        out << s;
        EXPECT_EQ(out.str(), text);
    }
}

// Strings read from text, with and without escapes, on both sides of the
// inline room, as values and as keys.
TEST(JsonString, ReadStringsOnBothSidesOfTheInlineRoom) {
    for (size_t n : kSizes) {
        SCOPED_TRACE(n);
        const std::string plain(n, 'p');
        // A zero byte by escape, then enough to make n bytes.
        const std::string escapedText = n ? "\\u0000" + std::string(n - 1, 'e') : "";
        const std::string escaped = n ? std::string(1, '\0') + std::string(n - 1, 'e') : "";
        for (const auto& [text, bytes] : {std::pair{plain, plain}, std::pair{escapedText, escaped}}) {
            Json value;
            const std::string doc = "{\"" + text + "\":[\"" + text + "\",\"" + text + "\"]}";
            ASSERT_TRUE(Json::Parse(doc, value));
            ASSERT_EQ(value.keys.size(), 1u);
            ExpectText(value.keys[0], bytes);
            ExpectText(value.values[0].elements[0].stringValue, bytes);
            ExpectText(value.values[0].elements[1].stringValue, bytes);
            EXPECT_EQ(value.Dump(), doc);
            Json again;
            ASSERT_TRUE(Json::Parse(value.Dump(), again));
            EXPECT_EQ(again.Dump(), value.Dump());
            EXPECT_TRUE(again.Has(bytes));
        }
    }
}

}  // namespace
