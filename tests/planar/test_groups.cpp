// Planar groups: the member list, the group data file, group tags and the
// joint pose of a group (against cv::solvePnP on the same points).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "group_fixture.h"
#include "planar/group_learning.h"
#include "planar/groups.h"
#include "toolkit/base/error.h"

namespace orbel {
namespace {

using namespace group_test;

// The process id in the name keeps test programs running at the same time apart. Within one
// process the stem alone tells files apart, so two live files need different stems.
std::string TempPath(const char* stem) {
    return std::string(::testing::TempDir()) + stem + "_" + std::to_string(getpid());
}

std::vector<char> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failed ASSERT here returns from this helper alone, and the calling test runs on with whatever
// is on disk. Passing a size of 0 with a null pointer is allowed and leaves an empty file.
void WriteAll(const std::string& path, const void* data, size_t n) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (n) {
        ASSERT_EQ(std::fwrite(data, 1, n, f), n);
    }
    std::fclose(f);
}

// Builds a record as raw file content without going through AddPlanarSpec, so tests can write
// duplicates or invalid fields that the add call would not accept. Clearing the whole struct first
// also gives padding bytes a fixed value, which the memcmp comparisons rely on.
PlanarSpec Spec(int32_t group, int id, float tx) {
    PlanarSpec s;
    std::memset(&s, 0, sizeof s);
    s.group_id = group;
    // Indices 0, 5, 10 and 15 are the diagonal of a row-major 4 x 4 matrix. That makes pose[3] the
    // x translation.
    for (int i = 0; i < 16; i += 5) s.pose[i] = 1;
    s.pose[3] = tx;
    const std::vector<uint8_t> c = MemberCode(id);
    std::memcpy(s.code, c.data(), c.size());
    s.code_length = static_cast<uint8_t>(c.size());
    return s;
}

// Leaving out the pose adds the member with SPEC_POSE_UNKNOWN set. A return of 0 does not prove
// that the list grew, because a code already present is accepted too.
int32_t Add(int32_t group, int id, const float* pose = nullptr) {
    const std::vector<uint8_t> c = MemberCode(id);
    return AddPlanarSpec(group, pose, c.data(), static_cast<int32_t>(c.size()), 0, 0);
}

using PlanarGroupList = GroupTest;

TEST(PlanarSpecLayout, FileRecordFields) {
    // The group data file's layout, independent of the compiler's choices.
    EXPECT_EQ(sizeof(PlanarSpec), 208u);
    EXPECT_EQ(offsetof(PlanarSpec, code) + sizeof(PlanarSpec::code), 144u);
    // The doubles must start on a multiple of 8. Otherwise a compiler would insert padding before
    // them, and the record would no longer match the bytes in the file.
    EXPECT_EQ(offsetof(PlanarSpec, last_params) % 8, 0u);
}

TEST_F(PlanarGroupList, AddFindGrowAndShrink) {
    const float eye[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const PlanarSpecList* list = GetPlanarSpecList();
    // Sixteen members exactly fill the first allocation, so the next new code has to trigger
    // growth. The list pointer is fetched once and stays usable while the items behind it are
    // reallocated.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(Add(3, i, eye), 0);
    EXPECT_EQ(list->capacity, 16u);
    // Same code again: accepted, nothing added (even in another group).
    ASSERT_EQ(Add(8, 5, nullptr), 0);
    EXPECT_EQ(list->count, 16u);
    // The member keeps the group it was first added to. The repeated add with group 8 does not
    // move it.
    EXPECT_EQ(list->items[5].group_id, 3);
    ASSERT_EQ(Add(3, 16, nullptr), 0);
    EXPECT_EQ(list->count, 17u);
    EXPECT_EQ(list->capacity, 32u);
    EXPECT_EQ(list->items[16].flags, SPEC_POSE_UNKNOWN) << "no pose given: still to be learnt";

    PlanarRecord* r = new PlanarRecord();
    const std::vector<uint8_t> c = MemberCode(16);
    std::memcpy(r->code, c.data(), c.size());
    // Lookup compares the length as well as the bytes. The code bytes stay in the record when the
    // length drops to 3 below, so the length alone causes that mismatch.
    r->code_length = 4;
    int32_t index = 0;
    EXPECT_EQ(GetPlanarSpecs(r, &index), &list->items[16]);
    EXPECT_EQ(index, 16);
    r->code_length = 3;  // a prefix is another code
    EXPECT_EQ(GetPlanarSpecs(r, &index), nullptr);
    EXPECT_EQ(index, -1);
    delete r;

    // Removing 13 21 00 00: the last member takes its place; 16 left of 32
    // halves the capacity.
    ASSERT_EQ(RemovePlanarSpec(MemberCode(0).data(), 4), 0);
    EXPECT_EQ(list->count, 16u);
    EXPECT_EQ(list->capacity, 16u);
    // The fourth code byte carries the member id, so 16 at index 0 shows the former last member in
    // the freed slot. Removal therefore changes the order, and indices held across it may name
    // another member.
    EXPECT_EQ(list->items[0].code[3], 16);
    ASSERT_EQ(RemovePlanarSpec(MemberCode(99).data(), 4), 0) << "no match is no error";
    EXPECT_EQ(list->count, 16u);
    // Id 0 is already gone, so these sixteen removals empty the list, which must then release its
    // storage and not keep a minimum capacity.
    for (int i = 1; i <= 16; ++i) ASSERT_EQ(RemovePlanarSpec(MemberCode(i).data(), 4), 0);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->capacity, 0u);
    EXPECT_EQ(list->items, nullptr);
    // Removing from an empty list is an error, unlike an unmatched code in a list that still has
    // members.
    EXPECT_EQ(RemovePlanarSpec(MemberCode(1).data(), 4), MORVA_INVALID_ARGUMENT);
}

TEST_F(PlanarGroupList, AddRefusesWhatAFileCouldNotBringBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float bad_pose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    bad_pose[7] = nan;
    // The array is longer than the largest length tried, 258, so a call that did read that many
    // bytes would stay inside it.
    const uint8_t code[300] = {0x13};
    struct Case {
        int32_t group;
        const float* pose;
        const uint8_t* code;
        int32_t length;
        int32_t expect;
    } cases[] = {
        {1, nullptr, code, 0, MORVA_INVALID_ARGUMENT},
        {1, nullptr, code, 65, MORVA_INVALID_ARGUMENT},
        {1, nullptr, code, 255, MORVA_INVALID_ARGUMENT},
        {1, nullptr, code, 256, MORVA_INVALID_ARGUMENT},  // low 8 bits: 0
        {1, nullptr, nullptr, 4, MORVA_INVALID_ARGUMENT},
        {0, nullptr, code, 4, MORVA_INVALID_ARGUMENT},
        {1, bad_pose, code, 4, MORVA_INVALID_ARGUMENT},
        {1, nullptr, code, 64, 0},
        {1, nullptr, code, 256 + 2, 0},  // low 8 bits: 2
    };
    // Counts the accepted cases, so the list size is checked after each call and a refused add
    // that still stored something would show at once.
    uint32_t added = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(AddPlanarSpec(c.group, c.pose, c.code, c.length, 0, 0), c.expect)
            << "group " << c.group << " length " << c.length;
        if (c.expect == 0) added++;
        EXPECT_EQ(GetPlanarSpecList()->count, added);
    }
    // Length 258 is cut to its low 8 bits, 258 - 256 = 2. The 64-byte code before it starts with
    // the same bytes but has another length, so this one is not taken for a duplicate.
    EXPECT_EQ(GetPlanarSpecList()->items[1].code_length, 2);
}

