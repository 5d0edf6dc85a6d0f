#include <gtest/gtest.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/scm/service_db.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "ui/foundation/app_paths.h"

namespace {

// The caches live for the process: every test names services and files of
// its own.
class AppPathsTest : public winsim::MachineTest {
protected:
    void AddService(const std::wstring& name, const std::wstring& commandLine) {
        winsim::ServiceRecord r;
        r.name = name;
        r.displayName = name + L" display";
        r.commandLine = commandLine;
        r.account = L"LocalSystem";
        ASSERT_TRUE(winsim::PutService(r));
    }
};

TEST_F(AppPathsTest, SystemAndPlainPaths) {
    for (const wchar_t* spec : {L"System", L"SYSTEM", L"sYsTeM"})
        EXPECT_EQ(ResolveAppPath(spec), L"C:\\Windows\\System32\\ntoskrnl.exe") << winsim::Narrow(spec);
    EXPECT_EQ(ResolveAppPath(L"%SystemRoot%\\System32\\bm-test-tool.exe"), L"");
    PutFile(L"C:\\Windows\\System32\\bm-test-tool.exe", "n");
    EXPECT_EQ(ResolveAppPath(L"%SystemRoot%\\System32\\bm-test-tool.exe"), L"C:\\Windows\\System32\\bm-test-tool.exe");
    // A folder counts as existing.
    EXPECT_EQ(ResolveAppPath(L"%SystemRoot%\\System32"), L"C:\\Windows\\System32");
    EXPECT_EQ(ResolveAppPath(L"%NoSuchVariable%\\bm-test-tool.exe"), L"");
    EXPECT_EQ(ResolveAppPath(L"package:microsoft.windowscalculator_8wekyb3d8bbwe"), L"");
    EXPECT_EQ(ResolveAppPath(L""), L"");
}

TEST_F(AppPathsTest, ServicesAreLookedUpOncePerRun) {
    EXPECT_EQ(LookupService(L"service:   "), nullptr);
    EXPECT_EQ(ResolveAppPath(L"service:   "), L"");
    EXPECT_EQ(LookupService(L"Dnscache"), nullptr);

    const ServiceInfo* dns = LookupService(L"SERVICE:Dnscache");
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(dns->name, L"Dnscache");
    ASSERT_TRUE(ServiceCache().count(L"dnscache"));
    EXPECT_EQ(LookupService(L"service:dnscache"), dns);

    // A missing service is remembered as missing, even once it exists.
    EXPECT_EQ(LookupService(L"service:LaterSvc"), nullptr);
    AddService(L"LaterSvc", L"C:\\Svc\\later.exe");
    EXPECT_EQ(LookupService(L"service:LaterSvc"), nullptr);
    ServiceInfo later;
    later.name = L"LaterSvc";
    later.displayName = L"Later";
    later.programPath = L"C:\\Svc\\later.exe";
    FillServiceCache({later});
    const ServiceInfo* found = LookupService(L"service:latersvc");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->displayName, L"Later");

    // A record whose program was deleted resolves to nothing.
    PutFile(L"C:\\Svc\\gone.exe", "g");
    AddService(L"GoneSvc", L"\"C:\\Svc\\gone.exe\" -k");
    EXPECT_EQ(ResolveAppPath(L"service:GoneSvc"), L"C:\\Svc\\gone.exe");
    ASSERT_TRUE(DeleteFileW(L"C:\\Svc\\gone.exe"));
    EXPECT_NE(LookupService(L"service:GoneSvc"), nullptr);
    EXPECT_EQ(ResolveAppPath(L"service:GoneSvc"), L"");
}

TEST_F(AppPathsTest, WildcardsTakeTheGreatestNameThatLeadsToAFile) {
    for (const wchar_t* v : {L"app-1.0.9", L"app-1.0.10", L"app-1.0.8"})
        PutFile(std::wstring(L"C:\\Vendor\\") + v + L"\\prog.exe", "p");
    EXPECT_EQ(ResolveAppPath(L"C:\\Vendor\\app-*\\prog.exe"), L"C:\\Vendor\\app-1.0.9\\prog.exe");
    ASSERT_TRUE(DeleteFileW(L"C:\\Vendor\\app-1.0.9\\prog.exe"));
    EXPECT_EQ(ResolveAppPath(L"C:\\Vendor\\app-*\\prog.exe"), L"C:\\Vendor\\app-1.0.8\\prog.exe");

    // In the file name, with "?", and in code-unit order: b before B, and a
    // name before the shorter name it starts with.
    PutFile(L"C:\\Platform\\4.18.1\\MsMpEng.exe", "m");
    PutFile(L"C:\\Platform\\4.18.1\\MsMpEngCP.exe", "m");
    EXPECT_EQ(ResolveAppPath(L"C:\\Platform\\*\\Ms*.exe"), L"C:\\Platform\\4.18.1\\MsMpEngCP.exe");
    PutFile(L"C:\\Case\\b\\x.exe", "x");
    PutFile(L"C:\\Case\\B1\\x.exe", "x");
    EXPECT_EQ(ResolveAppPath(L"C:\\Case\\?*\\x.exe"), L"C:\\Case\\b\\x.exe");
    EXPECT_EQ(ResolveAppPath(L"%SystemDrive%\\Case\\B?\\x.exe"), L"C:\\Case\\B1\\x.exe");

    // The drive segment is taken as written.
    EXPECT_EQ(ResolveAppPath(L"?:\\Case\\b\\*.exe"), L"");
    EXPECT_EQ(ResolveAppPath(L"C:\\Nowhere\\*\\x.exe"), L"");
}

TEST_F(AppPathsTest, TheWalkEndsAfter2000Steps) {
    // Each folder costs two steps (the folder, then its file); the only
    // program sits in the folder visited last.
    auto folder = [](int i) {
        wchar_t name[16];
        swprintf(name, 16, L"v%04d", i);
        return std::wstring(L"C:\\Many\\") + name;
    };
    ASSERT_TRUE(CreateDirectoryW(L"C:\\Many", nullptr));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(CreateDirectoryW(folder(i).c_str(), nullptr));
    PutFile(folder(0) + L"\\tool.exe", "t");
    // 2 + 1000 * 2 steps would be needed: over the budget.
    EXPECT_EQ(ResolveAppPath(L"C:\\Many\\*\\tool.exe"), L"");
    // With two folders fewer the last one is reached within the budget.
    ASSERT_TRUE(RemoveDirectoryW(folder(999).c_str()));
    ASSERT_TRUE(RemoveDirectoryW(folder(998).c_str()));
    EXPECT_EQ(ResolveAppPath(L"C:\\Many\\*\\tool.exe"), folder(0) + L"\\tool.exe");
}

}  // namespace
