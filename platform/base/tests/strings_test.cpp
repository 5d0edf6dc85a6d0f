#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/win.h"

namespace {

std::wstring Decode(const std::string& bytes) {
    int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), out.data(), n);
    return out;
}

std::string Encode(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

TEST(CodePageConversion, DecodesValidUtf8) {
    EXPECT_EQ(Decode("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), std::wstring(L"a\u00E9\u20AC") + wchar_t(0x1F600));
}

TEST(CodePageConversion, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::wstring out;
    } cases[] = {
        {"\xFF", L"\uFFFD"},
        {"a\x80z", L"a\uFFFDz"},
        {"\xC3", L"\uFFFD"},                      // truncated at the end
        {"\xE2\x82z", L"\uFFFDz"},                // truncated before a letter
        {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(Decode(c.in), c.out) << c.in;
}

TEST(CodePageConversion, EncodesPairsAndReplacesLoneSurrogates) {
    std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
    EXPECT_EQ(Encode(pair), "\xF0\x9F\x98\x80");
    std::wstring lone = {L'a', wchar_t(0xDC00), L'b'};
    EXPECT_EQ(Encode(lone), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Encode(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
    std::wstring unpaired = {wchar_t(0xD83D), L'x', wchar_t(0x110000), wchar_t(0xD83D)};
    EXPECT_EQ(Encode(unpaired), "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Texts of every encoded length, long and mixed, come back as they were:
// the conversions size their results before they fill them.
TEST(CodePageConversion, LongMixedTextsRoundTrip) {
    const std::wstring piece = std::wstring(L"a\u00E9\u20AC") + wchar_t(0x1F600) + L"\u07FF\u0800\uFFFF" +
                               wchar_t(0x10000) + wchar_t(0x10FFFF);
    const std::string bytes = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"
                              "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";
    EXPECT_EQ(Encode(piece), bytes);
    std::wstring text;
    std::string encoded;
    for (int i = 0; i < 5000; ++i) {
        text += piece;
        encoded += bytes;
    }
    EXPECT_EQ(Encode(text), encoded);
    EXPECT_EQ(Decode(encoded), text);
    EXPECT_EQ(Decode(encoded + "\xF0\x9F"), text + L"\uFFFD");
}

TEST(CodePageConversion, RefusesOtherCodePagesAndSmallBuffers) {
    wchar_t buf[2];
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, buf, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, buf, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // -1 converts the terminator too.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 0), 2);
}

// Plain ASCII takes a shorter road than other text: both answer the size
// query, fill an exact buffer, refuse one unit too small and count the
// terminator of a zero-terminated input alike.
TEST(CodePageConversion, PlainAndOtherTextAnswerEveryBufferAlike) {
    struct Case {
        const char* bytes;
        const wchar_t* wide;
    } cases[] = {{"abc", L"abc"}, {"\x7F\x01", L"\x7F\x01"}, {"a\xC3\xA9", L"a\u00E9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const int bytes = static_cast<int>(strlen(c.bytes)), units = static_cast<int>(wcslen(c.wide));
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes, -1, nullptr, 0), units + 1);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.wide, -1, nullptr, 0, nullptr, nullptr), bytes + 1);
        std::wstring wide(static_cast<size_t>(units) + 1, L'#');
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes, -1, wide.data(), units + 1), units + 1);
        EXPECT_EQ(wide, std::wstring(c.wide) + L'\0');
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes, bytes, wide.data(), units - 1), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        std::string narrow(static_cast<size_t>(bytes), '#');
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.wide, units, narrow.data(), bytes, nullptr, nullptr), bytes);
        EXPECT_EQ(narrow, c.bytes);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.wide, units, narrow.data(), bytes - 1, nullptr, nullptr), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    }
}

}  // namespace
