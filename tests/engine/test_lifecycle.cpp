// Start-up, reset and shut-down of the engine, with test model tables in
// place of the cascade runtime's: the slot order, pose codes and flags, the
// refusals of bad model names, what a reset keeps and clears, and repeated
// start/stop cycles (clean under LeakSanitizer).
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include "cascade/pyramid.h"
#include "engine/items.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "toolkit/base/platform.h"

namespace {

using namespace orbel;

// A model table in the loader's contract. Instances are objects of our
// own, handed out as opaque classifier pointers: the engine only stores
// them and hands them back to unload.
struct FakeModel {
    // Copy of the model's name. Nothing reads it back; it gives each instance its own heap object,
    // so a leaked or doubly returned instance can be told from the others by address.
    std::string name;
};

// Shared state behind the three fake loader functions. Loading moves the cursor and adds to the
// live set, unloading removes from it, and a rewind expects it empty before the cursor goes back
// to 0.
struct FakeTable {
    std::vector<std::string> names;
    // Index of the next name to hand out; equal to names.size() once the table is exhausted.
    size_t cursor = 0;
    // Instances handed out and not yet returned. Its size is the leak count the tests compare with
    // slots times processors.
    std::set<FakeModel*> live;
    int rewinds = 0;
};
// The loader contract is plain functions without a context argument, so they reach the current
// test's table through this pointer. It is set only between SetUp and TearDown.
FakeTable* table = nullptr;

// Hands out one model per call: a heap copy of its name and `count` separate instances. The result
// is how many models remain, so with 16 names the first call returns 15.
int FakeLoadNext(CascadeClassifier** instances, char** name, int32_t count) {
    // The last model also returns 0, so only the null name tells an exhausted table from a
    // successful last load.
    if (table->cursor >= table->names.size()) {
        *name = nullptr;
        return 0;
    }
    const std::string& model = table->names[table->cursor];
    *name = static_cast<char*>(std::calloc(model.size() + 1, 1));
    // The terminator is not copied; calloc zeroed one byte more than the name's length, which ends
    // the string.
    std::memcpy(*name, model.c_str(), model.size());
    // One instance for each requested index, all of the same model; the start asks for as many as
    // there are processors.
    for (int32_t k = 0; k < count; ++k) {
        FakeModel* instance = new FakeModel{model};
        table->live.insert(instance);
        instances[k] = reinterpret_cast<CascadeClassifier*>(instance);
    }
    // Advanced before the return value is computed, so the model just handed out no longer counts
    // as remaining.
    table->cursor += 1;
    return static_cast<int>(table->names.size() - table->cursor);
}

// Takes back a single instance, so a slot with several classifiers needs one call for each.
int FakeUnload(CascadeClassifier** instance) {
    FakeModel* model = reinterpret_cast<FakeModel*>(*instance);
    // An empty entry counts as success and leaves the live set alone.
    if (!model) return 0;
    // erase returns the number of elements removed: 1 for a live instance, 0 for a pointer that is
    // not in the set.
    EXPECT_EQ(table->live.erase(model), 1u) << "unloaded twice or never loaded";
    delete model;
    return 0;
}

// Lets the same table be loaded again from its first name. Without it a second start would meet
// the cursor at the end and get a null name.
void FakeRewind() {
    EXPECT_TRUE(table->live.empty()) << "rewound while instances are alive";
    table->cursor = 0;
    table->rewinds += 1;
}

// Positional initialisation: load, unload and rewind must stay in this order.
const ModelSource kFakeSource = {FakeLoadNext, FakeUnload, FakeRewind};

// The names of the built-in table, in its order.
const std::vector<std::string> kBuiltInNames = {
    "loadClass_G001_bd9016", "loadClass_G001_fa4266_O", "loadClass_G002_2bafe5_P",
    "loadClass_G002_ac55fd", "loadClass_G008_15b53e",   "loadClass_G016_86bc34",
    "loadClass_G032_86a3c4", "loadClass_G032_ade801_O", "loadClass_G101_cdf68c",
    "loadClass_G102_564c4d", "loadClass_G141_1a27b0",   "loadClass_G141_d0691f_O",
    "loadClass_G201_e7c29b", "loadClass_G229_124f60",   "loadClass_G229_6aa37b_O",
    "loadClass_G501_9c1739"};

// Runs each test with the fake table as model source. The test fills fake.names before it starts
// the engine; TearDown stops any engine left over and then checks that all instances came back.
class Lifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        // An engine left from an earlier test would hold instances that are not in this table. A
        // fatal failure here makes gtest skip the test body.
        ASSERT_EQ(global_vob, nullptr);
        table = &fake;
        SetModelSourceForTesting(&kFakeSource);
    }
    void TearDown() override {
        // Must run while the source and the table pointer are still set, because unloading goes
        // through FakeUnload. The status is ignored: a test may have stopped the engine already,
        // which gives 1.
        orbel_unload();
        EXPECT_TRUE(fake.live.empty()) << fake.live.size() << " instances leaked";
        SetModelSourceForTesting(nullptr);
        table = nullptr;
    }
    FakeTable fake;
};

