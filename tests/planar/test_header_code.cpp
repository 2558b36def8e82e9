// Header code reading on rendered headers: every block length, check kind,
// standard or not and two module sizes, with as many damaged bytes as the
// code corrects; beyond that, over many seeds, the right code or a refusal
// and never a wrong code; headers seen upside down; the sampling window and
// its bright retry; and headers too short for what their header byte says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "planar/formats.h"
#include "planar/header_code.h"
#include "tests/planar/header_fixture.h"
#include "toolkit/base/error.h"

using namespace orbel;
using namespace orbel_test;

namespace {

const Morva_Point2f kStartA = {6.0f, 3.5f};
Morva_Point2f StartB(int n) {
    return {4.0f * n + 12, 0.5f};
}

struct Read {
    int32_t rc = -99;
    PanelHeaderCode code{};
    int32_t errors = -1, residual = -1, swapped = -1;
};

Read ReadThrough(const Frame& f, int n, const float* H) {
    Read r;
    CodeBuffers buffers;
    r.rc = ReadHeaderCode(&buffers, kStartA, StartB(n), n, H, f.Images(), &r.code, &r.errors,
                          &r.residual, &r.swapped);
    return r;
}

bool SameCode(const PanelHeaderCode& got, const std::vector<uint8_t>& want) {
    return got.code_length == want.size() && std::memcmp(got.code, want.data(), want.size()) == 0;
}

// Damages `count` distinct bytes of the 2n.
void Damage(std::vector<uint8_t>& bytes, int count, std::mt19937& rng) {
    std::vector<int> pos(bytes.size());
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int>(i);
    std::shuffle(pos.begin(), pos.end(), rng);
    for (int i = 0; i < count; ++i) bytes[pos[i]] ^= static_cast<uint8_t>(1 + rng() % 255);
}

struct Combo {
    int n;
    bool fletcher, standard;
    float module_px;
};

std::vector<Combo> AllCombos() {
    std::vector<Combo> all;
    for (int n : {3, 4, 5, 8, 16, 32, 64})
        for (bool fletcher : {false, true})
            for (bool standard : {false, true})
                for (float px : {2.5f, 6.0f}) all.push_back({n, fletcher, standard, px});
    return all;
}

bool Printable(const Combo& c) {
    return c.n - (c.fletcher ? 2 : 1) - (c.standard ? 2 : 0) >= 1;
}

}  // namespace

// Up to floor(n / 2) damaged bytes anywhere in the 2n are corrected, the
// header read as printed (and, turned by half a turn, read swapped).
TEST(HeaderCode, RenderedTableCorrectsUpToHalfTheBlock) {
    int rendered = 0;
    for (const Combo& c : AllCombos()) {
        std::mt19937 rng(1000 * c.n + 10 * c.fletcher + 2 * c.standard +
                         static_cast<int>(c.module_px));
        HeaderSpec spec;
        spec.n = c.n;
        spec.fletcher = c.fletcher;
        spec.standard = c.standard;
        spec.type = c.n % 4;
        spec.standard_code = static_cast<uint16_t>(0x2000 + c.n);
        const float L = 4.0f * c.n + 18;
        for (int damaged : {0, c.n / 2}) {
            for (int turn = 0; turn < 2; ++turn) {
                const std::vector<uint8_t> clean = HeaderBytes(spec, rng);
                std::vector<uint8_t> bytes = clean;
                Damage(bytes, damaged, rng);
                float H[9], Hread[9];
                const float angle = 0.15f * (rng() % 21) - 1.5f;
                const float ca = std::fabs(std::cos(angle)), sa = std::fabs(std::sin(angle));
                const int width = static_cast<int>((L * ca + 4 * sa) * c.module_px) + 24;
                const int height = static_cast<int>((L * sa + 4 * ca) * c.module_px) + 24;
                Similarity(c.n, c.module_px, angle, width / 2.0f, height / 2.0f, H);
                const Frame f = RenderHeader(bytes, c.n, H, width, height);
                if (turn) {
                    HalfTurned(c.n, H, Hread);
                } else {
                    std::memcpy(Hread, H, sizeof H);
                }
                const Read r = ReadThrough(f, c.n, Hread);
                rendered++;
                SCOPED_TRACE(testing::Message()
                             << "n " << c.n << " fletcher " << c.fletcher << " standard "
                             << c.standard << " px " << c.module_px << " damaged " << damaged
                             << " turned " << turn);
                if (!Printable(c)) {
                    // The header byte promises more than the block holds.
                    EXPECT_EQ(r.rc, MORVA_BAD_CODE_DATA);
                    continue;
                }
                ASSERT_EQ(r.rc, MORVA_OK);
                EXPECT_EQ(r.swapped, turn);
                EXPECT_EQ(r.residual, 0);
                EXPECT_TRUE(SameCode(r.code, ExpectedCode(spec, clean)));
                EXPECT_EQ(r.code.block_bytes, c.n);
                EXPECT_TRUE(r.code.flags & HEADER_CODE_READ);
                if (c.standard) {
                    EXPECT_TRUE(r.code.flags & HEADER_CODE_STANDARD);
                    float m, w, h;
                    GetStandardFormatFromCode(spec.standard_code >> 8, spec.standard_code & 0xFF,
                                              &m, &w, &h);
                    EXPECT_EQ(r.code.format.module_size, m);
                    EXPECT_EQ(r.code.format.dot_size, 2 * m);
                    EXPECT_EQ(r.code.size_x, w);
                    EXPECT_EQ(r.code.size_y, h);
                    EXPECT_GT(r.code.format.dot_count, 0);
                } else {
                    EXPECT_FALSE(r.code.flags & HEADER_CODE_STANDARD);
                }
            }
        }
    }
    EXPECT_EQ(rendered, 7 * 2 * 2 * 2 * 4);
}

