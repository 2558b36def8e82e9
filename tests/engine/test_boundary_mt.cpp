// The exported calls made from two threads, as a host on the glasses makes
// them: a camera thread hands in frames while an interface thread changes
// settings, registrations and resets the engine. Every call is serialised
// with the frame in progress, so (under ThreadSanitizer) nothing races, no
// call deadlocks, and every result is one the header allows.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "engine/orbel.h"

namespace {

// One start for the suite (a start loads every model for every processor);
// each test begins with a reset.
class TwoThreads : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(orbel_init(), 0); }
    static void TearDownTestSuite() { orbel_unload(); }
    void SetUp() override { ASSERT_EQ(orbel_init(), 0); }
};

TEST_F(TwoThreads, CameraAndSettingsThreadsWithResets) {
    cv::Mat grey(240, 320, CV_8UC1);
    cv::randu(grey, 0, 255);
    const int kMinFrames = 8, kSteps = 12;
    std::atomic<bool> settings_done{false};
    std::atomic<int> bad_results{0}, resets{0};
    std::thread camera([&] {
        EventList list;
        std::memset(&list, 0, sizeof(list));
        for (int i = 0; i < kMinFrames || !settings_done; ++i) {
            FrameInput frame;
            std::memset(&frame, 0, sizeof(frame));
            frame.timestamp = 1000000 + static_cast<uint64_t>(i) * 33333;
            frame.width = 320;
            frame.height = 240;
            frame.format = ORBEL_FORMAT_GREY;
            frame.pixels = grey.data;
            const int32_t rc = orbel_detect(&frame, &list);
            // The slot count, or the standby skip; never an error here.
            if (rc < 0 && rc != -11) ++bad_results;
            for (uint32_t k = 0; k < list.count; ++k)
                if (list.events[k].item.pose < 7 || list.events[k].item.pose > 44) ++bad_results;
            orbel_free_events(&list);
            // A camera waits for its next frame: the other thread gets its turn.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread settings([&] {
        for (int step = 0; step < kSteps; ++step) {
            const int32_t results[] = {
                orbel_register(11, ORI_0 | ORI_0_MIRRORED, 1),
                orbel_register(13, ORI_0, 1),
                orbel_set_scale_step(1.1 + 0.1 * (step % 5), 1),
                orbel_set_sensitivity(static_cast<uint32_t>(step % 10)),
                orbel_set_base_angle(static_cast<float>(step % 30)),
                orbel_set_search_size_factor(step % 2 ? 0.2f : 0.33f),
                orbel_set_forced_orientations_mask(11, ORI_0, step % 2),
                orbel_set_filtering_factor(0.5f),
                orbel_register(13, ORI_0, -1),
            };
            for (int32_t r : results)
                if (r != 0 && r != 1) ++bad_results;
            if (step % 4 == 3) {
                if (orbel_init() != 0) ++bad_results;  // a reset while frames run
                ++resets;
            }
        }
        settings_done = true;
    });
    camera.join();
    settings.join();
    EXPECT_EQ(bad_results.load(), 0);
    EXPECT_EQ(resets.load(), kSteps / 4);
    // The engine is whole after it all: one more frame works.
    EXPECT_EQ(orbel_register(11, ORI_0, 1), 0);
    FrameInput frame;
    std::memset(&frame, 0, sizeof(frame));
    frame.timestamp = 9000000;
    frame.width = 320;
    frame.height = 240;
    frame.pixels = grey.data;
    EventList list;
    std::memset(&list, 0, sizeof(list));
    EXPECT_GT(orbel_detect(&frame, &list), 0);
    orbel_free_events(&list);
}

// A shut-down and a fresh start on the interface thread while frames run:
// a frame either runs on the engine as it was or answers "not initialised".
TEST_F(TwoThreads, UnloadAndInitWhileFramesRun) {
    cv::Mat grey(120, 160, CV_8UC1);
    cv::randu(grey, 0, 255);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread camera([&] {
        EventList list;
        std::memset(&list, 0, sizeof(list));
        for (uint64_t i = 0; !stop; ++i) {
            FrameInput frame;
            std::memset(&frame, 0, sizeof(frame));
            frame.timestamp = 1000000 + i * 33333;
            frame.width = 160;
            frame.height = 120;
            frame.pixels = grey.data;
            const int32_t rc = orbel_detect(&frame, &list);
            if (rc < 0 && rc != -11) ++bad;
            orbel_free_events(&list);
        }
    });
    EXPECT_EQ(orbel_register(11, ORI_0, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(orbel_unload(), 0);
    EXPECT_EQ(orbel_register(11, ORI_0, 1), 1);  // no engine
    EXPECT_EQ(orbel_init(), 0);
    stop = true;
    camera.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
