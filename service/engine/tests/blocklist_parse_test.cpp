#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/blocklist_parse.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

using Networks = std::vector<std::wstring>;

TEST(BlocklistScanner, PicksNetworksOutOfEveryForm) {
    struct Case {
        const char* name;
        std::string body;
        Networks networks;
        size_t rejected;
    };
    const std::vector<Case> cases = {
        {"list server JSON line", "{\"cidr\":\"1.10.16.0/20\",\"sblid\":\"SBL256894\",\"rir\":\"apnic\"}\n",
         {L"1.10.16.0/20"}, 0},
        {"IPv6 JSON line", "{\"cidr\":\"2001:db8::/32\",\"sblid\":\"SBL1\",\"rir\":\"ripencc\"}\n", {L"2001:db8::/32"},
         0},
        {"metadata line", "{\"type\":\"metadata\",\"timestamp\":1700000000,\"size\":5212,\"records\":1489}\n", {}, 0},
        {"plain line with a comment", "192.0.2.0/24 ; bad actors\r\n", {L"192.0.2.0/24"}, 0},
        {"commented line", "# 203.0.113.0/24\n", {}, 0},
        {"comment in the middle of a line", "198.51.100.0/24#203.0.113.0/24\n203.0.113.9\n",
         {L"198.51.100.0/24", L"203.0.113.9"}, 0},
        {"parts of words", "SBL1.2.3.4 x_1.2.3.4 1.2.3.4z 1.2.3.4_ zz1.2.3.4 1.2.3.4", {L"1.2.3.4"}, 0},
        {"not address-like", "1.2.3 1.2.3.4.5 12:34 deadbeef 1.2.3.4:80 ::: 2024-01-01", {}, 1},
        {"address-like but invalid", "1.2.3.4/33 999.1.1.1 1::2::3 2001:db8::/129 ab1.2.3.4", {}, 5},
        {"unsafe IPv4", "10.1.0.0/16 100.64.0.0/10 8.0.0.0/8 224.0.0.0/4 127.0.0.1 169.254.1.1 172.31.0.0/16 "
                        "192.168.0.0/15 0.1.2.3 255.255.255.255 12.0.0.0/8",
         {}, 11},
        {"safe IPv4 at the edges",
         "11.0.0.0/9 12.0.0.0/9 100.63.255.255 100.128.0.0 172.15.255.0/24 172.32.0.0/16 223.255.255.0/24 "
         "192.169.0.0/16 9.255.255.255",
         {L"11.0.0.0/9", L"12.0.0.0/9", L"100.63.255.255", L"100.128.0.0", L"172.15.255.0/24", L"172.32.0.0/16",
          L"223.255.255.0/24", L"192.169.0.0/16", L"9.255.255.255"},
         0},
        {"unsafe IPv6", "::1 :: fe80::/64 febf::1 fc00::/7 fd12:3456::/32 ff02::1 2001::/8 2a00::/15 ::ffff:0:0/96",
         {}, 10},
        {"safe IPv6", "2001:db8::/32 2a00::/16 2001:db8::1", {L"2001:db8::/32", L"2a00::/16", L"2001:db8::1"}, 0},
        // NAT64 (well-known and local-use), IPv4-compatible, IPv4-translated,
        // 6to4 and old site-local, whole or in part.
        {"IPv6 translation and retired prefixes",
         "64:ff9b::/96 64:ff9b::1.2.3.4 64:ff9b::/32 ::ffff:0:0:0/96 ::ffff:0:1.2.3.4 2002::/16 2002:c000:204::/48 "
         "fec0::/10 fec0::/16 feff::1 64:ff9b:1::/48 64:ff9b:1:2::/64 64:ff9b:1::1.2.3.4 ::1.2.3.4 ::/96 "
         "::203.0.113.0/120",
         {}, 16},
        {"their neighbours",
         "64:ff9a::/32 64:ff9b:2::/48 64:ff9b:0:1::/64 2003::/16 fe00::/16 ::fffe:0:1.2.3.4 ::1:1.2.3.4 ::1:0:0:1.2.3.4",
         {L"64:ff9a::/32", L"64:ff9b:2::/48", L"64:ff9b:0:1::/64", L"2003::/16", L"fe00::/16", L"::fffe:0:1.2.3.4",
          L"::1:1.2.3.4", L"::1:0:0:1.2.3.4"},
         0},
        {"duplicates by text, first order kept", "203.0.113.0/24\n198.51.100.7\n203.0.113.0/24\n198.51.100.7\n",
         {L"203.0.113.0/24", L"198.51.100.7"}, 0},
        {"one network however it is spelt, first spelling kept",
         "2001:DB8::/32 2001:db8::/32 2001:0db8:0000::/32 2001:db8::1/32 192.0.2.0/24 192.0.2.77/24 "
         "2001:db8:0:0:0:0:0:1 2001:db8::1",
         {L"2001:DB8::/32", L"192.0.2.0/24", L"2001:db8:0:0:0:0:0:1"}, 0},
        {"empty", "", {}, 0},
    };
    for (const Case& c : cases) {
        size_t rejected = 99;
        EXPECT_EQ(ParseBlocklistText(c.body, &rejected), c.networks) << c.name;
        EXPECT_EQ(rejected, c.rejected) << c.name;
        EXPECT_EQ(ParseBlocklistText(c.body), c.networks) << c.name << ": without a count";
    }
}

