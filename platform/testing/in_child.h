// Runs part of a test in a forked process of the same simulated machine,
// for what must be seen from, or survive the end of, another process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace winsim {

// `body`'s result is the child's exit code; 100 when the child did not exit
// normally.
template <class Body>
int InChild(Body body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace winsim
