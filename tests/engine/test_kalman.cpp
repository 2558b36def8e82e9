// Box Kalman filter: prediction and correction against cv::KalmanFilter
// with the same matrices, the frame-rate blend constants, clamping at the
// image border, resets and the singular innovation.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include "engine/driver.h"
#include "engine/hooks.h"
#include "engine/kalman.h"
#include "engine/pose_tables.h"
#include "test_tracking_fixture.h"

namespace {

using namespace orbel;

// Drives the frame driver's rate estimate to about fps (0: no estimate).
void SetFps(float fps) {
    ResetFrameRateEstimator();
    if (fps <= 0) return;
    EstimateFPS(1000000);
    EstimateFPS(1000000 + static_cast<uint64_t>(std::llround(1e6 / fps)));
}
using orbel_test::Engine;
using orbel_test::MakeItem;

// A partner with a random state around a box and a random SPD covariance,
// and its successor measured at `box` dt_us later.
void MakePair(cv::RNG& rng, uint64_t dt_us, VobItem* prev, VobItem* item) {
    *prev = MakeItem(100, 80, 179, 169, 10, 0, 7);
    prev->uid = 5;
    const float state[10] = {140.f + rng.uniform(-3.f, 3.f), 125.f + rng.uniform(-3.f, 3.f),
                             rng.uniform(-40.f, 40.f),       rng.uniform(-40.f, 40.f),
                             rng.uniform(-90.f, 90.f),       rng.uniform(-90.f, 90.f),
                             80.f + rng.uniform(-2.f, 2.f),  90.f + rng.uniform(-2.f, 2.f),
                             rng.uniform(-5.f, 5.f),         rng.uniform(-5.f, 5.f)};
    std::memcpy(prev->kalman_state, state, sizeof(state));
    cv::Mat L(10, 10, CV_32F);
    rng.fill(L, cv::RNG::UNIFORM, -1, 1);
    cv::Mat P = L * L.t() * 0.5f + cv::Mat::eye(10, 10, CV_32F) * 0.2f;
    std::memcpy(prev->kalman_cov, P.ptr<float>(), sizeof(prev->kalman_cov));
    *item = MakeItem(104.f + rng.uniform(-2.f, 2.f), 83.f + rng.uniform(-2.f, 2.f),
                     185.f + rng.uniform(-2.f, 2.f), 171.f + rng.uniform(-2.f, 2.f), 10, 0, 7);
    item->uid = 5;
    item->prev_seen = 1000000;
    item->last_seen = 1000000 + dt_us;
    item->first_seen = 1;
}

TEST(Kalman, PredictAndCorrectMatchOpenCV) {
    // Image headers only (no pixels): the filter reads their sizes, and a
    // huge mean side keeps the blend weight tiny but present.
    const uint64_t dts[] = {0, 33333, 50000, 200000};
    const float strengths[] = {1.0f, 2.5f};
    cv::RNG rng(7);
    for (float strength : strengths) {
        for (uint64_t dt_us : dts) {
            for (int mode : {0, 1, -1}) {
                SCOPED_TRACE(testing::Message()
                             << "dt " << dt_us << " mode " << mode << " strength " << strength);
                Engine engine;
                IplImage* big = cvCreateImageHeader(cvSize(40000, 40000), IPL_DEPTH_8U, 1);
                IplImage* keep_image = engine.vob->image;
                IplImage* keep_prev = engine.vob->prev_image;
                engine.vob->image = big;
                engine.vob->prev_image = big;
                SetFps(12.0f);
                SetKalmanFilterStrength(strength);

                VobItem prev, item;
                MakePair(rng, dt_us, &prev, &item);
                const float dt = static_cast<float>(dt_us) * 1e-6f;

                // The peer runs in double: the float filter is compared with
                // the exact result of the same matrices.
                cv::KalmanFilter kf(10, 4, 0, CV_64F);
                float A[100];
                KalmanTransition(dt, A);
                cv::Mat(10, 10, CV_32F, A).convertTo(kf.transitionMatrix, CV_64F);
                cv::Mat(10, 10, CV_32F, const_cast<float*>(kKalmanQ))
                    .convertTo(kf.processNoiseCov, CV_64F);
                kf.measurementMatrix = cv::Mat::zeros(4, 10, CV_64F);
                for (int j = 0; j < 4; ++j)
                    kf.measurementMatrix.at<double>(j, kKalmanMeasured[j]) = 1;
                cv::Mat(10, 1, CV_32F, prev.kalman_state).convertTo(kf.statePost, CV_64F);
                cv::Mat(10, 10, CV_32F, prev.kalman_cov).convertTo(kf.errorCovPost, CV_64F);
                const cv::Mat pre = kf.predict();
                float Rf[16];
                GetRMatrix(Rf, 7, static_cast<float>(pre.at<double>(6)),
                           static_cast<float>(pre.at<double>(7)), mode);
                cv::Mat(4, 4, CV_32F, Rf).convertTo(kf.measurementNoiseCov, CV_64F);
                const float* b = item.box_f;
                const float zv[4] = {(b[0] + b[2]) / 2, (b[1] + b[3]) / 2, b[2] - b[0] + 1,
                                     b[3] - b[1] + 1};
                cv::Mat z;
                cv::Mat(4, 1, CV_32F, const_cast<float*>(zv)).convertTo(z, CV_64F);
                cv::Mat post;
                kf.correct(z).convertTo(post, CV_32F);
                cv::Mat cov_post, cov_pre;
                kf.errorCovPost.convertTo(cov_post, CV_32F);
                kf.errorCovPre.convertTo(cov_pre, CV_32F);

                ASSERT_EQ(Kalman(engine.vob, &prev, &item, mode), 0);
                // Float round-off of P - K H P grows with the predicted
                // covariance, and in mode 1 (noise x 225) with the condition of
                // S: the pose's width and height noise are almost collinear.
                double scale = mode == 1 ? 5.0 : 1.0;
                for (int i = 0; i < 100; ++i)
                    scale = std::max(scale, std::fabs(double(cov_pre.ptr<float>()[i])));
                for (int i = 0; i < 100; ++i) {
                    const float e = cov_post.ptr<float>()[i];
                    EXPECT_NEAR(item.kalman_cov[i], e, 1e-5 * scale) << "cov " << i;
                }
                // The blend on the peer's corrected state.
                const float* ps = prev.kalman_state;
                const float D = DFactorAt(Pellan_GetFPS(), mode),
                            M = MotionMaxAt(Pellan_GetFPS(), mode);
                const float* x = post.ptr<float>();
                const float v =
                    std::sqrt(
                        D * ((x[6] - zv[2]) * (x[6] - zv[2]) + (x[7] - zv[3]) * (x[7] - zv[3])) +
                        (x[0] - ps[0]) * (x[0] - ps[0]) + (x[1] - ps[1]) * (x[1] - ps[1])) /
                    40000.0f;
                const float alpha = v > M ? 1.0f : v / M;
                EXPECT_GT(alpha, 0.0f);
                EXPECT_LT(alpha, 0.1f);
                for (int i = 0; i < 10; ++i) {
                    float expected = (1 - alpha) * x[i];
                    for (int j = 0; j < 4; ++j)
                        if (kKalmanMeasured[j] == i) expected += alpha * zv[j];
                    EXPECT_NEAR(item.kalman_state[i], expected,
                                (mode == 1 ? 5e-5 : 1e-5) * std::max(1.0f, std::fabs(expected)))
                        << "state " << i;
                }
                const float* s = item.kalman_state;
                EXPECT_FLOAT_EQ(item.box_f[0], s[0] - (s[6] - 1) / 2);
                EXPECT_FLOAT_EQ(item.box_f[3], s[1] + (s[7] - 1) / 2);
                EXPECT_EQ(item.box[0], static_cast<int32_t>(std::lround(s[0] - (s[6] - 1) / 2)));
                EXPECT_FLOAT_EQ(item.dx, s[0] - ps[0]);
                EXPECT_FLOAT_EQ(item.dy, s[1] - ps[1]);

                engine.vob->image = keep_image;
                engine.vob->prev_image = keep_prev;
                cvReleaseImageHeader(&big);
            }
        }
    }
    SetKalmanFilterStrength(0);
    SetFps(0);
}

TEST(Kalman, BlendConstantsByFrameRate) {
    struct Row {
        float fps, d, m;
    } rows[] = {
        {0, 0.1f, 0.1f},
        {2, 0.06f, 0.1f},
        {5, 0.1f * (1 - 5 / 9.729269f), 0.07375f},
        {10, 0.1f * (1 - 10 / 15.203019f), 0.03f},
        {15, 0.1f / 6, 0.025f},
        {18, 0, 0.022f},
        {30, 0, 0.01f},
        {60, 0, 0.01f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.fps);
        EXPECT_NEAR(DFactorAt(r.fps, 0), r.d, 2e-6);
        EXPECT_NEAR(DFactorAt(r.fps, -1), r.d, 2e-6);
        EXPECT_NEAR(DFactorAt(r.fps, 1), r.d / 5, 1e-6);
        EXPECT_NEAR(MotionMaxAt(r.fps, 0), r.m, 1e-6);
        EXPECT_NEAR(MotionMaxAt(r.fps, 1), r.m * 5, 5e-6);
    }
    // The named forms follow the frame driver's estimate.
    for (float fps : {0.0f, 2.0f, 5.0f, 10.0f, 30.0f}) {
        SetFps(fps);
        EXPECT_EQ(GetDFactorFromFPS(0), DFactorAt(Pellan_GetFPS(), 0));
        EXPECT_EQ(GetMotionMaxFromFPS(1), MotionMaxAt(Pellan_GetFPS(), 1));
        EXPECT_NEAR(Pellan_GetFPS(), fps, 1e-3);
    }
    SetFps(0);
}

// A partner whose centre lies far from the measurement: the blend passes
// the measurement through (alpha = 1) and rates vanish before the clamp.
// Rows clamp one axis (0: x, 1: y); the other stays at 50 .. 149.
TEST(Kalman, ClampsAtTheImageBorder) {
    struct Row {
        int axis;
        float lo, hi;
        int32_t Lo, Hi;
        float c, size, v;
    } rows[] = {
        {0, -10, 89, 0, 89, 44.5f, 95, 2.5f},  // 10 px past the left edge
        // 10 px past the right edge of 640: cx 599.5 -> 594.5, e' = 5, w 95
        {0, 550, 649, 550, 639, 594.5f, 95, -2.5f},
        {1, -10, 89, 0, 89, 44.5f, 95, 2.5f},        // past the top edge
        {1, 390, 489, 390, 479, 434.5f, 95, -2.5f},  // past the bottom edge of 480
    };
    Engine engine(640, 480);
    SetFps(30);
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "axis " << r.axis << " from " << r.lo);
        const int a = r.axis, o = 1 - r.axis;
        VobItem prev = MakeItem(300, 200, 399, 299, 10, 0, 7);
        ResetKalmanState(&prev);
        VobItem item = a == 0 ? MakeItem(r.lo, 50, r.hi, 149, 10, 0, 7)
                              : MakeItem(50, r.lo, 149, r.hi, 10, 0, 7);
        item.prev_seen = 0, item.last_seen = 33333;
        ASSERT_EQ(Kalman(engine.vob, &prev, &item, 0), 0);
        EXPECT_EQ(item.box[a], r.Lo);
        EXPECT_EQ(item.box[a + 2], r.Hi);
        EXPECT_FLOAT_EQ(item.kalman_state[a], r.c);
        EXPECT_FLOAT_EQ(item.kalman_state[6 + a], r.size);
        EXPECT_FLOAT_EQ(item.kalman_state[2 + a], r.v);
        EXPECT_FLOAT_EQ(item.box_f[a], r.c - (r.size - 1) / 2);
        EXPECT_FLOAT_EQ(item.box_f[a + 2], r.c + (r.size - 1) / 2);
        EXPECT_EQ(item.box[o], 50);
        EXPECT_EQ(item.box[o + 2], 149);
        EXPECT_FLOAT_EQ(item.area, r.size * 100);
    }
    SetFps(0);
}

