// The simulated Service Control Manager: a database of services in the
// machine folder (services.txt), shared by every process of the machine, and
// the query side of the Windows API over it.
//
// The file holds one service per line as tab-separated key=value fields; "^"
// escapes a tab ("^t"), line ends ("^n", "^r") and itself ("^^"), so the
// backslashes and percent signs of command lines stay readable. The file's
// second line is an id ("id=...") new with every whole write. A change appends
// only the records it touched (or "remove=<name>") to services.journal, whose
// first line names the id of the database it continues, and is synced before
// it counts; once the journal holds more records than the database, the whole
// is written anew (to a new file renamed into place) under a new id, and a
// journal naming an old id is ignored. So making many services costs in
// proportion to them, and a crash leaves the database as before or after a
// change, never between. Writers take an exclusive flock on services.lock;
// readers take a shared one and read only what the journal gained since
// they last looked.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "platform/base/handles.h"
#include "platform/machine/machine.h"
#include "platform/scm/scm_internal.h"
#include "platform/scm/service_db.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_strings.h"
#include "platform/base/win_sync.h"
#include "platform/scm/win_svc.h"

namespace winsim {
namespace {

// Keeps the table of services on disk and answers the query calls from it. Reads go through
// Snapshot, which seeds a missing database, takes the shared file lock, lets Refresh bring the
// process-wide cache up to date and hands out an immutable list. Changes go through
// UpdateServices, which holds the exclusive lock while a callback edits a copy, writes the
// difference and publishes the new list. The file lock is taken before the cache's mutex. API
// calls check the rights stored in the handle, look the record up again by name and copy it into
// the caller's buffer.
constexpr const char* kHeader = "winsim-services 1";
// Record lines begin with "name=" and removals with "remove=", so the start of a line is enough to
// tell an id, a record and a removal apart. RecordLine must keep the name first for this to hold.
constexpr const char* kIdField = "id=";
// The trailing space belongs to the header: the database id follows it directly, and Refresh
// compares the whole first line, id and line end included.
constexpr const char* kJournalHeader = "winsim-services-journal ";
constexpr const char* kRemoveField = "remove=";

// ---------------------------------------------------------------------------
// The standard services of a new machine.

struct Seed {
    // Key name of the service, compared without regard to case, so a dependency written "Afd"
    // means the entry "AFD".
    const wchar_t* name;
    const wchar_t* display;
    DWORD type;
    DWORD start;
    const wchar_t* commandLine;
    const wchar_t* account;
    // Copied to the record and reported by QueryServiceConfig2W at the SID info level.
    DWORD sidType;
    // Written as the initial state only; seeding stores records and starts no process.
    DWORD state;
    DWORD pid;  // svchost groups share one
    // Empty for a service in no group, which is what EnumServicesStatusExW selects when it is
    // given an empty group name.
    const wchar_t* group;
    const wchar_t* dependencies;  // separated by "/"
};

// Short names that keep the rows of the seed table readable; they add no meaning to the Windows
// constants.
constexpr DWORD kOwn = SERVICE_WIN32_OWN_PROCESS;
constexpr DWORD kShared = SERVICE_WIN32_SHARE_PROCESS;
constexpr DWORD kRun = SERVICE_RUNNING;
constexpr DWORD kStop = SERVICE_STOPPED;
constexpr DWORD kAuto = SERVICE_AUTO_START;
constexpr DWORD kDemand = SERVICE_DEMAND_START;
const wchar_t* const kSystem = L"LocalSystem";
const wchar_t* const kLocal = L"NT AUTHORITY\\LocalService";
const wchar_t* const kNetwork = L"NT AUTHORITY\\NetworkService";

// Process ids of the shared hosts.
constexpr DWORD kLsass = 732, kDcom = 912, kRpcss = 1004, kLsnr = 1336, kNetSvc = 1480, kNetsvcs = 1632,
                kLocalSvc = 1876, kFirewall = 2212, kNoImp = 2384;

// The order of the rows is free, because Parse sorts the records by name when the seeded file is
// read back. Names must differ by more than case, since lookups and the journal treat such names
// as one service.
const Seed kSeeds[] = {
    // svchost-hosted services
    {L"BFE", L"Base Filtering Engine", kShared, kAuto,
     L"C:\\WINDOWS\\system32\\svchost.exe -k LocalServiceNoNetworkFirewall -p", kLocal, 1, kRun, kFirewall, L"", L""},
    {L"mpssvc", L"Windows Defender Firewall", kShared, kAuto,
     L"C:\\WINDOWS\\system32\\svchost.exe -k LocalServiceNoNetworkFirewall -p", kLocal, 3, kRun, kFirewall,
     L"NetworkProvider", L"mpsdrv/BFE"},
    {L"Dnscache", L"DNS Client", kShared, kAuto, L"%SystemRoot%\\system32\\svchost.exe -k NetworkService -p",
     kNetwork, 1, kRun, kNetSvc, L"TDI", L"nsi"},
    {L"Dhcp", L"DHCP Client", kShared, kAuto,
     L"%SystemRoot%\\system32\\svchost.exe -k LocalServiceNetworkRestricted -p", kLocal, 1, kRun, kLsnr, L"TDI",
     L"Afd/Tcpip/nsi"},
    {L"EventLog", L"Windows Event Log", kShared, kAuto,
     L"%SystemRoot%\\System32\\svchost.exe -k LocalServiceNetworkRestricted -p", kLocal, 1, kRun, kLsnr,
     L"Event Log", L""},
    {L"WinHttpAutoProxySvc", L"WinHTTP Web Proxy Auto-Discovery Service", kShared, kDemand,
     L"%SystemRoot%\\system32\\svchost.exe -k LocalServiceNetworkRestricted -p", kLocal, 3, kRun, kLsnr, L"",
     L"Dhcp"},
    {L"W32Time", L"Windows Time", kShared, kDemand, L"%SystemRoot%\\system32\\svchost.exe -k LocalService",
     kLocal, 1, kRun, kLocalSvc, L"", L""},
    {L"SstpSvc", L"Secure Socket Tunneling Protocol Service", kShared, kDemand,
     L"C:\\WINDOWS\\system32\\svchost.exe -k LocalService -p", kLocal, 1, kRun, kLocalSvc, L"", L"HTTP"},
    {L"nsi", L"Network Store Interface Service", kShared, kAuto,
     L"%systemroot%\\system32\\svchost.exe -k LocalService -p", kLocal, 1, kRun, kLocalSvc, L"", L"rpcss"},
    {L"wuauserv", L"Windows Update", kShared, kDemand, L"%systemroot%\\system32\\svchost.exe -k netsvcs -p",
     kSystem, 1, kRun, kNetsvcs, L"", L"rpcss"},
    {L"IKEEXT", L"IKE and AuthIP IPsec Keying Modules", kShared, kDemand,
     L"%systemroot%\\system32\\svchost.exe -k netsvcs -p", kSystem, 1, kRun, kNetsvcs, L"", L"BFE/nsi"},
    {L"Schedule", L"Task Scheduler", kShared, kAuto, L"%systemroot%\\system32\\svchost.exe -k netsvcs -p", kSystem,
     1, kRun, kNetsvcs, L"SchedulerGroup", L"RPCSS/SystemEventsBroker"},
    {L"iphlpsvc", L"IP Helper", kShared, kAuto, L"%SystemRoot%\\system32\\svchost.exe -k NetSvcs -p", kSystem, 1,
     kRun, kNetsvcs, L"", L"RpcSS/Tcpip/nsi"},
    {L"BITS", L"Background Intelligent Transfer Service", kShared, kDemand,
     L"%SystemRoot%\\System32\\svchost.exe -k netsvcs -p", kSystem, 1, kStop, 0, L"", L"RpcSs"},
    {L"Winmgmt", L"Windows Management Instrumentation", kShared, kAuto,
     L"%systemroot%\\system32\\svchost.exe -k netsvcs -p", kSystem, 1, kRun, kNetsvcs, L"", L"RPCSS"},
    {L"LanmanServer", L"Server", kShared, kAuto, L"%SystemRoot%\\system32\\svchost.exe -k netsvcs -p", kSystem, 1,
     kRun, kNetsvcs, L"", L"SamSS/Srv2"},
    {L"LanmanWorkstation", L"Workstation", kShared, kAuto,
     L"%SystemRoot%\\System32\\svchost.exe -k NetworkService -p", kNetwork, 1, kRun, kNetSvc, L"NetworkProvider",
     L"Bowser/MRxSmb20/NSI"},
    {L"NlaSvc", L"Network Location Awareness", kShared, kAuto,
     L"%SystemRoot%\\System32\\svchost.exe -k NetworkService -p", kNetwork, 1, kRun, kNetSvc, L"", L"NSI/RpcSs"},
    {L"CryptSvc", L"Cryptographic Services", kShared, kAuto,
     L"%SystemRoot%\\system32\\svchost.exe -k NetworkService -p", kNetwork, 1, kRun, kNetSvc, L"", L"RpcSs"},
    {L"WinRM", L"Windows Remote Management (WS-Management)", kShared, kDemand,
     L"C:\\WINDOWS\\System32\\svchost.exe -k NetworkService -p", kNetwork, 1, kStop, 0, L"", L"RPCSS/HTTP"},
    {L"TermService", L"Remote Desktop Services", kShared, kDemand,
     L"%SystemRoot%\\System32\\svchost.exe -k NetworkService", kNetwork, 1, kStop, 0, L"", L"RPCSS"},
    {L"RpcSs", L"Remote Procedure Call (RPC)", kShared, kAuto, L"C:\\WINDOWS\\system32\\svchost.exe -k rpcss -p",
     kNetwork, 1, kRun, kRpcss, L"COM Infrastructure", L"RpcEptMapper/DcomLaunch"},
    {L"RpcEptMapper", L"RPC Endpoint Mapper", kShared, kAuto, L"C:\\WINDOWS\\system32\\svchost.exe -k RPCSS -p",
     kNetwork, 1, kRun, kRpcss, L"COM Infrastructure", L""},
    {L"DcomLaunch", L"DCOM Server Process Launcher", kShared, kAuto,
     L"C:\\WINDOWS\\system32\\svchost.exe -k DcomLaunch -p", kSystem, 1, kRun, kDcom, L"COM Infrastructure", L""},
    {L"PlugPlay", L"Plug and Play", kShared, kDemand, L"C:\\WINDOWS\\system32\\svchost.exe -k DcomLaunch -p",
     kSystem, 1, kRun, kDcom, L"PlugPlay", L""},
    {L"Power", L"Power", kShared, kAuto, L"C:\\WINDOWS\\system32\\svchost.exe -k DcomLaunch -p", kSystem, 1, kRun,
     kDcom, L"Plugplay", L""},
    {L"FDResPub", L"Function Discovery Resource Publication", kShared, kDemand,
     L"C:\\WINDOWS\\system32\\svchost.exe -k LocalServiceAndNoImpersonation -p", kLocal, 1, kRun, kNoImp, L"",
     L"RpcSs/http"},
    {L"SSDPSRV", L"SSDP Discovery", kShared, kDemand,
     L"C:\\WINDOWS\\system32\\svchost.exe -k LocalServiceAndNoImpersonation -p", kLocal, 1, kRun, kNoImp, L"",
     L"HTTP/NSI"},
    {L"RemoteRegistry", L"Remote Registry", kShared, SERVICE_DISABLED,
     L"C:\\WINDOWS\\system32\\svchost.exe -k localService -p", kLocal, 1, kStop, 0, L"", L"RPCSS"},
    // services of the local security authority's process
    {L"KeyIso", L"CNG Key Isolation", kShared, kDemand, L"C:\\WINDOWS\\system32\\lsass.exe", kSystem, 1, kRun,
     kLsass, L"", L""},
    {L"SamSs", L"Security Accounts Manager", kShared, kAuto, L"C:\\WINDOWS\\system32\\lsass.exe", kSystem, 0, kRun,
     kLsass, L"", L"RPCSS"},
    {L"VaultSvc", L"Credential Manager", kShared, kDemand, L"C:\\WINDOWS\\system32\\lsass.exe", kSystem, 1, kRun,
     kLsass, L"", L"rpcss"},
    {L"Netlogon", L"Netlogon", kShared, kDemand, L"%systemroot%\\system32\\lsass.exe", kSystem, 0, kStop, 0,
     L"RemoteValidation", L"LanmanWorkstation"},
    // services with a process of their own, in every form a command line takes
    {L"Spooler", L"Print Spooler", kOwn | SERVICE_INTERACTIVE_PROCESS, kAuto, L"C:\\WINDOWS\\System32\\spoolsv.exe",
     kSystem, 1, kRun, 2636, L"SpoolerGroup", L"RPCSS/http"},
    {L"WinDefend", L"Microsoft Defender Antivirus Service", kOwn, kAuto,
     L"\"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24090.11-0\\MsMpEng.exe\"", kSystem, 1, kRun,
     3120, L"COM Infrastructure", L"RpcSs"},
    {L"WdNisSvc", L"Microsoft Defender Antivirus Network Inspection Service", kOwn, kDemand,
     L"\"%ProgramData%\\Microsoft\\Windows Defender\\Platform\\4.18.24090.11-0\\NisSrv.exe\"", kLocal, 1, kRun, 4472,
     L"", L"RpcSs/WdNisDrv"},
    {L"msiserver", L"Windows Installer", kOwn, kDemand, L"C:\\WINDOWS\\system32\\msiexec.exe /V", kSystem, 1, kStop, 0,
     L"", L"rpcss"},
    {L"TrustedInstaller", L"Windows Modules Installer", kOwn, kDemand, L"C:\\WINDOWS\\servicing\\TrustedInstaller.exe",
     kSystem, 1, kStop, 0, L"ProfSvc_Group", L""},
    {L"VSS", L"Volume Shadow Copy", kOwn, kDemand, L"C:\\WINDOWS\\system32\\vssvc.exe", kSystem, 0, kStop, 0, L"",
     L"RPCSS"},
    {L"WSearch", L"Windows Search", kOwn, kAuto, L"system32\\SearchIndexer.exe /Embedding", kSystem, 1, kRun, 5124,
     L"", L"RPCSS/BrokerInfrastructure"},
    {L"SgrmBroker", L"System Guard Runtime Monitor Broker", kOwn, kDemand, L"\\SystemRoot\\system32\\SgrmBroker.exe",
     kSystem, 1, kRun, 4980, L"", L""},
    {L"sppsvc", L"Software Protection", kOwn, kDemand, L"\\??\\C:\\WINDOWS\\system32\\sppsvc.exe", kNetwork, 3, kStop,
     0, L"", L"RpcSs"},
    {L"WMPNetworkSvc", L"Windows Media Player Network Sharing Service", kOwn, kDemand,
     L"%PROGRAMFILES%\\Windows Media Player\\wmpnetwk.exe", kNetwork, 3, kStop, 0, L"", L"http/WSearch"},
    {L"edgeupdate", L"Microsoft Edge Update Service (edgeupdate)", kOwn, kAuto,
     L"\"C:\\Program Files (x86)\\Microsoft\\EdgeUpdate\\MicrosoftEdgeUpdate.exe\" /svc", kSystem, 0, kStop, 0, L"",
     L"RPCSS"},
    {L"FabrikamBackup", L"Fabrikam Backup Agent", kOwn, kAuto,
     L"C:\\Program Files\\Fabrikam\\Backup Agent\\FabrikamAgent.EXE -service -log C:\\ProgramData\\Fabrikam",
     kSystem, 0, kRun, 3380, L"", L""},
    // drivers, which the queries for programs skip
    {L"Tcpip", L"TCP/IP Protocol Driver", SERVICE_KERNEL_DRIVER, SERVICE_BOOT_START,
     L"\\SystemRoot\\System32\\drivers\\tcpip.sys", L"", 0, kRun, 0, L"PNP_TDI", L""},
    {L"AFD", L"Ancillary Function Driver for Winsock", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
     L"\\SystemRoot\\system32\\drivers\\afd.sys", L"", 0, kRun, 0, L"PNP_TDI", L""},
    {L"mpsdrv", L"Windows Defender Firewall Authorization Driver", SERVICE_KERNEL_DRIVER, kDemand,
     L"System32\\drivers\\mpsdrv.sys", L"", 0, kRun, 0, L"", L""},
    {L"NetBT", L"NetBT", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START, L"System32\\DRIVERS\\netbt.sys", L"", 0, kRun, 0,
     L"PNP_TDI", L"Tdx/tcpip"},
    {L"WdFilter", L"Microsoft Defender Antivirus Mini-Filter Driver", SERVICE_FILE_SYSTEM_DRIVER, SERVICE_BOOT_START,
     L"\\SystemRoot\\system32\\drivers\\wd\\WdFilter.sys", L"", 0, kRun, 0, L"FSFilter Anti-Virus", L"FltMgr"},
    {L"Ntfs", L"Ntfs", SERVICE_FILE_SYSTEM_DRIVER, kDemand, L"", L"", 0, kRun, 0, L"Boot File System", L""},
};

// Splits at "/" and drops empty pieces, so "Afd/Tcpip/nsi" gives three names while an empty text
// or a doubled slash adds none. Both the seed table and the "deps" field of a record line are read
// through it.
std::vector<std::wstring> SplitDependencies(const std::wstring& text) {
    std::vector<std::wstring> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = text.find(L'/', pos);
        if (next == std::wstring::npos) next = text.size();
        if (next > pos) out.push_back(text.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

std::vector<ServiceRecord> SeedRecords() {
    std::vector<ServiceRecord> out;
    for (const Seed& s : kSeeds) {
        ServiceRecord r;
        r.name = s.name;
        r.displayName = s.display;
        r.type = s.type;
        r.startType = s.start;
        // Only drivers started at boot or system start count as critical. Tcpip (boot start)
        // becomes critical, while mpsdrv, a driver started on demand, and the ordinary services
        // get normal error control.
        r.errorControl = (s.type & SERVICE_DRIVER) && s.start <= SERVICE_SYSTEM_START ? SERVICE_ERROR_CRITICAL
                                                                                      : SERVICE_ERROR_NORMAL;
        r.commandLine = s.commandLine;
        r.loadOrderGroup = s.group;
        r.dependencies = SplitDependencies(s.dependencies);
        r.account = s.account;
        r.sidType = s.sidType;
        r.state = s.state;
        // A stopped service has no process, so its id is forced to 0 whatever the row says.
        r.processId = s.state == SERVICE_STOPPED ? 0 : s.pid;
        // Running programs accept stop and shutdown, running drivers only stop. Stopped services
        // keep the record's default, and StatusOf reports 0 for them anyway.
        if (s.state == SERVICE_RUNNING)
            r.controlsAccepted = (s.type & SERVICE_WIN32) ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN
                                                          : SERVICE_ACCEPT_STOP;
        out.push_back(std::move(r));
    }
    return out;
}

// ---------------------------------------------------------------------------
// The file.

wchar_t Upper(wchar_t c) { return ToUpperChar(c); }

// Equality without regard to case, character by character through Upper. It has to agree with
// NameLess: two names are the same here exactly when neither sorts before the other there, and the
// merge in UpdateServices depends on that.
bool SameName(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i])) return false;
    return true;
}

// The order of the in-memory lists. Lower-bound searches, the insertion of journal records and the
// comparison of old and new lists are valid only while the lists are sorted by this function.
bool NameLess(const ServiceRecord& a, const ServiceRecord& b) {
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](wchar_t x, wchar_t y) { return Upper(x) < Upper(y); });
}

