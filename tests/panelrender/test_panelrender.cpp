// Panel renderer: the supersampled projection against cv::warpPerspective of
// a fine flat rendering, the header bytes read back from the image at the
// ground-truth module centres, the parity checked as a Reed-Solomon code word
// with an independent GF(256) and by the toolkit's decoder, and the standard
// layouts against their worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "toolkit/codec/fletcher.h"
#include "toolkit/codec/reed_solomon.h"
#include "tools/panelrender/render.h"

using namespace orbel;
using namespace orbel::panelrender;

namespace {

// GF(256) with x^8 + x^4 + x^3 + x^2 + 1, written out here so the check does
// not share code with the encoder.
struct Gf {
    uint8_t exp[512], log[256];
    Gf() {
        int x = 1;
        for (int i = 0; i < 255; ++i) {
            exp[i] = static_cast<uint8_t>(x);
            log[x] = static_cast<uint8_t>(i);
            x <<= 1;
            if (x & 0x100) x ^= 0x11D;
        }
        for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    }
    uint8_t Mul(uint8_t a, uint8_t b) const { return a && b ? exp[log[a] + log[b]] : 0; }
};

// The code word (data then parity, first byte the highest power) evaluated
// at alpha^i.
uint8_t Syndrome(const Gf& gf, const std::vector<uint8_t>& word, int i) {
    uint8_t a = gf.exp[i % 255], s = 0;
    for (uint8_t c : word) s = static_cast<uint8_t>(gf.Mul(s, a) ^ c);
    return s;
}

PanelSpec Spec(std::vector<uint8_t> code, Check check, PanelLayout layout) {
    PanelSpec s;
    s.code = std::move(code);
    s.check = check;
    s.layout = std::move(layout);
    return s;
}

SceneOptions Plain(int w, int h, double f) {
    SceneOptions o;
    o.camera = {f, f, (w - 1) / 2.0, (h - 1) / 2.0, w, h};
    o.background = 140;
    return o;
}

}  // namespace

TEST(PanelRender, AgreesWithWarpOfFineFlatRendering) {
    struct Case {
        double pitch, yaw, roll, z;
    } cases[] = {{0, 0, 0, 420}, {25, -10, 8, 420}, {-35, 30, -20, 450}, {10, 45, 170, 400}};
    const PanelSpec spec = Spec({1, 0x5A, 0xC3}, Check::kFletcher, StandardLayout(0x34A5));
    cv::Mat flat;
    cv::Matx33d to_flat;
    const double ppu = 8;  // about five flat pixels per image pixel at these distances
    ASSERT_EQ(RenderFlat(spec, ppu, 2, &flat, &to_flat), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << " yaw " << c.yaw << " roll " << c.roll);
        SceneOptions o = Plain(640, 480, 600);
        PanelInstance inst;
        inst.spec = spec;
        HeaderCode hc;
        ASSERT_EQ(BuildHeader(spec.code, spec.check, true, 0x34A5, &hc), 0);
        const cv::Rect2f r = PanelRect(spec, hc.n);
        inst.pose = LookAtPose({r.x + r.width / 2, r.y + r.height / 2}, {0, 0, c.z}, c.pitch, c.yaw, c.roll);
        cv::Mat img;
        std::vector<PanelTruth> truth;
        ASSERT_EQ(RenderScene(o, {inst}, &img, &truth), 0);
        const cv::Matx33d flat_to_image = truth[0].panel_to_image * to_flat.inv();
        cv::Mat warped, mask;
        cv::warpPerspective(flat, warped, cv::Mat(flat_to_image), img.size(), cv::INTER_LINEAR,
                            cv::BORDER_CONSTANT, cv::Scalar(o.background));
        // Away from edges: the image is flat over a 5 x 5 neighbourhood.
        cv::Mat grad;
        cv::morphologyEx(img, grad, cv::MORPH_GRADIENT, cv::Mat::ones(5, 5, CV_8U));
        mask = grad == 0;
        cv::Mat diff;
        cv::absdiff(img, warped, diff);
        double worst = 0;
        cv::minMaxLoc(diff, nullptr, &worst, nullptr, nullptr, mask);
        EXPECT_LE(worst, 3);
        // The comparison covers the panel's dark face and its light elements.
        EXPECT_GT(cv::countNonZero(mask & (img < 60)), 20000);
        EXPECT_GT(cv::countNonZero(mask & (img > 200)), 500);
    }
}

