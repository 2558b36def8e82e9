// Banded labelling against cv::connectedComponentsWithStats, box labelling,
// child regions against cv::findContours, the region filters and the shape
// test against cv::fitEllipseDirect.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "planar/labelling.h"
#include "planar/region_filters.h"
#include "planar_fixtures.h"
#include "toolkit/regions/contours.h"
#include "toolkit/regions/labelling.h"

using namespace orbel;
using orbel::planar_test::PoolTest;

namespace {

// Random 0/1 image: blobs of several sizes plus salt, so that regions cross
// the band seams in every way.
cv::Mat RandomBinary(int w, int h, uint64_t seed, double density) {
    // The seed fixes the image, so a failing case can be replayed with the same pixels.
    cv::RNG rng(seed);
    cv::Mat noise(h, w, CV_32F), smooth;
    rng.fill(noise, cv::RNG::UNIFORM, 0, 1);
    // Blurring uniform noise joins neighbouring pixels into blobs and pulls the values in towards
    // 0.5, so a small shift of the threshold below changes the filled share a lot.
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 1.2);
    // The comparison yields 0 or 255, and dividing by 255 gives the 0/1 image the labelling tests
    // use. A density of 0.5 puts the threshold at 0.5, and 0.9 lowers it to 0.42, which fills
    // more.
    cv::Mat out = (smooth > 0.5 + (0.5 - density) * 0.2) / 255;
    // The salt comes from the unblurred noise, so about one pixel in two hundred is set on its own
    // account, whether or not it lies in a blob.
    cv::Mat salt = (noise > 0.995) / 255;
    out |= salt;
    return out;
}

// Labels must be the same partition as OpenCV's and numbered 1..n in raster
// order of first pixels; regions outside [lo, hi] pixels become 0.
void ExpectSamePartition(const cv::Mat& bin, const cv::Mat& ours, int count, int lo, int hi) {
    cv::Mat cv_labels, stats, centroids;
    // The 8 asks for 8-connectivity, so pixels that touch only at a corner belong to one region.
    // The returned n counts the background as label 0, which is why the loop over areas starts at
    // 1.
    const int n = cv::connectedComponentsWithStats(bin, cv_labels, stats, centroids, 8, CV_32S);
    std::vector<int> map(n, -1);  // OpenCV label -> ours
    // Mismatches are summed in bad and tested once at the end, so one wrong region does not print
    // a failure for each of its pixels.
    int expected = 0, next = 1, bad = 0;
    for (int i = 1; i < n; ++i) {
        const int a = stats.at<int>(i, cv::CC_STAT_AREA);
        if (a >= lo && a <= hi) ++expected;
    }
    for (int y = 0; y < bin.rows; ++y)
        for (int x = 0; x < bin.cols; ++x) {
            const int c = cv_labels.at<int>(y, x), o = ours.at<int>(y, x);
            const int a = stats.at<int>(c, cv::CC_STAT_AREA);
            // Background and regions outside the area range must both read 0. With lo = 5, a
            // region of 4 pixels has to vanish from our labels and must not use up a number.
            if (c == 0 || a < lo || a > hi) {
                bad += o != 0;
                continue;
            }
            if (map[c] < 0) {
                // First pixel of a kept region in raster order: the next label.
                bad += o != next;
                // The label is stored even if it was not the expected one, so the later pixels of
                // the region are then tested for agreement with its first pixel. As next rises by
                // one per kept region, two regions sharing a label also show up as a mismatch.
                map[c] = o;
                ++next;
            } else {
                bad += o != map[c];
            }
        }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(count, expected);
}

}  // namespace

class Labelling : public PoolTest {
  protected:
    // What the labelling and child region calls hold is released first, and the base fixture is
    // torn down last.
    void TearDown() override {
        FreeChildAllocs();
        Morva_Reglabel_Free();
        PoolTest::TearDown();
    }
};

