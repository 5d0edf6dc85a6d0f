#include <gtest/gtest.h>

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

}  // namespace