TEST_F(PlanarGroupList, BuiltInMembers) {
    ASSERT_EQ(LoadPlanarSpecs(), 0);
    const PlanarSpecList* list = GetPlanarSpecList();
    ASSERT_EQ(list->count, 27u);
    // Indexed directly by group id. The two range assertions in the loop must come before the
    // increment, since an id above 7 would write past the eight counters.
    int per_group[8] = {};
    for (uint32_t i = 0; i < list->count; ++i) {
        ASSERT_GE(list->items[i].group_id, 4);
        ASSERT_LE(list->items[i].group_id, 7);
        per_group[list->items[i].group_id]++;
        EXPECT_EQ(list->items[i].flags, 0u);
        // Rigid: the upper-left block is a rotation about z.
        const float* m = list->items[i].pose;
        // The determinant of the upper-left 2 x 2 block must be 1, which excludes scaling and
        // mirroring. For a quarter turn with m[1] = 1 and m[4] = -1 it is 0 * 0 - 1 * (-1) = 1.
        EXPECT_FLOAT_EQ(m[0] * m[5] - m[1] * m[4], 1.0f);
        EXPECT_EQ(m[10], 1.0f);
        EXPECT_EQ(m[15], 1.0f);
    }
    EXPECT_EQ(per_group[4], 5);
    EXPECT_EQ(per_group[7], 10);
    EXPECT_EQ(per_group[6], 6);
    EXPECT_EQ(per_group[5], 6);
    // Member 4 (13 27): a quarter turn and (-210, 20).
    const PlanarSpec& s = list->items[4];
    EXPECT_EQ(s.code_length, 2);
    EXPECT_EQ(s.code[1], 0x27);
    EXPECT_EQ(s.pose[1], 1.0f);
    EXPECT_EQ(s.pose[4], -1.0f);
    EXPECT_EQ(s.pose[3], -210.0f);
    EXPECT_EQ(s.pose[7], 20.0f);
    EXPECT_EQ(list->items[6].pose[7], -115.5f);
    // A second load must not double the built-in members, in contrast to LoadGroupData, which
    // appends duplicates.
    ASSERT_EQ(LoadPlanarSpecs(), 0);
    EXPECT_EQ(list->count, 27u);
}

