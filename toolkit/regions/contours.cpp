// Boundary tracing, contour measures, quadrilaterals and sorts.
//
// The tracer is a square-neighbourhood walk: from each boundary pixel it
// tries the eight directions clockwise, starting just after the way back,
// so the region stays on the same side. It stops when it is about to repeat
// its first step (same second point, same way back).
#include "toolkit/regions/contours.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace orbel {

namespace {

// Clockwise from up-left, y down; d and (d + 4) % 8 are opposite.
const int kDx[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
// Pairs with kDx by index: direction 3 is (1, 0), right, and its opposite 7 is (-1, 0), left.
// Reordering one table alone breaks the walk.
const int kDy[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
// Corner order used when a caller passes no indexes.
const int32_t kCorners[4] = {0, 1, 2, 3};
const double kTwoPi = 6.283185307179586;

// Walks the boundary; stores points when `points` is given. See the header
// for the results.
template <typename T>
int32_t Trace(const T* img, int32_t width, int32_t height, const Morva_Point* bmin,
              const Morva_Point* bmax, T label, Morva_Point* points, int32_t capacity) {
    if (!img || width <= 0 || height <= 0 || label == 0) return 0;
    int32_t x0 = 0, y0 = 0, x1 = width - 1, y1 = height - 1;
    // The box takes effect when both corners are given, and it limits just the search for the
    // start; the walk itself may leave it and is bounded by the image.
    if (bmin && bmax) {
        if (bmin->x < 0 || bmin->y < 0 || bmin->x > bmax->x || bmin->y > bmax->y ||
            bmax->x >= width || bmax->y >= height)
            return 0;
        x0 = bmin->x, y0 = bmin->y, x1 = bmax->x, y1 = bmax->y;
    }
    // A negative x means no start yet; it also ends the outer loop once a pixel is found.
    Morva_Point start{-1, -1};
    for (int32_t y = y0; y <= y1 && start.x < 0; ++y) {
        const T* row = img + std::ptrdiff_t(y) * width;
        for (int32_t x = x0; x <= x1; ++x)
            if (row[x] == label) {
                start = {x, y};
                break;
            }
    }
    if (start.x < 0) return 0;
    if (points) points[0] = start;
    Morva_Point cur = start, second{0, 0};
    // The start is the first hit of a raster scan, so no labelled pixel lies to its left inside
    // the box. The walk acts as if it came from there and tries direction 0, up-left, first.
    int search = 7, first_back = -1;
    for (int32_t k = 0;; ++k) {
        int d = -1;
        // The eighth try is the way back itself, which is how the walk turns round at the tip of a
        // spur.
        for (int i = 1; i <= 8; ++i) {
            int c = (search + i) & 7;
            int32_t nx = cur.x + kDx[c], ny = cur.y + kDy[c];
            if (nx >= 0 && ny >= 0 && nx < width && ny < height &&
                img[std::ptrdiff_t(ny) * width + nx] == label) {
                d = c;
                break;
            }
        }
        // Possible for the start alone: after one step the way back leads to a labelled pixel, so
        // some direction succeeds.
        if (d < 0) return 1;
        // The closing steps store the start and the second point again before the end is noticed.
        // A 2 x 2 block returns 4 but writes points 0 to 5, so it needs capacity 6.
        if (points && k + 1 >= capacity) return -capacity;
        Morva_Point next{cur.x + kDx[d], cur.y + kDy[d]};
        int back = (d + 4) & 7;
        if (points) points[k + 1] = next;
        if (k == 0) {
            first_back = back;
            // Reaching the start again is not enough to stop, since a start that joins two
            // branches is passed midway. The same second point with the same way back means the
            // first step is being repeated.
            second = next;
        } else if (next.x == second.x && next.y == second.y && back == first_back) {
            return k;
        }
        search = back;
        cur = next;
    }
}

// Bretschneider's formula over corners p[0..3] given as x, y arrays.
template <typename F>
F Bretschneider(const F* x, const F* y) {
    F side[4], theta[4];
    for (int j = 0; j < 4; ++j) {
        int q = (j + 1) & 3;
        side[j] = std::sqrt((x[j] - x[q]) * (x[j] - x[q]) + (y[j] - y[q]) * (y[j] - y[q]));
        // Directions can jump by 2 pi, which shifts the half sum below by pi and flips the sign of
        // its cosine; squaring e removes that.
        theta[j] = std::atan2(y[j] - y[q], x[j] - x[q]);
    }
    F s = (side[0] + side[1] + side[2] + side[3]) / 2;
    F e = std::cos(((theta[1] - theta[0]) + (theta[3] - theta[2])) / 2);
    // A 4 x 3 rectangle has s = 7 and e = 0, so the root of 3 * 4 * 3 * 4 = 144 gives 12.
    return std::sqrt((s - side[0]) * (s - side[1]) * (s - side[2]) * (s - side[3]) -
                     side[0] * side[1] * side[2] * side[3] * e * e);
}

// Stable insertion sort of `key` carrying `move(i, j)` along: the result of
// repeated neighbour exchanges on a strictly greater key.
template <typename K, typename Move>
void InsertionSort(K* key, int32_t n, Move move) {
    for (int32_t i = 1; i < n; ++i) {
        K k = key[i];
        // An element already in place is skipped without calling move, so sorted input costs one
        // comparison per element.
        if (!(key[i - 1] > k)) continue;
        int32_t j = i;
        move(-1, i);  // save element i
        // The strict comparison keeps equal keys in their former order. Keys 3, 1, 2 become 1, 3,
        // 2 and then 1, 2, 3; each shift is repeated through move so companion data stays aligned.
        for (; j > 0 && key[j - 1] > k; --j) {
            key[j] = key[j - 1];
            move(j, j - 1);
        }
        key[j] = k;
        move(j, -1);  // restore the saved element at j
    }
}

// Shared body of the angular sorts. P: point type; A: angle type; `get`
// reads a point's coordinates as A.
template <typename P, typename A, typename Centre>
int32_t AngularSort(P* points, int32_t n, A* angles, int32_t* perm, Centre centre_of) {
    if (n < 0 || (n > 0 && !points)) return MORVA_INVALID_ARGUMENT;
    if (n == 0) return MORVA_OK;
    A* own_angles = nullptr;
    int32_t* own_perm = nullptr;
    errno = 0;
    // The own_ pointers stay null for arrays the caller supplied, so the frees below release
    // scratch memory and nothing else.
    if (!angles) angles = own_angles = static_cast<A*>(std::malloc(size_t(n) * sizeof(A)));
    if (!perm) perm = own_perm = static_cast<int32_t*>(std::malloc(size_t(n) * sizeof(int32_t)));
    if (!angles || !perm) {
        // Saved before the frees, which may change errno.
        int err = errno;
        std::free(own_angles);
        std::free(own_perm);
        return Morva_SystemError(err);
    }
    A cx, cy;
    centre_of(points, n, &cx, &cy);
    for (int32_t i = 0; i < n; ++i) {
        perm[i] = i;
        // Angles run from -pi to pi, so a point straight left of the centre sorts last. Around (1,
        // 1), the points (2, 1), (1, 2), (0, 1), (1, 0) come out with permutation 3, 0, 1, 2.
        angles[i] = std::atan2(A(points[i].y) - cy, A(points[i].x) - cx);
    }
    // Holds the one element lifted out while its larger predecessors shift up.
    P saved_point{};
    int32_t saved_index = 0;
    // The angles are the keys; points and former indexes follow through the callback, where -1 as
    // target saves and -1 as origin restores.
    InsertionSort(angles, n, [&](int32_t to, int32_t from) {
        if (to < 0) {
            saved_point = points[from], saved_index = perm[from];
        } else if (from < 0) {
            points[to] = saved_point, perm[to] = saved_index;
        } else {
            points[to] = points[from], perm[to] = perm[from];
        }
    });
    std::free(own_angles);
    std::free(own_perm);
    return MORVA_OK;
}

// Must stay exactly two doubles, x then y, because the double sort views the caller's coordinate
// array through it.
struct PointD {
    double x, y;
};

template <typename T>
void SortAsc(T* v, int32_t n) {
    if (!v || n <= 1) return;
    // The values are their own keys, so there is nothing to carry along.
    InsertionSort(v, n, [](int32_t, int32_t) {});
}

}  // namespace

int32_t Morva_ContourExtraction32(const int32_t* labels, int32_t width, int32_t height,
                                  const Morva_Point* box_min, const Morva_Point* box_max,
                                  int32_t label, Morva_Point* points, int32_t capacity) {
    // Trace takes a null buffer as a request to count, and it stores the start without checking
    // capacity, so both cases are refused here.
    if (!points || capacity < 1) return 0;
    return Trace(labels, width, height, box_min, box_max, label, points, capacity);
}

int32_t Morva_ContourExtraction8(const uint8_t* labels, int32_t width, int32_t height,
                                 const Morva_Point* box_min, const Morva_Point* box_max,
                                 int32_t label, Morva_Point* points, int32_t capacity) {
    if (!points || capacity < 1) return 0;
    // Narrowing happens before the zero test in Trace: label 257 looks for pixels of value 1, and
    // 256 finds nothing.
    return Trace(labels, width, height, box_min, box_max, uint8_t(label), points, capacity);
}

int32_t Morva_ContourLength32(const int32_t* labels, int32_t width, int32_t height,
                              const Morva_Point* box_min, const Morva_Point* box_max,
                              int32_t label) {
    // The null buffer selects counting, and the capacity of 0 is then not looked at.
    return Trace(labels, width, height, box_min, box_max, label, nullptr, 0);
}

int32_t Morva_ContourLength8(const uint8_t* labels, int32_t width, int32_t height,
                             const Morva_Point* box_min, const Morva_Point* box_max,
                             int32_t label) {
    return Trace(labels, width, height, box_min, box_max, uint8_t(label), nullptr, 0);
}

void Morva_Contour2Angles(const Morva_Point* points, int32_t n, int32_t step, float* out) {
    if (!points || !out || n <= 0 || step <= 0 || step >= n) return;
    for (int32_t i = 0; i < n; ++i) {
        const Morva_Point& p = points[i];
        // Adding n keeps the index non-negative, which relies on step < n: for n 10, i 1 and step
        // 3 the neighbours are 8 and 4.
        const Morva_Point& b = points[(i - step + n) % n];
        const Morva_Point& a = points[(i + step) % n];
        float angle = float(std::atan2(double(b.y - p.y), double(b.x - p.x)) -
                            std::atan2(double(a.y - p.y), double(a.x - p.x)));
        // The difference of two atan2 values lies between -2 pi and 2 pi. On a straight leftward
        // run it is 0 - pi, which becomes pi, the same as for a rightward run.
        if (angle < 0) angle += float(kTwoPi);
        if (angle > float(kTwoPi)) angle -= float(kTwoPi);
        out[i] = angle;
    }
}

void Morva_Contour2DistanceSquared(const Morva_Point* points, int32_t n, const float centre[2],
                                   int32_t normalise, int32_t invert, float* out) {
    if (!points || !centre || !out || n <= 0) return;
    float largest = 0;
    for (int32_t i = 0; i < n; ++i) {
        float dx = float(points[i].x) - centre[0], dy = float(points[i].y) - centre[1];
        out[i] = dx * dx + dy * dy;
        if (out[i] > largest) largest = out[i];
    }
    if (!normalise) return;
    // A second pass is needed because the largest value is known only after the first: 4 and 16
    // become 0.25 and 1, or 0.75 and 0 inverted.
    for (int32_t i = 0; i < n; ++i) out[i] = invert ? 1.0f - out[i] / largest : out[i] / largest;
}

void Morva_LowpassAngles(const float* in, int32_t n, int32_t half_width, float* out) {
    // Writing in place is refused because the running sum later subtracts input samples it has
    // already passed.
    if (!in || !out || in == out || n <= 0 || half_width < 0 || half_width >= n) return;
    float sum = 0;
    // The remainder of a negative j is negative in C++, hence the second wrap: j = -2 with n = 8
    // reads sample 6.
    for (int32_t j = -half_width; j <= half_width; ++j) sum += in[((j % n) + n) % n];
    out[0] = sum;
    // Adds the sample entering the window and drops the one leaving it. For n 5 and half width 1,
    // out[1] is out[0] + in[2] - in[4]. Division waits for the final loop because this step needs
    // undivided sums.
    for (int32_t i = 1; i < n; ++i)
        out[i] = out[i - 1] + in[(i + half_width) % n] - in[((i - half_width - 1) % n + n) % n];
    float len = float(2 * half_width + 1);
    for (int32_t i = 0; i < n; ++i) out[i] /= len;
}

float Morva_QuadrilateralArea(const Morva_Point2f* points, const int32_t* indexes) {
    if (!points) return 0;
    if (!indexes) indexes = kCorners;
    float x[4], y[4];
    for (int j = 0; j < 4; ++j) x[j] = points[indexes[j]].x, y[j] = points[indexes[j]].y;
    return Bretschneider(x, y);
}

double Morva_QuadrilateralAread(const double* points, const int32_t* indexes) {
    if (!points) return 0;
    if (!indexes) indexes = kCorners;
    double x[4], y[4];
    for (int j = 0; j < 4; ++j) x[j] = points[2 * indexes[j]], y[j] = points[2 * indexes[j] + 1];
    return Bretschneider(x, y);
}

float Morva_BestQuadrilateral(const Morva_Point2f* points, int32_t n, int32_t* indexes) {
    if (!points || !indexes || n < 4) return -1;
    // The area function indexes points without a check of its own, so all entries are verified
    // before the first swap.
    for (int32_t i = 0; i < n; ++i)
        if (indexes[i] < 0 || indexes[i] >= n) return -1;
    float best = Morva_QuadrilateralArea(points, indexes);
    bool raised = best > 0;
    // Each further sweep needs a strict gain over a finite set of arrangements, so the loop ends.
    while (raised) {
        raised = false;
        for (int p = 0; p < 4; ++p)
            for (int32_t i = 4; i < n; ++i) {
                // Candidates are tried by swapping, so the array keeps the same set of indexes. A
                // gain leaves the swap in place and goes on to the next corner; otherwise it is
                // undone.
                std::swap(indexes[p], indexes[i]);
                float area = Morva_QuadrilateralArea(points, indexes);
                if (area > best) {
                    best = area;
                    raised = true;
                    break;
                }
                std::swap(indexes[p], indexes[i]);
            }
    }
    // The returned area was measured in the corner order before this sort.
    SortAsc(indexes, 4);
    return best;
}

int32_t Morva_AngularSortf(Morva_Point2f* points, int32_t n, float* angles, int32_t* permutation) {
    return AngularSort(points, n, angles, permutation,
                       [](const Morva_Point2f* p, int32_t m, float* cx, float* cy) {
                           // Summing in long double limits the rounding error of the centroid over
                           // many points.
                           long double sx = 0, sy = 0;
                           for (int32_t i = 0; i < m; ++i) sx += p[i].x, sy += p[i].y;
                           *cx = float(sx / m), *cy = float(sy / m);
                       });
}

int32_t Morva_AngularSortd(double* points, int32_t n, double* angles, int32_t* permutation) {
    return AngularSort(reinterpret_cast<PointD*>(points), n, angles, permutation,
                       [](const PointD* p, int32_t m, double* cx, double* cy) {
                           long double sx = 0, sy = 0;
                           for (int32_t i = 0; i < m; ++i) sx += p[i].x, sy += p[i].y;
                           *cx = double(sx / m), *cy = double(sy / m);
                       });
}

int32_t Morva_AngularSorti(Morva_Point* points, int32_t n, float* angles, int32_t* permutation) {
    return AngularSort(points, n, angles, permutation,
                       [](const Morva_Point* p, int32_t m, float* cx, float* cy) {
                           // Up to 2^31 coordinates of 32 bits stay within 2^62, so these sums
                           // cannot overflow.
                           int64_t sx = 0, sy = 0;
                           for (int32_t i = 0; i < m; ++i) sx += p[i].x, sy += p[i].y;
                           *cx = float(double(sx) / m), *cy = float(double(sy) / m);
                       });
}

// Needs values without NaN: a NaN fails the comparison, stays where it is and stops smaller values
// from moving past it.
void Morva_SortAscf(float* values, int32_t n) {
    SortAsc(values, n);
}
void Morva_SortAscd(double* values, int32_t n) {
    SortAsc(values, n);
}
// Worst-case time grows with the square of n, as for the other sorts here, so short or nearly
// ordered arrays suit it best.
void Morva_SortAsci(int32_t* values, int32_t n) {
    SortAsc(values, n);
}

}  // namespace orbel
