// The fiducial search on rendered 720p scenes: three ring squares classed
// as square fiducials with their hole centres at the truth, ring dots
// classed as dots, filled squares and discs rejected, rings outside the
// area limits dropped; the child quality's terms and the limits' table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "planar/detection.h"
#include "planar/fiducials.h"
#include "planar/records.h"
#include "toolkit/base/error.h"

using namespace orbel;

namespace {

enum class Kind { kRingSquare, kRingDisc, kSquare, kDisc, kOffCentreRing };

// A bright shape on the ground: a square of side `size` turned by `angle`
// or a disc of radius `size`; rings have a centred dark hole of 0.45 of the
// side (radius).
struct Shape {
    Kind kind;
    float cx, cy, size, angle;
};

constexpr uint8_t kGround = 70, kPrint = 220, kHole = 40;

// 0 ground, 1 print, 2 hole.
int Inside(const Shape& s, float x, float y) {
    const float dx = x - s.cx, dy = y - s.cy;
    if (s.kind == Kind::kRingDisc || s.kind == Kind::kDisc) {
        const float r2 = dx * dx + dy * dy;
        if (r2 > s.size * s.size) return 0;
        if (s.kind == Kind::kRingDisc && r2 < 0.45f * 0.45f * s.size * s.size) return 2;
        return 1;
    }
    const float c = std::cos(s.angle), sn = std::sin(s.angle);
    const float u = c * dx + sn * dy, v = -sn * dx + c * dy;
    const float h = s.size / 2;
    if (std::fabs(u) > h || std::fabs(v) > h) return 0;
    if (s.kind == Kind::kRingSquare && std::fabs(u) < 0.45f * h && std::fabs(v) < 0.45f * h)
        return 2;
    // A small hole near one corner: a child, but no centred hole of the
    // right size.
    if (s.kind == Kind::kOffCentreRing && std::fabs(u + 0.5f * h) < 0.15f * h &&
        std::fabs(v + 0.5f * h) < 0.15f * h)
        return 2;
    return 1;
}

// Renders the shapes (4 x 4 samples a pixel, pixel centres on integers).
void Render(const std::vector<Shape>& shapes, int w, int h, uint8_t* image) {
    std::memset(image, kGround, static_cast<size_t>(w) * h);
    for (const Shape& s : shapes) {
        const int r = static_cast<int>(std::ceil(s.size * 0.75f)) + 2;
        for (int y = std::max(0, int(s.cy) - r); y <= std::min(h - 1, int(s.cy) + r); ++y)
            for (int x = std::max(0, int(s.cx) - r); x <= std::min(w - 1, int(s.cx) + r); ++x) {
                float sum = 0;
                int any = 0;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        const int k = Inside(s, x - 0.375f + 0.25f * i, y - 0.375f + 0.25f * j);
                        any |= k;
                        sum += k == 0 ? kGround : k == 1 ? kPrint : kHole;
                    }
                if (any)
                    image[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(sum / 16 + 0.5f);
            }
    }
    // The camera's blur: a 3 x 3 binomial kernel.
    std::vector<uint8_t> copy(image, image + static_cast<size_t>(w) * h);
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const uint8_t* p = copy.data() + static_cast<size_t>(y) * w + x;
            const int v = 4 * p[0] + 2 * (p[-1] + p[1] + p[-w] + p[w]) + p[-w - 1] + p[-w + 1] +
                          p[w - 1] + p[w + 1];
            image[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((v + 8) / 16);
        }
}

class FiducialSearch : public ::testing::Test {
  protected:
    static constexpr int kW = 1280, kH = 720;
    void SetUp() override {
        ASSERT_EQ(Brenn_InitDetection(kW, kH, nullptr, 0, 0, 4, 0, &work_, &previous_), 0);
    }
    void TearDown() override { EXPECT_EQ(Brenn_CloseDetection(), 0); }

