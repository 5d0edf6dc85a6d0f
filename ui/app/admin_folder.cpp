#include "ui/app/admin_folder.h"

#include "platform/win.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

// The folder and what it inherits: the system and the administrators, no one else.
constexpr const wchar_t* kAdminOnlySddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

bool MakeAdminOnlyFolder(const std::wstring& folder, std::wstring& error) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAdminOnlySddl, SDDL_REVISION_1, &sd, nullptr)) {
        error = ErrorText(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = sd;
    // The service makes the data folder with the same access list; before it
    // ever ran, this program does.
    const std::wstring data = DataDir();
    bool ok = CreateDirectoryW(data.c_str(), &attributes) || GetLastError() == ERROR_ALREADY_EXISTS;
    if (ok) ok = CreateDirectoryW(folder.c_str(), &attributes) || GetLastError() == ERROR_ALREADY_EXISTS;
    if (!ok) error = ErrorText(GetLastError());
    if (ok) {
        // A folder that was there already gets the same owner and access
        // list, whoever made it.
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        PSID owner = nullptr;
        ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl &&
             GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner;
        std::wstring name = folder;
        DWORD code = ok ? SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                    PROTECTED_DACL_SECURITY_INFORMATION,
                                                owner, nullptr, dacl, nullptr)
                        : ERROR_INVALID_SECURITY_DESCR;
        if (code != ERROR_SUCCESS) {
            ok = false;
            error = ErrorText(code);
        }
    }
    LocalFree(sd);
    return ok;
}
