// A server of a benchmark run in a forked process of the same machine, as
// the programs meet: what a client of another process sees, not a thread of
// its own process. Benchmarks only; the system's code never includes this.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace winsim {

class ChildServer {
public:
    // In the child: `start` starts serving and returns a line for the parent
    // (empty when it failed); the child then serves until released and runs
    // `stop`. Fork before this process starts threads of its own; the parent
    // may go on setting up before it asks for the line.
    template <class Start, class Stop>
    ChildServer(Start start, Stop stop) {
        int toChild[2], fromChild[2];
        if (pipe(toChild) != 0) return;
        if (pipe(fromChild) != 0) {
            close(toChild[0]);
            close(toChild[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild[1]);
            close(fromChild[0]);
            const std::string line = start() + "\n";
            if (write(fromChild[1], line.data(), line.size()) < 0) _exit(1);
            char c;
            while (read(toChild[0], &c, 1) > 0) {
            }
            stop();
            _exit(0);
        }
        close(toChild[0]);
        close(fromChild[1]);
        release_ = toChild[1];
        lineFd_ = fromChild[0];
    }
    ~ChildServer() {
        Release();
        if (lineFd_ >= 0) close(lineFd_);
    }
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;

    // What `start` returned in the child, waited for at the first call.
    const std::string& Line() {
        if (lineFd_ >= 0) {
            char c;
            while (read(lineFd_, &c, 1) == 1 && c != '\n') line_ += c;
            close(lineFd_);
            lineFd_ = -1;
        }
        return line_;
    }
    int Pid() const { return pid_; }
    // Ends the serving and waits for the child.
    void Release() {
        if (release_ >= 0) close(release_);
        release_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int lineFd_ = -1;
    std::string line_;
};

}  // namespace winsim
