// Group learning: the relative poses of a group's members from synthetic
// views (cv::projectPoints), the residual function against cv::projectPoints,
// and the process's life cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

constexpr int32_t kGroup = 12;

// Three members fixed to each other; member 0's frame is the group frame.
const cv::Matx44d kMember[3] = {
    cv::Matx44d::eye(),
    Rigid({0, 0, CV_PI / 2}, {-150, 10, 0}),
    Rigid({0.05, 0.35, 0.2}, {40, -140, 15}),
};

// Five camera poses (group frame -> camera) far enough apart that every
// member moves by more than its half size between them.
cv::Matx44d View(int v) {
    const double a = 0.3 * (v - 2);
    return Rigid({0.2 + 0.1 * a, -0.3 + a, 0.1 * v}, {-40 + 80.0 * (v - 2), -10 - 40 * a, 700 + 60.0 * v});
}

class GroupLearning : public GroupTest {
  protected:
    void AddMembers(int n) {
        for (int m = 0; m < n; ++m) {
            const std::vector<uint8_t> c = MemberCode(m);
            ASSERT_EQ(AddPlanarSpec(kGroup, nullptr, c.data(), 4, 0, 0), 0);
        }
    }
    // The records of view v: members in `seen`, their poses disturbed by a
    // small random motion (a pose estimate's error), centroids exact.
    void See(int v, const std::vector<int>& seen, cv::RNG* rng) {
        records.count = static_cast<int>(seen.size());
        for (size_t k = 0; k < seen.size(); ++k) {
            const int m = seen[k];
            const cv::Matx44d T = View(v) * kMember[m].inv();
            const cv::Matx44d d = rng ? Rigid({rng->gaussian(0.01), rng->gaussian(0.01), rng->gaussian(0.01)},
                                              {rng->gaussian(2), rng->gaussian(2), rng->gaussian(5)})
                                      : cv::Matx44d::eye();
            SeeMember(&records[static_cast<int>(k)], m, T, T * d, MemberCorners());
        }
        SetGroupTransforms(records.items.get(), records.count);
    }
    const PlanarSpec& Member(int m) { return GetPlanarSpecList()->items[m]; }

    Records records{3};
};

TEST_F(GroupLearning, ThreeMembersFiveViewsGiveTheRelativePoses) {
    AddMembers(3);
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    cv::RNG rng(5);
    for (int v = 0; v < 5; ++v) {
        See(v, {0, 1, 2}, &rng);
        int32_t frames = -1;
        ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), 0) << "view " << v;
        EXPECT_EQ(frames, v + 1);
    }
    EXPECT_EQ(Member(0).flags & (SPEC_REFERENCE | SPEC_POSE_UNKNOWN), SPEC_REFERENCE);
    EXPECT_EQ(Member(1).observation_count, 5);
    // Before the fit the poses carry the first view's pose errors.
    const double before = MaxAbsDiff(FromFloat(Member(2).pose), kMember[2]);
    EXPECT_GT(before, 0.1);
    RecordProperty("member2_max_abs_error_before_fit", std::to_string(before));

    Morva_CalInt cal;
    SetCal(&cal, cv::Matx33d(780, 0, 330, 0, 780, 235, 0, 0, 1));
    const Morva_CalInt cal_before = cal;
    ASSERT_EQ(LearnGroup(&cal), 0);
    EXPECT_EQ(std::memcmp(&cal, &cal_before, sizeof cal), 0) << "the caller's intrinsics stay";
    EXPECT_EQ(LearningGroupId(), 0);

    EXPECT_EQ(MaxAbsDiff(FromFloat(Member(0).pose), cv::Matx44d::eye()), 0.0);
    EXPECT_EQ(Member(0).param_index, -1);
    EXPECT_EQ(Member(1).param_index, 5);
    EXPECT_EQ(Member(2).param_index, 6);
    for (int m = 1; m < 3; ++m) {
        const double err = MaxAbsDiff(FromFloat(Member(m).pose), kMember[m]);
        EXPECT_LT(err, 1e-3) << "member " << m << " (" << before << " before the fit)";
        RecordProperty("member" + std::to_string(m) + "_max_abs_error", std::to_string(err));
    }
    int32_t frames = -1;
    EXPECT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), MORVA_UNINITIALIZED);
    EXPECT_EQ(frames, 0);
}

