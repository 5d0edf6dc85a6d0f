// IP Helper: the network adapters of the computer with their DNS servers
// (GetAdaptersAddresses) and the socket address structures it hands out.
#pragma once

#include "platform/net/win_inet.h"
#include "platform/base/win_types.h"

#ifndef ERROR_BUFFER_OVERFLOW
#define ERROR_BUFFER_OVERFLOW 111L
#endif
#ifndef ERROR_ADDRESS_NOT_ASSOCIATED
#define ERROR_ADDRESS_NOT_ASSOCIATED 1228L
#endif

typedef USHORT ADDRESS_FAMILY;
typedef ULONG* PULONG;

// The generic socket address and the two concrete ones; the structures carry
// no lower-case tag so that they do not collide with the Linux ones inside
// platform/.
struct SOCKADDR {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
};
typedef SOCKADDR* PSOCKADDR;
typedef SOCKADDR* LPSOCKADDR;

struct SOCKADDR_IN {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;  // network byte order
    IN_ADDR sin_addr;
    CHAR sin_zero[8];
};
typedef SOCKADDR_IN* PSOCKADDR_IN;

struct SCOPE_ID {
    ULONG Value;
};

struct SOCKADDR_IN6 {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;  // network byte order
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    union {
        ULONG sin6_scope_id;
        SCOPE_ID sin6_scope_struct;
    };
};
typedef SOCKADDR_IN6* PSOCKADDR_IN6;

struct SOCKET_ADDRESS {
    LPSOCKADDR lpSockaddr;
    INT iSockaddrLength;
};
typedef SOCKET_ADDRESS* PSOCKET_ADDRESS;

// Flags of GetAdaptersAddresses.
#define GAA_FLAG_SKIP_UNICAST 0x0001
#define GAA_FLAG_SKIP_ANYCAST 0x0002
#define GAA_FLAG_SKIP_MULTICAST 0x0004
#define GAA_FLAG_SKIP_DNS_SERVER 0x0008
#define GAA_FLAG_INCLUDE_PREFIX 0x0010
#define GAA_FLAG_SKIP_FRIENDLY_NAME 0x0020

// Interface types (IFTYPE) that adapters report.
#define IF_TYPE_OTHER 1
#define IF_TYPE_ETHERNET_CSMACD 6
#define IF_TYPE_SOFTWARE_LOOPBACK 24
#define IF_TYPE_IEEE80211 71
#define IF_TYPE_TUNNEL 131
typedef ULONG IFTYPE;
typedef ULONG IF_INDEX;

enum IF_OPER_STATUS {
    IfOperStatusUp = 1,
    IfOperStatusDown = 2,
    IfOperStatusTesting = 3,
    IfOperStatusUnknown = 4,
    IfOperStatusDormant = 5,
    IfOperStatusNotPresent = 6,
    IfOperStatusLowerLayerDown = 7,
};

#define MAX_ADAPTER_ADDRESS_LENGTH 8

enum IP_PREFIX_ORIGIN {
    IpPrefixOriginOther = 0,
    IpPrefixOriginManual = 1,
    IpPrefixOriginWellKnown = 2,
    IpPrefixOriginDhcp = 3,
    IpPrefixOriginRouterAdvertisement = 4,
};
enum IP_SUFFIX_ORIGIN {
    IpSuffixOriginOther = 0,
    IpSuffixOriginManual = 1,
    IpSuffixOriginWellKnown = 2,
    IpSuffixOriginDhcp = 3,
    IpSuffixOriginLinkLayerAddress = 4,
    IpSuffixOriginRandom = 5,
};
enum IP_DAD_STATE {
    IpDadStateInvalid = 0,
    IpDadStateTentative = 1,
    IpDadStateDuplicate = 2,
    IpDadStateDeprecated = 3,
    IpDadStatePreferred = 4,
};

struct IP_ADAPTER_UNICAST_ADDRESS_LH {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Flags;
        };
    };
    IP_ADAPTER_UNICAST_ADDRESS_LH* Next;
    SOCKET_ADDRESS Address;
    IP_PREFIX_ORIGIN PrefixOrigin;
    IP_SUFFIX_ORIGIN SuffixOrigin;
    IP_DAD_STATE DadState;
    ULONG ValidLifetime;
    ULONG PreferredLifetime;
    ULONG LeaseLifetime;
    UINT8 OnLinkPrefixLength;
};
typedef IP_ADAPTER_UNICAST_ADDRESS_LH IP_ADAPTER_UNICAST_ADDRESS;
typedef IP_ADAPTER_UNICAST_ADDRESS_LH* PIP_ADAPTER_UNICAST_ADDRESS;