TEST_F(Labelling, PartitionEqualsOpenCV) {
    // The sizes include images with a single row or column, one with fewer rows than the eight
    // bands and one with exactly eight rows. Two cases narrow the area range so that some regions
    // can be dropped.
    const struct {
        int w, h;
        double density;
        int lo, hi;
    } cases[] = {
        {640, 480, 0.5, 0, 10000000}, {897, 505, 0.6, 0, 10000000}, {333, 101, 0.4, 5, 200},
        {1280, 720, 0.5, 50, 57515},  {31, 8, 0.5, 0, 10000000},    {7, 3, 0.7, 0, 10000000},
        {1, 50, 0.5, 0, 10000000},    {50, 1, 0.5, 0, 10000000},    {64, 9, 0.9, 0, 10000000},
    };
    int seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " areas " << c.lo << ".." << c.hi);
        // Advancing the seed gives each case its own noise, and starting from 1 keeps the whole
        // set the same from run to run.
        const cv::Mat bin = RandomBinary(c.w, c.h, seed++, c.density);
        // The fill of -7 is never a valid result, so a pixel that the labelling leaves unwritten
        // counts as a mismatch even where the background should be 0.
        cv::Mat labels(bin.size(), CV_32S, cv::Scalar(-7));
        int32_t count = -1;
        ASSERT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), c.w, c.h, c.lo, c.hi, &count), 0);
        ExpectSamePartition(bin, labels, count, c.lo, c.hi);
    }
}

TEST_F(Labelling, RegionsAcrossEverySeamGetOneLabel) {
    // Vertical bars cross all seven seams of eight bands; a diagonal touches
    // each seam only corner to corner.
    cv::Mat bin(200, 100, CV_8U, cv::Scalar(0));
    bin(cv::Rect(10, 0, 3, 200)).setTo(1);
    // The line moves one column right every four rows, from column 50 in row 0 to column 99 in row
    // 199. Rows 3 and 4 meet only at a corner, so it is a single region only under 8-connectivity.
    for (int y = 0; y < 200; ++y) bin.at<uint8_t>(y, 50 + y / 4) = 1;
    cv::Mat labels(bin.size(), CV_32S);
    int32_t count = 0;
    ASSERT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), 100, 200, 0, 10000000, &count), 0);
    // The bar fills columns 10 to 12 and the line starts at column 50, so the two never touch. A
    // join missed at a seam would raise the count above 2.
    EXPECT_EQ(count, 2);
    ExpectSamePartition(bin, labels, count, 0, 10000000);
}

TEST_F(Labelling, IsolatedPixelLatticeFitsItsRanges) {
    // Every other pixel of every other row: the most labels a first pass can
    // hand out, 448 x 252 of them, in every band.
    const int w = 896, h = 504;
    cv::Mat bin(h, w, CV_8U, cv::Scalar(0));
    // A step of 2 both ways leaves a clear pixel between any two set ones, diagonals included, so
    // no labels can merge and the first pass gets no relief.
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) bin.at<uint8_t>(y, x) = 1;
    cv::Mat labels(bin.size(), CV_32S);
    int32_t count = 0;
    ASSERT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), w, h, 0, 10000000, &count), 0);
    EXPECT_EQ(count, (w / 2) * (h / 2));
    // The pixel at row 502, column 894 is the last set one in raster order, so it must carry the
    // highest label, 112896.
    EXPECT_EQ(labels.at<int32_t>(h - 2, w - 2), count);
    // Odd sizes with the lattice on the last row and column.
    const int w2 = 897, h2 = 505;
    cv::Mat bin2(h2, w2, CV_8U, cv::Scalar(0));
    for (int y = 0; y < h2; y += 2)
        for (int x = 0; x < w2; x += 2) bin2.at<uint8_t>(y, x) = 1;
    cv::Mat labels2(bin2.size(), CV_32S);
    ASSERT_EQ(Reglabel(bin2.data, labels2.ptr<int32_t>(), w2, h2, 0, 10000000, &count), 0);
    // Columns 0 to 896 in steps of 2 give 449 set pixels and rows 0 to 504 give 253, or 113597
    // regions. An image edge that was skipped would lower this count.
    EXPECT_EQ(count, 449 * 253);
}

TEST_F(Labelling, FewerRowsThanBands) {
    // Heights 1 to 7 cannot give each of the eight bands a row, 8 gives exactly one each, and 9 is
    // the first height with a row to spare.
    for (int h = 1; h <= 9; ++h) {
        const cv::Mat bin = RandomBinary(40, h, 100 + h, 0.5);
        cv::Mat labels(bin.size(), CV_32S);
        int32_t count = 0;
        ASSERT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), 40, h, 0, 10000000, &count), 0) << h;
        ExpectSamePartition(bin, labels, count, 0, 10000000);
    }
}

