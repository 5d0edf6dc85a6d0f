// The module pipe: module instances the service started or took over may
// introduce themselves and, with "status.read", ask whether protection is on.
// Every other process is turned away. It exists only while a module may run.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "service/engine/logs.h"
#include "service/host/module_state.h"
#include "service/host/modules.h"
#include "service/host/state.h"
#include "shared/text.h"

namespace {

constexpr const wchar_t* kModulePipeSddl = L"D:P(A;;GA;;;SY)(A;;0x0012019B;;;AU)";

// Bounds the wake-up connections of a close (100 of 10 ms each, real time
// as the UI pipe's stop does): a listener that does not end by then is let go.
constexpr int kCloseKnocks = 300;

// One per listener: a listener let go at a close keeps its own stop flag set
// when the pipe is opened again.
struct ListenerControl {
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
};

std::atomic<bool> ModulePipeStop{false};
std::atomic<int> ModulePipeClientCount{0};
std::shared_ptr<ListenerControl> ListenerCtl;
std::thread ModulePipeListener;
// Guards ModulePipeListener against concurrent opens and closes.
std::mutex ListenerLock;
PSECURITY_DESCRIPTOR ModulePipeSecurity = nullptr;
std::mutex ModulePipeLock;
std::set<HANDLE> ModulePipeClients;

bool ReadModulePipeMessage(HANDLE pipe, std::string& out) {
    std::vector<char> buffer(kModulePipeMessageMax);
    DWORD read = 0;
    if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return false;
    out.assign(buffer.data(), read);
    return true;
}

Json MakeModuleReply(bool ok, const char* error = nullptr) {
    Json reply = Json::MakeObject();
    reply["ok"] = Json(ok);
    if (error) reply["error"] = Json(error);
    return reply;
}

void ModulePipeClientThread(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) pid = 0;
    std::wstring id;
    std::vector<std::wstring> permissions;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(ModulesLock());
        for (const ModuleProcess& p : Modules().processes)
            if (p.pid == pid) {
                id = p.id;
                permissions = p.permissions;
                known = true;
                break;
            }
    }
    if (!known) {
        ServiceLog(L"Module pipe: process %lu is not a module started by Brackmoor - disconnected",
                   static_cast<unsigned long>(pid));
    } else {
        uint64_t window = GetTickCount64();
        int count = 0;
        while (!ModulePipeStop) {
            std::string message;
            if (!ReadModulePipeMessage(pipe, message)) break;
            const uint64_t now = GetTickCount64();
            if (now - window < 1000) {
                if (++count > kModulePipeRequestsPerSecond) {
                    ServiceLog(L"Module %s: too many requests - disconnected", id.c_str());
                    break;
                }
            } else {
                window = GetTickCount64();
                count = 1;
            }
            Json request;
            Json reply;
            if (!Json::Parse(message, request) || request.kind != Json::Object) {
                reply = MakeModuleReply(false, "invalid request");
            } else {
                const Json& cmdValue = request.Get("cmd");
                const std::string cmd = cmdValue.kind == Json::String ? cmdValue.stringValue : std::string();
                const bool mayReadStatus =
                    std::find(permissions.begin(), permissions.end(), L"status.read") != permissions.end();
                if (cmd == "hello") {
                    reply = MakeModuleReply(true);
                    reply["module"] = Json(id);
                    Json perms = Json::MakeArray();
                    for (const std::wstring& p : permissions) perms.PushBack(Json(p));
                    reply["permissions"] = perms;
                    reply["brackmoor"] = Json(kProductVersion);
                } else if (cmd == "status" && mayReadStatus) {
                    std::function<Json()> provider;
                    {
                        std::lock_guard<std::mutex> lock(ModulesLock());
                        provider = Modules().statusProvider;
                    }
                    reply = provider ? provider() : MakeModuleReply(false, "unavailable");
                } else {
                    ServiceLog(L"Module %s asked for \"%s\" without permission - refused", id.c_str(),
                               FromUtf8(cmd).c_str());
                    reply = MakeModuleReply(false, "not permitted");
                }
            }
            const std::string text = reply.Dump();
            DWORD written = 0;
            if (!WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
                written != text.size())
                break;
        }
    }
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    {
        std::lock_guard<std::mutex> lock(ModulePipeLock);
        ModulePipeClients.erase(pipe);
    }
    CloseHandle(pipe);
    --ModulePipeClientCount;
}

