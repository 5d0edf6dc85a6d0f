#include "modules/lan-messages/pipe.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "modules/lan-messages/store.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace lan {
namespace {

// Process-wide: set once before the listener starts.
ChatCore* g_core = nullptr;
std::wstring g_name;
PSECURITY_DESCRIPTOR g_security = nullptr;
std::thread g_listener;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_listening{false};
std::atomic<int> g_clients{0};
std::mutex g_clientsLock;
std::set<HANDLE> g_clientHandles;
// Who may use the pipe besides what its descriptor checks: clients of this
// session only, and of those the session's user or the installed user
// interface (which runs elevated, possibly as another account).
DWORD g_session = 0;
std::wstring g_userSid;
std::wstring g_uiImage;

std::string Field(const Json& request, const char* key) {
    const Json& v = request.Get(key);
    return v.kind == Json::String ? v.stringValue : std::string();
}

std::string Error(const std::wstring& text) { return ErrorReply(text).Dump(); }

bool WriteMessage(HANDLE pipe, const std::string& text) {
    DWORD written = 0;
    return WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

std::wstring UserSidOf(HANDLE token) {
    alignas(8) BYTE buffer[256];
    DWORD size = 0;
    std::wstring sid;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
            sid = text;
            LocalFree(text);
        }
    }
    return sid;
}

std::wstring ProcessUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
    std::wstring sid = UserSidOf(token);
    CloseHandle(token);
    return sid;
}

// The client's user, read from its token at identification level; empty
// when it cannot be read.
std::wstring ClientUserSid(HANDLE pipe) {
    if (!ImpersonateNamedPipeClient(pipe)) return L"";
    std::wstring sid;
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        sid = UserSidOf(token);
        CloseHandle(token);
    }
    // A thread that stays someone else serves no one.
    if (!RevertToSelf()) return L"";
    return sid;
}

bool ClientAllowed(HANDLE pipe) {
    ULONG session = 0;
    if (!GetNamedPipeClientSessionId(pipe, &session) || session != g_session) return false;
    const std::wstring user = ClientUserSid(pipe);
    if (!user.empty() && user == g_userSid) return true;
    ULONG pid = 0;
    return !g_uiImage.empty() && GetNamedPipeClientProcessId(pipe, &pid) &&
           EqualsNoCase(ProcessImagePath(pid), g_uiImage);
}

// Turns the connection into the event stream until a write fails.
void Stream(ChatCore& core, HANDLE pipe) {
    int number;
    {
        std::lock_guard<std::mutex> lock(core.chatCoreLock);
        number = core.nextSubscriber++;
        core.subscribers[number];
    }
    uint64_t lastWrite = GetTickCount64();
    while (!g_stop) {
        std::string event;
        bool have = false;
        {
            std::unique_lock<std::mutex> lock(core.chatCoreLock);
            auto ready = [&] {
                auto it = core.subscribers.find(number);
                return core.stop || g_stop || (it != core.subscribers.end() && !it->second.empty());
            };
            core.wake.wait_for(lock, std::chrono::milliseconds(kStreamWaitMs), ready);
            auto it = core.subscribers.find(number);
            if (it != core.subscribers.end() && !it->second.empty()) {
                event = std::move(it->second.front());
                it->second.pop_front();
                have = true;
            }
            if (!have && core.stop) break;
        }
        // The silence is timed from before each write: a reader may act on
        // the message (and time move on) before the write call returns here.
        const uint64_t now = GetTickCount64();
        if (have) {
            if (!WriteMessage(pipe, event)) break;
            lastWrite = now;
        } else if (now - lastWrite > kPingAfterMs) {
            if (!WriteMessage(pipe, "{\"type\":\"ping\"}")) break;
            lastWrite = now;
        }
    }
    std::lock_guard<std::mutex> lock(core.chatCoreLock);
    core.subscribers.erase(number);
}