// Works on the narrow bytes and makes the result free of tabs and line ends, so a value can't end
// its field or its line early. The caret is doubled so that a literal "^t" is stored as "^^t" and
// comes back as two characters, not as a tab.
std::string Escape(const std::wstring& value) {
    std::string out;
    for (char c : Narrow(value)) {
        switch (c) {
            case '^': out += "^^"; break;
            case '\t': out += "^t"; break;
            case '\n': out += "^n"; break;
            case '\r': out += "^r"; break;
            default: out += c;
        }
    }
    return out;
}

// Reverses Escape in one pass from the left, consuming two characters for each escape; replacing
// the sequences one kind after another would misread "^^t". An unknown escape yields its second
// character, and a lone caret at the end stays a caret.
std::wstring Unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '^' && i + 1 < value.size()) {
            char n = value[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += value[i];
        }
    }
    return Widen(out);
}

// Writes one record as a single line ending in a line feed. A field added here needs its
// counterpart in ParseRecord and in the record's equality test; otherwise it is lost on reading,
// or a change to it never reaches the journal.
std::string RecordLine(const ServiceRecord& r) {
    std::wstring deps;
    // Joined with "/", a character ValidServiceName refuses in service names, so SplitDependencies
    // can take the list apart again.
    for (const auto& d : r.dependencies) deps += (deps.empty() ? L"" : L"/") + d;
    auto num = [](DWORD v) { return std::to_string(v); };
    std::string out = "name=" + Escape(r.name) + "\tdisplay=" + Escape(r.displayName) + "\ttype=" + num(r.type) +
                      "\tstart=" + num(r.startType) + "\terror=" + num(r.errorControl) + "\tpath=" +
                      Escape(r.commandLine) + "\tgroup=" + Escape(r.loadOrderGroup) + "\ttag=" + num(r.tagId) +
                      "\tdeps=" + Escape(deps) + "\taccount=" + Escape(r.account) + "\tsidtype=" + num(r.sidType) +
                      "\tstate=" + num(r.state) + "\tpid=" + num(r.processId) + "\taccepted=" +
                      num(r.controlsAccepted) + "\texit=" + num(r.win32ExitCode) + "\tspecific=" +
                      num(r.serviceSpecificExitCode);
    // Each action becomes "type:delay" and the actions are joined with "/": the pairs (1, 5000)
    // and (0, 0) give "1:5000/0:0". Digits and these separators need no escaping.
    std::string actions;
    for (const auto& a : r.failureActions) {
        if (!actions.empty()) actions += '/';
        actions += num(a.first) + ":" + num(a.second);
    }
    out += "\tcheckpoint=" + num(r.checkPoint) + "\twaithint=" + num(r.waitHint) + "\tdescription=" +
           Escape(r.description) + "\treset=" + num(r.resetPeriod) + "\treboot=" + Escape(r.rebootMessage) +
           "\tcommand=" + Escape(r.failureCommand) + "\tactions=" + actions + "\tnoncrash=" +
           num(r.failureOnNonCrash) + "\tdeleting=" + num(r.deletePending) + "\trun=" + std::to_string(r.runId) +
           "\tconnected=" + num(r.connected) + "\tfailures=" + num(r.failureCount) +
           "\tlastfailure=" + std::to_string(r.lastFailure) + "\n";
    return out;
}

