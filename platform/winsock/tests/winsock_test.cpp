/*
 * Runs the Winsock calls against real sockets on the loopback address, checking both the returned
 * value and the code left for WSAGetLastError. The fixture starts Winsock before a test and cleans
 * up after it, so the start count returns to zero between tests. Most tests bind sockets through a
 * shared helper, send from one to another and read the result back. The last test stands outside
 * the fixture because it needs a process in which no start is in effect.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/win.h"

namespace {

class Winsock : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    }
    void TearDown() override { WSACleanup(); }

    static SOCKADDR_IN Loopback(USHORT port) {
        SOCKADDR_IN in;
        std::memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
        return in;
    }
    // A socket bound to a free loopback port.
    static SOCKET Bound(USHORT& port) {
        // The port is handed back through the reference, which the loop leaves at the number that
        // was bound. If 47000 is free, a first socket gets it; a second one is refused there,
        // since neither asks for address reuse, and moves on to 47001. When all 1000 ports are
        // refused, the test is marked failed and the socket comes back unbound.
        SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        EXPECT_NE(s, INVALID_SOCKET);
        for (port = 47000; port < 48000; ++port) {
            SOCKADDR_IN in = Loopback(port);
            if (bind(s, reinterpret_cast<SOCKADDR*>(&in), sizeof in) == 0) return s;
        }
        ADD_FAILURE() << "no free port";
        return s;
    }
};

TEST_F(Winsock, DatagramsArriveWholeWithTheirSender) {
    USHORT portA = 0, portB = 0;
    SOCKET a = Bound(portA), b = Bound(portB);
    SOCKADDR_IN to = Loopback(portB);
    std::string text(1400, 'x');
    ASSERT_EQ(sendto(a, text.data(), (int)text.size(), 0, reinterpret_cast<SOCKADDR*>(&to), sizeof to), 1400);
    char buf[2048];
    SOCKADDR_IN from;
    int fromLength = sizeof from;
    // The sender's port can be compared with portA because the sending socket was bound before it
    // sent.
    ASSERT_EQ(recvfrom(b, buf, sizeof buf, 0, reinterpret_cast<SOCKADDR*>(&from), &fromLength), 1400);
    EXPECT_EQ(std::string(buf, 1400), text);
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(ntohs(from.sin_port), portA);
    EXPECT_EQ(ntohl(from.sin_addr.S_un.S_addr), INADDR_LOOPBACK);
    EXPECT_EQ(fromLength, (int)sizeof(SOCKADDR_IN));
    closesocket(a);
    closesocket(b);
}

TEST_F(Winsock, LongerDatagramFailsWithMsgSizeAndTheNextOneArrives) {
    USHORT portA = 0, portB = 0;
    SOCKET a = Bound(portA), b = Bound(portB);
    SOCKADDR_IN to = Loopback(portB);
    std::string big(3000, 'b');
    ASSERT_EQ(sendto(a, big.data(), (int)big.size(), 0, reinterpret_cast<SOCKADDR*>(&to), sizeof to), 3000);
    // Queued behind the long datagram, this one shows that the 952 bytes that did not fit in 2048
    // are dropped and not delivered by the next receive.
    ASSERT_EQ(sendto(a, "ok", 2, 0, reinterpret_cast<SOCKADDR*>(&to), sizeof to), 2);
    char buf[2048];
    EXPECT_EQ(recvfrom(b, buf, sizeof buf, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(buf[2047], 'b');  // the buffer holds the datagram's start, as on Windows
    EXPECT_EQ(recvfrom(b, buf, sizeof buf, 0, nullptr, nullptr), 2);
    closesocket(a);
    closesocket(b);
}

TEST_F(Winsock, BlockedReceiveEndsWhenAnotherThreadCloses) {
    USHORT port = 0;
    SOCKET s = Bound(port);
    std::atomic<int> result{0}, error{0};
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        char buf[64];
        result = recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);
        // Windows keeps the last error per thread, so it has to be read in the thread whose call
        // failed.
        error = WSAGetLastError();
        done = true;
    });
    // Gives the receiver time to enter its wait. A receive that began only after the close would
    // find no handle and report WSAENOTSOCK instead of WSAEINTR.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_EQ(closesocket(s), 0);
    receiver.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINTR);
    // The handle is gone.
    EXPECT_EQ(closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    char c = 0;
    // Returns at once although no datagram is queued, because the handle lookup fails before any
    // waiting.
    EXPECT_EQ(recvfrom(s, &c, 1, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Winsock, SendToAClosedPortReportsAResetConnection) {
    USHORT portA = 0, portB = 0;
    SOCKET a = Bound(portA), b = Bound(portB);
    closesocket(b);  // nothing listens on portB any more
    SOCKADDR_IN to = Loopback(portB);
    // The send itself succeeds: a datagram counts as sent before the ICMP answer from the closed
    // port is reported.
    ASSERT_EQ(sendto(a, "x", 1, 0, reinterpret_cast<SOCKADDR*>(&to), sizeof to), 1);
    char buf[16];
    // Nobody sends to this socket yet, so without the reported error this receive would block
    // forever.
    EXPECT_EQ(recvfrom(a, buf, sizeof buf, 0, nullptr, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    // Reported once; the socket goes on receiving.
    SOCKADDR_IN self = Loopback(portA);
    ASSERT_EQ(sendto(a, "y", 1, 0, reinterpret_cast<SOCKADDR*>(&self), sizeof self), 1);
    EXPECT_EQ(recvfrom(a, buf, sizeof buf, 0, nullptr, nullptr), 1);
    EXPECT_EQ(buf[0], 'y');
    closesocket(a);
}

TEST_F(Winsock, OptionsAndBindingAsOnWindows) {
    SOCKET a = socket(AF_INET, SOCK_DGRAM, 0);
    SOCKET b = socket(AF_INET, SOCK_DGRAM, 0);
    BOOL on = TRUE;
    EXPECT_EQ(setsockopt(a, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on), 0);
    EXPECT_EQ(setsockopt(a, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
    EXPECT_EQ(setsockopt(b, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on), 0);
    // An option number outside the three supported ones is refused before the socket is touched.
    EXPECT_EQ(setsockopt(a, SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(&on), sizeof on), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
    // Both sockets that asked for reuse share one port.
    SOCKADDR_IN any;
    std::memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_port = htons(47651);
    // The zeroed address means every local interface. On Linux both sockets need the reuse option
    // set before they bind, which is why the options come first.
    EXPECT_EQ(bind(a, reinterpret_cast<SOCKADDR*>(&any), sizeof any), 0);
    EXPECT_EQ(bind(b, reinterpret_cast<SOCKADDR*>(&any), sizeof any), 0);
    // Without it, the port is taken.
    SOCKET c = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(c, reinterpret_cast<SOCKADDR*>(&any), sizeof any), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    // A length of 4 is too short for a SOCKADDR_IN, so the call fails on its arguments and never
    // reaches the port that is in use.
    EXPECT_EQ(bind(c, reinterpret_cast<SOCKADDR*>(&any), 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    EXPECT_EQ(socket(AF_INET6, SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    closesocket(a);
    closesocket(b);
    closesocket(c);
}

// Depends on a start count of zero, so a start left without its cleanup by an earlier test in the
// same process would break it.
TEST(WinsockStart, CallsBeforeStartupFail) {
    EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
    // The refused 1.1 request was not counted, so there is nothing to clean up.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(htons(0x1234), ntohs(0x1234));
    EXPECT_EQ(ntohl(htonl(0x01020304u)), 0x01020304u);
    const unsigned char* bytes = nullptr;
    ULONG network = htonl(0x01020304u);
    bytes = reinterpret_cast<const unsigned char*>(&network);
    // Network order puts the highest byte first in memory, whatever the machine's own order: 01 02
    // 03 04.
    EXPECT_EQ(bytes[0], 1);
}

}  // namespace
