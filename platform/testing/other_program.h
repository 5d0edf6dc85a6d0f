// Another program of the machine for tests about processes: the machine's
// tool started on its own (fork and exec), holding what it opened until
// released or killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/wfp/wfp_testing.h"

namespace winsim::testing {

class OtherProgram {
public:
    // Runs `winsim ARGS...` with a pipe to its standard input and output;
    // `environment` entries ("NAME=value") are added to its environment.
    explicit OtherProgram(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
        int in[2], out[2];
        if (pipe(in) != 0) return;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        // This end stays here: a second program started later must not hold
        // it open, or this one would never see its input end.
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        fcntl(out[0], F_SETFD, FD_CLOEXEC);
        std::string tool = wfp::testing::WinsimPath();
        std::vector<std::string> env = environment;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(tool.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(tool.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~OtherProgram() {
        Release();
        if (stdout_ >= 0) close(stdout_);
    }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    pid_t Pid() const { return pid_; }
    // The next line it prints (empty once it has ended).
    std::string Line() {
        std::string line;
        char c;
        while (stdout_ >= 0 && read(stdout_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // One line to its standard input.
    bool Say(const std::string& line) {
        std::string l = line + "\n";
        return stdin_ >= 0 && write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }
    // Ends its hold (the end of its input) and waits for it to exit.
    void Release() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        Release();
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

}  // namespace winsim::testing
