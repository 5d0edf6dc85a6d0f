#include "platform/testing/unix_echo.h"

#include <poll.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace winsim {
namespace {

socklen_t Address(const std::string& name, sockaddr_un& address) {
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool RecvAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Messages carry a 32-bit length in front, as the pipes' frames do.
bool SendMessage(int fd, const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    return SendAll(fd, &length, sizeof length) && SendAll(fd, text.data(), text.size());
}

bool RecvMessage(int fd, std::string& text) {
    uint32_t length = 0;
    if (!RecvAll(fd, &length, sizeof length)) return false;
    text.resize(length);
    return RecvAll(fd, text.data(), length);
}

}  // namespace

UnixEcho::UnixEcho(std::string reply, std::string name, bool awaitClose)
    : reply_(std::move(reply)), name_(std::move(name)), awaitClose_(awaitClose) {
    if (name_.empty()) name_ = "winsim-bench-echo-" + std::to_string(getpid());
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    socklen_t length = Address(name_, address);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd_, SOMAXCONN) != 0) {
        if (listenFd_ >= 0) close(listenFd_);
        listenFd_ = -1;
        return;
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = new std::thread([this] { Serve(); });
}

UnixEcho::~UnixEcho() {
    if (thread_) {
        uint64_t one = 1;
        if (write(stopFd_, &one, sizeof one) < 0) {
            // The thread then ends with the process.
        }
        auto* t = static_cast<std::thread*>(thread_);
        t->join();
        delete t;
    }
    if (stopFd_ >= 0) close(stopFd_);
    if (listenFd_ >= 0) close(listenFd_);
}

void UnixEcho::Serve() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string request;
        if (RecvMessage(fd, request) && SendMessage(fd, reply_) && awaitClose_) {
            char rest[64];
            while (recv(fd, rest, sizeof rest, 0) > 0) {
            }
        }
        close(fd);
    }
}

bool UnixEcho::RoundTripTo(const std::string& name, const std::string& request, std::string& reply) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address;
    socklen_t length = Address(name, address);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && SendMessage(fd, request) &&
              RecvMessage(fd, reply);
    close(fd);
    return ok;
}

}  // namespace winsim
