// Harness: matching and counting on hand-made frames with known answers,
// the curve and its area, reading scene sets, and the cascade backend's
// mapping of level-variant hits against the runtime's own pyramid, and
// the scoring of a run of all poses together and of the searched sizes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <opencv2/core/core_c.h>
#include <opencv2/core/types_c.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cascade/pyramid.h"
#include "tools/handrender/generate.h"
#include <opencv2/imgcodecs.hpp>

#include "tools/harness/detector.h"
#include "tools/harness/engine_backend.h"
#include "tools/harness/evaluate.h"
#include "tools/harness/report.h"
#include "tools/harness/runner.h"

using namespace orbel::harness;

namespace {

Truth T(float x, float y, float w, float h, int pose, int ori = 0) {
    Truth t;
    t.box = cv::Rect2f(x, y, w, h);
    t.pose = pose;
    t.orientation = ori;
    return t;
}

Detection D(float x, float y, float w, float h, float score, int pose) {
    Detection d;
    d.box = cv::Rect2f(x, y, w, h);
    d.score = score;
    d.pose = pose;
    return d;
}

}  // namespace

TEST(Harness, OverlapIsIntersectionOverUnion) {
    struct Case {
        cv::Rect2f a, b;
        double iou;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},    {{0, 0, 10, 10}, {5, 0, 10, 10}, 50.0 / 150.0},
        {{0, 0, 10, 10}, {10, 0, 10, 10}, 0.0},   {{0, 0, 10, 10}, {2, 2, 5, 5}, 25.0 / 100.0},
        {{0, 0, 4, 4}, {2, 2, 4, 4}, 4.0 / 28.0}, {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Overlap(c.a, c.b), c.iou, 1e-9);
        EXPECT_NEAR(Overlap(c.b, c.a), c.iou, 1e-9);
        double inter = (c.a & c.b).area(), uni = c.a.area() + c.b.area() - inter;
        if (uni > 0) {
            EXPECT_NEAR(Overlap(c.a, c.b), inter / uni, 1e-6);  // OpenCV's intersection
        }
    }
}

// Two frames of a pose-7 detector:
//   frame A: an open hand (7) found once and once more (a duplicate), a fist
//            (10) taken for an open hand, a detection on nothing, and a left
//            open hand (orientation 1) outside the detector's scope;
//   frame B: an open hand that is missed.
TEST(Harness, MatchingAndCountingOnAHandMadeCase) {
    Scope scope;
    scope.pose = 7;
    scope.orientations = 1u << 0;
    Evaluation ev;
    std::vector<Truth> a = {T(10, 10, 50, 40, 7), T(100, 100, 30, 34, 10),
                            T(200, 10, 50, 40, 7, 1)};
    std::vector<Detection> da = {
        D(14, 12, 50, 40, 0.5f, 7),    // duplicate of the hit below: false positive
        D(12, 10, 50, 40, 0.9f, 7),    // the hit (higher score wins the match)
        D(101, 100, 30, 34, 0.7f, 7),  // on the fist: false positive, confused with 10
        D(300, 300, 20, 20, 0.3f, 7),  // on nothing: false positive
        D(202, 10, 50, 40, 0.8f, 7),   // on the out-of-scope left hand: ignored
        D(10, 10, 50, 40, 0.95f, 10),  // another pose's detection: not this detector's
    };
    MatchFrame(a, da, scope, &ev);
    std::vector<Truth> b = {T(40, 40, 60, 50, 7)};
    MatchFrame(b, {D(0, 0, 10, 10, 0.6f, 7)}, scope, &ev);  // far from the truth

    const Counts& c = ev.counts;
    EXPECT_EQ(c.frames, 2);
    EXPECT_EQ(c.truths, 2);
    EXPECT_EQ(c.hits, 1);
    EXPECT_EQ(c.false_pos, 4);
    EXPECT_EQ(c.misses, 1);
    EXPECT_EQ(c.ignored, 1);
    ASSERT_EQ(c.confused.size(), 1u);
    EXPECT_EQ(c.confused.at(10), 1);
    EXPECT_DOUBLE_EQ(c.Recall(), 0.5);
    EXPECT_DOUBLE_EQ(c.Precision(), 0.2);
    EXPECT_DOUBLE_EQ(c.FalsePosPerFrame(), 2.0);

    // Scores in order: 0.9 hit, 0.7 fp, 0.6 fp, 0.5 fp, 0.3 fp.
    std::vector<CurvePoint> pr = PrecisionRecall(ev);
    ASSERT_EQ(pr.size(), 5u);
    const double want_p[] = {1.0, 0.5, 1.0 / 3, 0.25, 0.2};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(pr[i].recall, 0.5, 1e-12) << i;
        EXPECT_NEAR(pr[i].precision, want_p[i], 1e-12) << i;
    }
    EXPECT_FLOAT_EQ(pr[0].score, 0.9f);
    EXPECT_NEAR(AveragePrecision(pr), 0.5, 1e-12);
}

