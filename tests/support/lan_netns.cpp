/*
 * Builds network namespaces by shelling out to `ip`, joins exactly two of them with a veth pair on
 * request, and runs programs inside them. Make fills names_ and subnet_, on which Name and Address
 * depend, and made_ lets Remove clear up even after a Make that failed halfway. Spawn and
 * LineReader fork without a shell and leave a pid that must be reaped through Kill or Ended, while
 * Run goes through a shell and waits. InNamespace moves the calling thread itself instead of a
 * child.
 */
#include "tests/support/lan_netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

bool LanNamespaces::Make(int joined, int alone, std::string* why) {
    if (geteuid() != 0) {
        *why = "network namespaces need root; not run";
        return false;
    }
    // The process id keeps names and subnets of parallel test programs apart: pid 12345 gives id
    // 2345 and subnet "10.214.96." (2345 % 250 + 1). Four digits also keep "bmv2345a" within the
    // 15 characters Linux allows an interface name.
    const int id = getpid() % 10000;
    subnet_ = "10.214." + std::to_string(id % 250 + 1) + ".";
    for (int i = 0; i < joined + alone; ++i) {
        std::string ns = "bmtest-" + std::to_string(id) + "-" + std::to_string(i);
        if (Sh("ip netns add " + ns + " 2>/dev/null") != 0) {
            *why = "network namespaces are not available here; not run";
            return false;
        }
        // Set with the first namespace, not at the end, so that Remove deletes what exists when a
        // later step fails.
        made_ = true;
        names_.push_back(ns);
        Sh("ip -n " + ns + " link set lo up");
    }
    if (joined == 2) {
        const std::string a = "bmv" + std::to_string(id) + "a", b = "bmv" + std::to_string(id) + "b";
        // Each end is created directly in its namespace, so neither appears among the machine's
        // own interfaces, and deleting the namespaces takes the pair with them.
        if (Sh("ip link add " + a + " netns " + names_[0] + " type veth peer name " + b + " netns " + names_[1]) != 0 ||
            Sh("ip -n " + names_[0] + " addr add " + Address(0) + "/24 dev " + a) != 0 ||
            Sh("ip -n " + names_[1] + " addr add " + Address(1) + "/24 dev " + b) != 0 ||
            Sh("ip -n " + names_[0] + " link set " + a + " up") != 0 ||
            Sh("ip -n " + names_[1] + " link set " + b + " up") != 0) {
            *why = "the veth pair cannot be made";
            return false;
        }
        // Both ends must see their carrier before anything is sent; an end
        // that came up before its peer may stay without one until set up again.
        bool carrier = false;
        for (int i = 0; i < 100 && !carrier; ++i) {
            // grep fails when NO-CARRIER is absent, so a nonzero status on both ends means the
            // link is up.
            carrier = Sh("ip -n " + names_[0] + " link show " + a + " | grep -q NO-CARRIER") != 0 &&
                      Sh("ip -n " + names_[1] + " link show " + b + " | grep -q NO-CARRIER") != 0;
            if (!carrier) {
                // Passes 9, 19, 29 and so on set both ends down and up again; the others just wait
                // a tenth of a second.
                if (i % 10 == 9) {
                    Sh("ip -n " + names_[1] + " link set " + b + " down; ip -n " + names_[1] + " link set " + b + " up");
                    Sh("ip -n " + names_[0] + " link set " + a + " down; ip -n " + names_[0] + " link set " + a + " up");
                }
                usleep(100000);
            }
        }
        if (!carrier) {
            *why = "the veth pair has no carrier";
            return false;
        }
    }
    return true;
}

void LanNamespaces::Remove() {
    if (!made_) return;
    for (const std::string& ns : names_) Sh("ip netns del " + ns + " 2>/dev/null");
    names_.clear();
    made_ = false;
}

// The result is system()'s raw wait status, not an exit code, so compare it with 0 only.
int LanNamespaces::Sh(const std::string& command) { return system(command.c_str()); }

// Inside single quotes the shell leaves everything but the quote itself alone. That one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string LanNamespaces::Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string LanNamespaces::Prefix(const std::string& ns, const std::map<std::string, std::string>& env) {
    std::string command = "ip netns exec " + ns + " env";
    for (const auto& [name, value] : env) command += " " + name + "=" + Quote(value);
    return command;
}

// Arguments go straight to execvp, so they must not be passed through Quote. A failed fork returns
// -1, which Kill ignores.
pid_t LanNamespaces::Spawn(const std::string& ns, const std::map<std::string, std::string>& env,
                           const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    for (const std::string& a : args) argv.push_back(a);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execvp("ip", pointers.data());
        // _exit keeps the forked child from running the test program's exit handlers; 127 is the
        // shell's own code for a command that was not found.
        _exit(127);
    }
    return pid;
}

// Reads until the output closes, with stderr mixed in. -1 means the shell could not be started or
// did not exit normally.
int LanNamespaces::Run(const std::string& ns, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args, std::string* output) {
    std::string command = Prefix(ns, env);
    for (const std::string& a : args) command += " " + Quote(a);
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buffer[4096];
    std::string out;
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void LanNamespaces::Kill(pid_t pid) {
    // kill() takes 0 as the whole process group and -1 as every process it may signal, so an unset
    // pid must stop here.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Does not block: waitpid gives 0 while the program runs. Once this returns true the pid is reaped
// and may be reused, so don't hand it to Kill afterwards.
bool LanNamespaces::Ended(pid_t pid, int* status) {
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) != pid) return false;
    if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return true;
}

LineReader::LineReader(const std::string& ns, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env"};
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    for (const std::string& a : args) argv.push_back(a);
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Only stdout goes into the pipe; stderr stays that of the test.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        execvp("ip", pointers.data());
        _exit(127);
    }
    // While the parent held the write end open, read() would never report the end of the output.
    close(fds[1]);
    fd_ = fds[0];
}

LineReader::~LineReader() {
    LanNamespaces::Kill(pid_);
    if (fd_ >= 0) close(fd_);
}

// One read may bring several lines or part of one, so the rest waits in buffer_: after "a\nb" the
// first call gives "a", and "b" stays until its line feed or the end arrives. The deadline starts
// anew with each chunk, and a timeout keeps the partial text.
bool LineReader::Next(std::string& line, int seconds) {
    line.clear();
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return true;
        }
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, seconds * 1000) <= 0) return false;
        char chunk[65536];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        // Last text without a line feed is still handed out once; the call after it returns false.
        if (n <= 0) {
            line = buffer_;
            buffer_.clear();
            return !line.empty();
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

// A network namespace belongs to a thread, hence thread-self and not self. The guard must be
// destroyed on the thread that made it, or another thread would be moved.
InNamespace::InNamespace(const std::string& ns) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // Without a descriptor for the way back the thread is not moved at all.
    entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

InNamespace::~InNamespace() {
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
}