TEST_F(GroupLearning, ManySamplesGrowTheArrays) {
    AddMembers(3);
    // Nine samples of three members: 108 points, past the 100 the point
    // arrays start with; the fit reads them all.
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    cv::RNG rng(11);
    for (int v = 0; v < 9; ++v) {
        See(v % 5, {0, 1, 2}, &rng);
        ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, nullptr), 0) << "view " << v;
    }
    Morva_CalInt cal;
    SetCal(&cal, CameraK());
    ASSERT_EQ(LearnGroup(&cal), 0);
    for (int m = 1; m < 3; ++m) EXPECT_LT(MaxAbsDiff(FromFloat(Member(m).pose), kMember[m]), 1e-3) << m;

    // 101 samples: the camera array (100 frames at the start) grows too.
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    for (int v = 0; v < 101; ++v) {
        See(v % 2 ? 3 : 0, {0, 1}, nullptr);
        int32_t frames = -1;
        ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), 0) << "view " << v;
        ASSERT_EQ(frames, v + 1);
    }
    EXPECT_EQ(Member(1).observation_count, 101);
    FreeLearningData();
    EXPECT_EQ(LearningGroupId(), 0);
}

TEST_F(GroupLearning, FirstSampleSetsTheReferenceAndRelativePoses) {
    AddMembers(3);
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    // Member 1 listed first: it becomes the reference.
    See(0, {1, 2}, nullptr);
    ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, nullptr), 0);
    EXPECT_TRUE(Member(1).flags & SPEC_REFERENCE);
    EXPECT_EQ(MaxAbsDiff(FromFloat(Member(1).pose), cv::Matx44d::eye()), 0.0);
    // Member 2's pose through member 1: M2 M1^-1, to float precision.
    EXPECT_LT(MaxAbsDiff(FromFloat(Member(2).pose), kMember[2] * kMember[1].inv()), 1e-3);
    EXPECT_TRUE(Member(0).flags & SPEC_POSE_UNKNOWN);
    EXPECT_EQ(Member(0).flags & SPEC_OBSERVED, 0u);
    // A later view brings member 0 in through the first member of known pose.
    See(1, {0, 1}, nullptr);
    ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, nullptr), 0);
    EXPECT_EQ(Member(0).flags & SPEC_POSE_UNKNOWN, 0u);
    EXPECT_LT(MaxAbsDiff(FromFloat(Member(0).pose), kMember[1].inv()), 1e-3);
}

TEST_F(GroupLearning, WhichFramesBecomeSamples) {
    AddMembers(3);
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    int32_t frames = -1;
    See(0, {0}, nullptr);
    EXPECT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(frames, 0) << "one member";
    See(0, {0, 1}, nullptr);
    ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), 0);
    EXPECT_EQ(frames, 1);
    // The same view again: nothing moved.
    EXPECT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(frames, 1);
    // Exactly one of the two moved.
    See(0, {0, 1}, nullptr);
    const cv::Matx44d shifted = Rigid({0, 0, 0}, {0, 0, 200}) * FromFloat(records[1].pose.T);
    ToFloat(shifted, records[1].pose.T);
    EXPECT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(frames, 1);
    // Both moved; a record only carried over adds no points.
    See(3, {0, 1}, nullptr);
    records[1].flags |= PLANAR_TRACKED;
    ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), 0);
    EXPECT_EQ(frames, 2);
    EXPECT_EQ(Member(0).observation_count, 2);
    EXPECT_EQ(Member(1).observation_count, 1);
    // Records of another group, or not detected, count for nothing.
    See(4, {0, 1}, nullptr);
    records[0].group_id = kGroup + 1;
    EXPECT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), MORVA_INCOMPLETE_DATA);
    EXPECT_EQ(AddLearningSamples(nullptr, 2, &frames), MORVA_INVALID_ARGUMENT);
}

TEST_F(GroupLearning, FramesThatCannotBeTiedToTheGroup) {
    AddMembers(4);
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    int32_t frames = -1;
    // Member 1's pose cannot be inverted: no relative pose, no sample.
    See(0, {0, 1}, nullptr);
    for (int i = 0; i < 3; ++i) records[1].pose.T[4 * i] = 0;  // first column
    EXPECT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), MORVA_FATAL_WARNING);
    EXPECT_EQ(frames, 0);
    EXPECT_TRUE(Member(0).flags & SPEC_REFERENCE) << "what earlier steps set stays";
    EXPECT_TRUE(Member(1).flags & SPEC_POSE_UNKNOWN);
    See(0, {0, 1}, nullptr);
    ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), 0);
    // Two members never seen with one of known pose: nothing ties them in.
    records.count = 2;
    const std::vector<cv::Point3d> corners = MemberCorners();
    for (int k = 0; k < 2; ++k) {
        const cv::Matx44d T = View(2) * Rigid({0, 0, 0.3 * k}, {100.0 * k, 0, 0});
        SeeMember(&records[k], 2 + k, T, T, corners);
    }
    SetGroupTransforms(records.items.get(), 2);
    EXPECT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), MORVA_FATAL_WARNING);
    EXPECT_EQ(frames, 1);
    EXPECT_TRUE(Member(2).flags & SPEC_OBSERVED);
    EXPECT_TRUE(Member(3).flags & SPEC_POSE_UNKNOWN);
    EXPECT_EQ(Member(2).observation_count, 0);
}

