// Group learning: the relative poses of a planar group's members measured
// from frames that show several of them together. A process is started for
// one group, frames are offered one after another (those from a new
// viewpoint become samples with the camera pose in the group frame and the
// image and metric positions of every member's regions), and one
// Levenberg-Marquardt fit (cminpack's lmdif1) over all samples refines the
// focal length, principal point, every sample's camera pose and every
// member's pose, writes the members' poses into the member list and ends the
// process. The first member seen becomes the reference (identity pose).
//
// Pose parameters are six doubles: Rodrigues rotation vector, translation.
#pragma once

#include <cstdint>

#include "planar/records.h"
#include "toolkit/geometry/calibration.h"

namespace orbel {

// Starts learning the group: its members' poses, last parameters and
// observation counts are cleared and their poses marked unknown. 0;
// MORVA_INVALID_ARGUMENT for group id 0 or while a process runs; a negated
// system error (nothing started).
int32_t StartLearningProcess(int32_t group_id);
// Offers one frame's records. *frames (optional) gets the sample count,
// this frame included when it became one. 0: a sample; MORVA_UNINITIALIZED
// without a process; MORVA_INCOMPLETE_DATA when the frame shows no new
// viewpoint; MORVA_FATAL_WARNING when it cannot be tied to the group (no
// detected member of known pose, a singular transform); MORVA_INVALID_ARGUMENT
// for null records with a positive count; a negated system error (no
// sample, *frames 0).
int32_t AddLearningSamples(const PlanarRecord* records, int32_t count, int32_t* frames);
// Fits the group from the samples with the camera matrix of cal as start and
// ends the process; cal is not changed. 0 when the fit wrote the members'
// poses; MORVA_UNINITIALIZED without a process; MORVA_INVALID_ARGUMENT for a
// null cal (the process goes on); MORVA_NOTHING_TO_DO when there is nothing
// to fit (no sample, fewer residuals than parameters, a point of a member
// whose pose is unknown); MORVA_NO_CONVERGENCE when the fit gave no usable
// solution (poses unchanged); a negated system error. Every result but the
// first two ends the process.
int32_t LearnGroup(const Morva_CalInt* cal);

// The group being learnt; 0 without a process.
int32_t LearningGroupId();
// Ends any learning process and releases its data.
void FreeLearningData();

// What the residual function reads: per point its metric position (x, y, z,
// 1), its image position, its camera block and its member block (-1 for the
// reference).
struct GroupFitData {
    int32_t npoints;
    const double* local;
    const double* image;
    const int32_t* frame;
    const int32_t* block;
};

// The residual function of the fit (data as handed to lmdif1): two per point,
// the reprojection error through K = [x0 0 x1; 0 x0 x2; 0 0 1], the camera
// block of the point's frame and the inverse of its member's block. 1, or -1
// when a member block cannot be inverted.
int GroupOptModel(void* data, int m, int n, const double* x, double* fvec);

}  // namespace orbel