TEST(BlocklistScanner, BinaryNoiseAndNulBytes) {
    static const char kBytes[] = "\x00" "203.0.113.1\x00" "\xff\xfe" "198.51.100.0/24\xc3\xa9 2001:db8::5\x80";
    const std::string body(kBytes, sizeof(kBytes) - 1);
    EXPECT_EQ(ParseBlocklistText(body), (Networks{L"203.0.113.1", L"198.51.100.0/24", L"2001:db8::5"}));
}

class BlocklistFiles : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // Shipped copies live beside the running program: this test's own
        // folder on the host, with names no other run uses.
        const std::string tag = "t" + std::to_string(getpid()) + "_";
        source_.id = L"drop";
        source_.name = L"Malicious networks";
        source_.direction = 2;
        source_.urls = {L"https://lists.example/drop/" + FromUtf8(tag) + L"drop_v4.json",
                        L"https://lists.example/drop/" + FromUtf8(tag) + L"drop_v6.json"};
        ASSERT_TRUE(winsim::HostPathOf(ProgramDir() + L"\\blocklists", shippedHost_));
        std::filesystem::create_directories(shippedHost_);
    }
    void TearDown() override {
        for (const std::wstring& url : source_.urls) {
            std::string host;
            if (winsim::HostPathOf(ShippedBlocklistPath(url), host)) std::filesystem::remove(host);
        }
        std::error_code ignored;
        std::filesystem::remove(shippedHost_, ignored);  // only when empty
        MachineTest::TearDown();
    }
    std::string ShippedHost(size_t url) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(ShippedBlocklistPath(source_.urls[url]), host));
        return host;
    }
    void Ship(size_t url, const std::string& content, int hoursAgo) {
        const std::string host = ShippedHost(url);
        std::ofstream(host, std::ios::binary) << content;
        std::filesystem::last_write_time(host, std::filesystem::file_time_type::clock::now() -
                                                   std::chrono::hours(hoursAgo));
    }
    uint64_t LastWrite(size_t url) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        EXPECT_TRUE(GetFileAttributesExW(ShippedBlocklistPath(source_.urls[url]).c_str(), GetFileExInfoStandard, &data));
        return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    }

    BlocklistSource source_;
    std::string shippedHost_;
};

TEST_F(BlocklistFiles, ReadFileLimitedReadsWholeFilesBelow16MiB) {
    struct Case {
        const char* name;
        size_t size;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"empty", 0, true}, {"small", 5, true}, {"just below", 16777215, true}, {"16 MiB", 16777216, false}};
    for (const Case& c : cases) {
        const std::string content(c.size, 'n');
        PutFile(L"C:\\Data\\list.txt", content);
        std::string data = "previous";
        EXPECT_EQ(ReadFileLimited(L"C:\\Data\\list.txt", data), c.ok) << c.name;
        EXPECT_EQ(data == content, c.ok) << c.name;
    }
    std::string data;
    EXPECT_FALSE(ReadFileLimited(L"C:\\Data\\missing.txt", data));
    EXPECT_FALSE(ReadFileLimited(L"C:\\Data", data)) << "a folder is no list";
}

TEST_F(BlocklistFiles, CacheFileReadsBackToTheSameList) {
    const Networks networks = {L"203.0.113.0/24", L"1.10.16.0/20", L"2001:db8::/32", L"198.51.100.7"};
    const uint64_t written = 133500000000000123ull;
    const std::string text = BlocklistCacheText(source_, networks, written);
    EXPECT_EQ(text, "# Brackmoor blocklist drop\r\n# source: " + ToUtf8(source_.urls[0]) + "\r\n# source: " +
                        ToUtf8(source_.urls[1]) +
                        "\r\n# updated: 133500000000000123\r\n203.0.113.0/24\r\n1.10.16.0/20\r\n2001:db8::/32\r\n"
                        "198.51.100.7\r\n");
    EXPECT_EQ(BlocklistCachePath(L"drop"), L"C:\\ProgramData\\Brackmoor\\blocklists\\drop.txt");

    PutFile(BlocklistCachePath(L"drop"), text);
    BlocklistState state;
    state.error = L"earlier failure";
    ASSERT_TRUE(LoadCachedBlocklist(source_, state));
    EXPECT_EQ(state.networks, networks);
    EXPECT_EQ(state.updated, written);
    EXPECT_EQ(state.source, L"download");
    EXPECT_EQ(state.error, L"earlier failure") << "the loaders leave the error alone";
}