void ClientThread(HANDLE pipe) {
    std::vector<char> buffer(kChatPipeBufferBytes);
    // The state carries every group's code: another session's process or
    // another account's program ends here, before its first request is read.
    const bool allowed = ClientAllowed(pipe);
    while (allowed && !g_stop) {
        DWORD read = 0;
        // A message longer than the buffer fails the read and ends the connection.
        if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) break;
        bool subscribe = false;
        std::string reply = HandleChatRequest(*g_core, std::string(buffer.data(), read), subscribe);
        if (subscribe) {
            Stream(*g_core, pipe);
            break;
        }
        if (!WriteMessage(pipe, reply)) break;
    }
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    {
        std::lock_guard<std::mutex> lock(g_clientsLock);
        g_clientHandles.erase(pipe);
    }
    CloseHandle(pipe);
    --g_clients;
}

void ListenThread() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = g_security;
    sa.bInheritHandle = FALSE;
    bool first = true;
    while (!g_stop) {
        HANDLE pipe = CreateNamedPipeW(g_name.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                                       kChatPipeInstances, kChatPipeBufferBytes, kChatPipeBufferBytes, 0, &sa);
        if (pipe == INVALID_HANDLE_VALUE) {
            if (first) {
                // Another process serves this name: no pipe here.
                LogLine(L"The chat pipe cannot be created: " + ErrorText(GetLastError()));
                break;
            }
            Sleep(500);
            continue;
        }
        first = false;
        BOOL connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected || g_stop) {
            CloseHandle(pipe);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(g_clientsLock);
            g_clientHandles.insert(pipe);
        }
        ++g_clients;
        std::thread(ClientThread, pipe).detach();
    }
    g_listening = false;
}

}  // namespace

std::wstring ChatPipeName(DWORD session) { return kChatPipePrefix + std::to_wstring(session); }

std::wstring ChatPipeSddl(const std::wstring& userSid) {
    // Administrators too: the user interface runs elevated, in a standard
    // user's session as the administrator whose password was typed. Which
    // of them may stay is the server's check (ClientAllowed).
    std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GRGW;;;BA)";
    if (!userSid.empty()) sddl += L"(A;;0x0012019F;;;" + userSid + L")";
    return sddl;
}

std::wstring InstalledUiPath(const std::wstring& moduleDir) {
    // The module is installed as <program folder>\modules\lan-messages.
    const size_t lan = moduleDir.rfind(L'\\');
    if (lan == std::wstring::npos || lan == 0) return L"";
    const size_t modules = moduleDir.rfind(L'\\', lan - 1);
    if (modules == std::wstring::npos || modules == 0) return L"";
    return moduleDir.substr(0, modules) + L"\\Brackmoor.exe";
}

std::wstring ProcessImagePath(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return L"";
    std::vector<wchar_t> buffer(520);
    DWORD size = static_cast<DWORD>(buffer.size());
    std::wstring path;
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) path.assign(buffer.data(), size);
    CloseHandle(process);
    return path;
}

Json OkReply() {
    Json reply = Json::MakeObject();
    reply["ok"] = Json(true);
    return reply;
}

std::string BoundedStateText(Json state, size_t limit) {
    std::string text = state.Dump();
    if (text.size() <= limit) return text;
    Json& groups = state["groups"];
    // Each message's own text; a comma goes with it while another message of
    // its group stays in, and not with the last one of the group.
    std::vector<std::vector<size_t>> sizes(groups.Size());
    std::vector<size_t> first(groups.Size(), 0);
    for (size_t g = 0; g < groups.Size(); ++g) {
        const Json& messages = groups.elements[g].Get("messages");
        for (size_t m = 0; m < messages.Size(); ++m) sizes[g].push_back(messages.At(m).Dump().size());
    }
    size_t total = text.size();
    while (total > limit) {
        // The oldest message still in: the smallest time among the groups' first.
        size_t pick = sizes.size();
        int64_t oldest = 0;
        for (size_t g = 0; g < sizes.size(); ++g) {
            if (first[g] >= sizes[g].size()) continue;
            int64_t ts = groups.elements[g].Get("messages").At(first[g]).Get("ts").AsInt64(0);
            if (pick == sizes.size() || ts < oldest) {
                pick = g;
                oldest = ts;
            }
        }
        if (pick == sizes.size()) break;  // no message left; the rest is what it is
        const bool last = first[pick] + 1 == sizes[pick].size();
        total -= sizes[pick][first[pick]] + (last ? 0 : 1);
        ++first[pick];
    }
    for (size_t g = 0; g < groups.Size(); ++g) {
        if (first[g] == 0) continue;
        auto& messages = groups.elements[g]["messages"].elements;
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first[g]));
    }
    return state.Dump();
}