// Beyond what the code corrects (1000 seeds a length, check kind and
// standard drawn per seed): the decoder may land on another codeword, but the
// check must then refuse it.
TEST(HeaderCode, BeyondCapacityNeverAWrongCode) {
    int right = 0, refused = 0;
    for (int n : {3, 4, 5, 8, 16, 32, 64}) {
        int tried = 0;
        for (int seed = 0; tried < 1000; ++seed) {
            std::mt19937 rng(seed * 977 + n * 13);
            HeaderSpec spec;
            spec.n = n;
            spec.fletcher = rng() % 2;
            spec.standard = rng() % 2;
            if (n - (spec.fletcher ? 2 : 1) - (spec.standard ? 2 : 0) < 1) continue;
            tried++;
            const std::vector<uint8_t> clean = HeaderBytes(spec, rng);
            std::vector<uint8_t> bytes = clean;
            const int damaged = n / 2 + 1 + static_cast<int>(rng() % (n / 2 + 1));
            Damage(bytes, std::min<int>(damaged, 2 * n), rng);
            CodeBuffers buffers;
            std::memset(&buffers, 0, sizeof buffers);
            std::memcpy(buffers.code_buffer, bytes.data(), bytes.size());
            PanelHeaderCode code;
            int32_t errors, residual, swapped;
            const int32_t rc = DecodePanelHeader(&buffers, n, &code, &errors, &residual, &swapped);
            if (rc != MORVA_OK) {
                refused++;
                continue;
            }
            ASSERT_TRUE(SameCode(code, ExpectedCode(spec, clean)) && !swapped)
                << "n " << n << " fletcher " << spec.fletcher << " standard " << spec.standard
                << " seed " << seed;
            right++;
        }
    }
    std::printf("beyond capacity: %d read right, %d refused, none wrong\n", right, refused);
    EXPECT_GT(refused, 0);
}

// A standard header of three bytes with a Fletcher check: the code length
// would be 3 - 2 - 2 < 0. It must be refused without touching memory it
// does not own (run under AddressSanitizer).
TEST(HeaderCode, CraftedShortStandardHeaderIsRefused) {
    for (uint8_t type = 0; type < 4; ++type) {
        uint8_t data[3] = {static_cast<uint8_t>(0x81 | type << 4), 0, 0};
        Morva_Fletcher16_checkbytes(data, 1, &data[1], &data[2]);
        ASSERT_EQ(Morva_Fletcher16(data, 3), 0);
        Morva_RSCodec* codec = nullptr;
        ASSERT_EQ(Morva_RSNew(3, 3, &codec), MORVA_OK);
        uint8_t block[6];
        ASSERT_EQ(Morva_RSEncode(codec, data, block), MORVA_OK);
        Morva_RSFree(codec);

        CodeBuffers buffers;
        std::memset(&buffers, 0, sizeof buffers);
        std::memcpy(buffers.code_buffer, block, sizeof block);
        PanelHeaderCode code;
        std::memset(&code, 0xCD, sizeof code);
        int32_t errors, residual, swapped;
        EXPECT_EQ(DecodePanelHeader(&buffers, 3, &code, &errors, &residual, &swapped),
                  MORVA_BAD_CODE_DATA);
        EXPECT_EQ(code.code_length, 0xCD);  // nothing stored

        // The same through the image path.
        float H[9];
        Similarity(3, 6.0f, 0.2f, 120, 60, H);
        const std::vector<uint8_t> bytes(block, block + 6);
        const Frame f = RenderHeader(bytes, 3, H, 240, 120);
        EXPECT_EQ(ReadThrough(f, 3, H).rc, MORVA_BAD_CODE_DATA);
    }
}