TEST(Kalman, FastSmallBoxAtTheBorderStaysInsideTheImage) {
    // A small box at an edge whose partner moves out of the image fast: at a
    // low frame rate (a long step) the prediction lies far outside, and with
    // the heavy smoothing of a parent the blend keeps much of it. Whatever
    // the step, the written box must be a box inside the image; where the
    // clamp has nothing left, the measured box stays and the track restarts.
    constexpr int W = 320, H = 240;
    Engine engine(W, H);
    int restarted = 0;
    for (float fps : {1.0f, 2.0f, 5.0f, 30.0f}) {
        SetFps(fps);
        for (int mode : {-1, 0, 1}) {
            for (int edge = 0; edge < 4; ++edge) {  // left, right, top, bottom
                for (float size : {10.0f, 20.0f, 40.0f}) {
                    for (float speed : {0.0f, 100.0f, 300.0f, 1000.0f}) {
                        SCOPED_TRACE(::testing::Message()
                                     << "fps " << fps << " mode " << mode << " edge " << edge
                                     << " size " << size << " speed " << speed);
                        const int axis = edge / 2;
                        const bool high = edge % 2 == 1;
                        const float lo = high ? (axis == 0 ? W : H) - size : 0.0f;
                        float b[4] = {100, 100, 100 + size - 1, 100 + size - 1};
                        b[axis] = lo, b[axis + 2] = lo + size - 1;
                        VobItem prev = MakeItem(b[0], b[1], b[2], b[3], 10, 0, 7);
                        ResetKalmanState(&prev);
                        prev.kalman_state[2 + axis] = high ? speed : -speed;
                        VobItem item = prev;
                        item.prev_seen = 1000000;
                        item.last_seen = 1000000 + static_cast<uint64_t>(1e6f / fps);
                        const VobItem measured = item;
                        ASSERT_EQ(Kalman(engine.vob, &prev, &item, mode), 0);
                        EXPECT_LE(0, item.box[0]);
                        EXPECT_LE(item.box[0], item.box[2]);
                        EXPECT_LE(item.box[2], W - 1);
                        EXPECT_LE(0, item.box[1]);
                        EXPECT_LE(item.box[1], item.box[3]);
                        EXPECT_LE(item.box[3], H - 1);
                        EXPECT_LE(item.box_f[0], item.box_f[2]);
                        EXPECT_LE(item.box_f[1], item.box_f[3]);
                        EXPECT_GE(item.area, 1.0f);
                        if (item.kalman_cov[0] == 1.0f && item.kalman_cov[1] == 0.0f) {
                            ++restarted;
                            EXPECT_EQ(std::memcmp(item.box, measured.box, sizeof(item.box)), 0);
                            EXPECT_EQ(std::memcmp(item.box_f, measured.box_f, sizeof(item.box_f)),
                                      0);
                            EXPECT_EQ(item.kalman_state[2 + axis], 0.0f);
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(restarted, 0);  // the sweep reaches the boxes the clamp cannot save
    SetFps(0);
}

TEST(Kalman, SingularInnovationResetsAndKeepsTheMeasuredBox) {
    Engine engine;
    VobItem prev = MakeItem(100, 80, 179, 169, 10, 0, 7);
    ResetKalmanState(&prev);
    // dt = 0: S = P + Q (measured block) + R; choose P so that S is all ones.
    float R[16];
    GetRMatrix(R, 7, prev.kalman_state[6], prev.kalman_state[7], 0);
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const int a = kKalmanMeasured[i], b = kKalmanMeasured[j];
            prev.kalman_cov[a * 10 + b] = 1.0f - R[i * 4 + j] - kKalmanQ[a * 10 + b];
        }
    }
    VobItem nan_prev = prev;
    nan_prev.kalman_cov[11] = NAN;
    for (const VobItem* partner : {&prev, &nan_prev}) {
        VobItem item = MakeItem(103, 82, 181, 170, 10, 0, 7);
        item.prev_seen = item.last_seen = 500000;
        const VobItem measured = item;
        EXPECT_NE(Kalman(engine.vob, partner, &item, 0), 0);
        EXPECT_EQ(std::memcmp(item.box, measured.box, sizeof(item.box)), 0);
        EXPECT_EQ(std::memcmp(item.box_f, measured.box_f, sizeof(item.box_f)), 0);
        EXPECT_FLOAT_EQ(item.kalman_state[0], (103 + 181) / 2.0f);
        EXPECT_FLOAT_EQ(item.kalman_state[7], 89);
        for (int i = 0; i < 100; ++i) EXPECT_EQ(item.kalman_cov[i], i % 11 == 0 ? 1.0f : 0.0f);

        // Through the selection: the frame goes on, the next item is filtered.
        engine.vob->current.count = engine.vob->history.count = 0;
        VobItem p2 = prev;
        p2.uid = 9;
        p2 = *partner, p2.uid = 9;
        engine.AddPrevious(p2);
        VobItem good_prev = MakeItem(100, 80, 179, 169, 10, 0, 7);
        ResetKalmanState(&good_prev);
        good_prev.uid = 10;
        engine.AddPrevious(good_prev);
        VobItem a = measured;
        a.uid = 9, a.first_seen = 1;
        engine.Add(a);
        VobItem b = MakeItem(101, 80, 180, 169, 10, 0, 7);
        b.uid = 10, b.first_seen = 1, b.prev_seen = 0, b.last_seen = 33333;
        engine.Add(b);
        EXPECT_EQ(
            KalmanFilter(engine.vob, &engine.vob->history, &engine.vob->current, ITEM_DETECTED), 0);
        EXPECT_TRUE(std::isfinite(engine.current[0].box_f[0]));
        EXPECT_EQ(engine.current[0].kalman_cov[0], 1.0f);
        EXPECT_NE(engine.current[1].kalman_cov[0], 1.0f);  // filtered
    }
}

TEST(Kalman, SelectionResetsNewChangedAndTrackedItems) {
    struct Row {
        const char* name;
        bool is_new, other_pose, tracked, no_partner;
        bool filtered;
    } rows[] = {
        {"filtered", false, false, false, false, true},
        {"new", true, false, false, false, false},
        {"pose changed", false, true, false, false, false},
        {"tracked", false, false, true, false, false},
        {"no partner", false, false, false, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Engine engine;
        VobItem prev = MakeItem(100, 80, 179, 169, 10, 0, 7);
        ResetKalmanState(&prev);
        prev.kalman_state[2] = 30;  // moving right
        prev.uid = r.no_partner ? 77 : 5;
        if (r.other_pose) prev.pose = 8;
        engine.AddPrevious(prev);
        VobItem item = MakeItem(102, 80, 181, 169, 10, 0, 7);
        item.uid = 5;
        item.first_seen = r.is_new ? 33333 : 1;
        item.prev_seen = 0, item.last_seen = 33333;
        if (r.tracked) item.flags |= ITEM_TRACKED;
        for (float& c : item.kalman_cov) c = 7;  // sentinel
        engine.Add(item);
        ASSERT_EQ(
            KalmanFilter(engine.vob, &engine.vob->history, &engine.vob->current, ITEM_DETECTED), 0);
        const VobItem& out = engine.current[0];
        if (r.no_partner) {
            EXPECT_EQ(out.kalman_cov[0], 7.0f);
        } else if (r.filtered) {
            EXPECT_GT(out.kalman_cov[0], 0.0f);
            EXPECT_NE(out.kalman_cov[0], 1.0f);
            EXPECT_NE(out.kalman_cov[0], 7.0f);
        } else {
            EXPECT_EQ(out.kalman_cov[0], 1.0f);
            EXPECT_EQ(out.kalman_cov[1], 0.0f);
            EXPECT_FLOAT_EQ(out.kalman_state[0], (102 + 181) / 2.0f);
            EXPECT_EQ(out.kalman_state[2], 0.0f);
        }
    }
}

TEST(Kalman, DegenerateSizeFallsBackToThePartner) {
    Engine engine;
    SetFps(30);
    VobItem prev = MakeItem(100, 80, 179, 169, 10, 0, 7);
    ResetKalmanState(&prev);
    prev.kalman_state[8] = -4000;  // width rate that drives the predicted width negative
    for (int i = 0; i < 100; ++i) prev.kalman_cov[i] = (i % 11 == 0) ? 1e-6f : 0.0f;
    SetKalmanFilterStrength(1000);  // a measurement of almost no weight
    VobItem item = MakeItem(100, 80, 179, 169, 10, 0, 7);
    item.prev_seen = 0, item.last_seen = 33333;
    ASSERT_EQ(Kalman(engine.vob, &prev, &item, 0), 0);
    // Fallback state equals the partner's centre and size with zero rates;
    // the measurement equals that too, so the blend keeps it.
    EXPECT_FLOAT_EQ(item.kalman_state[0], 139.5f);
    EXPECT_FLOAT_EQ(item.kalman_state[6], 80.0f);
    EXPECT_EQ(item.kalman_state[8], 0.0f);
    EXPECT_EQ(item.box[0], 100);
    EXPECT_EQ(item.box[2], 179);
    SetKalmanFilterStrength(1);
    SetFps(0);
}

TEST(Kalman, StrengthSetter) {
    const struct { float in, out; } rows[] = {{0, 1}, {-3, 1}, {NAN, 1}, {0.25f, 0.25f}, {4, 4}};
    for (const auto& r : rows) {
        SetKalmanFilterStrength(r.in);
        EXPECT_EQ(k_filter_factor, r.out);
    }
    // The export needs no engine and always succeeds.
    EXPECT_EQ(orbel_set_filtering_factor(3.0f), 0);
    EXPECT_EQ(k_filter_factor, 3.0f);
    EXPECT_EQ(orbel_set_filtering_factor(-1.0f), 0);
    EXPECT_EQ(k_filter_factor, 1.0f);
    // Non-finite strengths are refused and change nothing.
    for (float bad : {INFINITY, -INFINITY, NAN}) {
        EXPECT_EQ(orbel_set_filtering_factor(bad), 1);
        EXPECT_EQ(k_filter_factor, 1.0f);
    }
    SetKalmanFilterStrength(1);
    float R1[16], R2[16];
    GetRMatrix(R1, 7, 80, 90, 0);
    SetKalmanFilterStrength(2);
    GetRMatrix(R2, 7, 80, 90, 1);
    const float* N = GetMeasurementNoiseCovariance(7);
    const float s[4] = {80, 90, 80, 90};
    for (int i = 0; i < 16; ++i) {
        EXPECT_FLOAT_EQ(R1[i], N[i] * s[i / 4] * s[i % 4]);
        EXPECT_FLOAT_EQ(R2[i], 900 * N[i] * s[i / 4] * s[i % 4]);
    }
    SetKalmanFilterStrength(1);
}

}  // namespace
