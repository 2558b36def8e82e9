// The setters and the panel-set calls from several threads at once: each
// setter's read-modify-write of the engine flags runs under the export
// guard, so no thread's update is lost; panel sets added and removed
// concurrently leave exactly the sets that were kept.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/orbel.h"
#include "engine/vob.h"
#include "planar/format_cache.h"
#include "planar/formats.h"

namespace {

using namespace orbel;

size_t cursor = 0;
int LoadOne(CascadeClassifier** instances, char** name, int32_t count) {
    if (cursor >= 1) {
        *name = nullptr;
        return 0;
    }
    *name = strdup("loadClass_G016_86bc34");
    for (int32_t k = 0; k < count; ++k)
        instances[k] = reinterpret_cast<CascadeClassifier*>(new int(1));
    ++cursor;
    return 0;
}
int UnloadOne(CascadeClassifier** instance) {
    delete reinterpret_cast<int*>(*instance);
    return 0;
}
void RewindOne() {
    cursor = 0;
}
const ModelSource kOneModel = {LoadOne, UnloadOne, RewindOne};

TEST(SettingsThreads, NoFlagUpdateIsLost) {
    SetModelSourceForTesting(&kOneModel);
    ASSERT_EQ(orbel_init(), 0);
    // Each thread flips its own option many times and leaves it as the
    // last write says; a lost read-modify-write would show in the end.
    struct Option {
        int32_t (*set)(int32_t);
        uint32_t bit;
        int32_t last;
    } options[] = {{orbel_set_tracking, VOB_FLAG_TRACKING, 0},
                   {orbel_set_filtering, VOB_FLAG_FILTERING, 1},
                   {orbel_set_restricted_tracking, VOB_FLAG_RESTRICTED_TRACKING, 0},
                   {orbel_set_parent_stabilization, VOB_FLAG_PARENT_STABILIZATION, 1}};
    constexpr int kRounds = 2000;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (const Option& o : options)
        threads.emplace_back([&o, &failures] {
            for (int r = 0; r < kRounds; ++r)
                if (o.set((r + o.last + 1) & 1) != 0) ++failures;
        });
    threads.emplace_back([&failures] {
        for (int r = 0; r < kRounds; ++r) {
            if (orbel_set_max_camera_fps(static_cast<float>(1 + r % 200)) != 0) ++failures;
            (void)orbel_get_fps();
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (const Option& o : options)
        EXPECT_EQ((global_vob->flags & o.bit) != 0, o.last != 0) << std::hex << o.bit;
    EXPECT_EQ(global_vob->max_camera_fps, static_cast<float>(1 + (kRounds - 1) % 200));
    orbel_unload();
    SetModelSourceForTesting(nullptr);
}

TEST(PanelSetThreads, ConcurrentAddsAndRemovals) {
    Brenn_ClearFormatCache();
    // An explicit format of module size 5 without dots.
    std::string format(32, '0');
    const float module = 5, dot = 10;
    uint8_t bytes[16] = {};
    std::memcpy(bytes + 4, &module, 4);
    std::memcpy(bytes + 8, &dot, 4);
    for (int i = 0; i < 16; ++i) std::snprintf(&format[2 * i], 3, "%02X", bytes[i]);
    constexpr int kThreads = 4, kSets = 30;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &format, &failures] {
            char payload[16];
            // Ranges of 16 codes, disjoint between threads; the odd ones
            // are removed again.
            for (int s = 0; s < kSets; ++s) {
                std::snprintf(payload, sizeof(payload), "00%02X%02X00", t, s);
                if (orbel_add_panel_set(38, format.c_str(), payload, 16) != 0) ++failures;
            }
            for (int s = 1; s < kSets; s += 2) {
                std::snprintf(payload, sizeof(payload), "00%02X%02X0F", t, s);
                if (orbel_remove_panel_set(38, payload) != 0) ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        for (int s = 0; s < kSets; ++s) {
            const uint8_t code[4] = {0, static_cast<uint8_t>(t), static_cast<uint8_t>(s), 7};
            PanelFormat found;
            EXPECT_EQ(FindFormat(code, 4, &found) == 1, s % 2 == 0) << t << " " << s;
        }
    Brenn_ClearFormatCache();
}

}  // namespace
