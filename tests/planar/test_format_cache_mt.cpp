// The format cache under one thread that adds and removes panel sets while
// others look codes up: every look-up finds nothing or the format of a set
// that holds the code, never a torn record (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "planar/format_cache.h"

using namespace orbel;

namespace {

// Set i covers the codes 00 i 00 .. 00 i FF; its format carries i in every
// field a reader could check.
PanelFormat FormatOf(int i) {
    PanelFormat f;
    std::memset(&f, 0, sizeof f);
    f.module_size = 1.0f + i;
    f.dot_size = 2.0f + 2 * i;
    f.dot_count = 1 + i % 29;
    for (int32_t d = 0; d < f.dot_count; ++d) f.dots[d] = {static_cast<float>(i), -1.0f * d};
    return f;
}

}  // namespace

TEST(FormatCacheThreads, LookupsDuringAddsAndRemovals) {
    Brenn_ClearFormatCache();
    // Sets 0..9 stay for the whole test; 10..39 come and go.
    constexpr int kKept = 10, kSets = 40;
    const auto add = [](int i) {
        const uint8_t low[3] = {0, static_cast<uint8_t>(i), 0x00};
        const uint8_t high[3] = {0, static_cast<uint8_t>(i), 0xFF};
        const PanelFormat f = FormatOf(i);
        return Brenn_AddFormatToCache(&f, low, high, 3);
    };
    for (int i = 0; i < kKept; ++i) ASSERT_EQ(add(i), 1);
    std::atomic<bool> done{false};
    std::atomic<int> lookups{0};
    std::atomic<int> bad{0};

    std::thread writer([&] {
        // Until the readers have looked up enough, and at least 50 rounds.
        for (int round = 0; round < 50 || (lookups < 20000 && round < 100000); ++round) {
            for (int i = kKept; i < kSets; ++i) {
                if (add(i) != 1) bad++;
            }
            for (int i = kKept; i < kSets; i += 1 + round % 3) {
                const uint8_t code[3] = {0, static_cast<uint8_t>(i), 0x42};
                if (Brenn_RemoveFormatFromCache(code, 3) < 1) bad++;
            }
            for (int i = kKept; i < kSets; ++i) {
                const uint8_t code[3] = {0, static_cast<uint8_t>(i), 0x42};
                Brenn_RemoveFormatFromCache(code, 3);
            }
        }
        done = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&, r] {
            int i = r;
            // At least a few look-ups each, even when the writer is done
            // before this thread starts.
            for (int n = 0; !done || n < 1000; ++n) {
                i = (i + 7) % kSets;
                const uint8_t code[3] = {0, static_cast<uint8_t>(i), static_cast<uint8_t>(i * 5)};
                PanelFormat out;
                const int32_t rc = FindFormat(code, 3, &out);
                lookups++;
                if (rc == 1) {
                    const PanelFormat want = FormatOf(i);
                    if (std::memcmp(&out, &want, sizeof out) != 0) bad++;
                } else if (rc != -1 || i < kKept) {
                    bad++;  // a kept set must always be found
                }
            }
        });
    }
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    Brenn_ClearFormatCache();
}