TEST(Harness, AveragePrecisionUsesTheMonotonePrecision) {
    Evaluation ev;
    ev.counts.truths = 4;
    // hit, fp, hit, hit, fp: recall 0.25, 0.25, 0.5, 0.75, 0.75.
    ev.scored = {{5, true}, {4, false}, {3, true}, {2, true}, {1, false}};
    std::vector<CurvePoint> pr = PrecisionRecall(ev);
    ASSERT_EQ(pr.size(), 5u);
    // 0.25 * 1 + 0.25 * 3/4 + 0.25 * 3/4: at recall 0.5 the precision of 2/3
    // is lifted to the 3/4 reached further on.
    EXPECT_NEAR(AveragePrecision(pr), 0.25 + 0.25 * 0.75 + 0.25 * 0.75, 1e-12);
    // Tied scores make one point.
    ev.scored = {{1, true}, {1, false}};
    EXPECT_EQ(PrecisionRecall(ev).size(), 1u);
    EXPECT_EQ(AveragePrecision({}), 0.0);
}

TEST(Harness, EachTruthIsHitAtMostOnceAndByTheBestOverlap) {
    Scope scope;
    scope.pose = 12;
    Evaluation ev;
    // Two neighbouring truths. The stronger detection overlaps both (0.74 and
    // 0.90) and must take the second, leaving the first to the weaker one,
    // which overlaps only the first enough (0.74 and 0.48).
    std::vector<Truth> t = {T(0, 0, 40, 40, 12), T(8, 0, 40, 40, 12)};
    MatchFrame(t, {D(-6, 0, 40, 40, 0.9f, 12), D(6, 0, 40, 40, 1, 12)}, scope, &ev);
    EXPECT_EQ(ev.counts.hits, 2);
    EXPECT_EQ(ev.counts.false_pos, 0);
    EXPECT_EQ(ev.counts.misses, 0);
    // A second detection on a truth already hit is a false positive.
    MatchFrame({T(0, 0, 40, 40, 12)}, {D(0, 0, 40, 40, 1, 12), D(1, 0, 40, 40, 1, 12)}, scope, &ev);
    EXPECT_EQ(ev.counts.hits, 3);
    EXPECT_EQ(ev.counts.false_pos, 1);
    // Exactly half overlap counts, just below does not.
    Evaluation ev2;
    MatchFrame({T(0, 0, 30, 10, 12)}, {D(10, 0, 30, 10, 1, 12)}, scope, &ev2);  // IoU 0.5
    MatchFrame({T(0, 0, 30, 10, 12)}, {D(10.1f, 0, 30, 10, 1, 12)}, scope, &ev2);
    EXPECT_EQ(ev2.counts.hits, 1);
    EXPECT_EQ(ev2.counts.false_pos, 1);
    MatchFrame({}, {}, scope, nullptr);  // no output: nothing happens
}

