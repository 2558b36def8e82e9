// Banded and box labelling with the first passes on their own threads: the
// result equals one single-call labelling (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "label_reference.h"
#include "toolkit/regions/labelling.h"

using namespace orbel;

namespace {

// One horizontal strip of the image with its own label range. The calling thread fills row0, rows
// and first before the workers start; last is written by the band's own worker and holds its final
// label, first - 1 for an empty band or a negative error code. It may be read only after the join.
struct Band {
    int32_t row0, rows;
    uint32_t first;
    int32_t last;
};

// The banded protocol: bands of height / nb rows (the last takes the rest),
// each with a label range of MaxLabels(width, rows), first passes on
// threads, seams joined, look-ups on this thread.
int32_t LabelInBands(const uint8_t* image, int32_t* labels, int32_t w, int32_t h, int32_t stride,
                     int32_t nb, uint32_t min_size, uint32_t max_size, int32_t* count) {
    // The tables are shared by all workers, so they are set up here, before a thread exists.
    uint32_t cap = 0;
    int32_t rc = Morva_Reglabel_Init(w, h, &cap);
    if (rc != 0) return rc;
    std::vector<Band> bands(nb);
    // For 17 rows and 8 bands bh is 2, and the last band takes 17 - 14 = 3 rows. The test cases
    // keep h at least as large as nb, so no band is empty.
    int32_t bh = h / nb;
    uint32_t next = 2;
    for (int32_t k = 0; k < nb; ++k) {
        bands[k].row0 = k * bh;
        bands[k].rows = k == nb - 1 ? h - k * bh : bh;
        bands[k].first = next;
        next += uint32_t(Morva_Reglabel_MaxLabels(w, bands[k].rows));
    }
    // next is one past the last reserved label, so next == cap still fits. Rounding up per band
    // can make the sum exceed the need of the whole image, hence the check before any worker
    // starts.
    if (next > cap) return MORVA_MAX_REACHED;
    std::vector<std::thread> threads;
    // Workers hold references to elements of bands, so the vector must keep its size until they
    // are joined. Rows and label ranges do not overlap between them.
    for (auto& b : bands)
        threads.emplace_back([&b, image, labels, w, stride] {
            ptrdiff_t off = ptrdiff_t(b.row0) * stride;
            b.last = Morva_Reglabel_Base8(image + off, labels + off, w, b.rows, stride, nullptr,
                                          b.first);
        });
    for (auto& t : threads) t.join();
    // Errors are looked at after all joins, because leaving while a thread is still joinable would
    // end the program.
    for (auto& b : bands)
        if (b.last < 0) return b.last;
    // A seam links labels from two ranges, so this runs on one thread, after both neighbouring
    // bands are finished.
    for (int32_t k = 1; k < nb; ++k) Morva_Reglabel_Zipper(labels, w, h, stride, bands[k].row0);
    // The limits must see whole regions. Filtering before the seams were joined would judge a
    // region by its part in one band and could drop pieces of one that is large enough.
    for (auto& b : bands)
        Morva_Reglabel_BuildFirstLut(b.first, uint32_t(b.last), min_size, max_size);
    Morva_Reglabel_ApplyLut(labels, w, h, stride, nullptr);
    *count = Morva_Reglabel_BuildSecondLut(labels, w, h, stride, nullptr, 1, int32_t(cap));
    Morva_Reglabel_ApplyLut(labels, w, h, stride, nullptr);
    return 0;
}

TEST(LabellingBands, EightThreadsEqualOnePass) {
    struct Case {
        int w, h, stride, nb;
        double density;
    } cases[] = {{640, 360, 640, 8, 0.5}, {333, 251, 340, 8, 0.4}, {101, 95, 101, 8, 0.6},
                 {257, 17, 260, 8, 0.35}, {64, 64, 64, 8, 0.55},   {77, 8, 80, 8, 0.5}};
    for (auto& c : cases) {
        cv::Mat m = ref::RandomBlobs(c.w, c.h, c.density, uint32_t(c.w * 7 + c.h));
        // Isolated dots in some rows make the label ranges of odd-height bands
        // as full as they can get.
        for (int y = 0; y < c.h; y += 11)
            for (int x = 0; x < c.w; ++x) m.at<uint8_t>(y, x) = x % 2 == 0;
        ref::Image<uint8_t> im(c.w, c.h, c.stride, 1);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) im.at(x, y) = m.at<uint8_t>(y, x);
        for (auto limits : {std::pair<uint32_t, uint32_t>{0, UINT32_MAX}, {4, 500}}) {
            ref::Image<int32_t> one(c.w, c.h, c.stride), banded(c.w, c.h, c.stride);
            // Different start values, so two counts that were not stored cannot pass as equal.
            int32_t n1 = -1, n2 = -2;
            ASSERT_EQ(Morva_RegionLabeling8(im.px.data(), one.px.data(), c.w, c.h, c.stride,
                                            nullptr, limits.first, limits.second, &n1),
                      0);
            ASSERT_EQ(LabelInBands(im.px.data(), banded.px.data(), c.w, c.h, c.stride, c.nb,
                                   limits.first, limits.second, &n2),
                      0);
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
            EXPECT_EQ(n1, n2);
            ref::Box b{0, 0, c.w - 1, c.h - 1};
            EXPECT_EQ(ref::Crop(one, b), ref::Crop(banded, b));
        }
    }
    Morva_Reglabel_Free();
}

