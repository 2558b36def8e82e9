// Window counts per hand: how many scan windows of the runtime's grid a
// model accepts around a hand of its own pose, and the thresholds of the
// last stages that make that count a given one. The engine merges a pose's
// windows into one box whose score is their count times the pose's
// balancing factor, and the higher score wins a hand two poses claim, so
// the models' counts must agree with those factors.
#pragma once

#include <cstdint>
#include <string>

#include "tools/trainer/model.h"

namespace orbel {
namespace trainer {

struct BalanceOptions {
    std::string photos;  // folder of photographs (the training part is used)
    uint64_t seed = 1;
    int threads = 4;
    int hands = 300;  // rendered hands of the model's pose
    // Accepted windows per hand wanted (0: measure only).
    double windows = 0;
    int stages = 1;  // the last stages whose thresholds move, by one offset
    // Thresholds may also go down, for a model that gives fewer windows than
    // wanted. Off by default: the windows it lets in come with as many
    // more false positives (the fist's doubled on photographs).
    bool lower = false;
};

struct BalanceResult {
    int hands = 0;
    double windows_before = 0, windows_after = 0;  // accepted windows per hand
    double found_before = 0, found_after = 0;      // share of hands with a window
    float threshold_before = 0, threshold_after = 0;  // the last stage's
    bool reached = true;  // false: fewer than wanted (thresholds kept, or as low as useful)
};

// Measures the model on fresh renders (training photographs, a seed of its
// own) and, with a target, adds the highest offset to the thresholds of the
// last `stages` stages that gives at least that mean count of accepted
// windows per hand. Windows count when they
// overlap the hand's box by at least half (intersection over union). For
// the model whose stage thresholds are fixed the leaves of each moved
// stage's last tree move instead, so the same windows pass.
bool BalanceModel(const BalanceOptions& opt, Model* model, BalanceResult* result,
                  std::string* error);

}  // namespace trainer
}  // namespace orbel