// The two fields of a slot that identify it: which pose it looks for and which kind of detector it
// is.
struct SlotRow {
    int32_t pose;
    uint32_t flags;
};

// Copies pose and flags of the counted slots, in slot order. The engine must be running, since
// global_vob is dereferenced unchecked.
std::vector<SlotRow> Slots() {
    std::vector<SlotRow> rows;
    for (int32_t i = 0; i < global_vob->slot_count; ++i)
        rows.push_back({global_vob->slots[i].pose, global_vob->slots[i].flags});
    return rows;
}

// The first model takes slot 0, the five classifier-less slots follow at 1 to 5, and the other 15
// models fill 6 to 20: 1 + 5 + 15 = 21. Later tests rely on these positions, such as pose 33 in
// slot 20.
TEST_F(Lifecycle, BuiltInTableGivesTwentyOneSlotsInOrder) {
    fake.names = kBuiltInNames;
    ASSERT_EQ(orbel_init(), 0);
    const uint32_t C = DET_CASCADE;
    const std::vector<SlotRow> expected = {{7, C},
                                           {35, DET_FINGER3D},
                                           {37, DET_MOTION},
                                           {38, DET_PANEL},
                                           {39, DET_PANEL},
                                           {44, DET_DEPTH_FINGER},
                                           {7, C | DET_OBLIQUE},
                                           {8, C | DET_PARENT},
                                           {8, C},
                                           {10, C},
                                           {11, C},
                                           {12, C},
                                           {12, C | DET_OBLIQUE},
                                           {13, C},
                                           {14, C},
                                           {40, C},
                                           {40, C | DET_OBLIQUE},
                                           {21, C},
                                           {41, C},
                                           {41, C | DET_OBLIQUE},
                                           {33, C}};
    const std::vector<SlotRow> got = Slots();
    // Fatal on a mismatch, because the loop below indexes both vectors with one counter.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].pose, expected[i].pose) << "slot " << i;
        EXPECT_EQ(got[i].flags, expected[i].flags) << "slot " << i;
    }
    const Vob* vob = global_vob;
    EXPECT_EQ(vob->flags, 0x37bfu);
    EXPECT_EQ(vob->cpu_count, platform::ProcessorCount());
    EXPECT_EQ(vob->thread_count, vob->cpu_count);
    for (int32_t i = 0; i < vob->slot_count; ++i) {
        const Detector& s = vob->slots[i];
        if (s.flags & DET_CASCADE) {
            ASSERT_NE(s.classifiers, nullptr);
            // Each cascade slot holds one classifier per processor, so the array is checked up to
            // cpu_count and not up to the slot count.
            for (int32_t k = 0; k < vob->cpu_count; ++k) EXPECT_NE(s.classifiers[k], nullptr);
            EXPECT_EQ(s.min_score, 5);
            EXPECT_EQ(s.min_size, -1);  // VOB_FLAG_AUTO_MIN_SIZE is on by default
            EXPECT_EQ(s.max_size, 10000);
        } else {
            EXPECT_EQ(s.classifiers, nullptr) << i;
        }
    }
    // 16 models with one instance per processor: on 4 processors that is 64 live instances.
    EXPECT_EQ(fake.live.size(), 16u * static_cast<size_t>(vob->cpu_count));
    ASSERT_NE(vob->current.items, nullptr);
    ASSERT_NE(vob->history.items, nullptr);
    EXPECT_NE(vob->current.calibration, nullptr);
    EXPECT_NE(vob->history.calibration, nullptr);
    // Present after a first start, unlike after a reset, which leaves it null.
    EXPECT_NE(vob->pyramid, nullptr);
    EXPECT_DOUBLE_EQ(vob->scale_step, 1.2);
    EXPECT_DOUBLE_EQ(vob->child_scale_step, 1.2);
    EXPECT_FLOAT_EQ(vob->search_size_factor, 0.33344f);
    // Nothing is registered by the start.
    for (const PoseRegistration& r : vob->registrations)
        for (int32_t c : r.counts) EXPECT_EQ(c, 0);
}