// Builds the full text of the database: format line, id line, then the records. The id must stay
// on the second line, where ReadId looks for it.
std::string Serialize(const std::vector<ServiceRecord>& services, const std::string& id) {
    std::string out = std::string(kHeader) + "\n" + kIdField + id + "\n";
    for (const auto& r : services) out += RecordLine(r);
    return out;
}

// Text that doesn't start with a number gives 0 instead of an error, so a damaged field reads as
// zero and the rest of its record survives.
DWORD Number(const std::string& text) { return static_cast<DWORD>(strtoul(text.c_str(), nullptr, 10)); }

// Takes "1:5000/0:0" apart into (1, 5000) and (0, 0), in order. Order matters because the
// dispatcher picks the action by the number of failures so far. An item without a colon is
// skipped.
std::vector<std::pair<DWORD, DWORD>> ParseActions(const std::string& text) {
    std::vector<std::pair<DWORD, DWORD>> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(pos, end - pos);
        size_t colon = item.find(':');
        if (colon != std::string::npos)
            out.emplace_back(Number(item.substr(0, colon)), Number(item.substr(colon + 1)));
        pos = end + 1;
    }
    return out;
}

// One record line; false when it names no service.
bool ParseRecord(const std::string& line, ServiceRecord& r) {
    size_t f = 0;
    // Runs up to and including the line's length so that the last field, which no tab follows, is
    // handled like the others: f then becomes size + 1 and the loop ends.
    while (f <= line.size()) {
        size_t tab = line.find('\t', f);
        if (tab == std::string::npos) tab = line.size();
        std::string field = line.substr(f, tab - f);
        f = tab + 1;
        // Splits at the first "=" only, so command lines and descriptions may contain that
        // character themselves.
        size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        // Fields may come in any order. Unknown keys are passed over and absent ones leave the
        // record's default, so lines with more or fewer fields can still be read.
        if (key == "name") r.name = Unescape(value);
        else if (key == "display") r.displayName = Unescape(value);
        else if (key == "type") r.type = Number(value);
        else if (key == "start") r.startType = Number(value);
        else if (key == "error") r.errorControl = Number(value);
        else if (key == "path") r.commandLine = Unescape(value);
        else if (key == "group") r.loadOrderGroup = Unescape(value);
        else if (key == "tag") r.tagId = Number(value);
        else if (key == "deps") r.dependencies = SplitDependencies(Unescape(value));
        else if (key == "account") r.account = Unescape(value);
        else if (key == "sidtype") r.sidType = Number(value);
        else if (key == "state") r.state = Number(value);
        else if (key == "pid") r.processId = Number(value);
        else if (key == "accepted") r.controlsAccepted = Number(value);
        else if (key == "exit") r.win32ExitCode = Number(value);
        else if (key == "specific") r.serviceSpecificExitCode = Number(value);
        else if (key == "checkpoint") r.checkPoint = Number(value);
        else if (key == "waithint") r.waitHint = Number(value);
        else if (key == "description") r.description = Unescape(value);
        else if (key == "reset") r.resetPeriod = Number(value);
        else if (key == "reboot") r.rebootMessage = Unescape(value);
        else if (key == "command") r.failureCommand = Unescape(value);
        else if (key == "actions") r.failureActions = ParseActions(value);
        else if (key == "noncrash") r.failureOnNonCrash = Number(value) != 0;
        else if (key == "deleting") r.deletePending = Number(value) != 0;
        else if (key == "run") r.runId = strtoull(value.c_str(), nullptr, 10);
        else if (key == "connected") r.connected = Number(value) != 0;
        else if (key == "failures") r.failureCount = Number(value);
        else if (key == "lastfailure") r.lastFailure = strtoll(value.c_str(), nullptr, 10);
    }
    return !r.name.empty();
}

