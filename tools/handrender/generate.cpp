// Crops, scenes, negatives and contact sheets.
#include "tools/handrender/generate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/handrender/sample.h"

namespace orbel {
namespace handrender {
namespace {

// Mixed into the seed so that a scene and a negative with the same seed and index start from
// different random states. Changing either value changes the images produced for a given seed.
constexpr uint64_t kStreamScene = 0x5CE7E;
constexpr uint64_t kStreamNegative = 0x4E6A7;
// Hand poses drawn in scenes (the fingertip is boxed inside pointing hands).
const int kScenePoses[] = {7, 8, 10, 11, 12, 13, 14, 40, 21, 41};
// Orientation draw for scene hands, per mille: upright and mirrored dominate.
const int kOrientationWeights[kOrientations] = {350, 350, 75, 75, 75, 75};

// XORs each byte of the name into the hash and multiplies, wrapping in 64 bits, so models with
// different names draw different crops from one seed. The cast to unsigned char keeps the result
// the same whether plain char is signed or not. Renaming a model changes its crops.
uint64_t ModelStream(const ModelInfo& m) {
    uint64_t h = 1469598103934665603ull;
    for (const char* p = m.name; *p; ++p)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    return h;
}

cv::Vec3f MeanColor(const cv::Mat& linear) {
    cv::Scalar m = cv::mean(linear);
    return cv::Vec3f(static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2]));
}

// Upsamples a layer by an integer factor (labels by block replication).
RenderLayer Upscale(const RenderLayer& in, int r) {
    // With nothing to enlarge, the returned layer's matrices share pixels with the input.
    // Otherwise the position scales along with the size: a layer at (10, 5) of 20x30 with r = 2
    // lands at (20, 10) with 40x60. Labels and depths use nearest sampling because interpolation
    // would invent values between the hand and its surroundings.
    if (r <= 1 || in.roi.empty()) return in;
    RenderLayer out;
    out.roi = cv::Rect(in.roi.x * r, in.roi.y * r, in.roi.width * r, in.roi.height * r);
    cv::resize(in.color, out.color, out.roi.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(in.alpha, out.alpha, out.roi.size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(in.label, out.label, out.roi.size(), 0, 0, cv::INTER_NEAREST);
    cv::resize(in.depth, out.depth, out.roi.size(), 0, 0, cv::INTER_NEAREST);
    return out;
}

// The integer pixel rectangle the float box covers.
cv::Rect Covering(const cv::Rect2f& b) {
    // Rounds outwards on both sides, also for negative coordinates: x = 2.3 with width 4.1 ends at
    // 6.4 and gives columns 2 to 6, a width of 5. An empty box still yields one pixel.
    int x0 = static_cast<int>(std::floor(b.x)), y0 = static_cast<int>(std::floor(b.y));
    int x1 = static_cast<int>(std::ceil(b.x + b.width)),
        y1 = static_cast<int>(std::ceil(b.y + b.height));
    return cv::Rect(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0));
}

// Nearest-neighbour sampling of a box to size, as the detector's pyramid
// samples its levels; outside the image the border is repeated.
cv::Mat SampleBox(const cv::Mat& img, const cv::Rect2f& box, cv::Size size) {
    cv::Mat out(size, img.type());
    const size_t elem = img.elemSize();
    for (int v = 0; v < size.height; ++v) {
        // Takes the source pixel under the centre of each output pixel. With box.y = 10,
        // box.height = 48 and 24 output rows, rows 0 and 1 read source rows 11 and 13. Clamping
        // after the floor is what lets a box reach past the image.
        int y = static_cast<int>(std::floor(box.y + (v + 0.5f) * box.height / size.height));
        y = std::min(std::max(y, 0), img.rows - 1);
        for (int u = 0; u < size.width; ++u) {
            int x = static_cast<int>(std::floor(box.x + (u + 0.5f) * box.width / size.width));
            x = std::min(std::max(x, 0), img.cols - 1);
            std::memcpy(out.ptr(v) + u * elem, img.ptr(y) + x * elem, elem);
        }
    }
    return out;
}

// Runs fn once for each index below count, in no fixed order, and returns when all calls are done.
// Calls overlap, so fn may write only to data belonging to its own index, and it must not throw,
// since an exception leaving a pool thread ends the program.
template <typename Fn>
void ParallelFor(int count, int threads, Fn fn) {
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of one.
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::max(1, std::min(threads, count));
    std::atomic<int> next{0};
    auto worker = [&] {
        // The atomic increment gives each index to exactly one worker, and a worker that finishes
        // early simply takes the next one, which evens out slow and fast items.
        for (int i = next++; i < count; i = next++) fn(i);
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread is a worker too.
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool) t.join();
}

bool MakeDir(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Tests the end state, since create_directories also returns false for a folder that already
    // exists.
    return std::filesystem::is_directory(dir, ec);
}

std::string ImageName(int i) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%06d.png", i);
    return buf;
}

}  // namespace

