#include "shared/service_queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/testing/machine_fixture.h"
#include "shared/text.h"

namespace {

using winsim::Narrow;

class ServiceQueries : public winsim::MachineTest {
protected:
    void Add(const std::wstring& name, const std::wstring& display, const std::wstring& commandLine,
             DWORD type = SERVICE_WIN32_OWN_PROCESS) {
        winsim::ServiceRecord r;
        r.name = name;
        r.displayName = display;
        r.commandLine = commandLine;
        r.type = type;
        r.account = L"LocalSystem";
        ASSERT_TRUE(winsim::PutService(r));
    }
};

const wchar_t kIkeSid[] = L"S-1-5-80-698886940-375981264-2691324669-2937073286-3841916615";
const wchar_t kSstpSid[] = L"S-1-5-80-3435701886-799518250-3791383489-3228296122-2938884314";

TEST_F(ServiceQueries, CommandLinesBecomeProgramPaths) {
    struct Case {
        const wchar_t* commandLine;
        const wchar_t* path;
    } cases[] = {
        {L"\"C:\\Program Files\\Vendor\\svc.exe\" -k run", L"C:\\Program Files\\Vendor\\svc.exe"},
        {L"\"C:\\Program Files\\Vendor\\svc.exe -k run", L"C:\\Program Files\\Vendor\\svc.exe -k run"},
        {L"C:\\Program Files\\Fabrikam\\Backup Agent\\agent.exe -service -log C:\\x",
         L"C:\\Program Files\\Fabrikam\\Backup Agent\\agent.exe"},
        {L"C:\\Program Files\\Fabrikam\\Backup Agent\\AGENT.EXE -service", L"C:\\Program Files\\Fabrikam\\Backup Agent\\AGENT.EXE"},
        {L"C:\\Windows\\System32\\drivers\\filter.sys /boot", L"C:\\Windows\\System32\\drivers\\filter.sys"},
        {L"C:\\tools\\run.cmd", L"C:\\tools\\run.cmd"},
        {L"\\SystemRoot\\System32\\SgrmBroker.exe", L"C:\\Windows\\System32\\SgrmBroker.exe"},
        {L"\\SYSTEMROOT\\system32\\x.exe /a", L"C:\\Windows\\system32\\x.exe"},
        {L"system32\\SearchIndexer.exe /Embedding", L"C:\\Windows\\system32\\SearchIndexer.exe"},
        {L"System32\\DRIVERS\\netbt.sys", L"C:\\Windows\\System32\\DRIVERS\\netbt.sys"},
        {L"\\??\\C:\\WINDOWS\\system32\\sppsvc.exe", L"C:\\WINDOWS\\system32\\sppsvc.exe"},
        {L"%SystemRoot%\\system32\\svchost.exe -k netsvcs -p", L"C:\\Windows\\system32\\svchost.exe"},
        {L"%PROGRAMFILES%\\Windows Media Player\\wmpnetwk.exe", L"C:\\Program Files\\Windows Media Player\\wmpnetwk.exe"},
        {L"\"%ProgramData%\\Microsoft\\Windows Defender\\NisSrv.exe\"", L"C:\\ProgramData\\Microsoft\\Windows Defender\\NisSrv.exe"},
        {L"%NoSuchVariable%\\tool.exe", L"%NoSuchVariable%\\tool.exe"},
        {L" \t\"C:\\a b\\c.exe\"\r\n", L"C:\\a b\\c.exe"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceProgramPath(c.commandLine), c.path) << Narrow(c.commandLine);
}

TEST_F(ServiceQueries, OneServiceIsReadWhole) {
    struct Case {
        const wchar_t* name;
        const wchar_t* display;
        const wchar_t* program;
        DWORD sidType;
        DWORD state;
    } cases[] = {
        {L"IKEEXT", L"IKE and AuthIP IPsec Keying Modules", L"C:\\Windows\\system32\\svchost.exe",
         SERVICE_SID_TYPE_UNRESTRICTED, SERVICE_RUNNING},
        {L"sstpsvc", L"Secure Socket Tunneling Protocol Service", L"C:\\WINDOWS\\system32\\svchost.exe",
         SERVICE_SID_TYPE_UNRESTRICTED, SERVICE_RUNNING},
        {L"WinDefend", L"Microsoft Defender Antivirus Service",
         L"C:\\ProgramData\\Microsoft\\Windows Defender\\Platform\\4.18.24090.11-0\\MsMpEng.exe",
         SERVICE_SID_TYPE_UNRESTRICTED, SERVICE_RUNNING},
        {L"sppsvc", L"Software Protection", L"C:\\WINDOWS\\system32\\sppsvc.exe", SERVICE_SID_TYPE_RESTRICTED,
         SERVICE_STOPPED},
        {L"SgrmBroker", L"System Guard Runtime Monitor Broker", L"C:\\Windows\\system32\\SgrmBroker.exe",
         SERVICE_SID_TYPE_UNRESTRICTED, SERVICE_RUNNING},
        {L"VSS", L"Volume Shadow Copy", L"C:\\WINDOWS\\system32\\vssvc.exe", SERVICE_SID_TYPE_NONE, SERVICE_STOPPED},
        {L"WSearch", L"Windows Search", L"C:\\Windows\\system32\\SearchIndexer.exe", SERVICE_SID_TYPE_UNRESTRICTED,
         SERVICE_RUNNING},
        {L"FabrikamBackup", L"Fabrikam Backup Agent", L"C:\\Program Files\\Fabrikam\\Backup Agent\\FabrikamAgent.EXE",
         SERVICE_SID_TYPE_NONE, SERVICE_RUNNING},
        {L"WMPNetworkSvc", L"Windows Media Player Network Sharing Service",
         L"C:\\Program Files\\Windows Media Player\\wmpnetwk.exe", SERVICE_SID_TYPE_RESTRICTED, SERVICE_STOPPED},
    };
    for (const auto& c : cases) {
        ServiceInfo info;
        ASSERT_TRUE(QueryServiceInfo(c.name, info)) << Narrow(c.name);
        EXPECT_EQ(info.name, c.name);  // as passed in
        EXPECT_EQ(info.displayName, c.display);
        EXPECT_EQ(info.programPath, c.program);
        EXPECT_EQ(info.sidType, c.sidType) << Narrow(c.name);
        EXPECT_EQ(info.state, c.state) << Narrow(c.name);
        EXPECT_EQ(info.sid, ServiceSid(c.name));
    }
    ServiceInfo ike, sstp;
    ASSERT_TRUE(QueryServiceInfo(L"IKEEXT", ike));
    ASSERT_TRUE(QueryServiceInfo(L"SstpSvc", sstp));
    EXPECT_EQ(ike.sid, kIkeSid);
    EXPECT_EQ(sstp.sid, kSstpSid);
    EXPECT_EQ(ServiceSid(L"ikeext"), kIkeSid);
}

TEST_F(ServiceQueries, MissingServicesAndDriversGiveNothing) {
    ServiceInfo info;
    info.name = L"untouched";
    EXPECT_FALSE(QueryServiceInfo(L"NoSuchService", info));
    EXPECT_FALSE(QueryServiceInfo(L"Tcpip", info));  // a driver
    EXPECT_FALSE(QueryServiceInfo(L"", info));
    EXPECT_EQ(info.name, L"untouched");
    EXPECT_EQ(info.programPath, L"");
    EXPECT_EQ(ServiceSid(L"NoSuchService"), L"");
}

TEST_F(ServiceQueries, MissingPiecesLeaveTheirFieldsEmpty) {
    Add(L"Nameless", L"", L"C:\\Program Files\\Nameless\\n.exe");
    ServiceInfo info;
    ASSERT_TRUE(QueryServiceInfo(L"Nameless", info));
    EXPECT_EQ(info.displayName, L"Nameless");

    // Read through a handle under a name that is no installed service: the
    // SID lookup fails, the record still comes back.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    ServiceHandleCloser closeManager(manager);
    ServiceHandleCloser service(OpenServiceW(manager, L"Spooler", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    ASSERT_NE(service.get(), nullptr);
    ServiceInfo other;
    ASSERT_TRUE(ReadServiceInfo(service.get(), L"SpoolerRenamed", other));
    EXPECT_EQ(other.sid, L"");
    EXPECT_EQ(other.programPath, L"C:\\WINDOWS\\System32\\spoolsv.exe");
    EXPECT_EQ(other.state, (DWORD)SERVICE_RUNNING);

    // A handle without the status right: the record comes back without state.
    ServiceHandleCloser configOnly(OpenServiceW(manager, L"Spooler", SERVICE_QUERY_CONFIG));
    ServiceInfo partial;
    ASSERT_TRUE(ReadServiceInfo(configOnly.get(), L"Spooler", partial));
    EXPECT_EQ(partial.state, 0u);
    EXPECT_FALSE(partial.sid.empty());
}

// The manager fills at most 256 KiB per call; a machine with more services
// than that is still listed whole.
TEST_F(ServiceQueries, AMachineWithManyServicesIsListedWhole) {
    ASSERT_TRUE(winsim::UpdateServices([](std::vector<winsim::ServiceRecord>& all) {
        for (int i = 0; i < 800; ++i) {
            winsim::ServiceRecord r;
            r.name = L"Many" + std::to_wstring(1000 + i);
            r.displayName = L"Many service " + std::to_wstring(1000 + i) + L" " + std::wstring(120, L'd');
            r.commandLine = L"C:\\Many\\svc.exe";
            r.account = L"LocalSystem";
            all.push_back(r);
        }
        return true;
    }));
    size_t win32 = 0;
    for (const auto& r : winsim::LoadServices()) win32 += (r.type & SERVICE_WIN32) ? 1 : 0;
    const std::vector<ServiceInfo> list = EnumServicesSorted();
    EXPECT_EQ(list.size(), win32);
    size_t many = 0;
    for (const ServiceInfo& info : list) many += info.name.rfind(L"Many", 0) == 0;
    EXPECT_EQ(many, 800u);
}

TEST_F(ServiceQueries, AllWin32ServicesSortedByDisplayName) {
    Add(L"zzLower", L"alpha service", L"C:\\a.exe");
    Add(L"aaUpper", L"ALPHA SERVICE", L"C:\\b.exe");
    Add(L"mmBetween", L"Alpha Servicd", L"C:\\c.exe");
    std::vector<ServiceInfo> list = EnumServicesSorted();

    size_t win32 = 0;
    for (const auto& r : winsim::LoadServices()) win32 += (r.type & SERVICE_WIN32) ? 1 : 0;
    EXPECT_EQ(list.size(), win32);
    std::set<std::wstring> names;
    for (const auto& s : list) names.insert(s.name);
    EXPECT_TRUE(names.count(L"BFE"));
    EXPECT_FALSE(names.count(L"Tcpip"));
    EXPECT_FALSE(names.count(L"WdFilter"));
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_FALSE(ServiceDisplayNameLess(list[i], list[i - 1]))
            << Narrow(list[i - 1].displayName) << " before " << Narrow(list[i].displayName);

    // Names differing only in case sit next to each other, in either order.
    auto at = [&](const wchar_t* name) {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name) return i;
        return list.size();
    };
    size_t lower = at(L"zzLower"), upper = at(L"aaUpper"), between = at(L"mmBetween");
    ASSERT_LT(lower, list.size());
    ASSERT_LT(upper, list.size());
    EXPECT_EQ(lower > upper ? lower - upper : upper - lower, 1u);
    EXPECT_LT(between, std::min(lower, upper));

    // A fully read record in the list.
    const ServiceInfo& bfe = list[at(L"BFE")];
    EXPECT_EQ(bfe.displayName, L"Base Filtering Engine");
    EXPECT_EQ(bfe.programPath, L"C:\\WINDOWS\\system32\\svchost.exe");
    EXPECT_EQ(bfe.sid, ServiceSid(L"BFE"));
    EXPECT_EQ(bfe.state, (DWORD)SERVICE_RUNNING);
}

TEST(ServiceOrder, DisplayNamesCompareByLanguageIgnoringCase) {
    auto info = [](const wchar_t* display) {
        ServiceInfo s;
        s.displayName = display;
        return s;
    };
    EXPECT_TRUE(ServiceDisplayNameLess(info(L"apple"), info(L"Banana")));
    EXPECT_FALSE(ServiceDisplayNameLess(info(L"DNS Client"), info(L"dns client")));
    EXPECT_FALSE(ServiceDisplayNameLess(info(L"dns client"), info(L"DNS Client")));
    EXPECT_TRUE(ServiceDisplayNameLess(info(L"Windows"), info(L"Windows Time")));
}

}  // namespace
