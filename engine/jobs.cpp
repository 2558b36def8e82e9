// Job list of the detection pass: queueing per accepted pyramid level,
// region conversion into the oriented level image, and the cost order.
#include "engine/jobs.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cascade/classifier.h"
#include "cascade/detect_job.h"
#include "cascade/pyramid.h"
#include "engine/pose_detect.h"
#include "engine/items.h"
#include "engine/pose_tables.h"
#include "engine/vob.h"

namespace orbel {

JobList* joblist = nullptr;

namespace {

int region_failures_left = 0;  // test hook

int32_t NegatedErrno() {
    return errno ? -errno : -12;
}

IplROI* NewRegion() {
    if (region_failures_left > 0) {
        --region_failures_left;
        errno = ENOMEM;
        return nullptr;
    }
    return static_cast<IplROI*>(std::calloc(1, sizeof(IplROI)));
}

// Room for one more job: 0 or a negative system error (list unchanged).
int32_t ReserveOne() {
    if (!joblist) {
        errno = 0;
        JobList* list = static_cast<JobList*>(std::calloc(1, sizeof(JobList)));
        if (!list) return NegatedErrno();
        list->items = static_cast<Job*>(std::calloc(kInitialJobCapacity, sizeof(Job)));
        if (!list->items) {
            const int32_t err = NegatedErrno();
            std::free(list);
            return err;
        }
        list->capacity = kInitialJobCapacity;
        joblist = list;
    }
    if (joblist->count < joblist->capacity) return 0;
    if (joblist->capacity > INT32_MAX / 2) return -12;
    const int32_t capacity = joblist->capacity * 2;
    errno = 0;
    Job* items =
        static_cast<Job*>(std::realloc(joblist->items, static_cast<size_t>(capacity) * sizeof(Job)));
    if (!items) return NegatedErrno();
    std::memset(items + joblist->capacity, 0,
                static_cast<size_t>(capacity - joblist->capacity) * sizeof(Job));
    joblist->items = items;
    joblist->capacity = capacity;
    return 0;
}

// The minimum window size for a shorter side of m pixels, kept within [the
// model's smaller window side, m] (at least the model's window when m is
// smaller): no factor, however large, small or odd, takes it outside, and the
// float never meets an int it does not fit.
int32_t DerivedMinSize(float pose_factor, float search_factor, int32_t m, cv::Size window) {
    const double low = std::min(window.width, window.height);
    const double high = std::max<double>(m, low);
    double v = static_cast<double>(pose_factor) * search_factor * m;
    if (!(v >= low)) v = low;  // also NaN
    if (v > high) v = high;
    return static_cast<int32_t>(v);
}

// Window positions of one level scan: every pixel above scale 2, every
// second pixel otherwise (the runtime's strides).
double LevelPositions(double width, double height, cv::Size window, double scale) {
    const double w = width / scale - window.width + 1, h = height / scale - window.height + 1;
    if (w <= 0 || h <= 0) return 0;
    const double stride = scale > 2 ? 1 : 2;
    return std::ceil(w / stride) * std::ceil(h / stride);
}

// The minimum size a 16:9 frame of the area of W x H would derive.
double DerivedMinSizeOfShape(float pose_factor, float search_factor, int32_t W, int32_t H,
                             cv::Size window) {
    const double short_side = std::sqrt(static_cast<double>(W) * H * 9.0 / 16.0);
    return DerivedMinSize(pose_factor, search_factor, static_cast<int32_t>(short_side), window);
}

}  // namespace

void BoundElongatedScan(int32_t W, int32_t H, cv::Size window, double step, double equal_min,
                        int32_t max_size, int32_t depth, bool* admitted) {
    const double long_side = std::max(W, H), short_side = std::min(W, H);
    if (!(long_side * 9.0 > short_side * 16.0) || !(step > 1)) return;
    depth = std::min(depth, kMaxScannedLevels);
    // What the 16:9 frame of the same area would scan at the same step.
    const double area = static_cast<double>(W) * H;
    const double long169 = std::sqrt(area * 16.0 / 9.0), short169 = std::sqrt(area * 9.0 / 16.0);
    // The peer is turned as the frame is (the window need not be square).
    const double w169 = W >= H ? long169 : short169, h169 = W >= H ? short169 : long169;
    const double low = std::min(window.width, window.height);
    double budget = 0, scale = 1;
    for (int32_t i = 0; i < kMaxScannedLevels; ++i, scale *= step) {
        // The 16:9 frame's admission: the scaled window within [its minimum,
        // max_size] and the window inside the level.
        if (std::max(window.width, window.height) * scale > max_size) break;
        if (window.width * scale > w169 || window.height * scale > h169) break;
        if (low * scale >= equal_min) budget += LevelPositions(w169, h169, window, scale);
    }
    // Coarsest first: the levels of the largest objects cost least.
    double spent = 0;
    for (int32_t i = depth - 1; i >= 0; --i) {
        if (!admitted[i]) continue;
        const double cost = LevelPositions(W, H, window, std::pow(step, i));
        if (spent + cost > budget) {
            for (int32_t k = i; k >= 0; --k) admitted[k] = false;
            break;
        }
        spent += cost;
    }
}

namespace {

bool IsMirrored(uint32_t o) {
    return o == ORI_0_MIRRORED || o == ORI_90_MIRRORED || o == ORI_45_MIRRORED;
}
bool IsTransposed(uint32_t o) {
    return o == ORI_90 || o == ORI_90_MIRRORED;
}

}  // namespace

void FailJobRegionAllocationsForTesting(int n) {
    region_failures_left = n > 0 ? n : 0;
}

void ReleaseJobRegion(Job* job) {
    if (!job) return;
    std::free(job->image.roi);
    job->image.roi = nullptr;
}

void ReleaseJobHits(Job* job) {
    if (!job) return;
    std::free(job->hits);
    job->hits = nullptr;
    job->hit_count = 0;
}

void ResetJobList() {
    if (!joblist) return;
    for (int32_t i = 0; i < joblist->count; ++i) {
        ReleaseJobRegion(&joblist->items[i]);
        ReleaseJobHits(&joblist->items[i]);
    }
    joblist->count = 0;
}

int32_t JoinJobHits(Vob* vob) {
    if (!joblist || joblist->count == 0) return 0;
    // Back into queue order (the dispatch sorted the list by cost).
    std::sort(joblist->items, joblist->items + joblist->count,
              [](const Job& a, const Job& b) { return a.queue_index < b.queue_index; });
    int32_t err = 0;
    VobItemList& current = vob->current;
    for (int32_t j = 0; j < joblist->count; ++j) {
        Job& job = joblist->items[j];
        if (job.hit_error != 0 && err == 0) err = job.hit_error;
        const uint32_t room = current.items && current.count < kCurrentItemCapacity
                                  ? kCurrentItemCapacity - current.count
                                  : 0;
        const uint32_t n = std::min(job.hit_count, room);
        if (n > 0) {
            std::memcpy(current.items + current.count, job.hits, n * sizeof(VobItem));
            current.count += n;
        }
        ReleaseJobHits(&job);
    }
    return err;
}

int32_t JobListNotEmpty() {
    return joblist && joblist->count > 0 ? 1 : 0;
}

void FreeJobList() {
    if (!joblist) return;
    ResetJobList();
    std::free(joblist->items);
    std::free(joblist);
    joblist = nullptr;
}

int32_t QueueJob(Vob* vob, VobItem* parent, int32_t slot, uint32_t orientation,
                 const CvRect* region, int32_t min_level, int32_t max_level) {
    if (!vob || slot < 0 || slot >= vob->slot_count) return MORVA_INVALID_ARGUMENT;
    const Detector& det = vob->slots[slot];
    if (!(det.flags & DET_CASCADE) || !det.classifiers || !det.classifiers[0])
        return MORVA_INVALID_ARGUMENT;
    if (!vob->image || !vob->pyramid) return 0;
    if (!joblist) {
        const int32_t err = ReserveOne();
        if (err) return err;
    }
    if (max_level == 0) min_level = 0;

    const int32_t W = vob->image->width, H = vob->image->height;
    const cv::Size window = det.classifiers[0]->getOriginalWindowSize();
    int32_t min_size = det.min_size;
    if (min_size == -1 || parent) {
        const int32_t m = (parent && region) ? std::min(region->width, region->height)
                                             : std::min(W, H);
        min_size = DerivedMinSize(GetMinSizeFactor(det.pose), vob->search_size_factor, m, window);
    }
    const int32_t mirrored = IsMirrored(orientation) ? 1 : 0;
    const int32_t transposed = IsTransposed(orientation) ? 1 : 0;
    const double step = Pellan_ScaleStepFromCode(vob, det.pose);
    const bool restricted = (vob->flags & VOB_FLAG_RESTRICTED_TRACKING) != 0;

    const int32_t depth = GetPyramidDepth(vob->pyramid);
    bool admitted[kMaxScannedLevels] = {};
    for (int32_t i = 0; i < depth && i < kMaxScannedLevels; ++i) {
        if (restricted && max_level != 0 && (i < min_level || i > max_level)) continue;
        admitted[i] = vantiroProcessAtThisLevel(det.classifiers[0], vob->pyramid, i, min_size,
                                                det.max_size, step, mirrored, transposed) != 0;
    }
    if (!parent) {
        // A frame more elongated than 16:9 scans no more windows than a 16:9
        // frame of its area would (its finest levels go first).
        const double equal_min = DerivedMinSizeOfShape(GetMinSizeFactor(det.pose),
                                                       vob->search_size_factor, W, H, window);
        BoundElongatedScan(W, H, window, step, equal_min, det.max_size, depth, admitted);
    }

    for (int32_t i = 0; i < depth && i < kMaxScannedLevels; ++i) {
        if (!admitted[i]) continue;
        double scale = 1.0;
        IplImage* level = GetPyramidLevel(vob->pyramid, i, &scale, mirrored, transposed);
        if (!level) continue;

        IplROI* roi = nullptr;
        int32_t roi_x = 0, roi_y = 0;
        if (region) {
            CvRect r = *region;
            TransformROI_Global2Ori(&r, orientation, W, H);
            roi_x = r.x;
            roi_y = r.y;
            // Into level pixels, kept inside the level image.
            int32_t lx = static_cast<int32_t>(r.x / scale);
            int32_t ly = static_cast<int32_t>(r.y / scale);
            int32_t lw = static_cast<int32_t>(r.width / scale);
            int32_t lh = static_cast<int32_t>(r.height / scale);
            lx = std::min(std::max(lx, 0), level->width);
            ly = std::min(std::max(ly, 0), level->height);
            lw = std::min(std::max(lw, 0), level->width - lx);
            lh = std::min(std::max(lh, 0), level->height - ly);
            if (lw == 0 || lh == 0) continue;  // nothing of the region at this level
            errno = 0;
            roi = NewRegion();
            if (!roi) return NegatedErrno();
            roi->coi = 0;
            roi->xOffset = lx;
            roi->yOffset = ly;
            roi->width = lw;
            roi->height = lh;
        }
        const int32_t err = ReserveOne();
        if (err) {
            std::free(roi);
            return err;
        }
        Job& job = joblist->items[joblist->count];
        std::memset(&job, 0, sizeof(job));
        job.image = *level;
        job.image.roi = roi;
        job.scale = scale;
        job.roi_x = roi_x;
        job.roi_y = roi_y;
        job.vob = vob;
        job.slot = slot;
        job.parent = parent;
        job.orientation = orientation;
        job.level = i;
        job.angle = GetPyramidAngle(vob->pyramid);
        job.expected_cost = vantiroGetJobCost(vob->pyramid, i, slot);
        job.queue_index = joblist->count;
        ++joblist->count;
        ReqBuildLevel(vob->pyramid, i, mirrored, transposed);
    }
    return 0;
}

namespace {

// A fair share is 1 / (workers x this) of the pass's windows: small enough
// that the last jobs even out the workers, large enough that a strip's extra
// integral rows and set-up stay small.
constexpr int32_t kStripsPerWorker = 4;
// The fewest window rows of the scan's grid one strip holds.
constexpr int32_t kMinStripGridRows = 8;

struct JobShape {
    int32_t grid_rows;  // window rows of the scan's grid
    double positions;   // window positions
};

JobShape ShapeOf(const Job& job) {
    JobShape shape = {0, 0};
    const Vob* vob = job.vob;
    if (!vob || job.slot < 0 || job.slot >= vob->slot_count) return shape;
    const Detector& det = vob->slots[job.slot];
    if (!(det.flags & DET_CASCADE) || !det.classifiers || !det.classifiers[0]) return shape;
    const cv::Size win = det.classifiers[0]->getOriginalWindowSize();
    const int32_t w = job.image.roi ? job.image.roi->width : job.image.width;
    const int32_t h = job.image.roi ? job.image.roi->height : job.image.height;
    const int32_t step = SingleDetectRowStep(job.scale);
    const int64_t cols = int64_t(w) - win.width + 1, rows = int64_t(h) - win.height + 1;
    if (cols <= 0 || rows <= 0) return shape;
    shape.grid_rows = static_cast<int32_t>((rows + step - 1) / step);
    shape.positions = double(shape.grid_rows) * double((cols + step - 1) / step);
    return shape;
}

int32_t StripsOf(const JobShape& shape, double fair) {
    const double strips = std::ceil(shape.positions / fair);
    const double most = shape.grid_rows / kMinStripGridRows;
    return static_cast<int32_t>(std::max(1.0, std::min(strips, most)));
}

}  // namespace

int32_t SplitLargeJobs(int32_t workers) {
    if (!joblist || joblist->count == 0 || workers <= 1) return 0;
    const int32_t count = joblist->count;
    double total = 0;
    for (int32_t j = 0; j < count; ++j) total += ShapeOf(joblist->items[j]).positions;
    const double fair = total / (double(workers) * kStripsPerWorker);
    if (!(fair > 0)) return 0;

    // The strip count and the region records the strips need, all made
    // before anything moves, so that a failure leaves the list as it was.
    int64_t wanted = 0, regions = 0;
    for (int32_t j = 0; j < count; ++j) {
        const int32_t strips = StripsOf(ShapeOf(joblist->items[j]), fair);
        wanted += strips;
        if (joblist->items[j].image.roi) regions += strips - 1;
    }
    if (wanted == count) return 0;
    if (wanted > INT32_MAX / 2) return -12;
    while (joblist->capacity < wanted) {
        joblist->count = joblist->capacity;  // ReserveOne grows a full list
        const int32_t err = ReserveOne();
        joblist->count = count;
        if (err) return err;
    }
    errno = 0;
    IplROI** spare =
        static_cast<IplROI**>(std::calloc(static_cast<size_t>(std::max<int64_t>(regions, 1)),
                                          sizeof(IplROI*)));
    if (!spare) return NegatedErrno();
    for (int64_t i = 0; i < regions; ++i) {
        errno = 0;
        spare[i] = NewRegion();
        if (!spare[i]) {
            const int32_t err = NegatedErrno();
            for (int64_t k = 0; k < i; ++k) std::free(spare[k]);
            std::free(spare);
            return err;
        }
    }

    // From the back, so that no job is overwritten before it is moved.
    int64_t out = wanted, used = 0;
    for (int32_t j = count - 1; j >= 0; --j) {
        const Job whole = joblist->items[j];
        const JobShape shape = ShapeOf(whole);
        const int32_t strips = StripsOf(shape, fair);
        const int32_t step = SingleDetectRowStep(whole.scale);
        for (int32_t k = strips - 1; k >= 0; --k) {
            Job& strip = joblist->items[--out];
            strip = whole;
            if (strips == 1) continue;
            // Grid rows [k n / strips, (k + 1) n / strips), in level pixels.
            const int64_t g0 = int64_t(k) * shape.grid_rows / strips;
            const int64_t g1 = int64_t(k + 1) * shape.grid_rows / strips;
            strip.row_begin = static_cast<int32_t>(g0 * step);
            strip.row_end = k == strips - 1 ? 0 : static_cast<int32_t>(g1 * step);
            strip.cost_share = static_cast<float>(double(g1 - g0) / shape.grid_rows);
            if (strip.expected_cost > 0) strip.expected_cost *= strip.cost_share;
            if (whole.image.roi && k > 0) {
                // Every strip owns its region record; strip 0 keeps the job's.
                *spare[used] = *whole.image.roi;
                strip.image.roi = spare[used++];
            }
        }
    }
    std::free(spare);
    joblist->count = static_cast<int32_t>(wanted);
    for (int32_t j = 0; j < joblist->count; ++j) joblist->items[j].queue_index = j;
    return 0;
}

void SortJobs() {
    if (!joblist || joblist->count < 2) return;
    std::stable_sort(joblist->items, joblist->items + joblist->count,
                     [](const Job& a, const Job& b) { return a.expected_cost > b.expected_cost; });
}

}  // namespace orbel
