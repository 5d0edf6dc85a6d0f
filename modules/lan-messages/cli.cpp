/*
 * Turns the program's arguments into one of four modes and runs it: add a group, send a test
 * message, run the chat module, or signal the main window. Adding a group first asks a module
 * already running in this session, over its pipe, and touches the stored list only when none
 * serves it. Sending opens a network connection of its own and collects acknowledgements while it
 * waits. Adding and sending report twice: by exit code and by lines appended to the --out file.
 */
#include "modules/lan-messages/cli.h"

#include <mutex>

#include "modules/lan-messages/core.h"
#include "modules/lan-messages/net.h"
#include "modules/lan-messages/pipe.h"
#include "modules/lan-messages/store.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace lan {
namespace {

// Shared by SendCli and the handler it gives to ChatNet: `messageId` is set before the network
// opens, and `names` grows under the lock.
struct AckList {
    std::mutex lock;
    std::wstring messageId;
    std::vector<std::wstring> names;
};

void CliAckHandler(AckList& acks, const Incoming& in) {
    if (in.t != "ack") return;
    std::lock_guard<std::mutex> lock(acks.lock);
    // An acknowledgement carries the id of the message it answers in its text. Names are not
    // merged, so a peer that answers twice is listed twice.
    if (in.text == acks.messageId) acks.names.push_back(in.name);
}

int Result(const std::wstring& out, const std::wstring& line, int code) {
    AppendOutLine(out, line);
    return code;
}

DWORD OwnSession() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    return session;
}

// Whether the pipe's server is this very program (the installed module)
// running in this session: anyone may create the name first, and a request
// can carry a group's secret code.
bool ServedByModule(HANDLE pipe) {
    ULONG server = 0;
    DWORD session = 0;
    return GetNamedPipeServerProcessId(pipe, &server) && ProcessIdToSessionId(server, &session) &&
           session == OwnSession() && EqualsNoCase(ProcessImagePath(server), ProgramPath());
}

// One request to the chat module of this session. False when no module
// serves the pipe (or another program does); `reply` is empty when it serves
// it but did not answer.
bool AskRunningModule(const Json& request, Json& reply) {
    const std::wstring name = ChatPipeName(OwnSession());
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Identification only: the server may learn who asks, never act as us.
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        // Only a busy pipe is worth another try; any other failure means there is no module to
        // ask.
        if (GetLastError() != ERROR_PIPE_BUSY) return false;
        WaitNamedPipeW(name.c_str(), 2000);
    }
    reply = Json();
    // Busy on all ten tries still means that something serves the pipe. The empty reply makes
    // AddGroupCli end with "cannot save" instead of writing the list behind a running module's
    // back.
    if (pipe == INVALID_HANDLE_VALUE) return true;
    if (!ServedByModule(pipe)) {
        CloseHandle(pipe);
        return false;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr);
    const std::string text = request.Dump();
    DWORD written = 0;
    if (WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size()) {
        std::string answer;
        std::vector<char> buffer(16384);
        for (;;) {
            DWORD read = 0;
            BOOL ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr);
            // Appended before the result is checked, because a read that ends in ERROR_MORE_DATA
            // has filled the buffer: a 40,000-byte answer comes as 16,384, 16,384 and 7,232. Any
            // other error discards the parts, so a cut answer is never parsed.
            answer.append(buffer.data(), read);
            if (ok) break;
            if (GetLastError() != ERROR_MORE_DATA) {
                answer.clear();
                break;
            }
        }
        Json parsed;
        if (!answer.empty() && Json::Parse(answer, parsed)) reply = parsed;
    }
    CloseHandle(pipe);
    return true;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::wstring>& args) {
    CommandLine line;
    // Searched on its own first, since the loop below returns at the first complete command and
    // would miss an --out after it. The last --out wins.
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (EqualsNoCase(args[i], L"--out")) line.out = args[i + 1];
    bool fromService = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const bool add = EqualsNoCase(args[i], L"--add-group");
        // A command needs both its values: with fewer it is passed over, and the mode falls back
        // to FromService or Nudge.
        if ((add || EqualsNoCase(args[i], L"--send")) && i + 2 < args.size()) {
            line.mode = add ? Mode::AddGroup : Mode::Send;
            line.first = args[i + 1];
            line.second = args[i + 2];
            return line;
        }
        if (EqualsNoCase(args[i], L"--from-service")) fromService = true;
    }
    line.mode = fromService ? Mode::FromService : Mode::Nudge;
    return line;
}

void AppendOutLine(const std::wstring& file, const std::wstring& text) {
    // Without --out there is nothing to write. Failures here are silent too, so they never change
    // the exit code.
    if (file.empty()) return;
    HANDLE f = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    const std::string line = ToUtf8(text) + "\r\n";
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
}

