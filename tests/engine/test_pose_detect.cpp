// The detection pass's admission of slots and orientations (captured from
// the queued jobs), child jobs around previous-frame parents, the
// round-robin orientation, the split of large jobs into strips and the
// detection setters.
#include <cmath>
#include <functional>

#include "cascade/classifier.h"
#include "cascade/detect_job.h"
#include "engine/pose_detect.h"
#include "test_pose_detect_fixture.h"

namespace {

using namespace orbel;
using namespace detect_test;

// "pose[variant]@k" for whole-image jobs, "pose c@k" for child jobs.
std::set<std::string> QueuedKinds(const Vob* vob) {
    // A set folds the jobs that one slot gets at several pyramid levels into a single entry, so
    // expectations do not depend on how many levels a frame has.
    std::set<std::string> s;
    // With no job list, the result is the empty set, which is also what a row expecting nothing
    // queued compares against.
    if (!joblist) return s;
    for (int32_t i = 0; i < joblist->count; ++i) {
        const Job& j = joblist->items[i];
        const Detector& d = vob->slots[j.slot];
        std::string k = std::to_string(d.pose);
        if (d.flags & DET_PARENT) k += "P";
        if (d.flags & DET_OBLIQUE) k += "O";
        // The mark comes from the job's parent pointer, not from the pose number, so a child pose
        // queued over the whole image would read "33@0" and fail its row.
        if (j.parent) k += " c";
        k += "@" + std::to_string(Ori2Index(j.orientation));
        s.insert(k);
    }
    return s;
}

// Links a child pose to its parent and registers it at the given orientation indices. The parent
// itself gets no count here, so a row that wants the parent searched has to set one.
void RegisterChild(Engine& e, int child, int parent, std::initializer_list<int> ks) {
    for (int k : ks) e.reg(child).counts[k] = 1;
    e.reg(child).parent = parent;
    // Left, top, width and height as fractions of the parent's box: for a parent 100 pixels wide
    // starting at x = 100, the child's area starts at 100 + 25 and is 50 wide, before margins and
    // motion.
    const float region[4] = {0.25f, 0.0f, 0.5f, 0.5f};
    std::memcpy(e.reg(child).region, region, sizeof(region));
}

// Each row sets up registrations, forced bits, flags and history on a cleared engine, runs one
// detection pass and compares the kinds of job left in the list.
TEST(PoseDetect, AdmissionOfSlotsAndOrientations) {
    struct Row {
        const char* name;
        std::function<void(Engine&)> setup;
        std::set<std::string> expected;
    };
    const std::vector<Row> rows = {
        {"single orientation is searched every frame",
         [](Engine& e) {
             e.reg(10).counts[2] = 1;
             // The counter points at 0 while the registered index is 2, so the expected job shows
             // that a lone orientation does not wait for its turn.
             e.reg(10).next_orientation = 0;
         },
         {"10@2"}},
        {"not in view: the round-robin orientation",
         [](Engine& e) {
             e.reg(10).counts[0] = e.reg(10).counts[2] = 1;
             e.reg(10).next_orientation = 2;
         },
         {"10@2"}},
        {"seen upright: only upright",
         [](Engine& e) {
             e.reg(10).counts[0] = e.reg(10).counts[2] = 1;
             // The counter names 2, so "10@0" can come only from the history item.
             e.reg(10).next_orientation = 2;
             e.AddHistory(10, ORI_0, 10, 10, 60, 60);
         },
         {"10@0"}},
        {"seen in an orientation no longer registered: none",
         [](Engine& e) {
             e.reg(10).counts[0] = e.reg(10).counts[2] = 1;
             // The counter names a registered orientation here, yet nothing is expected: having
             // been seen in the last frame takes the pose out of the round-robin, even though
             // index 3 has no count.
             e.reg(10).next_orientation = 0;
             e.AddHistory(10, ORI_90_MIRRORED, 10, 10, 60, 60);
         },
         {}},
        {"... unless forced",
         [](Engine& e) {
             e.reg(10).counts[0] = e.reg(10).counts[2] = 1;
             e.reg(10).forced = ORI_90;
             e.AddHistory(10, ORI_90_MIRRORED, 10, 10, 60, 60);
         },
         {"10@2"}},
        {"forced everywhere: plain models in 0..3, oblique models in 4, 5",
         [](Engine& e) {
             for (int k = 0; k < 6; ++k) e.reg(7).counts[k] = 1;
             e.reg(7).forced = ORI_ALL;
         },
         {"7@0", "7@1", "7@2", "7@3", "7O@4", "7O@5"}},
        {"forced bit of an unregistered orientation: nothing there",
         [](Engine& e) {
             e.reg(11).counts[1] = e.reg(11).counts[3] = 1;
             // Index 1 comes from the counter and index 3 from the forced mask. The forced ORI_0
             // bit adds nothing because counts[0] is zero.
             e.reg(11).next_orientation = 1;
             e.reg(11).forced = ORI_0 | ORI_90_MIRRORED;
         },
         {"11@1", "11@3"}},
        {"no child registered: the plain model of a pose with a _P variant",
         [](Engine& e) { e.reg(8).counts[0] = 1; }, {"8@0"}},
        {"child registered: only the _P model; the child never over the whole image",
         [](Engine& e) {
             e.reg(8).counts[0] = 1;
             RegisterChild(e, 33, 8, {0});
         },
         {"8P@0"}},
        {"child jobs inside the previous frame's parent",
         [](Engine& e) {
             e.reg(8).counts[0] = 1;
             RegisterChild(e, 33, 8, {0});
             e.AddHistory(8, ORI_0, 100, 60, 199, 159);
         },
         {"8P@0", "33 c@0"}},
        {"no child jobs without tracking",
         [](Engine& e) {
             e.reg(8).counts[0] = 1;
             RegisterChild(e, 33, 8, {0});
             e.AddHistory(8, ORI_0, 100, 60, 199, 159);
             // Same setup as the row before except for this flag, so the missing "33 c@0" is due
             // to it alone.
             e.vob->flags &= ~VOB_FLAG_TRACKING;
         },
         {"8P@0"}},
        {"parent seen mirrored only: child jobs there; parent priority (on by default) "
         "keeps only that orientation",
         [](Engine& e) {
             e.reg(8).counts[0] = e.reg(8).counts[1] = 1;
             // Both orientations are forced, so "8P@0" would be admitted too; its absence from the
             // expected set shows the priority at work.
             e.reg(8).forced = ORI_0 | ORI_0_MIRRORED;
             RegisterChild(e, 33, 8, {0, 1});
             e.AddHistory(8, ORI_0_MIRRORED, 100, 60, 199, 159);
         },
         {"8P@1", "33 c@1"}},
        {"every registered pose a child, no parent seen: nothing",
         [](Engine& e) { RegisterChild(e, 33, 8, {0}); }, {}},
        {"parent priority: only active parents run",
         [](Engine& e) {
             e.vob->flags |= VOB_FLAG_PARENT_PRIORITY;
             // Pose 12 is unrelated to the parent and would be admitted by itself; it is here to
             // be held back by the priority.
             e.reg(12).counts[0] = 1;
             e.reg(8).counts[0] = 1;
             RegisterChild(e, 33, 8, {0});
             e.AddHistory(8, ORI_0, 100, 60, 199, 159);
         },
         {"8P@0", "33 c@0"}},
        {"parent priority off: every admitted slot",
         [](Engine& e) {
             e.vob->flags &= ~VOB_FLAG_PARENT_PRIORITY;
             e.reg(12).counts[0] = 1;
             e.reg(8).counts[0] = 1;
             RegisterChild(e, 33, 8, {0});
             e.AddHistory(8, ORI_0, 100, 60, 199, 159);
         },
         {"8P@0", "12@0", "33 c@0"}},
        {"parent priority with the parent only tracked: no priority",
         [](Engine& e) {
             e.vob->flags |= VOB_FLAG_PARENT_PRIORITY;
             e.reg(12).counts[0] = 1;
             e.reg(8).counts[0] = 1;
             RegisterChild(e, 33, 8, {0});
             // The tracked parent still gets child jobs around it, but it does not hold back pose
             // 12.
             e.AddHistory(8, ORI_0, 100, 60, 199, 159, ITEM_TRACKED);
         },
         {"8P@0", "12@0", "33 c@0"}},
    };
    Engine e;
    ASSERT_NE(e.vob, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One engine serves all rows, and some of them change vob flags. Later rows expect child
        // jobs and the default priority again, so Clear has to restore the flags along with
        // registrations and history.
        e.Clear();
        row.setup(e);
        // The list stays filled after the pass returns, which is what lets the next checks read
        // it.
        ASSERT_GE(MultiVobDetect(e.vob), 0);
        EXPECT_EQ(QueuedKinds(e.vob), row.expected);
        // What was queued ran; nothing else did.
        EXPECT_EQ(recorder().jobs.size(), static_cast<size_t>(joblist ? joblist->count : 0));
    }
}

TEST(PoseDetect, RoundRobinAlternatesBetweenRegisteredOrientations) {
    Engine e;
    ASSERT_NE(e.vob, nullptr);
    e.reg(10).counts[0] = e.reg(10).counts[2] = 1;
    std::vector<std::set<std::string>> seen;
    for (int frame = 0; frame < 4; ++frame) {
        // The counter has to move before each pass, since the pass searches the orientation it
        // names. From 0 it skips the unregistered 1 and stops at 2; the next update skips 3, 4 and
        // 5 and wraps to 0.
        UpdateAutoOrientationCounters(e.vob);
        ASSERT_GE(MultiVobDetect(e.vob), 0);
        seen.push_back(QueuedKinds(e.vob));
    }
    EXPECT_EQ(seen[0], std::set<std::string>{"10@2"});
    EXPECT_EQ(seen[1], std::set<std::string>{"10@0"});
    EXPECT_EQ(seen[2], std::set<std::string>{"10@2"});
    EXPECT_EQ(seen[3], std::set<std::string>{"10@0"});
    // A pose without registered orientations moves seven steps: one further on.
    EXPECT_EQ(e.reg(11).next_orientation, 4 % 6);
}

TEST(PoseDetect, ChildJobRegions) {
    Engine e(320, 240);
    ASSERT_NE(e.vob, nullptr);
    e.reg(8).counts[0] = e.reg(8).counts[1] = 1;
    // Forcing both orientations lets the upright and the mirrored parent each lead to child jobs
    // in the same pass.
    e.reg(8).forced = ORI_0 | ORI_0_MIRRORED;
    RegisterChild(e, 33, 8, {0, 1});
    // Upright parent (100, 60)-(199, 159) moving by (3.4, -2.6): region
    // x = 25 + 100 - 10 + 3, y = 60 - 10 - 3, 68 x 68.
    VobItem& up = e.AddHistory(8, ORI_0, 100, 60, 199, 159);
    // The fractions tell rounding from truncation: 3.4 becomes 3 and -2.6 becomes -3, giving 118
    // and 47. Truncating -2.6 would give 48.
    up.dx = 3.4f;
    up.dy = -2.6f;
    // Mirrored parent at x 150..249: measured in the mirrored frame, where
    // it spans 70..169, the region starts at 85 there.
    e.AddHistory(8, ORI_0_MIRRORED, 150, 60, 249, 159);
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    int upright = 0, mirrored = 0;
    for (int32_t i = 0; i < joblist->count; ++i) {
        const Job& j = joblist->items[i];
        if (!j.parent) continue;
        EXPECT_EQ(e.vob->slots[j.slot].pose, 33);
        EXPECT_EQ(e.vob->slots[j.slot].min_size, -1);
        if (j.orientation == ORI_0) {
            ++upright;
            // The job points into the history array itself, so the index follows the order of the
            // AddHistory calls above.
            EXPECT_EQ(j.parent, &e.vob->history.items[0]);
            EXPECT_EQ(j.roi_x, 118);
            EXPECT_EQ(j.roi_y, 47);
        } else {
            ASSERT_EQ(j.orientation, ORI_0_MIRRORED);
            ++mirrored;
            EXPECT_EQ(j.parent, &e.vob->history.items[1]);
            // In a frame 320 wide, x = 249 mirrors to 320 - 1 - 249 = 70, and 70 + 25 - 10 = 85.
            // This parent has no motion set, so y is just 60 - 10 = 50.
            EXPECT_NEAR(j.roi_x, 85, 1);
            EXPECT_EQ(j.roi_y, 50);
        }
    }
    // Without these two checks the loop would also pass if no child job had been queued.
    EXPECT_GT(upright, 0);
    EXPECT_GT(mirrored, 0);
    // The recorded regions are the level's share of the 68 x 68 region.
    for (const RanJob& r : recorder().jobs) {
        if (!r.parent) {
            // A zero width marks a job recorded without a region, that is, one over the whole
            // image.
            EXPECT_EQ(r.roi.width, 0);
            continue;
        }
        double scale = 0;
        GetPyramidLevel(e.vob->pyramid, r.level, &scale, r.orientation == ORI_0_MIRRORED, 0);
        // The division truncates. At a scale of 1.2, x = 118 becomes 98 and the side of 68 becomes
        // 56.
        EXPECT_EQ(r.roi.x, static_cast<int>(r.roi_x / scale));
        EXPECT_EQ(r.roi.width, static_cast<int>(68 / scale));
        EXPECT_EQ(r.roi.height, static_cast<int>(68 / scale));
    }
}

TEST(PoseDetect, RestrictedTrackingSearchesAroundTheChildAtNearbyLevels) {
    Engine e(320, 240);
    ASSERT_NE(e.vob, nullptr);
    e.vob->flags |= VOB_FLAG_RESTRICTED_TRACKING;
    e.reg(8).counts[0] = 1;
    RegisterChild(e, 33, 8, {0});
    e.AddHistory(8, ORI_0, 100, 60, 199, 159);
    // The child's own box from the last frame is 30 pixels wide and high, and half of that, 15, is
    // the margin expected around it below.
    VobItem& child = e.AddHistory(33, ORI_0, 130, 70, 159, 99, ITEM_CHILD);
    child.dx = 2.0f;
    child.level_min = 1;
    child.level_max = 2;
    ASSERT_GE(MultiVobDetect(e.vob), 0);
    int children = 0;
    for (int32_t i = 0; i < joblist->count; ++i) {
        const Job& j = joblist->items[i];
        if (!j.parent) continue;
        ++children;
        // The child was found at levels 1 to 2, and the search may go one level beyond on either
        // side, hence 0 to 3.
        EXPECT_GE(j.level, 0);
        EXPECT_LE(j.level, 3);
        // This gives 117 and 55. A region derived from the parent's box would start at 115 and 50
        // instead, so the values show which box was used.
        EXPECT_EQ(j.roi_x, 130 - 15 + 2);
        EXPECT_EQ(j.roi_y, 70 - 15);
    }
    EXPECT_GT(children, 0);
}

TEST(PoseDetect, UnscannableFramesQueueNothing) {
    Engine e;
    ASSERT_NE(e.vob, nullptr);
    e.reg(10).counts[0] = 1;
    IplImage* grey = e.vob->image;
    e.vob->image = cvCreateImage(cvSize(320, 240), IPL_DEPTH_16U, 1);
    // An unsupported depth is not an error: the pass succeeds with an empty list.
    EXPECT_GE(MultiVobDetect(e.vob), 0);
    EXPECT_EQ(JobListNotEmpty(), 0);
    // The 16-bit image is released through the vob's pointer before the grey one is put back; in
    // the other order this call would free the engine's own image.
    cvReleaseImage(&e.vob->image);
    e.vob->image = grey;
    EXPECT_GE(MultiVobDetect(e.vob), 0);
    EXPECT_EQ(JobListNotEmpty(), 1);
    EXPECT_EQ(MultiVobDetect(nullptr), MORVA_INVALID_ARGUMENT);
}

TEST(PoseDetect, Setters) {
    Engine e;
    Vob* v = e.vob;
    ASSERT_NE(v, nullptr);
    // The rows depend on their order. A result of 1 means refused, and the last two columns then
    // repeat the values of the row before. An accepted child step is the step raised to the power,
    // as in 2.1 cubed = 9.261, while 0 with 0 restores 1.2 for both.
    const struct {
        double step;
        int32_t power;
        int32_t result;
        double scale_step, child_step;
    } steps[] = {
        {1.3, 2, 0, 1.3, 1.69},  {0, 0, 0, 1.2, 1.2},    {1.05, 1, 1, 1.2, 1.2},
        {1.2, 4, 1, 1.2, 1.2},   {1.2, 2, 0, 1.2, 1.44}, {2.1, 3, 0, 2.1, 9.261},
        {2.2, 1, 1, 2.1, 9.261}, {1.1, 1, 0, 1.1, 1.1},  {NAN, 1, 1, 1.1, 1.1},
        {1.5, 0, 1, 1.1, 1.1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(orbel_set_scale_step(s.step, s.power), s.result) << s.step << " " << s.power;
        EXPECT_DOUBLE_EQ(v->scale_step, s.scale_step) << s.step;
        EXPECT_NEAR(v->child_scale_step, s.child_step, 1e-9) << s.step;
    }
    EXPECT_DOUBLE_EQ(Pellan_ScaleStepFromCode(v, 33), v->child_scale_step);
    EXPECT_DOUBLE_EQ(Pellan_ScaleStepFromCode(v, 34), v->child_scale_step);
    EXPECT_DOUBLE_EQ(Pellan_ScaleStepFromCode(v, 10), v->scale_step);

    // Indexed by sensitivity. The scores do not rise throughout: 0 gives 5, the same as 3, while 1
    // gives the lowest, 2.
    const int32_t scores[10] = {5, 2, 4, 5, 7, 8, 10, 11, 13, 15};
    for (uint32_t s = 0; s < 10; ++s) {
        ASSERT_EQ(orbel_set_sensitivity(s), 0);
        for (int32_t i = 0; i < v->slot_count; ++i)
            if (v->slots[i].flags & DET_CASCADE) {
                EXPECT_EQ(v->slots[i].min_score, scores[s]) << s;
            }
    }
    EXPECT_EQ(orbel_set_sensitivity(10), 1);
    // The refused value 10 leaves the score of sensitivity 9 in place.
    EXPECT_EQ(v->slots[e.slot(10)].min_score, 15);

    // Angles fold into the range above -180 up to and including 180, so -180 and 540 both become
    // 180. For 1e6, taking off 2778 turns, or 1000080 degrees, leaves -80.
    const struct {
        float in, stored;
    } angles[] = {{270, -90},      {-190, 170}, {180, 180},        {-180, 180}, {-45.5f, -45.5f},
                  {540, 180},      {190, -170}, {-540, 180},       {720, 0},    {359.5f, -0.5f},
                  {-359.5f, 0.5f}, {1e6f, -80}, {-179.5f, -179.5f}};
    for (const auto& a : angles) {
        EXPECT_EQ(orbel_set_base_angle(a.in), 0);
        EXPECT_NEAR(v->base_angle, a.stored, 1e-4) << a.in;
        // The folded angle turns the pyramid the same way as the one asked for.
        const double asked = a.in * M_PI / 180, stored = v->base_angle * M_PI / 180;
        // Sine and cosine are both compared because either one alone is shared by two different
        // angles within a turn.
        EXPECT_NEAR(std::cos(asked), std::cos(stored), 1e-5) << a.in;
        EXPECT_NEAR(std::sin(asked), std::sin(stored), 1e-5) << a.in;
    }
    const float kept = v->base_angle;
    // Non-finite angles are refused, and the last accepted angle stays.
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        EXPECT_EQ(orbel_set_base_angle(bad), 1);
        EXPECT_FLOAT_EQ(v->base_angle, kept);
    }

    // Pose 0 addresses all poses from 7 to 44 at once, and a last argument of 1 adds the bits.
    EXPECT_EQ(orbel_set_forced_orientations_mask(0, ORI_90 | ORI_45, 1), 0);
    for (int p = 7; p <= 44; ++p) EXPECT_EQ(e.reg(p).forced, ORI_90 | ORI_45) << p;
    // A last argument of 0 removes the given bits from this pose alone: ORI_45 remains on 12, and
    // 13 keeps both.
    EXPECT_EQ(orbel_set_forced_orientations_mask(12, ORI_90, 0), 0);
    EXPECT_EQ(e.reg(12).forced, static_cast<uint32_t>(ORI_45));
    EXPECT_EQ(e.reg(13).forced, ORI_90 | ORI_45);
    // 6 and 45 lie just outside the accepted poses, and the refused calls leave the neighbouring
    // pose 44 as it was.
    EXPECT_EQ(orbel_set_forced_orientations_mask(6, ORI_0, 1), 1);
    EXPECT_EQ(orbel_set_forced_orientations_mask(45, ORI_0, 1), 1);
    EXPECT_EQ(e.reg(44).forced, ORI_90 | ORI_45);

    // Zero and negative factors are not refused: the call returns 0 and stores 0.33344. Small
    // positive factors such as 0.2 are kept as given.
    const struct {
        float in, stored;
    } factors[] = {{0.5f, 0.5f}, {0.0f, 0.33344f}, {-2.0f, 0.33344f}, {0.2f, 0.2f}};
    for (const auto& f : factors) {
        EXPECT_EQ(orbel_set_search_size_factor(f.in), 0);
        EXPECT_FLOAT_EQ(v->search_size_factor, f.stored) << f.in;
    }
    EXPECT_EQ(SetMinSizeFactor(nullptr, 1.0f), nullptr);
    EXPECT_EQ(Pellan_SetScaleStep(nullptr, 1.2, 1), 1);
    EXPECT_EQ(Pellan_SetBaseAngle(nullptr, 1), 1);
    EXPECT_EQ(Pellan_ForceOrientations(nullptr, 0, 1, 1), 1);

    // Explicit minimum sizes follow the shorter side; derived ones stay -1.
    const int32_t a = e.slot(10), b = e.slot(11);
    v->slots[a].min_size = 80;
    v->slots[b].min_size = -1;
    // Headers without pixel data are enough, since the update needs just the dimensions.
    IplImage* big = cvCreateImageHeader(cvSize(640, 480), IPL_DEPTH_8U, 1);
    IplImage* small = cvCreateImageHeader(cvSize(320, 240), IPL_DEPTH_8U, 1);
    IplImage* tall = cvCreateImageHeader(cvSize(240, 330), IPL_DEPTH_8U, 1);
    // The shorter side goes from 480 to 240, so 80 is halved to 40.
    UpdateMinSizes(v, big, small);
    EXPECT_EQ(v->slots[a].min_size, 40);
    EXPECT_EQ(v->slots[b].min_size, -1);
    // The old image decides which side counts. Its shorter side is the width, so the widths are
    // compared, 240 to 640, and 106.67 rounds to 107, although the new image's shorter side is its
    // height.
    UpdateMinSizes(v, tall, big);  // by width: 40 / 240 * 640
    EXPECT_EQ(v->slots[a].min_size, 107);
    // With no old image there is no ratio to apply, and the size stays.
    UpdateMinSizes(v, nullptr, big);
    EXPECT_EQ(v->slots[a].min_size, 107);
    cvReleaseImageHeader(&big);
    cvReleaseImageHeader(&small);
    cvReleaseImageHeader(&tall);
}

TEST(PoseDetect, SettersWithoutEngine) {
    // The setters act on the global engine, so this test needs every engine made by earlier tests
    // to have cleared that pointer on destruction.
    ASSERT_EQ(global_vob, nullptr);
    EXPECT_EQ(orbel_set_scale_step(1.2, 1), 1);
    EXPECT_EQ(orbel_set_sensitivity(3), 1);
    EXPECT_EQ(orbel_set_base_angle(10), 1);
    EXPECT_EQ(orbel_set_forced_orientations_mask(0, ORI_0, 1), 1);
    EXPECT_EQ(orbel_set_search_size_factor(0.4f), 1);
}

// Large jobs split into strips of window rows: a job's strips follow each
// other in the queue and cover its rows once, in order, on the scan's row
// grid, at least eight grid rows each, with their share of the cost and
// region records of their own. One worker splits nothing; a failed region
// allocation leaves the list as it was.
TEST(PoseDetect, LargeJobsSplitIntoStripsOfWindowRows) {
    Engine e(640, 480);
    ASSERT_NE(e.vob, nullptr);
    ResetJobList();
    ASSERT_EQ(QueueJob(e.vob, nullptr, e.slot(10), ORI_0, nullptr, 0, 0), 0);
    // The second batch carries a region, so the split is checked both for jobs with region records
    // and for jobs over the full level.
    const CvRect region = cvRect(100, 80, 400, 360);
    ASSERT_EQ(QueueJob(e.vob, nullptr, e.slot(10), ORI_0_MIRRORED, &region, 0, 0), 0);
    ASSERT_GT(joblist->count, 4);
    // Equal round costs make the later check simple: a strip with a quarter of the share must cost
    // 25.
    for (int32_t i = 0; i < joblist->count; ++i) joblist->items[i].expected_cost = 100.0f;
    // The copies are shallow: their roi pointers refer to the list's own records. Those records
    // must outlive the split, because the loop below still reads them.
    const std::vector<Job> before(joblist->items, joblist->items + joblist->count);

    ASSERT_EQ(SplitLargeJobs(1), 0);
    ASSERT_EQ(joblist->count, static_cast<int32_t>(before.size()));
    // Armed for the failing call and disarmed right after it, so that the real split further down
    // can allocate.
    FailJobRegionAllocationsForTesting(1);
    EXPECT_EQ(SplitLargeJobs(8), -12);
    FailJobRegionAllocationsForTesting(0);
    ASSERT_EQ(joblist->count, static_cast<int32_t>(before.size()));
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(joblist->items[i].image.roi, before[i].image.roi) << i;
        EXPECT_EQ(joblist->items[i].row_end, 0) << i;
    }

