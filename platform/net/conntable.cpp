// GetExtendedTcpTable / GetExtendedUdpTable over the simulated machine's
// endpoint table.
//
// The table is the file machine/endpoints.txt: a header line, then one line
// per endpoint with tab-separated fields (protocol, local address, local
// port, remote address, remote port, TCP state, owning process id). Writers
// take an exclusive flock on endpoints.lock and replace the file by rename,
// so readers never see half a table and need no lock.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net/sim_conntable.h"
#include "platform/machine/machine.h"
#include "platform/net/win_conntable.h"
#include "platform/base/win_errors.h"

namespace winsim {
namespace {

// Serialize writes this line and LoadEndpoints compares the whole first line with it, so a file
// that starts with anything else reads as an empty table.
constexpr const char* kHeader = "# endpoints 1";

std::string TablePath() { return StatePath("endpoints.txt"); }

// True only when the file was read to its end: the loop stops on 0 (end of file) or -1 (error),
// and n tells which. After a failed read, text may hold the part that arrived, so the result must
// be checked before text is used.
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

// The address in network byte order; family 0 when it is no address.
struct Address {
    // Doubles as the failure flag: Validate tests it for zero, and Rows compares it with the
    // family asked for, so an unreadable address matches neither.
    int family = 0;
    // An IPv4 address fills the first 4 bytes and the other 12 stay zero, which lets Rows compare
    // all 16 for either family.
    UCHAR bytes[16] = {};
};

Address ParseAddress(const std::wstring& text) {
    Address a;
    if (InetPtonW(AF_INET, text.c_str(), a.bytes) == 1)
        a.family = AF_INET;
    else if (InetPtonW(AF_INET6, text.c_str(), a.bytes) == 1)
        a.family = AF_INET6;
    return a;
}

// Empty fields are kept, so a line with n tabs gives n + 1 parts. An endpoint without a remote
// address has two tabs in a row and still yields the seven parts LoadEndpoints insists on.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = line.find('\t', start);
        parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Text that does not start with a number gives 0, and anything after the digits is ignored.
DWORD Number(const std::string& text) { return static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10)); }

// The field order must match the indexes in LoadEndpoints. Nothing is escaped: a tab or newline
// inside an address would shift the fields on reading, so AddEndpoint has Validate parse the
// addresses first.
std::string Serialize(const std::vector<ConnEndpoint>& endpoints) {
    std::string text = std::string(kHeader) + "\n";
    for (const ConnEndpoint& e : endpoints)
        text += std::to_string(e.protocol) + "\t" + Narrow(e.localAddress) + "\t" + std::to_string(e.localPort) +
                "\t" + Narrow(e.remoteAddress) + "\t" + std::to_string(e.remotePort) + "\t" +
                std::to_string(e.state) + "\t" + std::to_string(e.pid) + "\n";
    return text;
}

// Built by appending: GCC 12 misreads a literal put before a string's
// temporary as an overlapping copy and warns.
std::string Quoted(const std::wstring& address) {
    std::string text = "'";
    text += Narrow(address);
    text += '\'';
    return text;
}

// Stops at the first broken rule and describes it in error, which may be null.
bool Validate(const ConnEndpoint& e, std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    if (e.protocol != 6 && e.protocol != 17) return fail("only TCP (6) and UDP (17) endpoints exist");
    Address local = ParseAddress(e.localAddress);
    if (!local.family) return fail(Quoted(e.localAddress) + " is no IP address");
    if (!e.remoteAddress.empty()) {
        if (e.protocol != 6) return fail("a UDP endpoint has no remote address");
        // An unparsable remote address has family 0, which cannot equal the local family already
        // known to be nonzero, so this one comparison refuses both bad text and an IPv4/IPv6 mix.
        if (ParseAddress(e.remoteAddress).family != local.family)
            return fail(Quoted(e.remoteAddress) + " is no address of the local address's family");
    }
    if (e.protocol == 6 && (e.state < MIB_TCP_STATE_CLOSED || e.state > MIB_TCP_STATE_DELETE_TCB))
        return fail("TCP states are 1 to 12");
    return true;
}

// Read, change and write form one step under the lock, which lives until the function returns.
// Loading before taking it would let two writers start from the same rows, and the later one would
// drop the other's change. LoadEndpoints takes no lock itself, so it can be called here.
bool Update(const std::function<bool(std::vector<ConnEndpoint>&, std::string*)>& change, std::string* error) {
    MachineFileLock lock(StatePath("endpoints.lock"));
    if (!lock.ok()) {
        if (error) *error = "cannot lock the endpoint table (no machine folder?)";
        return false;
    }
    std::vector<ConnEndpoint> endpoints = LoadEndpoints();
    // A change that returns false leaves the file untouched and must set its own error text.
    if (!change(endpoints, error)) return false;
    if (!WriteFileWhole(TablePath(), Serialize(endpoints))) {
        if (error) *error = "cannot write the endpoint table";
        return false;
    }
    return true;
}

