// Training one built-in model: positives rendered for the model, negatives
// mined stage by stage with the runtime's own scan from photographs without
// hands and from rendered training scenes (other poses, and the model's own
// pose off its box), plus crops of the other poses; Gentle AdaBoost stages
// with the model table's exact stage, tree and feature counts.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/trainer/model.h"

namespace orbel {
namespace trainer {

// The counts every built-in model must have.
struct ModelSpec {
    const char* name;
    int width, height;
    int stages, trees, features;
};
int ModelSpecCount();
const ModelSpec& ModelSpecAt(int index);
const ModelSpec* FindModelSpec(const std::string& name);

// Trees per stage, growing, summing to `trees` (at least 2 per stage).
std::vector<int> StageSchedule(int stages, int trees);

// A window on the own pose that a model must reject: overlap with the pose
// box b below about 0.45, by `kind`: 0 a part of the box inside it, 1 a
// window 1.5 to 2.1 times the box around it (kept inside the frame, smaller
// when the frame is too small, empty when it cannot hold 1.5 times the box),
// 2 about the box's size moved off it.
cv::Rect MisplacedWindow(const cv::Rect2f& b, int kind, cv::Size frame, std::mt19937_64& r);

// The stage table and first tree that G008_15b53e keeps.
constexpr const char* kKeptModel = "G008_15b53e";
struct KeptStage {
    int first, ntrees;
    float threshold;
};
extern const KeptStage kKeptStages[28];
struct KeptNode {
    cv::Rect feature;
    uint32_t subset[kSubsetWords];
};
extern const KeptNode kKeptFirstTree[kTreeNodes];
extern const float kKeptFirstLeaves[kTreeLeaves];

struct TrainOptions {
    std::string model;
    std::string photos;  // folder of photographs (the training part is used)
    // Share of the training backgrounds drawn as synthetic clutter instead of
    // a photograph (positives, hard crops and mined frames alike).
    double synthetic = 0.3;
    // Crops of hands (the own pose and the others) are turned further in the
    // image plane by up to this many degrees either way (0 to 45), beyond the
    // renderer's own roll jitter. The shipped models use none: 10 degrees
    // found more turned hands but confused the raised-finger poses more.
    double turn = 0;
    uint64_t seed = 1;
    int threads = 4;
    int positives = 8000;  // rendered positives for the trees (and half as many for the thresholds)
    int negatives = 8000;  // negatives per stage
    int other_pose = 1500;    // crops of the other poses (and as many of the own pose misplaced)
    int hard_renders = 1000;  // such crops rendered at most per stage when they run short
    int frames = 24;          // photographs and scenes rendered up front, each
    int max_frames = 200;     // at most, each, when late stages need more
    int per_level = 4;        // mined windows kept per level of a frame
    double min_hit_rate = 0.993;
    double starved_hit_rate = 0.998;  // stages that find almost no accepted window
    double mine_seconds = 0;          // mining time cap per stage (0: none; not reproducible)
    double prior = 8.0;               // see FitParams
    double shrink = 1.0;
    int pool_new = 300;
    int pool_used = 400;
    bool honest = true;  // see FitParams
    double neighbours = 1.0;
    // Held-out report after training (photographs of the held-out part,
    // another seed): per stage, the share of fresh crops and of scanned
    // no-hand windows still accepted. 0 skips it.
    int holdout_positives = 2000;
    int holdout_frames = 200;
    std::string log_path;  // empty: standard error only
    // After every stage the state a later stage needs is written here
    // (empty: none); with `resume` a run continues from it when it matches
    // these options, giving the model a straight run gives.
    std::string checkpoint_path;
    bool resume = false;
    // Train at most this many stages in this run, then stop with the
    // checkpoint written (0: all): a long training split over several runs.
    int stop_after = 0;
};

// Trains the model; *error says why when false.
bool TrainModel(const TrainOptions& opt, Model* out, std::string* error);

// Writes the held-out report of a trained model (see TrainOptions; the seed,
// photographs, thread count and held-out sizes are used) to the log.
bool ReportModel(const TrainOptions& opt, const Model& model, std::string* error);

}  // namespace trainer
}  // namespace orbel