// Renders one hand over a background patch at higher resolution, runs it through the camera, then
// samples the model's window from the grey frame. Returns false for bad arguments and for draws
// that come out unusable; in both cases *out is left untouched, as it is filled only after the
// last check.
bool MakeCrop(const ModelInfo& model, uint64_t seed, int index, int scale, Backgrounds* bg,
              Crop* out, float margin_share, float turn) {
    const PoseInfo* pose = FindPose(model.pose_code);
    // The ranges are written as negated "inside" tests so that a NaN is refused as well.
    if (!pose || !out || !bg || scale < 1 || !(margin_share >= 0.1f && margin_share <= 2.0f) ||
        !(turn >= 0 && turn <= 45))
        return false;
    // Each crop has its own generator, so its content does not depend on which thread makes it or
    // on earlier crops. The order of the draws below is part of the result: inserting one shifts
    // every later value.
    Rng rng(MixSeed(MixSeed(seed, ModelStream(model)), static_cast<uint64_t>(index)));
    const bool tip = model.pose_code == 33;
    const int ori = model.kind == ModelKind::kOblique ? 4 : 0;
    const cv::Size crop(model.window_w * scale, model.window_h * scale);

    // Distance and render resolution: the box is drawn at 1.4 to 2.4 render
    // pixels per crop pixel, so that nearest sampling still sees real detail.
    const float dist = rng.Uniform(250, 700);
    const float oversample = rng.Uniform(1.4f, 2.4f);
    const float width_mm = tip ? 40.0f : pose->metric_width_mm;
    Camera cam;
    // Pinhole projection solved for the focal length. For a 48 pixel crop, oversample 2, 500 mm
    // distance and 80 mm width, f = 2 * 48 * 500 / 80 = 600, and 80 mm then spans 600 * 80 / 500 =
    // 96 render pixels, twice the crop.
    cam.f = oversample * crop.width * dist / width_mm;
    cam.cx = cam.cy = 0;
    // Placeholder size; the real one is set once the hand's bounds are known.
    cam.width = cam.height = 1 << 20;

    HandSample s = SampleHand(model.pose_code, ori, rng);
    // Training crops keep the roll within kCropMaxRoll of the nominal angle:
    // the quarter-turn and oblique models cover the rest, and strongly
    // rolled crops set the stage thresholds for all the others.
    const float roll = std::min(std::max(s.roll_jitter, -kCropMaxRoll), kCropMaxRoll);
    if (roll != s.roll_jitter) TurnInPlane(&s, roll - s.roll_jitter);
    // Comes on top of the limited roll, so the total may exceed kCropMaxRoll. With turn at 0
    // nothing is drawn, which leaves the rest of the random sequence as it is without this option.
    if (turn > 0) TurnInPlane(&s, rng.Uniform(-turn, turn));
    // The sideways offset grows with the distance, so the spread of viewing angles is the same for
    // near and far hands.
    float off = 0.12f * dist;
    cv::Vec3f centre(rng.Normal(1.0f, 2.0f) * off, rng.Normal(1.0f, 2.0f) * off, dist);
    if (tip) centre[1] += 0.25f * dist;  // the finger nearer the optical axis
    HandGeometry hand = PlaceHand(s, centre);

    // The camera image: the hand's bounds with a margin for the box jitter.
    cam.cx = cam.cy = 0;
    // Measured with the principal point at the origin. Moving that point afterwards only shifts
    // the image, so the perspective stays and the bounds remain usable: b.x = -30 with a margin of
    // 12 gives cx = 18 and puts the left edge at pixel 12.
    cv::Rect2f b = ApproxHandBounds(hand, cam);
    float margin = margin_share * std::max(b.width, b.height);
    cam.cx = -(b.x - margin);
    cam.cy = -(b.y - margin);
    cam.width = static_cast<int>(std::ceil(b.width + 2 * margin));
    cam.height = static_cast<int>(std::ceil(b.height + 2 * margin));
    // Refuses degenerate bounds and caps the memory a single draw can take.
    if (cam.width < 8 || cam.height < 8 || cam.width > 4096 || cam.height > 4096) return false;

    cv::Mat frame = bg->Patch(cv::Size(cam.width, cam.height), rng);
    // Must come after the patch is drawn and before the hand is rendered, because the light on the
    // hand takes its tint from the background's mean colour.
    TintAmbient(&s, MeanColor(frame));
    // Blur sizes are chosen in crop pixels and multiplied by oversample, as the frame is finer
    // than the crop: a sigma of 1 at oversample 2 is applied as 2 render pixels.
    float bg_blur = rng.Chance(0.6) ? rng.Uniform(0.3f, 2.2f) * oversample : 0;
    if (bg_blur > 0.3f) cv::GaussianBlur(frame, frame, cv::Size(0, 0), bg_blur);

    RenderLayer layer;
    if (!RenderHand(hand, cam, s.light, s.skin, cv::Rect(0, 0, cam.width, cam.height), &layer))
        return false;
    Composite(&frame, layer, rng.Chance(0.2) ? rng.Uniform(0.3f, 0.7f) * oversample : 0);
    CameraEffects fx = SampleEffects(rng, oversample);
    // Motion blur of at most kCropMaxMotion window pixels: a hand smeared
    // further is not held still enough to be a pose.
    fx.motion_length = std::min(fx.motion_length, kCropMaxMotion * oversample);
    cv::Mat bgr = ApplyCamera(frame, fx);
    cv::Mat grey = EngineGrey(bgr);

    cv::Rect2f box = tip ? TipBox(layer, hand, cam, ori)
                         : PoseBox(layer, hand, cam, ori, model.window_w, model.window_h);
    if (box.width < 4 || box.height < 4) return false;
    out->frame = grey;
    if (model.kind == ModelKind::kParent) {
        // Tight on the hand and its finger: without the pose box's enlargement.
        float k = 1.0f / PoseBoxScale(model.pose_code);
        // Shrinks about the centre. If PoseBoxScale were 1.25, k = 0.8, and a box at x = 10 with
        // width 100 becomes x = 20 with width 80, its centre still at 60. Parent crops get no
        // alignment jitter.
        box = cv::Rect2f(box.x + box.width * (1 - k) / 2, box.y + box.height * (1 - k) / 2,
                         box.width * k, box.height * k);
        out->pose_box = box;
    } else {
        out->pose_box = box;
        // Alignment jitter about as large as the scan grid's step: a window
        // of the grid always lies within half a step (1.2 in scale, a pixel
        // or two in place) of the hand.
        float k = std::exp(rng.Normal(0.035f, 0.09f));
        float cx = box.x + box.width * (0.5f + rng.Normal(0.02f, 0.05f));
        float cy = box.y + box.height * (0.5f + rng.Normal(0.02f, 0.05f));
        box = cv::Rect2f(cx - box.width * k / 2, cy - box.height * k / 2, box.width * k,
                         box.height * k);
    }
    out->grey = SampleBox(grey, box, crop);
    // Adds a fifth of the box size on each side, then clips to the frame: a box from x = 50 to 150
    // gets context from 30 to 170.
    cv::Rect ctx = Covering(cv::Rect2f(box.x - box.width * 0.2f, box.y - box.height * 0.2f,
                                       box.width * 1.4f, box.height * 1.4f)) &
                   cv::Rect(0, 0, bgr.cols, bgr.rows);
    // Cloned so that the crop does not keep the whole colour frame in memory.
    out->context = bgr(ctx).clone();
    out->context_label = cv::Mat::zeros(ctx.size(), CV_8U);
    cv::Rect lab = layer.roi & ctx;
    // The overlap is in frame coordinates and each matrix needs its own origin subtracted. With
    // the layer at (20, 10) and the context at (30, 5), an overlap starting at (30, 10) is read
    // from (10, 0) and written to (0, 5).
    if (!lab.empty()) layer.label(lab - layer.roi.tl()).copyTo(out->context_label(lab - ctx.tl()));
    out->box_in_context = Covering(box) - ctx.tl();
    out->distance_mm = dist;
    // The projection inverted, using the final box with its jitter: 96 pixels at 500 mm with f =
    // 600 are 80 mm.
    out->box_width_mm = box.width * dist / cam.f;
    return true;
}