TEST(Harness, ReadsTheRenderersSceneSets) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("harness_set_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    orbel::handrender::Instance i1, i2;
    i1.pose = 8;
    i1.orientation = 2;
    i1.box = cv::Rect2f(10.5f, 20, 30, 50);
    i2.pose = 33;
    i2.box = cv::Rect2f(1, 2, 3, 4);
    std::vector<std::string> names = {"a.png", "b.png", "c.png"};
    ASSERT_TRUE(
        orbel::handrender::WriteTruth((dir / "truth.csv").string(), names, {{i1, i2}, {}, {i2}}));
    std::ofstream((dir / "images.txt").string()) << "a.png\nb.png\nc.png\n";
    std::vector<Frame> frames;
    std::string err;
    ASSERT_TRUE(ReadSceneSet(dir.string(), &frames, &err)) << err;
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_EQ(frames[0].truth.size(), 2u);
    EXPECT_EQ(frames[0].truth[0].pose, 8);
    EXPECT_EQ(frames[0].truth[0].orientation, 2);
    EXPECT_FLOAT_EQ(frames[0].truth[0].box.x, 10.5f);
    EXPECT_TRUE(frames[1].truth.empty());
    EXPECT_EQ(frames[2].truth.size(), 1u);

    // Malformed sets are refused with a reason.
    const char* bad[] = {
        "image,x,y,w,h,pose,orientation\nz.png,1,2,3,4,7,0\n",   // image not listed
        "image,x,y,w,h,pose,orientation\na.png,1,2,-3,4,7,0\n",  // negative width
        "image,x,y,w,h,pose,orientation\na.png,1,2,3,4,7,9\n",   // orientation out of range
        "image,x,y,w,h,pose,orientation\na.png,1,2,3,nan,7,0\n",
        "image,x,y,w,h,pose,orientation\na.png,1,2,3\n",
    };
    for (const char* text : bad) {
        std::ofstream((dir / "truth.csv").string()) << text;
        err.clear();
        EXPECT_FALSE(ReadSceneSet(dir.string(), &frames, &err)) << text;
        EXPECT_FALSE(err.empty());
    }
    fs::remove_all(dir);
    EXPECT_FALSE(ReadSceneSet(dir.string(), &frames, &err));
}

// A hit in a level variant must land on the frame pixels that the variant
// shows there: compare the runtime pyramid's level-0 variants pixel by pixel.
TEST(Harness, VariantHitsMapBackToTheFrame) {
    cv::Mat frame(48, 64, CV_8U);
    cv::RNG rng(3);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    IplImage ipl = cvIplImage(frame);
    orbel::noctil_pyramid_t* pyr = orbel::vantiroPyramidCalloc();
    ASSERT_NE(pyr, nullptr);
    ASSERT_EQ(orbel::vantiroBuildPyramid(&ipl, 1.2, 1, 0.0f, pyr), 0);
    for (int k = 0; k < 4; ++k) {
        int mirrored = k & 1, turned = k >= 2;
        orbel::ReqBuildLevel(pyr, 0, mirrored, turned);
    }
    ASSERT_EQ(orbel::vantiroUpdatePyramidLevels(&ipl, pyr), 0);
    for (int k = 0; k < 4; ++k) {
        double scale = 0;
        IplImage* v = orbel::GetPyramidLevel(pyr, 0, &scale, k & 1, k >= 2);
        ASSERT_NE(v, nullptr);
        ASSERT_DOUBLE_EQ(scale, 1.0);
        cv::Mat var = cv::cvarrToMat(v);
        const cv::Rect hit(5, 7, 9, 4);  // in the variant's axes
        cv::Rect2f f = VariantToFrame(cv::Rect2f(hit), k, frame.cols, frame.rows, scale);
        ASSERT_EQ(f.area(), hit.area()) << k;
        // The frame region turned the way the variant turns it.
        cv::Mat region = frame(cv::Rect(f)).clone();
        if (k & 1) cv::flip(region, region, 1);
        if (k >= 2) cv::rotate(region, region, cv::ROTATE_90_CLOCKWISE);
        EXPECT_EQ(cv::norm(region, var(hit), cv::NORM_INF), 0) << "orientation " << k;
    }
    // Oblique orientations scan the upright and mirrored variants.
    EXPECT_EQ(VariantToFrame(cv::Rect2f(1, 2, 3, 4), 4, 64, 48, 1.0), cv::Rect2f(2, 3, 3, 4));
    EXPECT_EQ(VariantToFrame(cv::Rect2f(1, 2, 3, 4), 5, 64, 48, 1.0), cv::Rect2f(59, 3, 3, 4));
    orbel::vantiroPyramidFree(&pyr);
}

