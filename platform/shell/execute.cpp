// ShellExecuteW as the shell answers it: the file found (a full path, a
// folder in the working folder, or a program found as the Run box finds it:
// App Paths, the system folders), the verb checked against what the file is,
// and the program that would open it. Nothing is started on this machine;
// every request is recorded in the machine folder.
#include <unistd.h>

#include <cwctype>
#include <sstream>

#include "platform/base/win_errors.h"
#include "platform/files/win_files.h"
#include "platform/machine/machine.h"
#include "platform/registry/win_registry.h"
#include "platform/shell/sim_shellexec.h"
#include "platform/shell/win_shellexec.h"

namespace winsim::shell {
namespace {

std::string RecordPath() { return StatePath("shell-opened"); }

std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

std::string Field(const std::wstring& s) {
    std::string out;
    for (char c : Narrow(s)) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::wstring Unfield(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
        } else {
            out += s[i];
        }
    }
    return Widen(out);
}

void Record(const Opened& o) {
    MachineFileLock lock(RecordPath() + ".lock");
    std::string text;
    ReadFileWhole(RecordPath(), text);
    text += std::to_string(o.processId) + "\t" + Field(o.verb) + "\t" + Field(o.file) + "\t" + Field(o.parameters) +
            "\t" + Field(o.directory) + "\t" + std::to_string(o.show) + "\t" + Field(o.target) + "\t" +
            Field(o.handler) + "\n";
    WriteFileWhole(RecordPath(), text);
}

bool Exists(const std::wstring& path, DWORD& attributes) {
    attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

std::wstring Extension(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    size_t dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return L"";
    return Lower(path.substr(dot));
}

// A bare program name, found as the Run box finds it.
bool FindProgram(const std::wstring& name, std::wstring& path) {
    std::wstring file = Extension(name).empty() ? name + L".exe" : name;
    std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + file;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t value[MAX_PATH];
        DWORD size = sizeof value;
        if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
            std::wstring v = value;
            if (v.size() > 1 && v.front() == L'"' && v.back() == L'"') v = v.substr(1, v.size() - 2);
            DWORD a;
            if (Exists(v, a)) {
                path = v;
                return true;
            }
        }
    }
    for (const wchar_t* folder : {L"C:\\Windows\\System32\\", L"C:\\Windows\\"}) {
        DWORD a;
        if (Exists(folder + file, a) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            path = folder + file;
            return true;
        }
    }
    return false;
}

HINSTANCE Failure(int code, DWORD error) {
    SetLastError(error);
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code));
}

}  // namespace

std::vector<Opened> OpenedItems() {
    std::vector<Opened> out;
    std::string text;
    if (!ReadFileWhole(RecordPath(), text)) return out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            f.push_back(line.substr(start, tab - start));
        f.push_back(line.substr(start));
        if (f.size() != 8) continue;
        Opened o;
        o.processId = strtoul(f[0].c_str(), nullptr, 10);
        o.verb = Unfield(f[1]);
        o.file = Unfield(f[2]);
        o.parameters = Unfield(f[3]);
        o.directory = Unfield(f[4]);
        o.show = atoi(f[5].c_str());
        o.target = Unfield(f[6]);
        o.handler = Unfield(f[7]);
        out.push_back(o);
    }
    return out;
}

void ClearOpenedItems() {
    MachineFileLock lock(RecordPath() + ".lock");
    unlink(RecordPath().c_str());
}

}  // namespace winsim::shell

using namespace winsim;
using namespace winsim::shell;

HINSTANCE ShellExecuteW(HWND, LPCWSTR operation, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, INT showCmd) {
    if (!file || !*file) return Failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND);
    Opened o;
    o.processId = static_cast<unsigned long>(getpid());
    o.verb = operation && *operation ? Lower(operation) : L"open";
    o.file = file;
    o.parameters = parameters ? parameters : L"";
    o.directory = directory ? directory : L"";
    o.show = showCmd;
    const std::wstring verb = o.verb;
    if (verb != L"open" && verb != L"explore" && verb != L"edit" && verb != L"runas")
        return Failure(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    std::wstring name = file;
    std::wstring lower = Lower(name);
    if (lower.rfind(L"http://", 0) == 0 || lower.rfind(L"https://", 0) == 0) {
        if (verb != L"open") return Failure(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
        o.target = name;
        o.handler = L"(web browser)";
        Record(o);
        return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
    }
    bool absolute = (name.size() > 2 && name[1] == L':' && (name[2] == L'\\' || name[2] == L'/')) ||
                    name.rfind(L"\\\\", 0) == 0;
    bool bare = name.find_first_of(L"\\/") == std::wstring::npos;
    std::wstring target;
    if (absolute) {
        target = name;
    } else if (!o.directory.empty()) {
        target = o.directory + (o.directory.back() == L'\\' ? L"" : L"\\") + name;
    }
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (target.empty() || !Exists(target, attributes)) {
        if (!(bare && FindProgram(name, target) && Exists(target, attributes))) {
            // A missing folder on the way, or just the file.
            std::wstring folder = target.substr(0, target.find_last_of(L'\\'));
            DWORD fa;
            bool folderThere = !target.empty() && Exists(folder, fa) && (fa & FILE_ATTRIBUTE_DIRECTORY);
            return folderThere || target.empty() ? Failure(SE_ERR_FNF, ERROR_FILE_NOT_FOUND)
                                                 : Failure(SE_ERR_PNF, ERROR_PATH_NOT_FOUND);
        }
    }
    o.target = target;
    std::wstring ext = Extension(target);
    bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool program = !folder && (ext == L".exe" || ext == L".com" || ext == L".bat" || ext == L".cmd");
    bool text = ext == L".txt" || ext == L".log" || ext == L".json" || ext == L".xml" || ext == L".ini" ||
                ext == L".csv" || ext == L".md";
    bool web = ext == L".html" || ext == L".htm" || ext == L".url";
    if (folder && (verb == L"open" || verb == L"explore")) {
        o.handler = L"C:\\Windows\\explorer.exe";
    } else if (program && (verb == L"open" || verb == L"runas")) {
        o.handler = target;
    } else if (text && (verb == L"open" || verb == L"edit")) {
        o.handler = L"C:\\Windows\\System32\\notepad.exe";
    } else if (web && verb == L"open") {
        o.handler = L"(web browser)";
    } else if (web && verb == L"edit") {
        o.handler = L"C:\\Windows\\System32\\notepad.exe";
    } else {
        return Failure(SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION);
    }
    Record(o);
    return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(42));
}
