// Sessions, user tokens of sessions and users' environment blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <strings.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/machine/machine.h"
#include "platform/security/win_security.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/sessions/win_wts.h"
#include "platform/taskschd/sim_tasks.h"

namespace winsim {
namespace {

// Keeps the session table and the message log in text files of the machine's state folder, and
// answers the WTS and environment block calls from them. Changes go through a read of the whole
// table, an edit and a rewrite under one file lock, so separate processes can share it. Lookups go
// through LoadSessions, which adds the services' session 0 that the file does not hold. Tokens are
// derived from a session's user at the moment of the query, together with the account list and the
// user account control flag. Memory handed to callers has its own release function: WTSFreeMemory
// for session lists, DestroyEnvironmentBlock for environments.
std::string TablePath() { return StatePath("sessions.txt"); }
std::string LockPath() { return StatePath("sessions.lock"); }

// These words are the file format: ReadTable compares against "active" and "connected" and takes
// anything else as disconnected, so a change here needs the same change there.
const char* StateName(WTS_CONNECTSTATE_CLASS s) {
    return s == WTSActive ? "active" : s == WTSConnected ? "connected" : "disconnected";
}

// Parses rows of id, state and user, split by tabs. A missing file gives an empty table, and a
// malformed row is skipped without losing the rest. It takes no lock itself; callers that write
// the table back hold the lock from before this read.
std::vector<SessionRecord> ReadTable() {
    std::vector<SessionRecord> out;
    std::ifstream in(TablePath());
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string id, state, user;
        if (!std::getline(fields, id, '\t') || !std::getline(fields, state, '\t')) continue;
        // May find nothing: a session without a user ends after the second tab, and its user stays
        // empty.
        std::getline(fields, user);
        SessionRecord r;
        char* end = nullptr;
        unsigned long n = strtoul(id.c_str(), &end, 10);
        // *end rejects trailing characters such as "12x". Zero is refused because LoadSessions
        // supplies session 0 itself, and "-1" wraps to a huge number and fails the upper bound.
        if (id.empty() || *end || n == 0 || n > 65535) continue;
        r.id = static_cast<DWORD>(n);
        r.state = state == "active" ? WTSActive : state == "connected" ? WTSConnected : WTSDisconnected;
        r.user = Widen(user);
        out.push_back(r);
    }
    return out;
}

// Replaces the whole file, so the list passed in must be complete. Session 0 is left out, which
// keeps it from being stored as an ordinary row.
bool WriteTable(const std::vector<SessionRecord>& sessions) {
    std::string text;
    for (const SessionRecord& r : sessions)
        if (r.id != 0) text += std::to_string(r.id) + "\t" + StateName(r.state) + "\t" + Narrow(r.user) + "\n";
    return WriteFileWhole(TablePath(), text);
}

// Takes the lowest free number. The lock spans the read and the write, or two sign-ins could pick
// the same id.
DWORD AddSession(const std::wstring& user, WTS_CONNECTSTATE_CLASS state) {
    MachineFileLock lock(LockPath());
    std::vector<SessionRecord> sessions = ReadTable();
    DWORD id = 1;
    // Rows need not be in id order, so the scan repeats until a full pass finds no clash. With
    // rows 2, 1 the first pass moves id from 1 to 2 after row 2 has gone by, the second moves it
    // to 3, and the third confirms 3.
    for (bool taken = true; taken; ) {
        taken = false;
        for (const SessionRecord& r : sessions)
            if (r.id == id) {
                taken = true;
                ++id;
            }
    }
    sessions.push_back({id, state, user});
    // 0 can signal failure because numbering starts at 1.
    return WriteTable(sessions) ? id : 0;
}

// Searches the list with session 0 in it, so 0 is found, with an empty user. Callers that must
// refuse it check for that themselves. When nothing matches, out is left as it was.
bool FindSession(DWORD id, SessionRecord& out) {
    for (const SessionRecord& r : LoadSessions())
        if (r.id == id) {
            out = r;
            return true;
        }
    return false;
}

// Reads rows of name, rid and an admin number, separated by white space. The first name that
// matches, without regard to case, decides; a missing file or unknown name means no administrator.
bool IsAdministratorAccount(const std::wstring& user) {
    std::ifstream in(StatePath("accounts.txt"));
    std::string name;
    unsigned rid = 0;
    int admin = 0;
    while (in >> name >> rid >> admin)
        if (strcasecmp(name.c_str(), Narrow(user).c_str()) == 0) return admin != 0;
    return false;
}

}  // namespace