    // Runs the search on the shapes; the regions found.
    std::vector<Morva_Region> Search(const std::vector<Shape>& shapes, int32_t* candidates) {
        Render(shapes, kW, kH, work_->image);
        int32_t predictive = -1;
        const int32_t rc = FindFiducials(work_, previous_, 0x04000000, &predictive,
                                         REGION_FIDUCIAL | REGION_DOT | REGION_BLOB, candidates);
        EXPECT_GE(rc, 0);
        EXPECT_EQ(predictive, 0);
        return std::vector<Morva_Region>(work_->fid_regions.items,
                                         work_->fid_regions.items + work_->fid_regions.count);
    }

    DetectionFrame* work_ = nullptr;
    DetectionFrame* previous_ = nullptr;
};

// The region whose grey-weighted centroid lies nearest to (x, y), or null.
const Morva_Region* Near(const std::vector<Morva_Region>& rs, float x, float y, float radius) {
    const Morva_Region* best = nullptr;
    float bd = radius * radius;
    for (const auto& r : rs) {
        const float d = (r.gcx - x) * (r.gcx - x) + (r.gcy - y) * (r.gcy - y);
        if (d <= bd) {
            bd = d;
            best = &r;
        }
    }
    return best;
}

}  // namespace

TEST_F(FiducialSearch, RingsDotsAndFilledShapes) {
    for (float module : {5.0f, 8.0f, 12.0f}) {
        for (float angle : {0.0f, 0.3f, 0.785398f, 1.2f}) {
            SCOPED_TRACE(testing::Message() << "module " << module << " angle " << angle);
            std::vector<Shape> shapes;
            // Three reference fiducials on a line, 4 modules square, with
            // sub-pixel centres.
            const float c = std::cos(angle), s = std::sin(angle);
            const float step = 20 * module;
            for (int f = 0; f < 3; ++f) {
                shapes.push_back({Kind::kRingSquare, 200.3f + c * step * f, 100.6f + s * step * f,
                                  4 * module, angle});
            }
            // Ring dots of radius 2 modules, filled squares and discs, to
            // the right of the line.
            for (int i = 0; i < 4; ++i) {
                shapes.push_back({Kind::kRingDisc, 900.4f, 100.2f + 160 * i, 2 * module, 0});
                shapes.push_back({Kind::kSquare, 1020.7f, 100.5f + 160 * i, 4 * module, angle});
                shapes.push_back({Kind::kDisc, 1150.2f, 100.9f + 160 * i, 2 * module, 0});
            }
            // Squares whose hole is off centre: children that are no good
            // hole (their list is released on the rejecting exit too).
            shapes.push_back({Kind::kOffCentreRing, 700.3f, 600.4f, 4 * module, angle});
            shapes.push_back({Kind::kOffCentreRing, 550.6f, 650.2f, 4 * module, 0});
            int32_t candidates = -1;
            const std::vector<Morva_Region> rs = Search(shapes, &candidates);
            EXPECT_EQ(candidates, static_cast<int32_t>(rs.size()));
            int squares = 0;
            for (const auto& r : rs) {
                EXPECT_TRUE(r.flags & REGION_CANDIDATE);
                EXPECT_FALSE(r.flags & REGION_REJECTED);
                squares += (r.flags & REGION_FIDUCIAL) != 0;
            }
            EXPECT_EQ(squares, 3);
            for (const Shape& sh : shapes) {
                const Morva_Region* r = Near(rs, sh.cx, sh.cy, 2.0f * module);
                switch (sh.kind) {
                    case Kind::kRingSquare:
                        ASSERT_NE(r, nullptr);
                        EXPECT_TRUE(r->flags & REGION_FIDUCIAL);
                        // The hole's dark centre. Edges along the pixel grid
                        // cut the hole in whole rows and columns, which moves
                        // its centre by up to half a pixel; turned edges
                        // average that out.
                        EXPECT_LT(std::hypot(r->gcx - sh.cx, r->gcy - sh.cy),
                                  angle == 0.0f ? 0.5f : 0.25f);
                        break;
                    case Kind::kRingDisc:
                        ASSERT_NE(r, nullptr);
                        EXPECT_TRUE(r->flags & (REGION_DOT | REGION_BLOB));
                        EXPECT_FALSE(r->flags & REGION_FIDUCIAL);
                        EXPECT_LT(std::hypot(r->gcx - sh.cx, r->gcy - sh.cy), 0.25f);
                        break;
                    case Kind::kSquare:
                    case Kind::kDisc:
                    case Kind::kOffCentreRing:
                        EXPECT_EQ(r, nullptr) << "a filled shape kept at " << sh.cx << " " << sh.cy;
                        break;
                }
            }
        }
    }
}

