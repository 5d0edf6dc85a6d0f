/*
 * Exercises the simulated machine's file search calls against a small folder tree that is rebuilt
 * before each test from files, a subfolder and two symbolic links. Most checks go through a helper
 * that runs one whole search, from opening the handle to closing it, and itself verifies how the
 * search ended, so the tests only compare names, entry data or the error. The last test also
 * drives search handles directly, to check refused arguments, the end of a search and handles that
 * are closed or of another kind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

class Find : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        PutFile(L"C:\\Apps\\App.exe", "12345");
        PutFile(L"C:\\Apps\\app2.exe", "x");
        PutFile(L"C:\\Apps\\readme.txt", "read me");
        PutFile(L"C:\\Apps\\Sub\\inner.exe", "inner");
        Link(L"C:\\Apps\\Sub", L"C:\\Apps\\dirlink");
        Link(L"C:\\Apps\\readme.txt", L"C:\\Apps\\filelink");
    }
    // Makes the link on the host with symlink(), so both paths are translated first. A failed
    // ASSERT only leaves this helper, but googletest skips the test body after a fatal failure
    // during SetUp.
    void Link(const std::wstring& target, const std::wstring& link) {
        std::string t, l;
        ASSERT_TRUE(winsim::HostPathOf(target, t));
        ASSERT_TRUE(winsim::HostPathOf(link, l));
        ASSERT_EQ(symlink(t.c_str(), l.c_str()), 0);
    }
    // Names found, in order; or the error.
    std::vector<std::wstring> List(const wchar_t* pattern, DWORD& error, std::vector<WIN32_FIND_DATAW>* all = nullptr) {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        // The basic information level leaves out the short 8.3 name, which is why entries listed
        // here have an empty cAlternateFileName.
        HANDLE h = FindFirstFileExW(pattern, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (h == INVALID_HANDLE_VALUE) return names;
        // Opening the search has already filled in the first match, so it is stored before asking
        // for the next.
        do {
            names.push_back(data.cFileName);
            if (all) all->push_back(data);
        } while (FindNextFileW(h, &data));
        // FindNextFileW returns false for a real failure as well as at the end, and only the error
        // tells them apart. It is read before FindClose, which could change it.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(h));
        return names;
    }
};

TEST_F(Find, PatternsMatchTheLastComponentWithoutCase) {
    using Names = std::vector<std::wstring>;
    // Results keep the spelling on disk, so C:/Apps/SUB yields Sub. A missing name and a missing
    // folder give different errors, and a wildcard before the last component makes the name
    // invalid.
    struct Case {
        const wchar_t* pattern;
        Names names;
        DWORD error;
    } cases[] = {
        {L"C:\\Apps\\*", {L".", L"..", L"App.exe", L"app2.exe", L"dirlink", L"filelink", L"readme.txt", L"Sub"}, 0},
        {L"C:\\Apps\\*.*", {L".", L"..", L"App.exe", L"app2.exe", L"dirlink", L"filelink", L"readme.txt", L"Sub"}, 0},
        {L"C:\\Apps\\*.EXE", {L"App.exe", L"app2.exe"}, 0},
        {L"c:\\apps\\APP?.exe", {L"app2.exe"}, 0},
        {L"C:\\Apps\\a*e", {L"App.exe", L"app2.exe"}, 0},
        {L"C:\\Apps\\*link", {L"dirlink", L"filelink"}, 0},
        {L"C:/Apps/SUB", {L"Sub"}, 0},
        {L"C:\\Apps\\Sub\\*.exe", {L"inner.exe"}, 0},
        {L"C:\\Apps\\dirlink\\*.exe", {L"inner.exe"}, 0},
        {L"C:\\Apps\\App?", {}, ERROR_FILE_NOT_FOUND},
        {L"C:\\Apps\\nothing*", {}, ERROR_FILE_NOT_FOUND},
        {L"C:\\Missing\\*", {}, ERROR_PATH_NOT_FOUND},
        {L"C:\\Ap*\\App.exe", {}, ERROR_INVALID_NAME},
        {L"C:\\Apps\\", {}, ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        DWORD error = 0;
        EXPECT_EQ(List(c.pattern, error), c.names) << winsim::Narrow(c.pattern);
        EXPECT_EQ(error, c.error) << winsim::Narrow(c.pattern);
    }
}

TEST_F(Find, EntriesCarryKindSizeAndReparseTag) {
    DWORD error;
    std::vector<WIN32_FIND_DATAW> all;
    List(L"C:\\Apps\\*", error, &all);
    // A link is described as itself, not as its target: filelink has size 0 although readme.txt
    // holds 7 bytes, while App.exe reports the 5 bytes of "12345".
    struct Case {
        const wchar_t* name;
        DWORD attributes;
        DWORD tag;
        DWORD size;
    } cases[] = {
        {L"App.exe", FILE_ATTRIBUTE_ARCHIVE, 0, 5},
        {L"Sub", FILE_ATTRIBUTE_DIRECTORY, 0, 0},
        {L"dirlink", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, 0},
        {L"filelink", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK, 0},
    };
    for (const auto& c : cases) {
        const WIN32_FIND_DATAW* found = nullptr;
        for (const auto& d : all)
            if (std::wstring(d.cFileName) == c.name) found = &d;
        ASSERT_NE(found, nullptr) << winsim::Narrow(c.name);
        EXPECT_EQ(found->dwFileAttributes, c.attributes) << winsim::Narrow(c.name);
        EXPECT_EQ(found->dwReserved0, c.tag) << winsim::Narrow(c.name);
        EXPECT_EQ(found->nFileSizeLow, c.size) << winsim::Narrow(c.name);
        EXPECT_EQ(found->cAlternateFileName[0], L'\0');
    }
}

TEST_F(Find, ADriveRootHasNoDotEntriesAndBadCallsAreRefused) {
    DWORD error;
    std::vector<std::wstring> names = List(L"C:\\*", error);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(std::count(names.begin(), names.end(), L"."), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), L"Apps"), 1);

    WIN32_FIND_DATAW data;
    // The same pattern finds entries in the other tests, so this refusal comes from the arguments
    // and not from the folder.
    EXPECT_EQ(FindFirstFileExW(L"C:\\Apps\\*", FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0x80),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Without a wildcard there is one match at most, so the first FindNextFileW already reports
    // the end.
    HANDLE h = FindFirstFileW(L"C:\\Apps\\App.exe", &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(FindNextFileW(h, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_FALSE(FindClose(h));
    // An event is a live handle of another kind, so the search calls have to check the kind and
    // not just that the handle exists.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(FindClose(event));  // not a search
    EXPECT_FALSE(FindNextFileW(event, &data));
    CloseHandle(event);
}

}  // namespace