TEST_F(Labelling, BoxesAreFinishedInsideAndLeaveTheRest) {
    const cv::Mat bin = RandomBinary(300, 200, 42, 0.5);
    // The fill of -5 marks pixels not yet written. It is looked for again at the end to prove that
    // the call stays inside its boxes.
    cv::Mat labels(bin.size(), CV_32S, cv::Scalar(-5));
    uint32_t cap = 0;
    ASSERT_EQ(Morva_Reglabel_Init(300, 200, &cap), 0);
    // Corners are inclusive, so the first box is 100 by 80 pixels. The last one repeats part of
    // the first, while the other two share no pixels with any box.
    const Morva_Rect boxes[] = {{0, 0, 99, 79}, {150, 20, 299, 199}, {10, 100, 60, 150}, {20, 10, 40, 30}};
    const int n = 4;
    int32_t pairs[n][2], rows = 0, jobs = 0;
    ASSERT_EQ(RegionLabelingJobs(bin.data, labels.ptr<int32_t>(), 300, 200, n, boxes, pairs, 3, 500,
                                 &rows, &jobs),
              0);
    EXPECT_EQ(rows, 200);
    EXPECT_EQ(jobs, n);
    // Box 3 lies inside box 0 and was labelled after it.
    for (int i = 0; i < n; ++i) {
        if (i == 0) continue;  // box 0 was partly relabelled by box 3
        const Morva_Rect& b = boxes[i];
        // OpenCV rectangles exclude their far corner, hence the added 1 on both axes.
        const cv::Rect r(cv::Point(b.x0, b.y0), cv::Point(b.x1 + 1, b.y1 + 1));
        cv::Mat cv_labels, stats, centroids;
        // OpenCV sees only the cut-out, so a region that runs over the box edge is measured by its
        // part inside. The limits 3 and 500 apply to that part and not to the whole region.
        cv::Mat sub = bin(r).clone();
        const int m = cv::connectedComponentsWithStats(sub, cv_labels, stats, centroids, 8, CV_32S);
        std::map<int, int> seen;  // OpenCV label -> root label of ours
        int bad = 0;
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x) {
                const int c = cv_labels.at<int>(y, x), o = labels.at<int32_t>(r.y + y, r.x + x);
                const int a = stats.at<int>(c, cv::CC_STAT_AREA);
                if (c == 0 || a < 3 || a > 500) {
                    bad += o != 0;
                    continue;
                }
                // Both ends of a box's pair are inclusive: each kept pixel's label must lie from
                // pairs[i][0] to pairs[i][1].
                bad += o < pairs[i][0] || o > pairs[i][1];
                // The first pixel met fixes our label for an OpenCV region, and the rest must
                // repeat it. Unlike in ExpectSamePartition, no numbering order is required here.
                auto it = seen.find(c);
                if (it == seen.end())
                    seen[c] = o;
                else
                    bad += it->second != o;
            }
        EXPECT_EQ(bad, 0) << "box " << i;
        // m includes the background, so this demands at least three regions in the box and keeps
        // the comparison from passing on a nearly empty one.
        EXPECT_GT(m, 3);
    }
    // Outside every box nothing was written.
    cv::Mat inside(bin.size(), CV_8U, cv::Scalar(0));
    for (const Morva_Rect& b : boxes) inside(cv::Rect(cv::Point(b.x0, b.y0), cv::Point(b.x1 + 1, b.y1 + 1))).setTo(1);
    // Both comparisons give 0 or 255 masks, so their AND is set exactly where a pixel outside
    // every box has lost its -5.
    EXPECT_EQ(cv::countNonZero((labels != -5) & (inside == 0)), 0);
}

TEST_F(Labelling, RefusesBadArguments) {
    cv::Mat bin(10, 10, CV_8U, cv::Scalar(1)), labels(10, 10, CV_32S, cv::Scalar(3));
    // The 9 here and the 3 in the labels are markers: a refused call must return before it writes
    // to either output.
    int32_t count = 9;
    EXPECT_EQ(Reglabel(nullptr, labels.ptr<int32_t>(), 10, 10, 0, 100, &count), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), 0, 10, 0, 100, &count), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), 10, 10, 0, 100, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(cv::countNonZero(labels != 3), 0);
}

// ---- child regions ----------------------------------------------------------