// Model tables with special names: each row the names, the start's status,
// the slots it leaves (pose and flags) and how many models were handed out.
struct TableRow {
    const char* what;
    std::vector<std::string> names;
    // Expected result of orbel_init: 0 leaves a running engine, 1 leaves none.
    int32_t status;
    std::vector<SlotRow> slots;
};

TEST_F(Lifecycle, ModelNameKindsAndRefusals) {
    const uint32_t C = DET_CASCADE;
    const std::vector<SlotRow> statics = {{35, DET_FINGER3D},
                                          {37, DET_MOTION},
                                          {38, DET_PANEL},
                                          {39, DET_PANEL},
                                          {44, DET_DEPTH_FINGER}};
    // Builds the expected order: the first model, the five classifier-less slots, then the later
    // models. These five come right after the first model even when no second one is accepted.
    auto with_statics = [&](SlotRow first, std::vector<SlotRow> rest) {
        std::vector<SlotRow> rows = {first};
        rows.insert(rows.end(), statics.begin(), statics.end());
        rows.insert(rows.end(), rest.begin(), rest.end());
        return rows;
    };
    // A refusal after the first model ends loading but the start still succeeds with what it has,
    // so G101 after a refused name never gets a slot. A refusal of the first model fails the whole
    // start.
    const TableRow rows[] = {
        {"parent, oblique",
         {"G016_aaaaaa_P", "G016_bbbbbb_O", "G010_cccccc"},
         0,
         with_statics({11, C | DET_PARENT}, {{11, C | DET_OBLIQUE}, {43, C}})},
        {"a _W model ends the start",
         {"G016_aaaaaa", "G032_bbbbbb_W", "G101_cccccc"},
         0,
         with_statics({11, C}, {})},
        {"unknown pose ends the start",
         {"G016_aaaaaa", "G999_bbbbbb", "G101_cccccc"},
         0,
         with_statics({11, C}, {})},
        {"no digits after G", {"G016_aaaaaa", "Gabc_bbbbbb"}, 0, with_statics({11, C}, {})},
        {"first model refused: no engine", {"G999_aaaaaa", "G016_bbbbbb"}, 1, {}},
        {"first model _W: no engine", {"G016_aaaaaa_W"}, 1, {}},
        {"empty table: no engine", {}, 1, {}},
        {"short suffix is no kind", {"G016_P"}, 0, with_statics({11, C}, {})},
    };
    for (const TableRow& row : rows) {
        SCOPED_TRACE(row.what);
        fake.names = row.names;
        // Set by hand so that each row begins at its first name, whatever the previous row
        // consumed.
        fake.cursor = 0;
        ASSERT_EQ(orbel_init(), row.status);
        if (row.status != 0) {
            EXPECT_EQ(global_vob, nullptr);
            EXPECT_TRUE(fake.live.empty());  // the refused model's instances went back
            EXPECT_EQ(orbel_unload(), 1);
            // There is no engine to inspect, and Slots() would dereference a null pointer.
            continue;
        }
        const std::vector<SlotRow> got = Slots();
        ASSERT_EQ(got.size(), row.slots.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].pose, row.slots[i].pose) << "slot " << i;
            EXPECT_EQ(got[i].flags, row.slots[i].flags) << "slot " << i;
        }
        // Only counted slots hold instances; the refused one gave its back.
        size_t cascades = 0;
        // Only cascade slots own instances. For the parent and oblique row that is 3 of 8 slots,
        // so 3 times cpu_count instances must be live.
        for (const SlotRow& s : got) cascades += (s.flags & DET_CASCADE) ? 1 : 0;
        EXPECT_EQ(fake.live.size(), cascades * static_cast<size_t>(global_vob->cpu_count));
        // Slots past the count must be blank: a refused model may not leave its classifiers or
        // flags in the slot it was being loaded into.
        for (int32_t i = global_vob->slot_count; i < kMaxDetectorSlots; ++i) {
            EXPECT_EQ(global_vob->slots[i].classifiers, nullptr) << i;
            EXPECT_EQ(global_vob->slots[i].flags, 0u) << i;
        }
        EXPECT_EQ(orbel_unload(), 0);
        EXPECT_TRUE(fake.live.empty());
    }
}

