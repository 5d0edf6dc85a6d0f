// A plain Unix-domain-socket echo for benchmarks to set beside the named
// pipes: the same round trip with nothing of the simulated machine in it.
// Benchmarks only; the system's code never includes this.
#pragma once

#include <string>

namespace winsim {

class UnixEcho {
public:
    // Answers every connection's one request with `reply` and closes it,
    // on an abstract socket of this name (one of the process's own when empty).
    // With `awaitClose` it closes only once the client has closed its end,
    // as a pipe's server that waits for a next request does.
    explicit UnixEcho(std::string reply, std::string name = "", bool awaitClose = false);
    ~UnixEcho();
    UnixEcho(const UnixEcho&) = delete;
    UnixEcho& operator=(const UnixEcho&) = delete;
    bool ok() const { return listenFd_ >= 0; }

    const std::string& Name() const { return name_; }

    // One connection: sends `request`, reads the whole reply. False on failure.
    bool RoundTrip(const std::string& request, std::string& reply) const { return RoundTripTo(name_, request, reply); }
    // The same with the echo of that name, served by any process.
    static bool RoundTripTo(const std::string& name, const std::string& request, std::string& reply);

private:
    void Serve();
    std::string reply_;
    std::string name_;
    bool awaitClose_ = false;
    int listenFd_ = -1;
    int stopFd_ = -1;
    void* thread_ = nullptr;
};

}  // namespace winsim