// Box labelling: each disjoint box is labelled and filtered by its own
// thread; then the boxes are numbered one after another.
TEST(LabellingBoxes, ConcurrentBoxesEqualSeparateCalls) {
    const int w = 200, h = 150;
    cv::Mat m = ref::RandomBlobs(w, h, 0.5, 4242);
    ref::Image<uint8_t> im(w, h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.at(x, y) = m.at<uint8_t>(y, x);
    // Odd sides, disjoint.
    std::vector<Morva_Rect> boxes = {{0, 0, 48, 36},     {50, 0, 100, 20},   {101, 3, 199, 77},
                                     {0, 40, 30, 149},   {31, 80, 31, 80},   {40, 90, 120, 140},
                                     {130, 80, 199, 81}, {125, 85, 197, 149}};
    const uint32_t lo = 3, hi = 400;
    uint32_t cap = 0;
    ASSERT_EQ(Morva_Reglabel_Init(w, h, &cap), 0);
    std::vector<uint32_t> first(boxes.size());
    std::vector<int32_t> last(boxes.size());
    uint32_t next = 2;
    // Each box reserves the most labels its size allows, which keeps the ranges disjoint for the
    // workers.
    for (size_t i = 0; i < boxes.size(); ++i) {
        first[i] = next;
        next += uint32_t(
            Morva_Reglabel_MaxLabels(boxes[i].x1 - boxes[i].x0 + 1, boxes[i].y1 - boxes[i].y0 + 1));
    }
    ASSERT_LE(next, cap);
    ref::Image<int32_t> lab(w, h, w, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < boxes.size(); ++i)
        threads.emplace_back([&, i] {
            last[i] =
                Morva_Reglabel_Base8(im.px.data(), lab.px.data(), w, h, w, &boxes[i], first[i]);
            if (last[i] < 0) return;
            // Filtering may already happen on the worker, since no region continues outside its
            // box.
            Morva_Reglabel_BuildFirstLut(first[i], uint32_t(last[i]), lo, hi);
            Morva_Reglabel_ApplyLut(lab.px.data(), w, h, w, &boxes[i]);
        });
    for (auto& t : threads) t.join();
    int32_t total = 0;
    std::vector<int32_t> offsets;
    for (size_t i = 0; i < boxes.size(); ++i) {
        // An empty box returns first - 1, which is valid; a negative error code fails here.
        ASSERT_GE(last[i], int32_t(first[i]) - 1);
        offsets.push_back(total);
        // Numbering continues where the previous box stopped: if box 0 keeps 5 regions, box 1
        // starts at 6. This is why the loop is sequential.
        int32_t d = Morva_Reglabel_BuildSecondLut(lab.px.data(), w, h, w, &boxes[i], total + 1,
                                                  int32_t(cap));
        Morva_Reglabel_ApplyLut(lab.px.data(), w, h, w, &boxes[i]);
        total += d;
    }
    for (size_t i = 0; i < boxes.size(); ++i) {
        ref::Image<int32_t> want(w, h, w);
        int32_t n = 0;
        ASSERT_EQ(
            Morva_RegionLabeling8(im.px.data(), want.px.data(), w, h, w, &boxes[i], lo, hi, &n), 0);
        const Morva_Rect& r = boxes[i];
        for (int y = r.y0; y <= r.y1; ++y)
            for (int x = r.x0; x <= r.x1; ++x) {
                // The separate call numbers from 1, so with an offset of 5 its label 2 must appear
                // as 7. Background stays 0 and gets no offset.
                int32_t e = want.at(x, y) ? want.at(x, y) + offsets[i] : 0;
                ASSERT_EQ(lab.at(x, y), e) << "box " << i << " at " << x << "," << y;
            }
    }
    Morva_Reglabel_Free();
}

}  // namespace