// Poses 6, 45 and 0 are refused although the table holds a usable model, so the status comes from
// the argument and not from an empty table.
TEST_F(Lifecycle, PoseArgumentRefusals) {
    fake.names = {"G016_aaaaaa"};
    EXPECT_EQ(orbel_init_rnd(0, 6, kDefaultEngineFlags), 1);
    EXPECT_EQ(orbel_init_rnd(0, 45, kDefaultEngineFlags), 1);
    EXPECT_EQ(orbel_file_init(0, 0), 1);
    EXPECT_EQ(global_vob, nullptr);
    // The cursor has not moved, which shows that the pose was checked before anything was loaded.
    EXPECT_EQ(fake.cursor, 0u);
    // Without an engine object both calls report it as uninitialised; the pose 7 passed here is
    // one that other calls accept.
    EXPECT_EQ(Pellan_Init(0, nullptr, 7, 0, -1, -1, 0, 0), MORVA_UNINITIALIZED);
    EXPECT_EQ(Pellan_InitStaticDetectors(nullptr), MORVA_UNINITIALIZED);
    // A step that loads nothing (load != 0) leaves no engine.
    EXPECT_EQ(orbel_file_init(1, 7), 1);
    EXPECT_EQ(global_vob, nullptr);
}

TEST_F(Lifecycle, FlagsWithoutAutoMinSizeAndWithAutoRegister) {
    fake.names = {"G016_aaaaaa", "G016_bbbbbb_O"};
    // The bit is masked out of the defaults first, so the two flags change and the rest of the
    // defaults stay as they are.
    const uint32_t flags = (kDefaultEngineFlags & ~VOB_FLAG_AUTO_MIN_SIZE) | VOB_FLAG_AUTO_REGISTER;
    // Each call loads one model, where orbel_init goes through the table. The first call also adds
    // the classifier-less slots, the second appends the oblique model behind them.
    ASSERT_EQ(orbel_init_rnd(0, 7, flags), 0);
    ASSERT_EQ(orbel_init_rnd(0, 7, flags), 0);
    ASSERT_NE(orbel_init_rnd(0, 7, flags), 0);  // table exhausted
    const Vob* vob = global_vob;
    // A failed step after a successful one must leave the running engine in place.
    ASSERT_NE(vob, nullptr);
    // One model, five classifier-less slots and the second model: 1 + 5 + 1 = 7.
    EXPECT_EQ(vob->slot_count, 7);
    // With automatic minimum size off the slot gets a fixed 80; with it on, the built-in table
    // test sees -1.
    EXPECT_EQ(vob->slots[0].min_size, 80);
    // Registrations are indexed by pose minus 7, so pose 11 is entry 4.
    EXPECT_EQ(vob->registrations[11 - 7].counts[0], 1);  // ORI_0 for the plain model
    EXPECT_EQ(vob->registrations[11 - 7].counts[4], 1);  // ORI_45 for the oblique one
    EXPECT_EQ(vob->slots[7].classifiers, nullptr);       // the exhausted step kept nothing
}

