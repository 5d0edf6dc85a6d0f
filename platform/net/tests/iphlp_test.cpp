/*
 * These tests read the simulated machine's adapters through GetAdaptersAddresses, as a service
 * would, after changing them through the winsim calls or the winsim command-line tool. Query runs
 * the two-step call and copies the linked list into SeenAdapter values, with AddressText turning
 * each DNS server back into text. The adapter table, the failure switch and the host switch are
 * state of the machine that later calls see, so tests that turn a switch on also turn it off
 * again. The last test bypasses Query, because it looks at unicast addresses, which Query does not
 * collect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/net/sim_net.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

// Holds copies, because the strings and addresses in the adapter list are reached through pointers
// into Query's buffer, which is gone once Query returns.
struct SeenAdapter {
    DWORD index = 0;
    std::string name;
    std::wstring friendlyName;
    std::wstring description;
    DWORD type = 0;
    IF_OPER_STATUS status = IfOperStatusUnknown;
    std::vector<std::wstring> dns;  // text form, "%scope" for a scoped IPv6 one
};

// Picks the sockaddr type by its family and checks that the stated length fits it. The scope id is
// a separate number in the structure, so it is added again as "%7" for scope 7 and left out when
// 0, which gives the same form as the table's text.
std::wstring AddressText(const SOCKET_ADDRESS& address) {
    WCHAR buffer[64];
    const SOCKADDR* sa = address.lpSockaddr;
    if (sa->sa_family == AF_INET) {
        EXPECT_EQ(address.iSockaddrLength, static_cast<INT>(sizeof(SOCKADDR_IN)));
        auto* in = reinterpret_cast<const SOCKADDR_IN*>(sa);
        return InetNtopW(AF_INET, &in->sin_addr, buffer, 64);
    }
    EXPECT_EQ(sa->sa_family, AF_INET6);
    EXPECT_EQ(address.iSockaddrLength, static_cast<INT>(sizeof(SOCKADDR_IN6)));
    auto* in6 = reinterpret_cast<const SOCKADDR_IN6*>(sa);
    std::wstring text = InetNtopW(AF_INET6, &in6->sin6_addr, buffer, 64);
    if (in6->sin6_scope_id) text += L"%" + std::to_wstring(in6->sin6_scope_id);
    return text;
}

// The documented calling protocol: ask for the size, then fetch.
ULONG Query(ULONG family, ULONG flags, std::vector<SeenAdapter>& out) {
    // Emptied first, so a caller that reuses its vector after a failed query sees no adapters from
    // the one before.
    out.clear();
    ULONG size = 0;
    ULONG rc = GetAdaptersAddresses(family, flags, nullptr, nullptr, &size);
    // With no buffer, overflow is the good answer. Anything else, such as a simulated failure or
    // an empty table, goes back to the caller as the result.
    if (rc != ERROR_BUFFER_OVERFLOW) return rc;
    EXPECT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
    // The elements are eight bytes wide so that the buffer is aligned for the structures in it.
    // The extra one makes up for the division rounding down: 1001 bytes give 125 + 1 elements, or
    // 1008 bytes.
    std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
    // One byte too few must be refused and the full size reported again, which shows that the
    // first answer was exact and not just an estimate.
    ULONG smaller = size - 1;
    EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()),
                                   &smaller),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(smaller, size);
    rc = GetAdaptersAddresses(family, flags, nullptr, reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()), &size);
    if (rc != ERROR_SUCCESS) return rc;
    for (auto* a = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data()); a; a = a->Next) {
        SeenAdapter seen;
        EXPECT_EQ(a->Length, sizeof(IP_ADAPTER_ADDRESSES));
        seen.index = a->IfIndex;
        seen.name = a->AdapterName;
        // This needs a pointer that is not null even when the friendly name is skipped; the
        // skipped name arrives as an empty string.
        seen.friendlyName = a->FriendlyName;
        seen.description = a->Description;
        seen.type = a->IfType;
        seen.status = a->OperStatus;
        EXPECT_STREQ(a->DnsSuffix, L"");
        for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) seen.dns.push_back(AddressText(d->Address));
        out.push_back(seen);
    }
    return rc;
}

class Adapters : public winsim::MachineTest {};

TEST_F(Adapters, AFreshMachineHasLoopbackAndEthernet) {
    std::vector<SeenAdapter> seen;
    ASSERT_EQ(Query(AF_UNSPEC, 0, seen), static_cast<ULONG>(ERROR_SUCCESS));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, static_cast<DWORD>(IF_TYPE_SOFTWARE_LOOPBACK));
    EXPECT_EQ(seen[0].friendlyName, L"Loopback Pseudo-Interface 1");
    // The "%1" comes from the scope id in each socket address, so this also checks that the scope
    // survives the way from table text to structure and back.
    EXPECT_EQ(seen[0].dns, (std::vector<std::wstring>{L"fec0:0:0:ffff::1%1", L"fec0:0:0:ffff::2%1",
                                                        L"fec0:0:0:ffff::3%1"}));
    EXPECT_EQ(seen[1].friendlyName, L"Ethernet");
    EXPECT_EQ(seen[1].status, IfOperStatusUp);
    EXPECT_EQ(seen[1].dns, std::vector<std::wstring>{L"192.168.1.1"});
}

TEST_F(Adapters, FamilyAndFlagsChooseWhatIsReturned) {
    // The index is left at 0, so the table hands out the next free one. With no other adapter in
    // the table that is 1, which the loop below checks.
    winsim::NetAdapter wifi;
    wifi.name = "{WIFI}";
    wifi.friendlyName = L"Wi-Fi";
    wifi.description = L"Wireless adapter";
    wifi.type = IF_TYPE_IEEE80211;
    wifi.operStatus = IfOperStatusDown;
    // The IPv4 server stands between two IPv6 ones, so filtering by family also shows that the
    // remaining servers keep their order.
    wifi.dnsServers = {L"2001:db8::53", L"9.9.9.9", L"fe80::1%7"};
    std::string error;
    ASSERT_TRUE(winsim::SaveAdapters({wifi}, &error)) << error;

    struct Case {
        ULONG family;
        ULONG flags;
        std::vector<std::wstring> dns;
        std::wstring friendly;
    } cases[] = {
        {AF_UNSPEC, 0, {L"2001:db8::53", L"9.9.9.9", L"fe80::1%7"}, L"Wi-Fi"},
        {AF_INET, 0, {L"9.9.9.9"}, L"Wi-Fi"},
        {AF_INET6, 0, {L"2001:db8::53", L"fe80::1%7"}, L"Wi-Fi"},
        {AF_UNSPEC, GAA_FLAG_SKIP_DNS_SERVER, {}, L"Wi-Fi"},
        {AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME,
         {L"2001:db8::53", L"9.9.9.9", L"fe80::1%7"}, L""},
    };
    for (const Case& c : cases) {
        std::vector<SeenAdapter> seen;
        ASSERT_EQ(Query(c.family, c.flags, seen), static_cast<ULONG>(ERROR_SUCCESS));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].dns, c.dns) << c.family << "/" << c.flags;
        EXPECT_EQ(seen[0].friendlyName, c.friendly);
        // An adapter that is down is still listed; a caller that wants only working ones has to
        // look at the status.
        EXPECT_EQ(seen[0].status, IfOperStatusDown);
        EXPECT_EQ(seen[0].description, L"Wireless adapter");
        EXPECT_EQ(seen[0].index, 1u);
    }
}

TEST_F(Adapters, FailuresAnswerWithTheirCodes) {
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    // Here the size pointer is valid, so the family is the only fault: 17 is not AF_UNSPEC,
    // AF_INET or AF_INET6.
    EXPECT_EQ(GetAdaptersAddresses(17, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_INVALID_PARAMETER));

    winsim::SetAdapterQueryFailure(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_NOT_ENOUGH_MEMORY));
    // Switched off before the next check, since the failure code would otherwise be answered in
    // place of ERROR_NO_DATA.
    winsim::SetAdapterQueryFailure(0);

    std::string error;
    // Saving an empty table is not the same as never having set one: it leaves a machine without
    // adapters instead of bringing the default ones back.
    ASSERT_TRUE(winsim::SaveAdapters({}, &error));
    EXPECT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), static_cast<ULONG>(ERROR_NO_DATA));
}

TEST_F(Adapters, TheTableRefusesBadInputAndKeepsWhatItHad) {
    // Taken before any change, so it holds the default adapters. Comparing whole tables after each
    // refusal shows that a refused adapter neither joins nor alters them.
    std::vector<winsim::NetAdapter> before = winsim::LoadAdapters();
    winsim::NetAdapter bad;
    bad.name = "{BAD}";
    struct Case {
        std::vector<std::wstring> dns;
        std::string name;
    } cases[] = {
        {{L"300.1.1.1"}, "{BAD}"},
        {{L"dns.example"}, "{BAD}"},
        {{L"fe80::1%"}, "{BAD}"},
        {{L"1.1.1.1,2.2.2.2"}, "{BAD}"},
        {{}, ""},
        {{}, "a\tb"},
    };
    // Each case has one fault, either in the DNS text or in the name. An entry is exactly one
    // address, so a comma-separated pair is refused, and so is a "%" with no scope after it.
    for (const Case& c : cases) {
        bad.dnsServers = c.dns;
        bad.name = c.name;
        std::string error;
        EXPECT_FALSE(winsim::PutAdapter(bad, &error)) << c.name;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(winsim::LoadAdapters(), before);
    }
    std::string error;
    winsim::NetAdapter twice;
    twice.name = "{X}";
    // The name is the key, so the same adapter twice in one table is refused.
    EXPECT_FALSE(winsim::SaveAdapters({twice, twice}, &error));
    // Setting servers never creates an adapter, unlike PutAdapter, which adds one whose name is
    // new.
    EXPECT_FALSE(winsim::SetAdapterDnsServers("{missing}", {L"1.1.1.1"}, &error));
    EXPECT_EQ(error, "no adapter '{missing}'");
}

TEST_F(Adapters, TheToolChangesWhatTheServiceSees) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    // Without the tool's folder the test is skipped rather than failed, so the rest of the suite
    // runs on its own.
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    std::string winsim = std::string(tools) + "/winsim";
    // The tool runs as a separate process, so its change reaches this one only through the
    // machine's shared table. It splits the comma-separated list itself, since the table takes one
    // address per entry.
    ASSERT_EQ(std::system((winsim + " adapter Ethernet --dns '10.0.0.53, 2001:db8::1' >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((winsim + " adapter VPN --type tunnel --status down --dns 10.8.0.1 >/dev/null").c_str()), 0);
    std::vector<SeenAdapter> seen;
    ASSERT_EQ(Query(AF_UNSPEC, 0, seen), static_cast<ULONG>(ERROR_SUCCESS));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].dns, (std::vector<std::wstring>{L"10.0.0.53", L"2001:db8::1"}));
    EXPECT_EQ(seen[2].friendlyName, L"VPN");
    EXPECT_EQ(seen[2].type, static_cast<DWORD>(IF_TYPE_TUNNEL));
    EXPECT_EQ(seen[2].status, IfOperStatusDown);
    // The command named no index, so this one was assigned when the adapter was added.
    EXPECT_EQ(seen[2].index, 13u);
    EXPECT_NE(std::system((winsim + " adapter VPN --dns not-an-address 2>/dev/null").c_str()), 0);
    // Removed under a lower-case name on purpose: adapter names match without regard to case.
    ASSERT_EQ(std::system((winsim + " adapter vpn --remove >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((winsim + " adapters --fail 1168 >/dev/null").c_str()), 0);
    // The code comes straight from the size query, because Query returns at once on anything but
    // an overflow.
    EXPECT_EQ(Query(AF_UNSPEC, 0, seen), 1168u);
    ASSERT_EQ(std::system((winsim + " adapters --fail off >/dev/null").c_str()), 0);
    ASSERT_EQ(Query(AF_UNSPEC, 0, seen), static_cast<ULONG>(ERROR_SUCCESS));
    // Back to the two default adapters, which confirms the removal that was made before the
    // failure was switched on.
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace

namespace {

class HostAdapters : public winsim::MachineTest {};

TEST_F(HostAdapters, TheNamespaceInterfacesWithTheirAddressesReplaceTheTable) {
    ULONG size = 0;
    // The table has no unicast addresses.
    std::vector<ULONGLONG> buffer(4096);
    // The fixed buffer is 4096 * 8 = 32768 bytes, so no size query is made. The size is also an
    // output, so it is set again before the second call.
    size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
    auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, 0, nullptr, list, &size), static_cast<ULONG>(ERROR_SUCCESS));
    for (auto* a = list; a; a = a->Next) EXPECT_EQ(a->FirstUnicastAddress, nullptr);

    winsim::SetAdaptersFromHost(true);
    EXPECT_TRUE(winsim::AdaptersFromHost());
    size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
    ASSERT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                   nullptr, list, &size),
              static_cast<ULONG>(ERROR_SUCCESS));
    bool sawLoopback = false;
    for (auto* a = list; a; a = a->Next) {
        // Follows from GAA_FLAG_SKIP_DNS_SERVER in the call above.
        EXPECT_EQ(a->FirstDnsServerAddress, nullptr);
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            ASSERT_EQ(u->Address.lpSockaddr->sa_family, AF_INET);  // only the family asked for
            auto* in = reinterpret_cast<const SOCKADDR_IN*>(u->Address.lpSockaddr);
            if (std::string(a->AdapterName) == "lo" && in->sin_addr.S_un.S_un_b.s_b1 == 127) {
                sawLoopback = true;
                EXPECT_EQ(a->IfType, static_cast<IFTYPE>(IF_TYPE_SOFTWARE_LOOPBACK));
                EXPECT_EQ(u->OnLinkPrefixLength, 8);
                EXPECT_EQ(u->Address.iSockaddrLength, static_cast<INT>(sizeof(SOCKADDR_IN)));
            }
        }
    }
    // Needs an "lo" with a 127 address in the namespace the test runs in. Without this check the
    // loop would pass on a list that holds no addresses.
    EXPECT_TRUE(sawLoopback);
    winsim::SetAdaptersFromHost(false);
    EXPECT_FALSE(winsim::AdaptersFromHost());
}

}  // namespace