// The rows of one family that a class lists.
std::vector<ConnEndpoint> Rows(UINT8 protocol, ULONG family, bool listeners, bool connections, BOOL order) {
    std::vector<ConnEndpoint> rows;
    for (const ConnEndpoint& e : LoadEndpoints()) {
        if (e.protocol != protocol || static_cast<ULONG>(ParseAddress(e.localAddress).family) != family) continue;
        // Every UDP endpoint counts as listening, whatever its state field holds.
        bool listening = protocol != 6 || e.state == MIB_TCP_STATE_LISTEN;
        // For TCP, asking for listeners only skips an established row (listening is false,
        // connections is false), and asking for connections only skips a LISTEN row.
        if (listening ? !listeners : !connections) continue;
        rows.push_back(e);
    }
    if (order) {
        std::stable_sort(rows.begin(), rows.end(), [](const ConnEndpoint& x, const ConnEndpoint& y) {
            Address a = ParseAddress(x.localAddress), b = ParseAddress(y.localAddress);
            int c = memcmp(a.bytes, b.bytes, sizeof a.bytes);
            return c != 0 ? c < 0 : x.localPort < y.localPort;
        });
    }
    return rows;
}

// Network byte order in the low 16 bits, the upper 16 zero: on a little-endian machine port 80
// (0x0050) becomes 0x5000.
DWORD NetPort(UINT16 port) { return htons(port); }

// Writes dwNumEntries and the rows made by `fill` into the caller's buffer.
template <class Row>
DWORD WriteTable(PVOID buffer, PDWORD size, const std::vector<ConnEndpoint>& rows,
                 const std::function<void(const ConnEndpoint&, Row&)>& fill) {
    // dwNumEntries is followed by the row array at the row's alignment.
    const size_t head = std::max(sizeof(DWORD), alignof(Row));
    // Room for one row is asked for even when there are none. With 24-byte rows and a 4-byte head,
    // no rows need 28 bytes and two rows need 52.
    const size_t needed = head + std::max<size_t>(rows.size(), 1) * sizeof(Row);
    // A null buffer is a size query, and *size is then not read. Each call loads the table anew,
    // so it may have grown between the query and the next call; callers should be ready to repeat.
    if (!buffer || *size < needed) {
        *size = static_cast<DWORD>(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    BYTE* out = static_cast<BYTE*>(buffer);
    // Clears padding and, for an empty table, the one spare row.
    memset(out, 0, needed);
    DWORD count = static_cast<DWORD>(rows.size());
    memcpy(out, &count, sizeof count);
    Row* table = reinterpret_cast<Row*>(out + head);
    for (size_t i = 0; i < rows.size(); ++i) fill(rows[i], table[i]);
    *size = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
}

}  // namespace

// All or nothing: a missing file, a wrong header or one malformed line gives an empty vector,
// never part of the table. Callers cannot tell these cases from a table without endpoints.
std::vector<ConnEndpoint> LoadEndpoints() {
    std::string text;
    if (!ReadAll(TablePath(), text)) return {};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kHeader) return {};
    std::vector<ConnEndpoint> endpoints;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f = Split(line);
        if (f.size() != 7) return {};
        ConnEndpoint e;
        e.protocol = static_cast<UINT8>(Number(f[0]));
        e.localAddress = Widen(f[1]);
        // The cast keeps the low 16 bits, so 65616 in the file would load as port 80; ranges are
        // not checked on loading.
        e.localPort = static_cast<UINT16>(Number(f[2]));
        e.remoteAddress = Widen(f[3]);
        e.remotePort = static_cast<UINT16>(Number(f[4]));
        e.state = Number(f[5]);
        e.pid = Number(f[6]);
        endpoints.push_back(std::move(e));
    }
    return endpoints;
}

// Validation comes before the lock, so a refused endpoint never touches the file. Duplicates are
// not looked for: adding the same endpoint twice lists it twice.
bool AddEndpoint(const ConnEndpoint& endpoint, std::string* error) {
    if (!Validate(endpoint, error)) return false;
    return Update(
        [&](std::vector<ConnEndpoint>& table, std::string*) {
            table.push_back(endpoint);
            return true;
        },
        error);
}

// Matches protocol and local port only, so it removes listeners and connections of both families
// on that port, whatever their address.
bool RemoveEndpoints(UINT8 protocol, UINT16 localPort, std::string* error) {
    return Update(
        [&](std::vector<ConnEndpoint>& table, std::string* message) {
            size_t before = table.size();
            std::erase_if(table, [&](const ConnEndpoint& e) {
                return e.protocol == protocol && e.localPort == localPort;
            });
            // An unchanged size means nothing matched; returning false keeps Update from rewriting
            // the file.
            if (table.size() == before) {
                if (message) *message = "no such endpoint";
                return false;
            }
            return true;
        },
        error);
}