TEST_F(Labelling, ChildrenAreTheHolesOpenCVFinds) {
    // Rings, a ring with two holes, a C shape, a filled square and a ring
    // whose hole touches nothing but the ring.
    cv::Mat bin(240, 320, CV_8U, cv::Scalar(0));
    cv::rectangle(bin, cv::Rect(20, 20, 60, 60), cv::Scalar(1), cv::FILLED);
    cv::rectangle(bin, cv::Rect(40, 40, 20, 20), cv::Scalar(0), cv::FILLED);
    cv::circle(bin, cv::Point(160, 60), 35, cv::Scalar(1), cv::FILLED);
    cv::circle(bin, cv::Point(148, 60), 8, cv::Scalar(0), cv::FILLED);
    cv::circle(bin, cv::Point(175, 60), 6, cv::Scalar(0), cv::FILLED);
    cv::rectangle(bin, cv::Rect(230, 20, 60, 60), cv::Scalar(1), cv::FILLED);
    cv::rectangle(bin, cv::Rect(245, 35, 30, 30), cv::Scalar(0), cv::FILLED);
    // The gap starts at column 275, right after the hole's last column 274, and runs to 289, the
    // square's last column, so the hollow joins the background.
    cv::rectangle(bin, cv::Rect(275, 45, 15, 10), cv::Scalar(0), cv::FILLED);  // the C's gap
    cv::rectangle(bin, cv::Rect(30, 130, 50, 50), cv::Scalar(1), cv::FILLED);
    cv::circle(bin, cv::Point(200, 170), 40, cv::Scalar(1), cv::FILLED);
    cv::circle(bin, cv::Point(200, 170), 18, cv::Scalar(0), cv::FILLED);
    // Region pixels become 220 and all others 20, which lets the mean show whether a child was
    // measured over hole pixels alone.
    cv::Mat grey = bin * 200 + 20;

    cv::Mat labels(bin.size(), CV_32S);
    int32_t count = 0;
    ASSERT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), 320, 240, 0, 10000000, &count), 0);
    // Two holes in the disc do not split it, so the five shapes give five regions.
    ASSERT_EQ(count, 5);
    std::vector<Morva_Region> store(count);
    // The list starts at count 0 over storage owned by the test, with room for exactly the regions
    // that were labelled.
    Morva_RegionList regions{0, store.data()};
    ASSERT_GE(Morva_GetRegionsParam(labels.ptr<int32_t>(), grey.data, 320, 240, 0, nullptr, &regions, count, 0,
                                    count),
              0);

    // OpenCV's two-level hierarchy: holes are the children of outer contours.
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hier;
    cv::findContours(bin.clone(), contours, hier, cv::RETR_CCOMP, cv::CHAIN_APPROX_NONE);
    for (int i = 0; i < count; ++i) {
        const Morva_Region& reg = regions.items[i];
        // The outer contour containing the region's first pixel.
        std::vector<cv::Rect> holes;
        for (size_t c = 0; c < contours.size(); ++c) {
            // In OpenCV's hierarchy, entry 3 is the parent, 2 the first child and 0 the next
            // sibling. A contour with a parent is itself a hole and is skipped here.
            if (hier[c][3] >= 0) continue;
            const cv::Rect bb = cv::boundingRect(contours[c]);
            // The top left corner of the bounding box is enough to pair a contour with a region
            // because the five shapes have different corners.
            if (bb.x != reg.box_min.x || bb.y != reg.box_min.y) continue;
            for (int k = hier[c][2]; k >= 0; k = hier[k][0]) {
                // A hole's contour runs over the ring's pixels around it.
                const cv::Rect hb = cv::boundingRect(contours[k]);
                // Shrinking by one pixel on each side turns the surrounding contour into the
                // hole's own box. For the square hole at 40 to 59 the contour spans 39 to 60, and
                // 22 wide becomes 20.
                holes.push_back(cv::Rect(hb.x + 1, hb.y + 1, hb.width - 2, hb.height - 2));
            }
        }
        // The list starts empty with no storage of its own, and FreeChildRegions gives back what
        // the call put there before the next region is tried.
        Morva_RegionList children{0, nullptr};
        ASSERT_EQ(GetChildRegions(labels.ptr<int32_t>(), grey.data, 320, 240, &reg, &children, 0, 1, 100000000), 0);
        SCOPED_TRACE(testing::Message() << "region at " << reg.box_min.x << "," << reg.box_min.y);
        // The C's gap opens to the outside: no hole for either.
        ASSERT_EQ(children.count, static_cast<int>(holes.size()));
        for (int k = 0; k < children.count; ++k) {
            const Morva_Region& ch = children.items[k];
            bool found = false;
            // Children may come in any order, so each is looked up among all the holes by its full
            // box.
            for (const cv::Rect& hb : holes)
                found |= hb.x == ch.box_min.x && hb.y == ch.box_min.y &&
                         hb.x + hb.width - 1 == ch.box_max.x && hb.y + hb.height - 1 == ch.box_max.y;
            EXPECT_TRUE(found) << "child " << k;
            EXPECT_NEAR(ch.mean, 20, 1e-3);  // dark
        }
        FreeChildRegions(&children);
    }
}

