// The resolution key: equal texts give equal keys however they were handed
// over, any difference gives another key, and the text is written out when
// asked for.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "service/engine/resolution_key.h"

namespace {

ResolutionKey KeyOf(const std::vector<std::wstring>& pieces) {
    ResolutionKey key;
    for (const std::wstring& piece : pieces) key += piece;
    return key;
}

TEST(ResolutionKeyTest, EqualOnlyForEqualTexts) {
    // Long enough to fill several of the chunks the key digests at a time.
    std::wstring lots;
    for (int i = 0; i < 3000; ++i) lots += L"C:\\Apps\\F" + std::to_wstring(i) + L"\\app.exe|1||;";
    std::wstring lastChanged = lots;
    lastChanged.back() = L':';
    std::wstring firstChanged = lots;
    firstChanged.front() = L'D';
    const std::wstring astral = L"C:\\Apps\\\U0001F600.exe|0||;";

    struct Case {
        const char* what;
        std::vector<std::wstring> a, b;
        bool equal;
    } cases[] = {
        {"nothing and an empty piece", {}, {L""}, true},
        {"the same text cut elsewhere", {L"ab", L"c;"}, {L"a", L"bc;"}, true},
        {"a long text whole and in pieces", {lots}, {lots.substr(0, 20000), lots.substr(20000, 7), lots.substr(20007)},
         true},
        {"a long text and one more character", {lots}, {lots, L";"}, false},
        {"a text and its prefix", {L"abc;"}, {L"abc"}, false},
        {"the last character differs", {lots}, {lastChanged}, false},
        {"the first character differs", {lots}, {firstChanged}, false},
        {"items in another order", {L"a;", L"b;"}, {L"b;", L"a;"}, false},
        {"a character outside the basic plane", {astral}, {astral.substr(0, 8), astral.substr(8)}, true},
        {"empty and a separator", {}, {L";"}, false},
        // Pieces of plain ASCII and pieces with other characters are
        // narrowed two ways; a text gives one key however it is cut.
        {"a long text with other characters, whole and cut between them", {lots + L"\u00E9" + lots},
         {lots, L"\u00E9" + lots.substr(0, 9), lots.substr(9)}, true},
        {"an ASCII piece across a chunk's edge and the same in pieces with others",
         {lots.substr(0, 16383), lots.substr(16383, 5) + L"\u0800", lots.substr(16388)},
         {lots.substr(0, 16380) + L"\u00E9", lots.substr(16380)}, false},
        {"an ASCII piece across a chunk's edge and the same text whole",
         {lots.substr(0, 16383), lots.substr(16383, 5) + L"\u0800", lots.substr(16388)},
         {lots.substr(0, 16388) + L"\u0800" + lots.substr(16388)}, true},
        // The digest may take characters in another form than they are
        // held in; no two texts may meet in it.
        {"two characters and the one their bytes would spell", {L"\u00C3\u00A9"}, {L"\u00E9"}, false},
        {"a character and the next one", {L"\u07FF"}, {L"\u0800"}, false},
        {"the last character and a value beyond", {L"\U0010FFFF"},
         {std::wstring(1, static_cast<wchar_t>(sizeof(wchar_t) == 4 ? 0x110000 : 0xFFFF))}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyOf(c.a) == KeyOf(c.b), c.equal) << c.what;
        EXPECT_EQ(KeyOf(c.b) == KeyOf(c.a), c.equal) << c.what;
    }
}

// A file's digest is taken as its bytes: the same digests give the same key,
// any byte changed another, and no text of characters meets one.
TEST(ResolutionKeyTest, DigestsAreTakenAsBytesAndNeverMeetAText) {
    const std::wstring digits = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::array<uint8_t, 32> digest;
    for (size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<uint8_t>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
    auto changed = [&](size_t at) {
        std::array<uint8_t, 32> other = digest;
        other[at] ^= 0x10;
        return other;
    };
    auto itemKey = [](const std::array<uint8_t, 32>* d, std::wstring* text = nullptr) {
        ResolutionKey key(text);
        key += L"C:\\a.exe|1||";
        if (d) key.AddDigest(*d);
        key += L";";
        return key;
    };
    const std::array<uint8_t, 32> firstByte = changed(0), lastByte = changed(31);
    // The digest's 32 bytes as characters: the form a text could give them.
    std::wstring asCharacters = L"\uFFFF";
    for (uint8_t b : digest) asCharacters += static_cast<wchar_t>(b);

    struct Case {
        const char* what;
        ResolutionKey a, b;
        bool equal;
    } cases[] = {
        {"the same digest", itemKey(&digest), itemKey(&digest), true},
        {"the last byte differs", itemKey(&digest), itemKey(&lastByte), false},
        {"the first byte differs", itemKey(&digest), itemKey(&firstByte), false},
        {"a digest and none", itemKey(&digest), itemKey(nullptr), false},
        {"a digest and its digits as text", itemKey(&digest), KeyOf({L"C:\\a.exe|1||" + digits + L";"}), false},
        {"a digest and its bytes as characters", itemKey(&digest), KeyOf({L"C:\\a.exe|1||" + asCharacters + L";"}),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }

    // A text asked for holds the digits, and the key is the one made without it.
    std::wstring text;
    EXPECT_EQ(itemKey(&digest, &text), itemKey(&digest));
    EXPECT_EQ(text, L"C:\\a.exe|1||" + digits + L";");
}

TEST(ResolutionKeyTest, WritesItsTextWhenAskedAndClearsToEmpty) {
    std::wstring text = L"base;";
    ResolutionKey key(&text);
    key += L"mod:a|";
    key += L'x';
    key += std::wstring(L";");
    EXPECT_EQ(text, L"base;mod:a|x;");
    EXPECT_EQ(key, KeyOf({L"mod:a|x;"}));

    ResolutionKey copy = key;
    EXPECT_EQ(copy, key);
    key.clear();
    EXPECT_EQ(key, ResolutionKey());
    EXPECT_NE(copy, key);
    key += L"mod:a|x;";
    EXPECT_EQ(copy, key);
}

}  // namespace