TEST_F(GroupLearning, LifeCycleAndNothingToFit) {
    EXPECT_EQ(StartLearningProcess(0), MORVA_INVALID_ARGUMENT);
    Morva_CalInt cal;
    SetCal(&cal, CameraK());
    EXPECT_EQ(LearnGroup(&cal), MORVA_UNINITIALIZED);
    int32_t frames = -1;
    EXPECT_EQ(AddLearningSamples(nullptr, 0, &frames), MORVA_UNINITIALIZED);
    EXPECT_EQ(frames, 0);

    AddMembers(2);
    GetPlanarSpecList()->items[0].observation_count = 9;
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    EXPECT_EQ(LearningGroupId(), kGroup);
    EXPECT_EQ(Member(0).observation_count, 0) << "the start clears what an earlier process left";
    EXPECT_EQ(StartLearningProcess(kGroup + 1), MORVA_INVALID_ARGUMENT) << "one process at a time";
    EXPECT_EQ(LearnGroup(nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(LearningGroupId(), kGroup);
    // No sample: nothing to fit, and the process ends.
    EXPECT_EQ(LearnGroup(&cal), MORVA_NOTHING_TO_DO);
    EXPECT_EQ(LearningGroupId(), 0);

    // One sample whose second member was only carried over: 8 residuals
    // for 9 parameters.
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    See(0, {0, 1}, nullptr);
    records[1].flags |= PLANAR_TRACKED;
    ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), 0);
    const cv::Matx44d pose1 = FromFloat(Member(1).pose);
    EXPECT_EQ(LearnGroup(&cal), MORVA_NOTHING_TO_DO);
    EXPECT_EQ(MaxAbsDiff(pose1, FromFloat(Member(1).pose)), 0.0);

    // A member removed from the list while its points are kept.
    ASSERT_EQ(StartLearningProcess(kGroup), 0);
    for (int v = 0; v < 3; ++v) {
        See(v, {0, 1}, nullptr);
        ASSERT_EQ(AddLearningSamples(records.items.get(), records.count, &frames), 0);
    }
    ASSERT_EQ(RemovePlanarSpec(MemberCode(0).data(), 4), 0);
    EXPECT_EQ(LearnGroup(&cal), MORVA_NOTHING_TO_DO);
    EXPECT_EQ(LearningGroupId(), 0);
}

TEST(GroupOptModel, ResidualsMatchProjectPoints) {
    // Two frames, one member block; points of the reference and of the member.
    const cv::Matx44d W[2] = {View(0), View(3)};
    const cv::Matx44d S = kMember[2];
    std::vector<double> x = {790, 318, 244};
    for (const cv::Matx44d& m : {W[0], W[1], S}) {
        cv::Matx33d R;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) R(i, j) = m(i, j);
        cv::Vec3d r;
        cv::Rodrigues(R, r);
        x.insert(x.end(), {r[0], r[1], r[2], m(0, 3), m(1, 3), m(2, 3)});
    }
    const std::vector<cv::Point3d> corners = MemberCorners(25);
    std::vector<double> local, image;
    std::vector<int32_t> frame, block;
    cv::RNG rng(3);
    for (int j = 0; j < 8; ++j) {
        const cv::Point3d& p = corners[j % 4];
        local.insert(local.end(), {p.x, p.y, p.z, 1});
        image.insert(image.end(), {rng.uniform(0.0, 640.0), rng.uniform(0.0, 480.0)});
        frame.push_back(j / 4 % 2 == 0 ? 0 : 1);
        block.push_back(j < 2 || j >= 6 ? -1 : 2);
    }
    GroupFitData data = {8, local.data(), image.data(), frame.data(), block.data()};
    std::vector<double> fvec(16);
    ASSERT_EQ(GroupOptModel(&data, 16, static_cast<int>(x.size()), x.data(), fvec.data()), 1);
    const cv::Matx33d K(790, 0, 318, 0, 790, 244, 0, 0, 1);
    for (int j = 0; j < 8; ++j) {
        const cv::Matx44d M = block[j] < 0 ? W[frame[j]] : W[frame[j]] * S.inv();
        cv::Matx33d R;
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) R(i, k) = M(i, k);
        cv::Vec3d r, t(M(0, 3), M(1, 3), M(2, 3));
        cv::Rodrigues(R, r);
        std::vector<cv::Point2d> px;
        cv::projectPoints(std::vector<cv::Point3d>{corners[j % 4]}, r, t, K, cv::noArray(), px);
        EXPECT_NEAR(fvec[2 * j], px[0].x - image[2 * j], 1e-6) << j;
        EXPECT_NEAR(fvec[2 * j + 1], px[0].y - image[2 * j + 1], 1e-6) << j;
    }
}

}  // namespace
}  // namespace orbel