// The examples of the header layout.
TEST(HeaderCode, CodeLengthsOfTheHeaderByte) {
    struct Case {
        int n;
        bool fletcher, standard;
        int type;
        int length;
    } cases[] = {
        {8, true, false, 1, 6},   // header byte 0x11: type 1 and five payload bytes
        {3, false, false, 0, 2},  // the smallest: one payload byte
        {5, true, true, 2, 1},    // standard with Fletcher: the type byte alone
        {4, false, true, 3, 1},  {64, false, false, 3, 63},
    };
    for (const auto& c : cases) {
        std::mt19937 rng(c.n);
        HeaderSpec spec;
        spec.n = c.n;
        spec.fletcher = c.fletcher;
        spec.standard = c.standard;
        spec.type = c.type;
        const std::vector<uint8_t> bytes = HeaderBytes(spec, rng);
        CodeBuffers buffers;
        std::memset(&buffers, 0, sizeof buffers);
        std::memcpy(buffers.code_buffer, bytes.data(), bytes.size());
        PanelHeaderCode code;
        int32_t errors, residual, swapped;
        ASSERT_EQ(DecodePanelHeader(&buffers, c.n, &code, &errors, &residual, &swapped), 0) << c.n;
        EXPECT_EQ(code.code_length, c.length) << c.n;
        EXPECT_EQ(code.code[0], c.type) << c.n;
        EXPECT_TRUE(SameCode(code, ExpectedCode(spec, bytes))) << c.n;
    }
}

