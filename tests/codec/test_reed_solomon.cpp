// Reed-Solomon codec: the field against carry-less products, the encoder
// against syndromes computed here independently, and the decoder over every
// mix of errors and erasures within capacity (exhaustively for small codes),
// beyond capacity, and on malformed arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/codec/reed_solomon.h"

using namespace orbel;

namespace {

// GF(256) product by shift-and-add, reduced by 0x11D: no tables.
uint8_t RefMul(uint8_t a, uint8_t b) {
    // Each set bit of b adds a, multiplied by the matching power of 2, into r. Addition is XOR
    // here, so no carries arise.
    unsigned r = 0, x = a;
    for (int bit = 0; bit < 8; ++bit) {
        if (b & (1u << bit)) r ^= x;
        x <<= 1;
        // Reducing after each shift keeps x below 0x100, so r fits a byte at the end. For example
        // 0x80 shifted gives 0x100, and 0x100 ^ 0x11D = 0x1D.
        if (x & 0x100) x ^= 0x11D;
    }
    return static_cast<uint8_t>(r);
}

// Plain repeated multiplication. A power of 0 gives 1 for any x, which makes the first syndrome
// root RefPow(2, 0) = 1.
uint8_t RefPow(uint8_t x, int p) {
    uint8_t r = 1;
    for (int i = 0; i < p; ++i) r = RefMul(r, x);
    return r;
}

// S_i = sum over bytes p of block[p] * (alpha^i)^(n - 1 - p), i < nsym.
std::vector<uint8_t> RefSyndromes(const std::vector<uint8_t>& block, int nsym) {
    const int n = static_cast<int>(block.size());
    std::vector<uint8_t> s(nsym, 0);
    for (int i = 0; i < nsym; ++i) {
        const uint8_t root = RefPow(2, i);
        uint8_t acc = 0;
        // Horner's rule: each step multiplies what has been gathered by the root and adds the next
        // byte, so the first byte ends with the highest power, n - 1.
        for (int p = 0; p < n; ++p) acc = RefMul(acc, root) ^ block[p];
        s[i] = acc;
    }
    return s;
}

// A block is a codeword when all its syndromes vanish. With nsym 0 there are none to check, so any
// block passes.
bool IsCodeword(const std::vector<uint8_t>& block, int nsym) {
    for (uint8_t s : RefSyndromes(block, nsym))
        if (s) return false;
    return true;
}

// Owns a codec for the length of a scope. Pass it by reference, as DecodeChecked does: a copy
// would hand the same pointer to Morva_RSFree twice.
struct Codec {
    Morva_RSCodec* c = nullptr;
    Codec(int k, int nsym) { EXPECT_EQ(Morva_RSNew(k, nsym, &c), MORVA_OK); }
    ~Codec() { Morva_RSFree(c); }
    std::vector<uint8_t> Encode(const std::vector<uint8_t>& data) {
        // The encoder writes the k data bytes first and the nsym parity bytes after them, so the
        // block has room for both.
        std::vector<uint8_t> block(c->k + c->nsym);
        EXPECT_EQ(Morva_RSEncode(c, data.data(), block.data()), MORVA_OK);
        return block;
    }
};

std::vector<uint8_t> RandomBytes(std::mt19937& rng, int n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng() & 0xFF);
    return v;
}

// Corrupts `errors` bytes (each to a different value) and marks `erasures`
// further bytes as erased (any value, the old one included).
void Damage(std::mt19937& rng, std::vector<uint8_t>& block, int errors, int erasures,
            std::vector<uint8_t>* erased) {
    // Shuffling the list of positions and taking entries from its front gives distinct positions
    // without retries. A byte holds each index because a block has at most 255 bytes.
    std::vector<uint8_t> pos(block.size());
    std::iota(pos.begin(), pos.end(), 0);
    std::shuffle(pos.begin(), pos.end(), rng);
    // XOR with a value from 1 to 255 changes the byte for certain, so exactly `errors` bytes are
    // wrong.
    for (int i = 0; i < errors; ++i) block[pos[i]] ^= static_cast<uint8_t>(1 + rng() % 255);
    // The erasures come from the entries after the errors, so the two sets do not overlap. The
    // caller must keep errors + erasures within the block length.
    erased->assign(pos.begin() + errors, pos.begin() + errors + erasures);
    for (uint8_t p : *erased) block[p] = static_cast<uint8_t>(rng() & 0xFF);
}