std::string HandleChatRequest(ChatCore& core, const std::string& text, bool& subscribe) {
    subscribe = false;
    Json request;
    if (!Json::Parse(text, request) || request.kind != Json::Object) return Error(L"invalid request");
    const std::string cmd = Field(request, "cmd");
    if (cmd == "state") return BoundedStateText(core.StateJson());
    if (cmd == "subscribe") {
        subscribe = true;
        return std::string();
    }
    std::wstring error;
    if (cmd == "send") {
        std::wstring id;
        if (!core.SendText(FromUtf8(Field(request, "code")), FromUtf8(Field(request, "text")), id, error))
            return Error(error);
        Json reply = OkReply();
        reply["id"] = Json(id);
        return reply.Dump();
    }
    if (cmd == "create" || cmd == "join") {
        const std::wstring code = cmd == "create" ? std::wstring() : FromUtf8(Field(request, "code"));
        // The core makes a new group of an empty code; a join names one.
        if (cmd == "join" && code.empty()) return Error(L"code");
        std::wstring joined;
        if (!core.JoinGroup(FromUtf8(Field(request, "name")), code, error, &joined)) return Error(error);
        Json reply = OkReply();
        if (cmd == "create") reply["code"] = Json(joined);
        return reply.Dump();
    }
    if (cmd == "leave") {
        if (!core.LeaveGroup(FromUtf8(Field(request, "code")))) return Error(L"group");
        return OkReply().Dump();
    }
    if (cmd == "rename") {
        if (!core.RenameSelf(FromUtf8(Field(request, "name")))) return Error(L"name");
        return OkReply().Dump();
    }
    return Error(L"unknown command");
}

bool StartChatPipeServer(ChatCore* core, std::wstring& error) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    const std::wstring userSid = ProcessUserSid();
    if (!g_security && !ConvertStringSecurityDescriptorToSecurityDescriptorW(ChatPipeSddl(userSid).c_str(),
                                                                             SDDL_REVISION_1, &g_security, nullptr)) {
        error = ErrorText(GetLastError());
        return false;
    }
    g_core = core;
    g_session = session;
    g_userSid = userSid;
    g_uiImage = InstalledUiPath(ProgramDir());
    g_name = ChatPipeName(session);
    g_stop = false;
    g_listening = true;
    g_listener = std::thread(ListenThread);
    return true;
}

bool ChatPipeListening() { return g_listening; }

void StopChatPipeServer() {
    if (!g_listener.joinable()) return;
    g_stop = true;
    if (g_core) {
        std::lock_guard<std::mutex> lock(g_core->chatCoreLock);
        g_core->wake.notify_all();
    }
    // Knock until the listener leaves its wait for a client.
    while (g_listening) {
        HANDLE h = CreateFileW(g_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        Sleep(10);
    }
    g_listener.join();
    while (g_clients > 0) {
        {
            std::lock_guard<std::mutex> lock(g_clientsLock);
            for (HANDLE h : g_clientHandles) CancelIoEx(h, nullptr);
        }
        if (g_core) {
            std::lock_guard<std::mutex> lock(g_core->chatCoreLock);
            g_core->wake.notify_all();
        }
        Sleep(10);
    }
    g_core = nullptr;
}

}  // namespace lan
