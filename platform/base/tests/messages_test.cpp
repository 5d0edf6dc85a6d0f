#include <gtest/gtest.h>

#include <string>

#include "platform/base/loaded_modules.h"
#include "platform/win.h"

namespace {

const DWORD kAlloc = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;

// The text FormatMessageW finds, or "<none:code>" with its last error.
std::wstring Text(DWORD flags, LPCVOID source, DWORD code) {
    LPWSTR buffer = nullptr;
    DWORD n = FormatMessageW(flags, source, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (n == 0) return L"<none:" + std::to_wstring(GetLastError()) + L">";
    std::wstring text(buffer, n);
    LocalFree(buffer);
    return text;
}

TEST(Messages, SystemTableTextsEndWithCrLf) {
    struct Case {
        DWORD code;
        std::wstring text;
    } cases[] = {
        {0, L"The operation completed successfully.\r\n"},
        {5, L"Access is denied.\r\n"},
        {32, L"The process cannot access the file because it is being used by another process.\r\n"},
        {183, L"Cannot create a file when that file already exists.\r\n"},
        {234, L"More data is available.\r\n"},
        {0x80070002u, L"The system cannot find the file specified.\r\n"},
        {0x80004005u, L"Unspecified error\r\n"},
        {0xABCDEF01u, L"<none:317>"},
        {0x80320003u, L"<none:317>"},  // the engine's codes are not the system's
    };
    for (const auto& c : cases) EXPECT_EQ(Text(kAlloc | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, c.code), c.text) << c.code;
}

TEST(Messages, EveryReportedWin32CodeHasText) {
    const DWORD codes[] = {
        ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_TOO_MANY_OPEN_FILES,
        ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_DATA, ERROR_OUTOFMEMORY,
        ERROR_NOT_READY, ERROR_WRITE_FAULT, ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF, ERROR_NOT_SUPPORTED,
        ERROR_BAD_NETPATH, ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_INSUFFICIENT_BUFFER,
        ERROR_INVALID_NAME, ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND, ERROR_DIR_NOT_EMPTY, ERROR_BAD_PATHNAME,
        ERROR_ALREADY_EXISTS, ERROR_ENVVAR_NOT_FOUND, ERROR_FILENAME_EXCED_RANGE, ERROR_PIPE_BUSY, ERROR_NO_DATA,
        ERROR_PIPE_NOT_CONNECTED, ERROR_MORE_DATA, WAIT_TIMEOUT, ERROR_NO_MORE_ITEMS, ERROR_DIRECTORY,
        ERROR_NOT_OWNER, ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE, ERROR_IO_PENDING, ERROR_NOACCESS,
        ERROR_NOTIFY_ENUM_DIR, ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED,
        ERROR_SERVICE_DOES_NOT_EXIST, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, ERROR_SERVICE_NOT_ACTIVE,
        ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, ERROR_SERVICE_SPECIFIC_ERROR, ERROR_SERVICE_MARKED_FOR_DELETE,
        ERROR_SERVICE_EXISTS, ERROR_SERVICE_NEVER_STARTED, ERROR_DUPLICATE_SERVICE_NAME,
        ERROR_INVALID_SERVICE_CONTROL, ERROR_NOT_FOUND, ERROR_NO_SUCH_LOGON_SESSION, ERROR_PRIVILEGE_NOT_HELD,
        ERROR_INVALID_OWNER, ERROR_NONE_MAPPED, ERROR_INVALID_SID, ERROR_INVALID_SECURITY_DESCR,
        ERROR_BAD_IMPERSONATION_LEVEL, ERROR_TIMEOUT, ERROR_INVALID_DATATYPE, ERROR_NOT_A_REPARSE_POINT,
        ERROR_MR_MID_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND, ERROR_RESOURCE_LANG_NOT_FOUND,
        static_cast<DWORD>(E_FAIL), static_cast<DWORD>(E_NOTIMPL), static_cast<DWORD>(E_POINTER),
        static_cast<DWORD>(E_ACCESSDENIED), static_cast<DWORD>(E_INVALIDARG), static_cast<DWORD>(E_OUTOFMEMORY),
        static_cast<DWORD>(E_NOINTERFACE),
    };
    for (DWORD code : codes) {
        std::wstring text = Text(kAlloc | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code);
        EXPECT_EQ(text.find(L"<none"), std::wstring::npos) << code;
        EXPECT_GE(text.size(), 4u) << code;
        EXPECT_EQ(text.substr(text.size() - 2), L"\r\n") << code;
    }
}

// One program: the library counts as loaded from the moment it is noted.
TEST(Messages, FilteringEngineTableThroughItsModule) {
    EXPECT_EQ(GetModuleHandleW(L"fwpuclnt.dll"), nullptr);
    winsim::NoteModuleLoaded(L"fwpuclnt.dll");
    HMODULE fwp = GetModuleHandleW(L"fwpuclnt.dll");
    ASSERT_NE(fwp, nullptr);
    for (DWORD code = 0x80320001u; code <= 0x80320039u; ++code) {
        std::wstring text = Text(kAlloc | FORMAT_MESSAGE_FROM_HMODULE, fwp, code);
        EXPECT_EQ(text.find(L"<none"), std::wstring::npos) << std::hex << code;
        EXPECT_EQ(text.substr(text.size() - 2), L"\r\n");
    }
    EXPECT_EQ(Text(kAlloc | FORMAT_MESSAGE_FROM_HMODULE, fwp, 0x80320001u), L"The callout does not exist.\r\n");
    EXPECT_EQ(Text(kAlloc | FORMAT_MESSAGE_FROM_HMODULE, fwp, 0x8032003Au), L"<none:317>");
    EXPECT_EQ(Text(kAlloc | FORMAT_MESSAGE_FROM_HMODULE, fwp, 5), L"<none:317>");
    // With the system table as well, both are searched.
    EXPECT_EQ(Text(kAlloc | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, fwp, 5), L"Access is denied.\r\n");
}

TEST(Messages, CallerBuffersInsertsAndLanguages) {
    wchar_t buf[64];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, buf, 64, nullptr);
    EXPECT_EQ(std::wstring(buf, n), L"Access is denied.\r\n");
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0, buf, 10,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // Inserts stay as written when ignored, and are filled from an argument array.
    EXPECT_EQ(Text(kAlloc | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 193), L"%1 is not a valid Win32 application.\r\n");
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(L"C:\\x.exe")};
    n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 193, 0, buf, 64,
                       reinterpret_cast<va_list*>(args));
    EXPECT_EQ(std::wstring(buf, n), L"C:\\x.exe is not a valid Win32 application.\r\n");
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 193, 0, buf, 64, nullptr), 0u);

    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5,
                             MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 64, nullptr),
              19u);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5,
                             MAKELANGID(0x07, SUBLANG_DEFAULT), buf, 64, nullptr),
              0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
}

}  // namespace