// Counts the positions where a and b differ, leaving out those in ignore. Erased bytes carry no
// information, so a difference there is not an error.
int Distance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
             const std::vector<uint8_t>& ignore) {
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && std::find(ignore.begin(), ignore.end(), i) == ignore.end()) d++;
    return d;
}

// Decodes and checks the contract for any input: either the original data
// (when within capacity), or a failure with out and count as documented, or
// a codeword no farther from the received block than the capacity allows.
// Returns the decoder's result.
int32_t DecodeChecked(Codec& codec, const std::vector<uint8_t>& received,
                      const std::vector<uint8_t>& erased, const std::vector<uint8_t>& data,
                      bool within_capacity) {
    const int k = codec.c->k, nsym = codec.c->nsym;
    // The fill 0xA5 and the count -7 are markers: after a failed decode the first shows that out
    // was not touched, and the second, being outside the documented range, that count was set.
    std::vector<uint8_t> out(k, 0xA5);
    int32_t count = -7;
    // An empty list is passed as a null pointer, the decoder's form for no erasures.
    const int32_t rc = Morva_RSDecode(codec.c, received.data(), out.data(),
                                      erased.empty() ? nullptr : erased.data(),
                                      static_cast<uint8_t>(erased.size()), &count);
    if (within_capacity) {
        EXPECT_EQ(rc, MORVA_OK);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out, data);
        return rc;
    }
    if (rc == MORVA_OK) {
        // A different codeword: it must explain the block within capacity.
        EXPECT_EQ(count, 0);
        // The output holds data bytes alone, so it is encoded again to get the full codeword for
        // comparison. An error costs two parity bytes and an erasure one: with nsym 8 and three
        // erasures, at most two other bytes may differ.
        const std::vector<uint8_t> cw = codec.Encode(out);
        const int t = Distance(cw, received, erased);
        EXPECT_LE(2 * t + static_cast<int>(erased.size()), nsym);
    } else {
        EXPECT_EQ(rc, MORVA_TOO_MANY_CODE_ERRORS);
        // A failure reports a count between 1 and nsym, and out must still hold the marker bytes.
        EXPECT_GE(count, 1);
        EXPECT_LE(count, nsym);
        EXPECT_EQ(out, std::vector<uint8_t>(k, 0xA5));
    }
    return rc;
}

}  // namespace

TEST(GaloisField, MatchesShiftAndAddProduct) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const uint8_t p = RefMul(a, b);
            ASSERT_EQ(GFmul(a, b), p) << a << " * " << b;
            // Division has to undo the product, so the expected quotient is a itself. A divisor of
            // 0 is left to DocumentedResultsForZero.
            if (b) {
                ASSERT_EQ(GFdiv(p, b), a) << a << " * " << b << " / " << b;
            }
        }
        if (a) {
            EXPECT_EQ(RefMul(a, GFinv(a)), 1) << a;
        }
        // In this field addition and subtraction are the same operation, XOR, so both are held to
        // the same value.
        EXPECT_EQ(GFadd(a, 0x5C), a ^ 0x5C);
        EXPECT_EQ(GFsub(a, 0x5C), a ^ 0x5C);
    }
}

TEST(GaloisField, PowerMatchesRepeatedProduct) {
    for (int x = 1; x < 256; ++x) {
        uint8_t up = 1, down = 1;  // x^p and (1/x)^p by repeated products
        const uint8_t inv = GFinv(x);
        // Nonzero elements satisfy x^255 = 1, so exponents up to 600 go round more than twice and
        // cover the reduction for both signs.
        for (int p = 0; p <= 600; ++p) {
            ASSERT_EQ(GFpow(x, p), up) << x << "^" << p;
            ASSERT_EQ(GFpow(x, -p), down) << x << "^-" << p;
            up = RefMul(up, x);
            down = RefMul(down, inv);
        }
        // Extreme powers reduce without overflow (UBSan watches).
        EXPECT_EQ(RefMul(GFpow(x, INT64_MAX), GFpow(x, -INT64_MAX)), 1);
        // INT64_MIN has no positive counterpart in 64 bits, so a GFpow that negates the power
        // first would overflow. C++ remainders keep the sign of the dividend: INT64_MIN % 255 is
        // -128, a power within the range checked above.
        EXPECT_EQ(GFpow(x, INT64_MIN), GFpow(x, INT64_MIN % 255));
    }
}

