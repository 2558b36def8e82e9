// Ten-state linear Kalman filter on item boxes: centre with constant
// acceleration, size with constant rate, measured centre and size. After the
// correction the state is pulled back towards the measurement in proportion
// to the item's speed, then written back into the item's boxes and kept
// inside the image.
#pragma once

#include <cstdint>

#include "engine/vob.h"

namespace orbel {

// Filter strength (1.0 at load; survives a reset). Scales the measurement noise.
extern float k_filter_factor;
void SetKalmanFilterStrength(float s);  // s <= 0 (or NaN): 1.0

// Filters every item of `current` sharing a bit with item_mask against its
// partner (same uid) among the newest `count` items of `history`. 0, or the
// first negative result of a step (later items untouched).
int KalmanFilter(Vob* vob, VobItemList* history, VobItemList* current, uint32_t item_mask);

// One predict-correct-blend-write-back step of `item` from its partner
// `prev`. Mode: -1 child items and 3D fingertips, 1 parents, 0 others.
// 0 on success. A non-zero result (singular innovation matrix, missing
// image) leaves the item's box as measured with a reset filter state, and so
// does a filtered box that the border clamp would leave inverted or below a
// pixel in size (result 0).
int Kalman(Vob* vob, const VobItem* prev, VobItem* item, int mode);

// Unit covariance; state from box_f with zero rates.
void ResetKalmanState(VobItem* item);

// Measurement noise R (4 x 4 row-major) for a pose at predicted size w x h.
void GetRMatrix(float R[16], int pose, float w, float h, int mode);

// The blend's size weight and motion maximum at the frame driver's rate
// estimate (Pellan_GetFPS), and the same at an explicit frame rate.
float GetDFactorFromFPS(int mode);
float GetMotionMaxFromFPS(int mode);
float DFactorAt(float fps, int mode);
float MotionMaxAt(float fps, int mode);

// The filter's constant matrices (row-major): transition template, process
// noise and measurement selection (state entries 0, 1, 6, 7).
extern const float kKalmanAbase[100];
extern const float kKalmanQ[100];
extern const int kKalmanMeasured[4];

// The transition matrix for a time step of dt seconds.
void KalmanTransition(float dt, float A[100]);

}  // namespace orbel
