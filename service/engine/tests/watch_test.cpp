/*
 * Checks that program folders are watched for changes, and that paths with wildcards are expanded
 * and matched. The watch tests hand a path list and a wake event to UpdateFolderWatch, change
 * files on the host's disk and poll until the watcher threads have reacted. What those threads
 * report through IntegrityCallback is collected in a list behind a mutex, which has to be emptied
 * before a change whose report is awaited. The wildcard tests start no watcher and compare tables
 * of cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/trust/sim_trust.h"
#include "platform/testing/machine_fixture.h"
#include "service/engine/fileid.h"
#include "service/engine/watch.h"
#include "shared/text.h"

namespace {

// Guards g_called: watcher threads append to it while the test thread searches and clears it.
std::mutex g_calledMutex;
std::vector<std::wstring> g_called;

void RecordCall(const std::wstring& folder) {
    std::lock_guard<std::mutex> lock(g_calledMutex);
    g_called.push_back(folder);
}

// The comparison is exact and the watcher reports folders in lower case, so callers pass the
// folder through ToLower first.
bool WasCalledFor(const std::wstring& folder) {
    std::lock_guard<std::mutex> lock(g_calledMutex);
    for (const auto& f : g_called)
        if (f == folder) return true;
    return false;
}

void ForgetCalls() {
    std::lock_guard<std::mutex> lock(g_calledMutex);
    g_called.clear();
}

// Watcher threads answer in their own time: wait for what they must do. The
// deadline only ends a broken run; a passing run never reaches it.
template <class Condition>
bool Eventually(Condition condition) {
    // A steady clock, so that setting the computer's time can neither cut the wait short nor
    // stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is tested before the deadline, so one that already holds returns at once. It
    // may run many times and must bear being repeated.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class Watch : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ForgetCalls();
    }
    void TearDown() override {
        // The watchers are stopped first. One still running could call the callback, set the
        // rebuild flag again or signal the event while these are being reset and closed.
        UpdateFolderWatch({}, nullptr);
        IntegrityCallback = nullptr;
        WatchRebuildRequested = false;
        winsim::SetChangeJournalAvailable(true);
        CloseHandle(wake_);
        MachineTest::TearDown();
    }
    // Calls of std::filesystem act on the host's disk and know nothing of the simulated drives, so
    // a Windows path must be translated before it is given to them.
    std::string Host(const std::wstring& path) {
        std::string host;
        EXPECT_TRUE(winsim::HostPathOf(path, host));
        return host;
    }
    // A change in the folder reaches the callback (RecordCall) with the
    // folder's lower-case name.
    void ExpectWatched(const std::wstring& folder) {
        // A report left from an earlier change of the same folder would satisfy the wait below
        // without the watcher having done anything.
        ForgetCalls();
        PutFile(folder + L"\\marker.txt", "changed");
        EXPECT_TRUE(Eventually([&] { return WasCalledFor(ToLower(folder)); })) << winsim::Narrow(folder);
    }
    void Link(const std::wstring& target, const std::wstring& link) {
        std::filesystem::create_directory_symlink(Host(target), Host(link));
    }
    HANDLE wake_ = nullptr;
};

TEST_F(Watch, ProgramFoldersOutsideWindowsAreWatchedOnce) {
    PutFile(L"C:\\Program Files\\App\\app.exe", "a");
    PutFile(L"C:\\Program Files\\App\\helper.exe", "h");
    PutFile(L"C:\\Program Files\\Other\\x.exe", "x");
    // Six paths give two folders: "System" names no folder, the two programs below Windows are
    // left out, app.exe and helper.exe share a folder once %ProgramFiles% is expanded, and upper
    // case makes no difference.
    std::vector<std::wstring> paths = {
        L"System",
        L"C:\\Windows\\System32\\svchost.exe",
        L"%SystemRoot%\\explorer.exe",
        L"C:\\Program Files\\App\\app.exe",
        L"%ProgramFiles%\\App\\helper.exe",
        L"C:\\PROGRAM FILES\\Other\\x.exe",
    };
    UpdateFolderWatch(paths, wake_);
    FolderWatchState state = CurrentFolderWatch();
    EXPECT_EQ(state.folders, (std::vector<std::wstring>{L"c:\\program files\\app", L"c:\\program files\\other"}));
    // One thread serves both folders; the vector holds the number of folders for each thread.
    EXPECT_EQ(state.thread_folders, std::vector<size_t>{2});

    // Nothing changed: the same threads go on.
    UpdateFolderWatch(paths, wake_);
    EXPECT_EQ(CurrentFolderWatch().generation, state.generation);
    // Another wake event, or another folder, restarts them all.
    UpdateFolderWatch(paths, nullptr);
    uint64_t afterEvent = CurrentFolderWatch().generation;
    // The paths are unchanged here, so the new generation comes from the event alone. The next
    // step keeps the event and changes the paths, which tests the other cause by itself.
    EXPECT_NE(afterEvent, state.generation);
    paths.push_back(L"C:\\Apps\\New\\n.exe");
    UpdateFolderWatch(paths, nullptr);
    state = CurrentFolderWatch();
    EXPECT_NE(state.generation, afterEvent);
    EXPECT_EQ(state.folders.size(), 3u);
    // An empty list stops every watcher.
    UpdateFolderWatch({}, nullptr);
    state = CurrentFolderWatch();
    EXPECT_TRUE(state.folders.empty());
    EXPECT_TRUE(state.thread_folders.empty());
}

TEST_F(Watch, ManyFoldersSplitIntoBatchesAndAChangeMarksItsFolderStale) {
    winsim::SetChangeJournalAvailable(false);  // so a cached identity hides a change until marked stale
    IntegrityCallback = RecordCall;
    std::vector<std::wstring> paths;
    for (int i = 0; i < 130; ++i) {
        std::wstring path = L"C:\\Apps\\W" + std::to_wstring(1000 + i) + L"\\app.exe";
        if (i != 70) PutFile(path, "AAAA");  // one folder is missing: it is left out quietly
        paths.push_back(path);
    }
    UpdateFolderWatch(paths, wake_);
    // The sizes add up to 130, the number of paths, so the folder that does not exist still counts
    // in its batch.
    EXPECT_EQ(CurrentFolderWatch().thread_folders, (std::vector<size_t>{63, 63, 4}));

    // The watchers were armed when UpdateFolderWatch returned.
    for (int i : {0, 62, 63, 129}) {
        const std::wstring path = paths[static_cast<size_t>(i)];
        const std::wstring folder = ToLower(ParentFolder(path));
        ForgetCalls();
        // This first read puts the identity into the cache, so that there is something to go
        // stale. A SHA-256 written in hex has 64 digits.
        ASSERT_EQ(GetFileIdentity(path).sha256.size(), 64u);
        const std::wstring before = GetFileIdentity(path).sha256;
        std::string host = Host(path);
        // The new content is as long as the old (four bytes) and the write time is put back, so
        // neither size nor time gives the change away. A new hash can then come only from the
        // stale mark.
        auto when = std::filesystem::last_write_time(host);
        PutFile(path, "BBBB");
        std::filesystem::last_write_time(host, when);
        ASSERT_TRUE(Eventually([&] { return WasCalledFor(folder); })) << i;
        // The callback comes first, then the stale mark, then the wake-up.
        EXPECT_TRUE(Eventually([&] { return GetFileIdentity(path).sha256 != before; })) << i;
        EXPECT_EQ(WaitForSingleObject(wake_, 60000), WAIT_OBJECT_0) << i;
    }
    // Changed files alone must not ask for the watch to be built anew; that is for folders that
    // vanish, as the next test shows.
    EXPECT_FALSE(WatchRebuildRequested);
}

TEST_F(Watch, ADeletedFolderAsksForARebuild) {
    IntegrityCallback = RecordCall;
    PutFile(L"C:\\Apps\\Keep\\k.exe", "k");
    PutFile(L"C:\\Apps\\Gone\\g.exe", "g");
    std::vector<std::wstring> paths = {L"C:\\Apps\\Keep\\k.exe", L"C:\\Apps\\Gone\\g.exe"};
    UpdateFolderWatch(paths, wake_);
    // Kept for comparison: an unchanged list with the same event would normally leave the
    // generation as it is, so a different one proves that the request was honoured.
    uint64_t generation = CurrentFolderWatch().generation;
    std::filesystem::remove_all(Host(L"C:\\Apps\\Gone"));
    ASSERT_TRUE(Eventually([] { return WatchRebuildRequested.load(); }));
    // The next apply rebuilds the whole set even though the paths are the same.
    UpdateFolderWatch(paths, wake_);
    EXPECT_FALSE(WatchRebuildRequested);
    EXPECT_NE(CurrentFolderWatch().generation, generation);
    // The folder that is left is watched again.
    ExpectWatched(L"C:\\Apps\\Keep");
}

TEST_F(Watch, WildcardPathsExpandToExistingProgramFiles) {
    const std::wstring vendor = L"C:\\Program Files\\Vendor";
    PutFile(vendor + L"\\1.0\\app.exe", "1");
    PutFile(vendor + L"\\2.0\\app.exe", "2");
    // Decoys from here on: 3.0 lacks app.exe, 4.0 has a folder of that name, notes.txt is a file
    // where a folder is needed, and "linked" leads to 1.0 again. None of them may add a result.
    PutFile(vendor + L"\\3.0\\other.exe", "3");
    PutFile(vendor + L"\\4.0\\app.exe\\inside.txt", "a folder named like the program");
    PutFile(vendor + L"\\notes.txt", "n");
    Link(vendor + L"\\1.0", vendor + L"\\linked");
    PutFile(L"C:\\Apps\\Mixed\\a.exe", "a");
    PutFile(L"C:\\Apps\\Mixed\\b.exe", "b");
    PutFile(L"C:\\Apps\\Mixed\\Sub\\c.exe", "c");
    PutFile(L"\\\\server\\share\\tools\\t.exe", "t");

    using Files = std::vector<std::wstring>;
    // The results are compared in order and in exact spelling. Parts matched by a wildcard take
    // their name from the disk, the others keep the pattern's own case, as in
    // "VENDOR\1.0\APP.EXE". Slashes become backslashes, and an expanded path loses its "\\?\"
    // prefix. A wildcard in the drive or directly after the server name finds nothing.
    struct Case {
        const wchar_t* path;
        Files files;
    } cases[] = {
        {L"%ProgramFiles%\\Vendor\\*\\app.exe",
         {L"C:\\Program Files\\Vendor\\1.0\\app.exe", L"C:\\Program Files\\Vendor\\2.0\\app.exe"}},
        {L"c:\\program files\\VENDOR\\?.0\\APP.EXE",
         {L"c:\\program files\\VENDOR\\1.0\\APP.EXE", L"c:\\program files\\VENDOR\\2.0\\APP.EXE"}},
        {L"C:/Apps/Mixed/*", {L"C:\\Apps\\Mixed\\a.exe", L"C:\\Apps\\Mixed\\b.exe"}},
        {L"C:\\Apps\\*\\Sub\\c.exe", {L"C:\\Apps\\Mixed\\Sub\\c.exe"}},
        {L"\\\\server\\share\\*\\t.exe", {L"\\\\server\\share\\tools\\t.exe"}},
        {L"C:\\Apps\\Missing\\*.exe", {}},
        {L"C:\\Apps\\Mixed\\*.dll", {}},
        {L"*:\\Apps\\Mixed\\a.exe", {}},
        {L"\\\\server\\*", {}},
        // Without a wildcard the path comes back as it is, existing or not.
        {L"C:\\Apps\\Nowhere\\missing.exe", {L"C:\\Apps\\Nowhere\\missing.exe"}},
        {L"%ProgramFiles%\\Vendor\\2.0\\app.exe", {L"C:\\Program Files\\Vendor\\2.0\\app.exe"}},
        // The "?" of the "\\?\" prefix is no wildcard: a missing file comes back.
        {L"\\\\?\\C:\\Apps\\new.exe", {L"\\\\?\\C:\\Apps\\new.exe"}},
        {L"\\\\?\\UNC\\server\\share\\new.exe", {L"\\\\?\\UNC\\server\\share\\new.exe"}},
        {L"\\\\?\\C:\\Apps\\Mixed\\*.exe", {L"C:\\Apps\\Mixed\\a.exe", L"C:\\Apps\\Mixed\\b.exe"}},
        {L"\\\\?\\UNC\\server\\share\\*\\t.exe", {L"\\\\server\\share\\tools\\t.exe"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandWildcardPath(c.path), c.files) << winsim::Narrow(c.path);
}

TEST_F(Watch, WildcardExpansionStopsAt64Files) {
    // Numbers from 100 on all have three digits, so the order of the names is that of the numbers:
    // the first 64 of f100 to f199 end with f163.
    for (int i = 0; i < 100; ++i) PutFile(L"C:\\Apps\\Lots\\f" + std::to_wstring(100 + i) + L".exe", "x");
    for (int i = 0; i < 300; ++i) PutFile(L"C:\\Apps\\Wide\\v" + std::to_wstring(100 + i) + L"\\app.exe", "x");
    std::vector<std::wstring> lots = ExpandWildcardPath(L"C:\\Apps\\Lots\\f*.exe");
    ASSERT_EQ(lots.size(), 64u);
    EXPECT_EQ(lots.front(), L"C:\\Apps\\Lots\\f100.exe");
    EXPECT_EQ(lots.back(), L"C:\\Apps\\Lots\\f163.exe");
    std::vector<std::wstring> wide = ExpandWildcardPath(L"C:\\Apps\\Wide\\*\\app.exe");
    // The limit counts files found, also when the wildcard stands for a folder and each folder
    // holds a single match.
    ASSERT_EQ(wide.size(), 64u);
    EXPECT_EQ(wide.front(), L"C:\\Apps\\Wide\\v100\\app.exe");
}

TEST_F(Watch, WildcardsMatchWithinOneFolderLevel) {
    // A "*" may stand for nothing, a "?" needs exactly one character, and neither crosses a
    // backslash or a slash. In "a*b*c.exe" against "aXXbYbc.exe" the first star takes "XX" and the
    // second "Yb": the match must go on past the earlier "b". The whole path has to match, so
    // "app.exe.bak" fails, and "*.*" demands a real dot.
    struct Case {
        const wchar_t* pattern;
        const wchar_t* path;
        bool matches;
    } cases[] = {
        {L"C:\\Program Files\\*\\app.exe", L"c:\\program files\\Vendor\\APP.EXE", true},
        {L"C:\\Program Files\\*\\app.exe", L"C:\\Program Files\\Vendor\\Sub\\app.exe", false},
        {L"C:\\Program Files\\*\\app.exe", L"C:\\Program Files\\app.exe", false},
        {L"%ProgramFiles%\\V*\\app.exe", L"C:\\Program Files\\Vendor\\app.exe", true},
        {L"C:\\Apps\\app?.exe", L"C:\\Apps\\app1.exe", true},
        {L"C:\\Apps\\app?.exe", L"C:\\Apps\\app.exe", false},
        {L"C:\\Apps?app.exe", L"C:\\Apps\\app.exe", false},
        {L"C:\\Apps\\a*b*c.exe", L"C:\\Apps\\aXXbYbc.exe", true},
        {L"C:\\Apps\\a*c.exe", L"C:\\Apps\\ab/c.exe", false},
        {L"C:\\Apps\\app.exe", L"C:\\Apps\\app.exe.bak", false},
        {L"C:\\Apps\\*", L"C:\\Apps\\", true},
        {L"C:\\Apps\\**", L"C:\\Apps\\x", true},
        {L"C:\\Apps\\*.*", L"C:\\Apps\\noext", false},
        {L"C:\\Apps\\*", L"C:\\Apps\\Sub\\x", false},
        {L"\\\\?\\C:\\Apps\\*.exe", L"C:\\Apps\\a.exe", true},
        {L"\\\\?\\C:\\Apps\\*.exe", L"\\\\x\\C:\\Apps\\a.exe", false},
        {L"\\\\?\\UNC\\srv\\share\\*.exe", L"\\\\srv\\share\\a.exe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesWildcard(c.pattern, c.path), c.matches)
            << winsim::Narrow(c.pattern) << " ~ " << winsim::Narrow(c.path);
    // Parentheses are ordinary characters. The "?" in a leading "\\?\" does not count, but one
    // later in the same path does.
    EXPECT_TRUE(HasWildcard(L"C:\\a?.exe"));
    EXPECT_TRUE(HasWildcard(L"C:\\*\\a.exe"));
    EXPECT_FALSE(HasWildcard(L"C:\\Program Files (x86)\\a.exe"));
    EXPECT_FALSE(HasWildcard(L"\\\\?\\C:\\a.exe"));
    EXPECT_FALSE(HasWildcard(L"\\\\?\\UNC\\server\\share\\a.exe"));
    EXPECT_TRUE(HasWildcard(L"\\\\?\\C:\\a?.exe"));
    EXPECT_TRUE(HasWildcard(L"\\\\?"));  // no prefix without its backslash
}

}  // namespace
