// Anonymous pipes: a real pipe of the host whose ends are handles, so that a
// child process given an end through its standard handles writes straight
// into it. ReadFile gives what is there, and fails with ERROR_BROKEN_PIPE once
// every writer (in any process) has closed its end.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/base/handles.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_sync.h"
#include "platform/processes/win_process.h"

namespace winsim {
namespace {

class PipeEnd : public IoObject, public DescriptorObject {
public:
    PipeEnd(int fd, bool reading) : fd_(fd), reading_(reading) {}
    ~PipeEnd() override { Close(); }
    int Descriptor() const override { return fd_; }
    BOOL Read(void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (!reading_) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (size == 0) return TRUE;
        ssize_t n;
        while ((n = read(fd_, buffer, size)) < 0 && errno == EINTR) {
        }
        if (n <= 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        *done = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL Write(const void* buffer, DWORD size, DWORD* done) override {
        *done = 0;
        if (reading_) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        const char* p = static_cast<const char*>(buffer);
        while (*done < size) {
            ssize_t n = write(fd_, p + *done, size - *done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Nobody reads any more: the pipe is being closed.
                SetLastError(ERROR_NO_DATA);
                return FALSE;
            }
            *done += static_cast<DWORD>(n);
        }
        return TRUE;
    }
    void LastHandleClosed() override { Close(); }

private:
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_;
    bool reading_;
};

}  // namespace
}  // namespace winsim

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD) {
    using namespace winsim;
    if (!readPipe || !writePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    // Descriptors never cross an exec by themselves: a child gets an end only
    // through handle inheritance.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // The writer of a pipe nobody reads gets an error, not a signal.
    signal(SIGPIPE, SIG_IGN);
    *readPipe = NewHandle(std::make_shared<PipeEnd>(fds[0], true));
    *writePipe = NewHandle(std::make_shared<PipeEnd>(fds[1], false));
    if (attributes && attributes->bInheritHandle) {
        SetHandleInformation(*readPipe, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        SetHandleInformation(*writePipe, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    return TRUE;
}