TEST(HeaderCode, RefusedBlocks) {
    CodeBuffers buffers;
    PanelHeaderCode code;
    int32_t errors, residual, swapped;
    // A blank area.
    std::memset(&buffers, 0, sizeof buffers);
    EXPECT_EQ(DecodePanelHeader(&buffers, 8, &code, &errors, &residual, &swapped),
              MORVA_READ_FAILURE);
    int32_t kind = -1;
    EXPECT_EQ(ValidateCode(&buffers, 16, 0, 8, &kind, &errors, &residual), MORVA_BAD_CODE_DATA);

    // An XOR check byte of 0 is refused although the XOR of all bytes is 0.
    std::vector<uint8_t> data = {0x10, 0x22, 0x32, 0x00};
    ASSERT_EQ(data[0] ^ data[1] ^ data[2] ^ data[3], 0);
    Morva_RSCodec* codec = nullptr;
    ASSERT_EQ(Morva_RSNew(4, 4, &codec), MORVA_OK);
    uint8_t block[8];
    ASSERT_EQ(Morva_RSEncode(codec, data.data(), block), MORVA_OK);
    std::memset(&buffers, 0, sizeof buffers);
    std::memcpy(buffers.code_buffer, block, 8);
    kind = -1;
    EXPECT_EQ(ValidateCode(&buffers, 8, 0, 4, &kind, &errors, &residual), MORVA_BAD_CODE_DATA);
    EXPECT_EQ(kind, CODE_CHECK_XOR);
    EXPECT_EQ(residual, 0);

    // Two zero Fletcher bytes are refused (the data's sum then is not 0
    // unless the data is all zero, which is refused too).
    data = {0x11, 0x00, 0x00, 0x00};
    ASSERT_EQ(Morva_RSEncode(codec, data.data(), block), MORVA_OK);
    std::memset(&buffers, 0, sizeof buffers);
    std::memcpy(buffers.code_buffer, block, 8);
    kind = -1;
    EXPECT_EQ(ValidateCode(&buffers, 8, 0, 4, &kind, &errors, &residual), MORVA_BAD_CODE_DATA);
    EXPECT_EQ(kind, CODE_CHECK_FLETCHER);
    Morva_RSFree(codec);

    // Shapes the buffers cannot hold.
    kind = 1;
    EXPECT_EQ(ValidateCode(&buffers, 161, 0, 80, &kind, &errors, &residual), MORVA_BAD_CODE_DATA);
    EXPECT_EQ(ValidateCode(&buffers, 8, 0, 8, &kind, &errors, &residual), MORVA_BAD_CODE_DATA);
    EXPECT_EQ(ValidateCode(&buffers, 8, 0, -1, &kind, &errors, &residual), MORVA_BAD_CODE_DATA);
    EXPECT_EQ(DecodePanelHeader(&buffers, 0, &code, &errors, &residual, &swapped),
              MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(DecodePanelHeader(&buffers, 65, &code, &errors, &residual, &swapped),
              MORVA_INVALID_ARGUMENT);
}

TEST(HeaderCode, Checksums) {
    const uint8_t abcde[5] = {'a', 'b', 'c', 'd', 'e'};
    const int32_t xor_kind = CODE_CHECK_XOR, fletcher = CODE_CHECK_FLETCHER, other = 3;
    EXPECT_EQ(CheckChecksum(abcde, 5, &fletcher), 0xC8F0);
    EXPECT_EQ(CheckChecksum(abcde, 5, &xor_kind), 'a' ^ 'b' ^ 'c' ^ 'd' ^ 'e');
    EXPECT_EQ(CheckChecksum(abcde, 5, &other), -1);
    const uint8_t zeros[4] = {};
    EXPECT_EQ(CheckChecksum(zeros, 4, &fletcher), -1);
    EXPECT_EQ(CheckChecksum(zeros, 4, &xor_kind), 0);
}

// The window follows the module's projected size on each axis.
TEST(HeaderCode, SamplingWindow) {
    struct Case {
        float sx, sy;
        int rx, ry;
        float threshold;
    } cases[] = {
        {3.4f, 3.4f, 0, 0, 0.5f}, {3.5f, 3.5f, 1, 1, 4.5f},  {6.0f, 2.5f, 1, 0, 1.5f},
        {2.5f, 6.0f, 0, 1, 1.5f}, {-6.0f, 6.0f, 1, 1, 4.5f},
    };
    for (const auto& c : cases) {
        const float H[9] = {c.sx, 0, 10, 0, c.sy, 20, 0, 0, 1};
        int32_t rx = -1, ry = -1;
        float t = -1;
        CalculateCodeSamplingParameters({3, 1}, H, 1.0f, &rx, &ry, &t);
        EXPECT_EQ(rx, c.rx) << c.sx << " " << c.sy;
        EXPECT_EQ(ry, c.ry) << c.sx << " " << c.sy;
        EXPECT_EQ(t, c.threshold) << c.sx << " " << c.sy;
    }
}

// A sample is refused when its window or the interpolation neighbours leave
// the image; a point just left of the image is not pulled into column 0.
TEST(HeaderCode, PixelWindowAtTheBorders) {
    const int w = 16, h = 12;
    std::vector<uint8_t> grey(w * h, 100), binary(w * h, 1);
    const CodeImages images{grey.data(), binary.data(), w, h};
    struct Case {
        float x, y;
        int r;
        int32_t rc;
    } cases[] = {
        {0.0f, 5.0f, 0, 0},       {-0.5f, 5.0f, 0, -1},    {-0.01f, 5.0f, 0, -1},
        {w - 2 + 0.5f, 5, 0, 0},  {w - 1.0f, 5, 0, -1},    {1.0f, 5.0f, 1, 0},
        {0.99f, 5.0f, 1, -1},     {5, h - 2 + 0.9f, 0, 0}, {5, -0.2f, 0, -1},
        {w - 2 + 0.5f, 5, 1, -1}, {w - 3 + 0.5f, 5, 1, 0}, {5, 5, 0, 0},
    };
    for (const auto& c : cases) {
        const float H[9] = {1, 0, c.x, 0, 1, c.y, 0, 0, 1};
        CodeBuffers buffers;
        std::memset(&buffers, 0, sizeof buffers);
        float sum = -1;
        EXPECT_EQ(ReadPixel(&buffers, {0, 0}, H, c.r, c.r, images, 0.5f, 3, 2, &sum), c.rc)
            << c.x << " " << c.y << " r " << c.r;
        if (c.rc == 0) {
            const int area = (2 * c.r + 1) * (2 * c.r + 1);
            EXPECT_NEAR(sum, 100.0f * area, 1e-3);
            EXPECT_EQ(buffers.code_buffer[3], 0x20);
        }
    }
    // A point that maps to no finite place.
    const float Hinf[9] = {1, 0, 0, 0, 1, 0, 0, 0, 0};
    CodeBuffers buffers;
    float sum;
    EXPECT_EQ(ReadPixel(&buffers, {0, 0}, Hinf, 0, 0, images, 0.5f, 0, 0, &sum), -1);
}

// Bilinear weights: a sample between a set and a clear pixel counts the
// set share.
TEST(HeaderCode, PixelInterpolates) {
    const int w = 8, h = 8;
    std::vector<uint8_t> grey(w * h, 0), binary(w * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 4; x < w; ++x) {
            binary[y * w + x] = 1;
            grey[y * w + x] = 200;
        }
    const CodeImages images{grey.data(), binary.data(), w, h};
    for (float x : {3.2f, 3.4f, 3.6f, 3.8f}) {
        const float H[9] = {1, 0, x, 0, 1, 3, 0, 0, 1};
        CodeBuffers buffers;
        std::memset(&buffers, 0, sizeof buffers);
        float sum = 0;
        ASSERT_EQ(ReadPixel(&buffers, {0, 0}, H, 0, 0, images, 0.5f, 0, 0, &sum), 0);
        EXPECT_NEAR(sum, 200.0f * (x - 3.0f), 1e-3);
        EXPECT_EQ(buffers.code_buffer[0] != 0, x - 3.0f > 0.5f) << x;
    }
}

// A byte whose windows are brighter than 240 on average is read again with
// a threshold of 7.5 (3 x 3) or 2.8 (3 pixels).
TEST(HeaderCode, BrightBytesAreReadAgainStricter) {
    const int w = 64, h = 64;
    struct Case {
        float sx, sy;  // pixels a module
        int set;       // segmented pixels in each window
        uint8_t grey;
        uint8_t want;
    } cases[] = {
        {8, 8, 5, 200, 0xFF},                        // 5 of 9 > 4.5
        {8, 8, 5, 250, 0x00},                        // bright: 5 of 9 < 7.5
        {8, 8, 8, 250, 0xFF}, {8, 2, 2, 200, 0xFF},  // 3 x 1: 2 of 3 > 1.5
        {8, 2, 2, 250, 0x00},                        // bright: 2 of 3 < 2.8
        {2, 2, 1, 250, 0xFF},                        // single pixels never retry
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> grey(w * h, c.grey), binary(w * h, 0);
        // Module centres at integer pixels; each window's first `set`
        // pixels (row by row) segmented.
        const float H[9] = {c.sx, 0, 12, 0, c.sy, 40, 0, 0, 1};
        const int rx = c.sx >= 3.5f, ry = c.sy >= 3.5f;
        for (int b = 0; b < 8; ++b) {
            const int px = 12 + static_cast<int>(c.sx) * (b / 4);
            const int py = 40 - static_cast<int>(c.sy) * (b % 4);
            int placed = 0;
            for (int v = -ry; v <= ry; ++v)
                for (int u = -rx; u <= rx; ++u)
                    if (placed < c.set) {
                        binary[(py + v) * w + px + u] = 1;
                        placed++;
                    }
        }
        CodeBuffers buffers;
        std::memset(&buffers, 0, sizeof buffers);
        CodeSampling s;
        CalculateCodeSamplingParameters({0, 0}, H, 1.0f, &s.rx, &s.ry, &s.threshold);
        int32_t retried = -1, erased = -1;
        ASSERT_EQ(ReadByte(&buffers, 0, {0, 0}, 0, 1.0f, H, s, {grey.data(), binary.data(), w, h},
                           &retried, &erased),
                  0);
        EXPECT_EQ(buffers.code_buffer[0], c.want) << c.sx << " " << c.sy << " " << int(c.grey);
        EXPECT_EQ(retried, c.grey > 240);  // single pixels retry unchanged
        EXPECT_EQ(erased, 0);
    }
}

// A header partly outside the image cannot be read at this length.
TEST(HeaderCode, HeaderLeavingTheImage) {
    std::mt19937 rng(5);
    HeaderSpec spec;
    spec.n = 8;
    const std::vector<uint8_t> bytes = HeaderBytes(spec, rng);
    float H[9];
    Similarity(8, 4.0f, 0.0f, 60, 30, H);  // 200 px long, centred at x = 60
    const Frame f = RenderHeader(bytes, 8, H, 160, 60);
    EXPECT_EQ(ReadThrough(f, 8, H).rc, MORVA_READ_FAILURE);
    Similarity(8, 4.0f, 0.0f, 110, 30, H);
    const Frame g = RenderHeader(bytes, 8, H, 220, 60);
    EXPECT_EQ(ReadThrough(g, 8, H).rc, MORVA_OK);
}

// The block layout for markers: a last part of at most half a row is read
// turned. Two bytes of four a row (as marker format 4) from (16.25, 71.25):
// the reader moves one module across (-y), runs the bits along +x and the
// second column one module down, and steps four modules a byte.
TEST(HeaderCode, MarkerBlockWithATurnedHalfRow) {
    const int w = 240, h = 300;
    const float px = 4.0f, s = 5.0f;  // pixels a marker unit, units a module
    std::vector<uint8_t> grey(w * h, 100), binary(w * h, 0);
    const uint8_t want[2] = {0xA5, 0x3C};
    const float x0[2] = {16.25f, 36.25f};
    const float rows[2] = {66.25f, 71.25f};
    for (int k = 0; k < 2; ++k)
        for (int b = 0; b < 8; ++b)
            if ((want[k] >> (7 - b)) & 1) {
                const int ix = static_cast<int>(std::lround((x0[k] + s * (b % 4)) * px));
                const int iy = static_cast<int>(std::lround(rows[b / 4] * px));
                for (int v = -2; v <= 2; ++v)
                    for (int u = -2; u <= 2; ++u) binary[(iy + v) * w + ix + u] = 1;
            }
    const float H[9] = {px, 0, 0, 0, px, 0, 0, 0, 1};
    CodeBuffers buffers;
    std::memset(&buffers, 0, sizeof buffers);
    int32_t erasures = 0;
    ASSERT_EQ(ReadBlock(&buffers, 0, 2, 4, {16.25f, 71.25f}, 0, s, H,
                        {grey.data(), binary.data(), w, h}, &erasures),
              MORVA_OK);
    EXPECT_EQ(buffers.code_buffer[0], want[0]);
    EXPECT_EQ(buffers.code_buffer[1], want[1]);
    EXPECT_EQ(erasures, 0);
    // Bytes that would leave the buffers are refused.
    EXPECT_EQ(ReadBlock(&buffers, 150, 11, 4, {16.25f, 71.25f}, 0, s, H,
                        {grey.data(), binary.data(), w, h}, &erasures),
              MORVA_INVALID_ARGUMENT);
}

TEST(HeaderCode, MarkerCodeLengths) {
    CreateMarkerFormats();
    const int data[5] = {6, 6, 4, 6, 2}, all[5] = {24, 16, 10, 16, 8};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(GetMarkerCodeLength(i, 0), data[i]);
        EXPECT_EQ(GetMarkerCodeLength(i, 1), all[i]);
    }
    EXPECT_EQ(GetMarkerCodeLength(5, 1), 0);
    EXPECT_EQ(GetMarkerCodeLength(-1, 1), 0);
}