TEST(Harness, CascadeBackendOnTheBuiltInModels) {
    std::string err;
    EXPECT_EQ(MakeCascadeDetector("G999_123456", CascadeOptions(), &err), nullptr);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(PoseOfModel("G229_6aa37b_O"), 41);
    EXPECT_EQ(PoseOfModel("G501_9c1739"), 33);
    EXPECT_EQ(PoseOfModel("X001"), 0);
    EXPECT_EQ(PoseOfModel(""), 0);

    std::unique_ptr<Detector> plain = MakeCascadeDetector("G008_15b53e", CascadeOptions(), &err);
    ASSERT_NE(plain, nullptr) << err;
    EXPECT_EQ(plain->Pose(), 10);
    EXPECT_EQ(plain->Orientations(), 1u);
    std::unique_ptr<Detector> oblique =
        MakeCascadeDetector("G032_ade801_O", CascadeOptions(), &err);
    ASSERT_NE(oblique, nullptr) << err;
    EXPECT_EQ(oblique->Orientations(), 1u << 4);

    CascadeOptions all;
    all.orientations = 0x3F;
    std::unique_ptr<Detector> d = MakeCascadeDetector("G008_15b53e", all, &err);
    ASSERT_NE(d, nullptr);
    cv::Mat frame(96, 128, CV_8U, cv::Scalar(90));
    std::vector<Detection> out(3);
    EXPECT_TRUE(d->Detect(frame, &out));
    for (const Detection& x : out) {
        EXPECT_EQ(x.pose, 10);
        EXPECT_GE(x.box.x, 0);
        EXPECT_LE(x.box.x + x.box.width, frame.cols);
    }
    cv::Mat colour(96, 128, CV_8UC3, cv::Scalar::all(0));
    EXPECT_FALSE(d->Detect(colour, &out));
    EXPECT_FALSE(d->Detect(cv::Mat(), &out));
    EXPECT_FALSE(d->Detect(frame, nullptr));
}

TEST(Harness, ReportsWriteEveryRow) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("harness_report_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ReportRow r;
    r.detector = "G001_bd9016";
    r.pose = 7;
    r.orientations = 1;
    r.counts.frames = 4;
    r.counts.truths = 3;
    r.counts.hits = 2;
    r.counts.false_pos = 2;
    r.counts.confused[10] = 1;
    r.curve = {{2, 1.0 / 3, 1.0}, {1, 2.0 / 3, 0.5}};
    r.negative_frames = 10;
    r.negative_false_pos = 5;
    r.negative_megapixels = 3.072;
    r.hit_score = 12.5;
    r.false_pos_score = 3;
    r.negative_score = 2.25;
    ReportRow r2 = r;
    r2.detector = "G008_15b53e";
    r2.counts.confused.clear();
    std::vector<ReportRow> rows = {r, r2};
    ASSERT_TRUE(WriteTableCsv((dir / "t.csv").string(), rows));
    ASSERT_TRUE(WriteTableMarkdown((dir / "t.md").string(), rows));
    ASSERT_TRUE(WriteConfusionCsv((dir / "c.csv").string(), rows));
    std::ifstream csv((dir / "t.csv").string());
    std::string header, line1;
    std::getline(csv, header);
    std::getline(csv, line1);
    EXPECT_EQ(line1,
              "G001_bd9016,7,0,4,3,2,2,0,0,0.6667,0.5000,0.5000,0.0000,10,0.500,1.628,12.50,3.00,"
              "2.25");
    std::ifstream conf((dir / "c.csv").string());
    std::getline(conf, header);
    EXPECT_EQ(header, "detector,pose,background,on_10");
    std::getline(conf, line1);
    EXPECT_EQ(line1, "G001_bd9016,7,1,1");
    cv::Mat plot = PlotPrecisionRecall(rows, cv::Size(400, 300));
    EXPECT_EQ(plot.size(), cv::Size(400, 300));
    EXPECT_FALSE(WriteTableCsv((dir / "missing" / "t.csv").string(), rows));
    fs::remove_all(dir);
}