TEST_F(Lifecycle, UnloadTwiceAndRestart) {
    fake.names = kBuiltInNames;
    EXPECT_EQ(orbel_unload(), 1);  // not started
    // Several rounds, since a second start works only if stopping returned every instance and the
    // table was rewound.
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(orbel_init(), 0);
        ASSERT_NE(global_vob, nullptr);
        EXPECT_EQ(global_vob->slot_count, 21);
        EXPECT_EQ(global_vob->slots[0].pose, 7);
        EXPECT_EQ(orbel_init(), 0);  // a reset: no model loaded again
        EXPECT_EQ(global_vob->slot_count, 21);
        EXPECT_EQ(orbel_unload(), 0);
        // The second stop finds no engine and reports 1 without touching the instances again.
        EXPECT_EQ(orbel_unload(), 1);
        EXPECT_EQ(global_vob, nullptr);
        EXPECT_TRUE(fake.live.empty());
        EXPECT_EQ(bbstorage, nullptr);
        // Calls that need the engine report it missing.
        EXPECT_EQ(Pellan_Reset(), 1);
        EXPECT_EQ(Pellan_Terminate(), 1);
    }
    // At least one rewind per cycle; the exact number is left open.
    EXPECT_GE(fake.rewinds, 3);
}

// One row per piece of state: how to change it away from its start value,
// and whether a reset keeps the change.
struct ResetRow {
    const char* what;
    // Moves the state away from its start value. It is empty for rows whose condition already
    // holds after the start, such as the item buffers.
    std::function<void(Vob*)> change;
    // Evaluated twice: right after the change, where it must be true, and after the reset, where
    // it must equal `kept`.
    std::function<bool(const Vob*)> changed;
    bool kept;
};

