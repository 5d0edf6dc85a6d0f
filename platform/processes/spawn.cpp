// Starting host programs with fork and exec, and the whole exit codes of the
// machine's programs.
#include "platform/processes/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/machine/machine.h"
#include "platform/processes/sim_process.h"

extern char** environ;

namespace winsim {

namespace {

std::vector<std::string> BuildEnvironment(const SpawnOptions& o) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = o.env.count(name) > 0;
        for (const auto& u : o.unsetEnv) drop = drop || u == name;
        if (!drop) out.push_back(entry);
    }
    for (const auto& [name, value] : o.env) out.push_back(name + "=" + value);
    return out;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const SpawnOptions& o, char* const* argv, char* const* envp, int errWrite,
                            const char* exitPath) {
    int nullFd = -1;
    const bool noStd[3] = {o.nullStdin, o.nullStdout, o.nullStderr};
    if ((o.detached && (o.stdinFd < 0 || o.stdoutFd < 0 || o.stderrFd < 0)) || noStd[0] || noStd[1] || noStd[2])
        nullFd = open("/dev/null", O_RDWR);
    const int given[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
    int wanted[3];
    for (int i = 0; i < 3; ++i) wanted[i] = given[i] >= 0 ? given[i] : ((o.detached || noStd[i]) ? nullFd : -1);
    for (int i = 0; i < 3; ++i) {
        if (wanted[i] == i)
            fcntl(i, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
        else if (wanted[i] >= 0)
            dup2(wanted[i], i);
    }
    for (int fd : o.keepFds)
        if (fd > 2) fcntl(fd, F_SETFD, 0);
    // This process's handlers must not run here (the child may share its
    // memory); the program gets them back at their defaults in any case.
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction current {};
        if (sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)
            signal(s, SIG_DFL);
    }
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    unlink(exitPath);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) {
        int e = errno;
        ssize_t ignored = write(errWrite, &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    execve(argv[0], argv, envp);
    int e = errno;
    ssize_t ignored = write(errWrite, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

}  // namespace

std::string ExitCodePath(pid_t pid) { return StatePath("proc/" + std::to_string(pid) + ".exit"); }

void RecordExitCode(unsigned code) {
    mkdir(StatePath("proc").c_str(), 0755);
    WriteFileWhole(ExitCodePath(getpid()), std::to_string(code));
}

pid_t SpawnProgram(const SpawnOptions& o, int* error) {
    std::vector<std::string> argStrings{o.program};
    argStrings.insert(argStrings.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = BuildEnvironment(o);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    mkdir(StatePath("proc").c_str(), 0755);
    // The exit-code file of a pid is not known before the fork; the child
    // removes a stale one of its own pid. PATH_MAX is ample for the name.
    std::string procDir = StatePath("proc/");

    int errPipe[2], pidPipe[2] = {-1, -1};
    if (pipe2(errPipe, O_CLOEXEC) != 0 || (o.detached && pipe2(pidPipe, O_CLOEXEC) != 0)) {
        if (error) *error = errno;
        return -1;
    }
    char exitPath[4096];
    // A child that only execs borrows this process's memory until it does
    // (vfork): a fork copied the page tables of a large process, a
    // sanitizer's shadow among them, and made its next write to each page
    // fault. Signals stay blocked until the child has reset their handlers.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_t pid = o.detached ? fork() : vfork();
    const int forkError = errno;
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        if (error) *error = forkError;
        close(errPipe[0]);
        close(errPipe[1]);
        if (o.detached) {
            close(pidPipe[0]);
            close(pidPipe[1]);
        }
        return -1;
    }
    auto fillExitPath = [&](pid_t self) {
        // snprintf is not async-signal-safe; build the number by hand.
        char digits[24];
        int n = 0;
        unsigned long v = static_cast<unsigned long>(self);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        size_t len = procDir.size();
        if (len + n + 6 >= sizeof exitPath) len = 0;
        memcpy(exitPath, procDir.data(), len);
        for (int i = 0; i < n; ++i) exitPath[len + i] = digits[n - 1 - i];
        memcpy(exitPath + len + n, ".exit", 6);
    };
    if (pid == 0) {
        close(errPipe[0]);
        if (!o.detached) {
            fillExitPath(getpid());
            ExecChild(o, argv.data(), envp.data(), errPipe[1], exitPath);
        }
        close(pidPipe[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) {
            fillExitPath(getpid());
            ExecChild(o, argv.data(), envp.data(), errPipe[1], exitPath);
        }
        ssize_t ignored = write(pidPipe[1], &grandchild, sizeof grandchild);
        (void)ignored;
        _exit(0);
    }
    close(errPipe[1]);
    pid_t result = pid;
    if (o.detached) {
        close(pidPipe[1]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid_t grandchild = -1;
        if (read(pidPipe[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
        close(pidPipe[0]);
        result = grandchild;
    }
    int childErrno = 0;
    ssize_t n;
    while ((n = read(errPipe[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    close(errPipe[0]);
    if (n == sizeof childErrno || result < 0) {
        if (!o.detached && result > 0) waitpid(result, nullptr, 0);
        if (error) *error = n == sizeof childErrno ? childErrno : EAGAIN;
        return -1;
    }
    return result;
}

bool RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, ProgramRun& run) {
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    SpawnOptions o;
    o.program = program;
    o.args = args;
    o.env = env;
    o.stdoutFd = outPipe[1];
    o.stderrFd = errPipe[1];
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    o.stdinFd = nullFd;
    int error = 0;
    pid_t pid = SpawnProgram(o, &error);
    close(outPipe[1]);
    close(errPipe[1]);
    if (nullFd >= 0) close(nullFd);
    run = ProgramRun{};
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return false;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int openPipes = 2;
    while (openPipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --openPipes;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string text;
    FILE* f = fopen(ExitCodePath(pid).c_str(), "r");
    if (f) {
        char buf[32] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        run.exitCode = static_cast<int>(strtoul(buf, nullptr, 10));
        unlink(ExitCodePath(pid).c_str());
    } else if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    } else {
        run.exitCode = -WTERMSIG(status);
    }
    return true;
}

bool ProcessAlive(int pid) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* paren = strrchr(buf, ')');
    if (!paren || paren[1] != ' ') return false;
    char state = paren[2];
    return state != 'Z' && state != 'X';
}

}  // namespace winsim
