// Start-up with the runtime's built-in models: the 21 slots in order with
// their pose codes and flags, every instance a distinct classifier, and
// repeated start/stop cycles in one process (clean under LeakSanitizer).
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cascade/classifier.h"
#include "cascade/loader.h"
#include "engine/orbel.h"
#include "engine/vob.h"
#include "toolkit/base/platform.h"

namespace {

using namespace orbel;

// Requests zero instances, so the null array has nothing to receive. The tests read the return
// value as a running count: 16 after a start, 0 again after the unload.
int32_t ModelsHandedOut() {
    char* name = nullptr;
    return vantiroLibLoadN(nullptr, &name, 0);
}

TEST(Startup, BuiltInModelsGiveTwentyOneSlots) {
    // Needs a process with no engine running, so a test that ran earlier must have unloaded its
    // own.
    ASSERT_EQ(global_vob, nullptr);
    ASSERT_EQ(orbel_init(), 0);
    const Vob* vob = global_vob;
    ASSERT_NE(vob, nullptr);
    const uint32_t C = DET_CASCADE, O = DET_OBLIQUE;
    // The row index is the slot index. Pose alone does not identify a slot: pose 7 is at 0 and
    // again, oblique, at 6.
    const struct {
        int32_t pose;
        uint32_t flags;
    } expected[] = {{7, C},           {35, DET_FINGER3D},
                    {37, DET_MOTION}, {38, DET_PANEL},
                    {39, DET_PANEL},  {44, DET_DEPTH_FINGER},
                    {7, C | O},       {8, C | DET_PARENT},
                    {8, C},           {10, C},
                    {11, C},          {12, C},
                    {12, C | O},      {13, C},
                    {14, C},          {40, C},
                    {40, C | O},      {21, C},
                    {41, C},          {41, C | O},
                    {33, C}};
    // Stops here on a wrong count, since the loop indexes both arrays up to 20.
    ASSERT_EQ(vob->slot_count, 21);
    std::set<const CascadeClassifier*> instances;
    for (int32_t i = 0; i < 21; ++i) {
        EXPECT_EQ(vob->slots[i].pose, expected[i].pose) << i;
        EXPECT_EQ(vob->slots[i].flags, expected[i].flags) << i;
        if (!(vob->slots[i].flags & DET_CASCADE)) continue;
        for (int32_t k = 0; k < vob->cpu_count; ++k) {
            const CascadeClassifier* c = vob->slots[i].classifiers[k];
            ASSERT_NE(c, nullptr);
            EXPECT_FALSE(c->empty());
            // The set spans all slots and processors, so a pointer reused anywhere fails the
            // insert.
            EXPECT_TRUE(instances.insert(c).second) << "instance shared";
        }
    }
    // 21 slots less the five without DET_CASCADE (poses 35, 37, 38, 39, 44) leave 16; with 4
    // processors that makes 64 classifiers.
    EXPECT_EQ(instances.size(), 16u * static_cast<size_t>(vob->cpu_count));
    EXPECT_EQ(vob->cpu_count, platform::ProcessorCount());
    EXPECT_EQ(ModelsHandedOut(), 16);
    EXPECT_EQ(orbel_unload(), 0);
    EXPECT_EQ(ModelsHandedOut(), 0);  // rewound once every instance was gone
}

TEST(Startup, InitUnloadInitAgainAndResetsInBetween) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(orbel_init(), 0);
        ASSERT_NE(global_vob, nullptr);
        EXPECT_EQ(global_vob->slot_count, 21);
        EXPECT_EQ(global_vob->slots[6].pose, 7);
        EXPECT_EQ(orbel_init(), 0);  // reset
        EXPECT_EQ(global_vob->slot_count, 21);
        // Still 16 rather than 32 after the second init.
        EXPECT_EQ(ModelsHandedOut(), 16);
        EXPECT_EQ(orbel_unload(), 0);
        // One unload undoes both inits, so starts are not counted; with no engine left the call
        // returns 1.
        EXPECT_EQ(orbel_unload(), 1);
        EXPECT_EQ(global_vob, nullptr);
    }
}

TEST(Startup, LibraryVersionNamesTheModels) {
    const std::string version = orbel_get_lib_version();
    // Searching back from position 0 can match only there, making this a prefix test that leaves
    // the rest of the string open.
    EXPECT_EQ(version.rfind("NOCTIL:4.3.1:7c83f7d+bd9016_", 0), 0u) << version;
    EXPECT_EQ(orbel_get_lib_version(), orbel_get_lib_version());
}

}  // namespace