TEST(GaloisField, DocumentedResultsForZero) {
    // Zero has no inverse, so these results are conventions of the interface and not algebra:
    // division by 0 returns the dividend, while the inverse and the powers of 0 return 1.
    for (int a = 0; a < 256; ++a) EXPECT_EQ(GFdiv(a, 0), a);
    EXPECT_EQ(GFinv(0), 1);
    for (int64_t p : {INT64_MIN, int64_t(-3), int64_t(0), int64_t(7), INT64_MAX})
        EXPECT_EQ(GFpow(0, p), 1);
}

TEST(ReedSolomonEncode, GeneratorAndParityOfTheCode) {
    // With k = 1 the codeword of the message 1 is the monic generator itself.
    struct Case {
        int nsym;
        std::vector<uint8_t> generator;
    };
    // The generator is the product of (x - alpha^i) for i below nsym. With nsym 2 the roots are 1
    // and 2: their sum is 1 ^ 2 = 3 and their product 2, which gives 1, 3, 2.
    for (const Case& c : {Case{2, {1, 3, 2}}, Case{4, {1, 15, 54, 120, 64}}}) {
        Codec codec(1, c.nsym);
        EXPECT_EQ(codec.Encode({1}), c.generator) << "nsym " << c.nsym;
    }
    Codec codec(4, 4);
    std::vector<uint8_t> parity(4);
    const uint8_t data[4] = {1, 2, 3, 4};
    // Morva_EncodeBlock writes the parity bytes alone. The fixed values pin both the field and the
    // parity order, which a round trip through the codec's own decoder could not do.
    ASSERT_EQ(Morva_EncodeBlock(codec.c, data, parity.data()), MORVA_OK);
    EXPECT_EQ(parity, (std::vector<uint8_t>{117, 163, 178, 96}));
}

TEST(ReedSolomonEncode, CodewordsHaveZeroSyndromes) {
    struct Case {
        int k, nsym;
    };
    // The shapes run from no parity at all to blocks of the full 255 bytes, such as 254 + 1, 129 +
    // 126 and 200 + 55, with 126, the largest parity that Morva_RSNew accepts in these tests.
    const Case cases[] = {{1, 0}, {1, 1},  {3, 3},   {8, 8},     {16, 16}, {32, 32},
                          {7, 2}, {64, 9}, {254, 1}, {129, 126}, {1, 126}, {200, 55}};
    std::mt19937 rng(1);
    for (const Case& c : cases) {
        Codec codec(c.k, c.nsym);
        for (int trial = 0; trial < 10; ++trial) {
            const std::vector<uint8_t> data = RandomBytes(rng, c.k);
            const std::vector<uint8_t> block = codec.Encode(data);
            ASSERT_TRUE(std::equal(data.begin(), data.end(), block.begin()));
            ASSERT_TRUE(IsCodeword(block, c.nsym)) << c.k << "," << c.nsym;
            std::vector<uint8_t> parity(c.nsym);
            // Both encoders must agree on the parity. With nsym 0 the vector is empty and its
            // data() may be null, and the call still has to return MORVA_OK.
            ASSERT_EQ(Morva_EncodeBlock(codec.c, data.data(), parity.data()), MORVA_OK);
            ASSERT_TRUE(std::equal(parity.begin(), parity.end(), block.begin() + c.k));
        }
        // The codec's own decoder accepts its codewords untouched.
        const std::vector<uint8_t> data = RandomBytes(rng, c.k);
        DecodeChecked(codec, codec.Encode(data), {}, data, true);
    }
}