// The whole database and the id it was written under (empty for a file
// written before ids).
bool Parse(const std::string& text, std::vector<ServiceRecord>& services, std::string& id) {
    // The first line must equal the format header exactly. Anything else is refused before the
    // outputs are cleared, so the caller's list and id stay untouched.
    size_t pos = text.find('\n');
    if (pos == std::string::npos || text.compare(0, pos, kHeader) != 0) return false;
    services.clear();
    id.clear();
    ++pos;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line.rfind(kIdField, 0) == 0) {
            id = line.substr(std::strlen(kIdField));
            continue;
        }
        ServiceRecord r;
        if (ParseRecord(line, r)) services.push_back(std::move(r));
    }
    // The file's own order isn't relied on: seeds are written in table order, and the code that
    // applies the journal needs a sorted list.
    std::sort(services.begin(), services.end(), NameLess);
    return true;
}

// One journal line on a sorted database: a whole record replaces the one
// of its name or joins in order, "remove=" takes one out.
void ApplyJournalLine(const std::string& line, std::vector<ServiceRecord>& services) {
    // A removal naming an absent service does nothing, so the line has the same effect whether or
    // not the service is there.
    if (line.rfind(kRemoveField, 0) == 0) {
        std::wstring name = Unescape(line.substr(std::strlen(kRemoveField)));
        auto it = std::find_if(services.begin(), services.end(),
                               [&](const ServiceRecord& r) { return SameName(r.name, name); });
        if (it != services.end()) services.erase(it);
        return;
    }
    ServiceRecord r;
    if (!ParseRecord(line, r)) return;
    // Finds the first record not less than the new one. If it bears the same name it is replaced,
    // otherwise the new record is inserted right there, which keeps the list sorted without
    // sorting it again.
    auto it = std::lower_bound(services.begin(), services.end(), r, NameLess);
    if (it != services.end() && SameName(it->name, r.name)) *it = std::move(r);
    else services.insert(it, std::move(r));
}

bool ReadAll(const std::string& path, std::string& text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[16384];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    // The loop also ends on a read error, with n at -1; only n at 0 means the end of the file was
    // reached and the text is complete.
    return n == 0;
}

// What follows `offset` in the file; false when it cannot be read (a
// missing file reads as empty).
bool ReadFrom(const std::string& path, off_t offset, std::string& text) {
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A journal that doesn't exist is the normal state after a whole write, so it counts as no new
    // records. Other failures to open must not be taken for that, since committed changes would
    // then go unseen.
    if (fd < 0) return errno == ENOENT;
    char buf[16384];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    close(fd);
    return n == 0;
}

// The id in the database's first lines, without reading the rest.
bool ReadId(const std::string& path, std::string& id) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Large enough for both lines as written here: 18 bytes of header with its line end, 3 for
    // "id=", 24 for the id and 1 line end make 46.
    char buf[128];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    if (n <= 0) return false;
    std::string head(buf, static_cast<size_t>(n));
    size_t first = head.find('\n');
    if (first == std::string::npos || head.compare(0, first, kHeader) != 0) return false;
    id.clear();
    size_t idStart = first + 1, idEnd = head.find('\n', idStart);
    // Without a complete id line the id stays empty and the call still succeeds. Refresh then
    // reads the whole file each time, because it has no id by which to recognise unchanged
    // contents.
    if (idEnd != std::string::npos && head.compare(idStart, std::strlen(kIdField), kIdField) == 0)
        id = head.substr(idStart + std::strlen(kIdField), idEnd - idStart - std::strlen(kIdField));
    return true;
}

// Makes an id of 24 hex digits: 16 from a seed drawn once per process and 8 from a counter. The
// counter sets apart the ids of one process, the random seed those of different processes. A
// repeated id would make an old journal look like the continuation of a new database.
std::string NewDatabaseId() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t seed = [] {
        std::random_device device;
        return (static_cast<uint64_t>(device()) << 32) ^ device() ^ static_cast<uint64_t>(getpid());
    }();
    char text[40];
    snprintf(text, sizeof text, "%016llx%08llx", static_cast<unsigned long long>(seed),
             static_cast<unsigned long long>(counter++ & 0xffffffffu));
    return text;
}

bool WriteDatabase(const std::string& path, const std::vector<ServiceRecord>& services, const std::string& id) {
    return WriteFileWhole(path, Serialize(services, id));
}

// The parsed database as this process last saw it, kept up to date by
// reading only what the journal gained since.
struct DbCache {
    // Guards the fields below. It covers only this process; the lock on services.lock is what
    // keeps other processes out, and it is taken first.
    std::mutex mutex;
    // Part of the test for a valid cache, so a process whose machine folder changes doesn't go on
    // using the former machine's services.
    std::string path;  // of the database the state is of
    std::string id;    // the database's id
    // Also the place where the next append begins. Bytes past it are either records of other
    // processes, not yet read, or a torn line to be cut off.
    off_t journalEnd = 0;       // journal bytes applied (whole lines); 0: no journal of this id
    // Compared with the size of the database in UpdateServices to decide when the whole is written
    // anew.
    size_t journalRecords = 0;  // lines applied after its first
    // A published list is replaced and not altered, so a reader may keep using its snapshot after
    // letting go of the locks.
    std::shared_ptr<const std::vector<ServiceRecord>> services;
};

DbCache& Cache() {
    // Allocated once and never destroyed, so threads still running while the process exits can go
    // on using it.
    static DbCache* cache = new DbCache;
    return *cache;
}

