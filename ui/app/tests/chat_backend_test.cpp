// Reading the chat module's messages: a message longer than one read is
// joined, one of exactly 4 MiB is taken and one byte more is refused with a
// reason that says so, and the names the client derives from the session
// and the program's folder.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/testing/machine_fixture.h"
#include "platform/win.h"
#include "shared/paths.h"
#include "ui/app/chat_backend.h"

namespace {

class ChatPipeRead : public winsim::MachineTest {
protected:
    // A server that writes `message` as one pipe message; the client's read of it.
    bool ReadBack(const std::string& message, std::string& got, bool& tooLarge) {
        const std::wstring name = L"\\\\.\\pipe\\Brackmoor.Test.ChatRead";
        HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                         1, 65536, 65536, 0, nullptr);
        EXPECT_NE(server, INVALID_HANDLE_VALUE);
        std::thread writer([&] {
            if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                DWORD written = 0;
                WriteFile(server, message.data(), static_cast<DWORD>(message.size()), &written, nullptr);
                FlushFileBuffers(server);
            }
        });
        HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(client, INVALID_HANDLE_VALUE);
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(client, &mode, nullptr, nullptr);
        const bool ok = ReadChatPipeMessage(client, got, &tooLarge);
        CloseHandle(client);
        writer.join();
        DisconnectNamedPipe(server);
        CloseHandle(server);
        return ok;
    }
};

TEST_F(ChatPipeRead, MessagesUpToFourMebibytesAreJoinedWhole) {
    struct Case {
        const char* what;
        size_t size;
        bool ok;
    } cases[] = {
        {"one read", 100, true},
        {"just over one read", kChatReadChunk + 1, true},
        {"exactly 4 MiB", kChatReplyLimit, true},
        {"one byte more", kChatReplyLimit + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string message(c.size, 'x');
        for (size_t i = 0; i < message.size(); i += 4099) message[i] = static_cast<char>('a' + i % 26);
        std::string got;
        bool tooLarge = true;
        EXPECT_EQ(ReadBack(message, got, tooLarge), c.ok);
        EXPECT_EQ(tooLarge, !c.ok);
        if (c.ok)
            EXPECT_TRUE(got == message);
        else
            EXPECT_TRUE(got.empty());
    }
}

TEST_F(ChatPipeRead, TheNamesComeFromTheSessionAndTheProgramsFolder) {
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(ChatPipeNameOfSession(), L"\\\\.\\pipe\\Brackmoor.Chat." + std::to_wstring(session));
    EXPECT_EQ(ExpectedChatServerImage(), ProgramDir() + L"\\modules\\lan-messages\\BMMessages.exe");
    // Nothing serves the pipe: the Windows error, its code readable.
    std::wstring error;
    EXPECT_EQ(ConnectChatPipe(error), INVALID_HANDLE_VALUE);
    EXPECT_EQ(ErrorCodeFromText(error), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