// The setting is the existence of the file, which is what UserAccountControl tests; the text
// written into it is not read back there.
void SetUserAccountControl(bool on) {
    if (on)
        WriteFileWhole(StatePath("uac.txt"), "on\n");
    else
        unlink(StatePath("uac.txt").c_str());
}

bool UserAccountControl() { return access(StatePath("uac.txt").c_str(), F_OK) == 0; }

std::vector<SessionRecord> LoadSessions() {
    std::vector<SessionRecord> out = {{0, WTSDisconnected, L""}};
    // The map sorts by id and keeps the last row of a duplicated id: rows 2, 1, 2 come out as 0,
    // 1, 2, with the final row's data for 2.
    std::map<DWORD, SessionRecord> sorted;
    for (const SessionRecord& r : ReadTable()) sorted[r.id] = r;
    for (const auto& [id, r] : sorted) out.push_back(r);
    return out;
}

// Reads back the rows WTSSendMessageW appends: session, style, title, message. The split on tabs
// and line ends comes first and the unescaping after it, so escaped tabs and line breaks inside a
// text cannot be taken for separators.
std::vector<SessionMessage> SessionMessages() {
    std::vector<SessionMessage> out;
    std::string text;
    if (!ReadFileWhole(StatePath("session-messages.txt"), text)) return out;
    auto unescape = [](const std::string& s) {
        std::string o;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                ++i;
                // The index has already moved past the backslash, so both characters are consumed
                // together. An escaped backslash followed by the letter n therefore comes back as
                // a backslash and an n, not as a line break.
                o += s[i] == 'n' ? '\n' : s[i] == 't' ? '\t' : s[i];
            } else {
                o += s[i];
            }
        }
        return Widen(o);
    };
    std::stringstream in(text);
    std::string row;
    while (std::getline(in, row)) {
        std::stringstream fields(row);
        std::string session, style, title, message;
        if (!std::getline(fields, session, '\t') || !std::getline(fields, style, '\t') ||
            !std::getline(fields, title, '\t') || !std::getline(fields, message))
            continue;
        out.push_back({static_cast<DWORD>(strtoul(session.c_str(), nullptr, 10)),
                       unescape(title), unescape(message), static_cast<DWORD>(strtoul(style.c_str(), nullptr, 10))});
    }
    return out;
}

std::wstring ProfileFolder(const std::wstring& user) { return L"C:\\Users\\" + user; }

DWORD SignIn(const std::wstring& user) {
    // Tabs and line ends would break the table's rows, and slashes or a colon would change the
    // path of the profile folder.
    if (user.empty() || user.find_first_of(L"\t\r\n\\/:") != std::wstring::npos) return 0;
    // Parents come before their children because mkdir makes one level at a time. Its result is
    // ignored, so folders left from an earlier sign-in are simply kept.
    for (const wchar_t* sub : {L"", L"\\AppData", L"\\AppData\\Roaming", L"\\AppData\\Local", L"\\AppData\\Local\\Temp",
                               L"\\Desktop", L"\\Documents"}) {
        std::string host;
        if (HostPathOf(ProfileFolder(user) + sub, host)) mkdir(host.c_str(), 0755);
    }
    const DWORD session = AddSession(user, WTSActive);
    // The Task Scheduler starts the user's logon tasks in the new session.
    if (session) tasks::RunLogonTasks(user, session, IsAdministratorAccount(user));
    return session;
}

DWORD AddEmptySession() { return AddSession(L"", WTSConnected); }

// Drops the session's row and leaves the profile folders in place. Session 0 gives false because
// ReadTable does not return it.
bool SignOut(DWORD session) {
    MachineFileLock lock(LockPath());
    std::vector<SessionRecord> sessions = ReadTable();
    for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->id == session) {
            // The erase invalidates the iterator, so the function returns from here instead of
            // going on with the loop.
            sessions.erase(it);
            return WriteTable(sessions);
        }
    return false;
}

