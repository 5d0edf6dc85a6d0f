// Access lists of folders become their mode bits.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class NamedSecurityTest : public winsim::MachineTest {};

// Both lists are applied to the same folder in turn, so the second case also shows the mode
// widening from 0700 to 0755.
TEST_F(NamedSecurityTest, FolderModeFollowsWhoTheListAdmits) {
    struct Case {
        const wchar_t* sddl;
        unsigned mode;
    };
    const Case cases[] = {
        {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", 0700},
        {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)", 0755},
    };
    std::wstring folder = L"C:\\ProgramData\\Locked";
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::string host;
    // The folder's mode lives on the host file, so stat needs the host path and not the Windows
    // one.
    ASSERT_TRUE(winsim::HostPathOf(folder, host));
    for (const Case& c : cases) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &sd, nullptr));
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        // The returned DACL points into the descriptor, so sd may be freed only after
        // SetNamedSecurityInfoW has used it.
        ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
        EXPECT_EQ(SetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr),
                  0u);
        LocalFree(sd);
        struct stat st;
        ASSERT_EQ(stat(host.c_str(), &st), 0);
        // The mask drops the file-type bits. A list for SY and BA alone leaves 0700; read access
        // for BU adds r-x for group and others.
        EXPECT_EQ(st.st_mode & 0777, c.mode) << std::hex << c.mode;
    }
    std::wstring missing = L"C:\\ProgramData\\Missing";
    // The error is the return value here, not the last-error code.
    EXPECT_EQ(SetNamedSecurityInfoW(missing.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    nullptr, nullptr),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
