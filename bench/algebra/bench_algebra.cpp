// Small dense algebra against its peers in the same run: the 4 x 4 inverse
// (OpenCV LU, Eigen fixed-size), the 9 x 9 square solver (cv::solve LU), the
// 18 x 9 SVD of a homography system (cv::SVD) and the Rodrigues conversion
// (cv::Rodrigues).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "toolkit/algebra/linsolve.h"
#include "toolkit/algebra/matrix.h"
#include "toolkit/algebra/rotation.h"

using namespace orbel;

namespace {

// Each pair of benchmarks calls this generator with the same size and seed, so our routine and its
// peer work on identical numbers between -1 and 1. Inputs, wrappers and output buffers are set up
// before the timed loop, which leaves the numeric call and the guards that keep its result alive.
// The Rodrigues pair starts from a fixed rotation vector instead, turns it into a matrix once, and
// times only the way back from matrix to vector.
template <typename T>
std::vector<T> Random(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(u(rng));
    return v;
}

}  // namespace

static void BM_Inverse4f(benchmark::State& state) {
    auto a = Random<float>(16, 1);
    float out[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(MIf(a.data(), out, 4));
        // DoNotOptimize covers only the returned value; the clobber makes the compiler treat out
        // as read, so the stores of the inverse stay.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Inverse4f);

static void BM_Inverse4fOpenCvPeer(benchmark::State& state) {
    auto a = Random<float>(16, 1);
    cv::Matx44f m(a.data());
    for (auto _ : state) {
        cv::Matx44f inv = m.inv(cv::DECOMP_LU);
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK(BM_Inverse4fOpenCvPeer);

static void BM_Inverse4fEigenPeer(benchmark::State& state) {
    auto a = Random<float>(16, 1);
    // Eigen stores by column unless told otherwise, so the map names row order: a[1] is row 0,
    // column 1, as in cv::Matx. Without it Eigen would invert the transpose. The copy into m
    // happens before timing.
    Eigen::Matrix4f m = Eigen::Map<Eigen::Matrix<float, 4, 4, Eigen::RowMajor>>(a.data());
    for (auto _ : state) {
        Eigen::Matrix4f inv = m.inverse();
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK(BM_Inverse4fEigenPeer);

static void BM_Solve9d(benchmark::State& state) {
    // The seeds must differ: with one seed b would repeat the first nine values of a, its first
    // row.
    auto a = Random<double>(81, 2), b = Random<double>(9, 3);
    double x[9];
    for (auto _ : state) {
        benchmark::DoNotOptimize(Morva_LinearSystemSimpled(a.data(), x, b.data(), 9));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Solve9d);

static void BM_Solve9dOpenCvPeer(benchmark::State& state) {
    auto a = Random<double>(81, 2), b = Random<double>(9, 3);
    // ca and cb are headers over the vectors, not copies, so a and b must outlive them. cx gets
    // its storage in the first solve and keeps it, as its size never changes.
    cv::Mat ca(9, 9, CV_64F, a.data()), cb(9, 1, CV_64F, b.data()), cx;
    for (auto _ : state) {
        cv::solve(ca, cb, cx, cv::DECOMP_LU);
        benchmark::DoNotOptimize(cx.data);
    }
}
BENCHMARK(BM_Solve9dOpenCvPeer);

static void BM_Svd18x9d(benchmark::State& state) {
    auto a = Random<double>(18 * 9, 4);
    // Thin form: u is 18 x 9, s holds 9 values and v is 9 x 9. cv::SVD::compute without FULL_UV
    // yields the same sizes.
    std::vector<double> u(18 * 9), s(9), v(81);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Morva_EigenSvdd(a.data(), u.data(), s.data(), v.data(), 18, 9));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Svd18x9d);

static void BM_Svd18x9dOpenCvPeer(benchmark::State& state) {
    auto a = Random<double>(18 * 9, 4);
    cv::Mat ca(18, 9, CV_64F, a.data()), w, u, vt;
    for (auto _ : state) {
        cv::SVD::compute(ca, w, u, vt);
        benchmark::DoNotOptimize(w.data);
    }
}
BENCHMARK(BM_Svd18x9dOpenCvPeer);

static void BM_Rodrigues(benchmark::State& state) {
    // The first three values are the rotation vector the peer also uses. Its length is sqrt(0.94),
    // about 0.97 rad, well away from 0 and pi, where the conversion degenerates.
    const double p[6] = {0.3, -0.2, 0.9, 1, 2, 3};
    double m[16], q[6];
    Morva_Param2TrMatrixRodriguesd(p, m);
    for (auto _ : state) {
        Morva_TrMatrix2ParamRodriguesd(m, q);
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_Rodrigues);

static void BM_RodriguesOpenCvPeer(benchmark::State& state) {
    cv::Matx33d R;
    // cv::Rodrigues picks its direction from the input shape: a 3-vector gives a matrix here, and
    // the 3 x 3 matrix in the loop gives a vector.
    cv::Rodrigues(cv::Vec3d(0.3, -0.2, 0.9), R);
    cv::Vec3d r;
    for (auto _ : state) {
        cv::Rodrigues(R, r);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RodriguesOpenCvPeer);