TEST(PanelRender, ModulesReadBackAsACorrectableCodeWord) {
    const Gf gf;
    struct Case {
        std::vector<uint8_t> code;
        Check check;
        bool standard;
    } cases[] = {
        {{0, 0x7F}, Check::kXor, false},                                  // n = 3, the smallest
        {{1, 1, 0xCA, 0x71, 0xB0}, Check::kFletcher, false},              // n = 7
        {{3}, Check::kFletcher, true},                                    // standard, no payload
        {{2, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03}, Check::kXor, true},
        {[] { std::vector<uint8_t> v(62, 0x11); v[0] = 1; return v; }(), Check::kFletcher, false},  // n = 64
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "payload " << c.code.size() - 1);
        PanelLayout layout = c.standard ? StandardLayout(0x2000) : PatternLayout(1, 40, 30);
        PanelSpec spec = Spec(c.code, c.check, layout);
        HeaderCode hc;
        ASSERT_EQ(BuildHeader(spec.code, spec.check, c.standard, layout.standard_code, &hc), 0);
        const int n = hc.n;
        // Fit the header across most of a 1280-pixel image.
        const double f = 1000, z = f * HeaderLength(n) * layout.module_size / 1000.0;
        SceneOptions o = Plain(1280, 720, f);
        o.blur_sigma = 0.6f;
        o.noise_sigma = 2;
        PanelInstance inst;
        inst.spec = spec;
        inst.pose = LookAtPose({0, 0}, {0, 0, z}, 15, -12, 5);
        cv::Mat img;
        std::vector<PanelTruth> truth;
        ASSERT_EQ(RenderScene(o, {inst}, &img, &truth), 0);
        ASSERT_EQ(truth[0].modules.size(), static_cast<size_t>(16 * n));
        std::vector<uint8_t> word(2 * n, 0);
        for (size_t i = 0; i < truth[0].modules.size(); ++i) {
            const cv::Point2f p = truth[0].modules[i].centre;
            const int v = img.at<uint8_t>(cvRound(p.y), cvRound(p.x));
            if (v > 128) word[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        }
        std::vector<uint8_t> expect = hc.data;
        expect.insert(expect.end(), hc.parity.begin(), hc.parity.end());
        ASSERT_EQ(word, expect);
        for (int i = 0; i < n; ++i) EXPECT_EQ(Syndrome(gf, word, i), 0) << "root " << i;

        // Header byte and checks as a reader interprets them.
        const uint8_t head = word[0];
        EXPECT_EQ((head >> 7) & 1, c.standard ? 1 : 0);
        EXPECT_EQ((head >> 4) & 3, c.code[0]);
        EXPECT_EQ(head & 1, c.check == Check::kFletcher ? 1 : 0);
        if (c.check == Check::kXor) {
            uint8_t x = 0;
            for (int i = 0; i < n; ++i) x ^= word[i];
            EXPECT_EQ(x, 0);
            EXPECT_NE(word[n - 1], 0);
        } else {
            EXPECT_EQ(Morva_Fletcher16(word.data(), n), 0);
            EXPECT_TRUE(word[n - 1] || word[n - 2]);
        }
        if (c.standard) {
            EXPECT_EQ(word[1] << 8 | word[2], layout.standard_code);
        }

        // The toolkit's decoder restores up to n / 2 damaged bytes.
        Morva_RSCodec* rs = nullptr;
        ASSERT_EQ(Morva_RSNew(n, n, &rs), 0);
        std::vector<uint8_t> bad = word, out(n);
        for (int e = 0; e < n / 2; ++e) bad[(e * 7 + 1) % (2 * n)] ^= 0x5A;
        int32_t errors = -1;
        EXPECT_EQ(Morva_RSDecode(rs, bad.data(), out.data(), nullptr, 0, &errors), 0);
        EXPECT_EQ(out, hc.data);
        Morva_RSFree(rs);
    }
}

