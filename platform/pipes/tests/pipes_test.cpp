/*
 * Exercises the Windows named pipe calls from both ends: message boundaries, instance limits,
 * waiting, cancelling, access and what each side learns when the other leaves. Small helpers
 * create a server instance, open a client, send one message and receive with a chosen buffer size,
 * so a test reads as a sequence of calls with the error expected after each. A new instance
 * listens as soon as it is created, so most tests open the client without calling ConnectNamedPipe
 * first. To reuse an instance, the server must disconnect it and connect again. Threads, and in
 * one test a forked child, supply the other end where a call blocks.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

// The read mode given here applies to the server's end only; a client has to choose its own, as
// MessageClient does.
constexpr DWORD kMessageMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

std::wstring PipePath(const std::wstring& name) { return L"\\\\.\\pipe\\" + name; }

HANDLE Server(const std::wstring& name, DWORD openMode = PIPE_ACCESS_DUPLEX, DWORD pipeMode = kMessageMode,
              DWORD maxInstances = PIPE_UNLIMITED_INSTANCES) {
    return CreateNamedPipeW(PipePath(name).c_str(), openMode, pipeMode, maxInstances, 65536, 65536, 0, nullptr);
}

// OPEN_EXISTING fits a pipe because only a server creates the name. On failure the caller gets
// INVALID_HANDLE_VALUE, with the reason still in GetLastError.
HANDLE Client(const std::wstring& name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(PipePath(name).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// An opened client starts in byte read mode, so this switches it to message mode before anything
// is read. An open that failed is passed through untouched, for the caller to check.
HANDLE MessageClient(const std::wstring& name) {
    HANDLE h = Client(name);
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (h != INVALID_HANDLE_VALUE) {
        EXPECT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr));
    }
    return h;
}

bool Send(HANDLE h, const std::string& data) {
    DWORD written = 0;
    // One call is one message, so a short write counts as failure too. An empty string is still
    // sent, as a message of zero bytes.
    return WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) && written == data.size();
}

// The fields are not exclusive: a read that stops inside a message has ok false, error
// ERROR_MORE_DATA and the first part of the message in data.
struct ReadResult {
    bool ok;
    DWORD error;
    std::string data;
};

ReadResult Receive(HANDLE h, DWORD size) {
    std::string buffer(size, '\0');
    DWORD read = 0;
    SetLastError(0);
    BOOL ok = ReadFile(h, buffer.data(), size, &read, nullptr);
    DWORD error = ok ? 0 : GetLastError();
    // Cuts the buffer to the bytes that arrived, on failure as well, which keeps the part
    // delivered with ERROR_MORE_DATA. Reading 4 bytes of "0123456789" returns "0123" and not an
    // error with empty data.
    buffer.resize(read);
    return {ok != FALSE, error, buffer};
}

// Fills a string with bytes that depend on position and seed, so lost, moved or swapped data shows
// up in a comparison. With seed 'a' (97) the bytes run 97, 104, 111 and so on; at index 36, 252 %
// 251 is 1, giving 98. The sequence repeats after 251 bytes, which does not line up with
// power-of-two block sizes.
std::string Pattern(size_t size, char seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 % 251);
    return s;
}

class Pipes : public winsim::MachineTest {};

TEST_F(Pipes, EveryWriteArrivesAsOneWholeMessageInBothDirections) {
    // The zeros at both ends check that an empty write is a message of its own. 70000 and 300000
    // exceed the 65536 bytes that Server asks for as buffer size.
    const std::vector<size_t> sizes = {0, 1, 5, 16384, 70000, 300000, 0};
    HANDLE server = Server(L"Boundaries");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = MessageClient(L"Boundaries");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_FALSE(ConnectNamedPipe(server, nullptr));
    // The client opened the pipe before this call, so ConnectNamedPipe returns FALSE with an error
    // that means the connection already exists. Servers have to treat this as success.
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

    // The second pass swaps the ends, so the server's read mode is tested as well as the client's.
    for (auto [from, to] : {std::pair{server, client}, std::pair{client, server}}) {
        // Large messages outgrow the socket buffers: the writer waits for the reader.
        std::thread writer([&, from = from] {
            // The seed moves with the index, from 'a' for message 0 to 'g' for message 6, so a
            // message delivered in the wrong order differs in content as well as in size.
            for (size_t i = 0; i < sizes.size(); ++i) EXPECT_TRUE(Send(from, Pattern(sizes[i], 'a' + i)));
        });
        // Only EXPECT is used until the join. An ASSERT would return from the test with the thread
        // still joinable, and destroying such a std::thread ends the process.
        for (size_t i = 0; i < sizes.size(); ++i) {
            // The buffer is larger than the largest message, so each read must finish exactly one
            // message.
            ReadResult r = Receive(to, 400000);
            EXPECT_TRUE(r.ok) << "message " << i << " error " << r.error;
            EXPECT_EQ(r.data.size(), sizes[i]);
            EXPECT_TRUE(r.data == Pattern(sizes[i], 'a' + i)) << "message " << i;
        }
        writer.join();
    }
    CloseHandle(client);
    CloseHandle(server);
}

// Queues the same three messages for each case, then reads them with the buffer sizes listed in
// the steps. In message mode, reads of 4 bytes split the ten-byte message 4, 4 and 2, and only the
// last one succeeds. The zero-byte read that follows fails without consuming anything, so the next
// step still gets "ab" whole.
TEST_F(Pipes, ShortBuffersTakeAMessageInPieces) {
    struct Step {
        DWORD buffer;
        bool ok;
        DWORD error;
        const char* data;
    };
    struct Case {
        bool messageMode;
        std::vector<Step> steps;
    } cases[] = {
        {true,
         {{4, false, ERROR_MORE_DATA, "0123"},
          {4, false, ERROR_MORE_DATA, "4567"},
          {4, true, 0, "89"},  // the rest of the message, not the next one
          {0, false, ERROR_MORE_DATA, ""},
          {100, true, 0, "ab"},
          {0, true, 0, ""}}},  // an empty message fits an empty buffer
        // A client starts in byte read mode: a read takes all that has
        // arrived, running the queued messages together.
        {false, {{4, true, 0, "0123"}, {100, true, 0, "456789ab"}}},
    };
    for (const Case& c : cases) {
        HANDLE server = Server(L"Pieces");
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        HANDLE client = c.messageMode ? MessageClient(L"Pieces") : Client(L"Pieces");
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Send(server, "0123456789"));
        ASSERT_TRUE(Send(server, "ab"));
        ASSERT_TRUE(Send(server, ""));
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            ReadResult r = Receive(client, s.buffer);
            EXPECT_EQ(r.ok, s.ok) << "message mode " << c.messageMode << " step " << i;
            EXPECT_EQ(r.error, s.error) << "message mode " << c.messageMode << " step " << i;
            EXPECT_EQ(r.data, s.data) << "message mode " << c.messageMode << " step " << i;
        }
        CloseHandle(client);
        CloseHandle(server);
    }
}

// Follows the errors through the states of a connection. When the peer closes, data already sent
// can still be read, then reads give ERROR_BROKEN_PIPE and writes give ERROR_NO_DATA. When the
// server disconnects, both ends get ERROR_PIPE_NOT_CONNECTED instead.
TEST_F(Pipes, TheOtherEndGoingAwayIsReported) {
    // The client closes: the server reads what was sent, then a broken pipe.
    HANDLE server = Server(L"Ends");
    HANDLE client = MessageClient(L"Ends");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Send(client, "last words"));
    CloseHandle(client);
    EXPECT_EQ(Receive(server, 100).data, "last words");
    ReadResult r = Receive(server, 100);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(Send(server, "anyone?"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    // A client that has left still occupies the instance, so the server cannot listen again until
    // it calls DisconnectNamedPipe.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));

    // After a disconnect the server end is idle until it connects again.
    ASSERT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(Receive(server, 10).error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(Send(server, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    // Disconnecting is not repeatable: the second call in a row fails because the instance has no
    // connection left to drop.
    EXPECT_FALSE(DisconnectNamedPipe(server));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));

    // The server disconnects a client: the client is told so.
    std::thread listener([&] { EXPECT_TRUE(ConnectNamedPipe(server, nullptr)); });
    HANDLE second = INVALID_HANDLE_VALUE;
    // The listener thread may not have reached ConnectNamedPipe yet, and until it does the
    // disconnected instance refuses clients. Up to 200 tries with 5 ms between them allow about a
    // second for that.
    for (int i = 0; i < 200 && second == INVALID_HANDLE_VALUE; ++i) {
        second = MessageClient(L"Ends");
        if (second == INVALID_HANDLE_VALUE) Sleep(5);
    }
    listener.join();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DisconnectNamedPipe(server));
    r = Receive(second, 10);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    CloseHandle(second);

    // The server closes its end: the client still gets what was written before.
    HANDLE fresh = Server(L"Ends2");
    HANDLE third = MessageClient(L"Ends2");
    ASSERT_NE(third, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Send(fresh, "goodbye"));
    // Closing the handle, unlike the disconnect above, leaves unread data for the client.
    CloseHandle(fresh);
    EXPECT_EQ(Receive(third, 100).data, "goodbye");
    r = Receive(third, 100);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(Send(third, "hello?"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    CloseHandle(third);
    CloseHandle(server);
}

// A new instance that nobody has opened answers ERROR_PIPE_LISTENING. This differs from
// ERROR_PIPE_NOT_CONNECTED, which an instance gives after a disconnect.
TEST_F(Pipes, ServerEndWithoutClientIsListening) {
    HANDLE server = Server(L"Idle");
    EXPECT_EQ(Receive(server, 10).error, static_cast<DWORD>(ERROR_PIPE_LISTENING));
    EXPECT_FALSE(Send(server, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
    CloseHandle(server);
}

// The two errors call for different reactions from a client: ERROR_FILE_NOT_FOUND means that no
// instance exists, ERROR_PIPE_BUSY that instances exist but none is free, so waiting can help.
TEST_F(Pipes, OpeningFindsAFreeInstanceOrSaysWhyNot) {
    EXPECT_EQ(Client(L"Nobody"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HANDLE server = Server(L"Busy.Pipe");
    HANDLE first = Client(L"bUSY.pIPE");  // names match without regard to case
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Client(L"Busy.Pipe"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // A disconnected instance takes no client until it connects again.
    DisconnectNamedPipe(server);
    // The client closing its handle changes nothing here: the instance stays unavailable because
    // the server has not called ConnectNamedPipe again.
    CloseHandle(first);
    EXPECT_EQ(Client(L"Busy.Pipe"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // Once the server closes its last instance the name is gone.
    CloseHandle(server);
    EXPECT_EQ(Client(L"Busy.Pipe"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Pipes, WaitNamedPipeWaitsForAListeningInstance) {
    EXPECT_FALSE(WaitNamedPipeW(PipePath(L"Wait").c_str(), 5000));  // no instance: at once
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HANDLE server = Server(L"Wait");
    // A time-out of 0 asks for the pipe's default time-out, not for no wait at all. It does not
    // matter here, since the instance is already listening.
    EXPECT_TRUE(WaitNamedPipeW(PipePath(L"Wait").c_str(), 0));
    HANDLE client = Client(L"Wait");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitNamedPipeW(PipePath(L"Wait").c_str(), 100));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    // Only the lower bound is checked, since a busy machine may take longer than 100 ms to return.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // A second instance made while the client waits ends the wait.
    HANDLE second = INVALID_HANDLE_VALUE;
    // The delay makes it likely that the wait has begun before the instance appears; if it has
    // not, the wait still succeeds. The variable second is written by this thread and read only
    // after the join.
    std::thread maker([&] {
        Sleep(50);
        second = Server(L"Wait");
    });
    // A successful wait reserves nothing: the client still has to open the pipe, and another
    // client could take the instance first.
    EXPECT_TRUE(WaitNamedPipeW(PipePath(L"Wait").c_str(), NMPWAIT_WAIT_FOREVER));
    maker.join();
    HANDLE client2 = Client(L"Wait");
    EXPECT_NE(client2, INVALID_HANDLE_VALUE);

    // An instance that listens again after its client left ends the wait too.
    CloseHandle(client2);
    ASSERT_TRUE(DisconnectNamedPipe(second));
    std::thread listener([&] { EXPECT_TRUE(ConnectNamedPipe(second, nullptr)); });
    EXPECT_TRUE(WaitNamedPipeW(PipePath(L"Wait").c_str(), NMPWAIT_WAIT_FOREVER));
    HANDLE client3 = Client(L"Wait");
    EXPECT_NE(client3, INVALID_HANDLE_VALUE);
    // WaitNamedPipeW does not connect anyone, so the listener returns only once client3 has opened
    // the pipe. The join therefore comes after the open.
    listener.join();
    for (HANDLE h : {client, client3, server, second}) CloseHandle(h);
}

// A name whose last instance ended is made again as its first instance, with
// what it was made with before, and serves as before.
TEST_F(Pipes, ANameMadeAgainAfterItsLastInstanceServes) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail while any instance of the name exists,
        // so rounds two and three prove that the previous round left nothing behind.
        HANDLE server = Server(L"Again", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE);
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        // Made with other settings, a second instance is refused.
        EXPECT_EQ(Server(L"Again", PIPE_ACCESS_INBOUND), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        HANDLE client = Client(L"Again");
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        ASSERT_TRUE(WriteFile(client, "hi", 2, &done, nullptr));
        char text[8];
        ASSERT_TRUE(ReadFile(server, text, sizeof text, &done, nullptr));
        // ReadFile adds no terminating zero, so the string is built from the count it reported.
        EXPECT_EQ(std::string(text, done), "hi");
        CloseHandle(client);
        CloseHandle(server);
    }
}

// Fills a pipe limited to two instances and checks why a third is refused, then that the name can
// be made anew with other settings once both are closed, and last that malformed arguments are
// rejected.
TEST_F(Pipes, InstanceRulesOfCreateNamedPipe) {
    HANDLE a = Server(L"Limited", PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 2);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Server(L"Limited", PIPE_ACCESS_DUPLEX, kMessageMode, 2);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    // The limit is reached in all three rows, yet the last two expect ERROR_ACCESS_DENIED: a
    // conflict with the existing instances is reported ahead of a full pipe.
    struct Case {
        DWORD openMode;
        DWORD error;
    } refused[] = {
        {PIPE_ACCESS_DUPLEX, ERROR_PIPE_BUSY},                                  // two of at most two exist
        {PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, ERROR_ACCESS_DENIED},  // another instance exists
        {PIPE_ACCESS_INBOUND, ERROR_ACCESS_DENIED},                             // a different direction
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Server(L"Limited", c.openMode, kMessageMode, 2), INVALID_HANDLE_VALUE) << c.openMode;
        EXPECT_EQ(GetLastError(), c.error) << c.openMode;
    }
    CloseHandle(a);
    CloseHandle(b);
    // With no instance left, the earlier direction and limit no longer bind, so an inbound pipe
    // with a limit of 1 is accepted.
    HANDLE again = Server(L"Limited", PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE, kMessageMode, 1);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);

    // Each row breaks one rule: the name needs the pipe prefix and something after it, a direction
    // must be given, message reads need a message-type pipe, and the limit must lie between 1 and
    // 255, so 0 and 256 fall just outside.
    struct Invalid {
        const wchar_t* name;
        DWORD openMode;
        DWORD pipeMode;
        DWORD max;
        DWORD error;
    } invalid[] = {
        {L"Plain", PIPE_ACCESS_DUPLEX, kMessageMode, 1, ERROR_INVALID_NAME},
        {L"\\\\.\\pipe\\", PIPE_ACCESS_DUPLEX, kMessageMode, 1, ERROR_INVALID_NAME},
        {L"\\\\.\\pipe\\x", 0, kMessageMode, 1, ERROR_INVALID_PARAMETER},
        {L"\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_PARAMETER},
        {L"\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, kMessageMode, 0, ERROR_INVALID_PARAMETER},
        {L"\\\\.\\pipe\\x", PIPE_ACCESS_DUPLEX, kMessageMode, 256, ERROR_INVALID_PARAMETER},
    };
    for (const Invalid& c : invalid) {
        EXPECT_EQ(CreateNamedPipeW(c.name, c.openMode, c.pipeMode, c.max, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
}

// Which instance a client gets is not fixed, so the test never assumes that servers[i] belongs to
// clients[i]. Each server echoes what it read: the one that received "client 2" answers "reply to
// client 2", and a reply sent to the wrong client would not match.
TEST_F(Pipes, SeveralInstancesServeSeveralClientsApart) {
    const int kCount = 3;
    HANDLE servers[kCount];
    HANDLE clients[kCount];
    for (HANDLE& s : servers) s = Server(L"Many");
    for (int i = 0; i < kCount; ++i) {
        clients[i] = MessageClient(L"Many");
        ASSERT_NE(clients[i], INVALID_HANDLE_VALUE) << i;
        ASSERT_TRUE(Send(clients[i], "client " + std::to_string(i)));
    }
    EXPECT_EQ(Client(L"Many"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    // Each instance got exactly one of the clients; its answer goes back to that client only.
    std::vector<std::string> seen;
    for (HANDLE s : servers) {
        ReadResult r = Receive(s, 100);
        ASSERT_TRUE(r.ok);
        seen.push_back(r.data);
        ASSERT_TRUE(Send(s, "reply to " + r.data));
    }
    // Sorted because the order follows the servers, not the clients.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"client 0", "client 1", "client 2"}));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(Receive(clients[i], 100).data, "reply to client " + std::to_string(i));
    for (HANDLE h : clients) CloseHandle(h);
    for (HANDLE h : servers) CloseHandle(h);
}

TEST_F(Pipes, ConnectNamedPipeWaitsForAClientEvenOneThatLeavesAtOnce) {
    HANDLE server = Server(L"Listener");
    // On a loaded machine the listener may call ConnectNamedPipe only after the
    // client has come and gone; Windows then answers ERROR_NO_DATA, which says
    // nothing of a waiting listener, so such a round is played again.
    bool listenerWaited = false;
    for (int round = 0; round < 20 && !listenerWaited; ++round) {
        // Read while the listener is still running, hence atomic. The plain result and error are
        // read only after the join.
        std::atomic<bool> connected{false};
        BOOL result = FALSE;
        DWORD error = 0;
        std::thread listener([&] {
            result = ConnectNamedPipe(server, nullptr);
            error = result ? 0 : GetLastError();
            connected = true;
        });
        // The pause grows from 50 ms in the first round to 1000 ms in the twentieth, giving a slow
        // listener more time to start waiting.
        Sleep(50 * (round + 1));
        EXPECT_FALSE(connected);
        HANDLE client = Client(L"Listener");  // opened and closed at once, as a wake-up
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        CloseHandle(client);
        listener.join();
        if (!result) {
            ASSERT_EQ(error, static_cast<DWORD>(ERROR_NO_DATA)) << "round " << round;
            // The client that left still occupies the instance, so it has to be disconnected
            // before the next round can listen on it.
            ASSERT_TRUE(DisconnectNamedPipe(server));
            continue;
        }
        listenerWaited = true;
        // The connect succeeded although the client had already gone; the server learns of that
        // from its first read.
        EXPECT_EQ(Receive(server, 10).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    }
    EXPECT_TRUE(listenerWaited);
    CloseHandle(server);
}

// Blocks a read or a connect in a second thread and ends it from this one, by pipe handle or by
// thread handle. All four combinations must give ERROR_OPERATION_ABORTED and leave the pipe
// usable.
TEST_F(Pipes, CancelledWaitsEndWithOperationAborted) {
    enum class Op { Read, Connect };
    enum class How { ByHandle, ByThread };
    struct Case {
        Op op;
        How how;
    } cases[] = {{Op::Read, How::ByHandle}, {Op::Read, How::ByThread}, {Op::Connect, How::ByHandle},
                 {Op::Connect, How::ByThread}};
    for (const Case& c : cases) {
        // Numbers the cases 0 to 3 in failure output: a connect cancelled by thread is 1 * 2 + 1 =
        // 3.
        SCOPED_TRACE(static_cast<int>(c.op) * 2 + static_cast<int>(c.how));
        HANDLE server = Server(L"Cancel");
        HANDLE client = c.op == Op::Read ? MessageClient(L"Cancel") : INVALID_HANDLE_VALUE;
        // CancelIoEx needs the handle on which the operation waits: the client's for a read, the
        // server's for a connect.
        HANDLE target = c.op == Op::Read ? client : server;
        // Zero means that the thread has not started yet, since no Windows thread has the id 0.
        std::atomic<DWORD> threadId{0};
        DWORD error = 0;
        std::thread blocked([&] {
            threadId = GetCurrentThreadId();
            BOOL ok = c.op == Op::Read ? Receive(client, 100).ok : ConnectNamedPipe(server, nullptr);
            error = ok ? 0 : GetLastError();
        });
        while (!threadId) Sleep(1);
        // THREAD_TERMINATE is the right that CancelSynchronousIo requires on the thread handle.
        HANDLE thread = OpenThread(THREAD_TERMINATE, FALSE, threadId);
        ASSERT_NE(thread, nullptr);
        // Until the operation waits there is nothing to cancel.
        for (;;) {
            BOOL ok = c.how == How::ByHandle ? CancelIoEx(target, nullptr) : CancelSynchronousIo(thread);
            if (ok) break;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
            Sleep(2);
        }
        blocked.join();
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        if (c.op == Op::Read) {
            // The pipe itself is unharmed.
            ASSERT_TRUE(Send(server, "still here"));
            EXPECT_EQ(Receive(client, 100).data, "still here");
        } else {
            // The cancelled connect leaves the instance listening, so a client can still open it.
            HANDLE late = Client(L"Cancel");
            EXPECT_NE(late, INVALID_HANDLE_VALUE);
            CloseHandle(late);
        }
        // With nothing pending, a cancel fails and is not kept for a later operation.
        EXPECT_FALSE(CancelIoEx(target, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
        CloseHandle(thread);
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
        CloseHandle(server);
    }

    // A handle opened with no rights is refused, even though it refers to the calling thread
    // itself.
    HANDLE weak = OpenThread(0, FALSE, GetCurrentThreadId());
    ASSERT_NE(weak, nullptr);
    EXPECT_FALSE(CancelSynchronousIo(weak));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(weak);
}

// Forks a real client process and checks that each end sees the other's process id, and that the
// child's exit alone closes its end. The child reports through its exit code, because assertions
// that fail in its copy of the test would not reach the parent.
TEST_F(Pipes, AClientInAnotherProcessReachesTheServer) {
    HANDLE server = Server(L"Across");
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const DWORD parent = GetCurrentProcessId();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes name the check that failed.
        HANDLE h = MessageClient(L"across");
        // _exit skips the exit handlers and buffered output that the child inherited from the
        // parent.
        if (h == INVALID_HANDLE_VALUE) _exit(10);
        ULONG serverPid = 0;
        if (!GetNamedPipeServerProcessId(h, &serverPid) || serverPid != parent) _exit(11);
        if (!Send(h, "hello from " + std::to_string(getpid()))) _exit(12);
        ReadResult r = Receive(h, 100);
        if (!r.ok || r.data != "hello child") _exit(13);
        _exit(0);
    }
    // The result is ignored because the child may have connected first, in which case the call
    // returns FALSE with ERROR_PIPE_CONNECTED.
    ConnectNamedPipe(server, nullptr);
    ULONG clientPid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &clientPid));
    EXPECT_EQ(clientPid, static_cast<ULONG>(child));
    EXPECT_EQ(Receive(server, 100).data, "hello from " + std::to_string(child));
    EXPECT_TRUE(Send(server, "hello child"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child never closed its handle, but waitpid has shown that the process is gone, and its
    // end of the pipe went with it.
    EXPECT_EQ(Receive(server, 100).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(server);
}

// Inbound means from client to server, so on that pipe the client may only write and the server
// may only read. A handle's own rights narrow this further, even on a duplex pipe.
TEST_F(Pipes, AccessFollowsThePipesDirectionAndTheHandlesRights) {
    HANDLE inbound = Server(L"In", PIPE_ACCESS_INBOUND);
    EXPECT_EQ(Client(L"In", GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    HANDLE writer = Client(L"In", GENERIC_WRITE);  // the refused client did not take the instance
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Receive(writer, 10).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Send(inbound, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(Send(writer, "one way"));
    EXPECT_EQ(Receive(inbound, 100).data, "one way");

    HANDLE duplex = Server(L"Duplex");
    HANDLE reader = Client(L"Duplex", GENERIC_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Send(reader, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    DWORD mode = PIPE_READMODE_MESSAGE;
    // Changing the read mode needs FILE_WRITE_ATTRIBUTES, which GENERIC_READ does not include, so
    // a read-only client stays in byte mode.
    EXPECT_FALSE(SetNamedPipeHandleState(reader, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HANDLE bytes = Server(L"Bytes", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT);
    HANDLE byteClient = Client(L"Bytes", GENERIC_READ | FILE_READ_ATTRIBUTES | GENERIC_WRITE);
    ASSERT_NE(byteClient, INVALID_HANDLE_VALUE);
    // This client has the rights that the one above lacked; the call fails because a byte-type
    // pipe has no messages to read by.
    EXPECT_FALSE(SetNamedPipeHandleState(byteClient, &mode, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (HANDLE h : {inbound, writer, duplex, reader, bytes, byteClient}) CloseHandle(h);
}

TEST_F(Pipes, FlushWaitsUntilTheClientHasReadEverything) {
    HANDLE server = Server(L"Flush");
    HANDLE client = MessageClient(L"Flush");
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The reader thread starts only after this write, so the pipe has to take all 100000 bytes
    // with nobody reading. A size it could not hold would block the test here.
    ASSERT_TRUE(Send(server, Pattern(100000, 'f')));
    std::atomic<bool> read{false};
    std::thread reader([&] {
        Sleep(100);
        // Set before the read, not after it: the flush may return as soon as the data is taken,
        // and a later store could then come too late for the check.
        read = true;
        EXPECT_EQ(Receive(client, 200000).data.size(), 100000u);
    });
    EXPECT_TRUE(FlushFileBuffers(server));
    EXPECT_TRUE(read);
    reader.join();
    CloseHandle(client);
    CloseHandle(server);
}

// Installs three hooks: one captures a value when the pipe is created, one frees it and one
// decides on each client. The first pipe captures this process's id plus one and must refuse it;
// the second captures the right id and must let it in.
TEST_F(Pipes, SecurityHooksDecideWhoMayConnect) {
    // A stand-in policy: what is captured when the pipe is created names the
    // one process id admitted.
    static DWORD admitted;
    // The lambdas can use admitted without a capture because it is static. The captured DWORD
    // belongs to the pipe until the second hook deletes it.
    winsim::SetPipeSecurityHooks({
        [](PSECURITY_DESCRIPTOR) -> void* { return new DWORD(admitted); },
        [](void* captured) { delete static_cast<DWORD*>(captured); },
        [](const void* captured, const winsim::PipePeer& peer, DWORD access) {
            return access != 0 && peer.processId == *static_cast<const DWORD*>(captured);
        },
    });
    admitted = GetCurrentProcessId() + 1;
    HANDLE server = CreateNamedPipeW(PipePath(L"Guarded").c_str(), PIPE_ACCESS_DUPLEX, kMessageMode, 1, 0, 0, 0, nullptr);
    admitted = GetCurrentProcessId();  // the pipe keeps its own copy
    // For a process with id 500 the pipe holds 501 while admitted is already 500; the refusal
    // shows that the decision uses the captured copy.
    EXPECT_EQ(Client(L"Guarded"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(server);

    admitted = GetCurrentProcessId();
    server = CreateNamedPipeW(PipePath(L"Guarded").c_str(), PIPE_ACCESS_DUPLEX, kMessageMode, 1, 0, 0, 0, nullptr);
    HANDLE client = Client(L"Guarded");
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    CloseHandle(client);
    CloseHandle(server);
    // Takes the test's policy out again once its pipes are closed, so that it does not outlast
    // this test.
    winsim::SetPipeSecurityHooks({nullptr, nullptr, nullptr});
}

}  // namespace