// Brings the cache up to the files. The caller holds the machine's lock
// on the database (so no writer is half-way) and the cache's mutex.
bool Refresh(DbCache& c, const std::string& path, const std::string& journal) {
    std::string id;
    if (!ReadId(path, id)) {
        c.services.reset();
        return false;
    }
    // An unchanged id means the database file is the one already parsed, and only the journal's
    // new part is needed. A first use, another machine folder, a rewritten database or an empty id
    // calls for a full read.
    if (!c.services || c.path != path || c.id != id || id.empty()) {
        std::string text;
        auto services = std::make_shared<std::vector<ServiceRecord>>();
        if (!ReadAll(path, text) || !Parse(text, *services, id)) {
            c.services.reset();
            return false;
        }
        c.path = path;
        c.id = id;
        // The journal must be replayed from its first line over the newly read base. Keeping the
        // old offset would skip records that belong to it.
        c.journalEnd = 0;
        c.journalRecords = 0;
        c.services = std::move(services);
        if (id.empty()) return true;  // no journal continues a database without an id
    }
    std::string tail;
    // On failure the cached list is kept, but the call reports false, so callers don't present old
    // data as current.
    if (!ReadFrom(journal, c.journalEnd, tail)) return false;
    size_t pos = 0;
    if (c.journalEnd == 0) {
        // A journal of an earlier database (left by a crash while the whole
        // was written anew) or one whose first line never got whole: ignored.
        const std::string header = std::string(kJournalHeader) + c.id + "\n";
        // The cache's end stays 0 in this case, so the next AppendJournal cuts the foreign journal
        // to nothing and begins it again with the right header.
        if (tail.compare(0, header.size(), header) != 0) return true;
        pos = header.size();
    }
    std::shared_ptr<std::vector<ServiceRecord>> next;
    while (pos < tail.size()) {
        size_t end = tail.find('\n', pos);
        if (end == std::string::npos) break;  // a line being written, or torn by a crash
        // Copied once, at the first complete line, since readers may still hold the current list.
        // If the journal gained nothing, no copy is made and the same list stays published.
        if (!next) next = std::make_shared<std::vector<ServiceRecord>>(*c.services);
        ApplyJournalLine(tail.substr(pos, end - pos), *next);
        ++c.journalRecords;
        pos = end + 1;
    }
    // Only whole lines are counted. With a header of 49 bytes, a record of 400 and 30 bytes of a
    // torn line, pos is 449: the next read starts there, and the next append cuts there.
    c.journalEnd += static_cast<off_t>(pos);
    if (next) c.services = std::move(next);
    return true;
}