// Only the classes asked for are kept.
TEST_F(FiducialSearch, ClassesMask) {
    std::vector<Shape> shapes = {{Kind::kRingSquare, 400.2f, 300.7f, 40, 0.2f},
                                 {Kind::kRingDisc, 700.5f, 300.1f, 20, 0}};
    Render(shapes, kW, kH, work_->image);
    int32_t predictive = -1, candidates = -1;
    ASSERT_GE(
        FindFiducials(work_, previous_, 0x04000000, &predictive, REGION_FIDUCIAL, &candidates), 0);
    ASSERT_EQ(candidates, 1);
    EXPECT_TRUE(work_->fid_regions.items[0].flags & REGION_FIDUCIAL);
    EXPECT_NEAR(work_->fid_regions.items[0].gcx, 400.2f, 0.25f);
}

// At 1280 x 720 the limits are 50 and 57515 pixels: a ring larger than that
// is not a region at all, the same ring smaller is found.
TEST_F(FiducialSearch, AreaLimitsAt720p) {
    EXPECT_EQ(work_->fid_min_area, 50);
    EXPECT_EQ(work_->fid_max_area, 57515);
    EXPECT_EQ(previous_->fid_max_area, 57515);
    // Ring area = side^2 (1 - 0.45^2): side 280 gives about 62,500 pixels.
    std::vector<Shape> shapes = {{Kind::kRingSquare, 400, 360, 280, 0},
                                 {Kind::kRingSquare, 900, 360, 200, 0}};
    int32_t candidates = -1;
    const std::vector<Morva_Region> rs = Search(shapes, &candidates);
    EXPECT_EQ(Near(rs, 400, 360, 10), nullptr);
    const Morva_Region* kept = Near(rs, 900, 360, 10);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->flags & REGION_FIDUCIAL);
}

TEST(FiducialAreaLimits, TableOfSizes) {
    struct Case {
        int w, h, max;
    } cases[] = {{640, 480, 17067}, {896, 504, 28183}, {1280, 720, 57515}, {1920, 1080, 129409}};
    for (const auto& c : cases) {
        DetectionFrame a, b;
        std::memset(&a, 0, sizeof a);
        std::memset(&b, 0, sizeof b);
        b.width = c.w;
        b.height = c.h;
        AdaptMinMaxFidArea(&a, &b);
        EXPECT_EQ(a.fid_min_area, 50);
        EXPECT_EQ(a.fid_max_area, c.max) << c.w;
        EXPECT_EQ(b.fid_max_area, c.max) << c.w;
    }
}

namespace {

Morva_Region Box(int x0, int y0, int x1, int y1, float mean, int span_area) {
    Morva_Region r;
    std::memset(&r, 0, sizeof r);
    r.box_min = {x0, y0};
    r.box_max = {x1, y1};
    r.gcx = r.icx = (x0 + x1) / 2.0f;
    r.gcy = r.icy = (y0 + y1) / 2.0f;
    r.mean = mean;
    r.span_area = span_area;
    r.area = span_area;
    return r;
}

}  // namespace