// The address lists this layer does not fill are always null.
struct IP_ADAPTER_ANYCAST_ADDRESS_XP;
struct IP_ADAPTER_MULTICAST_ADDRESS_XP;

struct IP_ADAPTER_DNS_SERVER_ADDRESS_XP {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            DWORD Reserved;
        };
    };
    IP_ADAPTER_DNS_SERVER_ADDRESS_XP* Next;
    SOCKET_ADDRESS Address;
};
typedef IP_ADAPTER_DNS_SERVER_ADDRESS_XP IP_ADAPTER_DNS_SERVER_ADDRESS;
typedef IP_ADAPTER_DNS_SERVER_ADDRESS_XP* PIP_ADAPTER_DNS_SERVER_ADDRESS;

// The leading members of the documented structure, in their order; the
// members after Ipv6IfIndex are not provided.
struct IP_ADAPTER_ADDRESSES_LH {
    union {
        ULONGLONG Alignment;
        struct {
            ULONG Length;
            IF_INDEX IfIndex;
        };
    };
    IP_ADAPTER_ADDRESSES_LH* Next;
    CHAR* AdapterName;
    IP_ADAPTER_UNICAST_ADDRESS_LH* FirstUnicastAddress;
    IP_ADAPTER_ANYCAST_ADDRESS_XP* FirstAnycastAddress;
    IP_ADAPTER_MULTICAST_ADDRESS_XP* FirstMulticastAddress;
    IP_ADAPTER_DNS_SERVER_ADDRESS_XP* FirstDnsServerAddress;
    WCHAR* DnsSuffix;
    WCHAR* Description;
    WCHAR* FriendlyName;
    BYTE PhysicalAddress[MAX_ADAPTER_ADDRESS_LENGTH];
    ULONG PhysicalAddressLength;
    ULONG Flags;
    ULONG Mtu;
    IFTYPE IfType;
    IF_OPER_STATUS OperStatus;
    IF_INDEX Ipv6IfIndex;
};
typedef IP_ADAPTER_ADDRESSES_LH IP_ADAPTER_ADDRESSES;
typedef IP_ADAPTER_ADDRESSES_LH* PIP_ADAPTER_ADDRESSES;

// Where the adapters come from: the simulated machine's adapter table (with
// DNS servers, no unicast addresses), unless the machine is set to show the
// host's interfaces (winsim adapters --host on): then the real interfaces of
// the network namespace the process runs in, with their unicast addresses
// and on-link prefix lengths and no DNS servers.
// Family AF_UNSPEC, AF_INET or AF_INET6 (other values: ERROR_INVALID_PARAMETER).
// The adapters are written into the caller's buffer as one linked list; when
// *SizePointer is too small for them, it receives the size needed and the
// answer is ERROR_BUFFER_OVERFLOW. ERROR_NO_DATA when there is no adapter.
ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           PULONG SizePointer);

// ---- IP-interface change notification -------------------------------------

union NET_LUID_LH {
    ULONG64 Value;
    struct {
        ULONG64 Reserved : 24;
        ULONG64 NetLuidIndex : 24;
        ULONG64 IfType : 16;
    } Info;
};
typedef NET_LUID_LH NET_LUID;
typedef ULONG NET_IFINDEX;

enum MIB_NOTIFICATION_TYPE {
    MibParameterNotification = 0,
    MibAddInstance = 1,
    MibDeleteInstance = 2,
    MibInitialNotification = 3,
};

// The leading members of the documented structure, in their order; the
// members after InterfaceIndex are not provided.
struct MIB_IPINTERFACE_ROW {
    ADDRESS_FAMILY Family;
    NET_LUID InterfaceLuid;
    NET_IFINDEX InterfaceIndex;
};
typedef MIB_IPINTERFACE_ROW* PMIB_IPINTERFACE_ROW;

typedef void(WINAPI* PIPINTERFACE_CHANGE_CALLBACK)(PVOID CallerContext, PMIB_IPINTERFACE_ROW Row,
                                                   MIB_NOTIFICATION_TYPE NotificationType);

// The callback runs on a thread of its own for every change of the
// machine's adapters (made by any process); with InitialNotification once
// at once with a null row. CancelMibChangeNotify2 waits for a running
// callback to return.
DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY Family, PIPINTERFACE_CHANGE_CALLBACK Callback, PVOID CallerContext,
                              BOOLEAN InitialNotification, HANDLE* NotificationHandle);
DWORD CancelMibChangeNotify2(HANDLE NotificationHandle);