bool SetSessionState(DWORD session, WTS_CONNECTSTATE_CLASS state) {
    MachineFileLock lock(LockPath());
    std::vector<SessionRecord> sessions = ReadTable();
    for (SessionRecord& r : sessions)
        if (r.id == session) {
            // An active session needs a user, so one made by AddEmptySession cannot be activated
            // this way.
            if (state == WTSActive && r.user.empty()) return false;
            r.state = state;
            return WriteTable(sessions);
        }
    return false;
}

}  // namespace winsim

using namespace winsim;

namespace {
// One block holds the array and the station names behind it.
struct EnumBlock {
    // The name pointers in infos lead into the strings of names, so both must live and die
    // together. The address of the first info is what the caller gets and later gives back.
    std::vector<WTS_SESSION_INFOW> infos;
    std::vector<std::wstring> names;
};
// Guards the map returned by Blocks, which ties the address a caller holds to the block that owns
// it.
std::mutex g_blocksLock;
std::map<void*, EnumBlock*>& Blocks() {
    static std::map<void*, EnumBlock*> m;
    return m;
}
}  // namespace

BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version, PWTS_SESSION_INFOW* info, DWORD* count) {
    if (server != WTS_CURRENT_SERVER_HANDLE || reserved != 0 || version != 1 || !info || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* block = new EnumBlock();
    std::vector<SessionRecord> sessions = LoadSessions();
    // The pointers are taken in a second loop, once names has its final size. Short strings keep
    // their characters inside the string object, so a vector that grew later would move them and
    // leave the pointers dangling.
    block->names.reserve(sessions.size());
    for (const SessionRecord& r : sessions)
        block->names.push_back(r.id == 0 ? L"Services" : r.state == WTSActive ? L"Console" : L"");
    for (size_t i = 0; i < sessions.size(); ++i)
        block->infos.push_back({sessions[i].id, block->names[i].data(), sessions[i].state});
    *info = block->infos.data();
    *count = static_cast<DWORD>(block->infos.size());
    std::lock_guard<std::mutex> lock(g_blocksLock);
    // Session 0 is in the list even on a fresh machine, so the array is not empty and its address
    // can serve as the key.
    Blocks()[block->infos.data()] = block;
    return TRUE;
}

// The caller's pointer lies inside a vector, so it cannot be freed directly; the map leads back to
// the owning block. Null, and pointers the map does not hold, are ignored.
void WTSFreeMemory(PVOID memory) {
    if (!memory) return;
    std::lock_guard<std::mutex> lock(g_blocksLock);
    auto it = Blocks().find(memory);
    if (it == Blocks().end()) return;
    delete it->second;
    Blocks().erase(it);
}

BOOL WTSQueryUserToken(ULONG sessionId, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *token = nullptr;
    // The caller's right is checked before the session is looked up, so other callers get the same
    // error whether or not the session exists.
    if (CurrentIdentity().account != Account::LocalSystem) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    SessionRecord r;
    if (!FindSession(static_cast<DWORD>(sessionId), r)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // Covers session 0 as well as a session waiting at the sign-in screen.
    if (r.user.empty()) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    Identity who = UserIdentity(r.user);
    // Account control is read on each query, so switching it affects the next token of a session
    // that is already signed in. An administrator then gets the Administrator account without
    // elevation; otherwise the identity from UserIdentity is used unchanged.
    if (UserAccountControl() && IsAdministratorAccount(r.user)) {
        who.account = Account::Administrator;
        who.elevated = false;
    }
    *token = NewSessionTokenHandle(who, r.id);
    return *token != nullptr;
}

BOOL WTSSendMessageW(HANDLE server, DWORD sessionId, LPWSTR title, DWORD titleLength, LPWSTR message,
                     DWORD messageLength, DWORD style, DWORD, DWORD* response, BOOL wait) {
    // Both lengths count bytes, not characters, so a remainder would mean a cut character. The
    // texts are later read by length and need no terminator.
    if (server != WTS_CURRENT_SERVER_HANDLE || !title || !message || !response || titleLength % sizeof(WCHAR) ||
        messageLength % sizeof(WCHAR)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SessionRecord r;
    // Session 0 is found by the lookup but has no user to show a box to, so it is refused like a
    // missing one.
    if (!FindSession(sessionId, r) || sessionId == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    const Identity caller = CurrentIdentity();
    const char* own = getenv("WINSIM_SESSION");
    // LocalSystem and an elevated administrator reach other sessions. Anyone else must be in the
    // target session as given by WINSIM_SESSION; without that variable the request is denied.
    if (caller.account != Account::LocalSystem && !(caller.account == Account::Administrator && caller.elevated) &&
        (!own || strtoul(own, nullptr, 10) != sessionId)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Keeps a message on one row. The backslash is doubled too, so that SessionMessages can tell a
    // typed backslash and n from an escaped line break.
    auto line = [](const std::wstring& text) {
        std::string out = Narrow(text);
        std::string escaped;
        for (char c : out) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
        return escaped;
    };
    {
        // The file is read, extended and rewritten as a whole, so two senders without the lock
        // could lose a message.
        MachineFileLock lock(LockPath());
        std::string text;
        ReadFileWhole(StatePath("session-messages.txt"), text);
        text += std::to_string(sessionId) + "\t" + std::to_string(style) + "\t" +
                line(std::wstring(title, titleLength / sizeof(WCHAR))) + "\t" +
                line(std::wstring(message, messageLength / sizeof(WCHAR))) + "\n";
        WriteFileWhole(StatePath("session-messages.txt"), text);
    }
    // No one answers here: a wait ends as the box's time-out would.
    *response = wait ? 32000 /* IDTIMEOUT */ : IDASYNC;
    return TRUE;
}

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit) {
    if (!environment) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *environment = nullptr;
    Identity who;
    // Without a token the block is the system's; a token that cannot be resolved is an error, with
    // *environment already null.
    if (token) {
        if (!IdentityOfToken(token, who)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    } else {
        who = SystemIdentity();
    }
    // The system's variables and the user's, on top of this process's own
    // environment when asked to inherit it. Names match without regard to case.
    std::vector<std::pair<std::wstring, std::wstring>> vars =
        inherit ? CurrentEnvironment() : std::vector<std::pair<std::wstring, std::wstring>>();
    // Replaces the value in place and keeps the spelling of the name already there: after an
    // inherited "Path", setting "PATH" changes that entry and adds no second one. Later calls win,
    // so the order is inherited, then machine, then the fixed values below.
    auto set = [&vars](const std::wstring& name, const std::wstring& value) {
        for (auto& [n, v] : vars) {
            if (wcscasecmp(n.c_str(), name.c_str()) == 0) {
                v = value;
                return;
            }
        }
        vars.emplace_back(name, value);
    };
    for (const auto& [name, value] : MachineEnvironment(who)) set(name, value);
    const bool system = who.account == Account::LocalSystem;
    const std::wstring profile =
        system ? L"C:\\Windows\\system32\\config\\systemprofile" : ProfileFolder(who.userName);
    set(L"ALLUSERSPROFILE", L"C:\\ProgramData");
    set(L"ProgramData", L"C:\\ProgramData");
    set(L"ProgramFiles", L"C:\\Program Files");
    set(L"SystemDrive", L"C:");
    set(L"SystemRoot", L"C:\\Windows");
    set(L"windir", L"C:\\Windows");
    set(L"USERNAME", system ? L"SYSTEM" : who.userName);
    set(L"USERPROFILE", profile);
    set(L"APPDATA", profile + L"\\AppData\\Roaming");
    set(L"LOCALAPPDATA", profile + L"\\AppData\\Local");
    set(L"TEMP", profile + L"\\AppData\\Local\\Temp");
    set(L"TMP", profile + L"\\AppData\\Local\\Temp");
    if (!system) {
        set(L"HOMEDRIVE", L"C:");
        set(L"HOMEPATH", L"\\Users\\" + who.userName);
    }
    // Strings end in a zero and one more zero ends the block: A=1 and B=2 become A=1, 0, B=2, 0,
    // 0, which is 9 characters.
    std::wstring block;
    for (const auto& [name, value] : vars) block += name + L"=" + value + L'\0';
    block += L'\0';
    auto* out = static_cast<wchar_t*>(malloc(block.size() * sizeof(wchar_t)));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    // Copies by size, since a string copy would stop at the first zero inside the block. malloc
    // here pairs with the free in DestroyEnvironmentBlock.
    memcpy(out, block.data(), block.size() * sizeof(wchar_t));
    *environment = out;
    return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID environment) {
    free(environment);
    return TRUE;
}
