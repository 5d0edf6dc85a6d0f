/*
 * Pins the JSON text of connection records: which members appear, in what order, and with which
 * exact integers. Most cases start from a filled record, change a few fields through a small
 * lambda and compare the whole text, so a reordered or extra member fails as clearly as a wrong
 * value. A blocked event has two routes to its text, the tree from BlockedEventToJson and the
 * direct append of AppendBlockedEventJson. Literal texts hold both routes to a fixed form, and a
 * second test holds them to each other for unusual content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/events.h"

namespace {

// Fills just the members that are written even when empty. The rule, package_sid, service and
// count fields keep their defaults, so a case shows the effect of what it sets and nothing else.
BlockedEvent Drop() {
    BlockedEvent e;
    e.time = 133500000000000000;  // above 2^53: must stay an exact integer
    e.app = L"C:\\Tools\\app.exe";
    e.direction = 0;
    e.protocol = 6;
    e.local_addr = L"192.168.1.10";
    e.local_port = 50000;
    e.remote_addr = L"203.0.113.5";
    e.remote_port = 443;
    e.reason = L"default";
    return e;
}

// The text of Drop() without its closing brace, so that a case can append optional members and
// then close the object. It has to change together with Drop(). Four backslashes in the source are
// two in the JSON and one in the path.
const std::string kNineMembers =
    "{\"time\":133500000000000000,\"app\":\"C:\\\\Tools\\\\app.exe\",\"dir\":\"out\",\"protocol\":6,"
    "\"local_addr\":\"192.168.1.10\",\"local_port\":50000,\"remote_addr\":\"203.0.113.5\",\"remote_port\":443,"
    "\"reason\":\"default\"";

TEST(BlockedEventJson, MembersInOrderWithEmptyOnesLeftOut) {
    struct Case {
        const char* name;
        void (*change)(BlockedEvent&);
        std::string expected;
    };
    // Optional members follow "reason" in the order rule, package_sid, service, count. The count
    // is written from 2 upwards: the plain case has the default 1 and shows none. The rule case
    // spells out its whole text because it also changes "reason", which lies inside kNineMembers.
    const std::vector<Case> cases = {
        {"plain", [](BlockedEvent&) {}, kNineMembers + "}"},
        {"merged run", [](BlockedEvent& e) { e.count = 2; }, kNineMembers + ",\"count\":2}"},
        {"rule", [](BlockedEvent& e) { e.reason = L"rule", e.rule = L"No mail"; },
         "{\"time\":133500000000000000,\"app\":\"C:\\\\Tools\\\\app.exe\",\"dir\":\"out\",\"protocol\":6,"
         "\"local_addr\":\"192.168.1.10\",\"local_port\":50000,\"remote_addr\":\"203.0.113.5\",\"remote_port\":443,"
         "\"reason\":\"rule\",\"rule\":\"No mail\"}"},
        {"package without service",
         [](BlockedEvent& e) { e.package_sid = L"S-1-15-2-1-2-3"; },
         kNineMembers + ",\"package_sid\":\"S-1-15-2-1-2-3\"}"},
        {"service and count, no package",
         [](BlockedEvent& e) { e.service = L"Dnscache", e.count = 7; },
         kNineMembers + ",\"service\":\"Dnscache\",\"count\":7}"},
        {"every optional member",
         [](BlockedEvent& e) { e.rule = L"r", e.package_sid = L"S-1-15-2-9", e.service = L"svc", e.count = 3; },
         kNineMembers + ",\"rule\":\"r\",\"package_sid\":\"S-1-15-2-9\",\"service\":\"svc\",\"count\":3}"},
    };
    for (const Case& c : cases) {
        BlockedEvent e = Drop();
        c.change(e);
        EXPECT_EQ(BlockedEventToJson(e).Dump(), c.expected) << c.name;
        std::string written;
        AppendBlockedEventJson(written, e);
        EXPECT_EQ(written, c.expected) << c.name;
    }
}

// The text published for every blocked connection is written without a
// tree: it must be the tree's text byte for byte, whatever the event holds,
// and leave what the buffer held before it.
TEST(BlockedEventJson, WrittenDirectlyAsTheTreeWritesIt) {
    // No expected texts here: each event is judged by the tree's output alone. The changes cover
    // an all-default record, characters that need escapes, text beyond ASCII, an unpaired
    // surrogate, a very long path and numbers at the 32-bit limits.
    const std::vector<void (*)(BlockedEvent&)> changes = {
        [](BlockedEvent&) {},
        [](BlockedEvent& e) { e = BlockedEvent{}; },
        [](BlockedEvent& e) { e.app = L"C:\\\"quoted\"\\a\tb\nc\x01\x1f\x7f.exe"; },
        [](BlockedEvent& e) { e.app = L"C:\\Programme\\Gr\u00fc\u00dfe\\\U0001F600.exe"; },
        [](BlockedEvent& e) { e.app = std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x"; },
        [](BlockedEvent& e) { e.app = std::wstring(70000, L'a') + L"\"</script>"; },
        [](BlockedEvent& e) {
            // The smallest 32-bit value is written as a subtraction because the literal 2147483648
            // does not fit an int.
            e.time = -1, e.direction = 1, e.protocol = -17, e.local_port = 2147483647, e.remote_port = -2147483647 - 1;
        },
        [](BlockedEvent& e) { e.rule = L"r\"1", e.package_sid = L"S-1-15-2-\u00e9", e.service = L"s\\", e.count = 2; },
        [](BlockedEvent& e) { e.count = 1; e.rule = L""; e.service = L""; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        BlockedEvent e = Drop();
        changes[i](e);
        // With an empty buffer alone, a writer that cleared or overwrote its target would go
        // unnoticed; the unfinished outer object makes that visible.
        for (const std::string& before : {std::string(), std::string("{\"type\":\"blocked\",\"event\":")}) {
            std::string written = before;
            AppendBlockedEventJson(written, e);
            EXPECT_EQ(written, before + BlockedEventToJson(e).Dump()) << i;
        }
    }
}

TEST(BlockedEventJson, DirectionTextsEmptyAppAndWideText) {
    struct Case {
        int32_t direction;
        const char* dir;
    };
    // Only 1 reads as "in"; the other values tried, even the meaningless 2 and -1, fall back to
    // "out".
    for (const Case& c : std::vector<Case>{{1, "in"}, {0, "out"}, {2, "out"}, {-1, "out"}}) {
        BlockedEvent e = Drop();
        e.direction = c.direction;
        EXPECT_EQ(BlockedEventToJson(e).Get("dir").stringValue, c.dir) << c.direction;
    }

    BlockedEvent e;  // a new record: numbers 0, texts empty, count 1
    e.app = L"";
    const Json json = BlockedEventToJson(e);
    EXPECT_EQ(json.Dump(),
              "{\"time\":0,\"app\":\"\",\"dir\":\"out\",\"protocol\":0,\"local_addr\":\"\",\"local_port\":0,"
              "\"remote_addr\":\"\",\"remote_port\":0,\"reason\":\"\"}");

    e.app = L"C:\\Programme\\Gr\u00fc\u00dfe\\\U0001F600.exe";
    // The literal is split after \x9F because a hex escape takes in all hex digits that follow,
    // and the "e" of the name would be one of them.
    EXPECT_EQ(BlockedEventToJson(e).Get("app").stringValue,
              "C:\\Programme\\Gr\xC3\xBC\xC3\x9F" "e\\\xF0\x9F\x98\x80.exe");
}

TEST(BlockedEventJson, NumbersAreExactIntegers) {
    BlockedEvent e = Drop();
    const Json json = BlockedEventToJson(e);
    // Without hasInt a number is known only as a double, and its text could turn to exponent form.
    for (const char* key : {"time", "protocol", "local_port", "remote_port"}) {
        EXPECT_TRUE(json.Get(key).hasInt) << key;
    }
    EXPECT_EQ(json.Get("time").intValue, 133500000000000000);
    Json back;
    ASSERT_TRUE(Json::Parse(json.Dump(), back));
    EXPECT_EQ(back.Get("time").AsInt64(), 133500000000000000);
}

TEST(AllowedConnJson, MembersInOrderWithEmptyOnesLeftOut) {
    AllowedConn base;
    base.app = L"C:\\Tools\\app.exe";
    base.direction = 0;
    base.protocol = 17;
    base.remote_addr = L"2001:db8::1";
    base.remote_port = 53;
    // An odd number of this size cannot be held by a double, whose neighbours here lie 16 apart,
    // so a detour through floating point would change the text.
    base.first = 133500000000000001;
    base.last = 133500000000000001;

    struct Case {
        const char* name;
        void (*change)(AllowedConn&);
        std::string expected;
    };
    // Unlike a blocked event, this record writes its count even when it is 1, and its package_sid
    // stands right after "app". The count 5000000000 is above 2^32, so it needs 64 bits.
    const std::vector<Case> cases = {
        {"single connection, no rule", [](AllowedConn&) {},
         "{\"app\":\"C:\\\\Tools\\\\app.exe\",\"dir\":\"out\",\"protocol\":17,\"remote_addr\":\"2001:db8::1\","
         "\"remote_port\":53,\"first\":133500000000000001,\"last\":133500000000000001,\"count\":1}"},
        {"package, inbound, counted, rule",
         [](AllowedConn& c) {
             c.package_sid = L"S-1-15-2-5";
             c.direction = 1;
             c.last = 133500000000000099;
             c.count = 5000000000;
             c.rule = L"DNS";
         },
         "{\"app\":\"C:\\\\Tools\\\\app.exe\",\"package_sid\":\"S-1-15-2-5\",\"dir\":\"in\",\"protocol\":17,"
         "\"remote_addr\":\"2001:db8::1\",\"remote_port\":53,\"first\":133500000000000001,"
         "\"last\":133500000000000099,\"count\":5000000000,\"rule\":\"DNS\"}"},
        {"unexpected direction", [](AllowedConn& c) { c.direction = 2; },
         "{\"app\":\"C:\\\\Tools\\\\app.exe\",\"dir\":\"out\",\"protocol\":17,\"remote_addr\":\"2001:db8::1\","
         "\"remote_port\":53,\"first\":133500000000000001,\"last\":133500000000000001,\"count\":1}"},
    };
    for (const Case& c : cases) {
        AllowedConn conn = base;
        c.change(conn);
        EXPECT_EQ(AllowedConnToJson(conn).Dump(), c.expected) << c.name;
    }
}

}  // namespace
