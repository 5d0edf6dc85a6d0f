// IP Helper: the TCP and UDP endpoints of the computer with the process that
// owns each (GetExtendedTcpTable, GetExtendedUdpTable), and the Winsock byte
// order conversions their port and address members need.
#pragma once


#include "platform/net/win_inet.h"
#include "platform/base/win_types.h"

// Byte order of network numbers. The names are written in parentheses so that
// a C library macro of the same name cannot rewrite the declarations.
extern "C" {
uint32_t(htonl)(uint32_t hostlong);
uint16_t(htons)(uint16_t hostshort);
uint32_t(ntohl)(uint32_t netlong);
uint16_t(ntohs)(uint16_t netshort);
}

typedef DWORD* PDWORD;

enum MIB_TCP_STATE {
    MIB_TCP_STATE_CLOSED = 1,
    MIB_TCP_STATE_LISTEN = 2,
    MIB_TCP_STATE_SYN_SENT = 3,
    MIB_TCP_STATE_SYN_RCVD = 4,
    MIB_TCP_STATE_ESTAB = 5,
    MIB_TCP_STATE_FIN_WAIT1 = 6,
    MIB_TCP_STATE_FIN_WAIT2 = 7,
    MIB_TCP_STATE_CLOSE_WAIT = 8,
    MIB_TCP_STATE_CLOSING = 9,
    MIB_TCP_STATE_LAST_ACK = 10,
    MIB_TCP_STATE_TIME_WAIT = 11,
    MIB_TCP_STATE_DELETE_TCB = 12,
};

// Only the classes with owning process ids are offered; the others answer
// ERROR_NOT_SUPPORTED.
enum TCP_TABLE_CLASS {
    TCP_TABLE_BASIC_LISTENER = 0,
    TCP_TABLE_BASIC_CONNECTIONS = 1,
    TCP_TABLE_BASIC_ALL = 2,
    TCP_TABLE_OWNER_PID_LISTENER = 3,
    TCP_TABLE_OWNER_PID_CONNECTIONS = 4,
    TCP_TABLE_OWNER_PID_ALL = 5,
    TCP_TABLE_OWNER_MODULE_LISTENER = 6,
    TCP_TABLE_OWNER_MODULE_CONNECTIONS = 7,
    TCP_TABLE_OWNER_MODULE_ALL = 8,
};
typedef TCP_TABLE_CLASS* PTCP_TABLE_CLASS;

enum UDP_TABLE_CLASS {
    UDP_TABLE_BASIC = 0,
    UDP_TABLE_OWNER_PID = 1,
    UDP_TABLE_OWNER_MODULE = 2,
};
typedef UDP_TABLE_CLASS* PUDP_TABLE_CLASS;

// Addresses are in network byte order; ports are in network byte order in
// the low 16 bits of their DWORD.
struct MIB_TCPROW_OWNER_PID {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
    DWORD dwOwningPid;
};
typedef MIB_TCPROW_OWNER_PID* PMIB_TCPROW_OWNER_PID;

struct MIB_TCPTABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_TCPROW_OWNER_PID table[1];
};
typedef MIB_TCPTABLE_OWNER_PID* PMIB_TCPTABLE_OWNER_PID;

struct MIB_TCP6ROW_OWNER_PID {
    UCHAR ucLocalAddr[16];
    DWORD dwLocalScopeId;
    DWORD dwLocalPort;
    UCHAR ucRemoteAddr[16];
    DWORD dwRemoteScopeId;
    DWORD dwRemotePort;
    DWORD dwState;
    DWORD dwOwningPid;
};
typedef MIB_TCP6ROW_OWNER_PID* PMIB_TCP6ROW_OWNER_PID;

struct MIB_TCP6TABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_TCP6ROW_OWNER_PID table[1];
};
typedef MIB_TCP6TABLE_OWNER_PID* PMIB_TCP6TABLE_OWNER_PID;

struct MIB_UDPROW_OWNER_PID {
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwOwningPid;
};
typedef MIB_UDPROW_OWNER_PID* PMIB_UDPROW_OWNER_PID;

struct MIB_UDPTABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_UDPROW_OWNER_PID table[1];
};
typedef MIB_UDPTABLE_OWNER_PID* PMIB_UDPTABLE_OWNER_PID;

struct MIB_UDP6ROW_OWNER_PID {
    UCHAR ucLocalAddr[16];
    DWORD dwLocalScopeId;
    DWORD dwLocalPort;
    DWORD dwOwningPid;
};
typedef MIB_UDP6ROW_OWNER_PID* PMIB_UDP6ROW_OWNER_PID;

struct MIB_UDP6TABLE_OWNER_PID {
    DWORD dwNumEntries;
    MIB_UDP6ROW_OWNER_PID table[1];
};
typedef MIB_UDP6TABLE_OWNER_PID* PMIB_UDP6TABLE_OWNER_PID;

// The table of the family (AF_INET or AF_INET6) into the caller's buffer;
// bOrder sorts it by local address and port. When the buffer is null or
// *pdwSize is too small, *pdwSize receives the size needed and the answer is
// ERROR_INSUFFICIENT_BUFFER. ERROR_INVALID_PARAMETER for another family or a
// null size pointer.
DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, TCP_TABLE_CLASS TableClass,
                          ULONG Reserved);
DWORD GetExtendedUdpTable(PVOID pUdpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, UDP_TABLE_CLASS TableClass,
                          ULONG Reserved);