// The single-block reader on a rendered header's data block.
TEST(HeaderCode, SingleBlockReader) {
    std::mt19937 rng(11);
    HeaderSpec spec;
    spec.n = 8;
    spec.fletcher = true;
    const std::vector<uint8_t> bytes = HeaderBytes(spec, rng);
    float H[9];
    Similarity(8, 5.0f, 0.1f, 130, 60, H);
    const Frame f = RenderHeader(bytes, 8, H, 260, 120);
    CodeBuffers buffers;
    int32_t kind = CODE_CHECK_FLETCHER, errors = -1, residual = -1;
    // The data block alone, without parity.
    EXPECT_EQ(ReadCode(&buffers, f.Images(), kStartA, 1.0f, H, 8, &kind, 0, &errors, &residual),
              MORVA_OK);
    EXPECT_EQ(residual, 0);
    EXPECT_EQ(std::memcmp(buffers.verified, bytes.data(), 8), 0);
    kind = 3;
    EXPECT_EQ(ReadCode(&buffers, f.Images(), kStartA, 1.0f, H, 8, &kind, 0, &errors, &residual),
              MORVA_BAD_CODE_DATA);
    kind = 1;
    EXPECT_EQ(ReadCode(&buffers, f.Images(), kStartA, 1.0f, H, 161, &kind, 0, &errors, &residual),
              MORVA_BAD_CODE_DATA);
}