    ASSERT_EQ(SplitLargeJobs(8), 0);
    ASSERT_GT(joblist->count, static_cast<int32_t>(before.size()));
    const int win_h = e.vob->slots[e.slot(10)].classifiers[0]->getOriginalWindowSize().height;
    int32_t at = 0;
    size_t split = 0;
    std::set<const IplROI*> regions;
    for (const Job& whole : before) {
        SCOPED_TRACE(testing::Message() << "level " << whole.level << " ori " << whole.orientation);
        const int step = SingleDetectRowStep(whole.scale);
        const int height = whole.image.roi ? whole.image.roi->height : whole.image.height;
        // The number of rows at which a window's top can lie; for a height of 100 and a window of
        // 24 that is 77.
        const int rows = height - win_h + 1;
        // Rounded up, so a partial last step still counts: 77 rows at a step of 2 give 39 grid
        // rows.
        const int grid = (rows + step - 1) / step;
        int32_t next_row = 0, strips = 0;
        float shares = 0;
        for (;;) {
            // Stops the walk if a job's closing strip is missing, before it reads past the end of
            // the list.
            ASSERT_LT(at, joblist->count);
            const Job& s = joblist->items[at];
            EXPECT_EQ(s.queue_index, at);
            EXPECT_EQ(s.level, whole.level);
            EXPECT_EQ(s.orientation, whole.orientation);
            EXPECT_EQ(s.row_begin, next_row);
            EXPECT_EQ(s.row_begin % step, 0);
            if (whole.image.roi) {
                ASSERT_NE(s.image.roi, nullptr);
                // The set spans all jobs, so a record shared between strips of different jobs is
                // caught as well.
                EXPECT_TRUE(regions.insert(s.image.roi).second) << "a shared region record";
                // Each strip keeps the whole job's region; the rows it scans are narrowed by
                // row_begin and row_end alone.
                EXPECT_EQ(std::memcmp(s.image.roi, whole.image.roi, sizeof(IplROI)), 0);
            }
            const bool unsplit = strips == 0 && s.row_end == 0;
            // A row_end of 0 means up to the end, so the last strip is measured to the end of the
            // grid, which keeps the division by step exact.
            const int end = s.row_end > 0 ? s.row_end : grid * step;
            if (!unsplit) {
                EXPECT_GE((end - s.row_begin) / step, 8);
            }
            // A share that is not positive stands for the full cost, as in a job left whole.
            shares += s.cost_share > 0 ? s.cost_share : 1.0f;
            EXPECT_NEAR(s.expected_cost, 100.0f * (s.cost_share > 0 ? s.cost_share : 1.0f), 1e-3);
            ++strips;
            ++at;
            if (s.row_end == 0) break;
            // The next strip must begin exactly here, which rules out both gaps and rows scanned
            // twice.
            next_row = s.row_end;
        }
        EXPECT_NEAR(shares, 1.0f, 1e-5);
        if (strips > 1) ++split;
    }
    // Strips of one job are adjacent and jobs keep their order, so a single walk must use up the
    // list exactly.
    EXPECT_EQ(at, joblist->count);
    EXPECT_GT(split, 1u);
    ResetJobList();  // every strip's region released (LeakSanitizer checks)
}

}  // namespace
