// Cascade training of one built-in model.
#include "tools/trainer/train.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>

#include <opencv2/imgproc.hpp>

#include "cascade/classifier.h"
#include "tools/handrender/compose.h"
#include "tools/handrender/generate.h"
#include "tools/handrender/poses.h"
#include "tools/trainer/boost.h"
#include "tools/trainer/checkpoint.h"

namespace orbel {
namespace trainer {

namespace {

const ModelSpec kSpecs[] = {
    {"G001_bd9016", 24, 20, 29, 310, 1230},   {"G001_fa4266_O", 24, 20, 29, 308, 1170},
    {"G002_2bafe5_P", 30, 18, 27, 534, 1792}, {"G002_ac55fd", 30, 18, 28, 314, 1233},
    {"G008_15b53e", 17, 19, 28, 293, 896},    {"G016_86bc34", 17, 25, 32, 798, 1979},
    {"G032_86a3c4", 18, 20, 29, 400, 1170},   {"G032_ade801_O", 18, 20, 28, 356, 1043},
    {"G101_cdf68c", 19, 18, 28, 336, 979},    {"G102_564c4d", 26, 17, 28, 456, 1443},
    {"G141_1a27b0", 18, 20, 29, 605, 1468},   {"G141_d0691f_O", 18, 20, 29, 544, 1319},
    {"G201_e7c29b", 21, 17, 30, 424, 1221},   {"G229_124f60", 24, 20, 28, 482, 1670},
    {"G229_6aa37b_O", 24, 20, 28, 443, 1491}, {"G501_9c1739", 19, 19, 27, 551, 1322},
};

}  // namespace

const KeptStage kKeptStages[28] = {
    {0, 2, -0.5415612f},     {2, 3, -0.8642626f},     {5, 4, -0.9406653f},
    {9, 4, -0.91879267f},    {13, 4, -0.9081084f},    {17, 5, -0.89240944f},
    {22, 6, -0.9445847f},    {28, 7, -1.0104212f},    {35, 7, -1.006923f},
    {42, 7, -0.9760472f},    {49, 8, -1.0165128f},    {57, 8, -0.9813903f},
    {65, 9, -0.9676018f},    {74, 10, -0.9929964f},   {84, 11, -0.9928274f},
    {95, 11, -0.9801907f},   {106, 12, -1.0296799f},  {118, 12, -0.9905201f},
    {130, 13, -0.99447304f}, {143, 13, -1.0040361f},  {156, 15, -1.009712f},
    {171, 16, -0.98225194f}, {187, 16, -0.9822513f},  {203, 16, -0.9711017f},
    {219, 17, -0.97705215f}, {236, 18, -0.97010463f}, {254, 19, -0.9873506f},
    {273, 20, -0.9925952f},
};

const KeptNode kKeptFirstTree[kTreeNodes] = {
    {{2, 3, 4, 4},
     {0x51C7F3F7, 0x73CFF7FF, 0x515171F3, 0x755FF1FF, 0x4004F7FF, 0x0000C28A, 0x0001F3EF,
      0x0001E04A}},
    {{5, 5, 3, 3},
     {0xF7EFFFCE, 0xFFFDFBDA, 0xD7DFC5CE, 0xFFFFFBEA, 0xD7BF97EF, 0x57F3F7EE, 0xD1DFD5EF,
      0x57FFF7EF}},
    {{0, 3, 3, 4},
     {0xFFA8E780, 0xFD8EF280, 0x55F54400, 0x55CD0000, 0xFCA3F780, 0xFF00B700, 0x75A75100,
      0x55C70000}},
    {{0, 1, 5, 6},
     {0xFFCDF7DD, 0xFFDDFFDF, 0xFD64F5FD, 0xFFDDFBFF, 0xFB49BBFF, 0x3BB420AB, 0xFF01FBFB,
      0x33DF12DB}},
    {{0, 3, 4, 4},
     {0xF5FFF7A0, 0xD5FDF7FA, 0x7575F7E8, 0x555D8094, 0xB7BFF3BA, 0x00EFB4F8, 0x77FFFFB8,
      0x5553F000}},
    {{1, 6, 4, 3},
     {0xF79FFBAA, 0xF37EFBFF, 0x02057120, 0xF7DDF5FF, 0x7688F7AE, 0x1080A0E0, 0x0492408A,
      0x51DFD3DF}},
    {{4, 6, 3, 3},
     {0xE4A6ECAA, 0x800AA8AA, 0xAAEEAAAA, 0x80AAEAA8, 0x008280EA, 0x0002A2A2, 0x05E0D4FF,
      0x0023EA2B}},
};

const float kKeptFirstLeaves[kTreeLeaves] = {-0.93555444f, -0.09236363f, -0.6364423f, 0.6937473f,
                                             -0.7532309f,  0.43848f,     0.12540323f, 0.93045187f};

int ModelSpecCount() {
    return static_cast<int>(sizeof(kSpecs) / sizeof(kSpecs[0]));
}
const ModelSpec& ModelSpecAt(int index) {
    return kSpecs[index];
}
const ModelSpec* FindModelSpec(const std::string& name) {
    for (const ModelSpec& s : kSpecs)
        if (name == s.name) return &s;
    return nullptr;
}

std::vector<int> StageSchedule(int stages, int trees) {
    // The kept model's per-stage tree counts are the shape the other
    // schedules follow.
    auto kept = [](int s) { return kKeptStages[s].ntrees; };
    if (stages == 28 && trees == 293) {
        std::vector<int> out(28);
        for (int s = 0; s < 28; ++s) out[s] = kept(s);
        return out;
    }
    // The kept model's growth, stretched to the stage count and scaled to
    // the tree count; rounding by largest remainder.
    std::vector<double> shape(stages);
    double sum = 0;
    for (int s = 0; s < stages; ++s) {
        const double u = stages > 1 ? 27.0 * s / (stages - 1) : 0;
        const int a = static_cast<int>(u);
        const int b = std::min(27, a + 1);
        shape[s] = kept(a) + (u - a) * (kept(b) - kept(a));
        sum += shape[s];
    }
    std::vector<int> out(stages);
    std::vector<std::pair<double, int>> rest;
    int total = 0;
    for (int s = 0; s < stages; ++s) {
        const double want = shape[s] * trees / sum;
        out[s] = std::max(2, static_cast<int>(std::floor(want)));
        total += out[s];
        rest.push_back({want - std::floor(want), s});
    }
    std::sort(rest.begin(), rest.end(), std::greater<std::pair<double, int>>());
    for (size_t k = 0; total < trees; k = (k + 1) % rest.size()) {
        ++out[rest[k].second];
        ++total;
    }
    for (int s = stages - 1; total > trees; s = s > 0 ? s - 1 : stages - 1) {
        if (out[s] > 2) {
            --out[s];
            --total;
        }
    }
    return out;
}

cv::Rect MisplacedWindow(const cv::Rect2f& b, int kind, cv::Size frame, std::mt19937_64& r) {
    std::uniform_real_distribution<double> u(0, 1);
    double w = b.width, h = b.height, x = b.x, y = b.y;
    if (kind == 0) {
        // A part of the box: 0.45 to 0.65 of it, somewhere inside it.
        const double k = 0.45 + 0.2 * u(r);
        x += (w - w * k) * u(r), y += (h - h * k) * u(r);
        w *= k, h *= k;
    } else if (kind == 1) {
        // A window 1.5 to 2.1 times the box, the box somewhere inside it,
        // smaller where the frame is too small for it, and none where the
        // frame cannot hold 1.5 times the box (it would overlap too much).
        double k = 1.5 + 0.6 * u(r);
        k = std::min({k, frame.width / w, frame.height / h});
        if (k < 1.5) return cv::Rect();
        x -= (w * k - w) * u(r), y -= (h * k - h) * u(r);
        w *= k, h *= k;
        x = std::min(std::max(x, 0.0), frame.width - w);
        y = std::min(std::max(y, 0.0), frame.height - h);
    } else {
        // About the box's size, moved by 0.4 to 0.75 of it in any direction.
        const double k = std::exp(0.1 * (2 * u(r) - 1));
        const double a = 2 * CV_PI * u(r), d = 0.4 + 0.35 * u(r);
        x += w * (1 - k) / 2 + d * std::cos(a) * w;
        y += h * (1 - k) / 2 + d * std::sin(a) * h;
        w *= k, h *= k;
    }
    return cv::Rect(cvRound(x), cvRound(y), std::max(4, cvRound(w)), std::max(4, cvRound(h)));
}

namespace {

using Clock = std::chrono::steady_clock;

// Mining visits every kMineStep-th position of the runtime's scan grid.
constexpr int kMineStep = 3;
using Row = std::vector<uint8_t>;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

bool PassesAll(const Model& m, const uint8_t* row) {
    size_t first = 0;
    for (const Stage& s : m.stages) {
        if (StageSum(m, first, s.ntrees, row) < s.threshold) return false;
        first += s.ntrees;
    }
    return true;
}

double Overlap(const cv::Rect& a, const cv::Rect& b) {
    const double i = (a & b).area();
    const double u = a.area() + b.area() - i;
    return u > 0 ? i / u : 0;
}

// Frames to mine, with the boxes of the model's own pose that must not be
// mined (their windows are positives or "don't care").
struct Frames {
    std::vector<int> index;  // the render index of each frame
    std::vector<cv::Mat> grey;
    std::vector<std::vector<cv::Rect>> avoid;
    // Per frame and level, the scan positions the cascade accepted when the
    // frame was last mined (empty: not mined yet). A window a cascade
    // rejects stays rejected once stages are added, so a later scan needs
    // only these: mining then costs what the new stages cost.
    std::vector<std::vector<std::vector<cv::Point>>> alive;
    std::vector<std::vector<int>> alive_stages;  // the cascade's stage count then
};

// One window of a larger grey image resized to the model's window, nearest
// sampling as the runtime's pyramid does.
bool CutWindow(const cv::Mat& grey, cv::Rect box, cv::Size window, cv::Mat* out) {
    box &= cv::Rect(0, 0, grey.cols, grey.rows);
    if (box.width < 4 || box.height < 4) return false;
    cv::resize(grey(box), *out, window, 0, 0, cv::INTER_NEAREST);
    return true;
}

// Renders that failed leave empty images behind.
void DropEmpty(std::vector<cv::Mat>* images) {
    images->erase(
        std::remove_if(images->begin(), images->end(), [](const cv::Mat& m) { return m.empty(); }),
        images->end());
}

// A crop of another pose at its own (jittered) box, cut to this model's window.
bool OtherPoseWindow(const handrender::ModelInfo& m, uint64_t seed, int index, float turn,
                     handrender::Backgrounds* bg, cv::Size window, cv::Mat* out) {
    handrender::Crop c;
    return handrender::MakeCrop(m, seed, index, 1, bg, &c, handrender::kCropMargin, turn) &&
           !c.context.empty() &&
           CutWindow(handrender::EngineGrey(c.context), c.box_in_context, window, out);
}

// The own pose in a misplaced window of the given kind (MisplacedWindow),
// rendered with room around the hand for the larger windows.
bool MisplacedOwnWindow(const handrender::ModelInfo& own, uint64_t seed, int index, int kind,
                        uint64_t window_seed, float turn, handrender::Backgrounds* bg,
                        cv::Size window, cv::Mat* out) {
    handrender::Crop c;
    if (!handrender::MakeCrop(own, seed, index, 1, bg, &c, 0.65f, turn) || c.frame.empty())
        return false;
    std::mt19937_64 r(window_seed);
    return CutWindow(c.frame, MisplacedWindow(c.pose_box, kind, c.frame.size(), r), window, out);
}

class Trainer {
  public:
    Trainer(const TrainOptions& opt, const ModelSpec& spec, const handrender::ModelInfo& info)
        : opt_(opt),
          spec_(spec),
          info_(info),
          window_(spec.width, spec.height),
          turn_(static_cast<float>(opt.turn)),
          rng_(opt.seed * 0x9E3779B97F4A7C15ull + 17) {
        for (int j = 0; j < handrender::ModelCount(); ++j)
            if (handrender::ModelAt(j).pose_code != info_.pose_code) others_.push_back(j);
    }

