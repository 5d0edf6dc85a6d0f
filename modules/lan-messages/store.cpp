#include "modules/lan-messages/store.h"

#include "platform/win.h"
#include "shared/text.h"

namespace lan {
namespace {

constexpr DWORD kMaxGroupsBlob = 1048576;
constexpr uint64_t kMaxHistoryFile = 67108863;

// Zeros a plaintext before its memory is given back.
void Wipe(std::string& text) {
    if (!text.empty()) SecureZeroMemory(text.data(), text.size());
    text.clear();
}

bool Protect(const std::string& plain, const wchar_t* description, std::string& blob) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
    blob.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return true;
}

// The plaintext of a blob; the decrypted buffer is zeroed before it is freed.
bool Unprotect(const std::string& blob, std::string& plain, DWORD& error) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        error = GetLastError();
        return false;
    }
    plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

// The "Groups" value: Loaded with the blob, Missing, or Unreadable. A value
// of another type counts as missing: it was never a group list.
LoadResult ReadGroupsBlob(std::string& blob, std::wstring& problem, bool anySize = false) {
    DWORD type = 0, size = 0;
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"Groups", RRF_RT_REG_BINARY, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_UNSUPPORTED_TYPE) return LoadResult::Missing;
    if (rc != ERROR_SUCCESS) {
        problem = L"cannot read the value: " + ErrorText(static_cast<DWORD>(rc));
        return LoadResult::Unreadable;
    }
    if (size < 1 || (size > kMaxGroupsBlob && !anySize)) {
        problem = L"the value has " + std::to_wstring(size) + L" bytes";
        return size == 0 ? LoadResult::Missing : LoadResult::Unreadable;
    }
    blob.assign(size, '\0');
    rc = RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, L"Groups", RRF_RT_REG_BINARY, &type, blob.data(), &size);
    if (rc != ERROR_SUCCESS) {
        problem = L"cannot read the value: " + ErrorText(static_cast<DWORD>(rc));
        return LoadResult::Unreadable;
    }
    blob.resize(size);
    return LoadResult::Loaded;
}

}  // namespace

void LogLine(const std::wstring& text) {
    std::wstring line = L"BMMessages: " + text + L"\n";
    OutputDebugStringW(line.c_str());
}

std::vector<ChatGroup> LoadGroups(LoadResult* result, std::wstring* problem) {
    std::vector<ChatGroup> groups;
    std::wstring why;
    std::string blob, plain;
    LoadResult state = ReadGroupsBlob(blob, why);
    if (state == LoadResult::Loaded) {
        DWORD error = 0;
        Json list;
        std::string parseError;
        if (!Unprotect(blob, plain, error)) {
            state = LoadResult::Unreadable;
            why = L"cannot decrypt it: " + ErrorText(error);
        } else if (!Json::Parse(plain, list, &parseError) || list.kind != Json::Array) {
            state = LoadResult::Unreadable;
            why = parseError.empty() ? L"it is no list" : L"it is no JSON: " + FromUtf8(parseError);
        } else {
            for (size_t i = 0; i < list.Size() && groups.size() < kMaxGroups; ++i) {
                const Json& e = list.At(i);
                std::wstring name = e.Get("name").kind == Json::String ? e.Get("name").AsWString() : L"";
                std::wstring code = e.Get("code").kind == Json::String ? e.Get("code").AsWString() : L"";
                // An empty code would make a new group with a fresh code.
                if (code.empty()) continue;
                ChatGroup g;
                if (!GroupFromCode(name, code, g)) continue;
                g.created = static_cast<uint64_t>(e.Get("added").AsInt64(0));
                groups.push_back(std::move(g));
            }
        }
        Wipe(plain);
    }
    if (result) *result = state;
    if (problem) *problem = why;
    return groups;
}

bool SaveGroups(const std::vector<ChatGroup>& groups) {
    Json list = Json::MakeArray();
    for (const ChatGroup& g : groups) {
        Json e = Json::MakeObject();
        e["name"] = Json(g.name);
        e["code"] = Json(g.code);
        e["added"] = Json(static_cast<int64_t>(g.created));
        list.PushBack(std::move(e));
    }
    std::string plain = list.Dump(), blob;
    bool ok = Protect(plain, L"Brackmoor LAN messages", blob) &&
              RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"Groups", REG_BINARY, blob.data(),
                              static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
    Wipe(plain);
    return ok;
}