TEST(ReedSolomonEncode, CodecsOfDifferentParityKeepTheirOwnGenerator) {
    std::mt19937 rng(2);
    Morva_RSCodec* a = nullptr;
    Morva_RSCodec* b = nullptr;
    ASSERT_EQ(Morva_RSNew(6, 2, &a), MORVA_OK);
    ASSERT_EQ(Morva_RSNew(6, 6, &b), MORVA_OK);
    for (int round = 0; round < 4; ++round) {
        // The order a, b, a switches between parity sizes and back, so a generator kept in shared
        // state would be the wrong one on the second or third encode.
        for (Morva_RSCodec* c : {a, b, a}) {
            const std::vector<uint8_t> data = RandomBytes(rng, 6);
            std::vector<uint8_t> block(6 + c->nsym);
            ASSERT_EQ(Morva_RSEncode(c, data.data(), block.data()), MORVA_OK);
            EXPECT_TRUE(IsCodeword(block, c->nsym)) << "nsym " << int(c->nsym);
        }
        // Freeing one codec must not disturb the other.
        Morva_RSFree(a);
        a = nullptr;
        // The codec a is rebuilt with 2, 3, 4 and 5 parity bytes as the rounds end, while b keeps
        // its 6 throughout. A codec that reused memory still belonging to b would spoil b's
        // codewords in the next round.
        ASSERT_EQ(Morva_RSNew(6, 2 + round, &a), MORVA_OK);
    }
    Morva_RSFree(a);
    Morva_RSFree(b);
}

TEST(ReedSolomonDecode, CorrectsEveryMixWithinCapacity) {
    struct Case {
        int k, nsym;
    };
    const Case cases[] = {{3, 3},  {4, 4},  {5, 5},   {8, 8},   {16, 16},  {10, 6},
                          {20, 9}, {2, 13}, {64, 64}, {1, 126}, {129, 126}};
    std::mt19937 rng(3);
    for (const Case& c : cases) {
        Codec codec(c.k, c.nsym);
        int mixes = 0;
        // Counts the pairs of t errors and e erasures with 2t + e within nsym. For nsym 4 that is
        // 5 + 3 + 1 = 9 mixes, so each gets 3000 / 9 = 333 trials, which keeps the work for each
        // code about even.
        for (int t = 0; 2 * t <= c.nsym; ++t) mixes += c.nsym - 2 * t + 1;
        const int trials = std::max(1, 3000 / mixes);
        // Long codes: every mix at or next to full capacity, a sample of the rest.
        const bool sample = mixes > 400;
        // For nsym 64 there are 1089 mixes and for nsym 126 there are 4096, so just these codes
        // are sampled. Away from the capacity limit about one mix in sixteen is tried.
        for (int t = 0; 2 * t <= c.nsym; ++t) {
            for (int e = 0; 2 * t + e <= c.nsym; ++e) {
                if (sample && 2 * t + e < c.nsym - 1 && rng() % 16 != 0) continue;
                for (int trial = 0; trial < trials; ++trial) {
                    const std::vector<uint8_t> data = RandomBytes(rng, c.k);
                    std::vector<uint8_t> block = codec.Encode(data);
                    std::vector<uint8_t> erased;
                    Damage(rng, block, t, e, &erased);
                    SCOPED_TRACE(testing::Message()
                                 << "k " << c.k << " nsym " << c.nsym << " t " << t << " e " << e);
                    // DecodeChecked reports its own mismatches; the ASSERT here also ends the
                    // whole test at the first mix that does not decode.
                    ASSERT_EQ(DecodeChecked(codec, block, erased, data, true), MORVA_OK);
                }
            }
        }
    }
}

