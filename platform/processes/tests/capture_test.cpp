// A program's output captured through an anonymous pipe, as the diagnostics
// run wevtutil.exe: standard handles given to the child only when they are
// inheritable and inheritance is asked for, every inheritable pipe end
// handed on, the first thread's handle, the working folder, and the
// machine's own programs.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class CaptureTest : public winsim::MachineTest {
protected:
    struct Result {
        bool started = false;
        DWORD error = 0;
        std::string output;
        DWORD exitCode = 0;
    };
    // The diagnostics' way: a pipe whose write end the child inherits as its
    // output and error, read until the child closes it.
    Result RunAndCapture(std::wstring commandLine, bool inheritableWriteEnd = true, bool inheritHandles = true,
                         const wchar_t* folder = nullptr) {
        Result r;
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE read = nullptr, write = nullptr;
        EXPECT_TRUE(CreatePipe(&read, &write, &sa, 0));
        SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
        if (!inheritableWriteEnd) SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        si.hStdOutput = write;
        si.hStdError = write;
        PROCESS_INFORMATION pi{};
        r.started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritHandles, CREATE_NO_WINDOW,
                                   nullptr, folder, &si, &pi);
        r.error = GetLastError();
        CloseHandle(write);
        if (r.started) {
            char buffer[16384];
            DWORD n = 0;
            while (ReadFile(read, buffer, sizeof buffer, &n, nullptr)) r.output.append(buffer, n);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
            EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
            EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0) << "the thread ends with its process";
            GetExitCodeProcess(pi.hProcess, &r.exitCode);
            EXPECT_TRUE(CloseHandle(pi.hThread));
            CloseHandle(pi.hProcess);
        }
        CloseHandle(read);
        return r;
    }
    static std::wstring Shell(const std::wstring& script) {
        return L"\"" + winsim::WindowsPathOf("/bin/sh") + L"\" -c \"" + script + L"\"";
    }
};

TEST_F(CaptureTest, OutputAndErrorArriveThroughTheInheritedPipe) {
    Result r = RunAndCapture(Shell(L"printf out; printf err 1>&2; exit 3"));
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.output, "outerr");
    EXPECT_EQ(r.exitCode, 3u);
}

// Windows hands a child only inheritable handles, and only when asked.
TEST_F(CaptureTest, AStandardHandleThatIsNotInheritedLeavesTheChildWithout) {
    struct Case {
        const char* name;
        bool inheritable;
        bool inherit;
    };
    for (const Case& c : {Case{"not inheritable", false, true}, Case{"inheritance not asked", true, false}}) {
        SCOPED_TRACE(c.name);
        Result r = RunAndCapture(Shell(L"printf lost; exit 0"), c.inheritable, c.inherit);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.output, "");
    }
}

// Every inheritable pipe end goes to a child created with inheritance: a
// second child keeps the first pipe's ends open (a reader then waits for it
// too), and without inheritance it does not.
TEST_F(CaptureTest, EveryInheritablePipeEndGoesWithInheritance) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE otherRead = nullptr, otherWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&otherRead, &otherWrite, &sa, 0));
    // The child lists its descriptors into a file: the reading ends of pipes
    // it holds are the other pipe's (the capture's own is not inheritable).
    auto readEnds = [&](bool inherit) {
        std::string host;
        winsim::HostPathOf(inherit ? L"C:\\with.txt" : L"C:\\without.txt", host);
        RunAndCapture(Shell(L"ls -l /proc/self/fd > " + winsim::Widen(host)), true, inherit);
        std::string listing;
        EXPECT_TRUE(winsim::ReadFileWhole(host, listing));
        int n = 0;
        size_t at = 0;
        while ((at = listing.find("lr-x", at)) != std::string::npos) {
            size_t eol = listing.find('\n', at);
            if (listing.substr(at, eol - at).find("pipe:") != std::string::npos) ++n;
            at = eol;
        }
        return n;
    };
    EXPECT_EQ(readEnds(true), 1);
    EXPECT_EQ(readEnds(false), 0);
    CloseHandle(otherRead);
    CloseHandle(otherWrite);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(otherRead, &flags));
}

TEST_F(CaptureTest, TheChildRunsInTheFolderGiven) {
    PutFile(L"C:\\Work\\marker.txt", "x");
    Result r = RunAndCapture(Shell(L"ls"), true, true, L"C:\\Work");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.output, "marker.txt\n");
    Result missing = RunAndCapture(Shell(L"ls"), true, true, L"C:\\Nowhere");
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, static_cast<DWORD>(ERROR_DIRECTORY));
}

TEST_F(CaptureTest, TheMachinesProgramsRunAsTheirStandIns) {
    // notepad.exe is a program of the machine that nothing stands in for.
    Result notepad = RunAndCapture(L"C:\\Windows\\System32\\notepad.exe");
    EXPECT_FALSE(notepad.started);
    EXPECT_EQ(notepad.error, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    Result query = RunAndCapture(L"\"C:\\Windows\\system32\\schtasks.exe\" /Query /TN Nothing");
    ASSERT_TRUE(query.started) << query.error;
    EXPECT_EQ(query.exitCode, 1u);
    EXPECT_NE(query.output.find("ERROR: The system cannot find the file specified."), std::string::npos);

    // A running stand-in is that program to the rest of the machine.
    winsim::tasks::SchtasksFault hang;
    hang.active = true;
    hang.hang = true;
    hang.runs = 1;
    winsim::tasks::SetSchtasksFault(hang);
    std::wstring line = L"\"C:\\Windows\\system32\\schtasks.exe\" /Query";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(L"C:\\Windows\\system32\\schtasks.exe", line.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(pi.hProcess, 0, image, &size));
    EXPECT_EQ(std::wstring(image), L"C:\\Windows\\System32\\schtasks.exe");
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "it hangs";
    ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

}  // namespace
