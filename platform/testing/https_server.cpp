#include "platform/testing/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/trust/libcrypto.h"

namespace winsim {

namespace {

struct KeyCert {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~KeyCert() {
        if (cert) X509_free(cert);
        if (key) EVP_PKEY_free(key);
    }
};

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `key`, signed by `issuerKey` (itself when no issuer is
// given), valid from `fromHours` to `toHours` around now.
bool MakeCert(KeyCert& out, const char* commonName, const KeyCert* issuer, bool authority, const char* altNames,
              long fromHours, long toHours) {
    static std::atomic<long> serial{1};
    out.key = NewKey();
    out.cert = X509_new();
    if (!out.key || !out.cert) return false;
    X509_set_version(out.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(out.cert), fromHours * 3600);
    X509_gmtime_adj(X509_getm_notAfter(out.cert), toHours * 3600);
    X509_set_pubkey(out.cert, out.key);
    X509_NAME* name = X509_get_subject_name(out.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509* issuerCert = issuer ? issuer->cert : out.cert;
    EVP_PKEY* issuerKey = issuer ? issuer->key : out.key;
    X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
    bool ok = AddExtension(out.cert, issuerCert, NID_subject_key_identifier, "hash");
    if (authority) {
        ok = ok && AddExtension(out.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && AddExtension(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && AddExtension(out.cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && AddExtension(out.cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        ok = ok && AddExtension(out.cert, issuerCert, NID_ext_key_usage, "serverAuth");
        ok = ok && AddExtension(out.cert, issuerCert, NID_subject_alt_name, altNames);
    }
    if (issuer) ok = ok && AddExtension(out.cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    return ok && X509_sign(out.cert, issuerKey, EVP_sha256()) > 0;
}

std::string PemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
}

SSL_CTX* ContextFor(const KeyCert& kc) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    if (SSL_CTX_use_certificate(ctx, kc.cert) != 1 || SSL_CTX_use_PrivateKey(ctx, kc.key) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

const char* ReasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

bool WriteAll(SSL* ssl, const char* data, size_t size) {
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<size_t>(size, 16384));
        const int n = SSL_write(ssl, data, chunk);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

struct TestHttpsServer::Impl {
    KeyCert authority, trusted, selfSigned, expired, wrongName;
    SSL_CTX* contexts[4] = {};
    ~Impl() {
        for (SSL_CTX* ctx : contexts)
            if (ctx) SSL_CTX_free(ctx);
    }
};

TestHttpsServer::TestHttpsServer() : impl_(std::make_unique<Impl>()) {}

TestHttpsServer::~TestHttpsServer() { Stop(); }

bool TestHttpsServer::Start(std::string* error) {
    auto fail = [&](const char* what) {
        if (error) *error = what;
        return false;
    };
    // A client that hangs up mid-body must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    const char* names = "IP:127.0.0.1,IP:::1,DNS:localhost";
    Impl& m = *impl_;
    if (!MakeCert(m.authority, "Test Authority of the Brackmoor tests", nullptr, true, nullptr, -1, 48) ||
        !MakeCert(m.trusted, "127.0.0.1", &m.authority, false, names, -1, 24) ||
        !MakeCert(m.selfSigned, "127.0.0.1", nullptr, false, names, -1, 24) ||
        !MakeCert(m.expired, "127.0.0.1", &m.authority, false, names, -48, -24) ||
        !MakeCert(m.wrongName, "lists.invalid", &m.authority, false, "DNS:lists.invalid", -1, 24))
        return fail("cannot make the test certificates");
    caPem_ = PemOf(m.authority.cert);
    const KeyCert* kinds[4] = {&m.trusted, &m.selfSigned, &m.expired, &m.wrongName};
    for (int i = 0; i < 4; ++i)
        if (!(m.contexts[i] = ContextFor(*kinds[i]))) return fail("cannot make the TLS contexts");

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close(listenFd_);
        listenFd_ = -1;
        return fail("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void TestHttpsServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
}

std::string TestHttpsServer::Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TestHttpsServer::Serve(const std::string& path, TestResponse response) {
    std::lock_guard<std::mutex> lock(mutex_);
    routes_[path] = std::move(response);
}

void TestHttpsServer::UseCertificate(TestCertificate certificate) {
    std::lock_guard<std::mutex> lock(mutex_);
    certificate_ = certificate;
}

size_t TestHttpsServer::Requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

bool TestHttpsServer::WaitForRequests(const std::string& path, size_t count, int seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
        auto it = counts_.find(path);
        return it != counts_.end() && it->second >= count;
    });
}

std::string TestHttpsServer::LastRequest(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lastRequest_.find(path);
    return it == lastRequest_.end() ? std::string() : it->second;
}

size_t TestHttpsServer::OpenConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openFds_.size();
}

bool TestHttpsServer::WaitForNoConnections(int seconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return openFds_.empty(); });
}

void TestHttpsServer::AcceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            close(fd);
            return;
        }
        openFds_.push_back(fd);
        threads_.emplace_back([this, fd] { HandleConnection(fd); });
    }
}

void TestHttpsServer::HandleConnection(int fd) {
    SSL_CTX* ctx;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ctx = impl_->contexts[static_cast<int>(certificate_)];
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Waits `ms` or until the server stops; false when it stops.
    auto pause = [this](int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
    };

    if (SSL_accept(ssl) == 1) {
        std::string request;
        char chunk[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            const int n = SSL_read(ssl, chunk, sizeof chunk);
            if (n <= 0) break;
            request.append(chunk, static_cast<size_t>(n));
        }
        const size_t end = request.find("\r\n\r\n");
        const size_t first = request.find(' ');
        const size_t second = first == std::string::npos ? first : request.find(' ', first + 1);
        if (end != std::string::npos && second != std::string::npos) {
            const std::string path = request.substr(first + 1, second - first - 1);
            TestResponse response;
            response.status = 404;
            response.body = "not found";
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = routes_.find(path);
                if (it != routes_.end()) response = it->second;
                ++counts_[path];
                lastRequest_[path] = request.substr(0, end + 4);
            }
            changed_.notify_all();

            using Kind = TestResponse::Kind;
            if (response.kind == Kind::Stall) {
                while (pause(1000)) {
                }
            } else {
                std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonOf(response.status) +
                                   "\r\n";
                if (response.kind != Kind::NoLength)
                    head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
                for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
                head += "Connection: close\r\n\r\n";
                bool ok = WriteAll(ssl, head.data(), head.size());
                if (ok && response.kind == Kind::Slow) {
                    const size_t piece = std::max<size_t>(response.piece, 1);
                    for (size_t at = 0; ok && at < response.body.size(); at += piece) {
                        ok = WriteAll(ssl, response.body.data() + at, std::min(piece, response.body.size() - at)) &&
                             pause(response.pauseMs);
                    }
                } else if (ok) {
                    const size_t size = response.kind == Kind::CutOff ? std::min(response.cutAt, response.body.size())
                                                                      : response.body.size();
                    ok = WriteAll(ssl, response.body.data(), size);
                }
                if (ok) SSL_shutdown(ssl);
            }
        }
    }
    SSL_free(ssl);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        close(fd);
    }
    changed_.notify_all();
}

}  // namespace winsim