int AddGroupCli(const std::wstring& name, const std::wstring& code, const std::wstring& out) {
    ChatGroup group;
    // The word "new" is handed on as an empty code. From here on `group.code` is the one that
    // counts, and the output line tells the caller which it is.
    if (!GroupFromCode(name, code == L"new" ? std::wstring() : code, group))
        return Result(out, L"invalid code", kExitInvalid);

    // A running module keeps its own list and stores it whole: the group goes
    // to it, or it would be lost at its next save.
    Json request = Json::MakeObject();
    request["cmd"] = Json("join");
    request["code"] = Json(group.code);
    request["name"] = Json(name);
    Json reply;
    if (AskRunningModule(request, reply)) {
        if (reply.Get("ok").AsBool()) return Result(out, L"added " + group.code, kExitOk);
        const std::wstring error = reply.Get("error").AsWString();
        // A group that is already there counts as success, so the same command can be run again
        // without harm; the stored-list path below answers alike.
        if (error.rfind(L"exists:", 0) == 0) return Result(out, L"already " + group.code, kExitOk);
        if (error == L"too many") return Result(out, L"too many groups", kExitNotStored);
        if (error == L"name") return Result(out, L"invalid name", kExitInvalid);
        return Result(out, L"cannot save", kExitNotStored);
    }

    LoadResult loaded;
    std::vector<ChatGroup> groups = LoadGroups(&loaded);
    // A list that cannot be read is kept aside before it is ever replaced.
    if (loaded == LoadResult::Unreadable && !KeepUnreadableGroups()) return Result(out, L"cannot save", kExitNotStored);
    // Duplicates are looked for before the limit, so a known group still gives "already" when the
    // list is full.
    for (const ChatGroup& g : groups)
        if (g.code == group.code) return Result(out, L"already " + group.code, kExitOk);
    if (groups.size() >= kMaxGroups) return Result(out, L"too many groups", kExitNotStored);
    groups.push_back(group);
    if (!SaveGroups(groups)) return Result(out, L"cannot save", kExitNotStored);
    return Result(out, L"added " + group.code, kExitOk);
}

int SendCli(const std::wstring& code, const std::wstring& text, const std::wstring& out) {
    ChatGroup group;
    if (!GroupFromCode(L"cli", code, group)) return Result(out, L"invalid code", kExitInvalid);
    const std::wstring sender = MakeRandomId();
    // Declared before `net`, so it is destroyed after it: the handler holds a reference to it.
    AckList acks;
    acks.messageId = MakeRandomId();

    ChatNet net;
    std::wstring error;
    if (!net.Open([&acks](const Incoming& in) { CliAckHandler(acks, in); }, error))
        return Result(out, L"port: " + error, kExitNotStored);
    net.SetGroups({group});

    // Built once and sent several times under the same id, so acknowledgements of any repeat match
    // `messageId`.
    Json value = Json::MakeObject();
    value["t"] = Json("msg");
    value["id"] = Json(acks.messageId);
    value["from"] = Json(sender);
    value["name"] = Json(L"Test (" + GetDisplayName() + L")");
    value["ts"] = Json(NowUnixMs());
    value["text"] = Json(text);
    bool sent = false;
    for (DWORD i = 0; i < kCliSends; ++i) {
        error.clear();
        // One successful broadcast is enough for `sent`; the error is reported only if none
        // succeeded, and is then the last attempt's.
        if (net.Broadcast(group, value, error)) sent = true;
        // Short gaps between the sends, then the longer wait for acknowledgements after the last:
        // with three sends, two gaps and one wait. The network must stay open until that wait is
        // over.
        Sleep(i + 1 < kCliSends ? kCliSendGapMs : kCliAckWaitMs);
    }
    net.Close();

    AppendOutLine(out, sent ? L"sent " + acks.messageId : L"not sent: " + error);
    std::lock_guard<std::mutex> lock(acks.lock);
    for (const std::wstring& name : acks.names) AppendOutLine(out, L"ack " + name);
    return sent ? kExitOk : kExitNotSent;
}

int RunChatModule() {
    // Only the existence of the mutex matters, so it is not owned. GetLastError must be read right
    // after this call, because success also sets it when the name already existed.
    HANDLE once = CreateMutexW(nullptr, FALSE, kChatMutexName);
    // Denied: another account's chat module runs in this session.
    if (GetLastError() == ERROR_ALREADY_EXISTS || (!once && GetLastError() == ERROR_ACCESS_DENIED)) {
        if (once) CloseHandle(once);
        return kExitOk;
    }
    // `once` stays open for the life of the process.
    auto* core = new ChatCore;
    std::wstring error;
    core->Start(error);
    // The core is deleted only when the pipe server did not start; otherwise the server keeps
    // using it until the process ends.
    if (!StartChatPipeServer(core, error)) {
        LogLine(L"The chat pipe cannot start: " + error);
        delete core;
        return kExitInvalid;
    }
    // Never returns, which keeps the mutex, the core and the pipe server alive.
    for (;;) Sleep(60000);
}

int Nudge() {
    HWND window = FindWindowW(kMainWindowClass, nullptr);
    // The registered message has the same number in every program that registers the same name. It
    // is posted, not sent, so a hung window cannot hold this process up; having no window is no
    // error either.
    if (window) PostMessageW(window, RegisterWindowMessageW(kShowMainMessage), 0, 0);
    return kExitOk;
}

int ModuleMain(const std::vector<std::wstring>& args) {
    const CommandLine line = ParseCommandLine(args);
    switch (line.mode) {
        case Mode::AddGroup:
            return AddGroupCli(line.first, line.second, line.out);
        case Mode::Send:
            return SendCli(line.first, line.second, line.out);
        case Mode::FromService:
            return RunChatModule();
        case Mode::Nudge:
            break;
    }
    return Nudge();
}

}  // namespace lan
