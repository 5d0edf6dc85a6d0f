// GetAdaptersAddresses over the simulated machine's adapter table, or over
// the host's interfaces when the machine says so (the file
// machine/adapters-source holding "host").
//
// The table is the file machine/adapters.txt: a header line, then one line
// per adapter with tab-separated fields (index, name, friendly name,
// description, type, operational status, DNS servers joined by ","), in
// UTF-8. Writers take an exclusive flock on adapters.lock for their
// read-modify-write and replace the file by rename, so readers never see half
// a table and need no lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/net/host_adapters.h"
#include "platform/net/sim_net.h"
#include "platform/base/win_errors.h"
#include "platform/net/win_iphlp.h"

namespace winsim {
namespace {

constexpr const char* kHeader = "# adapters 1";

std::string TablePath() { return StatePath("adapters.txt"); }
std::string FailurePath() { return StatePath("adapters-fail"); }
std::string SourcePath() { return StatePath("adapters-source"); }

bool MachineExists() {
    struct stat st;
    return stat(StatePath("").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadAll(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

std::vector<NetAdapter> DefaultAdapters() {
    NetAdapter loopback;
    loopback.index = 1;
    loopback.name = "{6C3F1D2E-9A47-4B58-8E01-0D2C7A5B9F31}";
    loopback.friendlyName = L"Loopback Pseudo-Interface 1";
    loopback.description = L"Software Loopback Interface 1";
    loopback.type = IF_TYPE_SOFTWARE_LOOPBACK;
    loopback.operStatus = IfOperStatusUp;
    loopback.dnsServers = {L"fec0:0:0:ffff::1%1", L"fec0:0:0:ffff::2%1", L"fec0:0:0:ffff::3%1"};
    NetAdapter ethernet;
    ethernet.index = 12;
    ethernet.name = "{A1E4B7C2-5D38-4F69-9B0A-3C6D8E2F7140}";
    ethernet.friendlyName = L"Ethernet";
    ethernet.description = L"Intel(R) Ethernet Connection I219-V";
    ethernet.type = IF_TYPE_ETHERNET_CSMACD;
    ethernet.operStatus = IfOperStatusUp;
    ethernet.dnsServers = {L"192.168.1.1"};
    return {loopback, ethernet};
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

DWORD Number(const std::string& text) { return static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10)); }

bool ParseTable(const std::string& text, std::vector<NetAdapter>& adapters) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f = SplitOn(line, '\t');
        if (f.size() != 7) return false;
        NetAdapter a;
        a.index = Number(f[0]);
        a.name = f[1];
        a.friendlyName = Widen(f[2]);
        a.description = Widen(f[3]);
        a.type = Number(f[4]);
        a.operStatus = Number(f[5]);
        if (!f[6].empty())
            for (const std::string& s : SplitOn(f[6], ',')) a.dnsServers.push_back(Widen(s));
        adapters.push_back(std::move(a));
    }
    return true;
}

std::string Serialize(const std::vector<NetAdapter>& adapters) {
    std::string text = std::string(kHeader) + "\n";
    for (const NetAdapter& a : adapters) {
        std::string dns;
        for (const std::wstring& s : a.dnsServers) dns += (dns.empty() ? "" : ",") + Narrow(s);
        text += std::to_string(a.index) + "\t" + a.name + "\t" + Narrow(a.friendlyName) + "\t" +
                Narrow(a.description) + "\t" + std::to_string(a.type) + "\t" + std::to_string(a.operStatus) + "\t" +
                dns + "\n";
    }
    return text;
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
           });
}

// An address text: IPv4, or IPv6 with an optional "%<decimal scope id>".
struct ParsedAddress {
    int family = 0;  // AF_INET or AF_INET6
    IN_ADDR v4{};
    IN6_ADDR v6{};
    ULONG scope = 0;
};

bool ParseAddress(const std::wstring& text, ParsedAddress& out) {
    if (InetPtonW(AF_INET, text.c_str(), &out.v4) == 1) {
        out.family = AF_INET;
        return true;
    }
    std::wstring address = text;
    size_t percent = text.find(L'%');
    if (percent != std::wstring::npos) {
        std::wstring scope = text.substr(percent + 1);
        if (scope.empty() || scope.size() > 9 || scope.find_first_not_of(L"0123456789") != std::wstring::npos)
            return false;
        out.scope = static_cast<ULONG>(std::stoul(scope));
        address = text.substr(0, percent);
    }
    if (InetPtonW(AF_INET6, address.c_str(), &out.v6) != 1) return false;
    out.family = AF_INET6;
    return true;
}

