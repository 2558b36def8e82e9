// Hand renderer: determinism per seed, ground-truth boxes against the
// render's own labels, orientation transforms, the ray marcher against an
// analytic silhouette, and the engine's grey conversion.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/handrender/compose.h"
#include "tools/handrender/generate.h"
#include "tools/handrender/poses.h"
#include "tools/handrender/render.h"
#include "tools/handrender/sample.h"

using namespace orbel::handrender;

namespace {

bool SameMat(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Hand pixels beyond each side of the box (left, top, right, bottom).
void PixelsOutside(const cv::Mat& label, uint8_t bits, const cv::Rect2f& box, int out[4]) {
    out[0] = out[1] = out[2] = out[3] = 0;
    const float eps = 1e-3f;
    for (int y = 0; y < label.rows; ++y)
        for (int x = 0; x < label.cols; ++x) {
            if (!(label.at<uint8_t>(y, x) & bits)) continue;
            if (x < box.x - eps) ++out[0];
            if (y < box.y - eps) ++out[1];
            if (x + 1 > box.x + box.width + eps) ++out[2];
            if (y + 1 > box.y + box.height + eps) ++out[3];
        }
}

int SidesWithPixelsOutside(const int out[4]) {
    int n = 0;
    for (int k = 0; k < 4; ++k) n += out[k] > 0;
    return n;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(HandRender, CropsAreDeterministicPerSeed) {
    Backgrounds bg({});
    const ModelInfo& m = *FindModel("G008_15b53e");
    Crop a, b, c;
    ASSERT_TRUE(MakeCrop(m, 7, 3, 1, &bg, &a));
    ASSERT_TRUE(MakeCrop(m, 7, 3, 1, &bg, &b));
    ASSERT_TRUE(MakeCrop(m, 8, 3, 1, &bg, &c));
    EXPECT_EQ(a.grey.size(), cv::Size(17, 19));
    EXPECT_TRUE(SameMat(a.grey, b.grey));
    EXPECT_TRUE(SameMat(a.context, b.context));
    EXPECT_FALSE(SameMat(a.grey, c.grey));
}

TEST(HandRender, SceneSetsDoNotDependOnThreadCount) {
    Backgrounds bg({});
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("handrender_test_" + std::to_string(::getpid()));
    const cv::Size size(192, 144);
    ASSERT_EQ(WriteScenes((root / "one").string(), size, 4, 2, 11, &bg, 1), 4);
    ASSERT_EQ(WriteScenes((root / "three").string(), size, 4, 2, 11, &bg, 3), 4);
    EXPECT_EQ(ReadFile((root / "one/truth.csv").string()),
              ReadFile((root / "three/truth.csv").string()));
    for (int i = 0; i < 4; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "%06d.png", i);
        cv::Mat a = cv::imread((root / "one" / name).string(), cv::IMREAD_UNCHANGED);
        cv::Mat b = cv::imread((root / "three" / name).string(), cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(SameMat(a, b)) << name;
    }
    fs::remove_all(root);
}

// Scenes with near hands only: every hand within the distance cap, larger on
// average than in the default scenes, which the cap's default leaves as
// they were.
TEST(HandRender, SceneDistanceCapKeepsHandsNear) {
    Backgrounds bg({});
    const cv::Size size(320, 240);
    double near_width = 0, far_width = 0;
    int near_count = 0, far_count = 0;
    for (int index = 0; index < 8; ++index) {
        Scene a, b, c;
        ASSERT_TRUE(MakeScene(size, 2, 21, index, &bg, false, &a));
        ASSERT_TRUE(MakeScene(size, 2, 21, index, &bg, false, &b, kSceneFarMm));
        EXPECT_TRUE(SameMat(a.grey, b.grey));
        ASSERT_TRUE(MakeScene(size, 2, 21, index, &bg, false, &c, 380));
        for (const Instance& t : c.truth) {
            EXPECT_LE(t.distance_mm, 380.5f);
            if (t.pose != 33) near_width += t.box.width, ++near_count;
        }
        for (const Instance& t : a.truth)
            if (t.pose != 33) far_width += t.box.width, ++far_count;
    }
    ASSERT_GT(near_count, 0);
    ASSERT_GT(far_count, 0);
    EXPECT_GT(near_width / near_count, 1.3 * far_width / far_count);
    Scene s;
    EXPECT_FALSE(MakeScene(size, 2, 21, 0, &bg, false, &s, 50));
    EXPECT_FALSE(MakeScene(size, 2, 21, 0, &bg, false, &s, 900));
}

// Every pose box has the window's aspect and holds the hand's pixels except
// on at most one side (the wrist side, cut to fit the window); every
// fingertip box holds all of the fingertip's pixels.
TEST(HandRender, SceneBoxesEncloseTheRenderedHand) {
    Backgrounds bg({});
    int checked = 0, tips = 0;
    for (int index = 0; index < 6; ++index) {
        Scene s;
        ASSERT_TRUE(MakeScene(cv::Size(256, 192), 3, 5, index, &bg, true, &s));
        size_t mask = 0;
        for (const Instance& t : s.truth) {
            if (t.pose == 33) {
                ASSERT_GT(mask, 0u);
                int out[4];
                PixelsOutside(s.masks[mask - 1], kPartTip, t.box, out);
                EXPECT_EQ(SidesWithPixelsOutside(out), 0) << "scene " << index;
                ++tips;
                continue;
            }
            ASSERT_LT(mask, s.masks.size());
            const cv::Mat& m = s.masks[mask++];
            const PoseInfo* p = FindPose(t.pose);
            ASSERT_NE(p, nullptr);
            bool turned = t.orientation == 2 || t.orientation == 3;
            double want = turned ? static_cast<double>(p->window_h) / p->window_w
                                 : static_cast<double>(p->window_w) / p->window_h;
            EXPECT_NEAR(t.box.width / t.box.height, want, 0.01 * want) << p->name;
            int out[4];
            PixelsOutside(m, kPartHand, t.box, out);
            EXPECT_LE(SidesWithPixelsOutside(out), 1) << p->name << " o" << t.orientation;
            // The fitted box (before the pose's enlargement) is tight: hand
            // pixels reach at least one pair of its opposite sides.
            float k = PoseBoxScale(t.pose);
            cv::Rect2f fit(t.box.x + t.box.width * (1 - 1 / k) / 2,
                           t.box.y + t.box.height * (1 - 1 / k) / 2, t.box.width / k,
                           t.box.height / k);
            cv::Mat hand = (m & kPartHand);
            cv::Rect tight = cv::boundingRect(hand);
            bool spans_x = tight.x <= fit.x + 1 && tight.x + tight.width >= fit.x + fit.width - 1;
            bool spans_y = tight.y <= fit.y + 1 && tight.y + tight.height >= fit.y + fit.height - 1;
            EXPECT_TRUE(spans_x || spans_y) << p->name;
            ++checked;
        }
        EXPECT_EQ(mask, s.masks.size());
    }
    EXPECT_GE(checked, 6);
    (void)tips;
}

// A hand too tall for its window loses its wrist side, never its fingertips:
// upright, the poses whose fingers point up keep every hand pixel below the
// box's top edge.
TEST(HandRender, BoxesCutTheWristSide) {
    Backgrounds bg({});
    const int fingers_up[] = {7, 11, 12, 40, 41};
    int checked = 0, cut = 0;
    for (int index = 0; index < 60 && checked < 12; ++index) {
        Scene s;
        ASSERT_TRUE(MakeScene(cv::Size(256, 192), 3, 9, index, &bg, true, &s));
        size_t mask = 0;
        for (const Instance& t : s.truth) {
            if (t.pose == 33) continue;
            const cv::Mat& m = s.masks[mask++];
            if (t.orientation > 1 || std::find(std::begin(fingers_up), std::end(fingers_up),
                                               t.pose) == std::end(fingers_up))
                continue;
            int out[4];
            PixelsOutside(m, kPartHand, t.box, out);
            EXPECT_EQ(out[1], 0) << "pose " << t.pose << " scene " << index;
            cut += out[3] > 0;
            ++checked;
        }
    }
    EXPECT_GE(checked, 12);
    EXPECT_GT(cut, 0);  // some were cut, at the bottom
}

TEST(HandRender, TightParentCropsHoldTheHand) {
    Backgrounds bg({});
    const ModelInfo& m = *FindModel("G002_2bafe5_P");
    for (int i = 0; i < 3; ++i) {
        Crop c;
        ASSERT_TRUE(MakeCrop(m, 2, i, 1, &bg, &c));
        EXPECT_EQ(c.grey.size(), cv::Size(30, 18));
        int out[4];
        PixelsOutside(c.context_label, kPartHand, cv::Rect2f(c.box_in_context), out);
        EXPECT_LE(SidesWithPixelsOutside(out), 1);
        EXPECT_GT(c.box_width_mm, 120.0f);
        EXPECT_LT(c.box_width_mm, 320.0f);
    }
}

// The fingers of the flat hand point up in the canonical view; in each
// orientation the level variant must show them up again (for the oblique
// ones, turned 45 degrees the model's way).
TEST(HandRender, OrientationsTurnTheHandAsTheVariantsExpect) {
    struct Case {
        int orientation;
        float ux, uy;  // expected finger direction in the variant frame
    };
    const float h = std::sqrt(0.5f);
    const Case cases[] = {{0, 0, -1}, {1, 0, -1}, {2, 0, -1}, {3, 0, -1}, {4, -h, -h}, {5, -h, -h}};
    Camera cam;
    for (const Case& c : cases) {
        for (int seed = 0; seed < 4; ++seed) {
            Rng rng(100 + seed);
            HandSample s = SampleHand(11, c.orientation, rng);
            EXPECT_EQ(s.shape.left, c.orientation % 2 == 1);
            HandGeometry g = PlaceHand(s, cv::Vec3f(0, 0, 450));
            cv::Point2f tip = Project(cam, g.joints[2][3]), wrist = Project(cam, g.wrist);
            cv::Vec2f d = VariantMap(c.orientation) * cv::Vec2f(tip.x - wrist.x, tip.y - wrist.y);
            d /= std::sqrt(d.dot(d));
            // Roll jitter is at most 15 degrees, the out-of-plane turns tilt a little more.
            EXPECT_GT(d[0] * c.ux + d[1] * c.uy, std::cos(32 * 3.14159265f / 180))
                << "orientation " << c.orientation << " seed " << seed;
        }
    }
}

// A hand turned in the image plane about the optical axis is the unturned
// hand turned about it, forearm included: every cone's ends land where the
// rotation (counter-clockwise as displayed) takes them.
TEST(HandRender, TurnInPlaneTurnsHandAndForearm) {
    const cv::Vec3f centre(0, 0, 450);
    for (float deg : {-20.0f, 10.0f, 30.0f}) {
        Rng rng(7);
        HandSample s = SampleHand(8, 0, rng);
        HandSample t = s;
        TurnInPlane(&t, deg);
        const HandGeometry a = PlaceHand(s, centre), b = PlaceHand(t, centre);
        ASSERT_EQ(a.prims.size(), b.prims.size());
        const float r = deg * 3.14159265f / 180, c = std::cos(r), sn = std::sin(r);
        auto turned = [&](const cv::Vec3f& p) {
            const cv::Vec3f q = p - centre;
            return centre + cv::Vec3f(c * q[0] + sn * q[1], -sn * q[0] + c * q[1], q[2]);
        };
        int forearm = 0;
        for (size_t i = 0; i < a.prims.size(); ++i) {
            if (a.prims[i].type != Primitive::kRoundCone) continue;
            forearm += a.prims[i].group == 6;
            EXPECT_LT(cv::norm(turned(a.prims[i].a) - b.prims[i].a), 1e-2) << deg << " " << i;
            EXPECT_LT(cv::norm(turned(a.prims[i].b) - b.prims[i].b), 1e-2) << deg << " " << i;
        }
        EXPECT_GT(forearm, 0);
    }
}

// Taking the drawn roll jitter out leaves the spread that the out-of-plane
// tilts give: the wrist-to-knuckle direction in the image varies far less,
// upright and mirrored alike (the wrong sign would double the spread).
TEST(HandRender, RollJitterComesOutWithTurnInPlane) {
    Camera cam;
    for (int orientation : {0, 1}) {
        double sum[2] = {}, sum2[2] = {};
        const int n = 400;
        for (int i = 0; i < n; ++i) {
            Rng rng(31 + i);
            HandSample s = SampleHand(8, orientation, rng);
            for (int k = 0; k < 2; ++k) {
                if (k) TurnInPlane(&s, -s.roll_jitter);
                const HandGeometry g = PlaceHand(s, cv::Vec3f(0, 0, 450));
                const cv::Point2f a = Project(cam, g.wrist), b = Project(cam, g.joints[2][0]);
                const double deg = std::atan2(b.y - a.y, b.x - a.x) * 180 / 3.14159265;
                sum[k] += deg, sum2[k] += deg * deg;
            }
        }
        double sd[2];
        for (int k = 0; k < 2; ++k) sd[k] = std::sqrt(sum2[k] / n - (sum[k] / n) * (sum[k] / n));
        EXPECT_LT(sd[1], 0.6 * sd[0]) << "orientation " << orientation;
    }
}

// A single sphere-swept segment of equal radii is a sphere: its silhouette
// is a disc of radius f r / sqrt(z^2 - r^2).
TEST(HandRender, SphereSilhouetteMatchesProjection) {
    HandGeometry g;
    Primitive p;
    p.a = cv::Vec3f(10, -5, 500);
    p.b = cv::Vec3f(10, -5, 500.001f);
    p.ra = p.rb = 50;
    p.dorsal = cv::Vec3f(0, 0, -1);
    p.axis = cv::Vec3f(0, 0, 1);
    p.group = 1;
    p.Finish(0);
    g.prims.push_back(p);
    Camera cam;
    cam.f = 400;
    cam.cx = 100;
    cam.cy = 90;
    cam.width = 200;
    cam.height = 180;
    RenderLayer layer;
    ASSERT_TRUE(RenderHand(g, cam, Lighting(), Skin(), cv::Rect(0, 0, 200, 180), &layer));
    double area = cv::countNonZero(layer.label);
    double r = cam.f * 50 / std::sqrt(500.0 * 500.0 - 50.0 * 50.0);
    EXPECT_NEAR(area, 3.14159265 * r * r, 0.02 * 3.14159265 * r * r);
    double coverage = cv::sum(layer.alpha)[0];
    EXPECT_NEAR(coverage, 3.14159265 * r * r, 0.02 * 3.14159265 * r * r);
    cv::Moments mo = cv::moments(layer.label > 0, true);
    // Pixel x covers [x, x + 1): its centre is x + 0.5.
    EXPECT_NEAR(layer.roi.x + mo.m10 / mo.m00 + 0.5, cam.cx + cam.f * 10 / 500, 0.1);
    EXPECT_NEAR(layer.roi.y + mo.m01 / mo.m00 + 0.5, cam.cy - cam.f * 5 / 500, 0.1);
    // Coverage is a fraction, colour is finite and premultiplied.
    double amin, amax;
    cv::minMaxLoc(layer.alpha, &amin, &amax);
    EXPECT_GE(amin, 0.0);
    EXPECT_LE(amax, 1.0);
    EXPECT_TRUE(cv::checkRange(layer.color));
}

TEST(HandRender, RenderRefusesADegenerateCamera) {
    HandGeometry g;
    Camera cam;
    cam.width = 0;
    RenderLayer layer;
    EXPECT_FALSE(RenderHand(g, cam, Lighting(), Skin(), cv::Rect(0, 0, 10, 10), &layer));
    EXPECT_FALSE(RenderHand(g, Camera(), Lighting(), Skin(), cv::Rect(0, 0, 10, 10), nullptr));
}

TEST(HandRender, EngineGreyWeighsOneTwoOne) {
    struct Case {
        uint8_t b, g, r, grey;
    };
    const Case cases[] = {{255, 255, 255, 255}, {0, 0, 0, 0},       {1, 1, 1, 1},
                          {3, 0, 0, 0},         {0, 1, 1, 0},       {1, 2, 1, 1},
                          {0, 255, 0, 127},     {255, 0, 255, 127}, {10, 20, 31, 20}};
    cv::Mat bgr(1, static_cast<int>(sizeof(cases) / sizeof(cases[0])), CV_8UC3);
    for (int i = 0; i < bgr.cols; ++i)
        bgr.at<cv::Vec3b>(0, i) = {cases[i].b, cases[i].g, cases[i].r};
    cv::Mat g = EngineGrey(bgr);
    for (int i = 0; i < bgr.cols; ++i) EXPECT_EQ(g.at<uint8_t>(0, i), cases[i].grey) << i;
}

TEST(HandRender, PhotoSplitIsByNameAndDisjoint) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("handrender_photos_" + std::to_string(::getpid()));
    fs::create_directories(root / "sub");
    for (int i = 0; i < 24; ++i) {
        std::ofstream((root / ("p" + std::to_string(i) + ".jpg")).string()) << "x";
        std::ofstream((root / "sub" / ("q" + std::to_string(i) + ".PNG")).string()) << "x";
    }
    std::ofstream((root / "notes.txt").string()) << "x";
    PhotoList l = ListPhotos(root.string());
    EXPECT_EQ(l.train.size() + l.test.size(), 48u);
    EXPECT_GT(l.test.size(), 0u);
    EXPECT_GT(l.train.size(), l.test.size());
    for (const std::string& t : l.test) {
        EXPECT_TRUE(IsHeldOutPhoto(t));
        EXPECT_EQ(std::find(l.train.begin(), l.train.end(), t), l.train.end());
    }
    // The split follows the file name, not the folder.
    EXPECT_EQ(IsHeldOutPhoto("/a/b/p3.jpg"), IsHeldOutPhoto("/elsewhere/p3.jpg"));
    fs::remove_all(root);
    EXPECT_TRUE(ListPhotos((root / "missing").string()).train.empty());
}

TEST(HandRender, PhotoSplitHoldsOutWholePackages) {
    // Files named <package>-<file>: every file of a held-out package is held
    // out, wherever it lies, and no file of another package is.
    const struct {
        const char* path;
        bool held_out;
    } cases[] = {
        {"/p/mate-Aqua.jpg", true},         {"/q/r/mate-Storm.jpg", true},
        {"/p/ukui-calla.png", true},        {"/p/ukui-the-mouse.jpg", true},
        {"/p/opencv-aero1.jpg", false},     {"/p/plasma-Altai.png", false},
        {"/p/krita-01_canvas.png", false},  {"/p/gnome-wood-d.webp", false},
        {"/p/mateys-boat.jpg", false},      {"/p/python3-brick.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsHeldOutPhoto(c.path), c.held_out) << c.path;
}

TEST(HandRender, TexturesAreSeededAndNotFlat) {
    // The same seed gives the same texture; every kind has structure at the
    // scale of a detection window (not a flat field) and stays in range.
    const cv::Size size(160, 120);
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        Rng a(seed), b(seed);
        const cv::Mat t = Backgrounds::Texture(size, a), u = Backgrounds::Texture(size, b);
        ASSERT_EQ(t.size(), size);
        ASSERT_EQ(t.type(), CV_32FC3);
        EXPECT_EQ(cv::norm(t, u, cv::NORM_INF), 0.0);
        double lo, hi;
        cv::minMaxLoc(t.reshape(1), &lo, &hi);
        EXPECT_GE(lo, 0.0);
        EXPECT_LE(hi, 4.0);
        // Local contrast: the grey level varies inside 24-pixel windows.
        cv::Mat g;
        cv::cvtColor(t, g, cv::COLOR_BGR2GRAY);
        cv::Scalar mean, sd;
        int varied = 0, windows = 0;
        for (int y = 0; y + 24 <= size.height; y += 24)
            for (int x = 0; x + 24 <= size.width; x += 24, ++windows) {
                cv::meanStdDev(g(cv::Rect(x, y, 24, 24)), mean, sd);
                varied += sd[0] > 0.005;
            }
        EXPECT_GE(2 * varied, windows);
    }
}

TEST(HandRender, SyntheticShareMixesClutterIntoPhotographs) {
    // One flat grey photograph: its patches are flat (up to the colour cast),
    // synthetic clutter is not.
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("handrender_share_" + std::to_string(::getpid()));
    fs::create_directories(root);
    const std::string photo = (root / "flat.png").string();
    ASSERT_TRUE(cv::imwrite(photo, cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(128))));
    const struct { float share, lo, hi; } cases[] = {{0, 0, 0}, {0.3f, 0.25f, 0.35f}, {1, 1, 1}};
    for (const auto& c : cases) {
        Backgrounds bg({photo}, c.share);
        Rng rng(5);
        int synthetic = 0;
        const int n = 400;
        for (int i = 0; i < n; ++i) {
            cv::Mat p = bg.Patch(cv::Size(64, 48), rng);
            ASSERT_EQ(p.size(), cv::Size(64, 48));
            cv::Scalar mean, sd;
            cv::meanStdDev(p, mean, sd);
            synthetic += sd[0] + sd[1] + sd[2] > 1e-3;
        }
        EXPECT_GE(synthetic, c.lo * n) << c.share;
        EXPECT_LE(synthetic, c.hi * n) << c.share;
    }
    fs::remove_all(root);
}

TEST(HandRender, ModelTableMatchesPoses) {
    EXPECT_EQ(ModelCount(), 16);
    EXPECT_EQ(PoseCount(), 11);
    for (int i = 0; i < ModelCount(); ++i) {
        const ModelInfo& m = ModelAt(i);
        const PoseInfo* p = FindPose(m.pose_code);
        ASSERT_NE(p, nullptr) << m.name;
        EXPECT_EQ(m.window_w, p->window_w) << m.name;
        EXPECT_EQ(m.window_h, p->window_h) << m.name;
        EXPECT_EQ(std::string(m.name).substr(1, 3), std::string(p->name).substr(1, 3));
    }
    EXPECT_EQ(FindModel("G999_000000"), nullptr);
    EXPECT_EQ(FindModel(nullptr), nullptr);
}

TEST(HandRender, GeneratorsRefuseBadArguments) {
    Backgrounds bg({});
    const ModelInfo& m = ModelAt(0);
    Crop c;
    Scene s;
    cv::Mat g;
    EXPECT_FALSE(MakeCrop(m, 1, 0, 1, nullptr, &c));
    EXPECT_FALSE(MakeCrop(m, 1, 0, 0, &bg, &c));
    EXPECT_FALSE(MakeCrop(m, 1, 0, 1, &bg, nullptr));
    for (float turn : {-1.0f, 46.0f, std::nanf("")})
        EXPECT_FALSE(MakeCrop(m, 1, 0, 1, &bg, &c, 0.25f, turn));
    EXPECT_FALSE(MakeScene(cv::Size(32, 32), 1, 1, 0, &bg, false, &s));
    EXPECT_FALSE(MakeScene(cv::Size(128, 128), -1, 1, 0, &bg, false, &s));
    EXPECT_FALSE(MakeNegative(cv::Size(0, 10), 1, 0, &bg, &g));
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("handrender_refused_" + std::to_string(::getpid()));
    EXPECT_EQ(WriteCrops(dir.string(), m, -1, 1, 1, &bg, 1), -1);
    EXPECT_EQ(WriteScenes(dir.string(), cv::Size(128, 96), -5, 1, 1, &bg, 1), -1);
    EXPECT_EQ(WriteNegatives(dir.string(), cv::Size(128, 96), 3, 1, nullptr, 1), -1);
    EXPECT_FALSE(fs::exists(dir));
    // An empty set is a valid set.
    EXPECT_EQ(WriteNegatives(dir.string(), cv::Size(128, 96), 0, 1, &bg, 1), 0);
    EXPECT_TRUE(fs::exists(dir / "images.txt"));
    fs::remove_all(dir);
}
