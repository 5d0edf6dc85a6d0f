#include "service/engine/watch.h"

#include <algorithm>
#include <thread>

#include "service/engine/fileid.h"
#include "shared/appspec.h"
#include "shared/paths.h"
#include "shared/text.h"

std::atomic<bool> WatchRebuildRequested{false};
std::atomic<FolderChangeCallback> IntegrityCallback{nullptr};

namespace {

constexpr size_t kFoldersPerThread = 63;  // with the stop event, the 64 handles one wait can take
constexpr DWORD kChangeFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SECURITY;  // 0x11F
constexpr size_t kMaxExpandedFiles = 64;
constexpr size_t kMaxCandidatesPerLevel = 256;

// Guards everything below; watcher threads never take it.
std::mutex& WatchThreadsLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<std::wstring> g_watchedFolders;
HANDLE g_watchWakeEvent = nullptr;
HANDLE g_watchStopEvent = nullptr;
std::vector<std::thread> g_watchThreads;
std::vector<size_t> g_threadFolders;
uint64_t g_generation = 0;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

void FolderWatchThread(std::vector<std::wstring> folders, HANDLE stopEvent, HANDLE wakeEvent, Latch* armed) {
    std::vector<HANDLE> handles{stopEvent};
    std::vector<std::wstring> names{L""};
    for (const auto& folder : folders) {
        HANDLE h = FindFirstChangeNotificationW(folder.c_str(), FALSE, kChangeFilter);
        if (h == INVALID_HANDLE_VALUE) continue;  // missing or not accessible: left out
        handles.push_back(h);
        names.push_back(folder);
    }
    if (armed) armed->CountDown();
    while (handles.size() > 1) {
        DWORD result = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
        // The stop event, a failed wait or anything but a folder's index ends the watch.
        if (result == WAIT_OBJECT_0 || result == WAIT_FAILED || result >= WAIT_OBJECT_0 + handles.size()) break;
        size_t i = result - WAIT_OBJECT_0;
        if (FolderChangeCallback callback = IntegrityCallback.load()) callback(names[i]);
        MarkFolderStale(names[i]);
        if (wakeEvent) SetEvent(wakeEvent);
        if (!FindNextChangeNotification(handles[i])) {
            // The folder's notification is lost (the folder is gone): drop it
            // and have the whole set rebuilt.
            FindCloseChangeNotification(handles[i]);
            handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(i));
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            WatchRebuildRequested = true;
        }
    }
    for (size_t i = 1; i < handles.size(); ++i) FindCloseChangeNotification(handles[i]);
}

void UpdateFolderWatch(const std::vector<std::wstring>& paths, HANDLE wakeEvent) {
    std::vector<const std::wstring*> pointers;
    pointers.reserve(paths.size());
    for (const std::wstring& path : paths) pointers.push_back(&path);
    UpdateFolderWatchOf(pointers, wakeEvent);
}

void UpdateFolderWatchOf(const std::vector<const std::wstring*>& paths, HANDLE wakeEvent) {
    const std::wstring windowsPrefix = ToLower(ExpandEnv(L"%SystemRoot%")) + L"\\";
    std::vector<std::wstring> folders;
    std::wstring p;  // one buffer for every path
    for (const std::wstring* pathOf : paths) {
        const std::wstring& path = *pathOf;
        if (path.size() == 6 && IsSystemSpec(path))
            p = SystemImagePath();
        else if (path.find(L'%') != std::wstring::npos)
            p = ExpandEnv(path);
        else
            p.assign(path);
        LowerCaseInPlace(p);
        if (p.compare(0, windowsPrefix.size(), windowsPrefix) == 0) continue;
        // ParentFolder, made a text only when it is a new one: programs of
        // one folder tend to come together.
        const size_t slash = p.rfind(L'\\');
        const std::wstring_view folder = std::wstring_view(p).substr(0, slash);
        if (folders.empty() || folders.back() != folder) folders.emplace_back(folder);
    }
    // Sorted in the ordinal order of the UTF-16 text, without duplicates.
    std::sort(folders.begin(), folders.end(),
              [](const std::wstring& a, const std::wstring& b) { return CompareUtf16(a, b) < 0; });
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

    std::lock_guard<std::mutex> lock(WatchThreadsLock());
    if (folders == g_watchedFolders && wakeEvent == g_watchWakeEvent && !WatchRebuildRequested) return;
    WatchRebuildRequested = false;
    if (g_watchStopEvent) {
        SetEvent(g_watchStopEvent);
        for (auto& t : g_watchThreads) t.join();
        g_watchThreads.clear();
        g_threadFolders.clear();
        CloseHandle(g_watchStopEvent);
        g_watchStopEvent = nullptr;
        ++g_generation;
    }
    g_watchedFolders = folders;
    g_watchWakeEvent = wakeEvent;
    if (folders.empty()) return;

    g_watchStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ++g_generation;
    const size_t batches = (folders.size() + kFoldersPerThread - 1) / kFoldersPerThread;
    // A program replaced between the apply and the arming of its folder
    // would otherwise go unnoticed until the folder changes again.
    Latch armed(static_cast<std::ptrdiff_t>(batches));
    for (size_t start = 0; start < folders.size(); start += kFoldersPerThread) {
        size_t end = std::min(folders.size(), start + kFoldersPerThread);
        std::vector<std::wstring> batch(folders.begin() + static_cast<std::ptrdiff_t>(start),
                                        folders.begin() + static_cast<std::ptrdiff_t>(end));
        g_threadFolders.push_back(batch.size());
        g_watchThreads.emplace_back(FolderWatchThread, std::move(batch), g_watchStopEvent, wakeEvent, &armed);
    }
    armed.Wait();
}

