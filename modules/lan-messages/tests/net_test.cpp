/*
 * Tests ChatNet from both ends: what it does with each incoming datagram, and which subnets a
 * broadcast goes to. The Receive tests open a ChatNet with a capture installed, feed it datagrams
 * sealed for a known group, and read the result from its counters and from the messages handed to
 * the callback. Their clock is frozen and moved by hand, so age limits can be tested to the
 * millisecond. The Transport tests build adapter lists in memory and compare the broadcast
 * addresses derived from them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/lan-messages/net.h"
#include "modules/lan-messages/tests/support/lan_support.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"

namespace {

using lan::ChatNet;
using lantest::HexId;
using lantest::MessageValue;

class Receive : public winsim::MachineTest {
protected:
    void SetUp() override {
        winsim::MachineTest::SetUp();
        // Time stamps are compared with limits of exactly 900000 ms, so the clock must not move
        // between building a datagram and feeding it.
        winsim::FreezeClock(true);
        group = lantest::FixedGroup(1);
        other = lantest::FixedGroup(2);
        // Installed before Open; it reports success for whatever it is given and stores nothing.
        net.UseCaptureForTesting([](const std::string&, std::wstring&) { return true; });
        std::wstring error;
        ASSERT_TRUE(net.Open([this](const lan::Incoming& in) { delivered.push_back(in); }, error));
        // Only the first group is made known to net; datagrams sealed for the second must end as
        // kOtherGroup.
        net.SetGroups({group});
    }
    void TearDown() override {
        net.Close();
        winsim::FreezeClock(false);
        winsim::MachineTest::TearDown();
    }
    // Feeds one datagram and gives the one counter that moved (besides
    // "received"), or -1 when none or several moved.
    int Outcome(const std::string& datagram) {
        // A snapshot of all counters, so the result depends only on this datagram and not on those
        // fed before it.
        std::vector<uint32_t> before;
        for (int i = 0; i < ChatNet::kCounters; ++i) before.push_back(net.Count(ChatNet::Counter(i)));
        lantest::Feed(net, datagram);
        EXPECT_EQ(net.Count(ChatNet::kReceived), before[ChatNet::kReceived] + 1);
        int moved = -1;
        // Starts at 1 because kReceived is counter 0 and moves for each datagram; it was checked
        // above.
        for (int i = 1; i < ChatNet::kCounters; ++i) {
            if (net.Count(ChatNet::Counter(i)) == before[i]) continue;
            // A counter that moved by more than one also gives -1, so a datagram counted twice
            // can't pass as a normal outcome.
            if (moved >= 0 || net.Count(ChatNet::Counter(i)) != before[i] + 1) return -1;
            moved = i;
        }
        return moved;
    }
    // An id of 0 stands for a fresh one, so repeated calls give different messages; pass an id to
    // build a second datagram of the same message.
    std::string Message(int64_t ts, const std::string& text = "hello", uint64_t id = 0) {
        return lantest::Seal(group, MessageValue(HexId(id ? id : ++nextId), HexId(0xabc), "Ann", ts, text));
    }

    lan::ChatGroup group, other;
    ChatNet net;
    std::vector<lan::Incoming> delivered;
    // Starts above the small ids written by hand in the tests, so the two don't collide. The first
    // Message in a test gets 101, which the "new nonce" case below relies on.
    uint64_t nextId = 100;
};

TEST_F(Receive, EveryCheckCountsItsOutcome) {
    int64_t now = lan::NowUnixMs();
    std::string good = Message(now);
    // A 1400-byte datagram: 1200 bytes of text, and a name that fills what
    // is left (names are cut only after the checks).
    std::string text1200(1200, 'y');
    auto padded = [&](size_t nameLength) {
        return lantest::Seal(group, MessageValue(HexId(++nextId), HexId(0xabc), std::string(nameLength, 'n'), now,
                                                 text1200));
    };
    // The inner call measures the datagram with an empty name. Each 'n' adds one byte, so a name
    // as long as the remaining room gives exactly kMaxDatagram.
    std::string exact = padded(lan::kMaxDatagram - padded(0).size());
    ASSERT_EQ(exact.size(), lan::kMaxDatagram);
    std::string tooLong = exact + "x";
    std::string wrongMagic = good;
    // Turns the leading "BMM1" into "BMM2" and leaves the rest intact.
    wrongMagic[3] = '2';
    Json notObject = Json::MakeArray();
    Json badKind = MessageValue(HexId(7), HexId(1), "n", now, "t");
    badKind["t"] = Json("note");
    Json shortId = MessageValue("abc", HexId(1), "n", now, "t");
    Json shortFrom = MessageValue(HexId(8), "abc", "n", now, "t");
    Json noTs = MessageValue(HexId(9), HexId(1), "n", now, "t");
    // Removes the fifth member, which has to be the time stamp. Keys and values are parallel
    // lists, so both must lose the same index, or later names would be paired with the wrong
    // values.
    noTs.keys.erase(noTs.keys.begin() + 4);
    noTs.values.erase(noTs.values.begin() + 4);

    struct Case {
        const char* what;
        std::string datagram;
        int counter;
    } cases[] = {
        {"39 bytes", std::string("BMM1") + std::string(35, '\0'), ChatNet::kNotOurs},
        {"40 bytes, nothing sealed inside", lantest::SealRaw(group, ""), ChatNet::kInvalid},
        {"1400 bytes", exact, ChatNet::kAccepted},
        {"1401 bytes", tooLong, ChatNet::kNotOurs},
        {"2048 bytes", std::string(2048, 'B'), ChatNet::kNotOurs},
        {"another magic", wrongMagic, ChatNet::kNotOurs},
        {"another group", lantest::Seal(other, MessageValue(HexId(3), HexId(1), "n", now, "t")),
         ChatNet::kOtherGroup},
        {"not JSON", lantest::SealRaw(group, "hello"), ChatNet::kInvalid},
        {"not an object", lantest::Seal(group, notObject), ChatNet::kInvalid},
        {"unknown kind", lantest::Seal(group, badKind), ChatNet::kInvalid},
        {"short id", lantest::Seal(group, shortId), ChatNet::kInvalid},
        {"short device id", lantest::Seal(group, shortFrom), ChatNet::kInvalid},
        {"1200 bytes of text", Message(now, text1200), ChatNet::kAccepted},
        {"900000 ms old", Message(now - 900000), ChatNet::kAccepted},
        {"900001 ms old", Message(now - 900001), ChatNet::kOutOfTime},
        {"900000 ms ahead", Message(now + 900000), ChatNet::kAccepted},
        {"900001 ms ahead", Message(now + 900001), ChatNet::kOutOfTime},
        {"no time stamp", lantest::Seal(group, noTs), ChatNet::kOutOfTime},
        {"first copy", good, ChatNet::kAccepted},
        {"same datagram again", good, ChatNet::kDuplicate},
        {"same message, new nonce", Message(now, "hello", 101), ChatNet::kDuplicate},
    };
    // The order of the rows matters, because all go to one ChatNet: the two duplicates at the end
    // count as such only because "first copy" was accepted just before them.
    for (const auto& c : cases) EXPECT_EQ(Outcome(c.datagram), c.counter) << c.what;
    Json stats = net.StatsJson();
    ASSERT_EQ(stats.keys, (std::vector<std::string>{"received", "not_ours", "other_group", "undecryptable", "invalid",
                                                    "out_of_time", "duplicate", "accepted", "recv_error"}));
    EXPECT_EQ(stats.Get("received").AsInt64(), (int64_t)(sizeof(cases) / sizeof(cases[0])));
    // Accepted are the 1400-byte datagram, the 1200 bytes of text, the two exactly 900000 ms off
    // and the first copy. Refused datagrams must not reach the callback, so delivered has the same
    // size.
    EXPECT_EQ(stats.Get("accepted").AsInt64(), 5);
    EXPECT_EQ(delivered.size(), 5u);
}

TEST_F(Receive, TextOver1200BytesIsInvalid) {
    // Only a short header leaves room for it: a one-letter name and no padding.
    Json v = MessageValue(HexId(5), HexId(1), "", lan::NowUnixMs(), std::string(1201, 'z'));
    std::string d = lantest::Seal(group, v);
    // Makes sure that the limit on the text, and not the one on the datagram, is what refuses it.
    ASSERT_LE(d.size(), lan::kMaxDatagram);
    EXPECT_EQ(Outcome(d), ChatNet::kInvalid);
}

TEST_F(Receive, OneChangedBitIsRefused) {
    std::string d;
    ASSERT_TRUE(lan::SealPacket(group, MessageValue(HexId(1), HexId(2), "Ann", lan::NowUnixMs(), "hi"), d));
    // Flips each bit of the datagram in turn, always starting from an unchanged copy.
    for (size_t bit = 0; bit < d.size() * 8; ++bit) {
        std::string changed = d;
        changed[bit / 8] ^= static_cast<char>(1 << (bit % 8));
        // Bytes 0 to 3 are the magic and 4 to 11 the group id, so bits 0-31 and 32-95 fail before
        // decryption. Bit 96 is the first of the nonce; from there on a change shows only when the
        // tag is checked.
        int expected = bit < 32 ? ChatNet::kNotOurs : bit < 96 ? ChatNet::kOtherGroup : ChatNet::kUndecryptable;
        ASSERT_EQ(Outcome(changed), expected) << "bit " << bit;
    }
    // The intact datagram is still new: the refused copies, though they carried the same message,
    // left no key in the duplicate filter.
    EXPECT_EQ(Outcome(d), ChatNet::kAccepted);
}

TEST_F(Receive, AcceptedValuesReachTheCallback) {
    int64_t now = lan::NowUnixMs();
    Json msg = MessageValue(HexId(0x11), HexId(0x22), std::string(70, 'N'), now, "caf\xc3\xa9");
    ASSERT_EQ(Outcome(lantest::Seal(group, msg)), ChatNet::kAccepted);
    Json ack = lantest::AckValue(HexId(0x33), HexId(0x11), HexId(0x22), "Bo", now);
    ASSERT_EQ(Outcome(lantest::Seal(group, ack)), ChatNet::kAccepted);
    // An acknowledgement of another message is a new key.
    Json ack2 = lantest::AckValue(HexId(0x33), HexId(0x12), HexId(0x22), "Bo", now);
    ASSERT_EQ(Outcome(lantest::Seal(group, ack2)), ChatNet::kAccepted);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].code, group.code);
    EXPECT_EQ(delivered[0].t, "msg");
    EXPECT_EQ(delivered[0].id, L"0000000000000011");
    EXPECT_EQ(delivered[0].from, L"0000000000000022");
    // The name was sent with 70 characters and is cut to 64, not refused.
    EXPECT_EQ(delivered[0].name, std::wstring(64, L'N'));
    EXPECT_EQ(delivered[0].text, L"caf\u00e9");
    EXPECT_EQ(delivered[0].ts, now);
    EXPECT_EQ(delivered[1].t, "ack");
    // For an acknowledgement, text carries the id of the message it confirms.
    EXPECT_EQ(delivered[1].text, L"0000000000000011");
    EXPECT_EQ(delivered[2].text, L"0000000000000012");
}

TEST_F(Receive, FilterAgesAndRefusesWhenFull) {
    int64_t now = lan::NowUnixMs();
    // Keys stored now age out after 30 minutes.
    ASSERT_EQ(Outcome(Message(now)), ChatNet::kAccepted);
    winsim::AdvanceClock(20 * 60 * 1000);
    ASSERT_EQ(Outcome(Message(lan::NowUnixMs())), ChatNet::kAccepted);
    EXPECT_EQ(net.FilterSizeForTesting(), 2u);
    // The first key is now 30 minutes and 1 ms old and is dropped, the second only 10 minutes and
    // 1 ms. With the new one the filter again holds 2.
    winsim::AdvanceClock(10 * 60 * 1000 + 1);
    ASSERT_EQ(Outcome(Message(lan::NowUnixMs())), ChatNet::kAccepted);
    EXPECT_EQ(net.FilterSizeForTesting(), 2u);  // the first one left

    // Filled to 20,000 keys the next new key is still taken; above that,
    // every new datagram is refused until keys age out.
    now = lan::NowUnixMs();
    while (net.FilterSizeForTesting() < lan::kDuplicateKeys) ASSERT_EQ(Outcome(Message(now)), ChatNet::kAccepted);
    EXPECT_EQ(Outcome(Message(now)), ChatNet::kAccepted);
    EXPECT_EQ(net.FilterSizeForTesting(), lan::kDuplicateKeys + 1);
    // This id was never seen, yet it counts as a duplicate: with a full filter a repeat could no
    // longer be recognized, so new messages are refused too.
    EXPECT_EQ(Outcome(Message(now)), ChatNet::kDuplicate);
    EXPECT_EQ(Outcome(Message(now)), ChatNet::kDuplicate);
    // The clock stood still while the filter was filled, so all its keys expire together and only
    // the new one remains.
    winsim::AdvanceClock(30 * 60 * 1000 + 1);
    EXPECT_EQ(Outcome(Message(lan::NowUnixMs())), ChatNet::kAccepted);
    EXPECT_EQ(net.FilterSizeForTesting(), 1u);
}

TEST_F(Receive, SealingRefusesWhatWouldNotFit) {
    std::string d;
    int64_t now = lan::NowUnixMs();
    std::string probe;
    ASSERT_TRUE(lan::SealPacket(group, MessageValue(HexId(1), HexId(2), "A", now, ""), probe));
    // The probe has an empty text, so the difference is the number of ASCII characters that still
    // fit.
    size_t room = lan::kMaxDatagram - probe.size();
    EXPECT_TRUE(lan::SealPacket(group, MessageValue(HexId(1), HexId(2), "A", now, std::string(room, 'a')), d));
    EXPECT_EQ(d.size(), lan::kMaxDatagram);
    EXPECT_FALSE(lan::SealPacket(group, MessageValue(HexId(1), HexId(2), "A", now, std::string(room + 1, 'a')), d));
    lan::ChatGroup broken = group;
    // Without a key there is nothing to seal with; the call must fail and not send plain text.
    broken.key.clear();
    EXPECT_FALSE(lan::SealPacket(broken, MessageValue(HexId(1), HexId(2), "A", now, "x"), d));
    // Two datagrams of one value differ by their nonce.
    std::string a, b;
    Json v = MessageValue(HexId(1), HexId(2), "A", now, "same");
    ASSERT_TRUE(lan::SealPacket(group, v, a));
    ASSERT_TRUE(lan::SealPacket(group, v, b));
    // Bytes 12 to 23 are the nonce. It must differ even for equal values, since GCM loses its
    // protection when a nonce is used twice with one key. The 12 bytes before it, magic and group
    // id, stay the same.
    EXPECT_NE(a.substr(12, 12), b.substr(12, 12));
    EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
}

TEST(Transport, BroadcastWithoutOpenIsNotReady) {
    ChatNet net;
    std::wstring error;
    EXPECT_FALSE(net.Broadcast(lantest::FixedGroup(1), MessageValue(HexId(1), HexId(2), "A", 0, "x"), error));
    EXPECT_EQ(error, L"not ready");
}

// An adapter list built by hand, as GetAdaptersAddresses lays it out.
struct FakeAdapters {
    struct Address {
        const char* ip;
        int prefix;
    };
    // The three lists run in parallel: unicast[i] and sockaddrs[i] belong to adapters[i], and
    // unicast[i][j] gets its address from sockaddrs[i][j].
    std::vector<IP_ADAPTER_ADDRESSES> adapters;
    std::vector<std::vector<IP_ADAPTER_UNICAST_ADDRESS>> unicast;
    std::vector<std::vector<SOCKADDR_IN>> sockaddrs;
    void Add(DWORD type, IF_OPER_STATUS status, std::vector<Address> addresses) {
        IP_ADAPTER_ADDRESSES a;
        // Zeroed so that the fields not set here, above all the pointers, are null until Link
        // fills them.
        std::memset(&a, 0, sizeof a);
        a.IfType = type;
        a.OperStatus = status;
        adapters.push_back(a);
        std::vector<SOCKADDR_IN> ins;
        std::vector<IP_ADAPTER_UNICAST_ADDRESS> us;
        for (auto& x : addresses) {
            SOCKADDR_IN in;
            std::memset(&in, 0, sizeof in);
            in.sin_family = AF_INET;
            InetPtonW(AF_INET, std::wstring(x.ip, x.ip + strlen(x.ip)).c_str(), &in.sin_addr);
            ins.push_back(in);
            IP_ADAPTER_UNICAST_ADDRESS u;
            std::memset(&u, 0, sizeof u);
            u.OnLinkPrefixLength = (UINT8)x.prefix;
            us.push_back(u);
        }
        sockaddrs.push_back(ins);
        unicast.push_back(us);
    }
    // Sets the pointers only after the last Add, because a growing vector moves its elements and
    // would leave earlier pointers dangling. The result points into this object: it is valid as
    // long as the object lives and nothing more is added.
    const IP_ADAPTER_ADDRESSES* Link() {
        for (size_t i = 0; i < adapters.size(); ++i) {
            for (size_t j = 0; j < unicast[i].size(); ++j) {
                unicast[i][j].Address.lpSockaddr = reinterpret_cast<SOCKADDR*>(&sockaddrs[i][j]);
                unicast[i][j].Address.iSockaddrLength = sizeof(SOCKADDR_IN);
                unicast[i][j].Next = j + 1 < unicast[i].size() ? &unicast[i][j + 1] : nullptr;
            }
            adapters[i].FirstUnicastAddress = unicast[i].empty() ? nullptr : &unicast[i][0];
            adapters[i].Next = i + 1 < adapters.size() ? &adapters[i + 1] : nullptr;
        }
        return adapters.empty() ? nullptr : &adapters[0];
    }
};

std::vector<std::wstring> Texts(const std::vector<ULONG>& targets) {
    std::vector<std::wstring> out;
    for (ULONG t : targets) {
        IN_ADDR a;
        // The targets are in network byte order, as S_addr expects, so no conversion is needed.
        a.S_un.S_addr = t;
        WCHAR buf[32];
        out.push_back(InetNtopW(AF_INET, &a, buf, 32));
    }
    return out;
}

TEST(Transport, BroadcastGoesToEachPrivateOrLinkLocalSubnet) {
    FakeAdapters list;
    list.Add(IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {{"127.0.0.1", 8}, {"10.9.9.9", 24}});
    list.Add(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp,
             {{"10.1.2.3", 24},
              {"10.1.2.77", 24},      // same subnet: one broadcast
              {"192.168.7.1", 16},
              {"172.16.5.5", 12},
              {"172.32.0.1", 16},     // outside 172.16/12
              {"169.254.3.4", 16},
              {"8.8.8.8", 24},        // public
              {"10.5.0.1", 31},       // no broadcast on /31 and /32
              {"10.6.0.1", 32},
              {"10.7.0.1", 0}});
    list.Add(IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown, {{"192.168.50.1", 24}});
    list.Add(IF_TYPE_IEEE80211, IfOperStatusUp, {{"10.200.0.9", 30}, {"10.1.2.200", 24}});
    EXPECT_EQ(Texts(lan::BroadcastTargets(list.Link())),
              (std::vector<std::wstring>{L"10.1.2.255", L"192.168.255.255", L"172.31.255.255", L"169.254.255.255",
                                         L"10.200.0.11"}));
    FakeAdapters none;
    none.Add(IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {{"203.0.113.4", 24}});
    EXPECT_TRUE(lan::BroadcastTargets(none.Link()).empty());
    EXPECT_TRUE(lan::BroadcastTargets(nullptr).empty());
}

class Adapters : public winsim::MachineTest {};

TEST_F(Adapters, NoAddressMeansNoLocalNetwork) {
    // The simulated adapter table has no addresses: nothing is sent.
    ChatNet net;
    std::wstring error;
    // No capture here: Open succeeds even without an address, and only Broadcast reports the lack
    // of a network.
    ASSERT_TRUE(net.Open([](const lan::Incoming&) {}, error)) << std::string(error.begin(), error.end());
    EXPECT_FALSE(net.Broadcast(lantest::FixedGroup(1), MessageValue(HexId(1), HexId(2), "A", 0, "x"), error));
    EXPECT_EQ(error, L"no local network");
}

}  // namespace