namespace {

// Hands out fixed detections of several poses, one list per call in order.
class Scripted : public Detector {
  public:
    explicit Scripted(std::vector<std::vector<Detection>> frames) : frames_(std::move(frames)) {}
    std::string Name() const override { return "scripted"; }
    int Pose() const override { return 0; }
    uint32_t Orientations() const override { return 0x3; }
    bool Detect(const cv::Mat&, std::vector<Detection>* out) override {
        if (next_ >= frames_.size()) return false;
        *out = frames_[next_++];
        return true;
    }

  private:
    std::vector<std::vector<Detection>> frames_;
    size_t next_ = 0;
};

}  // namespace

// One run of every pose together, replayed pose by pose, scores each pose
// exactly as matching its own detections frame by frame does; the scores
// per hit and per false positive are the means over them.
TEST(Harness, AllPosesRunIsScoredPoseByPose) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("harness_all_" + std::to_string(::getpid()));
    fs::create_directories(dir / "neg");
    const cv::Mat blank(100, 200, CV_8UC1, cv::Scalar(0));
    std::vector<Frame> frames(2);
    frames[0].image = "a.png";
    frames[0].truth = {T(10, 10, 40, 40, 7), T(100, 10, 40, 40, 12)};
    frames[1].image = "b.png";
    frames[1].truth = {T(60, 20, 40, 40, 12)};
    for (const Frame& f : frames) cv::imwrite((dir / f.image).string(), blank);
    cv::imwrite((dir / "neg" / "n.png").string(), blank);
    std::ofstream((dir / "neg" / "images.txt").string()) << "n.png\n";
    const std::vector<std::vector<Detection>> script = {
        {D(11, 10, 40, 40, 9, 7), D(100, 11, 40, 40, 4, 7), D(101, 10, 40, 40, 6, 12)},
        {D(0, 60, 30, 30, 2, 7), D(60, 21, 40, 40, 8, 12)},
        {D(5, 5, 20, 20, 3, 12)},
    };
    Scripted all(script);
    std::vector<std::vector<Detection>> recorded;
    std::string err;
    ASSERT_TRUE(RecordDetections(&all, dir.string(), frames, (dir / "neg").string(), &recorded,
                                 &err))
        << err;
    ASSERT_EQ(recorded.size(), 3u);
    for (int pose : {7, 12}) {
        SCOPED_TRACE(pose);
        std::unique_ptr<Detector> replay = MakeReplayDetector(pose, "replay", &recorded);
        ReportRow row;
        ASSERT_TRUE(EvaluateScenes(replay.get(), dir.string(), frames, &row, &err)) << err;
        ASSERT_TRUE(EvaluateNegatives(replay.get(), (dir / "neg").string(), &row, &err)) << err;
        Evaluation direct;
        Scope scope;
        scope.pose = pose;
        scope.orientations = 0x3;
        for (size_t i = 0; i < frames.size(); ++i) MatchFrame(frames[i].truth, script[i], scope, &direct);
        EXPECT_EQ(row.counts.hits, direct.counts.hits);
        EXPECT_EQ(row.counts.false_pos, direct.counts.false_pos);
        EXPECT_EQ(row.counts.confused, direct.counts.confused);
        EXPECT_EQ(row.negative_false_pos, pose == 12 ? 1 : 0);
        if (pose == 7) {
            // A hit of score 9; false positives of scores 4 (on the V sign) and 2.
            EXPECT_DOUBLE_EQ(row.hit_score, 9);
            EXPECT_DOUBLE_EQ(row.false_pos_score, 3);
            EXPECT_EQ(row.counts.confused.at(12), 1);
        } else {
            EXPECT_DOUBLE_EQ(row.hit_score, 7);
            EXPECT_DOUBLE_EQ(row.negative_score, 3);
        }
        // The recording is used up.
        std::vector<Detection> dets;
        EXPECT_FALSE(replay->Detect(blank, &dets));
    }
    fs::remove_all(dir);
}