TEST_F(Labelling, ChildCentresAreTheHoleCentres) {
    cv::Mat bin(100, 100, CV_8U, cv::Scalar(0));
    cv::rectangle(bin, cv::Rect(30, 20, 40, 40), cv::Scalar(1), cv::FILLED);
    cv::rectangle(bin, cv::Rect(41, 31, 18, 18), cv::Scalar(0), cv::FILLED);
    cv::Mat grey = bin * 180 + 30;
    cv::Mat labels(bin.size(), CV_32S);
    int32_t count = 0;
    ASSERT_EQ(Reglabel(bin.data, labels.ptr<int32_t>(), 100, 100, 0, 10000000, &count), 0);
    Morva_Region r{};
    Morva_RegionList regions{0, &r};
    ASSERT_GE(Morva_GetRegionsParam(labels.ptr<int32_t>(), grey.data, 100, 100, 0, nullptr, &regions, 1, 0, 1), 0);
    Morva_RegionList children{0, nullptr};
    ASSERT_EQ(GetChildRegions(labels.ptr<int32_t>(), grey.data, 100, 100, &r, &children, 0, 1, 100000000), 0);
    ASSERT_EQ(children.count, 1);
    // The hole covers columns 41 to 58 and rows 31 to 48, so its centre falls between pixels, at
    // 49.5 and 39.5.
    EXPECT_FLOAT_EQ(children.items[0].cx, 49.5f);
    EXPECT_FLOAT_EQ(children.items[0].icy, 39.5f);
    EXPECT_EQ(children.items[0].area, 18 * 18);
    // The region's own box, packed: the hole is label 1, the ring 0.
    const int32_t* mask = ChildMask();
    EXPECT_EQ(mask[0], 0);
    // The mask is 40 wide, the width of the region's box, and starts at image pixel (30, 20). Row
    // 15, column 15 is therefore image pixel (45, 35), inside the hole.
    EXPECT_EQ(mask[15 * 40 + 15], 1);
    FreeChildRegions(&children);
}

// ---- filters ------------------------------------------------------------------

namespace {

// Builds a region with only the fields the filters are tested on; the rest are zero, so it starts
// out not rejected. A negative gx or gy means the middle of the box, for example 4.5 for corners 0
// and 9.
Morva_Region Box(int x0, int y0, int x1, int y1, int area, int span, float gx = -1, float gy = -1) {
    Morva_Region r{};
    r.box_min = {x0, y0};
    r.box_max = {x1, y1};
    r.area = area;
    r.span_area = span;
    r.gcx = gx < 0 ? (x0 + x1) / 2.0f : gx;
    r.gcy = gy < 0 ? (y0 + y1) / 2.0f : gy;
    return r;
}

// Bit 0 of flags marks a rejected region. The filters leave the list's length and order alone, so
// results can be compared by position.
std::vector<bool> Kept(const std::vector<Morva_Region>& v) {
    std::vector<bool> k;
    for (const Morva_Region& r : v) k.push_back(!(r.flags & 1));
    return k;
}

}  // namespace

