#include <gtest/gtest.h>

#include <set>
#include <string>

#include "modules/lan-messages/core.h"
#include "modules/lan-messages/tests/support/core_fixture.h"
#include "shared/text.h"

namespace {

using lantest::HexId;

const wchar_t kCode[] = L"000G4-0R40M-30E20-9185G-R38EG";

class Core : public lantest::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        StartCore();
        std::wstring error;
        ASSERT_TRUE(core->JoinGroup(L"Team", kCode, error)) << ToUtf8(error);
        ASSERT_TRUE(lan::GroupFromCode(L"Team", kCode, group));
    }
    // A datagram of another computer, through the transport's checks.
    void Receive(const Json& value) { lantest::Feed(core->Net(), lantest::Seal(group, value)); }
    Json FromPeer(uint64_t id, const std::string& name = "Bo", uint64_t device = 0xb0) {
        return lantest::MessageValue(HexId(id), HexId(device), name, lan::NowUnixMs(), "hi " + std::to_string(id));
    }
    Json Open(const std::string& datagram) {
        Json v;
        EXPECT_TRUE(lantest::OpenDatagram(group, datagram, v));
        return v;
    }
    lan::ChatGroup group;
};

TEST_F(Core, SendBroadcastsNowThenAt600And2000Ms) {
    std::wstring id, error;
    ASSERT_TRUE(core->SendText(kCode, L"  hello  ", id, error));
    ASSERT_EQ(Sent().size(), 1u);
    Json first = Open(Sent()[0]);
    EXPECT_EQ(first.Dump(), "{\"t\":\"msg\",\"id\":\"" + ToUtf8(id) + "\",\"from\":\"" +
                                first.Get("from").stringValue + "\",\"name\":\"WINSIM-PC\",\"ts\":" +
                                std::to_string(first.Get("ts").AsInt64()) + ",\"text\":\"hello\"}");
    EXPECT_EQ(first.Get("from").stringValue.size(), 16u);

    winsim::AdvanceClock(599);
    Passes();
    EXPECT_EQ(Sent().size(), 1u);
    winsim::AdvanceClock(1);
    ASSERT_TRUE(WaitFor([&] { return Sent().size() == 2; }));
    winsim::AdvanceClock(1399);
    Passes();
    EXPECT_EQ(Sent().size(), 2u);
    winsim::AdvanceClock(1);
    ASSERT_TRUE(WaitFor([&] { return Sent().size() == 3; }));
    winsim::AdvanceClock(60000);
    Passes();
    ASSERT_EQ(Sent().size(), 3u);
    // The repeats carry the same value under a new nonce.
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(Open(Sent()[i]).Dump(), first.Dump());
        EXPECT_NE(Sent()[i].substr(12, 12), Sent()[0].substr(12, 12));
    }
    const Json& stored = Messages(0).At(0);
    EXPECT_EQ(stored.Dump(), "{\"id\":\"" + ToUtf8(id) + "\",\"from\":\"WINSIM-PC\",\"text\":\"hello\",\"ts\":" +
                                 std::to_string(first.Get("ts").AsInt64()) + ",\"mine\":true,\"delivered\":[]}");
}

TEST_F(Core, WithoutNetworkTheMessageIsStoredAsFailed) {
    networkUp = false;
    Subscribe();
    std::wstring id, error;
    ASSERT_TRUE(core->SendText(kCode, L"offline", id, error));
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(Messages(0).At(0).Get("failed").AsBool());
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_NE(Events()[0].find("\"failed\":true"), std::string::npos);
    networkUp = true;
    winsim::AdvanceClock(5000);
    Passes();
    EXPECT_TRUE(Sent().empty());  // no repeats of a failed send
}

