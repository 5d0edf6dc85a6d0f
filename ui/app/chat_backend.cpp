#include "ui/app/chat_backend.h"

#include <vector>

#include "shared/paths.h"
#include "shared/text.h"

namespace {

bool WriteAll(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

HANDLE OpenChatPipe(const std::wstring& name) {
    // Identification only: the module may learn who asks, never act as us.
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

DWORD OwnSession() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    return session;
}

// Anyone in the session may create the pipe's name first: only the module
// installed beside this program, in this session, is talked to.
bool ServedByModule(HANDLE pipe) {
    ULONG pid = 0;
    DWORD serverSession = 0, ownSession = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    if (!ProcessIdToSessionId(pid, &serverSession) ||
        !ProcessIdToSessionId(GetCurrentProcessId(), &ownSession) || serverSession != ownSession)
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    std::vector<wchar_t> image(520);
    DWORD size = static_cast<DWORD>(image.size());
    const bool read = QueryFullProcessImageNameW(process, 0, image.data(), &size) != 0;
    CloseHandle(process);
    return read && EqualsNoCase(std::wstring(image.data(), size), ExpectedChatServerImage());
}

}  // namespace

std::wstring ChatPipeNameOfSession() { return L"\\\\.\\pipe\\Brackmoor.Chat." + std::to_wstring(OwnSession()); }

std::wstring ExpectedChatServerImage() { return ProgramDir() + L"\\modules\\lan-messages\\BMMessages.exe"; }

HANDLE ConnectChatPipe(std::wstring& error) {
    const std::wstring name = ChatPipeNameOfSession();
    HANDLE pipe = OpenChatPipe(name);
    if (pipe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY &&
        WaitNamedPipeW(name.c_str(), kChatBusyWaitMs))
        pipe = OpenChatPipe(name);
    if (pipe == INVALID_HANDLE_VALUE) {
        error = ErrorText(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    if (!ServedByModule(pipe)) {
        CloseHandle(pipe);
        error = kNotTheChatModule;
        return INVALID_HANDLE_VALUE;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    return pipe;
}

bool ReadChatPipeMessage(HANDLE pipe, std::string& message, bool* tooLarge) {
    message.clear();
    if (tooLarge) *tooLarge = false;
    std::vector<char> buffer(kChatReadChunk);
    for (;;) {
        DWORD read = 0;
        const bool done = ReadFile(pipe, buffer.data(), kChatReadChunk, &read, nullptr) != 0;
        const DWORD cause = done ? ERROR_SUCCESS : GetLastError();
        if (done || cause == ERROR_MORE_DATA) message.append(buffer.data(), read);
        if (message.size() > kChatReplyLimit) {
            if (tooLarge) *tooLarge = true;
            message.clear();
            message.shrink_to_fit();
            SetLastError(ERROR_MORE_DATA);
            return false;
        }
        if (done) return true;
        if (cause != ERROR_MORE_DATA) {
            message.clear();
            SetLastError(cause);
            return false;
        }
    }
}

bool ChatBackend::Call(const Json& request, Json& reply, std::wstring& error) {
    HANDLE pipe = ConnectChatPipe(error);
    if (pipe == INVALID_HANDLE_VALUE) return false;
    std::string answer;
    bool tooLarge = false;
    if (!WriteAll(pipe, request.Dump()) || !ReadChatPipeMessage(pipe, answer, &tooLarge)) {
        error = tooLarge ? std::wstring(kChatReplyTooLarge) : ErrorText(GetLastError());
        CloseHandle(pipe);
        return false;
    }
    // A fresh connection for every request, although the module would
    // answer more on this one.
    CloseHandle(pipe);
    Json parsed;
    if (!Json::Parse(answer, parsed) || parsed.kind != Json::Object) {
        error = kInvalidChatResponse;
        return false;
    }
    reply = std::move(parsed);
    return true;
}

bool ChatBackend::OpenStream(std::wstring& error, uint32_t& code) {
    code = 0;
    stream_ = ConnectChatPipe(error);
    if (stream_ == INVALID_HANDLE_VALUE) {
        code = ErrorCodeFromText(error);
        return false;
    }
    Json subscribe = Json::MakeObject();
    subscribe["cmd"] = Json("subscribe");
    if (!WriteAll(stream_, subscribe.Dump())) {
        error = ErrorText(GetLastError());
        code = ErrorCodeFromText(error);
        CloseStream();
        return false;
    }
    return true;
}

bool ChatBackend::ReadStream(std::string& message) {
    if (stream_ == INVALID_HANDLE_VALUE) return false;
    return ReadChatPipeMessage(stream_, message);
}