// Every error pattern of a small code: all double errors (all positions, all
// values) with nsym 4, and every single error with every erasure pair.
TEST(ReedSolomonDecode, ExhaustiveWithinCapacitySmallCode) {
    Codec codec(2, 4);
    const std::vector<uint8_t> data = {0x3C, 0xD1};
    const std::vector<uint8_t> clean = codec.Encode(data);
    const int n = 6;
    std::vector<uint8_t> out(2);
    int32_t count = 0;
    // 15 pairs of positions with 255 x 255 changes each make 975375 decodes. Two errors cost four
    // parity bytes, the full capacity of this code.
    for (int p = 0; p < n; ++p) {
        for (int q = p + 1; q < n; ++q) {
            for (int u = 1; u < 256; ++u) {
                for (int v = 1; v < 256; ++v) {
                    std::vector<uint8_t> r = clean;
                    r[p] ^= u;
                    r[q] ^= v;
                    const int32_t rc =
                        Morva_RSDecode(codec.c, r.data(), out.data(), nullptr, 0, &count);
                    // The comparison is a plain condition, and FAIL leaves the test at the first
                    // bad pattern, so a broken decoder does not flood the log.
                    if (rc != MORVA_OK || out != data) {
                        FAIL() << "errors at " << p << "," << q << " by " << u << "," << v;
                    }
                }
            }
        }
    }
    for (int p = 0; p < n; ++p) {
        for (int u = 1; u < 256; ++u) {
            for (int a = 0; a < n; ++a) {
                for (int b = a + 1; b < n; ++b) {
                    // An erasure on the error's position would hide it and make the case easier.
                    // With three distinct positions the cost is 2 + 1 + 1 = 4, again the full
                    // capacity.
                    if (a == p || b == p) continue;
                    std::vector<uint8_t> r = clean;
                    r[p] ^= u;
                    // The erased bytes get values that change with u, cut to 8 bits. Now and then
                    // one may equal the original byte, which the decoder has to accept as well.
                    r[a] = static_cast<uint8_t>(u * 7);
                    r[b] = static_cast<uint8_t>(u * 13);
                    const uint8_t erased[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
                    const int32_t rc =
                        Morva_RSDecode(codec.c, r.data(), out.data(), erased, 2, &count);
                    if (rc != MORVA_OK || out != data) {
                        FAIL() << "error at " << p << " erasures " << a << "," << b;
                    }
                }
            }
        }
    }
}

// All double errors against a code that corrects one: each is reported, or
// decoded to the one codeword that lies within one byte of it.
TEST(ReedSolomonDecode, ExhaustiveBeyondCapacityNeverMisleads) {
    Codec codec(2, 2);
    const std::vector<uint8_t> data = {0x81, 0x17};
    const std::vector<uint8_t> clean = codec.Encode(data);
    int reported = 0, explained = 0;
    for (int p = 0; p < 4; ++p) {
        for (int q = p + 1; q < 4; ++q) {
            for (int u = 1; u < 256; ++u) {
                for (int v = 1; v < 256; ++v) {
                    std::vector<uint8_t> r = clean;
                    r[p] ^= u;
                    r[q] ^= v;
                    std::vector<uint8_t> out(2, 0xA5);
                    int32_t count = -7;
                    const int32_t rc =
                        Morva_RSDecode(codec.c, r.data(), out.data(), nullptr, 0, &count);
                    if (rc == MORVA_OK) {
                        const std::vector<uint8_t> cw = codec.Encode(out);
                        // The received block is two bytes away from the clean one, so a decoder
                        // that corrects one error cannot properly return the original data. Any
                        // success must name another codeword at distance 1.
                        if (Distance(cw, r, {}) > 1 || out == data) FAIL() << p << q << u << v;
                        explained++;
                    } else {
                        if (rc != MORVA_TOO_MANY_CODE_ERRORS || count < 1 || count > 2 ||
                            out != std::vector<uint8_t>(2, 0xA5)) {
                            FAIL() << "rc " << rc << " count " << count;
                        }
                        reported++;
                    }
                }
            }
        }
    }
    // Both outcomes must occur, otherwise one of the two branches above would have checked
    // nothing.
    EXPECT_GT(reported, 0);
    EXPECT_GT(explained, 0);
}

TEST(ReedSolomonDecode, BeyondCapacityIsReportedWithOutputUntouched) {
    std::mt19937 rng(4);
    struct Case {
        int k, nsym;
    };
    for (const Case& c : {Case{8, 8}, Case{16, 16}, Case{5, 6}, Case{40, 20}}) {
        Codec codec(c.k, c.nsym);
        int reported = 0, trials = 0;
        for (int t = 1; t <= c.nsym; ++t) {
            // e stops at nsym because more distinct erasures give a different error code, tested
            // below. The second bound keeps the damaged positions within the block, which Damage
            // requires.
            for (int e = 0; e <= c.nsym && t + e <= c.k + c.nsym; ++e) {
                // Skips the mixes that are still within capacity; for nsym 8 two errors and four
                // erasures are skipped, while two errors and five erasures are tried.
                if (2 * t + e <= c.nsym) continue;
                for (int trial = 0; trial < 6; ++trial) {
                    const std::vector<uint8_t> data = RandomBytes(rng, c.k);
                    std::vector<uint8_t> block = codec.Encode(data);
                    std::vector<uint8_t> erased;
                    Damage(rng, block, t, e, &erased);
                    if (DecodeChecked(codec, block, erased, data, false) != MORVA_OK) {
                        reported++;
                    }
                    trials++;
                }
            }
        }
        // A wrong codeword within reach is indistinguishable from the right
        // one (always so when the erasures use up every parity byte), but most
        // damage is reported.
        EXPECT_GT(reported, trials / 2) << c.k << "," << c.nsym;
    }

    // One erasure more than parity bytes.
    Codec codec(4, 4);
    const std::vector<uint8_t> block = codec.Encode({9, 8, 7, 6});
    const uint8_t erased[5] = {0, 1, 2, 3, 4};
    std::vector<uint8_t> out(4, 0xA5);
    int32_t count = -7;
    // The block is undamaged, so the refusal rests on the number of distinct erasures alone: five
    // against four parity bytes. It has its own error code and sets count to 1000, outside the
    // 1..nsym range of the other failure.
    EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), out.data(), erased, 5, &count),
              MORVA_TOO_MANY_CODE_ERASURES);
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xA5));
}

