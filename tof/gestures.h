// Motion over time: clicks (a lone tracked fingertip pushed away from the
// camera and back within about a second), touches, the hand's centre near
// its far end with its depth and pixel scale, and hand swipes against the
// hand records of the last half second.
#pragma once

#include <cstdint>

#include "tof/tof.h"
#include "toolkit/base/types.h"

namespace orbel {

void ClickDetect(const TofFrame* previous, TofFrame* current);
// Not part of the frame pipeline.
void TouchDetect(const TofFrame* previous, TofFrame* current);

// The hand's centre: five passes of the mean of the outline points within
// 120 mm, starting from the point farthest from the arm entry; sets the
// hand's centroid and box, hand_depth and mm_per_pixel.
void UpdateHandCOG(const Morva_Point* outline, int32_t n, TofFrame* frame, Morva_Point entry);

// Whether a hand record holds a hand (a non-zero left or right bound).
bool HandPresent(const Morva_Region& hand);

// Sets the swipe bits of the frame's hand against the history.
void DetectSwipes(SwipeHistory* history, TofFrame* frame, uint64_t timestamp);
// Pushes the frame's hand; 1 when one was pushed.
int32_t Hallik_UpdateHistory(SwipeHistory* history, const TofFrame* frame, uint64_t timestamp);
int32_t Hallik_HitCondition(const Morva_Region* record, uint32_t consumed, uint32_t bit);
void DisableInRange(SwipeHistory* history, uint32_t bit);

}  // namespace orbel
