// Making net events readable: device paths to drive-letter paths, address
// texts, and the service behind a local port.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "platform/net/sim_conntable.h"
#include "platform/scm/service_db.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "service/engine/netevent_helpers.h"
#include "shared/text.h"

namespace {

std::wstring Upper(std::wstring text) {
    for (wchar_t& ch : text) ch = static_cast<wchar_t>(towupper(ch));
    return text;
}

class NetEventHelpers : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ResetNetEventHelperCaches();
    }
    void TearDown() override {
        winsim::FreezeClock(false);
        ResetNetEventHelperCaches();
        MachineTest::TearDown();
    }

    static std::wstring DeviceOf(const wchar_t* drive) {
        WCHAR target[1024] = {};
        EXPECT_NE(QueryDosDeviceW(drive, target, 1024), 0u);
        return target;
    }

    static void RunningService(const std::wstring& name, DWORD pid) {
        winsim::ServiceRecord s;
        s.name = name;
        s.displayName = L"Display of " + name;
        s.commandLine = L"C:\\Windows\\System32\\svchost.exe -k test";
        s.state = 4;  // SERVICE_RUNNING
        s.processId = pid;
        ASSERT_TRUE(winsim::PutService(s));
    }

    static void Endpoint(UINT8 protocol, const wchar_t* local, UINT16 port, DWORD pid) {
        winsim::ConnEndpoint e;
        e.protocol = protocol;
        e.localAddress = local;
        e.localPort = port;
        e.pid = pid;
        std::string error;
        ASSERT_TRUE(winsim::AddEndpoint(e, &error)) << error;
    }
};

TEST_F(NetEventHelpers, DevicePathsBecomeDriveLetterOrUncPaths) {
    PutFile(L"C:\\Apps\\Real Name.exe", "x");
    const std::wstring c = DeviceOf(L"C:");
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"\\device\\mup\\server\\share\\a.exe", L"\\\\server\\share\\a.exe"},
        {L"\\DEVICE\\MUP\\server\\share\\b.exe", L"\\\\server\\share\\b.exe"},
        {c + L"\\x\\y.exe", L"C:\\x\\y.exe"},
        {Upper(c) + L"\\x\\z.exe", L"C:\\x\\z.exe"},
        // The file's own spelling of an existing file.
        {c + L"\\apps\\real name.EXE", L"C:\\Apps\\Real Name.exe"},
        // The device continues past a drive's target without a separator.
        {c + L"7777\\x\\y.exe", c + L"7777\\x\\y.exe"},
        {L"\\Device\\HarddiskVolume9999\\x.exe", L"\\Device\\HarddiskVolume9999\\x.exe"},
        {c, c},
        {L"System", L"System"},
        {L"", L""},
    };
    for (const Case& t : cases) EXPECT_EQ(ToUtf8(DevicePathToDosPath(t.in)), ToUtf8(t.out)) << ToUtf8(t.in);
    // A second call is answered from the cache with the same result.
    EXPECT_EQ(DevicePathToDosPath(c + L"\\x\\y.exe"), L"C:\\x\\y.exe");
}

TEST_F(NetEventHelpers, DevicePathCacheIsEmptiedOnlyPastItsLimit) {
    for (int i = 0; i < 2001; ++i) DevicePathToDosPath(L"name" + std::to_wstring(i));
    EXPECT_EQ(DevicePathCacheSize(), 2001u);
    DevicePathToDosPath(L"name0");  // known: no store
    EXPECT_EQ(DevicePathCacheSize(), 2001u);
    DevicePathToDosPath(L"one more");
    EXPECT_EQ(DevicePathCacheSize(), 1u);
}

