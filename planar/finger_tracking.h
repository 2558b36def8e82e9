// Fingertips of a panel linked to the same panel's fingertips of the
// previous frame, in panel space: the previous tip moved on by its last
// velocity is paired with the current tips by an inverse-square affinity
// within 120 panel units, and one-to-one assignment. A paired fingertip
// inherits the uid and gets its motion, velocity and a smoothed score.
#pragma once

#include <cstdint>

#include "planar/records.h"

namespace orbel {

// Affinity of a previous fingertip p and a current one c: 1 within one unit
// of p's predicted position, 1/d^2 within 120 units, else 0.
float FingerAffinity(const PanelFinger* previous, const PanelFinger* current);

// Pairs the current panel's fingertips with those of the previous record
// (null: nothing happens, uids stay 0) and gives every fingertip the panel's
// uid as parent and, when it has none, a new uid from the counter, in list
// order. 0, or the negated system error number (nothing changed) when the
// matrix cannot be had.
int32_t TrackFingers(PlanarRecord* current, const PlanarRecord* previous, int32_t* uid_counter);

// Damps the jitter of slowly moving, matched fingertips: at rest (mean
// sample motion at most 0.1 units) back onto the previous panel position,
// fading out towards 20 units per frame. Camera-image positions unchanged.
void FilterFingerMotion(PanelFinger* fingers, int32_t count);

}  // namespace orbel
