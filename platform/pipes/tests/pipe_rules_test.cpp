// Rules of Windows' named pipes that a server or client can get wrong without
// noticing: the default descriptor, what later instances must match, read
// modes, what a disconnect throws away and what a cancelled read keeps.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/in_child.h"
#include "platform/testing/machine_fixture.h"
#include "platform/testing/other_program.h"
#include "platform/win.h"

namespace {

using winsim::testing::OtherProgram;

constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

std::wstring PipePath(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

HANDLE Server(const std::wstring& name, DWORD pipeMode = kMessageMode, DWORD maxInstances = PIPE_UNLIMITED_INSTANCES,
              DWORD timeOut = 0, SECURITY_ATTRIBUTES* sa = nullptr) {
    return CreateNamedPipeW(PipePath(name).c_str(), PIPE_ACCESS_DUPLEX, pipeMode, maxInstances, 65536, 65536, timeOut,
                            sa);
}

bool Send(HANDLE h, const std::string& data) {
    DWORD written = 0;
    return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}

struct ReadResult {
    bool ok;
    DWORD error;
    std::string data;
};

ReadResult Receive(HANDLE h, DWORD size) {
    std::string buffer(size, '\0');
    DWORD read = 0;
    BOOL ok = ReadFile(h, buffer.data(), size, &read, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    buffer.resize(read);
    return {ok != FALSE, error, buffer};
}

// What `winsim open` prints when run as `identity` against a pipe.
std::string OpenAs(const std::string& identity, const std::wstring& name, const char* access) {
    OtherProgram client({"open", winsim::Narrow(PipePath(name)), "--access", access},
                        {"WINSIM_IDENTITY=" + identity});
    return client.Line();
}

class PipeRules : public winsim::MachineTest {};

// Without a descriptor a pipe gets Windows' default: full control to
// LocalSystem, administrators and its creator, read to Everyone and
// anonymous. A standard user's client that asks to write is refused.
TEST_F(PipeRules, APipeWithoutADescriptorGetsWindowsDefault) {
    struct Case {
        const char* identity;
        const char* access;
        const char* result;
    } cases[] = {
        {"user:bob", "read,write", "error 5"},
        {"user:bob", "read", "ok"},
        {"system", "read,write", "ok"},
        {"admin", "read,write", "ok"},
    };
    for (const Case& c : cases) {
        HANDLE server = Server(L"Default");
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        EXPECT_EQ(OpenAs(c.identity, L"Default", c.access), c.result) << c.identity << " " << c.access;
        CloseHandle(server);
    }
}

// A further instance needs FILE_CREATE_PIPE_INSTANCE under the first one's
// descriptor, and is bound by it whatever descriptor it was given.
TEST_F(PipeRules, FurtherInstancesShareTheFirstOnesDescriptor) {
    HANDLE first = Server(L"Shared");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    winsim::Identity bob = winsim::UserIdentity(L"bob");
    winsim::SetIdentityForTesting(&bob);
    EXPECT_EQ(Server(L"Shared"), INVALID_HANDLE_VALUE);  // read access only: no new instance
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    winsim::SetIdentityForTesting(nullptr);

    // The administrator may; the descriptor it gives (everyone: everything) is not used.
    PSECURITY_DESCRIPTOR open = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;GA;;;WD)", SDDL_REVISION_1, &open, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof sa, open, FALSE};
    HANDLE second = Server(L"Shared", kMessageMode, PIPE_UNLIMITED_INSTANCES, 0, &sa);
    LocalFree(open);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // Keep the first instance busy so that the next client can only reach the second.
    HANDLE mine = CreateFileW(PipePath(L"Shared").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenAs("user:bob", L"Shared", "read,write"), "error 5");
    EXPECT_EQ(OpenAs("user:bob", L"Shared", "read"), "ok");
    for (HANDLE h : {mine, second, first}) CloseHandle(h);
}

// The type, instance limit and time-out of the first instance hold for all.
// A client's process asks the pipe's descriptor once for the same identity
// and access, and again whenever what it acts as changes: an answer kept
// from before never lets a user in whom the descriptor refuses.
TEST_F(PipeRules, AClientsAccessIsCheckedAgainWhenItsIdentityChanges) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", SDDL_REVISION_1,
                                                                     &sd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    std::vector<HANDLE> instances;
    for (int i = 0; i < 8; ++i) instances.push_back(Server(L"Guarded", kMessageMode, PIPE_UNLIMITED_INSTANCES, 0, &sa));
    LocalFree(sd);
    for (HANDLE h : instances) ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Another process than the server's, as the user interface is.
    const int code = winsim::InChild([] {
        auto open = [] {
            HANDLE h = CreateFileW(PipePath(L"Guarded").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            return error;
        };
        const winsim::Identity bob = winsim::UserIdentity(L"bob");
        const DWORD steps[] = {open(), open(), (winsim::SetIdentityForTesting(&bob), open()),
                               (winsim::SetIdentityForTesting(nullptr), open())};
        const DWORD expected[] = {0, 0, ERROR_ACCESS_DENIED, 0};
        for (int i = 0; i < 4; ++i)
            if (steps[i] != expected[i]) return 10 + i;
        return 0;
    });
    EXPECT_EQ(code, 0);
    for (HANDLE h : instances) CloseHandle(h);
}

TEST_F(PipeRules, LaterInstancesMustMatchTheFirst) {
    HANDLE first = Server(L"Fixed", kMessageMode, 4, 1000);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    struct Case {
        DWORD pipeMode, maxInstances, timeOut;
        bool created;
    } cases[] = {
        {kMessageMode, 4, 1000, true},
        {PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 4, 1000, false},
        {kMessageMode, 5, 1000, false},
        {kMessageMode, PIPE_UNLIMITED_INSTANCES, 1000, false},
        {kMessageMode, 4, 0, false},
        {PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE, 4, 1000, true},  // the read mode is each instance's own
    };
    for (const Case& c : cases) {
        HANDLE h = Server(L"Fixed", c.pipeMode, c.maxInstances, c.timeOut);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.created) << c.pipeMode << " " << c.maxInstances << " " << c.timeOut;
        if (h == INVALID_HANDLE_VALUE) EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        else CloseHandle(h);
    }
    CloseHandle(first);
}

// A client starts in byte read mode: queued messages run together until it
// asks for message read mode.
TEST_F(PipeRules, ClientsReadBytesUntilTheyAskForMessages) {
    HANDLE server = Server(L"Modes");
    HANDLE client = CreateFileW(PipePath(L"Modes").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Send(server, "{\"a\":1}"));
    ASSERT_TRUE(Send(server, "{\"b\":2}"));
    ReadResult r = Receive(client, 100);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, "{\"a\":1}{\"b\":2}");

    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    ASSERT_TRUE(Send(server, "{\"c\":3}"));
    ASSERT_TRUE(Send(server, "{\"d\":4}"));
    EXPECT_EQ(Receive(client, 100).data, "{\"c\":3}");
    EXPECT_EQ(Receive(client, 100).data, "{\"d\":4}");
    CloseHandle(client);
    CloseHandle(server);
}