// Appends whole lines to the journal after what the cache applied, cutting
// off a line a crashed writer left torn; synced before it counts.
bool AppendJournal(DbCache& c, const std::string& journal, std::string lines) {
    // Opened without truncation, because the records before the cache's end must be kept. The
    // caller holds the exclusive lock and has just refreshed the cache, so everything committed
    // lies before that end.
    int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // A new journal gets its header in the same write as its first records. Until the header line
    // is whole, Refresh ignores the file altogether.
    if (c.journalEnd == 0) lines = std::string(kJournalHeader) + c.id + "\n" + lines;
    bool ok = ftruncate(fd, c.journalEnd) == 0;
    size_t done = 0;
    while (ok && done < lines.size()) {
        // A write may take only part of the data, so the loop carries on from the byte reached.
        // Explicit offsets place the data without depending on the descriptor's file position.
        ssize_t n = pwrite(fd, lines.data() + done, lines.size() - done, c.journalEnd + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && fdatasync(fd) == 0;
    if (!ok && ftruncate(fd, c.journalEnd) != 0) {
        // Left as it is: readers skip a journal line only once it is whole,
        // and the next writer cuts back to the cache's end first.
    }
    // The close is evaluated first so that the descriptor is released even after an earlier
    // failure, and an error reported by it fails the append too.
    ok = close(fd) == 0 && ok;
    // Advanced only after success, so that after a failure the cache still marks the last
    // committed byte.
    if (ok) c.journalEnd += static_cast<off_t>(lines.size());
    return ok;
}

// Creates the database of a machine that has none yet.
void EnsureSeeded(const std::string& path) {
    // A cheap test without the lock, as this runs before every read and change and the file nearly
    // always exists.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return;
    if (stat(StatePath("").c_str(), &st) != 0) return;  // no machine folder
    MachineFileLock lock(StatePath("services.lock"), true);
    // Asked again under the exclusive lock: another process may have seeded the database, and even
    // changed it, while this one waited. Writing the seeds then would wipe out its services.
    if (!lock.ok() || stat(path.c_str(), &st) == 0) return;
    unlink(StatePath("services.journal").c_str());
    WriteDatabase(path, SeedRecords(), NewDatabaseId());
}

std::shared_ptr<const std::vector<ServiceRecord>> Snapshot() {
    std::string path = StatePath("services.txt");
    EnsureSeeded(path);
    struct stat st;
    // With no database, for example because the machine folder is missing, callers get an empty
    // list and not a null pointer, so they can dereference the result without a test.
    if (stat(path.c_str(), &st) != 0) return std::make_shared<std::vector<ServiceRecord>>();
    // The machine's lock before the cache's mutex, as writers take them.
    MachineFileLock lock(StatePath("services.lock"), false);
    DbCache& c = Cache();
    std::lock_guard<std::mutex> guard(c.mutex);
    if (!Refresh(c, path, StatePath("services.journal")) || !c.services)
        return std::make_shared<std::vector<ServiceRecord>>();
    return c.services;
}

// Linear search that ignores case. The pointer refers into the given list and is good only while
// the caller keeps that list alive.
const ServiceRecord* Find(const std::vector<ServiceRecord>& services, const std::wstring& name) {
    for (const auto& r : services)
        if (SameName(r.name, name)) return &r;
    return nullptr;
}

}  // namespace

std::vector<ServiceRecord> LoadServices() { return *Snapshot(); }

// Copies the record out, so the caller owns it and later changes don't reach it. When there is no
// such service, the caller's record is left as it was.
bool FindService(const std::wstring& name, ServiceRecord& record) {
    auto services = Snapshot();
    const ServiceRecord* r = Find(*services, name);
    if (!r) return false;
    record = *r;
    return true;
}

// The one path by which services are added, changed or removed. The exclusive lock is held from
// the refresh to the write, so a callback can test a record and change it as a single step across
// processes. False means the callback declined, or reading, locking or writing failed.
bool UpdateServices(const std::function<bool(std::vector<ServiceRecord>&)>& change) {
    const std::string path = StatePath("services.txt"), journal = StatePath("services.journal");
    EnsureSeeded(path);
    MachineFileLock lock(StatePath("services.lock"), true);
    if (!lock.ok()) return false;
    DbCache& c = Cache();
    std::shared_ptr<const std::vector<ServiceRecord>> before;
    {
        std::lock_guard<std::mutex> guard(c.mutex);
        if (!Refresh(c, path, journal) || !c.services) return false;
        before = c.services;
    }
    // `change` runs without the cache's mutex: it may look services up.
    std::vector<ServiceRecord> services = *before;
    // The callback edited a private copy, so returning false drops its edits with nothing to undo.
    if (!change(services)) return false;
    // Most changes keep the order or add one service at the end.
    auto unsorted = std::is_sorted_until(services.begin(), services.end(), NameLess);
    // Handles a single record out of place at the end without a full sort. With B, D, F, C the
    // sorted part ends before C, the upper bound of C is D, and the rotation gives B, C, D, F.
    if (unsorted != services.end() && unsorted + 1 == services.end())
        std::rotate(std::upper_bound(services.begin(), unsorted, *unsorted, NameLess), unsorted, services.end());
    else if (unsorted != services.end())
        std::sort(services.begin(), services.end(), NameLess);

    // Only what changed goes to the journal (both lists are in name order).
    std::string lines;
    // Walks both lists side by side. From A, B, D to a changed A, then C and D, it yields a record
    // line for A, "remove=B" and a record line for C; D is equal and yields nothing.
    auto a = before->begin();
    auto b = services.begin();
    while (a != before->end() || b != services.end()) {
        // The exact comparison comes first because it is cheaper and usually enough. A name that
        // differs only in case counts as the same service, so such a respelling is written as a
        // replacement.
        if (a != before->end() && b != services.end() && (a->name == b->name || SameName(a->name, b->name))) {
            if (!(*a == *b)) lines += RecordLine(*b);
            ++a;
            ++b;
        } else if (b == services.end() || (a != before->end() && NameLess(*a, *b))) {
            lines += kRemoveField + Escape((a++)->name) + "\n";
        } else if (a == before->end() || NameLess(*b, *a)) {
            lines += RecordLine(*b++);
        }
    }
    // Escape leaves no raw line ends inside values, so the number of line feeds is the number of
    // journal records.
    const size_t count = static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n'));
    // A callback that changed nothing of substance succeeds without touching the disk.
    if (count == 0) return true;

    std::lock_guard<std::mutex> guard(c.mutex);
    // Once the journal outgrows the database, the whole is written anew
    // under a new id, which retires the journal even if removing it fails.
    if (c.id.empty() || c.journalRecords + count > std::max<size_t>(64, services.size())) {
        const std::string id = NewDatabaseId();
        if (!WriteDatabase(path, services, id)) {
            // After a failed write the cache can't be sure what is on disk. Dropping the list
            // makes the next Refresh read the files from the start; the append below does the
            // same.
            c.services.reset();
            return false;
        }
        unlink(journal.c_str());
        // The cache takes on the new id with an empty journal, so the next Refresh recognises the
        // file just written and doesn't parse it again.
        c.id = id;
        c.journalEnd = 0;
        c.journalRecords = 0;
    } else {
        if (!AppendJournal(c, journal, lines)) {
            c.services.reset();
            return false;
        }
        c.journalRecords += count;
    }
    // Published only after the write succeeded, so threads of this process don't see a change that
    // was not stored.
    c.services = std::make_shared<const std::vector<ServiceRecord>>(std::move(services));
    return true;
}

// Adds the record or replaces the whole of the one with the same name. A change that depends on
// present values belongs in an UpdateServices callback, because this overwrites fields another
// process may have set since the record was read. A nameless record is refused, as ParseRecord
// would drop its line.
bool PutService(const ServiceRecord& record) {
    if (record.name.empty()) return false;
    return UpdateServices([&](std::vector<ServiceRecord>& services) {
        for (auto& r : services) {
            if (SameName(r.name, record.name)) {
                r = record;
                return true;
            }
        }
        // Appended at the end; UpdateServices moves it to its place in name order.
        services.push_back(record);
        return true;
    });
}

bool RemoveService(const std::wstring& name) {
    return UpdateServices([&](std::vector<ServiceRecord>& services) {
        auto it = std::find_if(services.begin(), services.end(),
                               [&](const ServiceRecord& r) { return SameName(r.name, name); });
        // Removing an absent service reports false, and nothing is written.
        if (it == services.end()) return false;
        services.erase(it);
        return true;
    });
}

// ---------------------------------------------------------------------------
// Handles.

namespace scm {

// Generic rights in the top bits of an access mask. They are translated when a handle is opened,
// because later checks compare only the specific rights.
constexpr DWORD kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericExecute = 0x20000000u,
                kGenericAll = 0x10000000u, kReadControl = 0x00020000u;

bool SameServiceName(const std::wstring& a, const std::wstring& b) { return SameName(a, b); }

// Callers that pass this test are granted what they ask for; others are held to the two sets of
// user rights below.
bool Privileged() {
    Identity id = CurrentIdentity();
    return id.account == Account::LocalSystem || id.elevated;
}

// Expands generic rights into the manager's own and then clears the generic bits. Connect is added
// in any case, so even a request for 0 gives a usable manager handle.
DWORD MapManagerAccess(DWORD access) {
    if (access & kGenericRead) access |= kReadControl | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
    if (access & kGenericWrite) access |= SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
    if (access & kGenericExecute) access |= SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
    if (access & kGenericAll) access |= SC_MANAGER_ALL_ACCESS;
    return (access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll)) | SC_MANAGER_CONNECT;
}

// Works like MapManagerAccess, but adds nothing that wasn't asked for: a service handle opened
// with 0 carries no rights, and ServiceFor refuses it for the queries. Generic execute includes
// start and stop, so a standard user who asks for it is denied.
DWORD MapServiceAccess(DWORD access) {
    if (access & kGenericRead)
        access |= kReadControl | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
                  SERVICE_ENUMERATE_DEPENDENTS;
    if (access & kGenericWrite) access |= SERVICE_CHANGE_CONFIG;
    if (access & kGenericExecute) access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                                            SERVICE_USER_DEFINED_CONTROL;
    if (access & kGenericAll) access |= SERVICE_ALL_ACCESS;
    return access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
}

// What a standard user may do, as the default security of the manager and
// of services grants it to authenticated users.
constexpr DWORD kUserManagerRights = kReadControl | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                     SC_MANAGER_QUERY_LOCK_STATUS;
// Leaves out start, stop, pause and configuration changes. OpenServiceW compares the translated
// request with this set and refuses it whole when a single bit lies outside; it doesn't trim the
// request.
constexpr DWORD kUserServiceRights = kReadControl | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                     SERVICE_ENUMERATE_DEPENDENTS | SERVICE_INTERROGATE |
                                     SERVICE_USER_DEFINED_CONTROL;

namespace {

std::string HandleLockFolder() { return StatePath("scm-handles"); }

// The file name prefix of a service's handle locks: its key name in upper
// case, hex-encoded, so any name makes a file name.
std::string HandleLockPrefix(const std::wstring& name) {
    // Upper case makes handles opened under different spellings of one name share a prefix, in
    // line with SameName.
    std::string upper;
    for (wchar_t c : name) upper += Narrow(std::wstring(1, Upper(c)));
    std::string hex;
    // Two hex digits and the terminating null.
    char digits[3];
    for (unsigned char c : upper) {
        snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    // The dot ends the name part. Without it the prefix of "A" (41) would also match the files of
    // "AB" (4142), and one service's handles would hold up the deletion of another.
    return hex + ".";
}

}  // namespace

ServiceObject::ServiceObject(std::wstring serviceName, DWORD serviceAccess)
    : name(std::move(serviceName)), access(serviceAccess) {
    // Distinguishes several handles of one process. Together with the process id it gives each its
    // own file, so closing one handle doesn't release the lock of another.
    static std::atomic<unsigned> counter{0};
    mkdir(HandleLockFolder().c_str(), 0755);
    lockPath_ = HandleLockFolder() + "/" + HandleLockPrefix(name) + std::to_string(getpid()) + "." +
                std::to_string(counter++);
    // Close-on-exec keeps a program started from here from inheriting the descriptor, and with it
    // the lock, which would make the handle look open after this process closed it.
    lockFd_ = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd_ >= 0 && flock(lockFd_, LOCK_EX) != 0) {
        close(lockFd_);
        // The handle is still usable for calls; it just has no lock to announce itself to other
        // processes, and the destructor then has nothing to release.
        lockFd_ = -1;
    }
}

// The name is removed while the lock is still held. In the other order there would be a moment
// when the file is present but unlocked, the very sign of a process that ended without closing.
ServiceObject::~ServiceObject() {
    if (lockFd_ < 0) return;
    unlink(lockPath_.c_str());
    close(lockFd_);
}

// Tells across processes whether a handle to the service is open, by trying the lock of each file
// with its prefix. The kernel drops a lock when its process ends, so a lock that can be taken
// marks a leftover file. Handles of the calling process count too, since a separately opened
// descriptor conflicts even within one process.
bool ServiceHandlesOpen(const std::wstring& name) {
    const std::string prefix = HandleLockPrefix(name);
    DIR* dir = opendir(HandleLockFolder().c_str());
    if (!dir) return false;
    bool open = false;
    while (dirent* e = readdir(dir)) {
        const std::string file = e->d_name;
        if (file.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string path = HandleLockFolder() + "/" + file;
        // The scope operator is needed because the local variable open hides the system call.
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // The file may have been removed since the folder was read, which means its handle was
        // closed.
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlink(path.c_str());  // its process ended without closing it
        else
            open = true;
        close(fd);
        if (open) break;
    }
    closedir(dir);
    return open;
}

// Removes a service once three things hold: it is marked for deletion, it is stopped and no handle
// to it is open. It can be called at any time, since it does nothing while one of them is missing.
void FinishDeletion(const std::wstring& name) {
    ServiceRecord r;
    // A first look under the shared lock, so closing an ordinary handle doesn't need the exclusive
    // lock or a copy of the list.
    if (!FindService(name, r) || !r.deletePending || r.state != SERVICE_STOPPED || ServiceHandlesOpen(name)) return;
    UpdateServices([&](std::vector<ServiceRecord>& all) {
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (!SameName(it->name, name)) continue;
            // Tested again under the exclusive lock, because the service may have been started,
            // created anew or opened between the first look and this one.
            if (!it->deletePending || it->state != SERVICE_STOPPED || ServiceHandlesOpen(name)) return false;
            all.erase(it);
            return true;
        }
        return false;
    });
}

// Common entry check of the query calls: sets the error and returns null when the handle isn't a
// service or lacks a needed right. The shared pointer returned keeps the object alive for the
// length of the call, even if another thread closes the handle.
std::shared_ptr<ServiceObject> ServiceFor(SC_HANDLE handle, DWORD needed) {
    auto service = ObjectAs<ServiceObject>(handle);
    if (!service) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // All the needed bits must be present; testing for a nonzero result would let one right stand
    // in for several.
    if ((service->access & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return service;
}

bool ValidServiceName(const wchar_t* name) {
    if (!name || !*name) return false;
    size_t n = wcslen(name);
    // Names of 1 to 256 characters pass. The slashes are refused below, and "/" is also the
    // separator of stored dependency lists.
    if (n > 256) return false;
    return !wcschr(name, L'\\') && !wcschr(name, L'/');
}

// Lays out strings after fixed structures in a caller's buffer.
class StringPacker {
public:
    // The offset is in bytes from the start of the buffer and is moved on by each string. Nothing
    // here checks the buffer's end, so the caller must first have compared its size with the sum
    // of the parts it is going to store.
    StringPacker(BYTE* base, size_t offset) : base_(base), offset_(offset) {}
    LPWSTR Put(const std::wstring& text) { return PutRaw(text.c_str(), text.size() + 1); }
    // Copies an exact number of characters, nulls included, which lets a list with embedded nulls
    // through. Put relies on it by passing the length plus one for the terminator.
    LPWSTR PutRaw(const wchar_t* text, size_t chars) {
        LPWSTR at = reinterpret_cast<LPWSTR>(base_ + offset_);
        memcpy(at, text, chars * sizeof(wchar_t));
        offset_ += chars * sizeof(wchar_t);
        return at;
    }

private:
    BYTE* base_;
    size_t offset_;
};

size_t StringBytes(const std::wstring& text) { return (text.size() + 1) * sizeof(wchar_t); }

// Builds a list in which each name ends in a null and one more null ends the whole: "a" and "b"
// give a, null, b, null, null. No dependencies give a single null. The string's size already
// includes these, so it is measured and copied by size() and not by StringBytes.
std::wstring DependencyList(const ServiceRecord& r) {
    std::wstring list;
    for (const auto& d : r.dependencies) {
        list += d;
        list += L'\0';
    }
    list += L'\0';
    return list;
}

SERVICE_STATUS_PROCESS StatusOf(const ServiceRecord& r) {
    SERVICE_STATUS_PROCESS s{};
    s.dwServiceType = r.type;
    s.dwCurrentState = r.state;
    // A stopped service accepts no controls and has no process, whatever the record still holds
    // from its last report; SetServiceStatus, for one, stores the accepted controls even with a
    // stopped state.
    s.dwControlsAccepted = r.state == SERVICE_STOPPED ? 0 : r.controlsAccepted;
    s.dwWin32ExitCode = r.win32ExitCode;
    s.dwServiceSpecificExitCode = r.serviceSpecificExitCode;
    s.dwCheckPoint = r.checkPoint;
    s.dwWaitHint = r.waitHint;
    s.dwProcessId = r.state == SERVICE_STOPPED ? 0 : r.processId;
    return s;
}

// The record behind an open service handle; a service deleted since it was
// opened is gone.
bool RecordOf(const ServiceObject& service, ServiceRecord& record) {
    // A handle holds only the name and the granted rights, so each query sees the state as it is
    // now and not as it was when the handle was opened.
    if (FindService(service.name, record)) return true;
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return false;
}

}  // namespace scm
}  // namespace winsim

using namespace winsim;
using namespace winsim::scm;

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess) {
    if (machineName && *machineName) {
        // The simulated machine has no neighbours that run a service manager.
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    // A null database name means the active database, the only one there is.
    if (databaseName && wcscmp(databaseName, SERVICES_ACTIVE_DATABASEW) != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    DWORD access = MapManagerAccess(desiredAccess);
    // Generic rights are already translated here, so a standard user may ask for generic read but
    // not generic write, which includes creating services.
    if (!Privileged() && (access & ~kUserManagerRights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return NewHandle(std::make_shared<ManagerObject>(access));
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess) {
    // Any open manager handle will do: connecting is the right needed, and MapManagerAccess puts
    // it into all of them.
    if (!ObjectAs<ManagerObject>(manager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!ValidServiceName(serviceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    ServiceRecord record;
    // Existence is tested before rights, so a missing service gives the same error whoever asks.
    if (!FindService(serviceName, record)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    DWORD access = MapServiceAccess(desiredAccess);
    if (!Privileged() && (access & ~kUserServiceRights)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Uses the name as stored, not as the caller spelled it. The object takes its handle lock when
    // it is made, so from here on the handle holds off a pending deletion.
    return NewHandle(std::make_shared<ServiceObject>(record.name, access));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    auto service = ObjectAs<ServiceObject>(handle);
    // CloseHandle serves other kinds of objects as well, so handles that are neither manager nor
    // service are turned away first.
    if (!ObjectAs<ManagerObject>(handle) && !service) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Copied now, since the object may be gone by the time FinishDeletion needs the name.
    std::wstring name = service ? service->name : L"";
    // This reference must go before CloseHandle, so that closing can destroy the object and
    // release its lock. If it were kept, FinishDeletion would find this very handle still open and
    // leave the service in place.
    service.reset();
    if (!CloseHandle(handle)) return FALSE;
    // The last handle of a stopped service marked for deletion removes it.
    if (!name.empty()) FinishDeletion(name);
    return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE handle, LPQUERY_SERVICE_CONFIGW config, DWORD bufferSize, LPDWORD bytesNeeded) {
    auto service = ServiceFor(handle, SERVICE_QUERY_CONFIG);
    if (!service) return FALSE;
    if (!bytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ServiceRecord r;
    if (!RecordOf(*service, r)) return FALSE;
    std::wstring deps = DependencyList(r);
    // The fixed structure and all strings with their terminators. It must list exactly what is
    // packed below, as this comparison is the only guard against writing past the buffer.
    size_t needed = sizeof(QUERY_SERVICE_CONFIGW) + StringBytes(r.commandLine) + StringBytes(r.loadOrderGroup) +
                    deps.size() * sizeof(wchar_t) + StringBytes(r.account) + StringBytes(r.displayName);
    // A first call with no buffer or a small one learns the size and fails; the caller allocates
    // that much and calls again. The record is read anew each time, so a service changed in
    // between can need more than the first answer.
    if (!config || bufferSize < needed) {
        *bytesNeeded = static_cast<DWORD>(needed);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    BYTE* base = reinterpret_cast<BYTE*>(config);
    // Strings start right behind the structure, and the pointers stored in it lead into the same
    // buffer, so the caller has one block to free and must not move it while using them.
    StringPacker strings(base, sizeof(QUERY_SERVICE_CONFIGW));
    config->dwServiceType = r.type;
    config->dwStartType = r.startType;
    config->dwErrorControl = r.errorControl;
    config->lpBinaryPathName = strings.Put(r.commandLine);
    config->lpLoadOrderGroup = strings.Put(r.loadOrderGroup);
    config->dwTagId = r.tagId;
    // Copied by its full size, because Put's terminator count would fall one short of the size
    // reserved or past the list's own ending null.
    config->lpDependencies = strings.PutRaw(deps.data(), deps.size());
    config->lpServiceStartName = strings.Put(r.account);
    config->lpDisplayName = strings.Put(r.displayName);
    *bytesNeeded = static_cast<DWORD>(needed);
    return TRUE;
}

BOOL QueryServiceConfig2W(SC_HANDLE handle, DWORD infoLevel, LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded) {
    auto service = ServiceFor(handle, SERVICE_QUERY_CONFIG);
    if (!service) return FALSE;
    if (!bytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Unknown levels are refused before the lookup, so the last case of the switch can only be the
    // failure-actions flag.
    if (infoLevel != SERVICE_CONFIG_SERVICE_SID_INFO && infoLevel != SERVICE_CONFIG_DESCRIPTION &&
        infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS && infoLevel != SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    ServiceRecord r;
    if (!RecordOf(*service, r)) return FALSE;
    // Stores the required size in either case, then sets the error and returns true if the buffer
    // is absent or too small. The cases below write only after it returned false.
    auto tooSmall = [&](size_t needed) {
        *bytesNeeded = static_cast<DWORD>(needed);
        if (buffer && bufferSize >= needed) return false;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return true;
    };
    switch (infoLevel) {
        case SERVICE_CONFIG_SERVICE_SID_INFO: {
            if (tooSmall(sizeof(SERVICE_SID_INFO))) return FALSE;
            SERVICE_SID_INFO info{r.sidType};
            // Copied bytewise, so this level asks nothing of the buffer's alignment.
            memcpy(buffer, &info, sizeof info);
            return TRUE;
        }
        case SERVICE_CONFIG_DESCRIPTION: {
            // No description gives a null pointer.
            size_t needed = sizeof(SERVICE_DESCRIPTIONW) + (r.description.empty() ? 0 : StringBytes(r.description));
            if (tooSmall(needed)) return FALSE;
            auto* info = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer);
            StringPacker strings(buffer, sizeof(SERVICE_DESCRIPTIONW));
            info->lpDescription = r.description.empty() ? nullptr : strings.Put(r.description);
            return TRUE;
        }
        case SERVICE_CONFIG_FAILURE_ACTIONS: {
            // Sums up the layout used below: the structure, the array of actions, then the strings
            // that aren't empty. Two actions without texts need the structure plus two SC_ACTION
            // entries.
            size_t needed = sizeof(SERVICE_FAILURE_ACTIONSW) + r.failureActions.size() * sizeof(SC_ACTION) +
                            (r.rebootMessage.empty() ? 0 : StringBytes(r.rebootMessage)) +
                            (r.failureCommand.empty() ? 0 : StringBytes(r.failureCommand));
            if (tooSmall(needed)) return FALSE;
            auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
            auto* actions = reinterpret_cast<SC_ACTION*>(buffer + sizeof(SERVICE_FAILURE_ACTIONSW));
            for (size_t i = 0; i < r.failureActions.size(); ++i)
                actions[i] = SC_ACTION{static_cast<SC_ACTION_TYPE>(r.failureActions[i].first),
                                       r.failureActions[i].second};
            // Starts behind the last action; the same offset is part of the size computed above,
            // and the two must change together.
            StringPacker strings(buffer, sizeof(SERVICE_FAILURE_ACTIONSW) + r.failureActions.size() * sizeof(SC_ACTION));
            info->dwResetPeriod = r.resetPeriod;
            info->lpRebootMsg = r.rebootMessage.empty() ? nullptr : strings.Put(r.rebootMessage);
            info->lpCommand = r.failureCommand.empty() ? nullptr : strings.Put(r.failureCommand);
            info->cActions = static_cast<DWORD>(r.failureActions.size());
            // With no actions the address would point at the strings or the buffer's end, so null
            // is given along with a count of 0.
            info->lpsaActions = r.failureActions.empty() ? nullptr : actions;
            return TRUE;
        }
        default: {
            if (tooSmall(sizeof(SERVICE_FAILURE_ACTIONS_FLAG))) return FALSE;
            SERVICE_FAILURE_ACTIONS_FLAG info{r.failureOnNonCrash ? TRUE : FALSE};
            memcpy(buffer, &info, sizeof info);
            return TRUE;
        }
    }
}

BOOL QueryServiceStatus(SC_HANDLE handle, LPSERVICE_STATUS status) {
    auto service = ServiceFor(handle, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    if (!status) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ServiceRecord r;
    if (!RecordOf(*service, r)) return FALSE;
    SERVICE_STATUS_PROCESS s = StatusOf(r);
    memcpy(status, &s, sizeof(SERVICE_STATUS));  // the same leading members
    return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE handle, SC_STATUS_TYPE infoLevel, LPBYTE buffer, DWORD bufferSize,
                          LPDWORD bytesNeeded) {
    auto service = ServiceFor(handle, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    if (infoLevel != SC_STATUS_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (!bytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    // The size is fixed, so a request for it is answered without reading the database; a service
    // deleted meanwhile shows only once the buffer is large enough.
    if (!buffer || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    ServiceRecord r;
    if (!RecordOf(*service, r)) return FALSE;
    SERVICE_STATUS_PROCESS s = StatusOf(r);
    memcpy(buffer, &s, sizeof s);
    return TRUE;
}

BOOL EnumServicesStatusExW(SC_HANDLE handle, SC_ENUM_TYPE infoLevel, DWORD serviceType, DWORD serviceState,
                           LPBYTE buffer, DWORD bufferSize, LPDWORD bytesNeeded, LPDWORD servicesReturned,
                           LPDWORD resumeHandle, LPCWSTR groupName) {
    auto manager = ObjectAs<ManagerObject>(handle);
    if (!manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(manager->access & SC_MANAGER_ENUMERATE_SERVICE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (infoLevel != SC_ENUM_PROCESS_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    // At least one known type bit must be set and no unknown one. The state is a range check, as
    // active, inactive and all are consecutive values.
    if (!bytesNeeded || !servicesReturned || !(serviceType & SERVICE_TYPE_ALL) || (serviceType & ~SERVICE_TYPE_ALL) ||
        serviceState < SERVICE_ACTIVE || serviceState > SERVICE_STATE_ALL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The manager fills at most 256 KiB, whatever the buffer's size.
    bufferSize = std::min<DWORD>(bufferSize, 256 * 1024);
    // Held until the call returns, because the selected pointers below lead into this list.
    // Another thread's change publishes a new list and leaves this one intact.
    auto all = Snapshot();
    std::vector<const ServiceRecord*> selected;
    for (const auto& r : *all) {
        if (!(r.type & serviceType)) continue;
        bool active = r.state != SERVICE_STOPPED;
        if ((serviceState == SERVICE_ACTIVE && !active) || (serviceState == SERVICE_INACTIVE && active)) continue;
        // A group name selects its members; the empty name those of no group.
        if (groupName && !SameName(r.loadOrderGroup, groupName)) continue;
        selected.push_back(&r);
    }
    // A position in the filtered list in name order, not in the whole database, so a caller that
    // resumes must pass the same type, state and group again. A position past the end is cut to
    // the end and gives an empty, successful result.
    size_t start = resumeHandle ? *resumeHandle : 0;
    if (start > selected.size()) start = selected.size();
    auto entryBytes = [](const ServiceRecord& r) {
        return sizeof(ENUM_SERVICE_STATUS_PROCESSW) + StringBytes(r.name) + StringBytes(r.displayName);
    };
    size_t fit = 0, used = 0;
    if (buffer) {
        // Takes entries in order and stops at the first that doesn't fit, even if a shorter one
        // follows, so that a single position is enough to resume. With three entries of 200 bytes
        // and a buffer of 500, fit is 2 and used is 400.
        while (start + fit < selected.size() && used + entryBytes(*selected[start + fit]) <= bufferSize)
            used += entryBytes(*selected[start + fit++]);
    }
    // Entries first, their strings after the last entry.
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUS_PROCESSW*>(buffer);
    // The strings can be placed only now that the number of entries is known. Without a buffer fit
    // is 0 and nothing is written through the null pointer.
    StringPacker strings(buffer, fit * sizeof(ENUM_SERVICE_STATUS_PROCESSW));
    for (size_t i = 0; i < fit; ++i) {
        const ServiceRecord& r = *selected[start + i];
        entries[i].lpServiceName = strings.Put(r.name);
        entries[i].lpDisplayName = strings.Put(r.displayName);
        entries[i].ServiceStatusProcess = StatusOf(r);
    }
    *servicesReturned = static_cast<DWORD>(fit);
    if (start + fit < selected.size()) {
        // Counts only what is still to come. In the example above that is 200 bytes and the
        // position becomes 2; without a buffer it is the size of everything from the start
        // position on.
        size_t rest = 0;
        for (size_t i = start + fit; i < selected.size(); ++i) rest += entryBytes(*selected[i]);
        *bytesNeeded = static_cast<DWORD>(rest);
        if (resumeHandle) *resumeHandle = static_cast<DWORD>(start + fit);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    *bytesNeeded = 0;
    // Back to 0 after the last part, so the caller's next enumeration begins at the first service.
    if (resumeHandle) *resumeHandle = 0;
    return TRUE;
}
