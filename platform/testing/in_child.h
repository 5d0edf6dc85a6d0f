// Runs part of a test in a forked process of the same simulated machine,
// for what must be seen from, or survive the end of, another process.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace winsim {

// A sanitizer's allocator is not guarded across a fork: a child forked while
// another thread is inside it (a thread just started sets itself up there)
// inherits it locked and hangs at its first allocation. So the fork waits,
// for a second at most, until every other thread of the process sleeps.
inline void WaitUntilOtherThreadsSleep() {
    const std::string self = std::to_string(gettid());
    for (int tries = 0; tries < 1000; ++tries) {
        bool asleep = true;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* task = readdir(tasks)) {
                if (task->d_name[0] == '.' || self == task->d_name) continue;
                const std::string path = std::string("/proc/self/task/") + task->d_name + "/stat";
                FILE* stat = fopen(path.c_str(), "re");
                if (!stat) continue;  // ended
                char line[512];
                const bool read = fgets(line, sizeof line, stat) != nullptr;
                fclose(stat);
                // The state follows the name, which may hold ") " itself.
                const char* close = read ? strrchr(line, ')') : nullptr;
                if (close && close[1] == ' ' && close[2] == 'R') asleep = false;
            }
            closedir(tasks);
        }
        if (asleep) return;
        usleep(1000);
    }
}

// `body`'s result is the child's exit code; 100 when the child did not exit
// normally.
template <class Body>
int InChild(Body body) {
    WaitUntilOtherThreadsSleep();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace winsim
