// Starting host programs. Internal to the platform layer.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace winsim {

struct SpawnOptions {
    std::string program;                       // host path
    std::vector<std::string> args;             // argv[1..]
    std::map<std::string, std::string> env;    // set or replaced
    std::vector<std::string> unsetEnv;         // removed
    std::string cwd;                           // host folder to start in; empty keeps this process's
    // A new session whose process is not this process's child (double fork):
    // it outlives this process and is never a zombie of it.
    bool detached = false;
    // Standard handles: -1 keeps this process's, otherwise the descriptors
    // given (dup'ed onto 0, 1, 2). Detached programs get /dev/null for -1.
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    // Standard handles the child is given nothing for (/dev/null).
    bool nullStdin = false, nullStdout = false, nullStderr = false;
    // Further descriptors the child keeps open under their numbers.
    std::vector<int> keepFds;
};

// The pid of the started program; -1 with errno-based `error` when the
// program could not be started (exec failures included).
pid_t SpawnProgram(const SpawnOptions& options, int* error);

// Where a program of the machine leaves its whole 32-bit exit code, which
// the host's 8-bit status cannot hold.
std::string ExitCodePath(pid_t pid);
void RecordExitCode(unsigned code);

}  // namespace winsim
