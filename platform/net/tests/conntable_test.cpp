/*
 * These tests fill the simulated machine's endpoint table through the winsim calls and read it
 * back through GetExtendedTcpTable and GetExtendedUdpTable, the calls a real program would use.
 * Endpoint builds the rows, and ReadTcp and ReadUdp fetch a whole table as raw bytes, which each
 * test casts to the structure that fits the family. The table belongs to the machine, not to a
 * test object, so the exact row counts hold only when a test starts with no endpoints. Steps
 * inside a test build on each other, since later checks count what earlier ones added or removed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/net/sim_conntable.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

using winsim::ConnEndpoint;

class ConnTableTest : public winsim::MachineTest {};

// The remote address stays empty and the remote port 0, so a test that wants a connection sets
// both on the result. The state is filled in for UDP rows too, where it carries no meaning.
ConnEndpoint Endpoint(UINT8 protocol, const wchar_t* local, UINT16 port, DWORD pid,
                      DWORD state = MIB_TCP_STATE_LISTEN) {
    ConnEndpoint e;
    e.protocol = protocol;
    e.localAddress = local;
    e.localPort = port;
    e.pid = pid;
    e.state = state;
    return e;
}

// Reads a table the way callers do: ask for the size, then fill.
std::vector<BYTE> ReadTcp(ULONG family, TCP_TABLE_CLASS tableClass, BOOL order = FALSE) {
    // With no buffer and a size of 0 the first call can only answer how many bytes are needed. The
    // vector gets exactly that many, so the second call succeeds only if the table has not grown
    // in between. The checks are EXPECT because ASSERT returns without a value and will not
    // compile in a function that returns one.
    DWORD size = 0;
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, order, family, tableClass, 0), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(size);
    EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, order, family, tableClass, 0), (DWORD)ERROR_SUCCESS);
    return buffer;
}

std::vector<BYTE> ReadUdp(ULONG family) {
    DWORD size = 0;
    EXPECT_EQ(GetExtendedUdpTable(nullptr, &size, FALSE, family, UDP_TABLE_OWNER_PID, 0),
              (DWORD)ERROR_INSUFFICIENT_BUFFER);
    std::vector<BYTE> buffer(size);
    EXPECT_EQ(GetExtendedUdpTable(buffer.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0), (DWORD)ERROR_SUCCESS);
    return buffer;
}

TEST_F(ConnTableTest, TablesListEachFamilyWithOwnersPortsInNetworkOrder) {
    // The owner ids all differ, so a pid alone tells which endpoint a row came from. Unsorted
    // reads keep the order of adding, which puts the listener in row 0 and the connection in row
    // 1.
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(6, L"0.0.0.0", 135, 900), nullptr));
    ConnEndpoint established = Endpoint(6, L"192.168.1.20", 50123, 4100, MIB_TCP_STATE_ESTAB);
    established.remoteAddress = L"203.0.113.5";
    established.remotePort = 443;
    ASSERT_TRUE(winsim::AddEndpoint(established, nullptr));
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(6, L"::", 445, 4), nullptr));
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(17, L"0.0.0.0", 5353, 1700), nullptr));
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(17, L"fe80::1", 546, 1800), nullptr));

    std::vector<BYTE> all = ReadTcp(AF_INET, TCP_TABLE_OWNER_PID_ALL);
    auto* tcp = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(all.data());
    ASSERT_EQ(tcp->dwNumEntries, 2u);
    // The port sits in the low 16 bits of a DWORD in network order, so the upper half is cut off
    // before the swap. Port 135 is 0x0087, reads as 0x8700 on a little-endian machine, and ntohs
    // turns it back.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(tcp->table[0].dwLocalPort)), 135);
    EXPECT_EQ(tcp->table[0].dwOwningPid, 900u);
    EXPECT_EQ(tcp->table[0].dwState, (DWORD)MIB_TCP_STATE_LISTEN);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(tcp->table[1].dwRemotePort)), 443);
    // Addresses are in network order as well. After ntohl the first octet is on top: 203 is CB, 0
    // is 00, 113 is 71 and 5 is 05.
    EXPECT_EQ(ntohl(tcp->table[1].dwRemoteAddr), 0xCB007105u);  // 203.0.113.5
    EXPECT_EQ(tcp->table[1].dwState, (DWORD)MIB_TCP_STATE_ESTAB);

    // The listener and connection classes split the same rows.
    std::vector<BYTE> listeners = ReadTcp(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    std::vector<BYTE> connections = ReadTcp(AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS);
    EXPECT_EQ(reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(listeners.data())->table[0].dwOwningPid, 900u);
    // The connection was row 1 of the full table and moves up to row 0 here, because the listener
    // is left out.
    EXPECT_EQ(reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(connections.data())->table[0].dwOwningPid, 4100u);

    std::vector<BYTE> six = ReadTcp(AF_INET6, TCP_TABLE_OWNER_PID_ALL);
    auto* tcp6 = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(six.data());
    ASSERT_EQ(tcp6->dwNumEntries, 1u);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(tcp6->table[0].dwLocalPort)), 445);
    EXPECT_EQ(tcp6->table[0].dwOwningPid, 4u);

    std::vector<BYTE> udp = ReadUdp(AF_INET);
    ASSERT_EQ(reinterpret_cast<MIB_UDPTABLE_OWNER_PID*>(udp.data())->dwNumEntries, 1u);
    EXPECT_EQ(reinterpret_cast<MIB_UDPTABLE_OWNER_PID*>(udp.data())->table[0].dwOwningPid, 1700u);
    std::vector<BYTE> udp6 = ReadUdp(AF_INET6);
    auto* u6 = reinterpret_cast<MIB_UDP6TABLE_OWNER_PID*>(udp6.data());
    ASSERT_EQ(u6->dwNumEntries, 1u);
    // An IPv6 address is a plain byte array in network order, so it needs no swap, unlike the port
    // beside it.
    EXPECT_EQ(u6->table[0].ucLocalAddr[0], 0xfe);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(u6->table[0].dwLocalPort)), 546);
}

TEST_F(ConnTableTest, SortedTableOrdersByAddressThenPort) {
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(17, L"10.0.0.2", 53, 1), nullptr));
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(17, L"10.0.0.1", 500, 2), nullptr));
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(17, L"10.0.0.1", 67, 3), nullptr));
    // Three rows of 12 bytes and the 4-byte count take 40 bytes, so 4096 is ample and the size
    // query can be skipped.
    DWORD size = 4096;
    std::vector<BYTE> buffer(size);
    ASSERT_EQ(GetExtendedUdpTable(buffer.data(), &size, TRUE, AF_INET, UDP_TABLE_OWNER_PID, 0), (DWORD)ERROR_SUCCESS);
    auto* t = reinterpret_cast<MIB_UDPTABLE_OWNER_PID*>(buffer.data());
    ASSERT_EQ(t->dwNumEntries, 3u);
    EXPECT_EQ(t->table[0].dwOwningPid, 3u);
    EXPECT_EQ(t->table[1].dwOwningPid, 2u);
    EXPECT_EQ(t->table[2].dwOwningPid, 1u);
}

TEST_F(ConnTableTest, SmallBufferReportsSizeAndBadArgumentsAreRefused) {
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(6, L"0.0.0.0", 80, 7), nullptr));
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(6, L"0.0.0.0", 81, 7), nullptr));
    DWORD size = sizeof(MIB_TCPTABLE_OWNER_PID);  // room for one row only
    std::vector<BYTE> buffer(size);
    EXPECT_EQ(GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
              (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // The size is both input and output. It went in as 28 bytes, the count and one row of 24, and
    // must come back as 4 + 2 * 24 = 52.
    EXPECT_EQ(size, sizeof(DWORD) + 2 * sizeof(MIB_TCPROW_OWNER_PID));

    EXPECT_EQ(GetExtendedTcpTable(nullptr, nullptr, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0),
              (DWORD)ERROR_INVALID_PARAMETER);
    // The size pointer is valid here, so the family is the only thing wrong: 17 is neither AF_INET
    // nor AF_INET6.
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, 17, TCP_TABLE_OWNER_PID_ALL, 0),
              (DWORD)ERROR_INVALID_PARAMETER);
    // Table classes that exist in Windows but are not simulated get a code of their own, so a
    // caller can tell them from a bad argument.
    EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_ALL, 0),
              (DWORD)ERROR_NOT_SUPPORTED);
    EXPECT_EQ(GetExtendedUdpTable(nullptr, &size, FALSE, AF_INET, UDP_TABLE_OWNER_MODULE, 0),
              (DWORD)ERROR_NOT_SUPPORTED);

    // An empty table still answers with its count.
    ASSERT_TRUE(winsim::ClearEndpoints(nullptr));
    // The size query inside ReadTcp must still report a short buffer here, because the count alone
    // takes four bytes. The temporary vector lives until the whole check has run.
    EXPECT_EQ(reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(ReadTcp(AF_INET, TCP_TABLE_OWNER_PID_ALL).data())->dwNumEntries,
              0u);
}

TEST_F(ConnTableTest, EndpointEditsValidateAndRemove) {
    struct Case {
        ConnEndpoint endpoint;
        bool ok;
    } cases[] = {
        {Endpoint(1, L"0.0.0.0", 1, 1), false},             // ICMP has no endpoints
        {Endpoint(6, L"not-an-address", 1, 1), false},
        {Endpoint(6, L"0.0.0.0", 1, 1, 13), false},         // no such state
        {Endpoint(6, L"::1", 1, 1), true},
    };
    for (const Case& c : cases) {
        // The string is new for each case, since the check below needs it to stay empty on success
        // and be filled on refusal.
        std::string error;
        EXPECT_EQ(winsim::AddEndpoint(c.endpoint, &error), c.ok) << error;
        EXPECT_EQ(error.empty(), c.ok);
    }
    // Each address is valid alone; only the mix of an IPv4 local and an IPv6 remote address is
    // refused.
    ConnEndpoint mixed = Endpoint(6, L"10.0.0.1", 2, 1, MIB_TCP_STATE_ESTAB);
    mixed.remoteAddress = L"::1";
    EXPECT_FALSE(winsim::AddEndpoint(mixed, nullptr));

    // This UDP endpoint shares port 1 with the accepted TCP one on ::1. Removing protocol 6 must
    // take only the TCP row, so the second removal finds nothing. The final count of one also
    // shows that the refused endpoints left no rows behind.
    ASSERT_TRUE(winsim::AddEndpoint(Endpoint(17, L"0.0.0.0", 1, 9), nullptr));
    EXPECT_TRUE(winsim::RemoveEndpoints(6, 1, nullptr));
    EXPECT_FALSE(winsim::RemoveEndpoints(6, 1, nullptr));
    ASSERT_EQ(winsim::LoadEndpoints().size(), 1u);
    EXPECT_EQ(winsim::LoadEndpoints()[0].protocol, 17);
}

}  // namespace