// A dark, centred hole of 0.45 of the ring's linear size scores 1; each term
// falls off as its property departs.
TEST(ChildQuality, Terms) {
    const Morva_Region ring = Box(0, 0, 39, 39, 200, 1600);
    const Morva_Region hole = Box(11, 11, 28, 28, 0, 324);  // 18 / 40 = 0.45
    EXPECT_NEAR(ChildRegionQuality(&ring, &hole, 0.2025f), 1.0f, 1e-3);
    // Darkness saturates at a quarter of the ring's level below it.
    Morva_Region grey = hole;
    grey.mean = 150;  // u = 4 x 50 / 200 = 1
    EXPECT_NEAR(ChildRegionQuality(&ring, &grey, 0.2025f), 1.0f, 1e-3);
    grey.mean = 175;  // u = 0.5
    EXPECT_NEAR(ChildRegionQuality(&ring, &grey, 0.2025f), (0.5f + 1 + 0.3f) / 2.3f, 1e-3);
    // Off centre by the whole radius of E: v = 0.
    Morva_Region off = hole;
    off.icx += 6.0f;  // E = (40 x 0.15)^2 = 36, F = 36
    EXPECT_NEAR(ChildRegionQuality(&ring, &off, 0.2025f), 1.3f / 2.3f, 1e-3);
    // Twice the linear size: w = 0.3 x 0.45 / 0.9.
    Morva_Region big = Box(1, 1, 38, 38, 0, 1296);
    EXPECT_NEAR(ChildRegionQuality(&ring, &big, 0.2025f), (2 + 0.3f * 0.45f / 0.9f) / 2.3f, 1e-3);
    // Outside the ring's box, or of another aspect when large: -1.
    Morva_Region out = Box(30, 30, 45, 45, 0, 256);
    EXPECT_EQ(ChildRegionQuality(&ring, &out, 0.2025f), -1.0f);
    Morva_Region flat = Box(5, 15, 34, 22, 0, 240);  // 30 x 8, aspect 3.75
    EXPECT_EQ(ChildRegionQuality(&ring, &flat, 0.2025f), -1.0f);
    flat.area = 80;  // small children skip the aspect test
    EXPECT_GT(ChildRegionQuality(&ring, &flat, 0.2025f), 0.0f);
}

TEST(ChildQuality, BestChild) {
    const Morva_Region ring = Box(0, 0, 39, 39, 200, 1600);
    std::vector<Morva_Region> kids = {Box(2, 2, 5, 5, 190, 16), Box(11, 11, 28, 28, 0, 324),
                                      Box(30, 2, 33, 5, 0, 16)};
    Morva_RegionList list = {3, kids.data()};
    EXPECT_EQ(GetBestChild(&ring, &list, 0.2025f), &kids[1]);
    // A child outside the parent ends the search with none.
    kids.push_back(Box(35, 35, 41, 41, 0, 49));
    list = {4, kids.data()};
    EXPECT_EQ(GetBestChild(&ring, &list, 0.2025f), nullptr);
    // Nothing good enough: none.
    list = {1, kids.data()};
    EXPECT_EQ(GetBestChild(&ring, &list, 0.2025f), nullptr);
    list = {0, kids.data()};
    EXPECT_EQ(GetBestChild(&ring, &list, 0.2025f), nullptr);
}

TEST(Candidates, MarksAndCounts) {
    std::vector<Morva_Region> rs(4);
    std::memset(rs.data(), 0, rs.size() * sizeof(Morva_Region));
    rs[1].flags = REGION_REJECTED;
    rs[3].flags = REGION_REJECTED | REGION_DOT;
    Morva_RegionList list = {4, rs.data()};
    EXPECT_EQ(SetRegionCandidates(&list, 1), 2);
    EXPECT_EQ(rs[0].flags, REGION_CANDIDATE);
    EXPECT_EQ(rs[1].flags, REGION_REJECTED);
    EXPECT_EQ(SetRegionCandidates(&list, 0), 2);
    EXPECT_EQ(rs[1].flags, 0u);
    EXPECT_EQ(rs[3].flags, REGION_DOT);
}
