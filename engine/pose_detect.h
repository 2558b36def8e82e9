// One hand-pose detection pass per frame: which slots run in which of the
// six orientations, the job queueing (whole-image and child jobs), the run
// on the worker pool and the hand-over to the rectangle post-processing; and
// the detection settings with their setters.
#pragma once

#include <cstdint>

#include <opencv2/core/types_c.h>

namespace orbel {

struct Vob;

// Advances every pose's round-robin orientation to its next registered one
// (once per frame, before MultiVobDetect).
void UpdateAutoOrientationCounters(Vob* vob);

// One detection pass over vob->image: the post-processing result (>= 0), or
// the negative code of a failed queueing step, or MORVA_THREAD_FAILURE when
// jobs were queued but no worker thread could be started.
int32_t MultiVobDetect(Vob* vob);

// Child jobs of the registered sub-poses of parent_pose inside regions
// around the previous frame's items of that pose (upright orientations
// only): 0 or a negative code.
int32_t EarlySubDetect(Vob* vob, const IplImage* image, int32_t parent_pose, uint32_t orientation);

// 1 when exactly one of the pose's six orientation counts is non-zero.
int32_t SingleOriRegistered(const Vob* vob, int32_t pose);

// child_scale_step for the poses 33 and 34, else scale_step.
double Pellan_ScaleStepFromCode(const Vob* vob, int32_t pose);

// Setters: 0, or 1 for a null context or a refused value (nothing changed).
int32_t Pellan_SetScaleStep(Vob* vob, double step, int32_t power);
int32_t Pellan_SetBaseAngle(Vob* vob, float degrees);
int32_t Pellan_ForceOrientations(Vob* vob, int32_t pose, int32_t set, uint32_t mask);
Vob* SetMinSizeFactor(Vob* vob, float factor);
// Rescales the explicit minimum sizes when the image size changes.
void UpdateMinSizes(Vob* vob, const IplImage* old_image, const IplImage* new_image);

}  // namespace orbel
