// Two computers in two network namespaces joined by a veth pair, made and
// removed by the test (it needs root). Nothing leaves the namespaces.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shared/json.h"

#ifndef LAN_PEER
// Used when the build defines no path to the helper; the bare name is then looked up in PATH.
#define LAN_PEER "lan_peer"
#endif

namespace {

const char kCode[] = "000G4-0R40M-30E20-9185G-R38EG";

// Returns standard output and error output together, so a test that compares the whole text also
// fails on an unexpected error message. The exit status is not reported, and a command that can't
// be started gives an empty string.
std::string Output(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

class TwoComputers : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; not run";
        // Taken from the process id so that runs side by side rarely share names. With process id
        // 41234, id is 1234 and the subnet 10.213.235.
        int id = getpid() % 10000;
        a_ = "bmlan-a-" + std::to_string(id);
        b_ = "bmlan-b-" + std::to_string(id);
        vethA_ = "bmla" + std::to_string(id);
        vethB_ = "bmlb" + std::to_string(id);
        subnet_ = "10.213." + std::to_string(id % 250 + 1) + ".";
        if (system(("ip netns add " + a_ + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "network namespaces are not available here; not run";
        // Set right after the first namespace exists: gtest calls TearDown even when a later step
        // here fails, and a run that was skipped has nothing to delete.
        made_ = true;
        ASSERT_EQ(Sh("ip netns add " + b_), 0);
        // Each end is created directly in its namespace, so the host never sees the pair.
        ASSERT_EQ(Sh("ip link add " + vethA_ + " netns " + a_ + " type veth peer name " + vethB_ + " netns " + b_), 0);
        ASSERT_EQ(Sh("ip -n " + a_ + " link set lo up && ip -n " + b_ + " link set lo up"), 0);
        ASSERT_EQ(Sh("ip -n " + b_ + " addr add " + subnet_ + "2/24 dev " + vethB_), 0);
        ASSERT_EQ(Sh("ip -n " + a_ + " link set " + vethA_ + " up && ip -n " + b_ + " link set " + vethB_ + " up"),
                  0);
        root_ = std::filesystem::temp_directory_path() / ("bmlan-netns-" + std::to_string(getpid()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        if (made_) {
            // The veth pair disappears with its namespaces and needs no command of its own.
            Sh("ip netns del " + a_ + " 2>/dev/null");
            Sh("ip netns del " + b_ + " 2>/dev/null");
        }
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    static int Sh(const std::string& command) { return system(command.c_str()); }
    // A peer command in a namespace, on that computer's own machine.
    std::string Peer(const std::string& ns, const std::string& args) {
        // Each namespace gets its own folder below root_, so the two computers share no stored
        // state.
        return "ip netns exec " + ns + " env WINSIM_ROOT=" + (root_ / ns).string() + " " + LAN_PEER + " " + args;
    }
    void AddressA(const std::string& cidr) {
        // Flushed first, so the interface has exactly the one address under test.
        Sh("ip -n " + a_ + " addr flush dev " + vethA_);
        ASSERT_EQ(Sh("ip -n " + a_ + " addr add " + cidr + " dev " + vethA_), 0);
    }

    std::string a_, b_, vethA_, vethB_, subnet_;
    std::filesystem::path root_;
    bool made_ = false;
};

TEST_F(TwoComputers, ExchangeASealedMessageAndCountEveryDatagram) {
    AddressA(subnet_ + "1/24");
    // Five datagrams end the listener early: one from send, two from replay, one each from long
    // and big. The 60 seconds only bound the wait if some are lost.
    FILE* listener = popen((Peer(b_, std::string("listen ") + kCode + " 5 60") + " 2>&1").c_str(), "r");
    ASSERT_NE(listener, nullptr);
    char line[4096];
    // The helper prints this line after opening its socket and setting the group, so nothing is
    // sent before it can be received.
    ASSERT_NE(fgets(line, sizeof line, listener), nullptr);
    ASSERT_STREQ(line, "ready\n");

    EXPECT_EQ(Output(Peer(a_, std::string("send ") + kCode + " hello 1")), "sent\n");
    EXPECT_EQ(Output(Peer(a_, "raw " + subnet_ + "2 " + kCode + " replay")), "sent\n");
    EXPECT_EQ(Output(Peer(a_, "raw " + subnet_ + "2 " + kCode + " long")), "sent\n");
    EXPECT_EQ(Output(Peer(a_, "raw " + subnet_ + "2 " + kCode + " big")), "sent\n");

    std::string out;
    while (fgets(line, sizeof line, listener)) out += line;
    pclose(listener);
    EXPECT_NE(out.find("accepted msg hello\n"), std::string::npos) << out;
    EXPECT_NE(out.find("accepted msg replayed\n"), std::string::npos) << out;
    // The counters are printed last as a flat JSON object, so the last brace that opens is its
    // start.
    std::string last = out.substr(out.rfind('{'));
    Json stats;
    ASSERT_TRUE(Json::Parse(last.substr(0, last.find('\n')), stats)) << out;
    // The message, both replays and the 1401-byte datagram; the oversized one counts only under
    // recv_error.
    EXPECT_EQ(stats.Get("received").AsInt64(), 4) << out;
    EXPECT_EQ(stats.Get("accepted").AsInt64(), 2) << out;
    EXPECT_EQ(stats.Get("duplicate").AsInt64(), 1) << out;
    EXPECT_EQ(stats.Get("not_ours").AsInt64(), 1) << out;  // 1401 bytes
    EXPECT_EQ(stats.Get("recv_error").AsInt64(), 1) << out;  // 2049 bytes: WSAEMSGSIZE
    EXPECT_EQ(stats.Get("undecryptable").AsInt64(), 0) << out;
}

TEST_F(TwoComputers, NoBroadcastWithoutAPrivateSubnet) {
    // Only loopback.
    EXPECT_EQ(Output(Peer(a_, std::string("send ") + kCode + " x 1")), "error: no local network\n");
    // The first two are private but have no broadcast address; the third has one but isn't
    // private.
    for (const char* cidr : {"10.213.250.1/31", "10.213.251.1/32", "203.0.113.7/24"}) {
        AddressA(cidr);
        EXPECT_EQ(Output(Peer(a_, std::string("send ") + kCode + " x 1")), "error: no local network\n") << cidr;
    }
    AddressA(subnet_ + "1/24");
    // The same command now succeeds, which shows that the addresses caused the errors above.
    EXPECT_EQ(Output(Peer(a_, std::string("send ") + kCode + " x 1")), "sent\n");
    // An interface that is down gets nothing.
    ASSERT_EQ(Sh("ip -n " + a_ + " link set " + vethA_ + " down"), 0);
    EXPECT_EQ(Output(Peer(a_, std::string("send ") + kCode + " x 1")), "error: no local network\n");
}

}  // namespace
