// The data sets: positive crops per model, full scenes with ground truth,
// negative photographs, and contact sheets. Every sample is a function of
// (seed, stream, index) alone, so sets are the same for any thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/handrender/compose.h"
#include "tools/handrender/poses.h"

namespace orbel {
namespace handrender {

// One positive sample of a model.
struct Crop {
    cv::Mat grey;             // window size x scale, the engine's grey
    cv::Mat context;          // 8-bit BGR frame region around the box (sheets)
    cv::Mat context_label;    // part bits of the context pixels
    cv::Rect box_in_context;  // where the crop was cut from the context
    cv::Mat frame;            // the whole rendered frame, the engine's grey
    cv::Rect2f pose_box;      // the pose box in it, before the alignment jitter
    float box_width_mm = 0;   // the box's width at the hand's distance
    float distance_mm = 0;
};

// Room around the hand in a crop's frame, as a share of its larger extent:
// enough for the alignment jitter.
constexpr float kCropMargin = 0.25f;
// Crops keep the hand's roll within this many degrees of the pose's nominal
// angle, and motion blur within this many window pixels.
constexpr float kCropMaxRoll = 10.0f;
constexpr float kCropMaxMotion = 2.0f;

// Renders sample `index` of the model. scale multiplies the window size;
// the frame holds the hand with `margin` times its larger extent around it.
// turn > 0 turns the hand further in the image plane, uniformly within
// +-turn degrees (0 to 45): a hand turning in front of the camera reaches
// beyond the sampled roll. Crops without it stay the same for a seed.
bool MakeCrop(const ModelInfo& model, uint64_t seed, int index, int scale, Backgrounds* bg,
              Crop* out, float margin = kCropMargin, float turn = 0);

// One ground-truth instance of a scene.
struct Instance {
    int pose = 0;         // pose code
    int orientation = 0;  // 0..5 (sample.h)
    bool left = false;    // a left hand
    cv::Rect2f box;       // pixels
    float distance_mm = 0;
};

constexpr float kSceneFarMm = 700.0f;

struct Scene {
    cv::Mat bgr;   // 8-bit camera frame
    cv::Mat grey;  // the engine's grey of it
    std::vector<Instance> truth;
    std::vector<cv::Mat> masks;  // per hand instance (pose-box instances only), CV_8U part bits
};

// Renders scene `index`: zero to max_hands hands over one photograph, each
// at most far_mm from the camera (from where it still fits the frame; 700
// by default, and no further than that). With upright_only every hand is
// upright or mirrored (the orientations a host registers most), drawn from
// the same random stream.
bool MakeScene(cv::Size size, int max_hands, uint64_t seed, int index, Backgrounds* bg,
               bool keep_masks, Scene* out, float far_mm = kSceneFarMm,
               bool upright_only = false);

// A camera frame of a photograph with no hand.
bool MakeNegative(cv::Size size, uint64_t seed, int index, Backgrounds* bg, cv::Mat* grey);

// A grid of samples of one model: a row pair of colour context and the grey
// crops, cols x rows cells.
cv::Mat ContactSheet(const ModelInfo& model, uint64_t seed, int cols, int rows, Backgrounds* bg);

// Writers: files under dir, an index alongside; threads 0 means one per core.
// Each returns the number of samples written, or -1 when dir cannot be made.
int WriteCrops(const std::string& dir, const ModelInfo& model, int count, uint64_t seed, int scale,
               Backgrounds* bg, int threads);
int WriteScenes(const std::string& dir, cv::Size size, int count, int max_hands, uint64_t seed,
                Backgrounds* bg, int threads, float far_mm = kSceneFarMm);
int WriteNegatives(const std::string& dir, cv::Size size, int count, uint64_t seed, Backgrounds* bg,
                   int threads);

// Scene truth file: one line per instance, "image,x,y,w,h,pose,orientation,left,distance_mm",
// after a header line; images without hands appear in images.txt only.
bool WriteTruth(const std::string& path, const std::vector<std::string>& names,
                const std::vector<std::vector<Instance>>& truth);

}  // namespace handrender
}  // namespace orbel
