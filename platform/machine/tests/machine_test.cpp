#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"

namespace winsim {
namespace {

class MachinePaths : public MachineTest {};

TEST_F(MachinePaths, DrivesMapIntoTheMachineAndTheHost) {
    std::string host;
    ASSERT_TRUE(HostPathOf(L"C:\\Windows\\System32", host));
    EXPECT_EQ(host, Root() + "/drive_c/Windows/System32");
    ASSERT_TRUE(HostPathOf(L"z:\\etc\\hostname", host));
    EXPECT_EQ(host, "/etc/hostname");
    EXPECT_FALSE(HostPathOf(L"Q:\\nothing", host));
    EXPECT_FALSE(HostPathOf(L"relative\\path", host));
}

TEST_F(MachinePaths, ComponentsMatchWithoutCaseAndLongFormsAreUnderstood) {
    std::string host;
    ASSERT_TRUE(HostPathOf(L"c:\\WINDOWS\\system32\\NEWFILE.txt", host));
    EXPECT_EQ(host, Root() + "/drive_c/Windows/System32/NEWFILE.txt");
    ASSERT_TRUE(HostPathOf(L"\\\\?\\C:\\Program Files/common files", host));
    EXPECT_EQ(host, Root() + "/drive_c/Program Files/Common Files");
    ASSERT_TRUE(HostPathOf(L"\\\\?\\UNC\\server\\share\\a.txt", host));
    EXPECT_EQ(host, Root() + "/unc/server/share/a.txt");
    ASSERT_TRUE(HostPathOf(L"C:\\Windows\\..\\Users\\.\\alice", host));
    EXPECT_EQ(host, Root() + "/drive_c/Users/alice");
    // Letters beyond ASCII match by their case too, as NTFS compares them.
    PutFile(L"C:\\Users\\M\u00fcller\\\u00c9t\u00e9.txt", "x");
    ASSERT_TRUE(HostPathOf(L"C:\\USERS\\M\u00dcLLER\\\u00e9T\u00c9.TXT", host));
    EXPECT_EQ(host, Root() + "/drive_c/Users/M\xC3\xBCller/\xC3\x89t\xC3\xA9.txt");
}

TEST_F(MachinePaths, HostPathsGetWindowsNames) {
    EXPECT_EQ(WindowsPathOf(Root() + "/drive_c/Windows/notepad.exe"), L"C:\\Windows\\notepad.exe");
    EXPECT_EQ(WindowsPathOf("/usr/bin/env"), L"Z:\\usr\\bin\\env");
    EXPECT_EQ(WindowsPathOf(Root() + "/unc/srv/share/x"), L"\\\\srv\\share\\x");
}

TEST_F(MachinePaths, IdentitiesHaveStableSids) {
    EXPECT_EQ(SystemIdentity().sid, L"S-1-5-18");
    Identity admin = AdminIdentity();
    EXPECT_TRUE(admin.elevated);
    EXPECT_EQ(admin.sid.substr(admin.sid.rfind(L'-')), L"-500");
    EXPECT_EQ(UserIdentity(L"ALICE").sid, UserIdentity(L"alice").sid);
    EXPECT_NE(UserIdentity(L"alice").sid, UserIdentity(L"bob").sid);
    Identity sys = SystemIdentity();
    SetIdentityForTesting(&sys);
    EXPECT_EQ(CurrentIdentity().account, Account::LocalSystem);
    SetIdentityForTesting(nullptr);
}

}  // namespace
}  // namespace winsim