TEST(PanelRender, UpsideDownHeaderReadsBlocksExchanged) {
    // Turning the header by half a turn maps every block-A module centre onto
    // the block-B module of the same bit.
    HeaderCode hc;
    ASSERT_EQ(BuildHeader({1, 2, 3, 4}, Check::kXor, false, 0, &hc), 0);
    const std::vector<Module> mods = HeaderModules(hc);
    const int n = hc.n;
    const float L = HeaderLength(n);
    for (int i = 0; i < 8 * n; ++i) {
        const cv::Point2f a = mods[i].centre, b = mods[8 * n + i].centre;
        EXPECT_FLOAT_EQ(L - a.x, b.x);
        EXPECT_FLOAT_EQ(4 - a.y, b.y);
    }
}

TEST(PanelRender, ZeroCheckBytesAreAvoided) {
    // Data whose XOR (or Fletcher-16) is already zero would need all-zero
    // check bytes, which readers refuse.
    struct Case {
        std::vector<uint8_t> code;
        Check check;
    } cases[] = {{{0, 0x00}, Check::kXor}, {{1, 0x11}, Check::kXor}, {{0, 0x00, 0x00}, Check::kFletcher}};
    for (const Case& c : cases) {
        HeaderCode hc;
        ASSERT_EQ(BuildHeader(c.code, c.check, false, 0, &hc), 0);
        const int checks = c.check == Check::kXor ? 1 : 2;
        bool nonzero = false;
        for (int i = 0; i < checks; ++i) nonzero |= hc.data[hc.n - 1 - i] != 0;
        EXPECT_TRUE(nonzero);
        EXPECT_EQ((hc.data[0] >> 4) & 3, c.code[0]);
    }
}

TEST(PanelRender, RefusesCodesThatDoNotFit) {
    HeaderCode hc;
    EXPECT_EQ(BuildHeader({}, Check::kXor, false, 0, &hc), -1);
    EXPECT_EQ(BuildHeader({4, 1}, Check::kXor, false, 0, &hc), -1);
    EXPECT_EQ(BuildHeader({1}, Check::kXor, false, 0, &hc), -1);  // n = 2
    EXPECT_EQ(BuildHeader(std::vector<uint8_t>(63, 1), Check::kFletcher, false, 0, &hc), -1);
    EXPECT_EQ(BuildHeader(std::vector<uint8_t>(63, 1), Check::kXor, false, 0, &hc), 0);
    EXPECT_EQ(hc.n, 64);
}

