// Random bytes from the kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/base/random.h"

namespace {

// Large requests are filled to their last byte (the kernel may hand them
// over in parts), and no two draws are alike.
TEST(RandomBytesTest, FillsWholeBuffersWithFreshBytes) {
    EXPECT_TRUE(winsim::RandomBytes(nullptr, 0));
    for (size_t size : {1u, 16u, 256u, 257u, 1u << 20}) {
        std::vector<uint8_t> first(size), second(size);
        ASSERT_TRUE(winsim::RandomBytes(first.data(), size));
        ASSERT_TRUE(winsim::RandomBytes(second.data(), size));
        if (size >= 16) {
            EXPECT_NE(first, second) << size;
            // The tail, not only the head, was written.
            const std::vector<uint8_t> zeros(16, 0);
            EXPECT_NE(std::vector<uint8_t>(first.end() - 16, first.end()), zeros) << size;
        }
    }
}

}  // namespace