    bool Run(Model* out, std::string* error);
    // The held-out report alone, for a trained model.
    bool Report(const Model& m, std::string* error);

  private:
    void Log(const char* fmt, ...);
    bool MakeData(std::string* error);
    void AddFrames(int count);
    // Renders the photographs (scenes: false) or scenes of the given render
    // indices and appends those that rendered.
    void RenderFrames(bool scenes, const std::vector<int>& indices);
    // The options that decide the model (not the thread count or the log).
    std::string Fingerprint() const;
    // Everything the stages after the trained ones need, written after each
    // stage; Resume reads it back (false, with *error, when it does not
    // match this run).
    bool SaveCheckpoint();
    bool Resume(std::string* error);
    // Windows the current cascade accepts, up to `want`, from the frames of
    // `src` (more frames are rendered when they run out, up to the cap).
    int Mine(Frames* src, bool scenes, int want, std::vector<cv::Mat>* out,
             std::vector<std::pair<int, cv::Mat>>* near, long* scanned, long* found);
    bool TrainStage(int s, int ntrees, std::string* error);
    void MakeHoldout(const std::vector<std::string>& photos);
    // Renders `count` more hard crops (other poses, own pose off its box).
    void RenderHard(int count, std::vector<Row>* rows);
    // Keeps the hard crops the cascade accepts, rendering more (up to the
    // budget per stage) while fewer than `want`; returns how many it rendered.
    int ReplenishHard(int want);
    void ReportHoldout();