bool HasControl(const std::string& text) { return text.find_first_of("\t\r\n") != std::string::npos; }

bool Validate(std::vector<NetAdapter>& adapters, std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    DWORD next = 1;
    for (const NetAdapter& a : adapters) next = std::max(next, a.index + 1);
    for (size_t i = 0; i < adapters.size(); ++i) {
        NetAdapter& a = adapters[i];
        if (a.name.empty()) return fail("an adapter needs a name");
        if (HasControl(a.name) || HasControl(Narrow(a.friendlyName)) || HasControl(Narrow(a.description)))
            return fail("adapter '" + a.name + "': tabs and line breaks are not allowed");
        for (size_t j = 0; j < i; ++j)
            if (SameName(adapters[j].name, a.name)) return fail("adapter '" + a.name + "' is listed twice");
        for (const std::wstring& s : a.dnsServers) {
            ParsedAddress parsed;
            if (s.find(L',') != std::wstring::npos || !ParseAddress(s, parsed))
                return fail("adapter '" + a.name + "': '" + Narrow(s) + "' is no IP address");
        }
        if (a.index == 0) a.index = next++;
    }
    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const NetAdapter& x, const NetAdapter& y) { return x.index < y.index; });
    return true;
}

bool Update(const std::function<bool(std::vector<NetAdapter>&, std::string*)>& change, std::string* error) {
    if (!MachineExists()) {
        if (error) *error = "no machine folder";
        return false;
    }
    MachineFileLock lock(StatePath("adapters.lock"));
    if (!lock.ok()) {
        if (error) *error = "cannot lock the adapter table";
        return false;
    }
    std::vector<NetAdapter> adapters = LoadAdapters();
    if (!change(adapters, error) || !Validate(adapters, error)) return false;
    if (!WriteFileWhole(TablePath(), Serialize(adapters))) {
        if (error) *error = "cannot write the adapter table";
        return false;
    }
    return true;
}

}  // namespace

std::vector<NetAdapter> LoadAdapters() {
    std::string text;
    if (!ReadAll(TablePath(), text)) return MachineExists() ? DefaultAdapters() : std::vector<NetAdapter>{};
    std::vector<NetAdapter> adapters;
    if (!ParseTable(text, adapters)) return {};
    return adapters;
}

bool SaveAdapters(const std::vector<NetAdapter>& adapters, std::string* error) {
    return Update(
        [&](std::vector<NetAdapter>& table, std::string*) {
            table = adapters;
            return true;
        },
        error);
}

bool PutAdapter(const NetAdapter& adapter, std::string* error) {
    return Update(
        [&](std::vector<NetAdapter>& table, std::string*) {
            for (NetAdapter& a : table) {
                if (SameName(a.name, adapter.name)) {
                    DWORD index = adapter.index ? adapter.index : a.index;
                    a = adapter;
                    a.index = index;
                    return true;
                }
            }
            table.push_back(adapter);
            return true;
        },
        error);
}

bool RemoveAdapter(const std::string& name, std::string* error) {
    return Update(
        [&](std::vector<NetAdapter>& table, std::string* message) {
            auto it = std::find_if(table.begin(), table.end(),
                                   [&](const NetAdapter& a) { return SameName(a.name, name); });
            if (it == table.end()) {
                if (message) *message = "no adapter '" + name + "'";
                return false;
            }
            table.erase(it);
            return true;
        },
        error);
}

bool SetAdapterDnsServers(const std::string& name, const std::vector<std::wstring>& servers, std::string* error) {
    return Update(
        [&](std::vector<NetAdapter>& table, std::string* message) {
            for (NetAdapter& a : table) {
                if (SameName(a.name, name)) {
                    a.dnsServers = servers;
                    return true;
                }
            }
            if (message) *message = "no adapter '" + name + "'";
            return false;
        },
        error);
}

void SetAdaptersFromHost(bool on) {
    if (!on) {
        unlink(SourcePath().c_str());
        return;
    }
    mkdir(StatePath("").c_str(), 0755);
    WriteFileWhole(SourcePath(), std::string("host\n"));
}

bool AdaptersFromHost() {
    std::string text;
    return ReadAll(SourcePath(), text) && text.rfind("host", 0) == 0;
}