TEST_F(NetEventHelpers, AddressTexts) {
    EXPECT_EQ(Ipv4ToText(0xC0A80001u), L"192.168.0.1");
    EXPECT_EQ(Ipv4ToText(0xCB007105u), L"203.0.113.5");
    EXPECT_EQ(Ipv4ToText(0), L"0.0.0.0");
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(Ipv6ToText(v6), L"2001:db8::1");
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    EXPECT_EQ(Ipv6ToText(mapped), L"::ffff:10.0.0.1");
}

TEST_F(NetEventHelpers, PortOwnersAndTheirServices) {
    RunningService(L"SharedOne", 61001);
    RunningService(L"SharedTwo", 61001);
    RunningService(L"Dnscache", 61002);
    RunningService(L"OnlySix", 61003);
    Endpoint(17, L"0.0.0.0", 5353, 61001);
    Endpoint(17, L"0.0.0.0", 53, 61002);
    Endpoint(6, L"0.0.0.0", 53, 61002);
    Endpoint(6, L"::", 3389, 61003);
    Endpoint(6, L"0.0.0.0", 8000, 61099);  // a process without a service

    EXPECT_EQ(FindPortOwner(17, AF_INET, 5353), 61001u);
    EXPECT_EQ(FindPortOwner(6, AF_INET6, 3389), 61003u);
    EXPECT_EQ(FindPortOwner(6, AF_INET, 3389), 0u);
    EXPECT_EQ(FindPortOwner(17, AF_INET, 9), 0u);

    struct Case {
        uint8_t protocol;
        bool ipv6;
        uint16_t port;
        std::wstring service;
    } cases[] = {
        {17, false, 5353, L""},          // the process hosts two services
        {17, false, 53, L"Dnscache"},    // the key name, not the display name
        {6, false, 53, L"Dnscache"},
        {6, false, 3389, L"OnlySix"},    // found in the other family's table
        {6, true, 53, L"Dnscache"},
        {6, false, 8000, L""},
        {6, false, 8001, L""},           // nobody owns it
        {1, false, 53, L""},             // no ports for ICMP
        {17, false, 0, L""},
    };
    for (const Case& t : cases)
        EXPECT_EQ(ToUtf8(PortOwnerService(t.protocol, t.ipv6, t.port)), ToUtf8(t.service))
            << int(t.protocol) << " " << t.port;
}

// Among more running services than one answer of the manager holds (256
// KiB), the owner of a port is still found.
TEST_F(NetEventHelpers, PortOwnersAmongManyServices) {
    ASSERT_TRUE(winsim::UpdateServices([](std::vector<winsim::ServiceRecord>& all) {
        for (int i = 0; i < 800; ++i) {
            winsim::ServiceRecord s;
            s.name = L"Many" + std::to_wstring(1000 + i);
            s.displayName = s.name + L" " + std::wstring(120, L'd');
            s.commandLine = L"C:\\Many\\svc.exe";
            s.state = 4;  // SERVICE_RUNNING
            s.processId = 62000 + static_cast<DWORD>(i);
            all.push_back(s);
        }
        return true;
    }));
    Endpoint(6, L"0.0.0.0", 8443, 62000 + 799);
    EXPECT_EQ(PortOwnerService(6, false, 8443), L"Many1799");
}

TEST_F(NetEventHelpers, ServiceNamesAreReadAgainAfterFiveSeconds) {
    winsim::FreezeClock(true);
    winsim::AdvanceClock(60000);  // a machine that has been up for a while
    Endpoint(6, L"0.0.0.0", 135, 61010);
    RunningService(L"RpcSs", 61010);
    EXPECT_EQ(PortOwnerService(6, false, 135), L"RpcSs");
    // A second service moves into the process: the cached answer stands for
    // five seconds, then the process counts as shared.
    RunningService(L"RpcEptMapper", 61010);
    winsim::AdvanceClock(4999);
    EXPECT_EQ(PortOwnerService(6, false, 135), L"RpcSs");
    winsim::AdvanceClock(1);
    EXPECT_EQ(PortOwnerService(6, false, 135), L"");
}

}  // namespace
