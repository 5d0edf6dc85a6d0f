// A small HTTPS server for tests, on 127.0.0.1 with a port the system picks.
// Its certificates come from a certificate authority made at start, which
// only a machine told to trust it (SetExtraTrustedRoots) accepts. Each path
// is served as the test asks: a status with a body, a slow body, a body cut
// off early, an answer that never comes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace winsim {

struct TestResponse {
    enum class Kind {
        Whole,     // status, Content-Length and the whole body
        Slow,      // status and Content-Length, then `piece` bytes every `pauseMs` ms
        CutOff,    // declares the whole body, sends `cutAt` bytes and closes
        NoLength,  // no Content-Length: the body ends when the connection closes
        Stall,     // reads the request and never answers
    };
    int status = 200;
    std::string body;
    Kind kind = Kind::Whole;
    size_t cutAt = 0;
    size_t piece = 1;
    int pauseMs = 50;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, e.g. Location
};

// Which certificate the server shows.
enum class TestCertificate {
    Trusted,     // issued by the test authority for 127.0.0.1, ::1 and localhost
    SelfSigned,  // the right names, but issued by nobody the machine trusts
    Expired,     // issued by the test authority, valid until yesterday
    WrongName,   // issued by the test authority for another host name
};

class TestHttpsServer {
public:
    TestHttpsServer();
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    // Makes the authority and the certificates and starts listening.
    bool Start(std::string* error = nullptr);
    // Ends every connection (slow and stalled ones too) and the listener.
    void Stop();

    uint16_t Port() const { return port_; }
    // "https://127.0.0.1:<port>"
    std::string Origin() const;
    // The authority's certificate (PEM), for SetExtraTrustedRoots.
    const std::string& AuthorityPem() const { return caPem_; }

    // Paths not given here answer 404.
    void Serve(const std::string& path, TestResponse response);
    void UseCertificate(TestCertificate certificate);

    // Requests read so far for the path (a request counts once its headers
    // were read, before the answer).
    size_t Requests(const std::string& path) const;
    // Waits (at most `seconds`) until the path has had `count` requests.
    bool WaitForRequests(const std::string& path, size_t count, int seconds = 60) const;
    // The request headers of the latest request for the path.
    std::string LastRequest(const std::string& path) const;
    // Connections still open (slow or stalled answers in progress).
    size_t OpenConnections() const;
    // Waits until no connection is open.
    bool WaitForNoConnections(int seconds = 60) const;

    struct Impl;

private:
    void AcceptLoop();
    void HandleConnection(int fd);

    std::unique_ptr<Impl> impl_;
    std::string caPem_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    bool stopping_ = false;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, TestResponse> routes_;
    std::map<std::string, size_t> counts_;
    std::map<std::string, std::string> lastRequest_;
    TestCertificate certificate_ = TestCertificate::Trusted;
    std::vector<int> openFds_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace winsim