void SetAdapterQueryFailure(DWORD code) {
    if (code == 0) {
        unlink(FailurePath().c_str());
        return;
    }
    mkdir(StatePath("").c_str(), 0755);
    WriteFileWhole(FailurePath(), std::to_string(code) + "\n");
}

DWORD AdapterQueryFailure() {
    std::string text;
    if (!ReadAll(FailurePath(), text)) return 0;
    return Number(text);
}

}  // namespace winsim

using namespace winsim;

namespace {

// Hands out aligned pieces of the caller's buffer, or only counts them.
class Layout {
public:
    explicit Layout(BYTE* base) : base_(base) {}
    template <typename T>
    T* Take(size_t count = 1) {
        size_t at = (used_ + 7) & ~size_t{7};
        used_ = at + sizeof(T) * count;
        return base_ ? reinterpret_cast<T*>(base_ + at) : nullptr;
    }
    size_t Used() const { return (used_ + 7) & ~size_t{7}; }

private:
    BYTE* base_;
    size_t used_ = 0;
};

WCHAR* PutText(Layout& layout, const std::wstring& text) {
    WCHAR* p = layout.Take<WCHAR>(text.size() + 1);
    if (p) {
        std::copy(text.begin(), text.end(), p);
        p[text.size()] = 0;
    }
    return p;
}

// What is laid out of one adapter: the table's fields and, for host
// interfaces, the unicast addresses.
struct Listed {
    NetAdapter adapter;
    std::vector<HostAddress> unicast;
};

std::vector<Listed> FromTable(const std::vector<NetAdapter>& adapters) {
    std::vector<Listed> out;
    for (const NetAdapter& a : adapters) out.push_back({a, {}});
    return out;
}

std::vector<Listed> FromHost() {
    std::vector<Listed> out;
    for (const HostInterface& i : ReadHostInterfaces()) {
        Listed l;
        l.adapter.index = i.index;
        l.adapter.name = i.name;
        l.adapter.friendlyName = Widen(i.name);
        l.adapter.description = Widen(i.name);
        l.adapter.type = i.loopback ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_ETHERNET_CSMACD;
        l.adapter.operStatus = i.up ? IfOperStatusUp : IfOperStatusDown;
        l.unicast = i.addresses;
        out.push_back(std::move(l));
    }
    return out;
}

// Lays the adapters out (or only measures them when base is null).
size_t Build(const std::vector<Listed>& listed, ULONG family, ULONG flags, BYTE* base) {
    Layout layout(base);
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (const Listed& l : listed) {
        const NetAdapter& a = l.adapter;
        IP_ADAPTER_ADDRESSES* entry = layout.Take<IP_ADAPTER_ADDRESSES>();
        if (entry) {
            std::memset(entry, 0, sizeof *entry);
            entry->Length = sizeof *entry;
            entry->IfIndex = a.index;
            entry->Ipv6IfIndex = a.index;
            entry->IfType = a.type;
            entry->OperStatus = static_cast<IF_OPER_STATUS>(a.operStatus);
            entry->Mtu = a.type == IF_TYPE_SOFTWARE_LOOPBACK ? 0xFFFFFFFFu : 1500;
            if (previous) previous->Next = entry;
            previous = entry;
        }
        CHAR* name = layout.Take<CHAR>(a.name.size() + 1);
        if (name) {
            std::memcpy(name, a.name.c_str(), a.name.size() + 1);
            entry->AdapterName = name;
        }
        WCHAR* suffix = PutText(layout, L"");
        WCHAR* description = PutText(layout, a.description);
        WCHAR* friendly = PutText(layout, (flags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? std::wstring() : a.friendlyName);
        if (entry) {
            entry->DnsSuffix = suffix;
            entry->Description = description;
            entry->FriendlyName = friendly;
        }
        if (!(flags & GAA_FLAG_SKIP_UNICAST)) {
            IP_ADAPTER_UNICAST_ADDRESS* lastUnicast = nullptr;
            for (const HostAddress& h : l.unicast) {
                if ((family == AF_INET && h.ipv6) || (family == AF_INET6 && !h.ipv6)) continue;
                IP_ADAPTER_UNICAST_ADDRESS* u = layout.Take<IP_ADAPTER_UNICAST_ADDRESS>();
                SOCKADDR* address = nullptr;
                INT length;
                if (!h.ipv6) {
                    SOCKADDR_IN* in = layout.Take<SOCKADDR_IN>();
                    length = sizeof(SOCKADDR_IN);
                    if (in) {
                        std::memset(in, 0, sizeof *in);
                        in->sin_family = AF_INET;
                        std::memcpy(&in->sin_addr, h.bytes, 4);
                        address = reinterpret_cast<SOCKADDR*>(in);
                    }
                } else {
                    SOCKADDR_IN6* in6 = layout.Take<SOCKADDR_IN6>();
                    length = sizeof(SOCKADDR_IN6);
                    if (in6) {
                        std::memset(in6, 0, sizeof *in6);
                        in6->sin6_family = AF_INET6;
                        std::memcpy(&in6->sin6_addr, h.bytes, 16);
                        in6->sin6_scope_id = h.scope;
                        address = reinterpret_cast<SOCKADDR*>(in6);
                    }
                }
                if (!u) continue;
                std::memset(u, 0, sizeof *u);
                u->Length = sizeof *u;
                u->Address.lpSockaddr = address;
                u->Address.iSockaddrLength = length;
                u->PrefixOrigin = IpPrefixOriginManual;
                u->SuffixOrigin = IpSuffixOriginManual;
                u->DadState = IpDadStatePreferred;
                u->ValidLifetime = u->PreferredLifetime = u->LeaseLifetime = 0xFFFFFFFFu;
                u->OnLinkPrefixLength = h.prefixLength;
                if (lastUnicast)
                    lastUnicast->Next = u;
                else
                    entry->FirstUnicastAddress = u;
                lastUnicast = u;
            }
        }
        if (flags & GAA_FLAG_SKIP_DNS_SERVER) continue;
        IP_ADAPTER_DNS_SERVER_ADDRESS* last = nullptr;
        for (const std::wstring& text : a.dnsServers) {
            ParsedAddress parsed;
            if (!ParseAddress(text, parsed)) continue;
            if ((family == AF_INET && parsed.family != AF_INET) || (family == AF_INET6 && parsed.family != AF_INET6))
                continue;
            IP_ADAPTER_DNS_SERVER_ADDRESS* dns = layout.Take<IP_ADAPTER_DNS_SERVER_ADDRESS>();
            SOCKADDR* address = nullptr;
            INT length = 0;
            if (parsed.family == AF_INET) {
                SOCKADDR_IN* in = layout.Take<SOCKADDR_IN>();
                length = sizeof(SOCKADDR_IN);
                if (in) {
                    std::memset(in, 0, sizeof *in);
                    in->sin_family = AF_INET;
                    in->sin_addr = parsed.v4;
                    address = reinterpret_cast<SOCKADDR*>(in);
                }
            } else {
                SOCKADDR_IN6* in6 = layout.Take<SOCKADDR_IN6>();
                length = sizeof(SOCKADDR_IN6);
                if (in6) {
                    std::memset(in6, 0, sizeof *in6);
                    in6->sin6_family = AF_INET6;
                    in6->sin6_addr = parsed.v6;
                    in6->sin6_scope_id = parsed.scope;
                    address = reinterpret_cast<SOCKADDR*>(in6);
                }
            }
            if (!dns) continue;
            std::memset(dns, 0, sizeof *dns);
            dns->Length = sizeof *dns;
            dns->Address.lpSockaddr = address;
            dns->Address.iSockaddrLength = length;
            if (last)
                last->Next = dns;
            else
                entry->FirstDnsServerAddress = dns;
            last = dns;
        }
    }
    return layout.Used();
}

}  // namespace

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, PVOID Reserved, PIP_ADAPTER_ADDRESSES AdapterAddresses,
                           PULONG SizePointer) {
    if (!SizePointer || Reserved || (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6))
        return ERROR_INVALID_PARAMETER;
    if (DWORD failure = AdapterQueryFailure()) return failure;
    std::vector<Listed> adapters = AdaptersFromHost() ? FromHost() : FromTable(LoadAdapters());
    if (adapters.empty()) return ERROR_NO_DATA;
    size_t needed = Build(adapters, Family, Flags, nullptr);
    if (needed > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
    if (!AdapterAddresses || *SizePointer < needed) {
        *SizePointer = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    Build(adapters, Family, Flags, reinterpret_cast<BYTE*>(AdapterAddresses));
    return ERROR_SUCCESS;
}
