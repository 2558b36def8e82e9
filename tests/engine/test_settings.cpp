// The exported setters as a table: accepted and refused values (NaN and
// infinity included), the effect on the engine, and whether the value
// survives the reset of orbel_init; the same setters without an engine; the
// frame-rate and information queries.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/driver.h"
#include "engine/orbel.h"
#include "engine/swipes.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

// Two models, handed out as opaque instances that are never run.
struct FakeModels {
    // The engine takes its slots from these names, so they must be names it recognises; the two
    // give the two cascade slots that the sensitivity test counts.
    static constexpr const char* kNames[2] = {"loadClass_G016_86bc34", "loadClass_G229_124f60"};
    static size_t cursor;
    // Hands out one model per call and returns how many remain: 1 after the first, 0 after the
    // second. A call beyond the end sets the name to null and leaves the instances alone.
    static int load(CascadeClassifier** instances, char** name, int32_t count) {
        if (cursor >= 2) {
            *name = nullptr;
            return 0;
        }
        *name = strdup(kNames[cursor]);
        // Each instance is its own heap integer behind a cast pointer. It has an address and can
        // be released once, but must never be used as a classifier.
        for (int32_t k = 0; k < count; ++k)
            instances[k] = reinterpret_cast<CascadeClassifier*>(new int(1));
        ++cursor;
        return static_cast<int>(2 - cursor);
    }
    // Casts back to the type that load allocated, as delete requires; the two functions have to
    // change together.
    static int unload(CascadeClassifier** instance) {
        delete reinterpret_cast<int*>(*instance);
        return 0;
    }
    // The cursor is static and outlives an engine, so without this a later load would start at the
    // end and find no models.
    static void rewind() { cursor = 0; }
};
size_t FakeModels::cursor = 0;
const ModelSource kFakeSource = {FakeModels::load, FakeModels::unload, FakeModels::rewind};

// Order matters on both sides. The fake source must be in place before orbel_init asks for models,
// and the engine must be unloaded while that source is still set, so that its instances return to
// the matching unload.
class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        SetModelSourceForTesting(&kFakeSource);
        ASSERT_EQ(orbel_init(), 0);
        ASSERT_NE(global_vob, nullptr);
    }
    void TearDown() override {
        orbel_unload();
        SetModelSourceForTesting(nullptr);
        // The swipe distances are globals that an unload does not restore, so they are put back by
        // hand for the tests that follow.
        SetSwipeSensitivity(0.3f, 0.3f);
    }
};

// Everything the setters may touch.
struct State {
    uint32_t flags;
    int32_t thread_count;
    float max_camera_fps;
    uint64_t standby_interval, standby_idle;
    // The normal horizontal and vertical distances, then the simple ones. They are globals and not
    // part of the Vob, so they have to be collected separately.
    float swipe[4];
    // Holds cascade slots only, in slot order, because the sensitivity applies to those.
    std::vector<int32_t> min_scores;
    double scale_step, child_scale_step;
    float base_angle, search_size_factor;
    uint32_t forced_10;

    // Copies values instead of keeping the pointer, so the result still describes the old state
    // after the next setter has run.
    static State Of(const Vob* v) {
        State s;
        s.flags = v->flags;
        s.thread_count = v->thread_count;
        s.max_camera_fps = v->max_camera_fps;
        s.standby_interval = v->standby_interval;
        s.standby_idle = v->standby_idle_time;
        s.swipe[0] = swipe_distance_h, s.swipe[1] = swipe_distance_v;
        s.swipe[2] = simple_swipe_distance_h, s.swipe[3] = simple_swipe_distance_v;
        for (int32_t i = 0; i < v->slot_count; ++i)
            if (v->slots[i].flags & DET_CASCADE) s.min_scores.push_back(v->slots[i].min_score);
        s.scale_step = v->scale_step, s.child_scale_step = v->child_scale_step;
        s.base_angle = v->base_angle, s.search_size_factor = v->search_size_factor;
        // The registration table starts at pose 7, so pose 10 is entry 3.
        s.forced_10 = v->registrations[10 - 7].forced;
        return s;
    }
    // A NaN that slipped into a float field makes the comparison false, since NaN equals nothing,
    // so a setter that stored one is noticed. The swipe distances are compared as bytes, where a
    // NaN differs from the earlier finite value as well.
    bool operator==(const State& o) const {
        return flags == o.flags && thread_count == o.thread_count &&
               max_camera_fps == o.max_camera_fps && standby_interval == o.standby_interval &&
               standby_idle == o.standby_idle && std::memcmp(swipe, o.swipe, sizeof(swipe)) == 0 &&
               min_scores == o.min_scores && scale_step == o.scale_step &&
               child_scale_step == o.child_scale_step && base_angle == o.base_angle &&
               search_size_factor == o.search_size_factor && forced_10 == o.forced_10;
    }
};

