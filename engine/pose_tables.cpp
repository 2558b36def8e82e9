// Pose code table, the three exported name functions and the per-pose
// factor tables. The factor tables are flat (code, value) float pairs ended
// by a pair with code 0 whose value is the default for unlisted codes.
#include "engine/pose_tables.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/orbel.h"

namespace orbel {
namespace {

// clang-format off
// Parallel code and name tables, ended by code 0 ("NONE").
const int32_t pose_codes[] = {7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                              21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                              35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 0};
// Name i belongs to code i of the table above: index 26 pairs code 33 with "P501". Names must be
// four characters long, since orbel_pose_str2code compares exactly that many.
const char* const pose_strings[] = {
    "P001", "P002", "P004", "P008", "P016", "P032", "P101", "P102", "P103", "P104",
    "P111", "P112", "P113", "P200", "P201", "P202", "P203", "P204", "P211", "P212",
    "P213", "P214", "P215", "P216", "P220", "P222", "P501", "P502", "P503", "P100",
    "M001", "X001", "X501", "P141", "P229", "X000", "P010", "D501", "NONE"};
// Stops the build when a code is added without its name or the reverse. It compares lengths only,
// so a wrong order goes unnoticed.
static_assert(sizeof(pose_codes) / sizeof(pose_codes[0]) ==
                  sizeof(pose_strings) / sizeof(pose_strings[0]),
              "parallel tables");

// Entries need not be sorted, because the lookup walks from the front. Code 7 gives 0.59, and code
// 8, which is not listed, falls through to 1.0.
const float balancing_factors[] = {7,  0.59f, 10, 0.93f, 12, 0.83f, 14, 0.87f, 23, 0.3f,
                                   32, 0.59f, 36, 0.5f,  0,  1.0f};

// The ending pair must stay last: its code 0 is what stops the walk.
const float min_size_factors[] = {10, 0.8f,  12, 0.8f,  21, 0.7f, 28, 0.5f,
                                  33, 0.33f, 34, 0.33f, 40, 0.8f, 0,  1.0f};

// Each listed width is 100 or more, so a result of 1 can only come from the ending pair.
const float metric_widths[] = {7,  140,  8,  205,    9,  205, 10, 110, 11, 100, 12, 112,
                               13, 112.5f, 14, 173,  20, 123, 21, 120, 22, 100, 23, 133,
                               32, 195,  36, 115,    40, 112, 41, 140, 43, 100, 0,  1};

// Lists the same codes as metric_widths; a pose added to one usually needs an entry in the other,
// or its lookup silently yields 1.
const float size_factors[] = {7,  0.6744186f,  8,  0.63555557f, 9,  0.63555557f,
                              10, 0.7222222f,  11, 0.5708333f,  12, 0.76086956f,
                              13, 0.7522523f,  14, 0.73636365f, 20, 0.47916666f,
                              21, 0.90327024f, 22, 0.4726817f,  23, 0.70285714f,
                              32, 0.71100914f, 36, 0.5984556f,  40, 0.76086956f,
                              41, 0.6744186f,  43, 0.7522523f,  0,  1.0f};

// Measurement noise: one code, then its 16 values; rows of one matrix are
// consecutive. Codes sharing a matrix share the literal.
#define ORBEL_NOISE_7                                                                 \
    2.9494e-05f, -7.4547e-06f, 1.5065e-05f, 1.473e-05f, -7.4547e-06f, 2.1409e-05f,    \
        -7.9851e-07f, -7.1826e-07f, 1.5065e-05f, -7.9851e-07f, 0.00017317f, 0.00017167f, \
        1.473e-05f, -7.1826e-07f, 0.00017167f, 0.00017026f
// The literal has no trailing comma; the place of use adds it. The matrix is symmetric, so an edit
// to one element off the diagonal has to be repeated in its mirror position.
#define ORBEL_NOISE_12                                                                \
    2.9282e-05f, -1.3295e-05f, 3.1476e-06f, 3.3486e-06f, -1.3295e-05f, 2.6324e-05f,   \
        -2.7639e-05f, -2.7856e-05f, 3.1476e-06f, -2.7639e-05f, 0.00015398f, 0.00015477f, \
        3.3486e-06f, -2.7856e-05f, 0.00015477f, 0.00015568f
// Used for codes 13 and 43, so a change here affects both.
#define ORBEL_NOISE_13                                                                \
    3.1629e-05f, -1.3524e-05f, 1.4646e-05f, 1.4311e-05f, -1.3524e-05f, 2.2947e-05f,   \
        -3.0153e-05f, -2.9655e-05f, 1.4646e-05f, -3.0153e-05f, 0.00019901f, 0.0001966f, \
        1.4311e-05f, -2.9655e-05f, 0.0001966f, 0.00019434f
// Used for codes 33 and 34. The matrix of code 35 is ten times this one but written out
// separately, so it does not follow a change made here.
#define ORBEL_NOISE_33                                                                \
    5.8974e-05f, -7.8847e-06f, -1.4118e-06f, -1.4116e-06f, -7.8847e-06f, 0.00014178f, \
        0.00027226f, 0.00027224f, -1.4118e-06f, 0.00027226f, 0.00093759f, 0.00093755f,  \
        -1.4116e-06f, 0.00027224f, 0.00093755f, 0.00093752f

// Each entry must have exactly 17 floats. One value too few or too many shifts everything after
// it, and the walk would then take matrix elements for codes; an element of 0.001 or less would
// even end the search early.
const float measurement_noise_cov[] = {
    7, ORBEL_NOISE_7,
    41, ORBEL_NOISE_7,
    8, 2.384e-05f, -4.5093e-06f, -4.8781e-06f, -4.9373e-06f,
       -4.5093e-06f, 2.6715e-05f, 9.6652e-06f, 9.6466e-06f,
       -4.8781e-06f, 9.6652e-06f, 0.00016069f, 0.00016133f,
       -4.9373e-06f, 9.6466e-06f, 0.00016133f, 0.00016203f,
    9, 1.9803e-05f, -1.8426e-06f, 8.4491e-06f, 8.4558e-06f,
       -1.8426e-06f, 3.3651e-05f, -1.6619e-05f, -1.6768e-05f,
       8.4491e-06f, -1.6619e-05f, 0.00021967f, 0.00022132f,
       8.4558e-06f, -1.6768e-05f, 0.00022132f, 0.00022304f,
    10, 3.5082e-05f, -1.049e-05f, 1.0002e-05f, 9.9253e-06f,
        -1.049e-05f, 3.9466e-05f, -2.7922e-05f, -2.812e-05f,
        1.0002e-05f, -2.7922e-05f, 0.00021764f, 0.0002173f,
        9.9253e-06f, -2.812e-05f, 0.0002173f, 0.00021708f,
    11, 6.7872e-05f, -1.2686e-05f, -4.1248e-06f, -3.9412e-06f,
        -1.2686e-05f, 3.0667e-05f, -7.6957e-06f, -7.7941e-06f,
        -4.1248e-06f, -7.6957e-06f, 0.00029479f, 0.00029377f,
        -3.9412e-06f, -7.7941e-06f, 0.00029377f, 0.00029287f,
    12, ORBEL_NOISE_12,
    40, ORBEL_NOISE_12,
    13, ORBEL_NOISE_13,
    43, ORBEL_NOISE_13,
    14, 1.5017e-05f, -1.3216e-06f, -1.0858e-06f, -1.114e-06f,
        -1.3216e-06f, 1.9422e-05f, -1.6355e-05f, -1.6431e-05f,
        -1.0858e-06f, -1.6355e-05f, 0.00020479f, 0.00020566f,
        -1.114e-06f, -1.6431e-05f, 0.00020566f, 0.00020662f,
    20, 4.4791e-05f, -1.1184e-05f, -3.3667e-05f, -3.3634e-05f,
        -1.1184e-05f, 2.2229e-05f, 1.5837e-06f, 1.6022e-06f,
        -3.3667e-05f, 1.5837e-06f, 0.0001185f, 0.00011804f,
        -3.3634e-05f, 1.6022e-06f, 0.00011804f, 0.00011767f,
    21, 2.985e-05f, -2.6452e-06f, -5.3987e-05f, -5.3962e-05f,
        -2.6452e-06f, 2.3567e-05f, 1.5922e-05f, 1.5967e-05f,
        -5.3987e-05f, 1.5922e-05f, 0.00025336f, 0.00025334f,
        -5.3962e-05f, 1.5967e-05f, 0.00025334f, 0.00025336f,
    22, 2.1368e-05f, -8.8345e-07f, -1.0899e-05f, -1.1013e-05f,
        -8.8345e-07f, 8.067e-06f, -2.9563e-06f, -3.0108e-06f,
        -1.0899e-05f, -2.9563e-06f, 0.00010764f, 0.00010857f,
        -1.1013e-05f, -3.0108e-06f, 0.00010857f, 0.00010957f,
    23, 2.9419e-05f, -5.3402e-06f, -4.9891e-05f, -4.9856e-05f,
        -5.3402e-06f, 1.8898e-05f, 1.1259e-05f, 1.1264e-05f,
        -4.9891e-05f, 1.1259e-05f, 0.00023346f, 0.0002331f,
        -4.9856e-05f, 1.1264e-05f, 0.0002331f, 0.00023278f,
    32, 2.6294e-05f, -3.6968e-06f, 2.1868e-05f, 2.1848e-05f,
        -3.6968e-06f, 2.2723e-05f, -3.7057e-06f, -3.621e-06f,
        2.1868e-05f, -3.7057e-06f, 0.0002162f, 0.00021644f,
        2.1848e-05f, -3.621e-06f, 0.00021644f, 0.00021674f,
    33, ORBEL_NOISE_33,
    34, ORBEL_NOISE_33,
    35, 0.00058974f, -7.8847e-05f, -1.4118e-05f, -1.4116e-05f,
        -7.8847e-05f, 0.0014178f, 0.0027226f, 0.0027224f,
        -1.4118e-05f, 0.0027226f, 0.0093759f, 0.0093755f,
        -1.4116e-05f, 0.0027224f, 0.0093755f, 0.0093752f,
    36, 2.8202e-05f, -4.3059e-06f, 8.2845e-06f, 8.3562e-06f,
        -4.3059e-06f, 3.2591e-05f, -3.0151e-05f, -3.0122e-05f,
        8.2845e-06f, -3.0151e-05f, 0.00018148f, 0.0001818f,
        8.3562e-06f, -3.0122e-05f, 0.0001818f, 0.00018221f,
    // Default; not symmetric, used as it stands.
    0, 5e-05f, 0, 0, 0,
       0, 5e-05f, 0, 0,
       0, 0, 0.0005f, 0.005f,
       0, 0, 0.0005f, 0.005f,
};
#undef ORBEL_NOISE_7
#undef ORBEL_NOISE_12
#undef ORBEL_NOISE_13
#undef ORBEL_NOISE_33
// clang-format on

// Walks entries of `stride` floats whose first float is the code; returns
// the first match (|entry code - code| <= 0.001) or the ending entry, whose
// code is <= 0.001.
const float* FindEntry(const float* table, int stride, int code) {
    // Pose codes are small whole numbers that a float holds exactly, so the tolerance cannot
    // confuse neighbouring codes. Code 0 and negative codes run to the ending entry and get the
    // default.
    const float key = static_cast<float>(code);
    const float* entry = table;
    while (!(std::fabs(entry[0] - key) <= 0.001f) && !(entry[0] <= 0.001f)) entry += stride;
    return entry;
}

// Entries are pairs, so the stride is 2 and element 1 is the value.
float LookupFactor(const float* table, int code) {
    return FindEntry(table, 2, code)[1];
}

}  // namespace

// An unknown code stops at the final 0 and yields "NONE", so the result is not null. The string is
// static and must not be freed.
const char* GetPoseString(int32_t code) {
    size_t i = 0;
    while (pose_codes[i] != 0 && pose_codes[i] != code) ++i;
    return pose_strings[i];
}

// Unlisted codes give 1.0, which leaves a product unchanged.
float GetBalancingFactor(int code) {
    return LookupFactor(balancing_factors, code);
}
float GetMinSizeFactor(int code) {
    return LookupFactor(min_size_factors, code);
}
// Code 10 gives 110; an unlisted code such as 33 gives 1, which is a placeholder and not a usable
// width.
float GetPoseMetricWidth(int code) {
    return LookupFactor(metric_widths, code);
}
float GetPoseSizeFactor(int code) {
    return LookupFactor(size_factors, code);
}

// Points into the static table, just past the code, at 16 floats stored row by row. The caller
// must neither free nor write them. An unlisted code such as 15 gets the default matrix, not null.
const float* GetMeasurementNoiseCovariance(int code) {
    return FindEntry(measurement_noise_cov, 17, code) + 1;
}

}  // namespace orbel