TEST(RegionFilters, Table) {
    std::vector<Morva_Region> v = {
        Box(0, 0, 9, 9, 100, 100),   // square
        Box(0, 0, 59, 9, 500, 600),  // 6:1
        Box(0, 0, 60, 9, 500, 610),  // 61:10, over 6
        Box(0, 0, 9, 70, 400, 710),  // 10:71
    };
    v[3].flags = 1;  // already rejected: stays so, untouched otherwise
    Morva_RegionList l{4, v.data()};
    // Sides count both end pixels, so the second box is 60 by 10. With the argument 5 a ratio of 6
    // is kept and 6.1 is rejected: the cut lies one above the argument.
    RegionFilterAspect(&l, 5);
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, true, false, false}));

    v = {Box(0, 0, 9, 9, 35, 100), Box(0, 0, 9, 9, 34, 100), Box(0, 0, 9, 9, 90, 49)};
    // Assigning to v may move its storage, so the list is rebuilt over v.data() before each call.
    // The box area is 100: 35 pixels just meet 0.35, 34 do not, and the third fails because its
    // span area of 49 is below half the box.
    RegionFilterMinBBFill(&(l = Morva_RegionList{3, v.data()}), 0.35f, 0.5f);
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, false, false}));

    v = {Box(0, 0, 9, 9, 40, 100), Box(0, 0, 9, 9, 39, 100)};
    // Here the area is divided by the span area: 40 / 100 passes 0.39875 and 39 / 100 does not.
    RegionFilterMinCHFill(&(l = Morva_RegionList{2, v.data()}), 0.39875f);
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, false}));

    v = {Box(0, 0, 19, 9, 1, 1, 11.5f, 5.5f), Box(0, 0, 19, 9, 1, 1, 12.6f, 4.5f),
         Box(0, 0, 19, 9, 1, 1, 9.5f, 3.4f)};
    // The box is 20 by 10 with its middle at (9.5, 4.5), so a tolerance of 0.1 allows 2 across and
    // 1 down. The first region sits exactly on both limits, the second is 3.1 off across and the
    // third 1.1 off down.
    RegionFilterBBAndCOG(&(l = Morva_RegionList{3, v.data()}), 0.1f);
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, false, false}));

    v = {Box(0, 0, 19, 19, 1, 1), Box(0, 0, 18, 30, 1, 1), Box(0, 0, 40, 40, 1, 1)};
    // Both sides must lie in 20 to 40. The second box is 19 wide and falls short although its
    // height of 31 fits, and the third is 41 each way.
    RegionFilterBBSize(&(l = Morva_RegionList{3, v.data()}), 20, 40);
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, false, false}));
}

TEST(RegionFilters, Medians) {
    std::vector<Morva_Region> v = {Box(0, 0, 9, 9, 1, 100), Box(0, 0, 9, 9, 1, 110), Box(0, 0, 9, 9, 1, 90),
                                   Box(0, 0, 9, 9, 1, 201), Box(0, 0, 9, 9, 1, 49)};
    Morva_RegionList l{5, v.data()};
    // A factor of 2 around 100 keeps 50 to 200, so 201 and 49 fall just outside. Five regions are
    // accepted with n = 4, while eight are refused further down.
    EXPECT_EQ(MedianAreaFilter(&l, 4, 2), 0);  // median 100
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, true, true, false, false}));
    // Even count: the integer mean of the middle two (100 and 110: 105).
    v = {Box(0, 0, 9, 9, 1, 100), Box(0, 0, 9, 9, 1, 110), Box(0, 0, 9, 9, 1, 52), Box(0, 0, 9, 9, 1, 211)};
    l = {4, v.data()};
    // Around 105 the range is 52.5 to 210, so 52 and 211 are rejected. Taking 100 as the median
    // would have kept 52, and taking 110 would have kept 211.
    EXPECT_EQ(MedianAreaFilter(&l, 4, 2), 0);
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, true, false, false}));
    // Too many live regions for n: nothing done.
    std::vector<Morva_Region> many(8, Box(0, 0, 9, 9, 1, 100));
    // This outlier would be rejected if the filter ran, so finding it kept below proves that a
    // refused call changes no flags.
    many[0].span_area = 1000;
    l = {8, many.data()};
    EXPECT_EQ(MedianAreaFilter(&l, 4, 2), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(MedianAspectFilter(&l, 4, 1.5f), MORVA_INVALID_ARGUMENT);
    EXPECT_TRUE(Kept(many)[0]);
    v = {Box(0, 0, 9, 9, 1, 1), Box(0, 0, 19, 9, 1, 1), Box(0, 0, 11, 9, 1, 1)};
    l = {3, v.data()};
    // The boxes have side ratios 1, 2 and 1.2. The limit is 1.2 * 1.5 = 1.8, so only the ratio of
    // 2 is rejected.
    EXPECT_EQ(MedianAspectFilter(&l, 4, 1.5f), 0);  // median 1.2
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, false, true}));
}