// Leaves a file with just the header line, and succeeds on a table that is already empty.
bool ClearEndpoints(std::string* error) {
    return Update(
        [](std::vector<ConnEndpoint>& table, std::string*) {
            table.clear();
            return true;
        },
        error);
}

}  // namespace winsim

using winsim::ConnEndpoint;

DWORD GetExtendedTcpTable(PVOID pTcpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, TCP_TABLE_CLASS TableClass,
                          ULONG) {
    // WriteTable dereferences the size pointer unchecked, so null has to be refused here.
    if (!pdwSize || (ulAf != AF_INET && ulAf != AF_INET6)) return ERROR_INVALID_PARAMETER;
    bool listeners = false, connections = false;
    switch (TableClass) {
        case TCP_TABLE_OWNER_PID_LISTENER: listeners = true; break;
        case TCP_TABLE_OWNER_PID_CONNECTIONS: connections = true; break;
        case TCP_TABLE_OWNER_PID_ALL: listeners = connections = true; break;
        // Returns before the table is read and leaves *pdwSize as it was.
        default: return ERROR_NOT_SUPPORTED;
    }
    std::vector<ConnEndpoint> rows = winsim::Rows(6, ulAf, listeners, connections, bOrder);
    if (ulAf == AF_INET) {
        return winsim::WriteTable<MIB_TCPROW_OWNER_PID>(
            pTcpTable, pdwSize, rows, [](const ConnEndpoint& e, MIB_TCPROW_OWNER_PID& r) {
                r.dwState = e.state;
                winsim::Address local = winsim::ParseAddress(e.localAddress);
                // An endpoint without a remote address parses to zero bytes, so its row shows
                // 0.0.0.0.
                winsim::Address remote = winsim::ParseAddress(e.remoteAddress);
                // The bytes are already in network order and are copied as they are; only the
                // ports need NetPort.
                memcpy(&r.dwLocalAddr, local.bytes, 4);
                memcpy(&r.dwRemoteAddr, remote.bytes, 4);
                r.dwLocalPort = winsim::NetPort(e.localPort);
                r.dwRemotePort = winsim::NetPort(e.remotePort);
                r.dwOwningPid = e.pid;
            });
    }
    return winsim::WriteTable<MIB_TCP6ROW_OWNER_PID>(
        pTcpTable, pdwSize, rows, [](const ConnEndpoint& e, MIB_TCP6ROW_OWNER_PID& r) {
            winsim::Address local = winsim::ParseAddress(e.localAddress);
            winsim::Address remote = winsim::ParseAddress(e.remoteAddress);
            memcpy(r.ucLocalAddr, local.bytes, 16);
            memcpy(r.ucRemoteAddr, remote.bytes, 16);
            r.dwLocalPort = winsim::NetPort(e.localPort);
            r.dwRemotePort = winsim::NetPort(e.remotePort);
            r.dwState = e.state;
            r.dwOwningPid = e.pid;
        });
}

DWORD GetExtendedUdpTable(PVOID pUdpTable, PDWORD pdwSize, BOOL bOrder, ULONG ulAf, UDP_TABLE_CLASS TableClass,
                          ULONG) {
    if (!pdwSize || (ulAf != AF_INET && ulAf != AF_INET6)) return ERROR_INVALID_PARAMETER;
    if (TableClass != UDP_TABLE_OWNER_PID) return ERROR_NOT_SUPPORTED;
    // Both flags are set, so Rows filters by protocol and family alone.
    std::vector<ConnEndpoint> rows = winsim::Rows(17, ulAf, true, true, bOrder);
    if (ulAf == AF_INET) {
        return winsim::WriteTable<MIB_UDPROW_OWNER_PID>(
            pUdpTable, pdwSize, rows, [](const ConnEndpoint& e, MIB_UDPROW_OWNER_PID& r) {
                winsim::Address local = winsim::ParseAddress(e.localAddress);
                memcpy(&r.dwLocalAddr, local.bytes, 4);
                r.dwLocalPort = winsim::NetPort(e.localPort);
                r.dwOwningPid = e.pid;
            });
    }
    return winsim::WriteTable<MIB_UDP6ROW_OWNER_PID>(
        pUdpTable, pdwSize, rows, [](const ConnEndpoint& e, MIB_UDP6ROW_OWNER_PID& r) {
            winsim::Address local = winsim::ParseAddress(e.localAddress);
            memcpy(r.ucLocalAddr, local.bytes, 16);
            r.dwLocalPort = winsim::NetPort(e.localPort);
            r.dwOwningPid = e.pid;
        });
}
