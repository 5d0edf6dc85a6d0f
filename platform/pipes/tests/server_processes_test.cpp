// One pipe name served by several processes of the machine, a serving
// process that dies without closing its instances, and several threads
// waiting in ConnectNamedPipe on one name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipes/sim_pipes.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

std::wstring PipePath(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

HANDLE Server(const std::wstring& name, DWORD maxInstances = PIPE_UNLIMITED_INSTANCES,
              DWORD openMode = PIPE_ACCESS_DUPLEX) {
    return CreateNamedPipeW(PipePath(name).c_str(), openMode, kMessageMode, maxInstances, 65536, 65536, 0, nullptr);
}

HANDLE Client(const std::wstring& name) {
    HANDLE h = CreateFileW(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (h != INVALID_HANDLE_VALUE) SetNamedPipeHandleState(h, &mode, nullptr, nullptr);
    return h;
}

bool Send(HANDLE h, const std::string& data) {
    DWORD written = 0;
    return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}

std::string Receive(HANDLE h) {
    char buffer[256];
    DWORD read = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &read, nullptr)) return "error " + std::to_string(GetLastError());
    return std::string(buffer, read);
}

// Another process of the machine (a fork) that makes `instances` instances of
// a name, answers one message on each with "child: <message>", and stays
// until told to go or killed. Its exit code names the step that failed.
class ChildServer {
public:
    ChildServer(const std::wstring& name, int instances, DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            std::vector<HANDLE> made;
            for (int i = 0; i < instances; ++i) {
                HANDLE h = Server(name, maxInstances);
                if (h == INVALID_HANDLE_VALUE) _exit(10 + i);
                made.push_back(h);
            }
            // A further instance may not claim to be the first.
            HANDLE first = Server(name, maxInstances, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
            if (first != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) _exit(20);
            std::vector<std::thread> answering;
            for (HANDLE h : made)
                answering.emplace_back([h] {
                    if (!ConnectNamedPipe(h, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
                    const std::string message = Receive(h);
                    Send(h, "child: " + message);
                });
            const char ready = 'r';
            if (write(up[1], &ready, 1) != 1) _exit(30);
            char go = 0;
            if (read(down[0], &go, 1) < 0) _exit(31);
            // The answering threads may still wait for clients: the process ends without them.
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        up_ = up[0];
        down_ = down[1];
        char ready = 0;
        ready_ = pid_ > 0 && read(up_, &ready, 1) == 1;
    }
    ~ChildServer() {
        if (pid_ > 0) Kill();
        if (up_ >= 0) close(up_);
        if (down_ >= 0) close(down_);
    }

    bool ready() const { return ready_; }
    DWORD pid() const { return static_cast<DWORD>(pid_); }
    // Dies at once, its instances left as they were.
    void Kill() {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }
    // Told to go: the exit code of the process.
    int Finish() {
        const char go = 'g';
        if (write(down_, &go, 1) != 1) return -1;
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    // Why it did not get ready.
    int Failure() {
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    pid_t pid_ = -1;
    int up_ = -1;
    int down_ = -1;
    bool ready_ = false;
    int status_ = 0;
};

class PipeServerProcesses : public winsim::MachineTest {};

// Clients reach the instances of both processes: the first server's while
// it has one listening, the other's then, and are told the pipe is busy once
// none listens anywhere.
TEST_F(PipeServerProcesses, ClientsReachEveryProcessThatServesTheName) {
    HANDLE mine = Server(L"Shared");
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    ChildServer child(L"Shared", 1);
    ASSERT_TRUE(child.ready()) << child.Failure();

    std::vector<HANDLE> clients;
    std::vector<ULONG> servedBy;
    for (int i = 0; i < 2; ++i) {
        HANDLE c = Client(L"shared");
        ASSERT_NE(c, INVALID_HANDLE_VALUE) << i;
        ULONG pid = 0;
        ASSERT_TRUE(GetNamedPipeServerProcessId(c, &pid));
        clients.push_back(c);
        servedBy.push_back(pid);
    }
    std::sort(servedBy.begin(), servedBy.end());
    std::vector<ULONG> both = {GetCurrentProcessId(), child.pid()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(servedBy, both);

    EXPECT_EQ(Client(L"Shared"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(WaitNamedPipeW(PipePath(L"Shared").c_str(), 20));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    // Each client talks to the process that took it.
    for (HANDLE c : clients) {
        ULONG pid = 0;
        GetNamedPipeServerProcessId(c, &pid);
        ASSERT_TRUE(Send(c, "hello"));
        if (pid == child.pid()) {
            EXPECT_EQ(Receive(c), "child: hello");
        } else {
            EXPECT_EQ(Receive(mine), "hello");
        }
    }
    for (HANDLE c : clients) CloseHandle(c);
    EXPECT_EQ(child.Finish(), 0);
    CloseHandle(mine);
    EXPECT_EQ(Client(L"Shared"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A limit of instances counts the instances of every process.
TEST_F(PipeServerProcesses, TheInstanceLimitCountsEveryProcess) {
    HANDLE first = Server(L"Limited", 3);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    {
        ChildServer child(L"Limited", 2, 3);
        ASSERT_TRUE(child.ready()) << child.Failure();
        EXPECT_EQ(Server(L"Limited", 3), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
        child.Kill();
    }
    // The dead process's instances no longer count.
    HANDLE second = Server(L"Limited", 3);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
    CloseHandle(first);
}

// A serving process that dies leaves nothing a client could take for a pipe:
// the name is gone, a waiting client is told so, and a new server may make
// the first instance again.
TEST_F(PipeServerProcesses, ANameWhoseServerDiedIsGone) {
    {
        ChildServer child(L"Crashed", 2);
        ASSERT_TRUE(child.ready()) << child.Failure();
        HANDLE reached = Client(L"Crashed");
        ASSERT_NE(reached, INVALID_HANDLE_VALUE);
        child.Kill();
        EXPECT_EQ(Receive(reached), "error " + std::to_string(ERROR_BROKEN_PIPE));
        CloseHandle(reached);
    }
    EXPECT_EQ(Client(L"Crashed"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(WaitNamedPipeW(PipePath(L"Crashed").c_str(), 1000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HANDLE server = Server(L"Crashed", PIPE_UNLIMITED_INSTANCES, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Client(L"Crashed");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeServerProcessId(client, &pid));
    EXPECT_EQ(pid, GetCurrentProcessId());
    CloseHandle(client);
    CloseHandle(server);
}

// A client that finds every instance of both processes busy waits, and the
// wait ends once one of them listens again.
TEST_F(PipeServerProcesses, AWaitEndsWhenAnyInstanceListensAgain) {
    HANDLE mine = Server(L"Turns");
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    HANDLE holder = Client(L"Turns");  // takes this process's only instance
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ChildServer child(L"Turns", 1);
    ASSERT_TRUE(child.ready()) << child.Failure();
    HANDLE second = Client(L"Turns");  // the child's
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Client(L"Turns"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    std::atomic<bool> waited{false};
    std::thread waiter([&] { waited = WaitNamedPipeW(PipePath(L"Turns").c_str(), 20000) != FALSE; });
    // This process's instance listens again once its client is disconnected.
    CloseHandle(holder);
    ASSERT_TRUE(ConnectNamedPipe(mine, nullptr) || GetLastError() == ERROR_NO_DATA);
    ASSERT_TRUE(DisconnectNamedPipe(mine));
    std::thread listen([&] { ConnectNamedPipe(mine, nullptr); });
    waiter.join();
    EXPECT_TRUE(waited);
    HANDLE third = Client(L"Turns");
    ASSERT_NE(third, INVALID_HANDLE_VALUE);
    listen.join();
    CloseHandle(third);
    CloseHandle(second);
    EXPECT_EQ(child.Finish(), 0);
    CloseHandle(mine);
}

// Threads waiting in ConnectNamedPipe on instances of one name each get one
// client, and an instance nobody waits on still takes one.
TEST_F(PipeServerProcesses, WaitingThreadsEachTakeOneClient) {
    const int kWaiting = 3;
    std::vector<HANDLE> servers;
    for (int i = 0; i <= kWaiting; ++i) servers.push_back(Server(L"Threads"));
    for (HANDLE s : servers) ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::atomic<int> connected{0};
    std::vector<std::thread> waiting;
    for (int i = 0; i < kWaiting; ++i)
        waiting.emplace_back([&, i] {
            // A client may come before the call: connected all the same.
            if (ConnectNamedPipe(servers[i], nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) ++connected;
        });
    Sleep(50);  // mostly already waiting; the result is the same either way
    std::vector<HANDLE> clients;
    for (int i = 0; i <= kWaiting; ++i) {
        clients.push_back(Client(L"Threads"));
        EXPECT_NE(clients.back(), INVALID_HANDLE_VALUE) << i;
    }
    EXPECT_EQ(Client(L"Threads"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    for (std::thread& t : waiting) t.join();
    EXPECT_EQ(connected, kWaiting);
    EXPECT_FALSE(ConnectNamedPipe(servers[kWaiting], nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    for (HANDLE c : clients) CloseHandle(c);
    for (HANDLE s : servers) CloseHandle(s);
}

// A client that takes the instance of a server that has just died is not
// left holding it: its open fails as for a name nobody serves, and what it
// took counts nowhere once another process serves the name.
TEST_F(PipeServerProcesses, AnInstanceTakenFromADeadServerIsNotKept) {
    {
        ChildServer child(L"Taken", 3);
        ASSERT_TRUE(child.ready()) << child.Failure();
        HANDLE reached = Client(L"Taken");  // the client now knows the child's instances
        ASSERT_NE(reached, INVALID_HANDLE_VALUE);
        child.Kill();
        CloseHandle(reached);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Client(L"Taken"), INVALID_HANDLE_VALUE) << i;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << i;
    }
    HANDLE server = Server(L"Taken", 1);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Client(L"Taken");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Client(L"Taken"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
    ASSERT_TRUE(Send(client, "ping"));
    EXPECT_EQ(Receive(server), "ping");
    CloseHandle(client);
    CloseHandle(server);
}

// A client killed after it took the only listening instance and before it
// connected holds the instance only until the server notices that its
// process has gone, whether or not that process was reaped yet: then the
// next client gets the instance, and only that one.
TEST_F(PipeServerProcesses, AnInstanceTakenByAClientThatDiedIsGivenBack) {
    for (const bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "zombie");
        HANDLE server = Server(L"Abandoned");
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        int gone[2];
        ASSERT_EQ(pipe(gone), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(gone[0]);
            winsim::pipes::DieAfterTakingInstance(42);
            Client(L"Abandoned");
            _exit(1);  // the open returned: the client was not killed on its way
        }
        ASSERT_GT(child, 0);
        close(gone[1]);
        char none;
        EXPECT_EQ(read(gone[0], &none, 1), 0);  // the child has ended
        close(gone[0]);
        int status = 0;
        auto reap = [&] {
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 42);
        };
        if (reaped) reap();

        HANDLE client = INVALID_HANDLE_VALUE;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((client = Client(L"Abandoned")) == INVALID_HANDLE_VALUE &&
               std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
            WaitNamedPipeW(PipePath(L"Abandoned").c_str(), 100);
        }
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Client(L"Abandoned"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
        ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED);
        ASSERT_TRUE(Send(client, "ping"));
        EXPECT_EQ(Receive(server), "ping");
        if (!reaped) reap();
        CloseHandle(client);
        CloseHandle(server);
    }
}

// Clients that race for one listening instance: exactly one gets it, the
// other is told the pipe is busy, whether the instance is this process's or
// another's.
TEST_F(PipeServerProcesses, ClientsRacingForTheLastInstanceGetItOnce) {
    auto race = [](const std::wstring& name) {
        std::atomic<int> ready{0};
        HANDLE opened[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
        DWORD errors[2] = {0, 0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 2; ++i)
            clients.emplace_back([&, i] {
                ++ready;
                while (ready < 2) {
                }
                opened[i] = Client(name);
                errors[i] = GetLastError();
            });
        for (std::thread& t : clients) t.join();
        const int won = (opened[0] != INVALID_HANDLE_VALUE) + (opened[1] != INVALID_HANDLE_VALUE);
        EXPECT_EQ(won, 1);
        for (int i = 0; i < 2; ++i) {
            if (opened[i] != INVALID_HANDLE_VALUE)
                CloseHandle(opened[i]);
            else
                EXPECT_EQ(errors[i], static_cast<DWORD>(ERROR_PIPE_BUSY));
        }
    };
    for (int round = 0; round < 20; ++round) {
        HANDLE server = Server(L"Race");
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        race(L"Race");
        CloseHandle(server);
    }
    ChildServer child(L"RaceThere", 20);
    ASSERT_TRUE(child.ready()) << child.Failure();
    std::vector<HANDLE> taken;  // all of the child's instances but one
    for (int i = 0; i < 19; ++i) {
        taken.push_back(Client(L"RaceThere"));
        EXPECT_NE(taken.back(), INVALID_HANDLE_VALUE) << i;
    }
    race(L"RaceThere");
    for (HANDLE h : taken) CloseHandle(h);
}

// An instance that goes while a client it had been promised to is on its
// way leaves that client a broken pipe, and the next instance is not offered
// twice.
TEST_F(PipeServerProcesses, AnInstanceClosedUnderItsClientIsNotOfferedTwice) {
    HANDLE busy = Server(L"Promised");
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    HANDLE holder = Client(L"Promised");  // keeps the name served
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    ASSERT_FALSE(ConnectNamedPipe(busy, nullptr));
    HANDLE listening = Server(L"Promised");
    ASSERT_NE(listening, INVALID_HANDLE_VALUE);
    HANDLE orphan = Client(L"Promised");
    ASSERT_NE(orphan, INVALID_HANDLE_VALUE);
    CloseHandle(listening);
    EXPECT_EQ(Receive(orphan), "error " + std::to_string(ERROR_BROKEN_PIPE));
    CloseHandle(orphan);

    HANDLE next = Server(L"Promised");
    ASSERT_NE(next, INVALID_HANDLE_VALUE);
    HANDLE client = Client(L"Promised");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Client(L"Promised"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    CloseHandle(client);
    CloseHandle(next);
    CloseHandle(holder);
    CloseHandle(busy);
}

// Threads that serve one name in turns, as the service's pipe server does
// (wait for a client, answer its request, disconnect, wait again), and
// clients of another process that come several at a time: every request is
// answered once, on its own connection, and no client is left waiting.
// Threads woken for the same client race for it, and a thread that takes
// two hands the second to another waiting thread.
TEST_F(PipeServerProcesses, ServingThreadsAnswerEveryClientOfABusyName) {
    constexpr int kThreads = 3, kClients = 4, kRounds = 100;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t clients = fork();
    if (clients == 0) {
        close(go[1]);
        alarm(60);  // a client left waiting fails the test rather than hang it
        char start = 0;
        if (read(go[0], &start, 1) != 1) _exit(100);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kClients; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    HANDLE c = INVALID_HANDLE_VALUE;
                    while ((c = Client(L"Busy")) == INVALID_HANDLE_VALUE) {
                        if (GetLastError() != ERROR_PIPE_BUSY) {
                            ++wrong;
                            return;
                        }
                        WaitNamedPipeW(PipePath(L"Busy").c_str(), 1000);
                    }
                    const std::string request = std::to_string(t) + "/" + std::to_string(round);
                    if (!Send(c, request) || Receive(c) != "answer " + request) ++wrong;
                    CloseHandle(c);
                }
            });
        for (std::thread& t : threads) t.join();
        _exit(wrong.load() > 99 ? 99 : wrong.load());
    }
    close(go[0]);
    ASSERT_GT(clients, 0);

    std::vector<HANDLE> instances;
    for (int i = 0; i < kThreads; ++i) instances.push_back(Server(L"Busy"));
    for (HANDLE h : instances) ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, ended{0};
    std::vector<std::thread> serving;
    for (HANDLE h : instances)
        serving.emplace_back([&, h] {
            while (!stop) {
                if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                    const std::string request = Receive(h);
                    if (request.rfind("error ", 0) != 0 && Send(h, "answer " + request)) {
                        ++answered;
                        FlushFileBuffers(h);
                    }
                }
                DisconnectNamedPipe(h);
            }
            ++ended;
        });
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(clients, &status, 0), clients);
    close(go[1]);
    // A knock wakes one serving thread, which then sees the stop; a thread
    // that no knock wakes is stuck, and is cancelled so that the test ends.
    stop = true;
    for (int knocks = 0; ended < kThreads && knocks < 2000; ++knocks) {
        HANDLE knock = Client(L"Busy");
        if (knock != INVALID_HANDLE_VALUE) CloseHandle(knock);
        Sleep(1);
    }
    EXPECT_EQ(ended, kThreads) << "serving threads that no client woke";
    while (ended < kThreads) {
        for (HANDLE h : instances) CancelIoEx(h, nullptr);
        Sleep(1);
    }
    for (std::thread& t : serving) t.join();
    for (HANDLE h : instances) CloseHandle(h);
    ASSERT_TRUE(WIFEXITED(status)) << "the clients were killed, one left waiting";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "requests without their answer";
    EXPECT_EQ(answered, kClients * kRounds);
}

}  // namespace