TEST_F(PlanarGroupList, SaveLoadRoundTripIsByteExact) {
    cv::RNG rng(31);
    const std::string a = TempPath("groups_a"), b = TempPath("groups_b");
    // Empty list: empty file.
    ASSERT_EQ(SaveGroupData(a.c_str()), 0);
    EXPECT_TRUE(ReadAll(a).empty());

    const int n = 37;  // past two doublings
    // Capacity goes from 16 to 32 to 64 on the way to 37 members, so records are also checked
    // after being moved to new storage.
    for (int i = 0; i < n; ++i) {
        float pose[16];
        // These poses are far from rigid. Adding and loading ask for finite values and do not
        // check that the matrix is a rotation.
        for (float& v : pose) v = static_cast<float>(rng.uniform(-1e6, 1e6));
        std::vector<uint8_t> code(1 + i % 64);
        for (uint8_t& c : code) c = static_cast<uint8_t>(rng.uniform(0, 256));
        // Without distinct codes an add could be taken as a duplicate and still return 0. The list
        // would then be shorter than i + 1 and items[i] below would not be the new member.
        code[0] = static_cast<uint8_t>(i);  // distinct codes
        ASSERT_EQ(AddPlanarSpec(1 + i % 5, i % 3 ? pose : nullptr, code.data(),
                                static_cast<int32_t>(code.size()), rng.uniform(-100, 100),
                                static_cast<uint32_t>(rng.uniform(0, 1 << 20)) << 3),
                  0);
        // Fields the list carries but no operation here writes: they too must
        // come back unchanged, whatever bytes they hold.
        PlanarSpec& s = GetPlanarSpecList()->items[i];
        s.observation_count = rng.uniform(0, 1000);
        for (double& v : s.last_params) v = rng.uniform(-10.0, 10.0);
        // A NaN compares unequal to itself, so the round trip has to be checked with memcmp and
        // not field by field.
        std::memset(&s.last_params[5], 0xFF, sizeof(double));  // a NaN pattern
        s.aux = -7;
        s.param_index = i - 1;
    }
    // A copy is needed because FreeGroupAllocs releases the list's storage before the loaded
    // records are compared.
    std::vector<PlanarSpec> before(GetPlanarSpecList()->items, GetPlanarSpecList()->items + n);
    ASSERT_EQ(SaveGroupData(a.c_str()), 0);
    const std::vector<char> bytes = ReadAll(a);
    // The file holds nothing but the records: 37 * 208 = 7696 bytes, with no header or trailer.
    ASSERT_EQ(bytes.size(), n * sizeof(PlanarSpec));
    EXPECT_EQ(std::memcmp(bytes.data(), before.data(), bytes.size()), 0);

    // Emptying the list first makes the loaded count come from the file alone, since loading
    // appends to what is there.
    FreeGroupAllocs();
    ASSERT_EQ(LoadGroupData(a.c_str()), 0);
    ASSERT_EQ(GetPlanarSpecList()->count, static_cast<uint32_t>(n));
    EXPECT_EQ(GetPlanarSpecList()->capacity, 64u);
    EXPECT_EQ(std::memcmp(GetPlanarSpecList()->items, before.data(), n * sizeof(PlanarSpec)), 0);
    ASSERT_EQ(SaveGroupData(b.c_str()), 0);
    // Saving what was loaded must give the same file again, so repeated load and save cycles do
    // not alter the data.
    EXPECT_EQ(ReadAll(b), bytes);

    // Loading appends, duplicates included.
    ASSERT_EQ(LoadGroupData(a.c_str()), 0);
    ASSERT_EQ(GetPlanarSpecList()->count, static_cast<uint32_t>(2 * n));
    EXPECT_EQ(std::memcmp(GetPlanarSpecList()->items + n, before.data(), n * sizeof(PlanarSpec)), 0);
    std::remove(a.c_str());
    std::remove(b.c_str());
}

