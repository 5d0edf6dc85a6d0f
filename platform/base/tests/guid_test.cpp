#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/win.h"

namespace {

TEST(GuidTest, StringFormIsRegistryFormInUpperCase) {
    struct Case {
        GUID guid;
        const wchar_t* text;
    } cases[] = {
        {{0x6B2A1F30, 0x7C4E, 0x4D8A, {0x9F, 0x13, 0x2E, 0x5B, 0x8C, 0x71, 0xA0, 0xD4}},
         L"{6B2A1F30-7C4E-4D8A-9F13-2E5B8C71A0D4}"},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, L"{00000000-0000-0000-0000-000000000000}"},
        {{0xabcdef01, 0xa, 0xb, {1, 2, 3, 4, 5, 6, 7, 0xff}}, L"{ABCDEF01-000A-000B-0102-0304050607FF}"},
    };
    for (const auto& c : cases) {
        wchar_t buffer[39];
        EXPECT_EQ(StringFromGUID2(c.guid, buffer, 39), 39);
        EXPECT_EQ(std::wstring(buffer), c.text);
    }
    wchar_t small[38];
    EXPECT_EQ(StringFromGUID2(cases[0].guid, small, 38), 0);
}

TEST(GuidTest, NewGuidsAreRandomVersion4) {
    std::set<std::wstring> seen;
    for (int i = 0; i < 200; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        wchar_t text[39];
        StringFromGUID2(g, text, 39);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

std::string Bytes(const GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

// A process that made a key and then forked: the child goes on making keys
// as its parent does, and none of either side's is the other's.
TEST(GuidTest, ForkedChildMakesKeysOfItsOwn) {
    constexpr int kKeys = 100;
    GUID before;
    ASSERT_EQ(CoCreateGuid(&before), S_OK);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        for (int i = 0; i < kKeys; ++i) {
            GUID g{};
            if (CoCreateGuid(&g) != S_OK || write(pipeFds[1], &g, sizeof g) != sizeof g) _exit(1);
        }
        _exit(0);
    }
    close(pipeFds[1]);
    std::set<std::string> parent;
    for (int i = 0; i < kKeys; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        parent.insert(Bytes(g));
    }
    std::vector<GUID> child(kKeys);
    size_t got = 0;
    while (got < sizeof(GUID) * kKeys) {
        const ssize_t n = read(pipeFds[0], reinterpret_cast<char*>(child.data()) + got, sizeof(GUID) * kKeys - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof(GUID) * kKeys);
    for (const GUID& g : child) {
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(parent.count(Bytes(g)), 0u);
    }
}

}  // namespace