// DisconnectNamedPipe throws away what the client has not read; a server
// that flushes first loses nothing.
TEST_F(PipeRules, DisconnectDiscardsWhatTheClientHasNotRead) {
    struct Case {
        bool flushFirst;
    } cases[] = {{false}, {true}};
    for (const Case& c : cases) {
        HANDLE server = Server(L"Discard");
        HANDLE client = CreateFileW(PipePath(L"Discard").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        DWORD mode = PIPE_READMODE_MESSAGE;
        ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
        ASSERT_TRUE(Send(server, "reply"));
        std::string got;
        std::thread reader;
        if (c.flushFirst) {
            reader = std::thread([&] { got = Receive(client, 100).data; });
            EXPECT_TRUE(FlushFileBuffers(server));
            reader.join();
        }
        ASSERT_TRUE(DisconnectNamedPipe(server));
        ReadResult r = Receive(client, 100);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED)) << c.flushFirst;
        EXPECT_EQ(got, c.flushFirst ? "reply" : "") << c.flushFirst;
        CloseHandle(client);
        CloseHandle(server);
    }
}

// More unread than one receive of the client takes is thrown away as whole,
// and the client's first read after the disconnect says so.
TEST_F(PipeRules, DisconnectDiscardsEverythingUnreadHoweverMuch) {
    HANDLE server = Server(L"DiscardMuch");
    HANDLE client =
        CreateFileW(PipePath(L"DiscardMuch").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Send(server, std::string(24 * 1024, static_cast<char>('a' + i))));
    ASSERT_TRUE(DisconnectNamedPipe(server));
    ReadResult r = Receive(client, 100 * 1024);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_EQ(r.data, "");
    CloseHandle(client);
    CloseHandle(server);
}