// All rows are changed first and a single reset follows, so the rows must touch separate state. A
// row that overwrote another's field would falsify that row's result.
TEST_F(Lifecycle, WhatAResetKeepsAndClears) {
    fake.names = kBuiltInNames;
    ASSERT_EQ(orbel_init(), 0);
    const Vob* before = global_vob;
    const int32_t cpu = global_vob->cpu_count;
    // Registration rows use the pose minus 7 index: entry 4 is pose 11 and entry 26 is pose 33.
    // Rows on arrays often pick a late element, such as item 127 or lens[15], to catch a reset
    // that clears only the beginning.
    const ResetRow rows[] = {
        {"engine flags", [](Vob* v) { v->flags &= ~VOB_FLAG_TRACKING; },
         [](const Vob* v) { return !(v->flags & VOB_FLAG_TRACKING); }, true},
        {"worker count", [](Vob* v) { v->thread_count = 1; },
         [](const Vob* v) { return v->thread_count == 1; }, true},
        {"slot poses and classifiers", [](Vob*) {},
         [](const Vob* v) {
             return v->slot_count == 21 && v->slots[20].pose == 33 &&
                    v->slots[20].classifiers != nullptr;
         },
         true},
        {"slot min score", [](Vob* v) { v->slots[0].min_score = 13; },
         [](const Vob* v) { return v->slots[0].min_score == 13; }, false},
        {"slot min size", [](Vob* v) { v->slots[6].min_size = 40; },
         [](const Vob* v) { return v->slots[6].min_size == 40; }, false},
        {"slot max size", [](Vob* v) { v->slots[6].max_size = 300; },
         [](const Vob* v) { return v->slots[6].max_size == 300; }, false},
        {"pose registration", [](Vob* v) { v->registrations[4].counts[2] = 3; },
         [](const Vob* v) { return v->registrations[4].counts[2] == 3; }, false},
        {"conditional registration", [](Vob* v) { v->registrations[26].parent = 11; },
         [](const Vob* v) { return v->registrations[26].parent == 11; }, false},
        {"swipes", [](Vob* v) { v->swipe_count = 1, v->swipes[0].pose = 11; },
         [](const Vob* v) { return v->swipe_count == 1 || v->swipes[0].pose == 11; }, false},
        {"transitions", [](Vob* v) { v->transition_count = 2; },
         [](const Vob* v) { return v->transition_count == 2; }, false},
        {"scale steps", [](Vob* v) { v->scale_step = 1.5, v->child_scale_step = 2.25; },
         [](const Vob* v) { return v->scale_step != 1.2 || v->child_scale_step != 1.2; }, false},
        {"search size factor", [](Vob* v) { v->search_size_factor = 0.5f; },
         [](const Vob* v) { return v->search_size_factor != 0.33344f; }, false},
        {"base angle", [](Vob* v) { v->base_angle = 30; },
         [](const Vob* v) { return v->base_angle != 0; }, false},
        {"max camera fps", [](Vob* v) { v->max_camera_fps = 30; },
         [](const Vob* v) { return v->max_camera_fps != 0; }, false},
        {"standby", [](Vob* v) { v->standby_interval = 5, v->standby_idle_time = 9; },
         [](const Vob* v) { return v->standby_interval || v->standby_idle_time; }, false},
        {"times",
         [](Vob* v) { v->last_processed_time = v->last_item_time = v->last_pose_time = 7; },
         [](const Vob* v) {
             return v->last_processed_time || v->last_item_time || v->last_pose_time;
         },
         false},
        {"swipe hold", [](Vob* v) { v->swipe_hold_until[1] = 99; },
         [](const Vob* v) { return v->swipe_hold_until[1] != 0; }, false},
        {"camera data", [](Vob* v) { v->fx = 500, v->hfov = 1, v->lens[15] = 0.1f; },
         [](const Vob* v) { return v->fx != 0 || v->hfov != 0 || v->lens[15] != 0; }, false},
        {"current items", [](Vob* v) { v->current.count = 2, v->current.items[1].uid = 5; },
         [](const Vob* v) { return v->current.count != 0 || v->current.items[1].uid != 0; }, false},
        {"history items",
         [](Vob* v) { v->history.count = v->history.total = 3, v->history.items[127].pose = 9; },
         [](const Vob* v) { return v->history.total || v->history.items[127].pose; }, false},
        {"list timestamps", [](Vob* v) { v->current.timestamp = v->history.timestamp = 42; },
         [](const Vob* v) { return v->current.timestamp || v->history.timestamp; }, false},
        {"item buffers", [](Vob*) {},
         [](const Vob* v) {
             return v->current.items && v->history.items && v->current.calibration &&
                    v->history.calibration;
         },
         true},
        {"images",
         [](Vob* v) {
             // Two separate images, because the engine owns each pointer once they are stored
             // here. The test does not release them itself, so the reset has to.
             v->image = cvCreateImage(cvSize(8, 6), IPL_DEPTH_8U, 1);
             v->prev_image = cvCreateImage(cvSize(8, 6), IPL_DEPTH_8U, 1);
         },
         [](const Vob* v) { return v->image || v->prev_image; }, false},
        {"uid counter", [](Vob*) { next_uid = 1234; }, [](const Vob*) { return next_uid != 1; },
         false},
    };
    Vob* vob = global_vob;
    for (const ResetRow& row : rows) {
        row.change(vob);
        // Without this check a change that did nothing would make a "cleared" row pass for the
        // wrong reason.
        EXPECT_TRUE(row.changed(vob)) << row.what << ": the change did not take";
    }
    // The calibration block keeps its contents.
    std::memset(vob->current.calibration, 0x11, 8);
    ASSERT_EQ(orbel_init(), 0);
    // The reset reuses the engine object, which is why the `vob` pointer taken before it may still
    // be read below.
    EXPECT_EQ(global_vob, before);
    for (const ResetRow& row : rows) EXPECT_EQ(row.changed(vob), row.kept) << row.what;
    // Byte 7 is the last of the eight written above, so the block was neither cleared nor
    // replaced.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(vob->current.calibration)[7], 0x11);
    EXPECT_EQ(vob->cpu_count, cpu);
    EXPECT_NE(bbstorage, nullptr);
    EXPECT_EQ(vob->pyramid, nullptr);  // re-made by the next frame that needs it
    // After the reset the first new item gets uid 1.
    EXPECT_EQ(TakeNextUid(&next_uid), 1u);
    // The counter is global and outlives this test, so it is put back to its start value.
    next_uid = 1;
}

// The storage functions work without an engine. Reset is called once with no storage and once with
// a used one, and free once with storage and once without; each must succeed.
TEST_F(Lifecycle, ResetStorageAndFreeStorage) {
    EXPECT_EQ(ResetStorage(), 0);
    ASSERT_NE(bbstorage, nullptr);
    CvSeq* seq = cvCreateSeq(0, sizeof(CvSeq), 360, bbstorage);
    char element[360] = {};
    // Pushing an element makes the sequence take a data block from the storage, so the next reset
    // meets storage in use. The sequence header lives there too, so `seq` must not be used
    // afterwards.
    cvSeqPush(seq, element);
    EXPECT_EQ(ResetStorage(), 0);
    EXPECT_EQ(FreeStorage(), 0);
    EXPECT_EQ(bbstorage, nullptr);
    EXPECT_EQ(FreeStorage(), 0);
}