extern "C" {

// Returns a static string, unlike orbel_pose_path2str, whose result is allocated.
const char* orbel_pose_code2str(int32_t code) {
    return orbel::GetPoseString(code);
}

int32_t orbel_pose_str2code(const char* name) {
    if (!name) return 0;
    // A four-character prefix comparison; strncmp stops at the host string's
    // terminator, so a shorter string is never read past its end.
    for (int32_t code = orbel::kFirstPoseCode; code <= orbel::kLastPoseCode; ++code) {
        // Anything after the fourth character is ignored, so "P501_x" gives 33, while "P50"
        // matches no name.
        if (std::strncmp(name, orbel::GetPoseString(code), 4) == 0) return code;
    }
    return 0;
}

// Builds a pose name from the first 'G' and the three digits after it: "xG501.bin" gives "P501".
// Later 'G's are not tried, so "BIG_G501" gives null. The caller owns the returned string.
char* orbel_pose_path2str(const char* model_name) {
    if (!model_name) return nullptr;
    // Bounded: never reads more than 1025 bytes of a host string.
    const size_t length = strnlen(model_name, 1025);
    // A length of 1025 means no terminator was found within the limit, so the name is refused as
    // too long.
    if (length < 4 || length > 1024) return nullptr;
    const char* g = static_cast<const char*>(std::memchr(model_name, 'G', length));
    if (!g) return nullptr;
    const size_t at = static_cast<size_t>(g - model_name);
    // The third digit must still lie inside the name: in "abG50" the 'G' is at 2 and 2 + 3 reaches
    // the length 5, so it is refused before the digits are read.
    if (at + 3 >= length) return nullptr;
    for (int k = 1; k <= 3; ++k) {
        if (g[k] < '0' || g[k] > '9') return nullptr;
    }
    // Five bytes hold four characters and the terminator. The memory comes from malloc, so it has
    // to be released with free, not delete.
    char* name = static_cast<char*>(std::malloc(5));
    if (!name) return nullptr;
    name[0] = 'P';
    name[1] = g[1];
    name[2] = g[2];
    name[3] = g[3];
    name[4] = '\0';
    return name;
}

}  // extern "C"