    const TrainOptions& opt_;
    const ModelSpec& spec_;
    const handrender::ModelInfo& info_;
    cv::Size window_;
    float turn_;  // in-plane turn of the hand crops, degrees either way
    std::mt19937_64 rng_;
    std::unique_ptr<handrender::Backgrounds> bg_;
    std::vector<cv::Rect> all_;  // every feature of the window
    std::vector<Row> pos_;
    std::vector<char> pos_alive_;
    std::vector<Row> val_;  // positives for the thresholds
    std::vector<char> val_alive_;
    std::vector<Row> hard_;    // crops of other poses and of the own pose off its box
    std::vector<int> others_;  // models of the other poses
    int hard_made_ = 0;
    Frames photos_, scenes_;
    std::unique_ptr<handrender::Backgrounds> bg_test_;  // held-out photographs
    std::vector<Row> hold_pos_;
    std::vector<cv::Mat> hold_frames_;
    std::vector<Row> hold_other_;      // crops of the other poses
    std::vector<Row> hold_misplaced_;  // the own pose in misplaced windows
    int photos_made_ = 0, scenes_made_ = 0;
    Model model_;
    FeatureBudget budget_;
    std::FILE* log_ = nullptr;
    Clock::time_point start_;
};

void Trainer::Log(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "%s: %s\n", spec_.name, buf);
    if (log_) {
        std::fprintf(log_, "%s\n", buf);
        std::fflush(log_);
    }
}

void Trainer::RenderFrames(bool scenes, const std::vector<int>& indices) {
    const cv::Size size(640, 480);
    const int count = static_cast<int>(indices.size());
    std::vector<cv::Mat> grey(count);
    std::vector<std::vector<cv::Rect>> avoid(count);
    const uint64_t seed = opt_.seed * 7919 + 101;
    ParallelFor(count, opt_.threads, [&](int i) {
        if (!scenes) {
            handrender::MakeNegative(size, seed, indices[i], bg_.get(), &grey[i]);
            return;
        }
        handrender::Scene sc;
        if (!handrender::MakeScene(size, 3, seed + 1, indices[i], bg_.get(), false, &sc)) return;
        grey[i] = sc.grey;
        for (const auto& t : sc.truth)
            if (t.pose == info_.pose_code) {
                avoid[i].push_back(cv::Rect(cvRound(t.box.x), cvRound(t.box.y),
                                            cvRound(t.box.width), cvRound(t.box.height)));
            }
    });
    Frames& f = scenes ? scenes_ : photos_;
    for (int i = 0; i < count; ++i) {
        if (grey[i].empty()) continue;
        f.index.push_back(indices[i]);
        f.grey.push_back(grey[i]);
        f.avoid.push_back(avoid[i]);
        f.alive.emplace_back();
        f.alive_stages.emplace_back();
    }
}

void Trainer::AddFrames(int count) {
    std::vector<int> p(count), s(count);
    for (int i = 0; i < count; ++i) p[i] = photos_made_ + i, s[i] = scenes_made_ + i;
    RenderFrames(false, p);
    RenderFrames(true, s);
    photos_made_ += count;
    scenes_made_ += count;
}

bool Trainer::MakeData(std::string* error) {
    handrender::PhotoList list = handrender::ListPhotos(opt_.photos);
    bg_.reset(new handrender::Backgrounds(list.train, static_cast<float>(opt_.synthetic)));
    Log("photographs: %zu for training (of %zu), synthetic backgrounds %.2f, turn %.1f degrees",
        list.train.size(), list.train.size() + list.test.size(), opt_.synthetic, opt_.turn);
    all_ = AllFeatures(window_);

    // Positives: the first part trains the trees, the rest (a third) sets
    // the stage thresholds, so that the hit rate holds on crops the trees
    // have not seen.
    const int n_val = opt_.positives / 2;
    const int n_all = opt_.positives + n_val;
    std::vector<cv::Mat> imgs(n_all);
    ParallelFor(n_all, opt_.threads, [&](int i) {
        handrender::Crop c;
        for (int tries = 0; tries < 4; ++tries) {
            if (handrender::MakeCrop(info_, opt_.seed, i + tries * n_all, 1, bg_.get(), &c,
                                     handrender::kCropMargin, turn_) &&
                c.grey.size() == window_ && c.grey.type() == CV_8UC1) {
                imgs[i] = c.grey;
                return;
            }
        }
    });
    std::vector<cv::Mat> val(imgs.begin() + opt_.positives, imgs.end());
    imgs.resize(opt_.positives);
    DropEmpty(&imgs);
    DropEmpty(&val);
    if (imgs.size() < 50 || val.size() < 25) {
        *error = "too few positives rendered";
        return false;
    }
    ComputeCodes(all_, window_, imgs, opt_.threads, &pos_);
    pos_alive_.assign(pos_.size(), 1);
    ComputeCodes(all_, window_, val, opt_.threads, &val_);
    val_alive_.assign(val_.size(), 1);

    // Crops of the other poses, and of the own pose in misplaced windows.
    RenderHard(2 * opt_.other_pose, &hard_);

    AddFrames(opt_.frames);
    MakeHoldout(list.test);
    Log("data: %zu positives and %zu for the thresholds, %zu crops of other poses and off-box, %zu "
        "photographs, %zu scenes, "
        "%zu features, %.1f s",
        pos_.size(), val_.size(), hard_.size(), photos_.grey.size(), scenes_.grey.size(),
        all_.size(), Seconds(start_));
    return true;
}

void Trainer::MakeHoldout(const std::vector<std::string>& photos) {
    if (photos.empty() || (opt_.holdout_positives <= 0 && opt_.holdout_frames <= 0)) return;
    bg_test_.reset(new handrender::Backgrounds(photos));
    const uint64_t seed = opt_.seed * 1000003 + 977;
    std::vector<cv::Mat> imgs(std::max(0, opt_.holdout_positives));
    ParallelFor(static_cast<int>(imgs.size()), opt_.threads, [&](int i) {
        handrender::Crop c;
        if (handrender::MakeCrop(info_, seed, i, 1, bg_test_.get(), &c, handrender::kCropMargin,
                                 turn_) &&
            c.grey.size() == window_ && c.grey.type() == CV_8UC1)
            imgs[i] = c.grey;
    });
    DropEmpty(&imgs);
    ComputeCodes(all_, window_, imgs, opt_.threads, &hold_pos_);
    // Crops of the other poses at their boxes, for the confusion.
    std::vector<cv::Mat> other(others_.empty() ? 0 : imgs.size());
    ParallelFor(static_cast<int>(other.size()), opt_.threads, [&](int i) {
        OtherPoseWindow(handrender::ModelAt(others_[i % others_.size()]), seed + 2, i, turn_,
                        bg_test_.get(), window_, &other[i]);
    });
    DropEmpty(&other);
    ComputeCodes(all_, window_, other, opt_.threads, &hold_other_);
    // The own pose in misplaced windows, for the localisation.
    std::vector<cv::Mat> misplaced(imgs.size());
    ParallelFor(static_cast<int>(misplaced.size()), opt_.threads, [&](int i) {
        MisplacedOwnWindow(info_, seed + 3, i, i % 3, seed * 17 + i, turn_, bg_test_.get(), window_,
                           &misplaced[i]);
    });
    DropEmpty(&misplaced);
    ComputeCodes(all_, window_, misplaced, opt_.threads, &hold_misplaced_);
    hold_frames_.resize(std::max(0, opt_.holdout_frames));
    ParallelFor(static_cast<int>(hold_frames_.size()), opt_.threads, [&](int i) {
        handrender::MakeNegative(cv::Size(640, 480), seed + 1, i, bg_test_.get(), &hold_frames_[i]);
    });
}

// Per stage, the share of held-out crops and of held-out no-hand windows
// (every position of the runtime's grid, every level) the cascade up to it
// accepts: where the stages stop generalising.
void Trainer::ReportHoldout() {
    const int nst = static_cast<int>(model_.stages.size());
    if (nst == 0 || (hold_pos_.empty() && hold_frames_.empty())) return;
    // [d]: crops that passed exactly d stages
    auto depths = [&](const std::vector<Row>& rows) {
        std::vector<long> out(nst + 1, 0);
        for (const Row& r : rows) {
            size_t first = 0;
            int d = 0;
            for (const Stage& st : model_.stages) {
                if (StageSum(model_, first, st.ntrees, r.data()) < st.threshold) break;
                first += st.ntrees;
                ++d;
            }
            ++out[d];
        }
        return out;
    };
    const std::vector<long> pos_depth = depths(hold_pos_), other_depth = depths(hold_other_),
                            misplaced_depth = depths(hold_misplaced_);
    struct Task {
        int frame;
        double scale;
    };
    std::vector<Task> tasks;
    for (size_t f = 0; f < hold_frames_.size(); ++f) {
        if (hold_frames_[f].empty()) continue;
        for (double sc = 1.0;; sc *= 1.2) {
            if (cvRound(640 / sc) < window_.width || cvRound(480 / sc) < window_.height) break;
            tasks.push_back({static_cast<int>(f), sc});
        }
    }
    std::vector<std::vector<long>> depth(tasks.size(), std::vector<long>(nst + 1, 0));
    ParallelFor(static_cast<int>(tasks.size()), opt_.threads, [&](int i) {
        CascadeClassifier cc;
        BuildClassifier(model_, &cc);
        const cv::Mat& frame = hold_frames_[tasks[i].frame];
        const double sc = tasks[i].scale;
        cv::Mat level;
        cv::resize(frame, level, cv::Size(cvRound(frame.cols / sc), cvRound(frame.rows / sc)), 0, 0,
                   cv::INTER_NEAREST);
        if (!cc.featureEvaluator->setImage(level, window_)) return;
        const int step = sc > 2.0 ? 1 : 2;
        for (int y = 0; y + window_.height <= level.rows; y += step)
            for (int x = 0; x + window_.width <= level.cols; x += step) {
                double w = 0;
                const int r = cc.runAt(cc.featureEvaluator, cv::Point(x, y), w);
                ++depth[i][r == 1 ? nst : (r < 0 ? -r : 0)];
            }
    });
    std::vector<long> win_depth(nst + 1, 0);
    for (const auto& d : depth)
        for (int k = 0; k <= nst; ++k) win_depth[k] += d[k];
    long npos = 0, nwin = 0;
    for (int k = 0; k <= nst; ++k) {
        npos += pos_depth[k];
        nwin += win_depth[k];
    }
    const long nother = static_cast<long>(hold_other_.size());
    const long nmis = static_cast<long>(hold_misplaced_.size());
    long pos_left = npos, win_left = nwin, other_left = nother, mis_left = nmis;
    auto share = [](long left, long n) { return n ? static_cast<double>(left) / n : 0.0; };
    for (int s = 0; s < nst; ++s) {
        pos_left -= pos_depth[s];
        win_left -= win_depth[s];
        other_left -= other_depth[s];
        mis_left -= misplaced_depth[s];
        const double fa_stage = win_left + win_depth[s] > 0 ? 1.0 - static_cast<double>(win_left) /
                                                                        (win_left + win_depth[s])
                                                            : 0.0;
        Log("held-out stage %2d: crops accepted %.4f, windows accepted %.3e (this stage "
            "rejects %.3f of those reaching it), other poses accepted %.4f, misplaced %.4f",
            s, share(pos_left, npos), share(win_left, nwin), fa_stage, share(other_left, nother),
            share(mis_left, nmis));
    }
    Log("held-out: %ld crops, %ld windows of %zu frames, %ld crops of other poses, %ld misplaced "
        "windows of the own pose",
        npos, nwin, hold_frames_.size(), nother, nmis);
}

void Trainer::RenderHard(int count, std::vector<Row>* rows) {
    // Of every six crops, three show other poses and three the own pose in
    // a misplaced window: a part of its box, a window much larger than the
    // box and one moved off it. Scenes teach none of these (their windows
    // near an own-pose box are left out of the mining).
    std::vector<cv::Mat> hard(std::max(0, count));
    const int first = hard_made_;
    ParallelFor(count, opt_.threads, [&](int k) {
        const int i = first + k;
        const int kind = i % 6 - 3;
        if (kind < 0)
            OtherPoseWindow(handrender::ModelAt(others_[(i / 6 * 3 + i % 6) % others_.size()]),
                            opt_.seed + 7, i, turn_, bg_.get(), window_, &hard[k]);
        else
            MisplacedOwnWindow(info_, opt_.seed + 8, i, kind, opt_.seed * 31 + i, turn_, bg_.get(),
                               window_, &hard[k]);
    });
    hard_made_ += count;
    DropEmpty(&hard);
    ComputeCodes(all_, window_, hard, opt_.threads, rows);
}

int Trainer::ReplenishHard(int want) {
    // Crops the cascade rejects stay rejected: drop them.
    hard_.erase(std::remove_if(hard_.begin(), hard_.end(),
                               [&](const Row& r) { return !PassesAll(model_, r.data()); }),
                hard_.end());
    int rendered = 0;
    const int batch = 250;
    while (static_cast<int>(hard_.size()) < want && rendered + batch <= opt_.hard_renders) {
        std::vector<Row> fresh;
        RenderHard(batch, &fresh);
        rendered += batch;
        for (Row& r : fresh)
            if (PassesAll(model_, r.data())) hard_.push_back(std::move(r));
    }
    return rendered;
}

int Trainer::Mine(Frames* src, bool scenes, int want, std::vector<cv::Mat>* out,
                  std::vector<std::pair<int, cv::Mat>>* near, long* scanned, long* found) {
    const Clock::time_point t0 = Clock::now();
    int taken = 0;
    size_t next_frame = 0;
    // Windows kept per level of a frame: few, so that a stage's negatives
    // come from many frames (photographs, crops of them and camera effects)
    // rather than the textures of a handful.
    const int per_task = std::max(1, opt_.per_level);
    for (;;) {
        // Tasks: every level of the next batch of frames.
        // One frame at a time (its levels run in parallel), and a fixed
        // number of new frames: the windows taken do not depend on the
        // thread count.
        const size_t batch_end = std::min(src->grey.size(), next_frame + 1);
        if (next_frame >= batch_end) {
            const int made = scenes ? scenes_made_ : photos_made_;
            if (made >= opt_.max_frames ||
                (opt_.mine_seconds > 0 && Seconds(t0) > opt_.mine_seconds))
                break;
            AddFrames(8);
            continue;
        }
        struct Task {
            size_t frame;
            double scale;
            int level;
        };
        std::vector<Task> tasks;
        for (size_t f = next_frame; f < batch_end; ++f) {
            int level = 0;
            for (double sc = 1.0;; sc *= 1.2, ++level) {
                const cv::Size ls(cvRound(src->grey[f].cols / sc), cvRound(src->grey[f].rows / sc));
                if (ls.width < window_.width || ls.height < window_.height) break;
                tasks.push_back({f, sc, level});
            }
            if (src->alive[f].size() != static_cast<size_t>(level)) {
                src->alive[f].assign(level, {});
                src->alive_stages[f].assign(level, 0);
            }
        }
        next_frame = batch_end;
        std::vector<std::vector<cv::Mat>> got(tasks.size()), close(tasks.size());
        std::vector<std::vector<int>> close_depth(tasks.size());
        std::vector<long> seen(tasks.size(), 0), accepted(tasks.size(), 0);
        const int chunks = std::max(1, opt_.threads);
        const int nst = static_cast<int>(model_.stages.size());
        ParallelFor(chunks, opt_.threads, [&](int c) {
            CascadeClassifier cc;
            BuildClassifier(model_, &cc);
            for (size_t i = c; i < tasks.size(); i += chunks) {
                const cv::Mat& frame = src->grey[tasks[i].frame];
                const double sc = tasks[i].scale;
                cv::Mat level;
                cv::resize(frame, level,
                           cv::Size(cvRound(frame.cols / sc), cvRound(frame.rows / sc)), 0, 0,
                           cv::INTER_NEAREST);
                // The scan of the runtime's single-scale detection, on a
                // sparser grid (every window it accepts is a negative all
                // the same), also keeping the windows that got furthest.
                const int step = kMineStep * (sc > 2.0 ? 1 : 2);
                if (!cc.featureEvaluator->setImage(level, window_)) continue;
                std::vector<cv::Rect> pass;
                std::vector<std::pair<int, cv::Rect>> deep;  // stage that rejected it
                std::vector<cv::Point>& alive = src->alive[tasks[i].frame][tasks[i].level];
                int& alive_stages = src->alive_stages[tasks[i].frame][tasks[i].level];
                // Scans are counted as if every grid position were visited:
                // the rejected ones would be rejected again.
                long grid = 0;
                for (int y = 0; y + window_.height <= level.rows; y += step)
                    for (int x = 0; x + window_.width <= level.cols; x += step) ++grid;
                auto visit = [&](int x, int y) {
                    double w = 0;
                    const int r = cc.runAt(cc.featureEvaluator, cv::Point(x, y), w);
                    if (r == 1)
                        pass.emplace_back(x, y, window_.width, window_.height);
                    else if (nst > 1 && r < 0)
                        deep.push_back({-r, cv::Rect(x, y, window_.width, window_.height)});
                    return r;
                };
                if (alive_stages == 0) {
                    for (int y = 0; y + window_.height <= level.rows; y += step)
                        for (int x = 0; x + window_.width <= level.cols; x += step)
                            if (visit(x, y) == 0) x += step;
                } else {
                    for (const cv::Point& p : alive) visit(p.x, p.y);
                }
                seen[i] += grid;
                alive.clear();
                for (const cv::Rect& h : pass) alive.push_back(h.tl());
                alive.shrink_to_fit();
                alive_stages = nst;
                std::mt19937_64 r(opt_.seed ^ (tasks[i].frame * 1000003ull + i * 7919ull) ^
                                  (model_.stages.size() * 104729ull));
                auto on_pose = [&](const cv::Rect& h) {
                    const cv::Rect inframe(cvRound(h.x * sc), cvRound(h.y * sc),
                                           cvRound(h.width * sc), cvRound(h.height * sc));
                    for (const cv::Rect& a : src->avoid[tasks[i].frame])
                        if (Overlap(a, inframe) >= 0.3) return true;
                    return false;
                };
                std::shuffle(pass.begin(), pass.end(), r);
                for (const cv::Rect& h : pass) {
                    if (on_pose(h)) continue;
                    ++accepted[i];
                    if (static_cast<int>(got[i].size()) < per_task)
                        got[i].push_back(level(h).clone());
                }
                // The windows that got furthest, deepest first.
                std::shuffle(deep.begin(), deep.end(), r);
                std::stable_sort(
                    deep.begin(), deep.end(),
                    [](const std::pair<int, cv::Rect>& a, const std::pair<int, cv::Rect>& b) {
                        return a.first > b.first;
                    });
                for (const auto& d : deep) {
                    if (static_cast<int>(close[i].size()) >= per_task) break;
                    if (on_pose(d.second)) continue;
                    close[i].push_back(level(d.second).clone());
                    close_depth[i].push_back(d.first);
                }
            }
        });
        for (size_t i = 0; i < tasks.size(); ++i) {
            *scanned += seen[i];
            *found += accepted[i];
            for (cv::Mat& m : got[i]) {
                if (taken >= want) break;
                out->push_back(m);
                ++taken;
            }
            for (size_t k = 0; k < close[i].size(); ++k)
                near->push_back({close_depth[i][k], close[i][k]});
        }
        if (taken >= want) break;
    }
    // Frames already mined go to the back, so the next stage starts on fresh ones.
    std::rotate(src->index.begin(), src->index.begin() + std::min(next_frame, src->index.size()),
                src->index.end());
    std::rotate(src->grey.begin(), src->grey.begin() + std::min(next_frame, src->grey.size()),
                src->grey.end());
    std::rotate(src->avoid.begin(), src->avoid.begin() + std::min(next_frame, src->avoid.size()),
                src->avoid.end());
    std::rotate(src->alive.begin(), src->alive.begin() + std::min(next_frame, src->alive.size()),
                src->alive.end());
    std::rotate(src->alive_stages.begin(),
                src->alive_stages.begin() + std::min(next_frame, src->alive_stages.size()),
                src->alive_stages.end());
    return taken;
}

bool Trainer::TrainStage(int s, int ntrees, std::string* error) {
    const Clock::time_point t0 = Clock::now();
    const bool kept = spec_.name == std::string(kKeptModel);
    // Positives the cascade still accepts.
    std::vector<const Row*> rows;
    for (size_t i = 0; i < pos_.size(); ++i) {
        if (pos_alive_[i] && !PassesAll(model_, pos_[i].data())) pos_alive_[i] = 0;
        if (pos_alive_[i]) rows.push_back(&pos_[i]);
    }
    const int npos = static_cast<int>(rows.size());
    std::vector<const Row*> vrows;
    for (size_t i = 0; i < val_.size(); ++i) {
        if (val_alive_[i] && !PassesAll(model_, val_[i].data())) val_alive_[i] = 0;
        if (val_alive_[i]) vrows.push_back(&val_[i]);
    }
    const int nval = static_cast<int>(vrows.size());
    // Hard crops the cascade still accepts: at most a third of the negatives.
    // When they run short, fresh ones are rendered: the late stages must
    // still learn to reject the other poses.
    const int hard_rendered = ReplenishHard(opt_.negatives / 3);
    std::vector<const Row*> hard;
    for (const Row& r : hard_)
        if (PassesAll(model_, r.data())) hard.push_back(&r);
    std::shuffle(hard.begin(), hard.end(), rng_);
    const int want = opt_.negatives;
    const int n_hard = std::min(static_cast<int>(hard.size()), want / 3);
    const int hard_alive = static_cast<int>(hard.size());
    // Background: half from scenes (other poses, off-box own pose), half from photographs.
    std::vector<cv::Mat> mined;
    std::vector<std::pair<int, cv::Mat>> near;
    long scanned_s = 0, scanned_p = 0, found_s = 0, found_p = 0;
    const int rest = want - n_hard;
    const int got_s = Mine(&scenes_, true, rest / 2, &mined, &near, &scanned_s, &found_s);
    const int got_p = Mine(&photos_, false, rest - got_s, &mined, &near, &scanned_p, &found_p);
    // Too few windows pass every stage: the ones only the newest stage
    // rejects come closest and keep the next stage learning.
    std::stable_sort(near.begin(), near.end(),
                     [](const std::pair<int, cv::Mat>& a, const std::pair<int, cv::Mat>& b) {
                         return a.first > b.first;
                     });
    int n_near = 0;
    for (size_t k = 0; k < near.size() && n_hard + static_cast<int>(mined.size()) < want; ++k) {
        mined.push_back(near[k].second);
        ++n_near;
    }
    std::vector<Row> mined_rows;
    ComputeCodes(all_, window_, mined, opt_.threads, &mined_rows);
    int n_extra = 0;
    std::vector<const Row*> negs(hard.begin(), hard.begin() + n_hard);
    // Short of mined windows: more hard crops, when there are.
    while (static_cast<int>(negs.size() + mined_rows.size()) < want &&
           n_hard + n_extra < hard_alive)
        negs.push_back(hard[n_hard + n_extra++]);
    for (const Row& r : mined_rows) negs.push_back(&r);
    const int nneg = static_cast<int>(negs.size());
    if (npos < 10 || nneg < 10 || nval < 10) {
        *error = "stage " + std::to_string(s) + ": too few samples left";
        return false;
    }
    const double fa_scene = scanned_s ? static_cast<double>(found_s) / scanned_s : 0;
    const double fa_photo = scanned_p ? static_cast<double>(found_p) / scanned_p : 0;

    // Feature-major samples.
    StageSamples ss;
    ss.count = npos + nneg;
    const size_t nf = all_.size();
    ss.codes.resize(nf * ss.count);
    ss.label.resize(ss.count);
    ss.weight.resize(ss.count);
    for (int i = 0; i < ss.count; ++i) {
        const Row& r = i < npos ? *rows[i] : *negs[i - npos];
        for (size_t f = 0; f < nf; ++f) ss.codes[f * ss.count + i] = r[f];
        ss.label[i] = i < npos ? 1.0f : -1.0f;
        ss.weight[i] = i < npos ? 0.5 / npos : 0.5 / nneg;
    }
    std::vector<double> sum(ss.count, 0.0);
    std::vector<int> leaf;
    const size_t first = model_.trees.size();
    for (int k = 0; k < ntrees; ++k) {
        Tree t;
        if (kept && s == 0 && k == 0) {
            for (int n = 0; n < kTreeNodes; ++n) {
                const auto it = std::lower_bound(all_.begin(), all_.end(),
                                                 kKeptFirstTree[n].feature, FeatureLess);
                t.feature[n] = static_cast<int>(it - all_.begin());
                std::copy(kKeptFirstTree[n].subset, kKeptFirstTree[n].subset + kSubsetWords,
                          t.subset[n]);
                if (!budget_.used[t.feature[n]]) {
                    budget_.used[t.feature[n]] = 1;
                    ++budget_.used_count;
                }
                --budget_.nodes_left;
            }
            std::copy(kKeptFirstLeaves, kKeptFirstLeaves + kTreeLeaves, t.leaf);
        } else {
            FitParams fp;
            fp.prior = opt_.prior;
            fp.shrink = opt_.shrink;
            fp.honest = opt_.honest;
            fp.neighbours = opt_.neighbours;
            t = FitTree(ss, &budget_, &rng_, opt_.threads, fp);
        }
        SampleLeaves(t, ss, &leaf);
        double wsum = 0;
        for (int i = 0; i < ss.count; ++i) {
            const float v = t.leaf[leaf[i]];
            sum[i] += v;
            ss.weight[i] *= std::exp(-ss.label[i] * v);
            wsum += ss.weight[i];
        }
        for (double& w : ss.weight) w /= wsum;
        model_.trees.push_back(t);
    }
    // Threshold: the minimum hit rate on the positives; a sum equal to the
    // threshold passes.
    std::vector<double> ps(nval);
    for (int i = 0; i < nval; ++i) ps[i] = StageSum(model_, first, ntrees, vrows[i]->data());
    std::sort(ps.begin(), ps.end());
    // A stage that finds almost no window the cascade still accepts can
    // barely lower the false alarms: it keeps more of the positives instead.
    const bool starved = got_s + got_p < rest / 10;
    const double hit_rate = starved ? opt_.starved_hit_rate : opt_.min_hit_rate;
    const int drop = static_cast<int>(std::floor((1.0 - hit_rate) * nval));
    const double at = ps[std::min(drop, nval - 1)];
    float thr = static_cast<float>(at);
    while (static_cast<double>(thr) > at) thr = std::nextafter(thr, -1e30f);
    float trained = thr;
    if (kept) {
        // Keep the given threshold: move the last tree's leaves by the
        // difference, so the same windows pass.
        const float given = kKeptStages[s].threshold;
        const float delta = given - thr;
        for (float& v : model_.trees.back().leaf) v += delta;
        thr = given;
    }
    model_.stages.push_back({ntrees, thr});
    // Rates on this stage's samples, with the final leaves.
    int hits = 0, fas = 0, vhits = 0;
    for (int i = 0; i < ss.count; ++i) {
        const uint8_t* r = i < npos ? rows[i]->data() : negs[i - npos]->data();
        const bool pass = StageSum(model_, first, ntrees, r) >= thr;
        (i < npos ? hits : fas) += pass;
    }
    for (const Row* r : vrows) vhits += StageSum(model_, first, ntrees, r->data()) >= thr;
    Log("stage %2d trees %2d threshold %.7g%s min hit %.3f hit %.4f (trees' own %.4f) fa %.4f pos "
        "%d+%d neg %d (crops %d of %d "
        "alive, %d rendered, scenes %d, photos %d, near misses %d; windows accepted scenes %.3g "
        "photos %.3g) "
        "features %d time %.1f s",
        s, ntrees, static_cast<double>(thr),
        kept ? (" (trained " + std::to_string(trained) + ")").c_str() : "", hit_rate,
        static_cast<double>(vhits) / nval, static_cast<double>(hits) / npos,
        static_cast<double>(fas) / nneg, npos, nval, nneg, n_hard + n_extra, hard_alive,
        hard_rendered, got_s, got_p, n_near, fa_scene, fa_photo, budget_.used_count, Seconds(t0));
    return true;
}

std::string Trainer::Fingerprint() const {
    std::ostringstream o;
    o.precision(17);
    o << "model " << opt_.model << " photos " << opt_.photos << " synthetic " << opt_.synthetic
      << " turn " << opt_.turn << " seed " << opt_.seed << " positives " << opt_.positives
      << " negatives " << opt_.negatives << " other " << opt_.other_pose << " hard "
      << opt_.hard_renders << " frames " << opt_.frames << " max " << opt_.max_frames
      << " per-level " << opt_.per_level << " hit " << opt_.min_hit_rate << " starved "
      << opt_.starved_hit_rate << " mine " << opt_.mine_seconds << " prior " << opt_.prior
      << " shrink " << opt_.shrink << " pools " << opt_.pool_new << " " << opt_.pool_used
      << " honest " << opt_.honest << " neighbours " << opt_.neighbours << " data "
      << pos_.size() << " " << val_.size() << " " << all_.size();
    return o.str();
}

// Layout: a version line, the fingerprint, the cascade so far, the feature
// budget, the boosting RNG, the hard crops still kept and, per kind of
// frame, the render counter and every frame's index with its mining cache.
// The positives, thresholds' positives and held-out sets are rendered anew
// from the seed; which positives are still accepted follows from the
// cascade.
constexpr const char* kCheckpointVersion = "orbel-trainer checkpoint 1";

bool Trainer::SaveCheckpoint() {
    CheckpointWriter w(opt_.checkpoint_path);
    w.PutString(kCheckpointVersion);
    w.PutString(Fingerprint());
    w.PutVector(model_.stages);
    w.PutVector(model_.trees);
    w.PutVector(budget_.used);
    w.Put<int32_t>(budget_.used_count);
    w.Put<int32_t>(budget_.nodes_left);
    std::ostringstream rng;
    rng << rng_;
    w.PutString(rng.str());
    w.Put<int32_t>(hard_made_);
    w.Put<uint64_t>(hard_.size());
    for (const Row& r : hard_) w.PutVector(r);
    for (const Frames* f : {&photos_, &scenes_}) {
        w.Put<int32_t>(f == &photos_ ? photos_made_ : scenes_made_);
        w.PutVector(f->index);
        for (size_t i = 0; i < f->index.size(); ++i) {
            w.PutVector(f->alive_stages[i]);
            w.Put<uint64_t>(f->alive[i].size());
            for (const std::vector<cv::Point>& level : f->alive[i]) {
                std::vector<int16_t> xy;
                xy.reserve(2 * level.size());
                for (const cv::Point& p : level) {
                    xy.push_back(static_cast<int16_t>(p.x));
                    xy.push_back(static_cast<int16_t>(p.y));
                }
                w.PutVector(xy);
            }
        }
    }
    return w.Commit();
}

bool Trainer::Resume(std::string* error) {
    CheckpointReader r(opt_.checkpoint_path);
    auto fail = [&](const char* why) {
        *error = "checkpoint " + opt_.checkpoint_path + ": " + why;
        return false;
    };
    if (!r.ok() || r.GetString() != kCheckpointVersion) return fail("not a checkpoint");
    if (r.GetString() != Fingerprint()) return fail("made with other options or data");
    Model m = model_;
    FeatureBudget b = budget_;
    std::vector<char> used;
    if (!r.GetVector(&m.stages) || !r.GetVector(&m.trees) || !r.GetVector(&used))
        return fail("truncated");
    b.used = used;
    b.used_count = r.Get<int32_t>();
    b.nodes_left = r.Get<int32_t>();
    std::istringstream rng(r.GetString());
    std::mt19937_64 gen;
    rng >> gen;
    const int hard_made = r.Get<int32_t>();
    const uint64_t nhard = r.Get<uint64_t>();
    if (!r.ok() || rng.fail() || used.size() != all_.size() ||
        m.stages.size() > static_cast<size_t>(spec_.stages) ||
        nhard > 100000000)
        return fail("damaged");
    size_t ntrees = 0;
    for (const Stage& st : m.stages) ntrees += static_cast<size_t>(std::max(0, st.ntrees));
    if (ntrees != m.trees.size()) return fail("damaged");
    for (const Tree& t : m.trees)
        for (int f : t.feature)
            if (f < 0 || f >= static_cast<int>(all_.size())) return fail("damaged");
    std::vector<Row> hard(static_cast<size_t>(nhard));
    for (Row& row : hard)
        if (!r.GetVector(&row) || row.size() != all_.size()) return fail("damaged");
    // Frames: rendered again from their indices, their mining caches read.
    Frames frames[2];
    int made[2];
    for (int k = 0; k < 2; ++k) {
        made[k] = r.Get<int32_t>();
        if (!r.GetVector(&frames[k].index)) return fail("damaged");
        for (size_t i = 0; i < frames[k].index.size(); ++i) {
            std::vector<int> stages;
            if (!r.GetVector(&stages)) return fail("damaged");
            const uint64_t levels = r.Get<uint64_t>();
            if (!r.ok() || levels != stages.size()) return fail("damaged");
            std::vector<std::vector<cv::Point>> alive(stages.size());
            for (auto& level : alive) {
                std::vector<int16_t> xy;
                if (!r.GetVector(&xy) || xy.size() % 2) return fail("damaged");
                for (size_t j = 0; j < xy.size(); j += 2) level.emplace_back(xy[j], xy[j + 1]);
            }
            frames[k].alive.push_back(std::move(alive));
            frames[k].alive_stages.push_back(std::move(stages));
        }
    }
    if (!r.ok()) return fail("damaged");
    model_ = m;
    budget_ = b;
    rng_ = gen;
    hard_made_ = hard_made;
    hard_ = std::move(hard);
    for (int k = 0; k < 2; ++k) {
        Frames& dst = k ? scenes_ : photos_;
        dst = Frames();
        RenderFrames(k == 1, frames[k].index);
        if (dst.index != frames[k].index) return fail("its frames no longer render");
        dst.alive = std::move(frames[k].alive);
        dst.alive_stages = std::move(frames[k].alive_stages);
    }
    photos_made_ = made[0];
    scenes_made_ = made[1];
    return true;
}

bool Trainer::Run(Model* out, std::string* error) {
    start_ = Clock::now();
    const bool resuming = opt_.resume && !opt_.checkpoint_path.empty() &&
                          std::ifstream(opt_.checkpoint_path).good();
    if (!opt_.log_path.empty()) log_ = std::fopen(opt_.log_path.c_str(), resuming ? "a" : "w");
    Log("model %s window %dx%d stages %d trees %d features %d seed %llu threads %d", spec_.name,
        spec_.width, spec_.height, spec_.stages, spec_.trees, spec_.features,
        static_cast<unsigned long long>(opt_.seed), opt_.threads);
    bool ok = MakeData(error);
    if (ok) {
        model_.name = spec_.name;
        model_.window = window_;
        model_.features = all_;
        budget_.target = spec_.features;
        budget_.nodes_left = spec_.trees * kTreeNodes;
        budget_.used.assign(all_.size(), 0);
        budget_.pool_new = opt_.pool_new;
        budget_.pool_used = opt_.pool_used;
        const std::vector<int> sched = StageSchedule(spec_.stages, spec_.trees);
        if (resuming) {
            ok = Resume(error);
            if (ok) Log("resumed after stage %zu", model_.stages.size());
        }
        int trained = 0;
        for (int s = static_cast<int>(model_.stages.size()); ok && s < spec_.stages; ++s) {
            if (opt_.stop_after > 0 && trained == opt_.stop_after) {
                *error = "stopped after stage " + std::to_string(s - 1) + "; resume to continue";
                ok = false;
                break;
            }
            ok = TrainStage(s, sched[s], error);
            ++trained;
            if (ok && !opt_.checkpoint_path.empty() && !SaveCheckpoint()) {
                *error = "cannot write the checkpoint " + opt_.checkpoint_path;
                ok = false;
            }
        }
        if (ok) ReportHoldout();
    }
    if (ok) {
        Compact(&model_);
        if (static_cast<int>(model_.features.size()) != spec_.features) {
            *error = "feature count " + std::to_string(model_.features.size()) + " instead of " +
                     std::to_string(spec_.features);
            ok = false;
        }
    }
    if (ok) {
        Log("done: %zu stages, %zu trees, %zu features, %.1f s", model_.stages.size(),
            model_.trees.size(), model_.features.size(), Seconds(start_));
        *out = model_;
    } else {
        Log("failed: %s", error->c_str());
    }
    if (log_) std::fclose(log_);
    log_ = nullptr;
    return ok;
}

bool Trainer::Report(const Model& m, std::string* error) {
    start_ = Clock::now();
    if (m.window != window_ || m.stages.empty()) {
        *error = "not a trained " + std::string(spec_.name);
        return false;
    }
    if (!opt_.log_path.empty()) log_ = std::fopen(opt_.log_path.c_str(), "w");
    const handrender::PhotoList list = handrender::ListPhotos(opt_.photos);
    Log("model %s: held-out report, seed %llu, %zu held-out photographs", spec_.name,
        static_cast<unsigned long long>(opt_.seed), list.test.size());
    all_ = m.features;
    model_ = m;
    MakeHoldout(list.test);
    ReportHoldout();
    if (log_) std::fclose(log_);
    log_ = nullptr;
    return true;
}

}  // namespace

bool ReportModel(const TrainOptions& opt, const Model& model, std::string* error) {
    const ModelSpec* spec = FindModelSpec(model.name);
    const handrender::ModelInfo* info = handrender::FindModel(model.name.c_str());
    std::string dummy;
    if (!error) error = &dummy;
    if (!spec || !info) {
        *error = "no model " + model.name;
        return false;
    }
    Trainer t(opt, *spec, *info);
    return t.Report(model, error);
}

bool TrainModel(const TrainOptions& opt, Model* out, std::string* error) {
    const ModelSpec* spec = FindModelSpec(opt.model);
    const handrender::ModelInfo* info = handrender::FindModel(opt.model.c_str());
    if (!spec || !info || !out) {
        if (error) *error = "no model " + opt.model;
        return false;
    }
    std::string dummy;
    Trainer t(opt, *spec, *info);
    return t.Run(out, error ? error : &dummy);
}

}  // namespace trainer
}  // namespace orbel
