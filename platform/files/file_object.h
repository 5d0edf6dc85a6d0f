// An open file or folder behind a HANDLE. Internal to the platform layer:
// areas that take a file handle (final paths, sequence numbers, attributes)
// reach the host file through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/handles.h"

namespace winsim {

// The machine's table of open handles, shared by its programs (files.cpp).
struct OpenTable;

// Where a handle is recorded in that table: a slot of it, else a file of its
// own; and the file the handle is on, known from the open, so a close need
// not ask the host again.
struct HandleRecord {
    OpenTable* table = nullptr;
    size_t slot = 0;
    std::string file;
    uint64_t dev = 0, ino = 0;
};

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
    void SetClaim(HandleRecord record) { claim_ = std::move(record); }
    const HandleRecord& Claim() const { return claim_; }

private:
    HandleRecord claim_;
    int fd_;
    std::string hostPath_;
    std::wstring windowsPath_;
    DWORD access_;
    bool directory_;
    bool append_;
};

namespace files {
// Whether the change journal of the machine a handle's file was opened on
// (without one: the current machine) is switched off.
bool JournalOff(const FileObject* file = nullptr);
// Switches it for every program of the current machine; false without one.
bool SetJournalOff(bool off);
}  // namespace files

// Opens the client end of "\\.\pipe\<name>" for CreateFileW. Returns null
// with SetLastError (ERROR_FILE_NOT_FOUND, ERROR_PIPE_BUSY, ERROR_ACCESS_DENIED).
HANDLE OpenPipeClient(const std::wstring& pipeName, DWORD access);

}  // namespace winsim
