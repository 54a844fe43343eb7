// The heap given back on Windows: after a burst of small blocks is freed, release_free_heap()
// lowers the memory the process has committed, and the blocks still in use keep their bytes.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#include <gtest/gtest.h>

#include "platform/heap.h"
#include "support/win32_tests.h"

namespace vesk::platform {
namespace {

using support::under_wine;

// The bytes of private memory the process has committed, summed over its address space (Wine
// 8's GetProcessMemoryInfo reports no private bytes at all).
std::size_t committed() {
    std::size_t total = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* at = static_cast<const char*>(nullptr);
         ::VirtualQuery(at, &region, sizeof region) == sizeof region; at += region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        if (region.RegionSize == 0) break;
    }
    return total;
}

TEST(Heap, FreedSmallBlocksAreGivenBack) {
    // 256 MiB in blocks of 16 KiB: small enough that the heap keeps them instead of giving each
    // back when it is freed. Every other one stays in use, holding its bytes.
    constexpr std::size_t kBlock = 16 * 1024;
    constexpr std::size_t kBlocks = 16 * 1024;
    std::vector<char*> blocks(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        blocks[i] = static_cast<char*>(std::malloc(kBlock));
        ASSERT_NE(blocks[i], nullptr);
        std::memset(blocks[i], static_cast<int>(i & 0x7f), kBlock);
    }
    // Freed from the end, so the tail of the heap is one free run.
    for (std::size_t i = kBlocks; i-- > kBlocks / 2;) {
        std::free(blocks[i]);
        blocks[i] = nullptr;
    }
    const std::size_t before = committed();
    release_free_heap();
    const std::size_t after = committed();
    std::cout << "committed before " << before / 1024 << " KiB, after " << after / 1024 << " KiB\n";
    for (std::size_t i = 0; i < kBlocks / 2; ++i) {
        ASSERT_EQ(blocks[i][0], static_cast<char>(i & 0x7f));
        ASSERT_EQ(blocks[i][kBlock - 1], static_cast<char>(i & 0x7f));
        std::free(blocks[i]);
    }
    if (after + kBlock * kBlocks / 4 > before && under_wine()) {
        GTEST_SKIP() << "Wine's heap gives nothing back on compaction (committed " << before / 1024
                     << " KiB before, " << after / 1024 << " KiB after)";
    }
    // At least half of the 128 MiB freed goes back.
    EXPECT_LE(after + kBlock * kBlocks / 4, before);
}

}  // namespace
}  // namespace vesk::platform