TEST_F(PlanarGroupList, ExactlySixteenRecordsLeaveRoomForTheNext) {
    std::vector<PlanarSpec> specs;
    for (int i = 0; i < 16; ++i) specs.push_back(Spec(2, i, static_cast<float>(i)));
    const std::string path = TempPath("groups_16");
    WriteAll(path, specs.data(), specs.size() * sizeof(PlanarSpec));
    ASSERT_EQ(LoadGroupData(path.c_str()), 0);
    EXPECT_EQ(GetPlanarSpecList()->count, 16u);
    // Loading 16 records gives a capacity of 32, whereas adding 16 members one by one leaves it at
    // 16. The spare room lets the next add store its member without running past a full array.
    EXPECT_EQ(GetPlanarSpecList()->capacity, 32u);
    ASSERT_EQ(Add(2, 40), 0);
    EXPECT_EQ(GetPlanarSpecList()->count, 17u);
    std::remove(path.c_str());
}

TEST_F(PlanarGroupList, BadRecordsAreSkipped) {
    std::vector<PlanarSpec> specs;
    // The good records stand first and last, so the loader has to skip the bad ones between them
    // and carry on to the end of the file.
    specs.push_back(Spec(2, 1, 10));
    PlanarSpec s = Spec(2, 2, 0);
    s.code_length = 0;
    specs.push_back(s);
    s.code_length = 65;  // would make a comparison read past the code field
    specs.push_back(s);
    s.code_length = 255;
    specs.push_back(s);
    s = Spec(0, 3, 0);
    specs.push_back(s);
    s = Spec(2, 4, 0);
    s.pose[5] = std::numeric_limits<float>::quiet_NaN();
    specs.push_back(s);
    s.pose[5] = std::numeric_limits<float>::infinity();
    specs.push_back(s);
    specs.push_back(Spec(2, 5, 20));
    const std::string path = TempPath("groups_bad");
    WriteAll(path, specs.data(), specs.size() * sizeof(PlanarSpec));
    ASSERT_EQ(LoadGroupData(path.c_str()), 0);
    const PlanarSpecList* list = GetPlanarSpecList();
    // Of eight records six are bad: three code lengths, one group id of 0, one NaN and one
    // infinite pose entry. Skipping them still counts as a successful load.
    ASSERT_EQ(list->count, 2u);
    EXPECT_EQ(std::memcmp(&list->items[0], &specs.front(), sizeof(PlanarSpec)), 0);
    EXPECT_EQ(std::memcmp(&list->items[1], &specs.back(), sizeof(PlanarSpec)), 0);
    // A file of nothing but bad records leaves an empty list empty.
    FreeGroupAllocs();
    // Starting one record in and writing two fewer leaves out the good first and last records, so
    // just the six bad ones remain.
    WriteAll(path, specs.data() + 1, (specs.size() - 2) * sizeof(PlanarSpec));
    ASSERT_EQ(LoadGroupData(path.c_str()), 0);
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->items, nullptr);
    EXPECT_EQ(RemovePlanarSpec(MemberCode(1).data(), 4), MORVA_INVALID_ARGUMENT);
    std::remove(path.c_str());
}