TEST_F(Settings, Table) {
    // The expected worker counts depend on the machine, so they are computed from the engine's
    // processor count: 64 requested on 8 processors has to give 8.
    const int32_t cpus = global_vob->cpu_count;
    struct Row {
        std::string name;
        std::function<int32_t()> call;
        int32_t result;
        // The setting as the call leaves it; unused for refused calls,
        // which must change nothing.
        std::function<bool(const Vob*)> effect;
        bool survives_reset;
    };
    // Builds the check for a single flag bit. Bit and state are captured by value because the
    // returned function outlives this call.
    const auto flag = [](uint32_t bit, bool on) {
        return [bit, on](const Vob* v) { return ((v->flags & bit) != 0) == on; };
    };
    // Settings that survive a reset carry over into later rows, so the order has meaning: tracking
    // is switched off before it is switched on. A row marked as not surviving needs a value that
    // differs from the reset default. That is why "standby off" passes an idle time of 5, while
    // camera fps 0 equals the default and counts as surviving.
    const std::vector<Row> rows = {
        {"tracking off", [] { return orbel_set_tracking(0); }, 0, flag(VOB_FLAG_TRACKING, false),
         true},
        {"tracking on (any non-zero)", [] { return orbel_set_tracking(-3); }, 0,
         flag(VOB_FLAG_TRACKING, true), true},
        {"filtering off", [] { return orbel_set_filtering(0); }, 0, flag(VOB_FLAG_FILTERING, false),
         true},
        {"restricted tracking off", [] { return orbel_set_restricted_tracking(0); }, 0,
         flag(VOB_FLAG_RESTRICTED_TRACKING, false), true},
        {"parent stabilization on", [] { return orbel_set_parent_stabilization(1); }, 0,
         flag(VOB_FLAG_PARENT_STABILIZATION, true), true},
        {"one worker", [] { return orbel_set_multithreading(1); }, 0,
         flag(VOB_FLAG_MULTITHREADING, false), true},
        {"64 workers: at most one per processor", [] { return orbel_set_multithreading(64); }, 0,
         [cpus](const Vob* v) {
             // Both parts matter: more than one worker sets the flag, and the count is cut to the
             // number of processors.
             return (v->flags & VOB_FLAG_MULTITHREADING) && v->thread_count == std::min(64, cpus);
         },
         true},
        {"2 workers", [] { return orbel_set_multithreading(2); }, 0,
         [cpus](const Vob* v) { return v->thread_count == std::min(2, cpus); }, true},
        {"0 workers: one per processor", [] { return orbel_set_multithreading(0); }, 0,
         [](const Vob* v) { return (v->flags & VOB_FLAG_MULTITHREADING) && v->thread_count == 0; },
         true},
        {"-1 workers: unsigned, so all processors", [] { return orbel_set_multithreading(-1); }, 0,
         [cpus](const Vob* v) { return v->thread_count == cpus; }, true},
        {"camera fps 240", [] { return orbel_set_max_camera_fps(240); }, 0,
         [](const Vob* v) { return v->max_camera_fps == 240; }, false},
        {"camera fps 0.1", [] { return orbel_set_max_camera_fps(0.1f); }, 0,
         [](const Vob* v) { return v->max_camera_fps == 0.1f; }, false},
        {"camera fps 30 clamps timestamps", [] { return orbel_set_max_camera_fps(30); }, 0,
         [](const Vob* v) {
             // At 30 frames per second two frames are at least 1000000 / 30 = 33333 microseconds
             // apart. A frame only 10000 after the previous one is moved to 1033333.
             uint64_t t = 1010000;  // 10 ms after the previous frame
             VerifyTimestamp(v, 1000000, &t);
             return v->max_camera_fps == 30 && t == 1000000 + 33333;
         },
         false},
        {"camera fps 0 switches the clamp off", [] { return orbel_set_max_camera_fps(0); }, 0,
         [](const Vob* v) { return v->max_camera_fps == 0; }, true},
        {"camera fps 0.05", [] { return orbel_set_max_camera_fps(0.05f); }, 1, nullptr, true},
        {"camera fps 241", [] { return orbel_set_max_camera_fps(241); }, 1, nullptr, true},
        {"camera fps -30", [] { return orbel_set_max_camera_fps(-30); }, 1, nullptr, true},
        {"camera fps NaN", [] { return orbel_set_max_camera_fps(NAN); }, 1, nullptr, true},
        {"camera fps infinity", [] { return orbel_set_max_camera_fps(INFINITY); }, 1, nullptr,
         true},
        {"standby", [] { return orbel_set_standby_mode(100000, 2000000); }, 0,
         [](const Vob* v) {
             return v->standby_interval == 100000 && v->standby_idle_time == 2000000;
         },
         false},
        {"standby off", [] { return orbel_set_standby_mode(0, 5); }, 0,
         [](const Vob* v) { return v->standby_interval == 0 && v->standby_idle_time == 5; }, false},
        {"swipe distances 0.1, 0.9", [] { return orbel_set_swipe_sensitivity(0.1f, 0.9f); }, 0,
         [](const Vob*) {
             // One call sets the normal and the simple distance of each axis together, so all four
             // globals are checked.
             return swipe_distance_h == 0.1f && simple_swipe_distance_h == 0.1f &&
                    swipe_distance_v == 0.9f && simple_swipe_distance_v == 0.9f;
         },
         true},
        {"swipe distances 0.05, 0.5", [] { return orbel_set_swipe_sensitivity(0.05f, 0.5f); }, 1,
         nullptr, true},
        {"swipe distances NaN", [] { return orbel_set_swipe_sensitivity(0.5f, NAN); }, 1, nullptr,
         true},
        {"swipe distances infinity", [] { return orbel_set_swipe_sensitivity(INFINITY, 0.5f); }, 1,
         nullptr, true},
        {"sensitivity 9", [] { return orbel_set_sensitivity(9); }, 0,
         [](const Vob* v) {
             // Passes only if every cascade slot has the new score; slots of other kinds keep
             // theirs and are skipped.
             for (int32_t i = 0; i < v->slot_count; ++i)
                 if ((v->slots[i].flags & DET_CASCADE) && v->slots[i].min_score != 15) return false;
             return true;
         },
         false},
        {"sensitivity 10", [] { return orbel_set_sensitivity(10); }, 1, nullptr, true},
        {"scale step 1.5 squared", [] { return orbel_set_scale_step(1.5, 2); }, 0,
         [](const Vob* v) { return v->scale_step == 1.5 && v->child_scale_step == 2.25; }, false},
        {"scale step NaN", [] { return orbel_set_scale_step(NAN, 1); }, 1, nullptr, true},
        {"base angle 270", [] { return orbel_set_base_angle(270); }, 0,
         [](const Vob* v) { return v->base_angle == -90; }, false},
        {"base angle NaN", [] { return orbel_set_base_angle(NAN); }, 1, nullptr, true},
        {"base angle -infinity", [] { return orbel_set_base_angle(-INFINITY); }, 1, nullptr, true},
        {"search size 0.5", [] { return orbel_set_search_size_factor(0.5f); }, 0,
         [](const Vob* v) { return v->search_size_factor == 0.5f; }, false},
        {"forced orientations", [] { return orbel_set_forced_orientations_mask(10, ORI_90, 1); }, 0,
         [](const Vob* v) { return v->registrations[10 - 7].forced == ORI_90; }, false},
        {"forced orientations of pose 6",
         [] { return orbel_set_forced_orientations_mask(6, ORI_90, 1); }, 1, nullptr, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(orbel_init(), 0);  // a reset between rows
        // Start from values that differ from every row's target.
        ASSERT_EQ(orbel_set_max_camera_fps(15), 0);
        // Swipe distances survive the reset, so without this a row would start from whatever an
        // earlier row had set.
        ASSERT_EQ(orbel_set_swipe_sensitivity(0.3f, 0.4f), 0);
        ASSERT_EQ(orbel_set_sensitivity(4), 0);
        // Taken after the starting values are set, so that a refused call is compared with the
        // state directly before it, including what earlier rows left behind.
        const State before = State::Of(global_vob);
        ASSERT_EQ(r.call(), r.result);
        const State after = State::Of(global_vob);
        if (r.result != 0) {
            EXPECT_TRUE(after == before) << "a refused call changed something";
            continue;
        }
        EXPECT_TRUE(r.effect(global_vob));
        // Runs the same check again after a reset: a lasting setting must still pass it, and any
        // other must now fail it.
        ASSERT_EQ(orbel_init(), 0);
        if (r.survives_reset)
            EXPECT_TRUE(r.effect(global_vob)) << "lost at the reset";
        else
            EXPECT_FALSE(r.effect(global_vob)) << "kept by the reset";
    }
}

TEST_F(Settings, ResetRestoresTheNumericDefaults) {
    ASSERT_EQ(orbel_set_max_camera_fps(30), 0);
    ASSERT_EQ(orbel_set_standby_mode(1000, 2000), 0);
    ASSERT_EQ(orbel_set_sensitivity(9), 0);
    ASSERT_EQ(orbel_set_tracking(0), 0);
    ASSERT_EQ(orbel_set_swipe_sensitivity(0.2f, 0.6f), 0);
    // Written directly, as no setter is involved; a hold left over from before the reset would
    // otherwise suppress swipes afterwards.
    global_vob->swipe_hold_until[0] = global_vob->swipe_hold_until[1] = 12345;
    ASSERT_EQ(orbel_init(), 0);
    const Vob* v = global_vob;
    EXPECT_EQ(v->max_camera_fps, 0);
    EXPECT_EQ(v->standby_interval, 0u);
    EXPECT_EQ(v->standby_idle_time, 0u);
    EXPECT_EQ(v->swipe_hold_until[0], 0u);
    EXPECT_EQ(v->swipe_hold_until[1], 0u);
    for (int32_t i = 0; i < v->slot_count; ++i)
        if (v->slots[i].flags & DET_CASCADE) {
            EXPECT_EQ(v->slots[i].min_score, 5);
        }
    // Only tracking was switched off, and flags survive a reset, so the result is the default set
    // without that one bit.
    EXPECT_EQ(v->flags, kDefaultEngineFlags & ~VOB_FLAG_TRACKING);
    EXPECT_EQ(swipe_distance_h, 0.2f);
    EXPECT_EQ(swipe_distance_v, 0.6f);
}

TEST_F(Settings, SensitivityGivesTheMinimumScores) {
    // Indexed by the sensitivity: 4 requires a score of 7 and 9 requires 15. The sequence rises
    // from 1 upwards, while 0 gives 5, the same as 3 and the value found after a reset.
    const int32_t scores[10] = {5, 2, 4, 5, 7, 8, 10, 11, 13, 15};
    for (uint32_t s = 0; s < 10; ++s) {
        ASSERT_EQ(orbel_set_sensitivity(s), 0);
        int cascades = 0;
        for (int32_t i = 0; i < global_vob->slot_count; ++i)
            if (global_vob->slots[i].flags & DET_CASCADE) {
                EXPECT_EQ(global_vob->slots[i].min_score, scores[s]) << s;
                ++cascades;
            }
        // Makes sure the loop above really compared something: one cascade slot for each of the
        // two fake models.
        EXPECT_EQ(cascades, 2);
    }
}

TEST_F(Settings, FrameRateQuery) {
    EXPECT_EQ(orbel_get_fps(), 0);
    EstimateFPS(1000000);
    EXPECT_EQ(orbel_get_fps(), 0);  // one frame: no estimate yet
    EstimateFPS(1050000);
    // 1000000 / 50000 microseconds gives 20 frames per second.
    EXPECT_FLOAT_EQ(orbel_get_fps(), 20);
    ASSERT_EQ(orbel_init(), 0);
    EXPECT_EQ(orbel_get_fps(), 0);
}

// Uses no fixture and requires that no engine is running, which holds because the fixture unloads
// its engine after each test.
TEST(SettingsWithoutEngine, EveryEngineSetterRefuses) {
    ASSERT_EQ(global_vob, nullptr);
    // The internal function works without an engine and sets a known 0.3. The exported setter is
    // then refused with 0.5, and the distance must still read 0.3, so the refusal comes before any
    // write.
    ASSERT_EQ(SetSwipeSensitivity(0.3f, 0.3f), 0);
    EXPECT_EQ(orbel_set_filtering(1), 1);
    EXPECT_EQ(orbel_set_tracking(1), 1);
    EXPECT_EQ(orbel_set_restricted_tracking(1), 1);
    EXPECT_EQ(orbel_set_parent_stabilization(1), 1);
    EXPECT_EQ(orbel_set_multithreading(2), 1);
    EXPECT_EQ(orbel_set_max_camera_fps(30), 1);
    EXPECT_EQ(orbel_set_standby_mode(1, 1), 1);
    EXPECT_EQ(orbel_set_swipe_sensitivity(0.5f, 0.5f), 1);
    EXPECT_EQ(swipe_distance_h, 0.3f);
    // The queries need no engine.
    EXPECT_EQ(orbel_get_fps(), 0);
    EXPECT_STREQ(orbel_get_version(), "ZQV-SDK:v3.0.0-HL1");
    EXPECT_STREQ(orbel_get_native_version(), "PELLAN:11.1.1:87ca722#1017");
    EXPECT_NE(orbel_get_product_profiles(), nullptr);
}

}  // namespace
