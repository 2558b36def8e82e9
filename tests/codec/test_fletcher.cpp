// Fletcher-16: published check values, a closed-form reference on random
// buffers, and the check bytes that zero the sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "toolkit/codec/fletcher.h"

using namespace orbel;

namespace {

// s1 = sum of b_i, s2 = sum of (count - i) * b_i, both modulo 255 at the end.
int32_t ClosedForm(const std::vector<uint8_t>& b) {
    // The reduction waits until the end because 64-bit sums have ample room: the longest buffer
    // used here, 300 bytes of 255, keeps s2 below 12 million.
    uint64_t s1 = 0, s2 = 0;
    for (size_t i = 0; i < b.size(); ++i) {
        s1 += b[i];
        // The first byte carries the largest weight. For "abcde" s1 = 495, which leaves 240
        // (0xF0), and s2 = 485 + 392 + 297 + 200 + 101 = 1475, which leaves 200 (0xC8), hence
        // 0xC8F0.
        s2 += (b.size() - i) * uint64_t(b[i]);
    }
    return int32_t((s2 % 255) * 256 + s1 % 255);
}

}  // namespace

TEST(Fletcher16, PublishedValues) {
    struct Case {
        const char* text;
        int32_t sum;
    };
    for (const Case& c :
         {Case{"abcde", 0xC8F0}, Case{"abcdef", 0x2057}, Case{"abcdefgh", 0x0627}}) {
        EXPECT_EQ(Morva_Fletcher16(reinterpret_cast<const uint8_t*>(c.text),
                                   int32_t(std::strlen(c.text))),
                  c.sum)
            << c.text;
    }
}

TEST(Fletcher16, MatchesClosedFormAndCheckBytesZeroTheSum) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<uint8_t> b(1 + rng() % 300);
        // About a quarter of the bytes are forced to 0xFF, which is congruent to 0 modulo 255 and
        // so exercises the reduction.
        for (auto& v : b) v = uint8_t(rng() % 4 == 0 ? 0xFF : rng());
        b[rng() % b.size()] = 1;  // never all zero
        ASSERT_EQ(Morva_Fletcher16(b.data(), int32_t(b.size())), ClosedForm(b));
        uint8_t c0 = 0, c1 = 0;
        Morva_Fletcher16_checkbytes(b.data(), int32_t(b.size()), &c0, &c1);
        // The order matters, since s2 weights the two appended bytes differently.
        b.push_back(c0);
        b.push_back(c1);
        ASSERT_EQ(Morva_Fletcher16(b.data(), int32_t(b.size())), 0) << trial;
    }
}

TEST(Fletcher16, EmptyAndAllZeroBuffers) {
    const uint8_t zeros[6] = {};
    EXPECT_EQ(Morva_Fletcher16(zeros, 6), -1);
    EXPECT_EQ(Morva_Fletcher16(zeros, 0), -1);
    EXPECT_EQ(Morva_Fletcher16(zeros, -5), -1);
    EXPECT_EQ(Morva_Fletcher16(nullptr, 4), -1);

    uint8_t c[8] = {};
    Morva_Fletcher16_checkbytes(zeros, 6, &c[6], &c[7]);
    EXPECT_EQ(c[6], 0xFF);
    EXPECT_EQ(c[7], 0xFF);
    // 0xFF counts as 0 modulo 255, so the sum stays 0, yet the buffer is no longer all zero and
    // the result is 0 instead of -1.
    EXPECT_EQ(Morva_Fletcher16(c, 8), 0);

    // Refused arguments write nothing.
    uint8_t a = 0x11, b = 0x22;
    Morva_Fletcher16_checkbytes(nullptr, 3, &a, &b);
    Morva_Fletcher16_checkbytes(zeros, 3, nullptr, &b);
    Morva_Fletcher16_checkbytes(zeros, 3, &a, nullptr);
    EXPECT_EQ(a, 0x11);
    EXPECT_EQ(b, 0x22);
}