TEST_F(BlocklistFiles, CacheFilesWithoutNetworksOrTimes) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        uint64_t updated;  // the state starts at 77
        Networks networks;
    };
    const std::vector<Case> cases = {
        {"header only", BlocklistCacheText(source_, {}, 133500000000000000ull), false, 133500000000000000ull, {}},
        {"no time line", "# Brackmoor blocklist drop\r\n203.0.113.0/24\r\n", true, 77, {L"203.0.113.0/24"}},
        {"time without digits", "# updated: soon\r\n203.0.113.0/24\r\n", true, 77, {L"203.0.113.0/24"}},
        {"the first time line counts", "# updated: 5\r\n# updated: 6\r\n203.0.113.0/24\r\n", true, 5,
         {L"203.0.113.0/24"}},
        {"too short to hold a time", "# updated:", false, 77, {}},
        {"unsafe entries only", "10.0.0.0/8\r\n192.168.1.0/24\r\n", false, 77, {}},
    };
    for (const Case& c : cases) {
        PutFile(BlocklistCachePath(L"drop"), c.text);
        BlocklistState state;
        state.updated = 77;
        EXPECT_EQ(LoadCachedBlocklist(source_, state), c.ok) << c.name;
        EXPECT_EQ(state.updated, c.updated) << c.name;
        EXPECT_EQ(state.networks, c.networks) << c.name;
        EXPECT_EQ(state.source, L"download") << c.name;
    }

    BlocklistSource other = source_;
    other.id = L"absent";
    BlocklistState untouched;
    untouched.networks = {L"203.0.113.1"};
    EXPECT_FALSE(LoadCachedBlocklist(other, untouched));
    EXPECT_EQ(untouched.networks, Networks{L"203.0.113.1"});
    EXPECT_EQ(untouched.source, L"");
}

TEST_F(BlocklistFiles, ShippedCopiesAreCombinedOnceWithTheNewestTime) {
    EXPECT_EQ(FileNameOf(ShippedBlocklistPath(source_.urls[0])), FileNameOf(source_.urls[0]));
    EXPECT_EQ(ShippedBlocklistPath(L"drop_v4.json"), ProgramDir() + L"\\blocklists\\drop_v4.json");

    // No newline at the end of the first copy: the copies must not run together.
    Ship(0, "{\"cidr\":\"1.10.16.0/20\",\"sblid\":\"SBL1\"}\n{\"cidr\":\"203.0.113.0/24\"}", 48);
    Ship(1, "203.0.113.0/24\n{\"cidr\":\"2001:db8::/32\",\"sblid\":\"SBL2\"}\n", 5);
    BlocklistState state;
    ASSERT_TRUE(LoadShippedBlocklist(source_, state));
    EXPECT_EQ(state.networks, (Networks{L"1.10.16.0/20", L"203.0.113.0/24", L"2001:db8::/32"}));
    EXPECT_EQ(state.updated, std::max(LastWrite(0), LastWrite(1)));
    EXPECT_EQ(state.updated, LastWrite(1));
    EXPECT_EQ(state.source, L"bundled");

    // One copy missing: the other still counts.
    std::filesystem::remove(ShippedHost(1));
    BlocklistState one;
    ASSERT_TRUE(LoadShippedBlocklist(source_, one));
    EXPECT_EQ(one.networks, (Networks{L"1.10.16.0/20", L"203.0.113.0/24"}));
    EXPECT_EQ(one.updated, LastWrite(0));

    // Nothing usable: false.
    Ship(0, "{\"type\":\"metadata\",\"timestamp\":1700000000}\n", 1);
    BlocklistState none;
    EXPECT_FALSE(LoadShippedBlocklist(source_, none));
    EXPECT_TRUE(none.networks.empty());
    std::filesystem::remove(ShippedHost(0));
    BlocklistState nothing;
    EXPECT_FALSE(LoadShippedBlocklist(source_, nothing));
    EXPECT_EQ(nothing.updated, 0u);
}

}  // namespace