TEST(ReedSolomonDecode, DocumentedCases) {
    std::mt19937 rng(5);
    int32_t count = -7;

    {  // A clean block; then a zero data byte read as 0x55 but listed erased.
        Codec codec(4, 4);
        const std::vector<uint8_t> data = {0, 0x21, 0x42, 0x63};
        std::vector<uint8_t> block = codec.Encode(data);
        std::vector<uint8_t> out(4);
        EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), out.data(), nullptr, 0, &count), 0);
        EXPECT_EQ(count, 0);
        EXPECT_EQ(out, data);
        // The true value at this position is 0. As a listed erasure the wrong byte costs one
        // parity byte of the four.
        block[0] = 0x55;
        const uint8_t erased[1] = {0};
        EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), out.data(), erased, 1, &count), 0);
        EXPECT_EQ(out, data);
        // A null list means no erasures whatever the count: one error, count 9.
        EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), out.data(), nullptr, 9, &count), 0);
        EXPECT_EQ(out, data);
    }

    // Errors with erasures where the erasures outnumber twice the errors:
    // nsym 6 with one error and three erasures; nsym 8 with two and three;
    // nsym 6 with three errors alone.
    struct Case {
        int nsym, errors, erasures;
    };
    // The parity bytes used, 2 * errors + erasures, are 5 of 6, 6 of 6, 7 of 8, 8 of 8, 6 of 6 and
    // 10 of 10, so most rows leave nothing to spare.
    for (const Case& c : {Case{6, 1, 3}, Case{6, 1, 4}, Case{8, 2, 3}, Case{8, 1, 6}, Case{6, 3, 0},
                          Case{10, 1, 8}}) {
        Codec codec(7, c.nsym);
        for (int trial = 0; trial < 200; ++trial) {
            const std::vector<uint8_t> data = RandomBytes(rng, 7);
            std::vector<uint8_t> block = codec.Encode(data);
            std::vector<uint8_t> erased;
            Damage(rng, block, c.errors, c.erasures, &erased);
            SCOPED_TRACE(testing::Message()
                         << "nsym " << c.nsym << " t " << c.errors << " e " << c.erasures);
            ASSERT_EQ(DecodeChecked(codec, block, erased, data, true), MORVA_OK);
        }
    }
}

TEST(ReedSolomonDecode, RepeatedErasuresCountOnceAndOutMayBeTheBlock) {
    Codec codec(5, 4);
    const std::vector<uint8_t> data = {10, 20, 30, 40, 50};
    std::vector<uint8_t> block = codec.Encode(data);
    // The error costs two parity bytes and the erasure, counted once, costs one: 3 of 4. Counting
    // the five entries separately would exceed the parity and be refused.
    block[2] ^= 0x77;  // an error
    block[7] = 0;      // an erasure, listed five times (more than nsym entries)
    const uint8_t erased[5] = {7, 7, 7, 7, 7};
    int32_t count = -7;
    // The output is the block itself, so the decoder must be done reading the received bytes
    // before it overwrites them. Only the five data bytes are compared afterwards.
    ASSERT_EQ(Morva_RSDecode(codec.c, block.data(), block.data(), erased, 5, &count), MORVA_OK);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), block.begin()));
}

