#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/win.h"

namespace {

TEST(GuidTest, StringFormIsRegistryFormInUpperCase) {
    struct Case {
        GUID guid;
        const wchar_t* text;
    } cases[] = {
        {{0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}},
         L"{6B2A1F30-7C4E-4D8A-9F13-2E5B8C71A0D4}"},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, L"{00000000-0000-0000-0000-000000000000}"},
        {{0xabcdef01, 0xa, 0xb, {1, 2, 3, 4, 5, 6, 7, 0xff}}, L"{ABCDEF01-000A-000B-0102-0304050607FF}"},
    };
    for (const auto& c : cases) {
        wchar_t buffer[39];
        EXPECT_EQ(StringFromGUID2(c.guid, buffer, 39), 39);
        EXPECT_EQ(std::wstring(buffer), c.text);
    }
    wchar_t small[38];
    EXPECT_EQ(StringFromGUID2(cases[0].guid, small, 38), 0);
}

TEST(GuidTest, NewGuidsAreRandomVersion4) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 200; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        wchar_t text[39];
        StringFromGUID2(g, text, 39);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

}  // namespace