// Works on a local engine object and never sets global_vob, so it needs neither the fixture nor a
// model source.
TEST(SlotTable, FullTableRefusals) {
    std::unique_ptr<Vob> vob(new Vob());
    std::memset(vob.get(), 0, sizeof(Vob));
    // 73 cascade slots: the classifier-less slots fit until the table is full.
    vob->slot_count = 73;
    for (int32_t i = 0; i < 73; ++i) vob->slots[i].pose = 11, vob->slots[i].flags = DET_CASCADE;
    // The call fails but keeps what fitted: 73 + 3 = 76 slots, with poses 35, 37 and 38 added and
    // 39 and 44 left out.
    EXPECT_EQ(Pellan_InitStaticDetectors(vob.get()), MORVA_MAX_REACHED);
    ASSERT_EQ(vob->slot_count, 76);
    EXPECT_EQ(vob->slots[73].pose, 35);
    EXPECT_EQ(vob->slots[75].pose, 38);
    EXPECT_EQ(FindFirstDetectorIndex(vob.get(), 38, DET_PANEL), 75);
    EXPECT_EQ(FindFirstDetectorIndex(vob.get(), 39, DET_PANEL), -1);
    // Pose 11 fills the table, but only as cascade slots: the search needs pose and flag to match.
    EXPECT_EQ(FindFirstDetectorIndex(vob.get(), 11, DET_PANEL), -1);
    EXPECT_EQ(FindFirstDetectorIndex(vob.get(), 11, DET_CASCADE), 0);
    // A full table takes no model, and nothing is loaded for it.
    EXPECT_EQ(Pellan_Init(0, vob.get(), 7, 0, -1, -1, 0, kDefaultEngineFlags), MORVA_MAX_REACHED);
    // The table is still full here, so this result shows that the pose range is checked before the
    // free space.
    EXPECT_EQ(Pellan_Init(0, vob.get(), 45, 0, -1, -1, 0, kDefaultEngineFlags),
              MORVA_INVALID_ARGUMENT);
    // Both refused calls were given the default flags; neither may store them in the engine.
    EXPECT_EQ(vob->flags, 0u);
    // Existing classifier-less slots are not appended twice.
    vob->slot_count = 2;
    // Shrinking the count leaves the old entries behind it in memory. They must not count as
    // existing: only pose 37 in slot 1 is skipped.
    vob->slots[1].pose = 37, vob->slots[1].flags = DET_MOTION;
    EXPECT_EQ(Pellan_InitStaticDetectors(vob.get()), MORVA_OK);
    // Two slots plus the four missing poses 35, 38, 39 and 44.
    EXPECT_EQ(vob->slot_count, 6);
    // An empty table refuses.
    vob->slot_count = 0;
    EXPECT_EQ(Pellan_InitStaticDetectors(vob.get()), MORVA_UNINITIALIZED);
}

// The name must end in an underscore and the asked letter, and it must be long enough: "abcde_O"
// with 7 characters passes, while "G016_P" with 6 does not. Null and empty names give 0.
TEST(PathIsSpecial, Table) {
    struct {
        const char* name;
        char letter;
        int expected;
    } rows[] = {{"G016_86bc34_P", 'P', 1}, {"G016_86bc34_P", 'O', 0},
                {"G016_P", 'P', 0},        {"G01x_P", 'P', 0},
                {"abcde_O", 'O', 1},       {"abcdefO", 'O', 0},
                {nullptr, 'P', 0},         {"", 'P', 0}};
    for (const auto& r : rows) EXPECT_EQ(PathIsSpecial(r.name, r.letter), r.expected) << r.name;
    // 1022 + 2 = 1024 characters is the longest name accepted; one more character in front makes
    // 1025 and the same ending is no longer recognised.
    const std::string longest = std::string(1022, 'a') + "_W";
    EXPECT_EQ(PathIsSpecial(longest.c_str(), 'W'), 1);
    EXPECT_EQ(PathIsSpecial(("a" + longest).c_str(), 'W'), 0);
}

}  // namespace
