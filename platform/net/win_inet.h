// Text forms of IP addresses (InetPtonW, InetNtopW) and the address
// structures they fill. Family numbers are the Windows ones (AF_INET6 is 23,
// not Linux's 10); platform code that also includes Linux socket headers must
// translate between the two and never pass one family number to the other.
#pragma once

#include "platform/base/win_types.h"

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

// Buffer sizes in characters, terminator included.
#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

#define WSAEFAULT 10014L
#define WSAEAFNOSUPPORT 10047L
#define WSA_INVALID_PARAMETER 87L

// The structures carry no lower-case tag (in_addr, in6_addr) so that they do
// not collide with the Linux ones inside platform/.
struct IN_ADDR {
    union {
        struct {
            UCHAR s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            USHORT s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;  // network byte order
    } S_un;
};
typedef IN_ADDR* PIN_ADDR;

struct IN6_ADDR {
    union {
        UCHAR Byte[16];
        USHORT Word[8];  // network byte order
    } u;
};
typedef IN6_ADDR* PIN6_ADDR;

// Winsock keeps its error in the thread's last-error value.
int WSAGetLastError();

// 1 for a valid text, 0 for an invalid one, -1 with WSAEAFNOSUPPORT for a
// family other than AF_INET and AF_INET6 (WSAEFAULT for a null pointer).
INT InetPtonW(INT family, PCWSTR text, PVOID address);
// The buffer, or null with WSAEAFNOSUPPORT or WSA_INVALID_PARAMETER (no
// buffer, or too small for the text and its terminator). The size is in
// characters.
PCWSTR InetNtopW(INT family, const void* address, PWSTR buffer, size_t bufferChars);
