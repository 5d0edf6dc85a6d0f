// An open file or folder behind a HANDLE. Internal to the platform layer:
// areas that take a file handle (final paths, sequence numbers, attributes)
// reach the host file through it.
#pragma once

#include <string>

#include "platform/base/handles.h"

namespace winsim {

class FileObject : public IoObject {
public:
    FileObject(int fd, std::string hostPath, std::wstring windowsPath, DWORD access, bool directory, bool append)
        : fd_(fd), hostPath_(std::move(hostPath)), windowsPath_(std::move(windowsPath)), access_(access),
          directory_(directory), append_(append) {}
    ~FileObject() override;

    BOOL Read(void* buffer, DWORD size, DWORD* done) override;
    BOOL Write(const void* buffer, DWORD size, DWORD* done) override;
    BOOL Flush() override;

    int Fd() const { return fd_; }
    const std::string& HostPath() const { return hostPath_; }
    // The path the file was opened with, made absolute.
    const std::wstring& WindowsPath() const { return windowsPath_; }
    DWORD Access() const { return access_; }
    bool IsDirectory() const { return directory_; }
    bool IsAppend() const { return append_; }
    // The record of this handle in the machine's table of open files.
    void SetClaim(std::string record) { claim_ = std::move(record); }

private:
    std::string claim_;
    int fd_;
    std::string hostPath_;
    std::wstring windowsPath_;
    DWORD access_;
    bool directory_;
    bool append_;
};

// Opens the client end of "\\.\pipe\<name>" for CreateFileW. Returns null
// with SetLastError (ERROR_FILE_NOT_FOUND, ERROR_PIPE_BUSY, ERROR_ACCESS_DENIED).
HANDLE OpenPipeClient(const std::wstring& pipeName, DWORD access);

}  // namespace winsim
