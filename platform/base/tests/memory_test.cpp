// The process heap and its compaction.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/win.h"

namespace {

TEST(ProcessHeap, CompactsOnlyTheProcessHeap) {
    ASSERT_NE(GetProcessHeap(), nullptr);
    EXPECT_EQ(GetProcessHeap(), GetProcessHeap());

    // Freed blocks to join.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 256; ++i) blocks.emplace_back(new char[4096]);
    blocks.resize(1);
    SetLastError(ERROR_INVALID_PARAMETER);
    HeapCompact(GetProcessHeap(), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    int other = 0;
    for (HANDLE heap : {static_cast<HANDLE>(nullptr), static_cast<HANDLE>(&other)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(HeapCompact(heap, 0), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

}  // namespace