TEST(RegionFilters, MaxQuadArea) {
    // Four corners of a square plus points inside: only the corners stay.
    std::vector<Morva_Region> v;
    const float pts[][2] = {{0, 0}, {100, 0}, {50, 50}, {100, 100}, {0, 100}, {30, 60}};
    // All boxes and areas are equal, so only the centres can decide the choice. The four corners
    // span an area of 10000, and swapping in an inner point can only make that smaller.
    for (const auto& p : pts) v.push_back(Box(0, 0, 1, 1, 1, 1, p[0], p[1]));
    Morva_RegionList l{6, v.data()};
    MaxQuadAreaFilter(&l);
    EXPECT_EQ(Kept(v), (std::vector<bool>{true, true, false, true, true, false}));
    std::vector<Morva_Region> many;
    // The thirteen centres all have different x values and are scattered, so any choice of four
    // would reject nine of them. At this count the filter must instead leave every region in.
    for (int i = 0; i < 13; ++i) many.push_back(Box(0, 0, 1, 1, 1, 1, float(i * 7 % 13), float(i * 5 % 11)));
    l = {13, many.data()};
    MaxQuadAreaFilter(&l);
    for (bool k : Kept(many)) EXPECT_TRUE(k);
}

TEST(RegionFilters, PerimeterTests) {
    // A disc of radius 20: area 1257, perimeter 125.7; 8-connected outlines
    // have about 0.9 points per unit length, hence the 1.15 factor.
    EXPECT_TRUE(CheckPerimeterAreaRatioCircle(110, 1257, 0.1f));
    EXPECT_FALSE(CheckPerimeterAreaRatioCircle(160, 1257, 0.1f));
    EXPECT_FALSE(CheckPerimeterAreaRatioCircle(90, 1257, 0.1f));
    // An area of 1600 means a side of 40 and a perimeter of 160. 139 points scale to 159.85, which
    // zero tolerance refuses, while 140 scale to 161, off by 0.6 percent and within 0.01.
    EXPECT_TRUE(CheckPerimeterAreaRatioSquare(139, 1600, 0.0f) == false);
    EXPECT_TRUE(CheckPerimeterAreaRatioSquare(140, 1600, 0.01f));
}

// ---- shape test ---------------------------------------------------------------

namespace {

std::vector<Morva_Point> Outline(const cv::Mat& bin) {
    cv::Mat labels(bin.size(), CV_32S);
    for (int y = 0; y < bin.rows; ++y)
        for (int x = 0; x < bin.cols; ++x) labels.at<int32_t>(y, x) = bin.at<uint8_t>(y, x) ? 1 : 0;
    // Room for one point per image pixel is set aside, and the vector is cut to the real length
    // after the extraction.
    std::vector<Morva_Point> pts(bin.total());
    // The return value can be negative, and its magnitude is used as the number of points.
    const int n = std::abs(Morva_ContourExtraction32(labels.ptr<int32_t>(), bin.cols, bin.rows, nullptr, nullptr,
                                                     1, pts.data(), static_cast<int32_t>(pts.size())));
    pts.resize(n);
    return pts;
}

// q of an outline measured with OpenCV's direct ellipse fit: the mean
// distance along the ray from the centre, over the mean semi-axis.
double OpenCVQuality(const std::vector<Morva_Point>& pts) {
    std::vector<cv::Point2f> p;
    for (const Morva_Point& q : pts) p.push_back(cv::Point2f(float(q.x), float(q.y)));
    const cv::RotatedRect e = cv::fitEllipseDirect(p);
    // OpenCV gives full axis lengths and an angle in degrees, while the formulas below need
    // semi-axes and radians.
    const double a = e.size.width / 2, b = e.size.height / 2, t = e.angle * CV_PI / 180;
    double sum = 0;
    for (const cv::Point2f& q : p) {
        const double dx = q.x - e.center.x, dy = q.y - e.center.y;
        // This turns the offset from the centre into the ellipse's own frame, where u runs along
        // the axis of length a and v along b.
        const double u = dx * std::cos(t) + dy * std::sin(t), v = -dx * std::sin(t) + dy * std::cos(t);
        const double rho = std::hypot(u, v);
        const double phi = std::atan2(v, u);
        // This is the ellipse's radius in direction phi, measured from its centre. At phi = 0 it
        // comes to a, and at a right angle to b.
        const double rad = a * b / std::hypot(b * std::cos(phi), a * std::sin(phi));
        sum += std::fabs(rho - rad);
    }
    // Dividing by the mean semi-axis makes q independent of size. With semi-axes 50 and 25 and a
    // mean gap of 0.375 pixels, q is 0.375 / 37.5 = 0.01.
    return sum / p.size() / ((a + b) / 2);
}

}  // namespace

