/*
 * These tests pin down how InetPtonW and InetNtopW convert between address text and bytes, one
 * table of cases per behaviour. Parsing is strict: it answers 1 for a valid text, 0 for any text
 * outside the accepted forms, and -1 with an error code for a wrong family or a missing pointer.
 * Writing returns the caller's buffer, or null with an error code. IPv6 cases are given as eight
 * 16-bit words and turned into network-order bytes by ToBytes, so the tables read like the
 * addresses they describe. The writing tests also parse the text again, which ties both directions
 * together.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/win.h"

namespace {

using Bytes4 = std::array<UCHAR, 4>;
using Words8 = std::array<unsigned, 8>;

// Each word is stored high byte first whatever the byte order of the host, so 0x2001 becomes 0x20,
// 0x01.
std::array<UCHAR, 16> ToBytes(const Words8& w) {
    std::array<UCHAR, 16> b{};
    for (int i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<UCHAR>(w[i] >> 8);
        b[2 * i + 1] = static_cast<UCHAR>(w[i] & 0xFF);
    }
    return b;
}

std::wstring Ntop6(const Words8& w) {
    auto b = ToBytes(w);
    wchar_t buf[INET6_ADDRSTRLEN];
    PCWSTR r = InetNtopW(AF_INET6, b.data(), buf, INET6_ADDRSTRLEN);
    // A null result becomes a visible marker, because building a wstring from a null pointer is
    // undefined. A failed conversion then shows up as a plain mismatch.
    return r ? std::wstring(r) : L"<null>";
}

TEST(InetPton, AcceptsFourPartDottedDecimal) {
    struct Case {
        const wchar_t* text;
        Bytes4 bytes;
    } cases[] = {
        {L"0.0.0.0", {0, 0, 0, 0}},
        {L"255.255.255.255", {255, 255, 255, 255}},
        {L"192.168.1.77", {192, 168, 1, 77}},
        {L"10.0.100.9", {10, 0, 100, 9}},
        {L"1.20.30.0", {1, 20, 30, 0}},
    };
    for (const auto& c : cases) {
        IN_ADDR a;
        std::memset(&a, 0xAB, sizeof(a));
        ASSERT_EQ(InetPtonW(AF_INET, c.text, &a), 1) << c.text;
        Bytes4 got = {a.S_un.S_un_b.s_b1, a.S_un.S_un_b.s_b2, a.S_un.S_un_b.s_b3, a.S_un.S_un_b.s_b4};
        EXPECT_EQ(got, c.bytes) << c.text;
    }
}

// The rules that the list probes are: exactly four parts, each 0 to 255 in plain ASCII decimal, no
// leading zero, and nothing before or after, not even a space or a line break.
TEST(InetPton, RefusesEveryOtherIpv4Text) {
    const wchar_t* cases[] = {
        L"",
        L"1.2.3",            // fewer parts
        L"16909060",         // one 32-bit number
        L"1.2.3.4.5",
        L"1.2.3.4.",
        L".1.2.3.4",
        L"1..3.4",
        L"256.0.0.1",
        L"1.2.3.1000",
        L"010.0.0.1",        // leading zero: octal elsewhere
        L"1.2.3.00",
        L"0x1.2.3.4",        // hexadecimal
        L"1.2.3.0x4",
        L"+1.2.3.4",
        L"1.2.3.-4",
        L" 1.2.3.4",
        L"1.2.3.4 ",
        L"1.2.3.4\n",
        L"1.2.3.4:80",
        L"1.2.3.4/8",
        L"1.2.3.a",
        L"::1",
        L"localhost",
        L"\uFF11.2.3.4",     // a full-width digit is no digit here
        L"1.2.3.\u0664",     // nor is an Arabic-Indic one
    };
    for (const wchar_t* text : cases) {
        IN_ADDR a{};
        // The answer must be 0, not merely something other than 1, because -1 is kept for a bad
        // family or pointer.
        EXPECT_EQ(InetPtonW(AF_INET, text, &a), 0) << text;
    }
}

TEST(InetPton, AcceptsStandardIpv6Forms) {
    struct Case {
        const wchar_t* text;
        Words8 words;
    } cases[] = {
        {L"::", {0, 0, 0, 0, 0, 0, 0, 0}},
        {L"::1", {0, 0, 0, 0, 0, 0, 0, 1}},
        {L"1::", {1, 0, 0, 0, 0, 0, 0, 0}},
        {L"2001:db8::1", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
        {L"2001:DB8:0:0:0:0:0:1", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
        {L"1:2:3:4:5:6:7:8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {L"0001:0002:0003:0004:0005:0006:0007:ffff", {1, 2, 3, 4, 5, 6, 7, 0xffff}},
        {L"1:2:3:4:5:6:7::", {1, 2, 3, 4, 5, 6, 7, 0}},   // "::" for a single group
        {L"::2:3:4:5:6:7:8", {0, 2, 3, 4, 5, 6, 7, 8}},
        {L"fe80::aB:Cd", {0xfe80, 0, 0, 0, 0, 0, 0xab, 0xcd}},
        {L"::ffff:1.2.3.4", {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}},
        {L"::1.2.3.4", {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
        {L"1:2:3:4:5:6:1.2.3.4", {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
        {L"1::6:255.255.0.10", {1, 0, 0, 0, 0, 6, 0xffff, 0x000a}},
    };
    for (const auto& c : cases) {
        IN6_ADDR a;
        std::memset(&a, 0xAB, sizeof(a));
        ASSERT_EQ(InetPtonW(AF_INET6, c.text, &a), 1) << c.text;
        EXPECT_EQ(0, std::memcmp(a.u.Byte, ToBytes(c.words).data(), 16)) << c.text;
    }
}

TEST(InetPton, RefusesEveryOtherIpv6Text) {
    const wchar_t* cases[] = {
        L"",
        L":",
        L":::",
        L"1:::2",
        L"1::2::3",
        L":1::2",
        L"1::2:",
        L"1:2:3:4:5:6:7",
        L"1:2:3:4:5:6:7:8:9",
        L"1:2:3:4:5:6:7:8::",      // "::" must stand for at least one group
        L"::1:2:3:4:5:6:7:8",
        L"12345::",
        L"g::1",
        L"[::1]",
        L"[::1]:80",
        L"::1%1",
        L"fe80::1%eth0",
        L"::1/128",
        L"1.2.3.4",
        L"::1.2.3",
        L"::1.2.3.4.5",
        L"::256.1.1.1",
        L"::01.2.3.4",
        L"1.2.3.4::",
        L"::1.2.3.4:5",
        L"1:2:3:4:5:6:7:1.2.3.4",   // nine groups' worth
        L"::1:2:3:4:5:6:1.2.3.4",
        L" ::1",
        L"::1 ",
        L"::-1",
        L"::\uFF11",
    };
    for (const wchar_t* text : cases) {
        IN6_ADDR a{};
        EXPECT_EQ(InetPtonW(AF_INET6, text, &a), 0) << text;
    }
}

TEST(InetPton, OtherFamiliesAndMissingPointersFail) {
    UCHAR buf[16];
    struct Case {
        INT family;
        PCWSTR text;
        void* out;
        int error;
    } cases[] = {
        {AF_UNSPEC, L"1.2.3.4", buf, WSAEAFNOSUPPORT},
        {10, L"::1", buf, WSAEAFNOSUPPORT},  // Linux's number for IPv6 means nothing here
        {1, L"1.2.3.4", buf, WSAEAFNOSUPPORT},
        {AF_INET, nullptr, buf, WSAEFAULT},
        {AF_INET6, L"::1", nullptr, WSAEFAULT},
    };
    for (const auto& c : cases) {
        // Clearing the last error first keeps a code left by the previous case from passing as
        // this one's.
        SetLastError(0);
        EXPECT_EQ(InetPtonW(c.family, c.text, c.out), -1) << c.family;
        EXPECT_EQ(WSAGetLastError(), c.error) << c.family;
    }
    // The constant must have the Windows value even on a host whose own headers use another, or
    // the case with family 10 above would not be a foreign number.
    EXPECT_EQ(AF_INET6, 23);
}

TEST(InetNtop, WritesIpv4DottedDecimal) {
    struct Case {
        Bytes4 bytes;
        const wchar_t* text;
    } cases[] = {
        {{0, 0, 0, 0}, L"0.0.0.0"},
        {{255, 255, 255, 255}, L"255.255.255.255"},
        {{10, 0, 1, 200}, L"10.0.1.200"},
    };
    for (const auto& c : cases) {
        wchar_t buf[INET_ADDRSTRLEN];
        PCWSTR r = InetNtopW(AF_INET, c.bytes.data(), buf, INET_ADDRSTRLEN);
        // Success returns the very buffer passed in, so the pointers are compared, not the text.
        ASSERT_EQ(r, buf);
        EXPECT_STREQ(r, c.text);
        Bytes4 back{};
        // Parsing goes straight into four raw bytes, which works because the result is in network
        // order, first part first.
        ASSERT_EQ(InetPtonW(AF_INET, r, back.data()), 1);
        EXPECT_EQ(back, c.bytes);
    }
}

TEST(InetNtop, WritesIpv6AsWindowsDoesAndReadsItBack) {
    struct Case {
        Words8 words;
        const wchar_t* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, L"::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, L"::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, L"1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, L"2001:db8::1"},
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, L"2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {{1, 0, 0, 2, 0, 0, 0, 3}, L"1:0:0:2::3"},                     // the longest run
        {{1, 0, 0, 2, 0, 0, 3, 4}, L"1::2:0:0:3:4"},                   // the first of equal runs
        {{0, 0, 1, 0, 0, 0, 0, 0}, L"0:0:1::"},
        {{0xFE80, 0, 0, 0, 0xABCD, 0xEF01, 0x0A0B, 0xC0D}, L"fe80::abcd:ef01:a0b:c0d"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         L"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, L"::ffff:1.2.3.4"},  // IPv4-mapped
        {{0, 0, 0, 0, 0, 0xffff, 0, 0}, L"::ffff:0.0.0.0"},
        {{0, 0, 0, 0, 0, 0, 0xc0a8, 0x0101}, L"::192.168.1.1"},        // IPv4-compatible
        {{0xfe80, 0, 0, 0, 0, 0x5efe, 0xc0a8, 0x0101}, L"fe80::5efe:192.168.1.1"},  // ISATAP
        {{0x2001, 0xdb8, 0, 0, 0x200, 0x5efe, 0x0a00, 0x0001}, L"2001:db8::200:5efe:10.0.0.1"},
    };
    for (const auto& c : cases) {
        std::wstring text = Ntop6(c.words);
        EXPECT_EQ(text, c.text);
        IN6_ADDR back{};
        // The expected text is parsed, not the text just produced, so a writing error does not
        // also upset this check.
        ASSERT_EQ(InetPtonW(AF_INET6, c.text, &back), 1) << c.text;
        EXPECT_EQ(0, std::memcmp(back.u.Byte, ToBytes(c.words).data(), 16)) << c.text;
    }
}

TEST(InetNtop, RefusesSmallOrMissingBuffersAndOtherFamilies) {
    // All bits set gives the longest texts. IPv4 takes 4 * 3 digits and 3 dots, 15 characters;
    // IPv6 takes 8 * 4 digits and 7 colons, 39. The size counts characters including the
    // terminator, so 16 and 40 are the smallest that fit.
    UCHAR v4[4] = {255, 255, 255, 255};
    auto v6 = ToBytes({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff});
    wchar_t buf[64];
    struct Case {
        INT family;
        const void* addr;
        PWSTR out;
        size_t size;
        int error;  // 0: succeeds
    } cases[] = {
        {AF_INET, v4, buf, 16, 0},                         // 15 characters and the terminator
        {AF_INET, v4, buf, 15, WSA_INVALID_PARAMETER},
        {AF_INET6, v6.data(), buf, 40, 0},                 // 39 characters and the terminator
        {AF_INET6, v6.data(), buf, 39, WSA_INVALID_PARAMETER},
        {AF_INET, v4, nullptr, 16, WSA_INVALID_PARAMETER},
        {AF_INET, v4, buf, 0, WSA_INVALID_PARAMETER},
        {AF_INET, nullptr, buf, 16, WSA_INVALID_PARAMETER},
        {10, v6.data(), buf, 64, WSAEAFNOSUPPORT},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        PCWSTR r = InetNtopW(c.family, c.addr, c.out, c.size);
        if (c.error == 0) {
            EXPECT_EQ(r, c.out) << c.size;
        } else {
            // A buffer one character short must give null rather than a cut-off address.
            EXPECT_EQ(r, nullptr) << c.size;
            EXPECT_EQ(WSAGetLastError(), c.error) << c.size;
        }
    }
}

}  // namespace
