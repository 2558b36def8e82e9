// Seeded random numbers that give the same sequence on every platform and
// standard library (the std distributions do not promise that), so a seed
// names one data set.
#pragma once

#include <cmath>
#include <cstdint>

namespace orbel {
namespace handrender {

// SplitMix64 step: also a good way to derive independent seeds.
inline uint64_t MixSeed(uint64_t a, uint64_t b) {
    uint64_t z = a + 0x9E3779B97F4A7C15ull * (b + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(MixSeed(seed, 0x5EED)) {}
    uint64_t Next() {
        state_ += 0x9E3779B97F4A7C15ull;
        uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // [0, 1)
    double Uniform() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    float Uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(Uniform()); }
    // Standard normal (Box-Muller, one value per call).
    float Normal() {
        double u = Uniform(), v = Uniform();
        if (u < 1e-300) u = 1e-300;
        return static_cast<float>(std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v));
    }
    // Normal with the given spread, clipped to +-limit.
    float Normal(float sigma, float limit) {
        float v = Normal() * sigma;
        return v > limit ? limit : (v < -limit ? -limit : v);
    }
    // [0, n) for n > 0.
    int Int(int n) { return n <= 0 ? 0 : static_cast<int>(Next() % static_cast<uint64_t>(n)); }
    bool Chance(double p) { return Uniform() < p; }

  private:
    uint64_t state_;
};

}  // namespace handrender
}  // namespace orbel
