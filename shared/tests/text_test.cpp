#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/text.h"

namespace {

TEST(Trim, StripsOnlySpaceTabCrLf) {
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"\t  a b\r\n", L"a b"},
        {L"   ", L""},
        {L"", L""},
        {L"\r\n\t", L""},
        {L"\u00A0a\u00A0", L"\u00A0a\u00A0"},  // a no-break space is no blank
        {L"\va\f", L"\va\f"},
        {L"x", L"x"},
    };
    for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

TEST(Split, KeepsNonEmptyTrimmedPiecesInOrder) {
    using V = std::vector<std::wstring>;
    struct Case {
        std::wstring text;
        const wchar_t* separators;
        V pieces;
    } cases[] = {
        {L" a , b,,c , ", L",", V{L"a", L"b", L"c"}},
        {L"  ,  ", L",", V{}},
        {L"  alone  ", L",", V{L"alone"}},
        {L"   ", L",", V{}},
        {L"", L",", V{}},
        {L"1.2.3.4;10.0.0.0/8 192.168.1.1\t::1", L",; \t", V{L"1.2.3.4", L"10.0.0.0/8", L"192.168.1.1", L"::1"}},
        {L"C:\\Program Files/App\\a.exe", L"\\/", V{L"C:", L"Program Files", L"App", L"a.exe"}},
        {L"a,b", L"", V{L"a,b"}},
        {L"line1\r\nline2\n\nline3", L",;\r\n", V{L"line1", L"line2", L"line3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Split(c.text, c.separators), c.pieces) << c.text;
}

TEST(CaseHelpers, LowerAndCompareWithoutCase) {
    EXPECT_EQ(ToLower(L"C:\\Program Files\\ÄÖÜ\\ΣΑΣ.EXE"), L"c:\\program files\\äöü\\σασ.exe");
    struct Case {
        std::wstring a, b;
        bool equal;
    } cases[] = {
        {L"lan-messages", L"LAN-Messages", true},
        {L"System", L"SYSTEM", true},
        {L"Straße", L"STRASSE", false},  // different lengths never match
        {L"Ärger", L"äRGER", true},
        {L"abc", L"abd", false},
        {L"", L"", true},
        {L"a", L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << L" / " << c.b;
}

// Lowering in place gives what the system's lowering gives, for every ASCII
// character (lowered here) and for texts that reach beyond ASCII anywhere
// (lowered by the system).
TEST(CaseHelpers, LowerInPlaceLowersAsTheSystemDoes) {
    std::vector<std::wstring> texts = {
        L"", L"C:\\Program Files\\App\\APP.EXE", L"@AZ[`az{", L"\\\\?\\UNC\\Server\\Share\\X.exe",
        L"C:\\Users\\ÄRGER\\App.EXE", L"ΣΑΣ", L"AB\u0130CD", L"X\u00DF", L"TAIL\u212A",
    };
    for (wchar_t unit = 0; unit < 0x80; ++unit) texts.push_back(std::wstring(1, unit));
    for (const std::wstring& text : texts) {
        std::wstring expected = text;
        if (!expected.empty()) CharLowerBuffW(expected.data(), static_cast<DWORD>(expected.size()));
        std::wstring lowered = text;
        LowerCaseInPlace(lowered);
        EXPECT_EQ(lowered, expected) << "unit " << (text.size() == 1 ? static_cast<int>(text[0]) : -1);
    }
}

TEST(Format, TranslatesWindowsConversions) {
    const wchar_t* wide = L"wide";
    struct Case {
        std::wstring got, want;
    } cases[] = {
        {Format(L"%s|%ls|%ws", wide, wide, wide), L"wide|wide|wide"},
        {Format(L"%S|%hs", "narr\xC3\xA9", "ow"), L"narr\u00E9|ow"},
        {Format(L"%lu %lx %lX %ld", DWORD(4000000000u), DWORD(0xBEEFu), DWORD(0xBEEFu), LONG(-5)), L"4000000000 beef BEEF -5"},
        {Format(L"%I64u %I64d %I64x", UINT64(18446744073709551615ull), INT64(-9000000000ll), UINT64(0x1234567890ull)),
         L"18446744073709551615 -9000000000 1234567890"},
        {Format(L"%llu %zu %u %d", 1ull << 40, size_t(77), 3u, -3), L"1099511627776 77 3 -3"},
        {Format(L"%04u-%02u-%02u %02u:%02u:%02u", 2024u, 3u, 9u, 7u, 5u, 0u), L"2024-03-09 07:05:00"},
        {Format(L"0x%08X", 5u), L"0x00000005"},
        {Format(L"[%5s][%-5s][%.2s][%*d][%-*d]", L"ab", L"ab", L"abcdef", 4, 7, 3, 7), L"[   ab][ab   ][ab][   7][7  ]"},
        {Format(L"%c%c", L'\u00E9', L'x'), L"\u00E9x"},
        {Format(L"100%% %s", L"sure"), L"100% sure"},
        {Format(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
        {Format(L"%.1f %5.2f", 2.26, 3.14159), L"2.3  3.14"},
        {Format(L"%+d % d %x", 5, 5, 255u), L"+5  5 ff"},
        {Format(L"%hu", 70000u), L"4464"},
        {Format(L"%p", reinterpret_cast<void*>(0xABCDEFull)), L"0000000000ABCDEF"},
        {Format(L"tail %"), L"tail %"},
        // Widths count UTF-16 units; a negative precision counts as none.
        {Format(L"[%3s][%-4s]", L"\U0001F600", L"\U0001F600"), L"[ \U0001F600][\U0001F600  ]"},
        {Format(L"%.*d|%.*s", -1, 5, -2, L"abc"), L"5|abc"},
        {Format(L"%600d", 1), std::wstring(599, L' ') + L"1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, CutsAfter4095Utf16Units) {
    std::wstring long5000(5000, L'x');
    std::wstring out = Format(L"%s", long5000.c_str());
    EXPECT_EQ(out, std::wstring(4095, L'x'));

    // Text outside the BMP counts two units; a pair cut in half leaves U+FFFD.
    std::wstring emoji;
    std::u16string pairs;
    for (int i = 0; i < 2100; ++i) emoji += L"\U0001F600";
    for (int i = 0; i < 2047; ++i) pairs += u"\U0001F600";
    out = Format(L"a%s", emoji.c_str());
    EXPECT_EQ(Utf16Length(out), 4095u);
    EXPECT_EQ(ToUtf16(out), u"a" + pairs);
    out = Format(L"%s", emoji.c_str());
    EXPECT_EQ(out.back(), L'\uFFFD');
    EXPECT_EQ(Utf16Length(out), 4095u);
    EXPECT_EQ(ToUtf16(out), pairs + u"\uFFFD");

    EXPECT_EQ(Format(L"%s", std::wstring(4095, L'y').c_str()).size(), 4095u);
}

// The same UTF-16 text whatever the width of wchar_t: a pair stays two units
// where wchar_t is 16 bits and is one character where it is 32.
TEST(Utf16, UnitsSurviveTheWayThroughWideText) {
    struct Case {
        std::u16string units;
        std::wstring wide;
        std::string utf8;
        size_t length;
    } cases[] = {
        {u"a\U0001F600b", L"a\U0001F600b", "a\xF0\x9F\x98\x80" "b", 4},
        {u"\U00010000\U0010FFFF", L"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 4},
        {u"C:\\\u00C4pps", L"C:\\\u00C4pps", "C:\\\xC3\x84pps", 7},
        {u"", L"", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FromUtf16(c.units), c.wide) << c.utf8;
        EXPECT_EQ(ToUtf16(c.wide), c.units) << c.utf8;
        EXPECT_EQ(ToUtf8(FromUtf16(c.units)), c.utf8);
        EXPECT_EQ(Utf16Length(FromUtf16(c.units)), c.length) << c.utf8;
    }
    // An unpaired surrogate is carried through as it is.
    const std::u16string lone = {static_cast<char16_t>(0xD83D), u'x', static_cast<char16_t>(0xDE00)};
    EXPECT_EQ(ToUtf16(FromUtf16(lone)), lone);
}

}  // namespace