TEST(ShapeTest, ClassesAgreeWithOpenCVEllipseFit) {
    struct Case {
        const char* name;
        cv::Mat bin;
    };
    std::vector<Case> cases;
    auto blank = [] { return cv::Mat(160, 160, CV_8U, cv::Scalar(0)); };
    cv::Mat m = blank();
    cv::circle(m, {80, 80}, 40, cv::Scalar(1), cv::FILLED);
    cases.push_back({"disc", m});
    // A new image is assigned each time because the stored case shares its pixels with m. Clearing
    // m in place would wipe the shape that was just added.
    m = blank();
    cv::ellipse(m, {80, 80}, {50, 25}, 30, 0, 360, cv::Scalar(1), cv::FILLED);
    cases.push_back({"ellipse", m});
    m = blank();
    cv::rectangle(m, cv::Rect(40, 40, 70, 70), cv::Scalar(1), cv::FILLED);
    cases.push_back({"square", m});
    m = blank();
    {
        // These corners make a square turned by 45 degrees, so the square class is also tested on
        // an outline without level edges.
        std::vector<cv::Point> sq = {{80, 20}, {140, 80}, {80, 140}, {20, 80}};
        cv::fillConvexPoly(m, sq, cv::Scalar(1));
    }
    cases.push_back({"diamond", m});
    m = blank();
    {
        std::vector<cv::Point> tri = {{80, 20}, {140, 130}, {20, 130}};
        cv::fillConvexPoly(m, tri, cv::Scalar(1));
    }
    cases.push_back({"triangle", m});
    m = blank();
    cv::rectangle(m, cv::Rect(20, 70, 120, 20), cv::Scalar(1), cv::FILLED);
    cases.push_back({"bar", m});
    for (const Case& c : cases) {
        const std::vector<Morva_Point> pts = Outline(c.bin);
        int32_t shape = -1;
        ASSERT_EQ(ShapeTest(pts.data(), static_cast<int32_t>(pts.size()), 1, &shape), 0) << c.name;
        const double q = OpenCVQuality(pts);
        // Away from the class limits OpenCV's q gives the same class.
        const double limits[] = {0.05, 0.066, 0.145, 0.15, 0.22};
        bool near_limit = false;
        // The two fits need not agree to the last digit, so within 0.004 of a limit they could
        // fall into different classes, and the comparison is skipped there.
        for (double l : limits) near_limit |= std::fabs(q - l) < 0.004;
        if (!near_limit) {
            EXPECT_EQ(shape, ShapeFromQuality(static_cast<float>(q))) << c.name << " q " << q;
        }
        const std::string name = c.name;
        // These four shapes have a fixed class whatever OpenCV's q says, which covers them even
        // near a limit. The triangle and the bar are held only to agreement with OpenCV.
        if (name == "disc" || name == "ellipse") {
            EXPECT_EQ(shape, SHAPE_CIRCLE);
        }
        if (name == "square" || name == "diamond") {
            EXPECT_EQ(shape, SHAPE_SQUARE);
        }
    }
}

TEST(ShapeTest, QualityClasses) {
    // Upper limits belong to their class: 0.05, 0.066 and 0.145 still count. The value 0.147 falls
    // in the gap before 0.15 and gets no class, as do values beyond the last range and NAN.
    const struct {
        float q;
        int32_t shape;
    } cases[] = {{0, SHAPE_CIRCLE},        {0.05f, SHAPE_CIRCLE}, {0.06f, SHAPE_NEAR_CIRCLE},
                 {0.066f, SHAPE_NEAR_CIRCLE}, {0.1f, SHAPE_SQUARE}, {0.145f, SHAPE_SQUARE},
                 {0.147f, SHAPE_NONE},      {0.15f, SHAPE_OTHER},  {0.22f, SHAPE_OTHER},
                 {0.3f, SHAPE_NONE},        {NAN, SHAPE_NONE}};
    for (const auto& c : cases) EXPECT_EQ(ShapeFromQuality(c.q), c.shape) << c.q;
    // A straight line has no ellipse: the fit's code, shape 0.
    std::vector<Morva_Point> line;
    for (int i = 0; i < 20; ++i) line.push_back({i, 2 * i});
    // Starting from -1 shows that shape is written even when the call returns an error, so a
    // caller does not read a stale class.
    int32_t shape = -1;
    EXPECT_NE(ShapeTest(line.data(), 20, 1, &shape), 0);
    EXPECT_EQ(shape, SHAPE_NONE);
}