// Places hands over one background, draws them from far to near while recording their boxes, and
// applies the camera once at the end. The number of hands drawn is an upper limit, since a hand
// that finds no room is dropped. Truth entries follow the drawing order, farthest first.
bool MakeScene(cv::Size size, int max_hands, uint64_t seed, int index, Backgrounds* bg,
               bool keep_masks, Scene* out, float far_mm,
               bool upright_only) {
    if (!out || !bg || size.width < 64 || size.height < 64 || max_hands < 0 ||
        !(far_mm >= 100 && far_mm <= kSceneFarMm))
        return false;
    Rng rng(MixSeed(MixSeed(seed, kStreamScene), static_cast<uint64_t>(index)));
    Camera cam;
    // Corresponds to a horizontal field of view of about 57 to 70 degrees; for a 640 pixel frame f
    // lies between about 461 and 589.
    cam.f = size.width * rng.Uniform(0.72f, 0.92f);
    cam.cx = size.width * 0.5f;
    cam.cy = size.height * 0.5f;
    cam.width = size.width;
    cam.height = size.height;

    cv::Mat frame = bg->Patch(size, rng);
    cv::Vec3f mean = MeanColor(frame);
    float bg_blur = rng.Chance(0.5) ? rng.Uniform(0.3f, 2.0f) : 0;
    if (bg_blur > 0.3f) cv::GaussianBlur(frame, frame, cv::Size(0, 0), bg_blur);

    // How many hands: none in one scene of eight, otherwise up to max_hands.
    int hands = 0;
    if (max_hands > 0 && !rng.Chance(0.125)) hands = 1 + rng.Int(max_hands);

    struct Placed {
        HandSample sample;
        HandGeometry geom;
        cv::Rect2f approx;
        float depth;
    };
    std::vector<Placed> placed;
    // Hands no nearer than where they would still fit the frame.
    const float near_mm = std::max(250.0f, cam.f * 190.0f / (0.8f * size.height));
    for (int h = 0; h < hands; ++h) {
        int pose = kScenePoses[rng.Int(static_cast<int>(sizeof(kScenePoses) / sizeof(int)))];
        // Walks the cumulative weights: a pick of 720 passes 350 and 700 and stops at 775,
        // orientation 2. With upright_only the pick stays below 700, so only orientations 0 and 1
        // can result.
        int pick = rng.Int(upright_only ? kOrientationWeights[0] + kOrientationWeights[1] : 1000),
            ori = 0;
        for (int acc = 0; ori < kOrientations - 1; ++ori) {
            acc += kOrientationWeights[ori];
            if (pick < acc) break;
        }
        HandSample s = SampleHand(pose, ori, rng);
        TintAmbient(&s, mean);
        // Retries keep the same sampled hand and vary only distance and position. A place counts
        // when the approximate bounds lie inside the frame with a one pixel border and barely
        // overlap earlier hands.
        for (int attempt = 0; attempt < 15; ++attempt) {
            // A small far_mm pulls the near end down with it, so the range stays at least 50 mm
            // deep: far_mm = 200 draws from 150 to 200.
            float d = rng.Uniform(std::min(near_mm, far_mm - 50.0f), far_mm);
            float u = rng.Uniform(0.12f, 0.88f) * size.width,
                  v = rng.Uniform(0.12f, 0.88f) * size.height;
            // Back-projects pixel (u, v) to depth d: 100 pixels right of the centre with f = 500
            // and d = 400 is 80 mm.
            cv::Vec3f c((u - cam.cx) / cam.f * d, (v - cam.cy) / cam.f * d, d);
            HandGeometry g = PlaceHand(s, c);
            cv::Rect2f a = ApproxHandBounds(g, cam);
            if (a.x < 1 || a.y < 1 || a.x + a.width > size.width - 1 ||
                a.y + a.height > size.height - 1)
                continue;
            bool clash = false;
            for (const Placed& p : placed) {
                cv::Rect2f i = a & p.approx;
                // The limit follows the smaller of the two boxes: for 100x100 and 40x40 it is 0.05
                // * 1600 = 80 square pixels.
                if (i.area() > 0.05f * std::min(a.area(), p.approx.area())) clash = true;
            }
            if (clash) continue;
            placed.push_back({s, g, a, d});
            break;
        }
    }
    // Far hands first, so nearer ones cover them.
    std::sort(placed.begin(), placed.end(),
              [](const Placed& a, const Placed& b) { return a.depth > b.depth; });

    out->truth.clear();
    out->masks.clear();
    for (const Placed& p : placed) {
        // Large hands are shaded at a reduced resolution and enlarged.
        int r = 1 + static_cast<int>(std::max(p.approx.width, p.approx.height) / 260.0f);
        Camera rc = cam;
        // Dividing focal length and principal point by r keeps the same view at 1/r of the size.
        // The frame size rounds up so that the enlarged layer still reaches the far edges: 641
        // columns at r = 2 render as 321 and enlarge to 642.
        rc.f = cam.f / r;
        rc.cx = cam.cx / r;
        rc.cy = cam.cy / r;
        rc.width = (size.width + r - 1) / r;
        rc.height = (size.height + r - 1) / r;
        RenderLayer small;
        if (!RenderHand(p.geom, rc, p.sample.light, p.sample.skin,
                        cv::Rect(0, 0, rc.width, rc.height), &small))
            return false;
        RenderLayer layer = Upscale(small, r);
        Composite(&frame, layer, rng.Chance(0.3) ? rng.Uniform(0.3f, 0.9f) : 0);

        const PoseInfo* info = FindPose(p.sample.pose_code);
        Instance inst;
        inst.pose = p.sample.pose_code;
        inst.orientation = p.sample.orientation;
        inst.left = p.sample.shape.left;
        inst.distance_mm = p.depth;
        inst.box = PoseBox(layer, p.geom, cam, inst.orientation, info->window_w, info->window_h);
        if (inst.box.width < 2) continue;
        out->truth.push_back(inst);
        if (keep_masks) {
            // The mask holds the layer's label values in full frame size. The layer is clipped
            // first because enlarging can carry it past the frame. Masks are stored per hand,
            // while a fingertip adds a truth entry without a mask, so the two lists need not line
            // up by index.
            cv::Mat m = cv::Mat::zeros(size, CV_8U);
            cv::Rect in = layer.roi & cv::Rect(0, 0, size.width, size.height);
            layer.label(in - layer.roi.tl()).copyTo(m(in));
            out->masks.push_back(m);
        }
        // The fingertip inside a pointing hand whose finger points up.
        if ((inst.pose == 8 || inst.pose == 40) && inst.orientation <= 1) {
            cv::Rect2f tb = TipBox(layer, p.geom, cam, inst.orientation);
            if (tb.width >= 2) {
                // The fingertip inherits the hand's orientation, side and distance; only the pose
                // code, the same 33 that MakeCrop treats as a tip, and the box differ.
                Instance t = inst;
                t.pose = 33;
                t.box = tb;
                out->truth.push_back(t);
            }
        }
    }
    // Applied to the finished composition, so hands and background share the same exposure, blur
    // and noise.
    CameraEffects fx = SampleEffects(rng, 1.0f);
    out->bgr = ApplyCamera(frame, fx);
    out->grey = EngineGrey(out->bgr);
    return true;
}