TEST_F(PlanarGroupList, MalformedFilesAreRefused) {
    const PlanarSpec good = Spec(2, 1, 0);
    std::vector<char> two(2 * sizeof(PlanarSpec));
    std::memcpy(two.data(), &good, sizeof good);
    std::memcpy(two.data() + sizeof good, &good, sizeof good);
    const std::string path = TempPath("groups_malformed");
    struct Case {
        const char* what;
        size_t size;
    } sizes[] = {{"one byte", 1}, {"a record short", sizeof(PlanarSpec) - 1},
                 {"a record and a byte", sizeof(PlanarSpec) + 1},
                 {"two records short", 2 * sizeof(PlanarSpec) - 1}};
    // One member is present beforehand, so the checks after each refusal show that a failed load
    // leaves the existing list as it was and does not clear or extend it.
    ASSERT_EQ(Add(9, 100), 0);
    const PlanarSpec first = GetPlanarSpecList()->items[0];
    for (const Case& c : sizes) {
        std::vector<char> bytes(c.size);
        // The content is a valid record cut at sizes 1, 207, 209 and 415, none a multiple of 208.
        // Even the 209-byte file, which begins with a complete good record, must add nothing.
        std::memcpy(bytes.data(), two.data(), std::min(c.size, two.size()));
        WriteAll(path, bytes.data(), bytes.size());
        EXPECT_EQ(LoadGroupData(path.c_str()), MORVA_BAD_FILE_FORMAT) << c.what;
        ASSERT_EQ(GetPlanarSpecList()->count, 1u) << c.what;
        EXPECT_EQ(std::memcmp(&GetPlanarSpecList()->items[0], &first, sizeof first), 0);
    }
    // More records than any list may hold: refused from its size, unread.
    WriteAll(path, nullptr, 0);
    // Extending with truncate makes a sparse file, so the large size takes next to no disk space.
    // It is a whole number of records, so the refusal must come from the record count and not from
    // a remainder.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(kMaxPlanarSpecs) * sizeof(PlanarSpec)), 0);
    EXPECT_EQ(LoadGroupData(path.c_str()), MORVA_BAD_FILE_FORMAT);
    EXPECT_EQ(GetPlanarSpecList()->count, 1u);
    std::remove(path.c_str());

    const std::string dir = TempPath("groups_dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(LoadGroupData(dir.c_str()), MORVA_BAD_FILE_FORMAT);
    // A device that yields zeros without end has no usable size, so a loader that read until the
    // end of file would not return.
    EXPECT_EQ(LoadGroupData("/dev/zero"), MORVA_BAD_FILE_FORMAT);
    // A file that cannot be opened gives -2, which lets callers tell a missing file from a
    // malformed one.
    EXPECT_EQ(LoadGroupData((dir + "/missing").c_str()), -2);
    EXPECT_EQ(LoadGroupData(nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(GetPlanarSpecList()->count, 1u);

    EXPECT_EQ(SaveGroupData((dir + "/no/such/dir").c_str()), -1);
    EXPECT_EQ(SaveGroupData(dir.c_str()), -1);
    // Writes to this device fail for lack of space. With buffered output the error may not appear
    // until the flush or close, so success cannot be judged from the write call alone.
    EXPECT_EQ(SaveGroupData("/dev/full"), -1) << "a short write";
    EXPECT_EQ(SaveGroupData(nullptr), MORVA_INVALID_ARGUMENT);
    rmdir(dir.c_str());
}

TEST_F(PlanarGroupList, GroupTransformsFromTheLastMatchingMember) {
    // Code 1 occurs in groups 2 and 4. AddPlanarSpec would ignore the second, so the list is
    // loaded from a file, where duplicates are kept.
    std::vector<PlanarSpec> specs = {Spec(2, 1, 10), Spec(3, 2, 20), Spec(4, 1, 30)};
    const std::string path = TempPath("groups_tags");
    WriteAll(path, specs.data(), specs.size() * sizeof(PlanarSpec));
    ASSERT_EQ(LoadGroupData(path.c_str()), 0);
    std::remove(path.c_str());

    Records r(3);
    const int ids[3] = {1, 2, 7};
    for (int k = 0; k < 3; ++k) {
        SeeMember(&r[k], ids[k], cv::Matx44d::eye(), cv::Matx44d::eye(), {});
        // Stale values are planted in each record, so the test can tell a cleared tag from one
        // that was not touched.
        r[k].group_id = 99;
        for (float& v : r[k].group_transform) v = 5;
    }
    SetGroupTransforms(r.items.get(), 3);
    EXPECT_EQ(r[0].group_id, 4);
    EXPECT_EQ(r[0].group_transform[3], 30.0f);
    EXPECT_EQ(r[1].group_id, 3);
    EXPECT_EQ(r[1].group_transform[3], 20.0f);
    EXPECT_EQ(std::memcmp(r[1].group_transform, specs[1].pose, sizeof specs[1].pose), 0);
    // No member has code 7, so the record ends with group 0 and an all-zero transform instead of
    // its old tag.
    EXPECT_EQ(r[2].group_id, 0);
    for (float v : r[2].group_transform) EXPECT_EQ(v, 0.0f);
}

// ---- a group of three members seen together --------------------------------
struct Scene {
    cv::Matx44d camera;    // group frame -> camera
    cv::Matx44d group[3];  // group frame -> member frame
};

// Member 0 coincides with the group frame, member 1 is turned a quarter within the plane, and
// member 2 is tilted out of it, so the joint solution does not rest on coplanar points.
Scene ThreeMembers() {
    Scene s;
    s.camera = Rigid({0.25, -0.35, 0.1}, {-40, -10, 700});
    s.group[0] = cv::Matx44d::eye();
    s.group[1] = Rigid({0, 0, CV_PI / 2}, {-150, 10, 0});
    s.group[2] = Rigid({0, 0.4, 0.2}, {40, -140, 15});
    return s;
}

// The fixture keeps the true scene next to records with disturbed poses, so tests can compare
// refined poses with the truth. At most three members fit, both in the scene and in the records.
class PlanarGroupPose : public GroupTest {
  protected:
    // Members 0..n-1 in group 9 with the scene's transforms; records seen
    // with their true poses disturbed by `disturb`.
    void SetUpScene(int n, const cv::Matx44d& disturb, double noise, cv::RNG* rng,
                    int regions_each = 4) {
        scene = ThreeMembers();
        std::vector<cv::Point3d> corners = MemberCorners();
        // Keeps the first regions_each corners. A number above the corners available would append
        // points at the origin instead of failing.
        corners.resize(regions_each);
        for (int m = 0; m < n; ++m) {
            float pose[16];
            ToFloat(scene.group[m], pose);
            ASSERT_EQ(Add(9, m, pose), 0);
            // Member to camera: the inverse of group[m] leads from the member to the group frame,
            // and the camera matrix leads on from there. The disturbance is multiplied on the
            // right below, so it acts in the member's own frame.
            const cv::Matx44d T = scene.camera * scene.group[m].inv();
            SeeMember(&records[m], m, T, T * disturb, corners, noise, rng);
        }
        records.count = n;
        // This has to follow the adds, because it copies group id and transform from the list into
        // the records.
        SetGroupTransforms(records.items.get(), n);
        frame.reset(new DetectionFrame());
        frame->width = 640;
        frame->height = 480;
    }
    cv::Matx44d TrueT(int m) const { return scene.camera * scene.group[m].inv(); }

    Scene scene;
    Records records{3};
    std::unique_ptr<DetectionFrame> frame;
};

TEST_F(PlanarGroupPose, JointPoseMatchesSolvePnPOnAllMembers) {
    cv::RNG rng(7);
    SetUpScene(3, Rigid({0.02, -0.01, 0.015}, {3, -2, 8}), 0.3, &rng);
    // The peer: cv::solvePnP on every member's regions expressed in member
    // 0's frame (which is the group frame here), started from the truth.
    std::vector<cv::Point3d> obj;
    std::vector<cv::Point2d> img;
    for (int m = 0; m < 3; ++m) {
        // Leads from member m's frame through the group frame into member 0's frame, so all twelve
        // points share one coordinate system.
        const cv::Matx44d D = scene.group[0] * scene.group[m].inv();
        for (const cv::Point3d& p : MemberCorners()) {
            const cv::Vec4d q = D * cv::Vec4d(p.x, p.y, p.z, 1);
            obj.emplace_back(q[0], q[1], q[2]);
        }
        // solvePnP pairs points by index, so the image points must be appended in the same member
        // and corner order as the object points.
        for (int i = 0; i < 4; ++i) img.emplace_back(records[m].regions.items[i].gcx, records[m].regions.items[i].gcy);
    }
    cv::Vec3d rv, tv;
    cv::solvePnP(obj, img, CameraK(), cv::noArray(), rv, tv, false, cv::SOLVEPNP_ITERATIVE);
    const cv::Matx44d peer = Rigid(rv, tv);
    // Saved before the refinement overwrites the record, to show afterwards that the pose really
    // changed.
    const cv::Matx44d old1 = FromFloat(records[1].pose.T);

    ASSERT_EQ(MarkerWorldEnhancement(frame.get(), records.items.get(), 3), 0);
    const cv::Matx44d got = FromFloat(records[0].pose.T);
    double rot = 0, trans = 0;
    for (int i = 0; i < 3; ++i) {
        // The largest difference of a single matrix entry is used, not an angle. For small
        // deviations that is of the order of the angle in radians.
        for (int j = 0; j < 3; ++j) rot = std::max(rot, std::fabs(got(i, j) - peer(i, j)));
        trans = std::max(trans, std::fabs(got(i, 3) - peer(i, 3)));
    }
    RecordProperty("rotation_vs_solvepnp", std::to_string(rot));
    RecordProperty("translation_vs_solvepnp", std::to_string(trans));
    EXPECT_LT(rot, 2e-4);
    EXPECT_LT(trans, 0.05);
    EXPECT_GE(records[0].pose.residue, 0.0f);
    EXPECT_LT(records[0].pose.residue, 0.6f);
    // Member 0 is the one that was refined, so it has neither flag. The members whose poses are
    // derived from it carry PLANAR_GROUP_A.
    EXPECT_EQ(records[0].flags & (PLANAR_GROUP_A | PLANAR_GROUP_B), 0u);
    // The others follow from the group model, projection included.
    for (int m = 1; m < 3; ++m) {
        EXPECT_TRUE(records[m].flags & PLANAR_GROUP_A);
        // got * group[0] recovers the group-to-camera matrix, and the inverse of group[m] then
        // leads back to member m.
        const cv::Matx44d expect = got * scene.group[0] * scene.group[m].inv();
        EXPECT_LT(MaxAbsDiff(FromFloat(records[m].pose.T), expect), 0.05);
        // The 3 x 4 matrix takes the first twelve of the sixteen row-major values, which drops the
        // bottom row and leaves [R|t] to be multiplied by the camera matrix.
        const cv::Matx34d P = CameraK() * cv::Matx34d(FromFloat(records[m].pose.T).val);
        for (int i = 0; i < 12; ++i) EXPECT_NEAR(records[m].pose.P[i], P.val[i], 1e-3 * (1 + std::fabs(P.val[i])));
        EXPECT_EQ(records[m].pose.P[15], 1.0f);
    }
    EXPECT_GT(MaxAbsDiff(old1, FromFloat(records[1].pose.T)), 1.0) << "the disturbed pose was replaced";
    // The OpenGL model-view is the refined pose.
    EXPECT_NEAR(records[0].gl_modelview[14], -got(2, 3), 1e-2);
}

TEST_F(PlanarGroupPose, ThinOrInconsistentGroupsKeepTheirPoses) {
    struct Case {
        const char* what;
        // The product of members and regions_each decides the thin cases: 2 * 3 = 6 regions are
        // too few, while 2 * 4 = 8 suffice. One member is refused by itself.
        int members;
        int regions_each;
        bool inconsistent;
        uint32_t expect_bit;
    } cases[] = {
        {"one member", 1, 4, false, PLANAR_GROUP_B},
        {"two members, 6 regions", 2, 3, false, PLANAR_GROUP_B},
        {"a wrong group model", 3, 4, true, PLANAR_GROUP_B},
        {"enough", 2, 4, false, 0},
    };
    for (const Case& c : cases) {
        // The cases reuse the same codes, so without this the adds would be ignored as duplicates
        // and members of a previous case would stay in the list.
        FreeGroupAllocs();
        SetUpScene(c.members, Rigid({0.01, 0, 0}, {1, 1, 2}), 0.0, nullptr, c.regions_each);
        if (c.inconsistent) {
            // Member 2 glued 40 units away from where the model has it.
            const cv::Matx44d T = TrueT(2) * Rigid({0, 0, 0}, {40, 0, 0});
            // The regions and the pose are both made from the shifted T, so this member is
            // consistent in itself and disagrees only with the group model.
            SeeMember(&records[2], 2, T, T, MemberCorners());
            // SetGroupTransforms has already run for this case, so the group id is set by hand
            // after the record is rebuilt.
            records[2].group_id = 9;
        }
        std::vector<cv::Matx44d> before;
        for (int m = 0; m < c.members; ++m) before.push_back(FromFloat(records[m].pose.T));
        ASSERT_EQ(MarkerWorldEnhancement(frame.get(), records.items.get(), c.members), 0) << c.what;
        for (int m = 0; m < c.members; ++m) {
            EXPECT_EQ(records[m].flags & PLANAR_GROUP_B, c.expect_bit) << c.what << " " << m;
            if (c.expect_bit) {
                // Exact equality is intended: a refused group keeps its old poses, and not a
                // recomputed value close to them.
                EXPECT_EQ(MaxAbsDiff(before[m], FromFloat(records[m].pose.T)), 0.0) << c.what;
            }
        }
        if (!c.expect_bit) {
            // The regions are free of noise here, so refinement must remove the disturbance almost
            // completely.
            EXPECT_LT(MaxAbsDiff(FromFloat(records[0].pose.T), TrueT(0)), 1e-2) << c.what;
        }
    }
}

TEST_F(PlanarGroupPose, LeftAloneWhileLearntOrUnknown) {
    SetUpScene(3, Rigid({0.01, 0, 0}, {1, 1, 2}), 0.0, nullptr);
    const cv::Matx44d before = FromFloat(records[0].pose.T);
    // While group 9 is being learnt its model is still in the making, so the call below must
    // succeed and yet change neither flags nor poses.
    ASSERT_EQ(StartLearningProcess(9), 0);
    ASSERT_EQ(MarkerWorldEnhancement(frame.get(), records.items.get(), 3), 0);
    for (int m = 0; m < 3; ++m) EXPECT_EQ(records[m].flags, PLANAR_DETECTED);
    FreeGroupAllocs();
    EXPECT_EQ(LearningGroupId(), 0) << "the close ends learning too";
    EXPECT_EQ(GetPlanarSpecList()->count, 0u);
    // Members of unknown pose: nothing to refine from.
    for (int m = 0; m < 3; ++m) ASSERT_EQ(Add(9, m, nullptr), 0);
    // The records still carry transforms from the freed list, so they must be tagged again to
    // reflect the members of unknown pose.
    SetGroupTransforms(records.items.get(), 3);
    ASSERT_EQ(MarkerWorldEnhancement(frame.get(), records.items.get(), 3), 0);
    EXPECT_EQ(records[0].flags, PLANAR_DETECTED);
    EXPECT_EQ(MaxAbsDiff(before, FromFloat(records[0].pose.T)), 0.0);
    EXPECT_EQ(MarkerWorldEnhancement(nullptr, records.items.get(), 3), MORVA_INVALID_ARGUMENT);
}

TEST_F(PlanarGroupPose, CameraPositionsAgreeExceptTheDisplacedMember) {
    SetUpScene(3, cv::Matx44d::eye(), 0.0, nullptr);
    // A fourth record of the group whose pose puts the camera 50 units off.
    Records four(4);
    for (int m = 0; m < 3; ++m) {
        four[m] = records[m];
    }
    four[3] = records[1];
    // Shifting the member by 50 moves the camera by 50 as seen from it. The rigid step into the
    // group frame keeps that length, so the squared distance is 50 * 50 = 2500.
    ToFloat(TrueT(1) * Rigid({0, 0, 0}, {0, 50, 0}), four[3].pose.T);
    float d[4];
    int32_t order[4];
    ASSERT_EQ(CameraPositionFilter(four.items.get(), 4, 9, 4, d, order), 0);
    // The order runs from the nearest camera position to the farthest, so the displaced record
    // comes last.
    EXPECT_EQ(order[3], 3);
    EXPECT_NEAR(d[3], 2500.0f, 1.0f) << "the median is the other three's centre";
    for (int i = 0; i < 3; ++i) EXPECT_LT(d[i], 1e-2f);
    EXPECT_EQ(CameraPositionFilter(four.items.get(), 4, 9, 2, d, order), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(CameraPositionFilter(four.items.get(), 4, 9, 3, d, order), MORVA_NOT_FOUND);
    // Five is more than the four records passed, and d and order have room for four entries.
    EXPECT_EQ(CameraPositionFilter(four.items.get(), 4, 9, 5, d, order), MORVA_INVALID_ARGUMENT);
}

TEST_F(PlanarGroupPose, PairDiscrepancy) {
    SetUpScene(2, cv::Matx44d::eye(), 0.0, nullptr);
    float d = 0;
    ASSERT_EQ(GroupPairDiscrepancy(&records[0], &records[1], &d), 0);
    EXPECT_LT(d, 1e-5f);
    // Member 0 seen 10 units off along the camera's x axis: every point of b
    // is 10 units from where the model puts it.
    ToFloat(Rigid({0, 0, 0}, {10, 0, 0}) * TrueT(0), records[0].pose.T);
    ASSERT_EQ(GroupPairDiscrepancy(&records[0], &records[1], &d), 0);
    const cv::Matx44d R = scene.group[1] * scene.group[0].inv();
    // The length of the translation between the two member frames. With group[0] as identity it is
    // that of (-150, 10, 0), about 150.3.
    const double offset = std::sqrt(R(0, 3) * R(0, 3) + R(1, 3) * R(1, 3) + R(2, 3) * R(2, 3));
    // The expected value is 10 / 60 / 150.3, about 0.0011, so the discrepancy falls as the members
    // lie farther apart. The tolerance is about a tenth of it.
    EXPECT_NEAR(d, 10.0 / 60.0 / offset, 1e-4);
    records[1].flags = 0;
    EXPECT_EQ(GroupPairDiscrepancy(&records[0], &records[1], &d), MORVA_INVALID_ARGUMENT);
    // A refused call overwrites the result with -1, so the value of the previous call cannot be
    // mistaken for a new one.
    EXPECT_EQ(d, -1.0f);
}

}  // namespace
}  // namespace orbel