// A server that flushes its reply before it disconnects, as the service
// does, loses none of it to a client that reads it in parts.
TEST_F(PipeRules, AFlushedReplyReadInPartsSurvivesTheDisconnect) {
    HANDLE server = Server(L"Parts");
    HANDLE client =
        CreateFileW(PipePath(L"Parts").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    std::string reply;
    for (size_t i = 0; i < 100 * 1024; ++i) reply += static_cast<char>('a' + i % 23);
    std::thread serving([&] {
        EXPECT_TRUE(Send(server, reply));
        EXPECT_TRUE(FlushFileBuffers(server));
        EXPECT_TRUE(DisconnectNamedPipe(server));
    });
    std::string got;
    for (;;) {
        ReadResult r = Receive(client, 7000);
        got += r.data;
        if (r.ok) break;
        ASSERT_EQ(r.error, static_cast<DWORD>(ERROR_MORE_DATA)) << got.size();
    }
    serving.join();
    EXPECT_TRUE(got == reply) << got.size();
    ReadResult after = Receive(client, 100);
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseHandle(client);
    CloseHandle(server);
}

// A read cancelled while a large message is still arriving takes nothing:
// the next read gets the whole message, not its rest as a message.
TEST_F(PipeRules, ACancelledReadKeepsTheMessageWhole) {
    const size_t kSize = 4 * 1024 * 1024;
    HANDLE server = Server(L"Big");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    OtherProgram writer({"open", winsim::Narrow(PipePath(L"Big")), "--access", "read,write", "--send-bytes",
                         std::to_string(kSize), "--hold"});
    ASSERT_EQ(writer.Line(), "ok");
    // It waits inside its one write once the pipe is full; stopped there,
    // its message stays half sent.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto state = [&] {
        FILE* f = fopen(("/proc/" + std::to_string(writer.Pid()) + "/stat").c_str(), "r");
        char buf[512] = {};
        if (f) {
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            buf[n] = 0;
            fclose(f);
        }
        const char* p = strrchr(buf, ')');
        return p && p[1] ? p[2] : '?';
    };
    while (state() != 'S' && std::chrono::steady_clock::now() < deadline) Sleep(5);
    ASSERT_EQ(state(), 'S');
    kill(writer.Pid(), SIGSTOP);

    std::atomic<bool> done{false};
    ReadResult first{};
    std::thread reader([&] {
        first = Receive(server, static_cast<DWORD>(kSize));
        done = true;
    });
    while (!done && !CancelIoEx(server, nullptr) && std::chrono::steady_clock::now() < deadline) Sleep(5);
    reader.join();
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(first.data.empty());

    kill(writer.Pid(), SIGCONT);
    ReadResult whole = Receive(server, static_cast<DWORD>(kSize));
    EXPECT_TRUE(whole.ok);
    ASSERT_EQ(whole.data.size(), kSize);
    bool same = true;
    for (size_t i = 0; i < kSize && same; ++i) same = whole.data[i] == static_cast<char>(i * 7 % 251);
    EXPECT_TRUE(same);
    EXPECT_EQ(writer.Line(), "sent");
    CloseHandle(server);
}

}  // namespace