// Uses the same backgrounds and camera effects as MakeScene but renders no hand.
bool MakeNegative(cv::Size size, uint64_t seed, int index, Backgrounds* bg, cv::Mat* grey) {
    if (!grey || !bg || size.width < 1 || size.height < 1) return false;
    Rng rng(MixSeed(MixSeed(seed, kStreamNegative), static_cast<uint64_t>(index)));
    cv::Mat frame = bg->Patch(size, rng);
    if (rng.Chance(0.4)) cv::GaussianBlur(frame, frame, cv::Size(0, 0), rng.Uniform(0.3f, 1.5f));
    *grey = EngineGrey(ApplyCamera(frame, SampleEffects(rng, 1.0f)));
    return true;
}

cv::Mat ContactSheet(const ModelInfo& model, uint64_t seed, int cols, int rows, Backgrounds* bg) {
    cols = std::max(1, cols);
    rows = std::max(1, rows);
    const int scale = 2;
    const cv::Size cell(model.window_w * scale * 2, model.window_h * scale * 2);
    const int gap = 2;
    cv::Mat sheet(rows * 2 * (cell.height + gap) + gap, cols * (cell.width + gap) + gap, CV_8UC3,
                  cv::Scalar(40, 40, 40));
    int made = 0;
    // Failed draws use up an index but no cell. After four tries per cell on average the loop
    // gives up, and the remaining cells stay plain grey.
    for (int i = 0; made < rows * cols && i < rows * cols * 4; ++i) {
        Crop c;
        if (!MakeCrop(model, seed, i, scale, bg, &c)) continue;
        int r = made / cols, k = made % cols;
        // Colour context with the box on top, the model's grey crop below.
        cv::Mat ctx = c.context.clone();
        cv::rectangle(ctx, c.box_in_context, cv::Scalar(60, 230, 60), 1);
        cv::Mat fit;
        double s = std::min(static_cast<double>(cell.width) / ctx.cols,
                            static_cast<double>(cell.height) / ctx.rows);
        cv::resize(ctx, fit, cv::Size(), s, s, cv::INTER_AREA);
        // Each sheet row r takes two bands, 2r for the context, centred in its cell, and 2r + 1
        // for the crop. With four columns, 96 pixel cells and a gap of 2, the sixth crop has r =
        // 1, k = 1 and its grey image starts at x = 100, y = 296.
        cv::Rect top(gap + k * (cell.width + gap) + (cell.width - fit.cols) / 2,
                     gap + 2 * r * (cell.height + gap) + (cell.height - fit.rows) / 2, fit.cols,
                     fit.rows);
        fit.copyTo(sheet(top & cv::Rect(0, 0, sheet.cols, sheet.rows)));
        cv::Mat g, g3;
        // Nearest sampling shows each crop pixel as a plain 2x2 block. The conversion to three
        // channels is needed because the copy writes into part of the colour sheet and must match
        // its type.
        cv::resize(c.grey, g, cell, 0, 0, cv::INTER_NEAREST);
        cv::cvtColor(g, g3, cv::COLOR_GRAY2BGR);
        g3.copyTo(
            sheet(cv::Rect(gap + k * (cell.width + gap), gap + (2 * r + 1) * (cell.height + gap),
                           cell.width, cell.height)));
        ++made;
    }
    return sheet;
}

