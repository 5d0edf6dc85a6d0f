/*
 * Keeps a Windows environment for the process. Its base is the block handed over in one real
 * environment variable or, without that, a set made for the current identity; changes made by
 * SetEnvironmentVariableW lie on top in a map shared by all threads under g_mutex. Lookup asks the
 * map first and then the base, for single variables and for expansion, while CurrentEnvironment
 * merges the two into the list behind GetEnvironmentStringsW. EncodeEnvironment writes the form
 * that StartBlock reads.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/machine/machine.h"
#include "platform/base/win_env.h"
#include "platform/base/win_errors.h"
#include "platform/base/thread_cache.h"
#include "platform/base/win_strings.h"

namespace winsim {

namespace {
const wchar_t kComputerName[] = L"WINSIM-PC";
}  // namespace

// Puts the common variables first and those of the account after them, so the list as a whole is
// not sorted. For user alice, TEMP is C:\Users\alice\AppData\Local\Temp.
std::vector<std::pair<std::wstring, std::wstring>> MachineEnvironment(const Identity& identity) {
    const std::wstring computer = kComputerName;
    std::vector<std::pair<std::wstring, std::wstring>> vars = {
        {L"ALLUSERSPROFILE", L"C:\\ProgramData"},
        {L"CommonProgramFiles", L"C:\\Program Files\\Common Files"},
        {L"CommonProgramFiles(x86)", L"C:\\Program Files (x86)\\Common Files"},
        {L"CommonProgramW6432", L"C:\\Program Files\\Common Files"},
        {L"COMPUTERNAME", computer},
        {L"ComSpec", L"C:\\Windows\\system32\\cmd.exe"},
        {L"NUMBER_OF_PROCESSORS", L"4"},
        {L"OS", L"Windows_NT"},
        {L"Path", L"C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;"
                  L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\"},
        {L"PATHEXT", L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
        {L"PROCESSOR_ARCHITECTURE", L"AMD64"},
        {L"ProgramData", L"C:\\ProgramData"},
        {L"ProgramFiles", L"C:\\Program Files"},
        {L"ProgramFiles(x86)", L"C:\\Program Files (x86)"},
        {L"ProgramW6432", L"C:\\Program Files"},
        {L"PUBLIC", L"C:\\Users\\Public"},
        {L"SystemDrive", L"C:"},
        {L"SystemRoot", L"C:\\Windows"},
        {L"windir", L"C:\\Windows"},
    };
    // The system account gets no HOMEDRIVE or HOMEPATH, and its user name is the computer's with a
    // dollar sign: WINSIM-PC$.
    if (identity.account == Account::LocalSystem) {
        const std::wstring profile = L"C:\\Windows\\system32\\config\\systemprofile";
        vars.insert(vars.end(), {
            {L"APPDATA", profile + L"\\AppData\\Roaming"},
            {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
            {L"TEMP", L"C:\\Windows\\TEMP"},
            {L"TMP", L"C:\\Windows\\TEMP"},
            {L"USERDOMAIN", L"WORKGROUP"},
            {L"USERNAME", computer + L"$"},
            {L"USERPROFILE", profile},
        });
    } else {
        const std::wstring profile = L"C:\\Users\\" + identity.userName;
        vars.insert(vars.end(), {
            {L"APPDATA", profile + L"\\AppData\\Roaming"},
            {L"HOMEDRIVE", L"C:"},
            {L"HOMEPATH", L"\\Users\\" + identity.userName},
            {L"LOCALAPPDATA", profile + L"\\AppData\\Local"},
            {L"TEMP", profile + L"\\AppData\\Local\\Temp"},
            {L"TMP", profile + L"\\AppData\\Local\\Temp"},
            {L"USERDOMAIN", computer},
            {L"USERNAME", identity.userName},
            {L"USERPROFILE", profile},
        });
    }
    return vars;
}

}  // namespace winsim

namespace {

// The form used as map key, so that Path and PATH share one entry.
std::wstring Key(const std::wstring& name) {
    std::wstring key = name;
    for (auto& c : key) c = winsim::ToUpperChar(c);
    return key;
}

// Changes made in this process: upper-cased name -> value (none = removed).
std::mutex g_mutex;
// Never destroyed, so it stays usable by code that runs while the process exits. Callers hold
// g_mutex for as long as they use the map or an iterator into it.
std::map<std::wstring, std::optional<std::wstring>>& Overrides() {
    static auto* overrides = new std::map<std::wstring, std::optional<std::wstring>>;
    return *overrides;
}

using Variables = std::vector<std::pair<std::wstring, std::wstring>>;

// A newline separates the entries of an encoded block, so one inside a value must be escaped, and
// the backslash with it: C:\new is written C:\\new and is not read back with a newline in it.
std::string Escape(const std::wstring& text) {
    std::string out;
    for (char c : winsim::Narrow(text)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The block this process was started with; null when it was started from
// outside the machine (or by the service manager), which gives the
// machine's variables for the account instead.
const Variables* StartBlock() {
    // Decoded on first use and unchanged from then on, so it can be read without a lock; later
    // changes to the real variable have no effect.
    static const Variables* block = []() -> const Variables* {
        const char* encoded = getenv(winsim::kEnvironmentVariable);
        if (!encoded) return nullptr;
        auto* out = new Variables;
        std::string entry;
        auto finish = [&] {
            if (entry.empty()) return;
            std::wstring text = winsim::Widen(entry);
            // Searching from the second character keeps a leading '=' in the name: =C:=C:\dir
            // gives the name =C: and the value C:\dir. An entry without a separator is dropped.
            const size_t eq = text.find(L'=', 1);
            if (eq != std::wstring::npos) out->emplace_back(text.substr(0, eq), text.substr(eq + 1));
            entry.clear();
        };
        for (const char* p = encoded; *p; ++p) {
            if (*p == '\n') {
                finish();
            } else if (*p == '\\' && p[1]) {
                // Only n has a meaning of its own here; any other escaped character stands for
                // itself. A lone backslash at the very end fails the test above and is kept as it
                // is.
                ++p;
                entry += *p == 'n' ? '\n' : *p;
            } else {
                entry += *p;
            }
        }
        // The last entry has no newline behind it.
        finish();
        return out;
    }();
    return block;
}

Variables BaseEnvironment() {
    if (const Variables* block = StartBlock()) return *block;
    return winsim::MachineEnvironment(winsim::CurrentIdentity());
}

// The machine's variables for the identity this thread last asked about,
// made once rather than on every lookup: programs expand paths per row
// they draw. Valid until the thread's next call; made into `spare` once the
// thread's cache is gone.
struct LastMachineVariables {
    // Without this flag, an identity equal to the default values would match before the list was
    // first filled.
    bool made = false;
    winsim::Account account{};
    std::wstring userName;
    Variables variables;
};
// The result may refer to `spare`, so the caller keeps that alive for as long as it reads the
// list.
const Variables& MachineVariables(const winsim::Identity& who, Variables& spare) {
    LastMachineVariables* last = winsim::ThreadCache<LastMachineVariables>();
    if (!last) {
        spare = winsim::MachineEnvironment(who);
        return spare;
    }
    // Account and user name are all that MachineEnvironment reads of an identity, so comparing
    // these two is enough.
    if (!last->made || last->account != who.account || last->userName != who.userName) {
        last->variables = winsim::MachineEnvironment(who);
        last->account = who.account;
        last->userName = who.userName;
        last->made = true;
    }
    return last->variables;
}

// Whether `name` is the upper-cased `key` without regard to case.
bool IsKey(const std::wstring& name, const std::wstring& key) {
    // Compares in place, so a search through the list makes no upper-cased copy of each name.
    if (name.size() != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i)
        if (winsim::ToUpperChar(name[i]) != key[i]) return false;
    return true;
}

std::optional<std::wstring> Lookup(const std::wstring& name) {
    std::wstring key = Key(name);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Overrides().find(key);
        // A removed variable is found here as well: its empty value is returned and hides the one
        // in the base.
        if (it != Overrides().end()) return it->second;
    }
    if (const Variables* block = StartBlock()) {
        for (auto& [n, v] : *block)
            if (IsKey(n, key)) return v;
        // With a start block there is no falling back to the machine's variables: what the block
        // lacks is unset.
        return std::nullopt;
    }
    Variables spare;
    for (auto& [n, v] : MachineVariables(winsim::CurrentIdentity(), spare))
        if (IsKey(n, key)) return v;
    return std::nullopt;
}

// Windows keeps the source and the result of ExpandEnvironmentStringsW
// within 32,767 characters, the terminating zero included.
constexpr size_t kMaxExpandChars = 32767;

// False as soon as the result would not fit kMaxExpandChars, so a text that
// repeats a long variable costs no more than the limit.
bool Expand(const std::wstring& text, std::wstring& out) {
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        // Checked before each piece is added, so the result passes the limit by one piece at most;
        // the test at the end catches that last one.
        if (out.size() >= kMaxExpandChars) return false;
        if (text[i] != L'%') {
            // The plain run up to the next variable in one go.
            size_t next = std::min(text.find(L'%', i), text.size());
            out.append(text, i, next - i);
            i = next;
            continue;
        }
        size_t close = text.find(L'%', i + 1);
        if (close == std::wstring::npos) {
            // Without a closing percent sign the rest is plain text: 100% stays 100%.
            out += text.substr(i);
            break;
        }
        std::wstring name = text.substr(i + 1, close - i - 1);
        std::optional<std::wstring> value;
        // Two percent signs in a row enclose no name: the first is copied and the second is tried
        // as an opening one.
        if (!name.empty()) value = Lookup(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // An unknown name stays as written; its closing percent sign may
            // still open the next variable.
            out += text.substr(i, close - i);
            // With `no` unset, %no%OS% copies %no and goes on at the second sign, which opens
            // %OS%, giving %noWindows_NT.
            i = close;
        }
    }
    // Less than, not equal, since the terminating zero counts: 32,766 characters still fit.
    return out.size() < kMaxExpandChars;
}

}  // namespace

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (std::wcslen(source) >= kMaxExpandChars) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::wstring out;
    if (!Expand(source, out)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    DWORD needed = static_cast<DWORD>(out.size() + 1);
    // A missing or small buffer is left untouched and is no error; the caller compares the
    // returned size, which includes the terminating zero, with its own.
    if (destination && size >= needed) std::memcpy(destination, out.c_str(), needed * sizeof(wchar_t));
    return needed;
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!name || !*name) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::optional<std::wstring> value = Lookup(name);
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    // The terminating zero is counted only when the buffer is too small, which is how callers tell
    // the cases apart. For OS with its 10 characters, a size of 10 returns 11 and a size of 11
    // returns 10.
    if (!buffer || size <= value->size()) return static_cast<DWORD>(value->size() + 1);
    std::memcpy(buffer, value->c_str(), (value->size() + 1) * sizeof(wchar_t));
    // An empty value returns 0 just as a failure does, so the last error is cleared to show the
    // difference.
    if (value->empty()) SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value->size());
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
    // An equals sign inside a name could not be told from the one that separates name and value in
    // an entry.
    if (!name || !*name || std::wcschr(name, L'=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (value)
        Overrides()[Key(name)] = std::wstring(value);
    else
        Overrides()[Key(name)] = std::nullopt;
    return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD length = static_cast<DWORD>(wcslen(winsim::kComputerName));
    // WINSIM-PC has 9 characters, so 10 are needed; on success the size handed back is 9, without
    // the terminating zero.
    if (!buffer || *size < length + 1) {
        *size = length + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    wcscpy(buffer, winsim::kComputerName);
    *size = length;
    return TRUE;
}

namespace winsim {

// Works on a copy of the base. A changed variable keeps its place and the spelling of its name,
// while one that is new appears at the end under its upper-cased key.
std::vector<std::pair<std::wstring, std::wstring>> CurrentEnvironment() {
    Variables vars = BaseEnvironment();
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [key, value] : Overrides()) {
        auto it = vars.begin();
        while (it != vars.end() && Key(it->first) != key) ++it;
        if (!value) {
            if (it != vars.end()) vars.erase(it);
        } else if (it != vars.end()) {
            it->second = *value;
        } else {
            vars.emplace_back(key, *value);
        }
    }
    return vars;
}

std::string EncodeEnvironment(const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
    std::string out;
    for (const auto& [name, value] : variables) {
        if (!out.empty()) out += '\n';
        // Escaped after joining, so name and value are both covered, and the separating newline
        // added above stays bare.
        out += Escape(name + L"=" + value);
    }
    return out;
}

void SplitEnvironmentBlock(const wchar_t* block, std::vector<std::pair<std::wstring, std::wstring>>& windows,
                           std::vector<std::pair<std::wstring, std::wstring>>& own) {
    // An empty entry ends the block, and a null block has no entries. Both lists are added to, not
    // cleared first.
    for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
        const std::wstring entry = e;
        // A leading '=' belongs to the name ("=C:=C:\\").
        const size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        std::pair<std::wstring, std::wstring> variable(entry.substr(0, eq), entry.substr(eq + 1));
        // The prefix is matched with regard to case, so winsim_x counts as a Windows variable.
        if (variable.first.rfind(L"WINSIM_", 0) == 0)
            own.push_back(std::move(variable));
        else
            windows.push_back(std::move(variable));
    }
}

}  // namespace winsim

LPWCH GetEnvironmentStringsW() {
    std::wstring block;
    for (const auto& [name, value] : winsim::CurrentEnvironment()) {
        block += name + L"=" + value;
        block += L'\0';
    }
    // Each entry has its own zero; this further one ends the block.
    block += L'\0';
    // The caller owns this copy and returns it through FreeEnvironmentStringsW, which must stay
    // paired with malloc. Later changes to variables do not reach it.
    auto* out = static_cast<LPWCH>(malloc(block.size() * sizeof(WCHAR)));
    if (!out) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
    return out;
}

BOOL FreeEnvironmentStringsW(LPWCH block) {
    free(block);
    return TRUE;
}
