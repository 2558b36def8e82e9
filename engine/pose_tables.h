// Pose codes, their four-character names and the constant per-pose tables
// that tune the engine: score balancing, minimum search size, metric width,
// apparent-size factor and the Kalman measurement noise.
#pragma once

#include <cstdint>

namespace orbel {

constexpr int32_t kFirstPoseCode = 7;
constexpr int32_t kLastPoseCode = 44;
constexpr int32_t kPoseCodeCount = kLastPoseCode - kFirstPoseCode + 1;  // 38

// The name of a pose code; "NONE" for any code outside the table (0 too).
const char* GetPoseString(int32_t code);

// Per-pose factors; 1 for a code without an entry.
float GetBalancingFactor(int code);  // scales the minimum score of a pose
float GetMinSizeFactor(int code);    // scales the minimum job size
float GetPoseMetricWidth(int code);  // physical width of the pose's box, mm
float GetPoseSizeFactor(int code);   // apparent size relative to the box height

// The pose's 4 x 4 row-major measurement noise covariance (a static table;
// the default entry for codes without their own).
const float* GetMeasurementNoiseCovariance(int code);

}  // namespace orbel