// Returns the number of crops made, or -1 if the arguments or the folder are unusable. An index
// whose draws all fail leaves a gap in the file numbers and has no row in index.csv.
int WriteCrops(const std::string& dir, const ModelInfo& model, int count, uint64_t seed, int scale,
               Backgrounds* bg, int threads) {
    if (count < 0 || scale < 1 || !bg || !MakeDir(dir)) return -1;
    std::vector<std::string> lines(count);
    // char rather than bool: vector<bool> packs flags into shared bytes, which threads could not
    // set independently.
    std::vector<char> ok(count, 0);
    ParallelFor(count, threads, [&](int i) {
        // A rejected draw (box too small) moves on to later indexes of the
        // same stream, far beyond the set's own.
        Crop c;
        for (int a = 0; a < 8; ++a) {
            // Image 5 tries indexes 5, 1000008, 2000011 and so on. Retries stay distinct from
            // other images' draws as long as count is at most 1000003.
            if (MakeCrop(model, seed, i + a * 1000003, scale, bg, &c)) {
                cv::imwrite(dir + "/" + ImageName(i), c.grey);
                char buf[96];
                std::snprintf(buf, sizeof(buf), "%s,%.1f,%.1f", ImageName(i).c_str(),
                              c.box_width_mm, c.distance_mm);
                lines[i] = buf;
                ok[i] = 1;
                break;
            }
        }
    });
    // Written after all workers have finished, so the rows come in index order whatever order the
    // crops were completed in.
    std::ofstream idx(dir + "/index.csv");
    idx << "image,box_width_mm,distance_mm\n";
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (ok[i]) {
            idx << lines[i] << "\n";
            ++n;
        }
    return n;
}