FolderWatchState CurrentFolderWatch() {
    std::lock_guard<std::mutex> lock(WatchThreadsLock());
    return FolderWatchState{g_watchedFolders, g_threadFolders, g_generation};
}

namespace {

// "\\?\" and "\\?\UNC\": the question mark there is no wildcard.
size_t LongPathPrefixLength(const std::wstring& path) {
    if (path.size() < 4 || path[0] != L'\\' || path[1] != L'\\' || path[2] != L'?' || path[3] != L'\\') return 0;
    if (path.size() >= 8 && EqualsNoCase(path.substr(4, 4), L"UNC\\")) return 8;
    return 4;
}

}  // namespace

std::wstring WithoutLongPathPrefix(const std::wstring& path) {
    const size_t prefix = LongPathPrefixLength(path);
    if (prefix == 8) return L"\\\\" + path.substr(8);
    return path.substr(prefix);
}

bool HasWildcard(const std::wstring& text) {
    // Asked for every entry of every resolution: one pass over the text,
    // without a branch per character, which the compiler makes wide.
    uint32_t found = 0;
    const wchar_t* chars = text.data();
    for (size_t i = LongPathPrefixLength(text), n = text.size(); i < n; ++i)
        found |= static_cast<uint32_t>(chars[i] == L'*') | static_cast<uint32_t>(chars[i] == L'?');
    return found != 0;
}

std::vector<std::wstring> ExpandWildcardPath(const std::wstring& path) {
    std::wstring expanded;
    if (!ExpandEnvChecked(path, expanded)) return {};
    if (!HasWildcard(expanded)) return {expanded};
    // The walk below reads the usual forms; what it finds is named in them.
    const std::wstring p = WithoutLongPathPrefix(expanded);
    const std::vector<std::wstring> pieces = Split(p, L"\\/");
    std::vector<std::wstring> prefixes;
    size_t next;
    if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
        if (pieces.size() < 3) return {};
        prefixes.push_back(L"\\\\" + pieces[0] + L"\\" + pieces[1]);
        next = 2;
    } else {
        if (pieces.empty() || HasWildcard(pieces[0])) return {};
        prefixes.push_back(pieces[0]);
        next = 1;
    }
    for (; next < pieces.size(); ++next) {
        const std::wstring& piece = pieces[next];
        const bool last = next + 1 == pieces.size();
        std::vector<std::wstring> found;
        for (const auto& prefix : prefixes) {
            if (!HasWildcard(piece)) {
                found.push_back(prefix + L"\\" + piece);
                continue;
            }
            WIN32_FIND_DATAW data;
            HANDLE search = FindFirstFileExW((prefix + L"\\" + piece).c_str(), FindExInfoBasic, &data,
                                             FindExSearchNameMatch, nullptr, 0);
            if (search == INVALID_HANDLE_VALUE) continue;
            do {
                std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                // Linked folders are never followed.
                if (folder && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
                if (folder == last) continue;  // folders in the middle, files at the end
                found.push_back(prefix + L"\\" + name);
                if (found.size() >= kMaxCandidatesPerLevel) break;
            } while (FindNextFileW(search, &data));
            FindClose(search);
        }
        if (found.empty()) return {};
        prefixes = std::move(found);
    }
    std::vector<std::wstring> files;
    for (const auto& candidate : prefixes) {
        DWORD attributes = GetFileAttributesW(candidate.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        files.push_back(candidate);
        if (files.size() == kMaxExpandedFiles) break;
    }
    return files;
}

bool MatchesWildcard(const std::wstring& pattern, const std::wstring& path) {
    std::wstring pat = pattern;
    if (pattern.find(L'%') != std::wstring::npos && !ExpandEnvChecked(pattern, pat)) return false;
    pat = WithoutLongPathPrefix(pat);
    std::wstring text = WithoutLongPathPrefix(path);
    LowerCaseInPlace(pat);
    LowerCaseInPlace(text);
    size_t p = 0, s = 0;
    size_t star = std::wstring::npos, absorbed = 0;  // last star, and where its run ends
    while (s < text.size()) {
        if (p < pat.size() && pat[p] == L'*') {
            star = p++;
            absorbed = s;
        } else if (p < pat.size() && (pat[p] == L'?' ? !IsSeparator(text[s]) : pat[p] == text[s])) {
            ++p;
            ++s;
        } else if (star != std::wstring::npos && !IsSeparator(text[absorbed])) {
            // The star takes one more character, never a folder separator.
            s = ++absorbed;
            p = star + 1;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == L'*') ++p;
    return p == pat.size();
}
