// The job list of a hand-pose detection pass: one job is one detector slot
// over one pyramid level variant in one orientation, optionally inside a
// search region. Jobs are queued on the detecting thread, sorted by their
// learned cost and handed to the worker pool (worker_pool.h).
#pragma once

#include <cstdint>

#include <opencv2/core/types.hpp>
#include <opencv2/core/types_c.h>

namespace orbel {

struct Vob;
struct VobItem;

struct Job {
    float expected_cost;   // learned cost (us) when queued; 0 never measured, -1 no cost table
    Vob* vob;
    int32_t slot;          // detector slot whose classifiers run
    uint32_t orientation;  // exactly one ORI_* bit
    int32_t roi_x, roi_y;  // region origin in the full-resolution oriented image; 0, 0 without
    VobItem* parent;       // parent item of a child job; null for a whole-image job
    IplImage image;        // header copy of the level variant (pixels not copied); its roi is
                           // owned by the job (level pixels) or null
    double scale;          // level size = image size / scale
    int32_t level;
    float angle;  // pyramid rotation (degrees) when queued
    int32_t queue_index;  // position in the list when queued: the order hits are joined in
    int32_t hit_error;    // 0, or the negative error of a job whose hits could not be kept
    VobItem* hits;        // the job's own raw items (malloc'd by its worker); null when none
    uint32_t hit_count;
    // The window rows [row_begin, row_end) of the image (or its region) this
    // job scans, in level pixels, for a strip of a job split by
    // SplitLargeJobs; row_end 0: every row from row_begin on (a whole job
    // has both 0).
    int32_t row_begin, row_end;
    float cost_share;  // the strip's share of the whole job's grid rows; 0 or 1 unsplit
};

struct JobList {
    int32_t count;
    Job* items;
    int32_t capacity;
};

constexpr int32_t kInitialJobCapacity = 256;

// The process-wide list; null until the first job is queued.
extern JobList* joblist;

// Count 0 (storage kept); regions still owned by queued jobs are released.
void ResetJobList();
// 1 when the list exists and holds a job.
int32_t JobListNotEmpty();
// Frees the list, its storage and any region still held; clears joblist.
void FreeJobList();

// Queues one job per pyramid level that the runtime accepts for the slot.
// `region` is in upright image coordinates (null: the whole level);
// max_level 0 means every level. 0 (also when no level was accepted),
// MORVA_INVALID_ARGUMENT for a slot without classifiers, or a negative
// system error (-12 when none is set) when memory runs out; a failed growth
// keeps the list as it was.
int32_t QueueJob(Vob* vob, VobItem* parent, int32_t slot, uint32_t orientation,
                 const CvRect* region, int32_t min_level, int32_t max_level);

// Levels one job list may scan for one slot and orientation (deeper than any
// pyramid of a frame the interface accepts).
constexpr int32_t kMaxScannedLevels = 256;

// The work bound of a frame more elongated than 16:9 (W x H, either way up):
// clears admitted[i] of its finest levels until the window positions of the
// levels left are no more than those a 16:9 frame of the same area would
// scan with the minimum window `equal_min`. Frames of 16:9 or squarer are
// left alone. admitted has `depth` entries (at most kMaxScannedLevels).
void BoundElongatedScan(int32_t W, int32_t H, cv::Size window, double step, double equal_min,
                        int32_t max_size, int32_t depth, bool* admitted);

// Splits the jobs of more than a fair share of the pass's windows (for
// `workers` workers) into strips of consecutive window rows, in place and in
// order, so that no single level bounds a pass on the pool. The strips of a
// job join in row order, which is the job's own hit order: the frame's items
// are the same for any split. Nothing is split for one worker. 0, or a
// negative system error (-12 when none is set) when memory runs out, the
// list then holding some jobs split and the rest whole.
int32_t SplitLargeJobs(int32_t workers);

// Descending expected cost; equal costs keep their queue order. The cost
// order only decides which job a worker takes first: the frame's result does
// not depend on it (JoinJobHits).
void SortJobs();

// Appends every job's own items to vob->current in queue order (while the
// list holds fewer than its capacity) and frees them, so the raw item list
// is the same whatever the timing and the worker count. 0, or the first
// job's hit error.
int32_t JoinJobHits(Vob* vob);

// Frees a job's own items.
void ReleaseJobHits(Job* job);

// Releases a job's region of interest (the IplROI it owns) and clears it.
void ReleaseJobRegion(Job* job);

// Test hook: the next `n` allocations of job regions fail (0 restores).
void FailJobRegionAllocationsForTesting(int n);

}  // namespace orbel
