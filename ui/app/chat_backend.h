// The client of the chat pipe that the LAN-messages module serves in the
// user's session. The pipe is trusted only when its server is the module
// program installed beside this program and runs in this session: the module
// runs with the user's rights and this program elevated, so everything read
// from it stays outside input.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win.h"
#include "ui/app/backend.h"

constexpr size_t kChatReplyLimit = 4194304;  // bytes of one message
constexpr DWORD kChatReadChunk = 16384;
constexpr DWORD kChatBusyWaitMs = 1000;

// The refusal of a server that is not the installed module of this session.
constexpr const wchar_t* kNotTheChatModule = L"the chat pipe is not served by the Brackmoor chat module";
constexpr const wchar_t* kInvalidChatResponse = L"invalid response from the chat module";
// A reply over the limit; said plainly, since the error code alone would
// read as a broken pipe.
constexpr const wchar_t* kChatReplyTooLarge = L"the chat module's reply is larger than 4 MiB";

// "\\.\pipe\Brackmoor.Chat.<session>" of this process's session.
std::wstring ChatPipeNameOfSession();
// <program folder>\modules\lan-messages\BMMessages.exe.
std::wstring ExpectedChatServerImage();

// A connection in message read mode, or INVALID_HANDLE_VALUE with the reason.
HANDLE ConnectChatPipe(std::wstring& error);
// The whole next message; false on a read error or when it exceeds 4 MiB
// (`tooLarge` then set).
bool ReadChatPipeMessage(HANDLE pipe, std::string& message, bool* tooLarge = nullptr);

class ChatBackend : public PipeBackend {
public:
    bool Call(const Json& request, Json& reply, std::wstring& error) override;
    bool OpenStream(std::wstring& error, uint32_t& code) override;
    bool ReadStream(std::string& message) override;
};