// Writes one row per instance, pairing names and truth by position and stopping at the shorter
// list. An image without hands gets no row, which is why WriteScenes lists its images separately.
bool WriteTruth(const std::string& path, const std::vector<std::string>& names,
                const std::vector<std::vector<Instance>>& truth) {
    std::ofstream f(path);
    if (!f) return false;
    f << "image,x,y,w,h,pose,orientation,left,distance_mm\n";
    char buf[160];
    for (size_t i = 0; i < names.size() && i < truth.size(); ++i)
        for (const Instance& t : truth[i]) {
            std::snprintf(buf, sizeof(buf), "%s,%.2f,%.2f,%.2f,%.2f,%d,%d,%d,%.1f\n",
                          names[i].c_str(), t.box.x, t.box.y, t.box.width, t.box.height, t.pose,
                          t.orientation, t.left ? 1 : 0, t.distance_mm);
            f << buf;
        }
    return static_cast<bool>(f);
}

// Returns the number of scenes made, or -1 for bad arguments or an unwritable truth file. Unlike
// in WriteCrops, a failed scene is not retried; its number is skipped.
int WriteScenes(const std::string& dir, cv::Size size, int count, int max_hands, uint64_t seed,
                Backgrounds* bg, int threads, float far_mm) {
    if (count < 0 || !bg || !MakeDir(dir)) return -1;
    std::vector<std::string> names(count);
    std::vector<std::vector<Instance>> truth(count);
    std::vector<char> ok(count, 0);
    ParallelFor(count, threads, [&](int i) {
        Scene s;
        if (!MakeScene(size, max_hands, seed, i, bg, false, &s, far_mm)) return;
        names[i] = ImageName(i);
        cv::imwrite(dir + "/" + names[i], s.grey);
        truth[i] = s.truth;
        ok[i] = 1;
    });
    // Names and truth are compacted together so that they still match by position in WriteTruth.
    std::vector<std::string> good_names;
    std::vector<std::vector<Instance>> good_truth;
    std::ofstream list(dir + "/images.txt");
    for (int i = 0; i < count; ++i)
        if (ok[i]) {
            list << names[i] << "\n";
            good_names.push_back(names[i]);
            good_truth.push_back(truth[i]);
        }
    if (!WriteTruth(dir + "/truth.csv", good_names, good_truth)) return -1;
    return static_cast<int>(good_names.size());
}

int WriteNegatives(const std::string& dir, cv::Size size, int count, uint64_t seed, Backgrounds* bg,
                   int threads) {
    if (count < 0 || !bg || !MakeDir(dir)) return -1;
    std::vector<char> ok(count, 0);
    ParallelFor(count, threads, [&](int i) {
        cv::Mat g;
        if (MakeNegative(size, seed, i, bg, &g) && cv::imwrite(dir + "/" + ImageName(i), g))
            ok[i] = 1;
    });
    std::ofstream list(dir + "/images.txt");
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (ok[i]) {
            list << ImageName(i) << "\n";
            ++n;
        }
    // Only the header is written, giving the folder the same layout as a scene set with no hands
    // in it.
    std::ofstream truth(dir + "/truth.csv");
    truth << "image,x,y,w,h,pose,orientation,left,distance_mm\n";
    return n;
}

}  // namespace handrender
}  // namespace orbel
