// Computers of a test's own local network: network namespaces joined by a
// veth pair with a 10.x/24 subnet, made and removed by the test (root
// only). Programs run inside them with `ip netns exec`, so no datagram of a
// test reaches the machine's real networks. Also the module program's runs
// and chat-pipe clients inside a namespace.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class LanNamespaces {
public:
    // Makes `count` namespaces (1 or 2 joined by a veth pair; a further one
    // has only loopback). False with the reason when they cannot be made.
    bool Make(int joined, int alone, std::string* why);
    void Remove();
    ~LanNamespaces() { Remove(); }

    const std::string& Name(size_t i) const { return names_[i]; }
    // The i-th joined namespace's address, "10.x.y.(i+1)".
    std::string Address(size_t i) const { return subnet_ + std::to_string(i + 1); }
    std::string Subnet() const { return subnet_; }

    // The command prefix that runs a program in namespace `ns` with the
    // environment given.
    static std::string Prefix(const std::string& ns, const std::map<std::string, std::string>& env);
    // Starts a program in the background; its pid (the program itself, as
    // `ip netns exec` executes it in place).
    static pid_t Spawn(const std::string& ns, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args);
    // Runs a program to its end: its exit status and its output.
    static int Run(const std::string& ns, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& args, std::string* output = nullptr);
    // Ends a spawned program (SIGKILL) and reaps it.
    static void Kill(pid_t pid);
    // Whether a spawned program has ended (reaping it), with its status.
    static bool Ended(pid_t pid, int* status = nullptr);
    static std::string Quote(const std::string& text);

private:
    static int Sh(const std::string& command);
    std::vector<std::string> names_;
    std::string subnet_;
    bool made_ = false;
};

// The calling thread, and the threads it starts while the guard lives, in
// namespace `ns` (so that a test's own App reaches the programs there); back
// in the thread's namespace of before when the guard goes.
class InNamespace {
public:
    explicit InNamespace(const std::string& ns);
    ~InNamespace();
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool Entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

// A program started in a namespace whose output is read line by line; it is
// killed when the reader goes.
class LineReader {
public:
    LineReader(const std::string& ns, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& args);
    ~LineReader();
    // The next line without its line feed; false at the end or when none
    // came within the (generous) deadline.
    bool Next(std::string& line, int seconds = 60);

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
};
