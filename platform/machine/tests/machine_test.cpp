/*
 * Pins down how Windows paths and host paths turn into each other on a simulated machine, and
 * which SIDs its accounts carry. Expected host paths start at Root(), the fixture's machine
 * folder, except those on Z:, which start at the host's root. HostPathOf takes the spelling it
 * finds on disk while HostPathAsWritten works on the text alone, so the two are checked apart. The
 * way back goes through WindowsPathOf and through FinalWindowsPathOf, which expects a path whose
 * links are already resolved.
 */
#include <gtest/gtest.h>

#include <cstdlib>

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
    // Refused here, although HostPathAsWritten below gives drive_q for the same letter, because
    // that one does not look at the disk.
    EXPECT_FALSE(HostPathOf(L"Q:\\nothing", host));
    EXPECT_FALSE(HostPathOf(L"relative\\path", host));
}

TEST_F(MachinePaths, ComponentsMatchWithoutCaseAndLongFormsAreUnderstood) {
    std::string host;
    // Windows and System32 come back in their spelling on disk; NEWFILE.txt is missing there, so
    // it keeps the case it was asked with.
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

// The host path of a name as written, without a look at the disk: what
// HostPathOf gives for a name that exists so spelled.
TEST_F(MachinePaths, NamesAsWrittenMapWithoutALook) {
    // A null host means the call must return false: dot pieces, a drive or a server alone, a
    // relative path. Case is kept as typed (WINDOWS stays WINDOWS) and a trailing backslash is
    // dropped.
    struct Case {
        const wchar_t* windows;
        const char* host;  // after the machine folder; null: none
    } cases[] = {
        {L"C:\\Windows\\System32", "/drive_c/Windows/System32"},
        {L"c:\\WINDOWS\\nothing here.exe", "/drive_c/WINDOWS/nothing here.exe"},
        {L"C:\\Users\\M\u00fcller\\\u00c9t\u00e9.txt\\", "/drive_c/Users/M\xC3\xBCller/\xC3\x89t\xC3\xA9.txt"},
        {L"\\\\?\\C:\\Program Files/Common Files", "/drive_c/Program Files/Common Files"},
        {L"\\\\srv\\share\\a.txt", "/unc/srv/share/a.txt"},
        {L"\\\\?\\UNC\\srv\\share\\a.txt", "/unc/srv/share/a.txt"},
        {L"Q:\\x.exe", "/drive_q/x.exe"},
        {L"C:\\Windows\\..\\Users", nullptr},
        {L"C:\\Users\\.\\alice", nullptr},
        {L"C:\\", nullptr},
        {L"relative\\path", nullptr},
        {L"\\\\srv", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.windows));
        std::string host;
        EXPECT_EQ(HostPathAsWritten(c.windows, host), c.host != nullptr);
        if (c.host) {
            EXPECT_EQ(host, Root() + c.host);
        }
    }
    std::string host;
    ASSERT_TRUE(HostPathAsWritten(L"Z:\\etc\\hostname", host));
    EXPECT_EQ(host, "/etc/hostname");
}

// Final paths: the machine's drive folders and shares by their Windows
// names, everything else on the host's drive Z:.
TEST_F(MachinePaths, FinalPathsNameDrivesSharesAndTheHost) {
    // Root() may itself lead through a link, and FinalWindowsPathOf takes resolved paths only, so
    // the expected prefixes are built from the resolved folder. realpath allocates the string,
    // hence the free.
    char* resolved = realpath(Root().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string root = resolved;
    free(resolved);
    // What a path inside the machine folder but outside its drives and shares must show: a root of
    // /tmp/m would give Z:\tmp\m.
    std::wstring rootOnZ = L"Z:" + Widen(root);
    for (auto& c : rootOnZ)
        if (c == L'/') c = L'\\';
    // Near misses matter most here: drive_dx, drive_1, uncle and a bare unc resemble drive or
    // share folders but must fall through to Z:.
    struct Case {
        std::string host;
        std::wstring windows;
    } cases[] = {
        {root + "/drive_c", L"C:\\"},
        {root + "/drive_c/Windows/notepad.exe", L"C:\\Windows\\notepad.exe"},
        {root + "/drive_c/M\xC3\xBCller", L"C:\\M\u00fcller"},
        {root + "/drive_d/x/y", L"D:\\x\\y"},
        {root + "/drive_dx/y", rootOnZ + L"\\drive_dx\\y"},
        {root + "/drive_1/y", rootOnZ + L"\\drive_1\\y"},
        {root + "/unc/srv/share/f.txt", L"\\\\srv\\share\\f.txt"},
        {root + "/unc", rootOnZ + L"\\unc"},
        {root + "/uncle/x", rootOnZ + L"\\uncle\\x"},
        {"/etc/hostname", L"Z:\\etc\\hostname"},
        {"/", L"Z:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(FinalWindowsPathOf(c.host), c.windows);
    }
}

TEST_F(MachinePaths, IdentitiesHaveStableSids) {
    EXPECT_EQ(SystemIdentity().sid, L"S-1-5-18");
    Identity admin = AdminIdentity();
    EXPECT_TRUE(admin.elevated);
    // 500 is the fixed last part of the built-in Administrator's SID; user SIDs below must not
    // depend on the case of the name.
    EXPECT_EQ(admin.sid.substr(admin.sid.rfind(L'-')), L"-500");
    EXPECT_EQ(UserIdentity(L"ALICE").sid, UserIdentity(L"alice").sid);
    EXPECT_NE(UserIdentity(L"alice").sid, UserIdentity(L"bob").sid);
    Identity sys = SystemIdentity();
    SetIdentityForTesting(&sys);
    EXPECT_EQ(CurrentIdentity().account, Account::LocalSystem);
    // Undoes the override, which would otherwise stay in force for whatever runs next in this
    // process.
    SetIdentityForTesting(nullptr);
}

}  // namespace
}  // namespace winsim