TEST(ReedSolomonDecode, MalformedArgumentsAreRefusedAndChangeNothing) {
    struct NewCase {
        int k, nsym;
        int32_t expected;
    };
    // Two limits show in the rows: k + nsym may not exceed 255, and nsym may not exceed 126. So
    // 128 + 127 is refused although the sum fits, and 129 + 126 is accepted. A k of 0 is allowed,
    // even together with nsym 0.
    const NewCase news[] = {
        {-1, 4, MORVA_INVALID_ARGUMENT},
        {4, -1, MORVA_INVALID_ARGUMENT},
        {0, 127, MORVA_INVALID_ARGUMENT},
        {128, 127, MORVA_INVALID_ARGUMENT},
        {200, 56, MORVA_INVALID_ARGUMENT},
        {255, 1, MORVA_INVALID_ARGUMENT},
        {300, 0, MORVA_INVALID_ARGUMENT},
        {256, 0, MORVA_INVALID_ARGUMENT},
        {129, 126, MORVA_OK},
        {255, 0, MORVA_OK},
        {0, 0, MORVA_OK},
        {0, 126, MORVA_OK},
    };
    for (const NewCase& c : news) {
        // An address that is never dereferenced. It differs from null, so a refused call that
        // clears the pointer is caught as well as one that sets it.
        Morva_RSCodec* sentinel = reinterpret_cast<Morva_RSCodec*>(0x1);
        Morva_RSCodec* codec = sentinel;
        EXPECT_EQ(Morva_RSNew(c.k, c.nsym, &codec), c.expected) << c.k << "," << c.nsym;
        if (c.expected == MORVA_OK) {
            ASSERT_NE(codec, sentinel);
            // The extreme shapes decode and encode within their pool.
            std::vector<uint8_t> block(c.k + c.nsym + 1, 0x5A), out(c.k + 1);
            // Both vectors above have one spare byte, so their pointers are not null even for the
            // shape 0, 0.
            int32_t count = 0;
            // Data and block are the same buffer here, so this also checks encoding in place; the
            // parity lands right after the k data bytes.
            EXPECT_EQ(Morva_RSEncode(codec, block.data(), block.data()), MORVA_OK);
            EXPECT_EQ(Morva_RSDecode(codec, block.data(), out.data(), nullptr, 0, &count), 0);
            Morva_RSFree(codec);
        } else {
            EXPECT_EQ(codec, sentinel);
        }
    }
    EXPECT_EQ(Morva_RSNew(4, 4, nullptr), MORVA_INVALID_ARGUMENT);
    // Freeing null must be harmless, as with free itself.
    Morva_RSFree(nullptr);

    Codec codec(4, 4);
    std::vector<uint8_t> block = codec.Encode({1, 2, 3, 4});
    std::vector<uint8_t> out(4, 0xA5);
    int32_t count = -7;
    EXPECT_EQ(Morva_RSDecode(nullptr, block.data(), out.data(), nullptr, 0, &count),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RSDecode(codec.c, nullptr, out.data(), nullptr, 0, &count),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), nullptr, nullptr, 0, &count),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), out.data(), nullptr, 0, nullptr),
              MORVA_INVALID_ARGUMENT);
    // Erasure positions outside the block: refused before anything is written.
    for (uint8_t bad : {uint8_t(8), uint8_t(9), uint8_t(255)}) {
        // The bad position sits between two good ones, so the whole list has to be checked and not
        // just its ends. 8 is the first position outside a block of 4 + 4 bytes.
        const uint8_t erased[3] = {1, bad, 2};
        EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), out.data(), erased, 3, &count),
                  MORVA_INVALID_ARGUMENT);
    }
    // 255 entries, all out of range, against a pool sized for 4 erasures.
    const std::vector<uint8_t> many(255, 200);
    // The list also holds more entries than there are parity bytes, but the expected code is the
    // one for bad positions, so the range check comes before the check for too many erasures.
    EXPECT_EQ(Morva_RSDecode(codec.c, block.data(), out.data(), many.data(), 255, &count),
              MORVA_INVALID_ARGUMENT);
    // Checked once after all the refused decodes, so a single write by any of them would show
    // here.
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xA5));
    EXPECT_EQ(count, -7);

    EXPECT_EQ(Morva_RSEncode(nullptr, block.data(), block.data()), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RSEncode(codec.c, nullptr, block.data()), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_RSEncode(codec.c, block.data(), nullptr), MORVA_INVALID_ARGUMENT);
    // This codec has four parity bytes to store, so a null destination is an error.
    EXPECT_EQ(Morva_EncodeBlock(codec.c, block.data(), nullptr), MORVA_INVALID_ARGUMENT);
}
