// Pose codes and names, the per-pose factor tables and the measurement
// noise table, against the published tables.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/orbel.h"
#include "engine/pose_tables.h"

namespace {

using namespace orbel;

// Checks the pose lookups by running them over whole code ranges and comparing each result with
// tables written out here. The names go from code to text and back, so the two directions are held
// against each other as well as against the list. The factor and noise tests step from -2 to 50,
// past both ends of the codes 7 to 44, and expect a default wherever no row exists. The list is
// indexed by code minus 7, so code 11 is entry 4, "P016"; its order must not change.
const char* const kNames[38] = {"P001", "P002", "P004", "P008", "P016", "P032", "P101", "P102",
                                "P103", "P104", "P111", "P112", "P113", "P200", "P201", "P202",
                                "P203", "P204", "P211", "P212", "P213", "P214", "P215", "P216",
                                "P220", "P222", "P501", "P502", "P503", "P100", "M001", "X001",
                                "X501", "P141", "P229", "X000", "P010", "D501"};

TEST(PoseNames, CodeToNameToCode) {
    for (int32_t code = 7; code <= 44; ++code) {
        const char* name = orbel_pose_code2str(code);
        EXPECT_STREQ(name, kNames[code - 7]) << code;
        EXPECT_EQ(orbel_pose_str2code(name), code) << name;
        // Longer strings match by their first four characters.
        EXPECT_EQ(orbel_pose_str2code((std::string(name) + "_x9").c_str()), code);
    }
    // The codes next to the valid range, 6 and 45, and far values must give the text "NONE", not a
    // null pointer or a read outside the name table.
    for (int32_t code : {-1, 0, 1, 6, 45, 256, 0x7fffffff}) {
        EXPECT_STREQ(orbel_pose_code2str(code), "NONE") << code;
    }
    // EXPECT_EQ on two char pointers compares addresses, so both calls must return the same
    // string, which the caller must not free.
    EXPECT_EQ(orbel_pose_code2str(44), orbel_pose_code2str(44));  // static
}

TEST(PoseNames, UnknownNamesGiveZero) {
    // "NONE" itself maps to 0, so the text given for an unknown code never turns into a valid one.
    // The match is case-sensitive and skips no leading space.
    for (const char* name : {"NONE", "p016", "P01", "", "P999", "X002", " P016"}) {
        EXPECT_EQ(orbel_pose_str2code(name), 0) << name;
    }
    EXPECT_EQ(orbel_pose_str2code(nullptr), 0);
    // A three-character host string is read up to its terminator, no further.
    char* exact = static_cast<char*>(std::malloc(4));
    // Four bytes are "P01" and its terminator, which fill the heap block exactly; reading a fifth
    // byte would leave the block.
    std::memcpy(exact, "P01", 4);
    EXPECT_EQ(orbel_pose_str2code(exact), 0);
    std::free(exact);
}

TEST(PoseNames, PathToName) {
    // The result is a P followed by the three digits after the first G. It isn't checked against
    // the known names: "xxG123" gives "P123", which has no code.
    struct {
        const char* path;
        const char* name;  // nullptr: refused
    } rows[] = {
        {"G016_86bc34", "P016"},
        {"G229_6aa37b_O", "P229"},
        {"loadClass_G001_bd9016", "P001"},
        {"G002_2bafe5_P", "P002"},
        {"xxG123", "P123"},
        {"G12", nullptr},  // shorter than four characters
        {"", nullptr},
        {"abcdefgh", nullptr},     // no G
        {"GX16_86bc34", nullptr},  // first G not followed by digits
        {"G01x_aa", nullptr},
        {"aaG12", nullptr},    // G too near the end
        {"aGaG123", nullptr},  // only the first G counts
    };
    for (const auto& row : rows) {
        char* got = orbel_pose_path2str(row.path);
        if (row.name) {
            ASSERT_NE(got, nullptr) << row.path;
            EXPECT_STREQ(got, row.name) << row.path;
        } else {
            EXPECT_EQ(got, nullptr) << row.path;
        }
        // The caller owns the returned string. A refused path returns null, which free accepts, so
        // both branches share this call.
        std::free(got);
    }
    EXPECT_EQ(orbel_pose_path2str(nullptr), nullptr);
}

TEST(PoseNames, PathLengthBoundsAndUnterminatedInput) {
    // 4 + 1020 characters make 1024, the longest path accepted; one more is refused below.
    std::string name = "G016" + std::string(1020, 'a');  // 1024 characters
    char* got = orbel_pose_path2str(name.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "P016");
    std::free(got);
    name += "a";  // 1025 characters
    EXPECT_EQ(orbel_pose_path2str(name.c_str()), nullptr);
    // 1100 bytes without a terminator: the length check stops within them
    // (AddressSanitizer reports any read beyond).
    char* raw = static_cast<char*>(std::malloc(1100));
    std::memset(raw, 'a', 1100);
    raw[0] = 'G';
    EXPECT_EQ(orbel_pose_path2str(raw), nullptr);
    std::free(raw);
}

// Every row of the factor tables; 0 stands for "no entry" (default 1).
struct FactorRow {
    // A code may appear once at most, because the lookup in the test keeps the last match.
    int code;
    float balancing, min_size, metric_width, size_factor;
};
// clang-format off
const FactorRow kFactorRows[] = {
    {7, 0.59f, 0, 140, 0.6744186f},     {8, 0, 0, 205, 0.63555557f},
    {9, 0, 0, 205, 0.63555557f},        {10, 0.93f, 0.8f, 110, 0.7222222f},
    {11, 0, 0, 100, 0.5708333f},        {12, 0.83f, 0.8f, 112, 0.76086956f},
    {13, 0, 0, 112.5f, 0.7522523f},     {14, 0.87f, 0, 173, 0.73636365f},
    {20, 0, 0, 123, 0.47916666f},       {21, 0, 0.7f, 120, 0.90327024f},
    {22, 0, 0, 100, 0.4726817f},        {23, 0.3f, 0, 133, 0.70285714f},
    {28, 0, 0.5f, 0, 0},                {32, 0.59f, 0, 195, 0.71100914f},
    {33, 0, 0.33f, 0, 0},               {34, 0, 0.33f, 0, 0},
    {36, 0.5f, 0, 115, 0.5984556f},     {40, 0, 0.8f, 112, 0.76086956f},
    {41, 0, 0, 140, 0.6744186f},        {43, 0, 0, 100, 0.7522523f},
};
// clang-format on

TEST(PoseTables, EveryFactorRowAndTheDefaults) {
    // Zero can mark a missing entry because no real factor is 0. Code 28 has only a minimum size
    // of 0.5, so its other three factors are expected to be 1.
    auto expect = [](float v) { return v == 0 ? 1.0f : v; };
    for (int code = -2; code <= 50; ++code) {
        // Starts as an all-zero row, so a code without a table row expects 1 from all four
        // functions.
        FactorRow row = {code, 0, 0, 0, 0};
        for (const FactorRow& r : kFactorRows) {
            if (r.code == code) row = r;
        }
        // The floats are compared exactly: a library constant rounded to fewer digits fails here.
        EXPECT_EQ(GetBalancingFactor(code), expect(row.balancing)) << code;
        EXPECT_EQ(GetMinSizeFactor(code), expect(row.min_size)) << code;
        EXPECT_EQ(GetPoseMetricWidth(code), expect(row.metric_width)) << code;
        EXPECT_EQ(GetPoseSizeFactor(code), expect(row.size_factor)) << code;
    }
}

// First, [1][2], [2][3] and last entries of each printed matrix.
struct NoiseRow {
    int code;
    // The digits are row and column of a 4 x 4 matrix stored by rows: m12 is element 4 * 1 + 2 =
    // 6, and m23 is element 11.
    float m00, m12, m23, m33;
};
// clang-format off
const NoiseRow kNoiseRows[] = {
    {7, 2.9494e-05f, -7.9851e-07f, 0.00017167f, 0.00017026f},
    {41, 2.9494e-05f, -7.9851e-07f, 0.00017167f, 0.00017026f},
    {8, 2.384e-05f, 9.6652e-06f, 0.00016133f, 0.00016203f},
    {9, 1.9803e-05f, -1.6619e-05f, 0.00022132f, 0.00022304f},
    {10, 3.5082e-05f, -2.7922e-05f, 0.0002173f, 0.00021708f},
    {11, 6.7872e-05f, -7.6957e-06f, 0.00029377f, 0.00029287f},
    {12, 2.9282e-05f, -2.7639e-05f, 0.00015477f, 0.00015568f},
    {40, 2.9282e-05f, -2.7639e-05f, 0.00015477f, 0.00015568f},
    {13, 3.1629e-05f, -3.0153e-05f, 0.0001966f, 0.00019434f},
    {43, 3.1629e-05f, -3.0153e-05f, 0.0001966f, 0.00019434f},
    {14, 1.5017e-05f, -1.6355e-05f, 0.00020566f, 0.00020662f},
    {20, 4.4791e-05f, 1.5837e-06f, 0.00011804f, 0.00011767f},
    {21, 2.985e-05f, 1.5922e-05f, 0.00025334f, 0.00025336f},
    {22, 2.1368e-05f, -2.9563e-06f, 0.00010857f, 0.00010957f},
    {23, 2.9419e-05f, 1.1259e-05f, 0.0002331f, 0.00023278f},
    {32, 2.6294e-05f, -3.7057e-06f, 0.00021644f, 0.00021674f},
    {33, 5.8974e-05f, 0.00027226f, 0.00093755f, 0.00093752f},
    {34, 5.8974e-05f, 0.00027226f, 0.00093755f, 0.00093752f},
    {35, 0.00058974f, 0.0027226f, 0.0093755f, 0.0093752f},
    {36, 2.8202e-05f, -3.0151e-05f, 0.0001818f, 0.00018221f},
};
// clang-format on

TEST(PoseTables, MeasurementNoise) {
    // This matrix is not symmetric: [2][3] is 0.005 but [3][2] is 0.0005. That is why codes using
    // it must not reach the symmetry check.
    const float kDefault[16] = {5e-05f, 0, 0,       0,      0, 5e-05f, 0,       0,
                                0,      0, 0.0005f, 0.005f, 0, 0,      0.0005f, 0.005f};
    for (int code = -2; code <= 50; ++code) {
        // The result is read without a null check, so even codes such as -2 and 50 must get a
        // valid matrix of 16 floats.
        const float* m = GetMeasurementNoiseCovariance(code);
        const NoiseRow* row = nullptr;
        for (const NoiseRow& r : kNoiseRows) {
            if (r.code == code) row = &r;
        }
        // The default is compared in all 16 elements, then the loop moves on, since there is no
        // row to read below.
        if (!row) {
            for (int k = 0; k < 16; ++k) EXPECT_EQ(m[k], kDefault[k]) << code << " " << k;
            continue;
        }
        EXPECT_EQ(m[0], row->m00) << code;
        EXPECT_EQ(m[6], row->m12) << code;
        EXPECT_EQ(m[11], row->m23) << code;
        EXPECT_EQ(m[15], row->m33) << code;
        // The printed matrices (unlike the default) are symmetric: a value
        // shifted into the wrong row or column breaks this.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) EXPECT_EQ(m[4 * r + c], m[4 * c + r]) << code;
    }
}

}  // namespace