TEST_F(Core, TextChecks) {
    std::wstring id, error;
    struct Case {
        std::wstring text;
        const wchar_t* error;
    } cases[] = {
        {L" \t\r\n ", L"text"},
        {std::wstring(1201, L'a'), L"text"},
        {L" " + std::wstring(600, L'\u00e9') + L"a ", L"text"},  // 1201 bytes in UTF-8
        // 1200 bytes that the JSON escapes to twice as many: refused for
        // size before anything is stored or sent.
        {std::wstring(1200, L'"'), L"too long"},
        {std::wstring(1200, L'\x01'), L"too long"},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(core->SendText(kCode, c.text, id, error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(core->SendText(L"00000-00000-00000-00000-0000K", L"hi", id, error));
    EXPECT_EQ(error, L"group");
    EXPECT_EQ(Messages(0).Size(), 0u);
    EXPECT_TRUE(Sent().empty());
    ASSERT_TRUE(core->SendText(kCode, std::wstring(1200, L'b'), id, error));
    ASSERT_TRUE(core->SendText(kCode, std::wstring(600, L'\u00e9'), id, error));
    EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(Core, ReceivedMessageIsStoredAndAcknowledgedOnce) {
    Subscribe();
    Receive(FromPeer(1));
    ASSERT_EQ(Messages(0).Size(), 1u);
    ASSERT_EQ(Sent().size(), 1u);
    Json ack = Open(Sent()[0]);
    EXPECT_EQ(ack.keys, (std::vector<std::string>{"t", "id", "of", "from", "name", "ts"}));
    EXPECT_EQ(ack.Get("t").stringValue, "ack");
    EXPECT_EQ(ack.Get("of").stringValue, HexId(1));
    EXPECT_EQ(ack.Get("name").stringValue, "WINSIM-PC");
    ASSERT_EQ(Events().size(), 1u);
    Json event;
    ASSERT_TRUE(Json::Parse(Events()[0], event));
    EXPECT_EQ(event.keys, (std::vector<std::string>{"type", "code", "group", "msg"}));
    EXPECT_EQ(event.Get("group").stringValue, "Team");
    EXPECT_EQ(event.Get("msg").Get("from").stringValue, "Bo");
    EXPECT_FALSE(event.Get("msg").Get("mine").AsBool());

    // The same id again (from another device, so the transport lets it in):
    // neither stored nor acknowledged again.
    Receive(FromPeer(1, "Cy", 0xc0));
    // An empty name shows as "?".
    Receive(FromPeer(2, ""));
    // The computer's own broadcasts are not messages for it.
    Json own = Open(Sent()[0]);
    Receive(lantest::MessageValue(HexId(3), own.Get("from").stringValue, "me", lan::NowUnixMs(), "echo"));
    ASSERT_EQ(Messages(0).Size(), 2u);
    EXPECT_EQ(Messages(0).At(1).Get("from").stringValue, "?");
    EXPECT_EQ(Sent().size(), 2u);
    Passes();
    EXPECT_EQ(Sent().size(), 2u);  // acknowledgements are never repeated
}

TEST_F(Core, AcknowledgementsFillDeliveredOnce) {
    Subscribe();
    std::wstring id, error;
    ASSERT_TRUE(core->SendText(kCode, L"who reads this?", id, error));
    auto ack = [&](uint64_t ackId, const std::string& of, const std::string& name, uint64_t device) {
        Receive(lantest::AckValue(HexId(ackId), of, HexId(device), name, lan::NowUnixMs()));
    };
    for (int i = 0; i < 101; ++i) ack(1000 + i, ToUtf8(id), "reader " + std::to_string(i), 0x100 + i);
    ack(2000, ToUtf8(id), "reader 0", 0x999);  // same name from another computer
    ack(2001, HexId(0x5555), "stranger", 0x998);  // not one of ours
    const Json& delivered = Messages(0).At(0).Get("delivered");
    ASSERT_EQ(delivered.Size(), 100u);
    EXPECT_EQ(delivered.At(0).stringValue, "reader 0");
    EXPECT_EQ(delivered.At(99).stringValue, "reader 99");
    size_t deliveredEvents = 0;
    for (const std::string& e : Events()) deliveredEvents += e.rfind("{\"type\":\"delivered\"", 0) == 0;
    EXPECT_EQ(deliveredEvents, 100u);
    EXPECT_EQ(Events()[1], "{\"type\":\"delivered\",\"code\":\"" + ToUtf8(kCode) + "\",\"id\":\"" + ToUtf8(id) +
                               "\",\"by\":\"reader 0\"}");

    // An acknowledgement of someone else's message changes nothing.
    Receive(FromPeer(77));
    ack(3000, HexId(77), "x", 0x777);
    EXPECT_EQ(Messages(0).At(1).Get("delivered").Size(), 0u);
}

TEST_F(Core, The501stMessageDropsTheOldest) {
    for (uint64_t i = 1; i <= 500; ++i) Receive(FromPeer(i));
    ASSERT_EQ(Messages(0).Size(), 500u);
    std::wstring id, error;
    ASSERT_TRUE(core->SendText(kCode, L"mine", id, error));
    ASSERT_EQ(Messages(0).Size(), 500u);
    EXPECT_EQ(Messages(0).At(0).Get("id").stringValue, HexId(2));
    Receive(FromPeer(501));
    EXPECT_EQ(Messages(0).At(0).Get("id").stringValue, HexId(3));
    EXPECT_EQ(Messages(0).At(499).Get("id").stringValue, HexId(501));
}

TEST_F(Core, JoiningChecksNameCodeDuplicatesAndCount) {
    std::wstring error;
    EXPECT_FALSE(core->JoinGroup(L"   ", L"", error));
    EXPECT_EQ(error, L"name");
    EXPECT_FALSE(core->JoinGroup(L"X", L"12345", error));
    EXPECT_EQ(error, L"code");
    // The same code typed differently finds the existing group by its name.
    EXPECT_FALSE(core->JoinGroup(L"Other name", L" 000g4 0r40m 3oe2o 9185g r38eg ", error));
    EXPECT_EQ(error, L"exists:Team");
    // A name is trimmed, then cut to 40 units.
    ASSERT_TRUE(core->JoinGroup(L"  " + std::wstring(41, L'n') + L"  ", L"", error));
    EXPECT_EQ(State().Get("groups").At(1).Get("name").AsWString(), std::wstring(40, L'n'));
    for (int i = 2; i < 50; ++i) ASSERT_TRUE(core->JoinGroup(L"g" + std::to_wstring(i), L"", error)) << i;
    EXPECT_FALSE(core->JoinGroup(L"one more", L"", error));
    EXPECT_EQ(error, L"too many");
    // The duplicate check comes first.
    EXPECT_FALSE(core->JoinGroup(L"again", kCode, error));
    EXPECT_EQ(error, L"exists:Team");
    EXPECT_EQ(State().Get("groups").Size(), 50u);
}

TEST_F(Core, LeavingAndRenaming) {
    Subscribe();
    std::wstring id, error;
    ASSERT_TRUE(core->SendText(kCode, L"bye", id, error));
    EXPECT_TRUE(core->RenameSelf(L"  Ann  "));
    EXPECT_FALSE(core->RenameSelf(L" "));
    EXPECT_EQ(State().Get("name").stringValue, "Ann");
    EXPECT_EQ(Messages(0).At(0).Get("from").stringValue, "WINSIM-PC");  // keeps the name it was sent with
    EXPECT_TRUE(core->LeaveGroup(kCode));
    EXPECT_FALSE(core->LeaveGroup(kCode));
    EXPECT_EQ(State().Get("groups").Size(), 0u);
    // The repeats of a group left are dropped unsent.
    winsim::AdvanceClock(3000);
    Passes();
    EXPECT_EQ(Sent().size(), 1u);
    std::vector<std::string> events = Events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[1], "{\"type\":\"state\"}");
    EXPECT_EQ(events.back(), "{\"type\":\"state\"}");
}

TEST_F(Core, SubscriberQueuesKeepTheNewest500) {
    Subscribe();
    {
        std::lock_guard<std::mutex> lock(core->chatCoreLock);
        for (int i = 0; i < 600; ++i) {
            Json e = Json::MakeObject();
            e["n"] = Json(i);
            core->Publish(e);
        }
    }
    std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 500u);
    EXPECT_EQ(events.front(), "{\"n\":100}");
    EXPECT_EQ(events.back(), "{\"n\":599}");
}

TEST_F(Core, StateReply) {
    Json state = State();
    EXPECT_EQ(state.keys, (std::vector<std::string>{"ok", "name", "net_error", "net_stats", "groups"}));
    EXPECT_TRUE(state.Get("ok").AsBool());
    EXPECT_EQ(state.Get("net_stats").Size(), 9u);
    EXPECT_EQ(state.Get("groups").At(0).keys, (std::vector<std::string>{"code", "name", "messages"}));
}

TEST(Messages, JsonFormRoundTripsAndReadsLeniently) {
    lan::ChatMessage m;
    m.id = L"0123456789abcdef";
    m.from = L"Ann";
    m.text = L"x";
    m.ts = 1700000000000;
    m.mine = true;
    m.failed = true;
    m.delivered = {L"Bo"};
    Json v = lan::MessageToJson(m);
    EXPECT_EQ(v.Dump(), "{\"id\":\"0123456789abcdef\",\"from\":\"Ann\",\"text\":\"x\",\"ts\":1700000000000,"
                        "\"mine\":true,\"failed\":true,\"delivered\":[\"Bo\"]}");
    lan::ChatMessage back = lan::MessageFromJson(v);
    EXPECT_EQ(lan::MessageToJson(back).Dump(), v.Dump());
    Json odd;
    ASSERT_TRUE(Json::Parse("{\"id\":\"" + std::string(40, 'i') + "\",\"from\":7,\"ts\":12.9,\"mine\":1,"
                            "\"delivered\":[3,\"" + std::string(70, 'd') + "\"]}",
                            odd));
    lan::ChatMessage r = lan::MessageFromJson(odd);
    EXPECT_EQ(r.id.size(), 32u);
    EXPECT_EQ(r.from, L"");
    EXPECT_EQ(r.ts, 12);
    EXPECT_FALSE(r.mine);
    ASSERT_EQ(r.delivered.size(), 2u);
    EXPECT_EQ(r.delivered[0], L"");
    EXPECT_EQ(r.delivered[1].size(), 64u);
}

}  // namespace