TEST(PanelRender, StandardLayoutsMatchWorkedExamples) {
    struct Case {
        uint16_t code;
        float module, width, height;
        std::vector<cv::Point2f> dots;  // empty: not checked
    } cases[] = {
        {0x2000, 2.5f, 85, 40, {{-42.5f, -40}, {42.5f, -40}, {0, -40}}},
        {0x0000, 0.25f, 8.5f, 4, {{-4.25f, -4}, {4.25f, -4}, {0, -4}}},
        {0xFFFF, 510, 80580, 71400, {}},
        {0x34A5, 5, 270, 180, {}},
    };
    for (const Case& c : cases) {
        float m, w, h;
        DecodeStandardCode(c.code, &m, &w, &h);
        EXPECT_FLOAT_EQ(m, c.module);
        EXPECT_FLOAT_EQ(w, c.width);
        EXPECT_FLOAT_EQ(h, c.height);
        const PanelLayout l = StandardLayout(c.code);
        EXPECT_FLOAT_EQ(l.dot_size, 2 * c.module);
        if (!c.dots.empty()) {
            ASSERT_EQ(l.dots.size(), c.dots.size());
            for (size_t i = 0; i < c.dots.size(); ++i) {
                EXPECT_FLOAT_EQ(l.dots[i].x, c.dots[i].x);
                EXPECT_FLOAT_EQ(l.dots[i].y, c.dots[i].y);
            }
        }
    }
    // Dot counts of printed sets laid out as the standard pattern.
    struct Count {
        float module, width, height;
        size_t dots;
    } counts[] = {{5, 251, 164, 6}, {2, 70, 100, 7}, {3.5f, 253.4f, 166.4f, 9},
                  {1.5f, 272.6f, 85.6f, 12}, {3, 121.2f, 121.2f, 8}, {2.5f, 90, 40, 3},
                  {2.5f, 263, 176, 13}, {2, 267.8f, 180.8f, 16}};
    for (const Count& c : counts)
        EXPECT_EQ(PatternLayout(c.module, c.width, c.height).dots.size(), c.dots)
            << c.module << " " << c.width << " " << c.height;
    // The extent of a pattern is its width and height.
    const PanelLayout l = PatternLayout(2.5f, 263, 176);
    float x0 = 0, x1 = 0, y0 = 0;
    for (const cv::Point2f& d : l.dots) x0 = std::min(x0, d.x), x1 = std::max(x1, d.x), y0 = std::min(y0, d.y);
    EXPECT_FLOAT_EQ(x1 - x0, 263);
    EXPECT_FLOAT_EQ(-y0, 176);
}

TEST(PanelRender, FormatTextAndNames) {
    const PanelLayout std_layout = StandardLayout(0x34A5);
    EXPECT_EQ(FormatHex(std_layout), "01A53400");
    EXPECT_EQ(LayoutName(std_layout), "S34A5");
    PanelLayout l;
    l.module_size = 5;
    l.dot_size = 10;
    l.dots = {{-1.5f, -2}};
    // 5.0f = 0x40A00000, 10.0f = 0x41200000, -1.5f = 0xBFC00000, -2.0f = 0xC0000000.
    EXPECT_EQ(FormatHex(l), "000000000000A04000002041010000000000C0BF000000C0");
    EXPECT_EQ(LayoutName(l), "m5-r10-d1");
}

TEST(PanelRender, GroundTruthCentresMatchTheImage) {
    // Fiducial holes and dot centres measured in the image (connected
    // components of the dark holes) lie on the ground-truth centres.
    PanelSpec spec = Spec({1, 0x42}, Check::kXor, StandardLayout(0x34A5));
    SceneOptions o = Plain(1280, 720, 900);
    PanelInstance inst;
    inst.spec = spec;
    inst.pose = LookAtPose({0, -90}, {0, 0, 520}, 8, 6, 3);
    cv::Mat img;
    std::vector<PanelTruth> truth;
    ASSERT_EQ(RenderScene(o, {inst}, &img, &truth), 0);
    cv::Mat dark = img < 128, labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(dark, labels, stats, centroids, 8);
    auto nearest = [&](cv::Point2f p) {
        double best = 1e9;
        for (int i = 1; i < count; ++i) {
            if (stats.at<int>(i, cv::CC_STAT_AREA) > 5000) continue;  // the panel face
            best = std::min(best, std::hypot(centroids.at<double>(i, 0) - p.x, centroids.at<double>(i, 1) - p.y));
        }
        return best;
    };
    for (const cv::Point2f& f : truth[0].fiducials) EXPECT_LT(nearest(f), 0.35);
    for (const cv::Point2f& d : truth[0].dots) EXPECT_LT(nearest(d), 0.35);
}