bool KeepUnreadableGroups() {
    std::string blob;
    std::wstring problem;
    LoadResult state = ReadGroupsBlob(blob, problem, true);
    // A value that cannot even be read cannot be kept: it is not replaced.
    if (state != LoadResult::Loaded) return state == LoadResult::Missing;
    return RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"GroupsUnreadable", REG_BINARY, blob.data(),
                           static_cast<DWORD>(blob.size())) == ERROR_SUCCESS;
}

std::wstring ReadSetting(const std::wstring& name) {
    WCHAR buffer[256];
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name.c_str(), RRF_RT_REG_SZ, &type, buffer, &size) !=
        ERROR_SUCCESS)
        return L"";
    return std::wstring(buffer);
}

bool WriteSetting(const std::wstring& name, const std::wstring& value) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, name.c_str(), REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

std::wstring GetDisplayName() {
    std::wstring name = Trim(ReadSetting(L"Name"));
    if (!name.empty()) return name;
    WCHAR computer[16];
    DWORD size = 16;
    if (GetComputerNameW(computer, &size)) return std::wstring(computer, size);
    return L"PC";
}

std::wstring GetDeviceId() {
    std::wstring id = ReadSetting(L"DeviceId");
    if (Utf16Length(id) == 16) return id;
    Bytes random(8);
    if (!RandomBytes(random.data(), random.size())) return id;
    id = ToHex(random);
    WriteSetting(L"DeviceId", id);
    return id;
}

std::wstring HistoryPath() {
    PWSTR folder = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)) || !folder) {
        CoTaskMemFree(folder);
        return L"";
    }
    std::wstring path = std::wstring(folder) + L"\\Brackmoor\\LanChat\\history.dat";
    CoTaskMemFree(folder);
    return path;
}

Json LoadHistory(LoadResult* result, std::wstring* problem) {
    Json history = Json::MakeObject();
    LoadResult state = LoadResult::Unreadable;
    std::wstring why;
    std::wstring path = HistoryPath();
    std::string blob, plain;
    HANDLE file = path.empty() ? INVALID_HANDLE_VALUE
                               : CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (path.empty()) {
        state = LoadResult::Missing;
    } else if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) state = LoadResult::Missing;
        else why = L"cannot open it: " + ErrorText(error);
    } else {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file, &size) || size.QuadPart < 1 || static_cast<uint64_t>(size.QuadPart) > kMaxHistoryFile) {
            why = L"it has " + std::to_wstring(size.QuadPart) + L" bytes";
        } else {
            blob.assign(static_cast<size_t>(size.QuadPart), '\0');
            DWORD read = 0;
            if (!ReadFile(file, blob.data(), static_cast<DWORD>(blob.size()), &read, nullptr) || read != blob.size()) {
                why = L"cannot read it: " + ErrorText(GetLastError());
            } else {
                DWORD error = 0;
                Json value;
                std::string parseError;
                if (!Unprotect(blob, plain, error)) {
                    why = L"cannot decrypt it: " + ErrorText(error);
                } else if (!Json::Parse(plain, value, &parseError) || value.kind != Json::Object) {
                    why = L"it is no JSON object";
                } else {
                    history = std::move(value);
                    state = LoadResult::Loaded;
                }
                Wipe(plain);
            }
        }
        CloseHandle(file);
    }
    if (result) *result = state;
    if (problem) *problem = why;
    return history;
}

bool WriteHistoryFile(const Json& history, std::wstring& error) {
    std::wstring path = HistoryPath();
    if (path.empty()) {
        error = L"no local application data folder";
        return false;
    }
    SHCreateDirectoryExW(nullptr, path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
    std::string plain = history.Dump(), blob;
    bool protectedOk = Protect(plain, L"Brackmoor LAN Chat history", blob);
    Wipe(plain);
    if (!protectedOk) {
        error = L"cannot protect the history: " + ErrorText(GetLastError());
        return false;
    }
    std::wstring temporary = path + L".tmp";
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = L"cannot create history.dat.tmp: " + ErrorText(GetLastError());
        return false;
    }
    DWORD written = 0;
    bool complete = WriteFile(file, blob.data(), static_cast<DWORD>(blob.size()), &written, nullptr) &&
                    written == blob.size();
    if (!complete) error = L"cannot write history.dat.tmp: " + ErrorText(GetLastError());
    if (complete && !FlushFileBuffers(file)) {
        complete = false;
        error = L"cannot write history.dat.tmp: " + ErrorText(GetLastError());
    }
    CloseHandle(file);
    if (!complete) return false;
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = L"cannot replace history.dat: " + ErrorText(GetLastError());
        return false;
    }
    return true;
}

bool KeepUnreadableHistory() {
    std::wstring path = HistoryPath();
    if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    return MoveFileExW(path.c_str(), (path + L".bad").c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace lan
