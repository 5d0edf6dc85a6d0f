// The simulated machine's network adapters: one table in the machine folder
// that every process of the machine reads, so a test or the winsim tool can
// change the DNS servers under a running service. Internal to the platform
// layer, its tool and tests; the system's code sees only win.h.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace winsim {

struct NetAdapter {
    DWORD index = 0;             // interface index; 0 gives the next free one
    std::string name;            // AdapterName, e.g. "{GUID}"; the key, case ignored
    std::wstring friendlyName;   // "Ethernet"
    std::wstring description;    // the driver's name
    DWORD type = 6;              // IF_TYPE_*
    DWORD operStatus = 1;        // IF_OPER_STATUS; 1 is up
    // Addresses in text form; an IPv6 one may carry "%<scope id>".
    std::vector<std::wstring> dnsServers;

    bool operator==(const NetAdapter&) const = default;
};

// The adapters in index order. A machine that never set any has a loopback
// pseudo-interface (with the site-local placeholder DNS servers Windows shows
// for it) and one Ethernet adapter with one DNS server.
std::vector<NetAdapter> LoadAdapters();
// Replaces the whole table (written atomically, serialised across processes).
// Refuses an adapter without a name, a duplicate name, a text with a tab or a
// line break, or a DNS server that is no IPv4 or IPv6 address.
bool SaveAdapters(const std::vector<NetAdapter>& adapters, std::string* error);
// Adds the adapter or replaces the one with the same name.
bool PutAdapter(const NetAdapter& adapter, std::string* error);
bool RemoveAdapter(const std::string& name, std::string* error);
// Sets the DNS servers of one existing adapter.
bool SetAdapterDnsServers(const std::string& name, const std::vector<std::wstring>& servers, std::string* error);

// While on, GetAdaptersAddresses lists the real interfaces of the network
// namespace the calling process runs in instead of the table above. It is
// off on a new machine, so nothing sent to an adapter's address reaches a
// real network unless a test running inside its own namespace asks for it.
void SetAdaptersFromHost(bool on);
bool AdaptersFromHost();

// Fault switch: while `code` is not 0, GetAdaptersAddresses answers it.
void SetAdapterQueryFailure(DWORD code);
DWORD AdapterQueryFailure();

}  // namespace winsim