void ModulePipeListenThread(std::shared_ptr<ListenerControl> ctl) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = ModulePipeSecurity;
    sa.bInheritHandle = FALSE;
    bool first = true;
    while (!ctl->stop) {
        HANDLE pipe = CreateNamedPipeW(kModulePipeName, PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_REJECT_REMOTE_CLIENTS,
                                       kModulePipeMaxClients, kModulePipeMessageMax, kModulePipeMessageMax, 0, &sa);
        if (pipe == INVALID_HANDLE_VALUE) {
            ServiceLog(L"Module pipe: CreateNamedPipe failed: %s", ErrorText(GetLastError()).c_str());
            for (int i = 0; i < 10 && !ctl->stop; ++i) Sleep(100);
            continue;
        }
        first = false;
        const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (ctl->stop || !connected) {
            CloseHandle(pipe);
        } else if (ModulePipeClientCount < static_cast<int>(kModulePipeMaxClients)) {
            {
                std::lock_guard<std::mutex> lock(ModulePipeLock);
                ModulePipeClients.insert(pipe);
            }
            ++ModulePipeClientCount;
            std::thread(ModulePipeClientThread, pipe).detach();
        } else {
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
        }
    }
    ctl->ended = true;
}

}  // namespace

bool ModulePipeOpen() {
    std::lock_guard<std::mutex> lock(ListenerLock);
    return ModulePipeListener.joinable();
}

void OpenModulePipe() {
    std::lock_guard<std::mutex> lock(ListenerLock);
    if (ModulePipeListener.joinable()) return;
    if (!ModulePipeSecurity &&
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(kModulePipeSddl, SDDL_REVISION_1, &ModulePipeSecurity,
                                                              nullptr)) {
        ModulePipeSecurity = nullptr;
        ServiceLog(L"Module pipe: security descriptor: %s", ErrorText(GetLastError()).c_str());
        return;
    }
    ModulePipeStop = false;
    ListenerCtl = std::make_shared<ListenerControl>();
    ModulePipeListener = std::thread(ModulePipeListenThread, ListenerCtl);
    ServiceLog(L"Module pipe opened");
}

void CloseModulePipe() {
    std::lock_guard<std::mutex> lock(ListenerLock);
    if (!ModulePipeListener.joinable()) return;
    ModulePipeStop = true;
    ListenerCtl->stop = true;
    // A listener between its stop check and ConnectNamedPipe has no instance
    // to connect to yet: the wake-up connection is repeated, within a bound.
    for (int i = 0; i < kCloseKnocks && !ListenerCtl->ended; ++i) {
        HANDLE wake =
            CreateFileW(kModulePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
        if (!ListenerCtl->ended) Sleep(10);
    }
    if (ListenerCtl->ended) {
        ModulePipeListener.join();
    } else {
        // It ends at its next connection; its own stop flag stays set.
        ServiceLog(L"Module pipe: the listener did not end within 3 s - left to end by itself");
        ModulePipeListener.detach();
    }
    ListenerCtl.reset();
    {
        std::lock_guard<std::mutex> clients(ModulePipeLock);
        for (HANDLE h : ModulePipeClients) CancelIoEx(h, nullptr);
    }
    for (int i = 0; i < 30 && ModulePipeClientCount >= 1; ++i) Sleep(100);
    ServiceLog(L"Module pipe closed");
}
