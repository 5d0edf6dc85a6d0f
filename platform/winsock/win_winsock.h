// Windows Sockets 2: IPv4 UDP datagram sockets with broadcast, enough for a
// program that sends and receives whole datagrams.
#pragma once

#include "platform/base/win_types.h"
#include "platform/net/win_inet.h"
#include "platform/net/win_iphlp.h"

typedef UINT_PTR SOCKET;

#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#define SOCKET_ERROR (-1)

#define SOCK_STREAM 1
#define SOCK_DGRAM 2

#ifndef IPPROTO_UDP
#define IPPROTO_UDP 17
#endif

#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_BROADCAST 0x0020
#define SO_RCVBUF 0x1002

#define INADDR_ANY ((ULONG)0x00000000)
#define INADDR_LOOPBACK ((ULONG)0x7f000001)
#define INADDR_BROADCAST ((ULONG)0xffffffff)

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))
#endif

// Winsock error codes (WSAGetLastError).
#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAENOTSOCK 10038L
#define WSAEDESTADDRREQ 10039L
#define WSAEMSGSIZE 10040L
#define WSAEPROTOTYPE 10041L
#define WSAENOPROTOOPT 10042L
#define WSAEPROTONOSUPPORT 10043L
#define WSAESOCKTNOSUPPORT 10044L
#define WSAEOPNOTSUPP 10045L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETDOWN 10050L
#define WSAENETUNREACH 10051L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEHOSTUNREACH 10065L
#define WSAVERNOTSUPPORTED 10092L
#define WSANOTINITIALISED 10093L

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

// The 64-bit layout of the structure.
struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
};
typedef WSADATA* LPWSADATA;

// Version 2.2 (and 2.0, 2.1); every other call fails with WSANOTINITIALISED
// until one succeeded. Each successful start needs one WSACleanup.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();

// AF_INET with SOCK_DGRAM and protocol 0 or IPPROTO_UDP.
SOCKET socket(int af, int type, int protocol);
// SOL_SOCKET with SO_BROADCAST, SO_REUSEADDR (BOOL or DWORD values) or
// SO_RCVBUF.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int bind(SOCKET s, const SOCKADDR* name, int namelen);
int sendto(SOCKET s, const char* buf, int len, int flags, const SOCKADDR* to, int tolen);
// Blocks until a datagram arrives. A datagram longer than `len` fills the
// buffer and fails with WSAEMSGSIZE; a socket closed by another thread ends
// the wait with WSAEINTR.
int recvfrom(SOCKET s, char* buf, int len, int flags, SOCKADDR* from, int* fromlen);
int closesocket(SOCKET s);

USHORT htons(USHORT value);
USHORT ntohs(USHORT value);
ULONG htonl(ULONG value);
ULONG ntohl(ULONG value);
