// Detections into raw items: the box fixtures of every orientation, clipping,
// the pyramid rotation, the score slot and the list bound; a pattern found
// with cv::matchTemplate in the real pyramid variants of all six
// orientations (and in a rotated pyramid) maps back onto its upright place;
// a job's region is released on every path.
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "cascade/detect_job.h"
#include "engine/hits_to_items.h"
#include "test_pose_detect_fixture.h"

namespace {

using namespace orbel;
using namespace detect_test;

constexpr float kPi = 3.14159265358979f;

// A sequence of hits in its own storage.
struct Hits {
    // cvSeqPush copies each hit into the sequence's own storage, so the initializer list may go
    // away as soon as the constructor returns.
    explicit Hits(std::initializer_list<noctil_hit_t> hits) {
        storage = cvCreateMemStorage(0);
        seq = cvCreateSeq(0, sizeof(CvSeq), sizeof(noctil_hit_t), storage);
        for (const noctil_hit_t& h : hits) cvSeqPush(seq, &h);
    }
    // The sequence lives inside the storage, so releasing the storage frees both and seq needs no
    // release of its own.
    ~Hits() { cvReleaseMemStorage(&storage); }
    CvMemStorage* storage;
    CvSeq* seq;
};

// Each row sends one hit through SetDetectedItems and checks the resulting item. A hit is a
// corner, a size, a weight and a stage count, given in the coordinates of the oriented image; the
// item must come out in upright frame coordinates.
TEST(Hits, BoxFixtures) {
    Engine e(640, 480);
    ASSERT_NE(e.vob, nullptr);
    const int32_t slot = e.slot(12);
    struct Row {
        const char* name;
        noctil_hit_t hit;
        int32_t origin[2];
        uint32_t o;
        float angle_deg;
        int added;
        // Corners are inclusive. With origin (100, 50), a hit at (10, 20) of size 30 spans x 110
        // to 139; mirrored in 640 columns that is 639 - 139 = 500 to 639 - 110 = 529. A quarter
        // turn takes x from the hit's y (20 to 49) and y from 479 minus its x (440 to 469). The
        // far corner is clipped to the oriented size minus 2, while a negative near corner moves
        // to 0 before the size is added, so that box stays 30 wide.
        int32_t box[4];
        // A mirrored orientation has direction -1 and the angle pi minus that of its unmirrored
        // partner: 0 becomes pi, pi / 4 becomes 3 pi / 4, and pi / 2 stays as it is.
        float angle, direction;
    } rows[] = {
        {"upright with region origin", {10, 20, 30, 30, 2.5f, 9}, {100, 50}, ORI_0, 0, 1,
         {110, 70, 139, 99}, 0, 1},
        {"mirrored", {10, 20, 30, 30, 2.5f, 9}, {100, 50}, ORI_0_MIRRORED, 0, 1,
         {500, 70, 529, 99}, kPi, -1},
        {"quarter turn", {10, 20, 30, 30, 2.5f, 9}, {0, 0}, ORI_90, 0, 1, {20, 440, 49, 469},
         kPi / 2, 1},
        {"quarter turn mirrored", {10, 20, 30, 30, 2.5f, 9}, {0, 0}, ORI_90_MIRRORED, 0, 1,
         {590, 440, 619, 469}, kPi / 2, -1},
        {"oblique", {10, 20, 30, 30, 2.5f, 9}, {100, 50}, ORI_45, 0, 1, {110, 70, 139, 99},
         kPi / 4, 1},
        {"oblique mirrored", {10, 20, 30, 30, 2.5f, 9}, {100, 50}, ORI_45_MIRRORED, 0, 1,
         {500, 70, 529, 99}, 3 * kPi / 4, -1},
        {"clipped short of the last column and row", {620, 460, 30, 30, 1, 9}, {0, 0}, ORI_0, 0,
         1, {620, 460, 638, 478}, 0, 1},
        {"clipped at the origin", {-5, -8, 30, 30, 1, 9}, {0, 0}, ORI_0, 0, 1, {0, 0, 29, 29}, 0,
         1},
        {"in the last column: empty", {639, 10, 30, 30, 1, 9}, {0, 0}, ORI_0, 0, 0, {}, 0, 1},
        {"transposed image is 480 wide", {470, 10, 30, 30, 1, 9}, {0, 0}, ORI_90, 0, 1,
         {10, 1, 39, 9}, kPi / 2, 1},
        {"a tiny pyramid angle turns nothing", {10, 20, 30, 30, 1, 9}, {100, 50}, ORI_0, 0.0005f,
         1, {110, 70, 139, 99}, 0, 1},
        {"90 degrees: right of the centre moves below it", {400, 225, 50, 30, 1, 9}, {0, 0},
         ORI_0, 90, 1, {296, 330, 345, 359}, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // SetDetectedItems appends to the list, so the count is reset to make this row's item land
        // in entry 0.
        e.vob->current.count = 0;
        Hits hits({r.hit});
        SetDetectedItems(e.vob, hits.seq, r.origin, r.o, nullptr, slot, slot, 3, r.angle_deg);
        ASSERT_EQ(e.vob->current.count, static_cast<uint32_t>(r.added));
        // When the hit is dropped, entry 0 still holds an earlier row's item and must not be
        // compared.
        if (!r.added) continue;
        const VobItem& it = e.vob->current.items[0];
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(it.box[k], r.box[k]) << k;
            EXPECT_EQ(it.box_f[k], static_cast<float>(r.box[k])) << k;
        }
        EXPECT_FLOAT_EQ(it.angle, r.angle);
        EXPECT_EQ(it.direction, r.direction);
        EXPECT_EQ(it.flags, r.o | ITEM_DETECTED);
        EXPECT_EQ(it.pose, 12);
        EXPECT_EQ(it.best_slot, slot);
        // The score depends on the pose alone here: rows with weight 2.5 and rows with weight 1
        // expect the same balancing factor.
        EXPECT_FLOAT_EQ(it.scores[slot], GetBalancingFactor(12));
        EXPECT_EQ(it.level, 3.0f);
        EXPECT_EQ(it.level_min, 3);
        EXPECT_EQ(it.level_max, 3);
        EXPECT_EQ(it.stages, 9.0f);
        // A raw item carries no uid yet; SetupNewItems hands one out later to items whose uid is
        // still 0.
        EXPECT_EQ(it.uid, 0u);
    }
}

TEST(Hits, WeightsParentsScoreSlotsAndTheListBound) {
    Engine e(640, 480);
    ASSERT_NE(e.vob, nullptr);
    const int32_t plain = e.slot(7), oblique = e.slot(7, DET_OBLIQUE);
    ASSERT_LT(plain, oblique);
    // An oblique slot shares the score slot of the plain slot with the same pose, and a plain slot
    // maps to itself.
    EXPECT_EQ(ScoreSlotOf(e.vob, oblique), plain);
    EXPECT_EQ(ScoreSlotOf(e.vob, plain), plain);

    VobItem parent{};
    parent.uid = 4242;
    parent.sub_id = 3;
    const int32_t origin[2] = {0, 0};
    // The fifth field is the weight: one value above the limit, one negative and one NaN, which
    // ordinary comparisons could let through.
    Hits hits({{10, 10, 20, 20, 7.5f, 4}, {30, 10, 20, 20, -2.0f, 4}, {50, 10, 20, 20, NAN, 4}});
    SetDetectedItems(e.vob, hits.seq, origin, ORI_45, &parent, ScoreSlotOf(e.vob, oblique), oblique,
                     1, 0);
    ASSERT_EQ(e.vob->current.count, 3u);
    // Weights are limited to the range 0 to 5, so 7.5 becomes 5, and both -2 and NaN become 0.
    const float weights[3] = {5.0f, 0.0f, 0.0f};
    for (int i = 0; i < 3; ++i) {
        const VobItem& it = e.vob->current.items[i];
        EXPECT_EQ(it.weight, weights[i]) << i;
        EXPECT_EQ(it.flags, ORI_45 | ITEM_DETECTED | ITEM_CHILD);
        EXPECT_EQ(it.parent_uid, 4242u);
        EXPECT_EQ(it.parent_sub_id, 3);
        EXPECT_EQ(it.best_slot, plain);
        // The hits came from the oblique slot, yet the score must be in the plain slot and the
        // oblique entry must stay zero.
        EXPECT_GT(it.scores[plain], 0.0f);
        EXPECT_EQ(it.scores[oblique], 0.0f);
    }

    // 1000 items and 40 hits: 24 added, the rest dropped.
    e.vob->current.count = 1000;
    Hits many({});
    for (int i = 0; i < 40; ++i) {
        const noctil_hit_t h = {i, 5, 20, 20, 1.0f, 4};
        cvSeqPush(many.seq, &h);
    }
    SetDetectedItems(e.vob, many.seq, origin, ORI_0, nullptr, plain, plain, 0, 0);
    EXPECT_EQ(e.vob->current.count, kCurrentItemCapacity);
    // Hits are taken in sequence order, so hit 23, whose x is 23, fills the last entry, 1000 + 23
    // = 1023.
    EXPECT_EQ(e.vob->current.items[1023].box[0], 23);
    // A second call starts with a full list and must leave the count at the capacity.
    SetDetectedItems(e.vob, many.seq, origin, ORI_0, nullptr, plain, plain, 0, 0);
    EXPECT_EQ(e.vob->current.count, kCurrentItemCapacity);
}

// The oriented view of an upright patch, as the pyramid variants hold it.
cv::Mat Oriented(const cv::Mat& upright, uint32_t o) {
    // The clone keeps the in-place flip and turn below away from the caller's pattern.
    cv::Mat m = upright.clone();
    // The mirror comes before the quarter turn; swapping the two would give a different image. The
    // oblique orientations are not turned at all, only mirrored where needed.
    if (o == ORI_0_MIRRORED || o == ORI_90_MIRRORED || o == ORI_45_MIRRORED) cv::flip(m, m, 1);
    if (o == ORI_90 || o == ORI_90_MIRRORED) cv::rotate(m, m, cv::ROTATE_90_CLOCKWISE);
    return m;
}

TEST(Hits, PatternFoundInEveryOrientationMapsBackUpright) {
    Engine e(640, 480);
    ASSERT_NE(e.vob, nullptr);
    // The matrix is a view of the engine's image, so drawing into it changes the frame that the
    // pyramid is built from.
    cv::Mat frame = cv::cvarrToMat(e.vob->image);
    cv::RNG rng(7);
    // The background stays within 40 to 59 while the pattern uses the full range 0 to 255, which
    // makes the true place stand out as the best match. The fixed seed keeps the test repeatable.
    rng.fill(frame, cv::RNG::UNIFORM, 40, 60);
    cv::Mat pattern(32, 48, CV_8U);  // wider than tall: catches swapped axes
    rng.fill(pattern, cv::RNG::UNIFORM, 0, 256);
    const cv::Rect where(403, 117, 48, 32);
    pattern.copyTo(frame(where));

    const int32_t slot = e.slot(12);
    for (int k = 0; k < 6; ++k) {
        // The orientation flags are single consecutive bits, from 0x10000 for k = 0 to 0x200000
        // for k = 5.
        const uint32_t o = 0x10000u << k;
        SCOPED_TRACE(k);
        const int mirrored = (o == ORI_0_MIRRORED || o == ORI_90_MIRRORED || o == ORI_45_MIRRORED);
        const int transposed = (o == ORI_90 || o == ORI_90_MIRRORED);
        // The variant is requested first, then built by the update, and only then fetched.
        ReqBuildLevel(e.vob->pyramid, 0, mirrored, transposed);
        ASSERT_EQ(vantiroUpdatePyramidLevels(e.vob->image, e.vob->pyramid), 0);
        double scale = 0;
        IplImage* level = GetPyramidLevel(e.vob->pyramid, 0, &scale, mirrored, transposed);
        ASSERT_NE(level, nullptr);
        // At scale 1 the match position is already in full-size pixels and can serve as a hit
        // without rescaling.
        ASSERT_EQ(scale, 1.0);
        const cv::Mat templ = Oriented(pattern, o);
        cv::Mat score;
        cv::matchTemplate(cv::cvarrToMat(level), templ, score, cv::TM_SQDIFF);
        cv::Point best;
        // TM_SQDIFF measures difference, so the best match is the minimum.
        cv::minMaxLoc(score, nullptr, nullptr, &best, nullptr);

        e.vob->current.count = 0;
        // The size is that of the oriented template: 32 x 48 for the quarter turns, which must
        // come back as 48 x 32.
        Hits hits({{best.x, best.y, templ.cols, templ.rows, 1.0f, 9}});
        const int32_t origin[2] = {0, 0};
        SetDetectedItems(e.vob, hits.seq, origin, o, nullptr, slot, slot, 0, 0);
        ASSERT_EQ(e.vob->current.count, 1u);
        const VobItem& it = e.vob->current.items[0];
        EXPECT_NEAR(it.box[0], where.x, 1);
        EXPECT_NEAR(it.box[1], where.y, 1);
        EXPECT_NEAR(it.box[2], where.x + where.width - 1, 1);
        EXPECT_NEAR(it.box[3], where.y + where.height - 1, 1);
    }
}

TEST(Hits, DiskFoundInRotatedPyramidMapsBackToItsCentre) {
    for (float angle : {0.0f, 30.0f, -75.0f, 10.0f, 60.0f}) {
        SCOPED_TRACE(angle);
        // The pyramid angle is given when the engine is built, so each angle gets a new one.
        Engine e(640, 480, angle);
        ASSERT_NE(e.vob, nullptr);
        cv::Mat frame = cv::cvarrToMat(e.vob->image);
        frame.setTo(50);
        const cv::Point2f centre(430.0f, 160.0f);
        cv::circle(frame, centre, 14, cv::Scalar(220), cv::FILLED);
        // A disk looks the same at every angle, so one unrotated template fits all the pyramids.
        // Its centre is pixel 20 of 41, the middle of the hit box.
        cv::Mat disk(41, 41, CV_8U, cv::Scalar(50));
        cv::circle(disk, cv::Point(20, 20), 14, cv::Scalar(220), cv::FILLED);

        ReqBuildLevel(e.vob->pyramid, 0, 0, 0);
        ASSERT_EQ(vantiroUpdatePyramidLevels(e.vob->image, e.vob->pyramid), 0);
        double scale = 0;
        IplImage* level = GetPyramidLevel(e.vob->pyramid, 0, &scale, 0, 0);
        ASSERT_NE(level, nullptr);
        cv::Mat score;
        cv::matchTemplate(cv::cvarrToMat(level), disk, score, cv::TM_SQDIFF);
        cv::Point best;
        cv::minMaxLoc(score, nullptr, nullptr, &best, nullptr);

        e.vob->current.count = 0;
        Hits hits({{best.x, best.y, disk.cols, disk.rows, 1.0f, 9}});
        const int32_t origin[2] = {0, 0};
        const int32_t slot = e.slot(12);
        // The pyramid's own angle is passed so that the hit is turned back about the frame centre.
        SetDetectedItems(e.vob, hits.seq, origin, ORI_0, nullptr, slot, slot, 0,
                         GetPyramidAngle(e.vob->pyramid));
        ASSERT_EQ(e.vob->current.count, 1u);
        const VobItem& it = e.vob->current.items[0];
        // Up to three pixels: the level samples the frame at (j + 1) x scale
        // and truncates the rotated position toward zero, and the item box
        // is the truncated float box; a wrong turn would be off by tens.
        const float tolerance = angle == 0.0f ? 1.0f : 3.0f;
        EXPECT_NEAR((it.box_f[0] + it.box_f[2]) / 2, centre.x, tolerance);
        EXPECT_NEAR((it.box_f[1] + it.box_f[3]) / 2, centre.y, tolerance);
        // Only the centre is turned; the box is not widened to enclose a rotated square. With
        // inclusive corners, 41 pixels give a difference of 40.
        EXPECT_EQ(it.box[2] - it.box[0], 40);  // the box keeps its size
        EXPECT_EQ(it.box[3] - it.box[1], 40);
    }
}

// The job owns its region, and SingleResVobDetect must free it and clear the pointer whether it
// scans or returns early.
TEST(Hits, JobRegionIsReleasedOnEveryPath) {
    Engine e(320, 240);
    ASSERT_NE(e.vob, nullptr);
    WorkerData worker{};
    worker.storage = cvCreateMemStorage(0);
    const int32_t slot = e.slot(10);
    double scale = 0;
    ReqBuildLevel(e.vob->pyramid, 2, 0, 0);
    ASSERT_EQ(vantiroUpdatePyramidLevels(e.vob->image, e.vob->pyramid), 0);
    IplImage* level = GetPyramidLevel(e.vob->pyramid, 2, &scale, 0, 0);
    ASSERT_NE(level, nullptr);
    struct Row {
        const char* name;
        int32_t slot;
        int32_t worker_index;
    } rows[] = {
        {"slot without classifiers", 1, 0},
        {"worker index without an instance", slot, e.vob->cpu_count},
        {"a real scan", slot, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Job job{};
        job.vob = e.vob;
        job.slot = r.slot;
        job.orientation = ORI_0;
        // This copies the image header only: the pixels stay shared with the pyramid level, while
        // the region set below belongs to the job's copy.
        job.image = *level;
        job.scale = scale;
        job.level = 2;
        // The zeroed region starts at offset (0, 0) with no channel selected, so only its size has
        // to be set. A new one is needed for each row because the call releases it.
        job.image.roi = static_cast<IplROI*>(std::calloc(1, sizeof(IplROI)));
        job.image.roi->width = 40;
        job.image.roi->height = 40;
        worker.job = &job;
        worker.index = r.worker_index;
        EXPECT_GE(SingleResVobDetect(&worker), 0);
        EXPECT_EQ(job.image.roi, nullptr);  // LeakSanitizer would report a missed one
    }
    cvReleaseMemStorage(&worker.storage);
}

}  // namespace