// Instances smaller than the searched sizes are "don't care": neither a miss
// nor, when found, a hit or a false positive.
TEST(Harness, InstancesBelowTheLeastBoxAreDontCare) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("harness_minbox_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<Frame> frames(1);
    frames[0].image = "a.png";
    // 100 x 200 frame: the shorter side is 100; at 0.3 the least box side is 30.
    frames[0].truth = {T(10, 10, 40, 40, 7), T(100, 10, 20, 25, 7), T(150, 50, 25, 25, 8)};
    cv::imwrite((dir / "a.png").string(), cv::Mat(100, 200, CV_8UC1, cv::Scalar(0)));
    const std::vector<std::vector<Detection>> script = {
        {D(10, 10, 40, 40, 5, 7), D(100, 10, 20, 25, 5, 7), D(150, 50, 25, 25, 5, 7)}};
    const struct {
        float min_box;
        int truths, hits, false_pos, ignored, misses;
    } cases[] = {{0, 2, 2, 1, 0, 0}, {0.3f, 1, 1, 1, 1, 0}, {0.5f, 0, 0, 1, 2, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min_box);
        std::unique_ptr<Detector> replay = MakeReplayDetector(7, "replay", &script);
        ReportRow row;
        std::string err;
        ASSERT_TRUE(EvaluateScenes(replay.get(), dir.string(), frames, &row, &err, c.min_box));
        EXPECT_EQ(row.counts.truths, c.truths);
        EXPECT_EQ(row.counts.hits, c.hits);
        EXPECT_EQ(row.counts.false_pos, c.false_pos);  // the one on the other pose stays
        EXPECT_EQ(row.counts.ignored, c.ignored);
        EXPECT_EQ(row.counts.truths - row.counts.hits, c.misses);
    }
    fs::remove_all(dir);
}

// A hand and its mirror image in turn, frames unrelated: the engine backend
// searches both orientations in every frame and boxes the hand each time.
// With the engine's round robin (one orientation a frame while the item
// history holds none of the pose, else only those it holds) at most every
// other frame is searched in the hand's orientation.
TEST(Harness, EngineBackendSearchesBothOrientationsOfEveryFrame) {
    const orbel::handrender::ModelInfo* model = orbel::handrender::FindModel("G016_86bc34");
    ASSERT_NE(model, nullptr);
    orbel::handrender::Backgrounds clutter({});
    EngineSettings round_robin;
    round_robin.forced = false;
    auto boxed = [](const EngineSettings& settings, const std::vector<cv::Mat>& frames) {
        std::string err;
        std::unique_ptr<Detector> det = MakeEngineDetector(11, &err, settings);
        EXPECT_NE(det, nullptr) << err;
        int n = 0;
        std::vector<Detection> dets;
        for (const cv::Mat& f : frames)
            if (det && det->Detect(f, &dets) && !dets.empty()) ++n;
        return n;
    };
    int tried = 0;
    for (int index = 0; index < 40 && tried < 1; ++index) {
        orbel::handrender::Crop crop;
        if (!orbel::handrender::MakeCrop(*model, 41, index, 6, &clutter, &crop, 0.65f)) continue;
        cv::Mat mirrored;
        cv::flip(crop.frame, mirrored, 1);
        const std::vector<cv::Mat> frames = {mirrored, crop.frame.clone(), mirrored,
                                             crop.frame.clone()};
        // Only hands the cascade finds both ways tell the two settings apart.
        if (boxed(EngineSettings(), frames) != 4) continue;
        SCOPED_TRACE(index);
        ++tried;
        EXPECT_LE(boxed(round_robin, frames), 2);
    }
    EXPECT_EQ(tried, 1);
}

// Settings the library refuses fail the backend instead of running without them.
TEST(Harness, EngineBackendRefusesASensitivityOutOfRange) {
    EngineSettings settings;
    settings.sensitivity = 10;
    std::string err;
    EXPECT_EQ(MakeEngineDetector(11, &err, settings), nullptr);
    EXPECT_NE(err.find("sensitivity"), std::string::npos) << err;
    settings.sensitivity = 9;
    EXPECT_NE(MakeEngineDetector(11, &err, settings), nullptr) << err;
}
