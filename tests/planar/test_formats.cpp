// Panel formats and the format cache: the two text readers against strtoul
// and a serialiser of our own, every standard-format code through the
// decoder and the encoder, the standard dot pattern on the built-in sets,
// and the cache's ranges, order and limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "planar/format_cache.h"
#include "planar/formats.h"
#include "toolkit/base/error.h"

using namespace orbel;

namespace {

// --- A serialiser of our own: the record as little-endian hex text. ---

void PutByte(std::string& s, uint8_t b) {
    // Room for two digits and the terminator. %02X keeps the leading zero and writes upper case,
    // so 0x0A becomes "0A" and a byte takes up two characters whatever its value.
    char t[3];
    std::snprintf(t, sizeof t, "%02X", b);
    s += t;
}

// The shift takes the low byte first whatever the byte order of the machine: a count of 9 becomes
// "09000000".
void PutU32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) PutByte(s, static_cast<uint8_t>(v >> (8 * i)));
}

void PutFloat(std::string& s, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    PutU32(s, u);
}

// The number of dots written is separate from the dot_count stored in the header, so a text can
// claim more dots than it carries. The header is 16 bytes, or 32 characters, and a dot adds 16
// characters: 29 dots make 32 + 464 = 496. dots_written must stay within the dots array.
std::string Serialise(const PanelFormat& f, int32_t dots_written) {
    std::string s;
    PutByte(s, f.flags);
    for (int i = 0; i < 3; ++i) PutByte(s, f.standard_code[i]);
    PutFloat(s, f.module_size);
    PutFloat(s, f.dot_size);
    PutU32(s, static_cast<uint32_t>(f.dot_count));
    for (int32_t i = 0; i < dots_written; ++i) {
        PutFloat(s, f.dots[i].x);
        PutFloat(s, f.dots[i].y);
    }
    return s;
}

// For records whose count is true. A count of 30 or 0x20000000 would make the loop read past the
// dots array, so the tests with such counts pass the number of dots themselves.
std::string Serialise(const PanelFormat& f) {
    return Serialise(f, f.dot_count);
}

// The record is zeroed first, so unused dots and the flags have known bytes and two records can be
// compared with memcmp. The dots are (0, 0), (1.5, -2), (3, -4) and so on, which tells each one
// from its neighbours. count must not exceed the array.
PanelFormat Explicit(float module, float dot, int32_t count) {
    PanelFormat f;
    std::memset(&f, 0, sizeof f);
    f.module_size = module;
    f.dot_size = dot;
    f.dot_count = count;
    for (int32_t i = 0; i < count; ++i) f.dots[i] = {1.5f * i, -2.0f * i};
    return f;
}

// Builds the shortest complete standard text: the flag byte, the code with its low byte first, and
// a zero byte, eight characters in all. For 0x2000 the bytes after the flag are 00 20 00.
std::string StandardText(uint16_t code) {
    std::string s;
    PutByte(s, PANEL_FORMAT_STANDARD);
    PutByte(s, static_cast<uint8_t>(code & 0xFF));
    PutByte(s, static_cast<uint8_t>(code >> 8));
    PutByte(s, 0);
    return s;
}

// Fills an output record with a recognisable pattern before a call, so that a single byte written
// by the callee shows up in SameBytes.
PanelFormat Filled(uint8_t value) {
    PanelFormat f;
    std::memset(&f, value, sizeof f);
    return f;
}

// Compares representation, not value: unused dots count too, 0.0 differs from -0.0, and a NaN
// equals the same NaN. Both records therefore need every byte set before they are compared.
bool SameBytes(const PanelFormat& a, const PanelFormat& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// --- Format text ---------------------------------------------------------

struct FormatTextCase {
    const char* name;
    std::string text;
    int32_t result;
};

TEST(FormatText, TableOfTexts) {
    const PanelFormat nine = Explicit(5.0f, 10.0f, 9);
    const PanelFormat full = Explicit(2.5f, 5.0f, 29);
    PanelFormat thirty = Explicit(2.5f, 5.0f, 29);
    // The record array has no room for a 30th dot, so only the count is raised and the text is
    // written with 29 dots. It is 496 characters long, one dot short of what its header claims.
    thirty.dot_count = 30;
    // dot_count 0x20000000: 16 + 8 x count wraps to 16 in 32 bits, which the
    // 16 bytes of the text would match.
    PanelFormat wrap = Explicit(5.0f, 10.0f, 0);
    wrap.dot_count = 0x20000000;
    PanelFormat negative = Explicit(5.0f, 10.0f, 0);
    negative.dot_count = -2;

    std::string nine_text = Serialise(nine);
    std::string full_text = Serialise(full);
    std::string bad_pair = nine_text;
    // Characters 8 to 15 hold module_size, "0000A040" for 5.0f. This edit turns its second pair
    // into "G0"; the prefix case below turns the first pair into "0x", which strtoul would not
    // consume as two characters.
    bad_pair[10] = 'G';
    std::string prefix = nine_text;
    prefix[8] = '0';
    prefix[9] = 'x';
    std::string mixed_case = nine_text;
    for (char& c : mixed_case) c = static_cast<char>(std::tolower(c));

    // Nine dots need 16 + 9 x 8 = 88 bytes, or 176 characters, and a text for another number of
    // dots is a bad record. The 497-character text has an odd length yet is accepted, so the cut
    // to 496 has to come before the test for odd length. The last two rows replace the flag byte
    // "00" with " 0" and "+0", which strtoul also reads as zero.
    const FormatTextCase cases[] = {
        {"nine dots", nine_text, 0},
        {"lower case", mixed_case, 0},
        {"odd length", nine_text.substr(0, nine_text.size() - 1), PANEL_TEXT_ODD_LENGTH},
        {"non-hex pair", bad_pair, PANEL_TEXT_NOT_HEX},
        {"0x prefix pair", prefix, PANEL_TEXT_NOT_HEX},
        {"one dot short", nine_text.substr(0, nine_text.size() - 16), PANEL_TEXT_BAD_RECORD},
        {"one dot too many", nine_text + std::string(16, '0'), PANEL_TEXT_BAD_RECORD},
        {"496 characters, 29 dots", full_text, 0},
        {"497 characters read as 496", full_text + "7", 0},
        {"empty", "", PANEL_TEXT_BAD_RECORD},
        {"header only, no dots", Serialise(Explicit(1.0f, 2.0f, 0)), 0},
        {"a 30th dot", Serialise(thirty, 29), PANEL_TEXT_BAD_RECORD},
        {"count that wraps", Serialise(wrap, 0), PANEL_TEXT_BAD_RECORD},
        {"negative count", Serialise(negative, 0), PANEL_TEXT_BAD_RECORD},
        {"standard, 6 characters", StandardText(0x2000).substr(0, 6), PANEL_TEXT_BAD_RECORD},
        {"standard, 8 characters", StandardText(0x2000), 0},
        {"standard, 2 characters", "01", PANEL_TEXT_BAD_RECORD},
        {"blank before a digit", std::string(" 0") + nine_text.substr(2), 0},
        {"sign before a digit", std::string("+0") + nine_text.substr(2), 0},
    };
    for (const auto& c : cases) {
        // A failed read must leave the caller's record untouched, so the pattern has to survive in
        // full. On success only the return code is checked here; the contents are compared in
        // RandomFormatsRoundTrip.
        PanelFormat out = Filled(0xA5);
        EXPECT_EQ(FormatString2PanelFormat(c.text.c_str(), &out), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_TRUE(SameBytes(out, Filled(0xA5))) << c.name << ": output changed";
        }
    }
}

// Each row spoils one value of an otherwise good record. The last row shows that magnitude alone
// is no reason to refuse: 1e-30 and 1e30 are finite and positive, and a dot coordinate may be
// negative.
TEST(FormatText, SizesAndDotsMustBeFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float module, dot, dot_x;
        int32_t result;
    } cases[] = {
        {5.0f, 10.0f, 1.0f, 0},
        {0.0f, 10.0f, 1.0f, PANEL_TEXT_BAD_RECORD},
        {-5.0f, 10.0f, 1.0f, PANEL_TEXT_BAD_RECORD},
        {nan, 10.0f, 1.0f, PANEL_TEXT_BAD_RECORD},
        {inf, 10.0f, 1.0f, PANEL_TEXT_BAD_RECORD},
        {5.0f, 0.0f, 1.0f, PANEL_TEXT_BAD_RECORD},
        {5.0f, nan, 1.0f, PANEL_TEXT_BAD_RECORD},
        {5.0f, -inf, 1.0f, PANEL_TEXT_BAD_RECORD},
        {5.0f, 10.0f, nan, PANEL_TEXT_BAD_RECORD},
        {5.0f, 10.0f, inf, PANEL_TEXT_BAD_RECORD},
        {1e-30f, 1e30f, -1e30f, 0},
    };
    for (const auto& c : cases) {
        PanelFormat f = Explicit(c.module, c.dot, 3);
        // The changed dot is the last of the three, so a reader that checked only the first dots
        // would fail the NaN and infinity rows.
        f.dots[2].x = c.dot_x;
        PanelFormat out = Filled(0x5A);
        EXPECT_EQ(FormatString2PanelFormat(Serialise(f).c_str(), &out), c.result)
            << c.module << " " << c.dot << " " << c.dot_x;
    }
}

// The seed is fixed, so a failure comes back on the next run. The record is zeroed before it is
// filled because the comparison covers the dots beyond dot_count as well, and the reader has to
// leave those at zero.
TEST(FormatText, RandomFormatsRoundTrip) {
    std::mt19937 rng(20261228);
    std::uniform_real_distribution<float> size(0.01f, 500.0f);
    std::uniform_real_distribution<float> coord(-1000.0f, 1000.0f);
    for (int trial = 0; trial < 2000; ++trial) {
        PanelFormat f;
        std::memset(&f, 0, sizeof f);
        f.flags = static_cast<uint8_t>(rng() & 0xFE);  // other bits have no meaning but stay
        for (auto& b : f.standard_code) b = static_cast<uint8_t>(rng());
        f.module_size = size(rng);
        f.dot_size = size(rng);
        // The + 1 makes the full count reachable, so the range runs from no dots up to
        // PANEL_MAX_DOTS inclusive.
        f.dot_count = static_cast<int32_t>(rng() % (PANEL_MAX_DOTS + 1));
        for (int32_t i = 0; i < f.dot_count; ++i) f.dots[i] = {coord(rng), coord(rng)};
        std::string text = Serialise(f);
        if (trial % 2) {
            for (char& c : text) c = static_cast<char>(std::tolower(c));
        }
        PanelFormat out = Filled(0xEE);
        ASSERT_EQ(FormatString2PanelFormat(text.c_str(), &out), 0) << text;
        EXPECT_TRUE(SameBytes(out, f)) << text;
    }
}

// A pair is taken exactly as strtoul reads the two characters on their own.
TEST(FormatText, EveryCharacterPairAgreesWithStrtoul) {
    // Both loops start at 1 because a zero character would end the string and turn the pair into a
    // shorter text.
    for (int a = 1; a < 256; ++a) {
        for (int b = 1; b < 256; ++b) {
            const char text[3] = {static_cast<char>(a), static_cast<char>(b), 0};
            char* end = nullptr;
            const unsigned long v = std::strtoul(text, &end, 16);
            // A pair counts only when strtoul consumed both characters. "4 " stops after one and
            // is refused, " 4" is accepted as 4, and "-1" is accepted as the largest unsigned
            // long, whose low byte is FF.
            const bool accepted = end == text + 2;
            uint8_t code[PANEL_CODE_MAX_BYTES];
            // The fill of 0x77 and the length of -5 are values that a successful one-byte read
            // replaces. A refused pair must leave both in place, while an accepted one must also
            // zero the byte after the code.
            std::memset(code, 0x77, sizeof code);
            int32_t length = -5;
            const int32_t rc = PayloadString2CodeString(text, code, &length);
            if (accepted) {
                ASSERT_EQ(rc, 0) << a << " " << b;
                ASSERT_EQ(length, 1);
                ASSERT_EQ(code[0], static_cast<uint8_t>(v & 0xFF)) << a << " " << b;
                ASSERT_EQ(code[1], 0);
            } else {
                ASSERT_EQ(rc, PANEL_TEXT_NOT_HEX) << a << " " << b;
                ASSERT_EQ(length, -5);
                ASSERT_EQ(code[0], 0x77);
            }
        }
    }
}

// One pointer is null in each call and the others are valid, so every argument is tested on its
// own. The outputs need no initial value because nothing reads them afterwards.
TEST(FormatText, NullArguments) {
    PanelFormat f;
    EXPECT_EQ(FormatString2PanelFormat(nullptr, &f), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(FormatString2PanelFormat("00", nullptr), MORVA_INVALID_ARGUMENT);
    uint8_t code[PANEL_CODE_MAX_BYTES];
    int32_t length;
    EXPECT_EQ(PayloadString2CodeString(nullptr, code, &length), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(PayloadString2CodeString("00", nullptr, &length), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(PayloadString2CodeString("00", code, nullptr), MORVA_INVALID_ARGUMENT);
}

// --- Code text -----------------------------------------------------------

TEST(CodeText, TableOfTexts) {
    // 128 characters are 64 bytes, the longest code. Adding one "B" makes the length odd, but the
    // text is still accepted, as the cut to 128 characters comes before the odd-length test.
    const std::string max(128, 'A');
    struct Case {
        std::string text;
        int32_t result;
        int32_t length;
    } cases[] = {
        {"", 0, 0},
        {"00F1", 0, 2},
        {"0101ca71B0", 0, 5},
        {"0", PANEL_TEXT_ODD_LENGTH, -1},
        {"00F", PANEL_TEXT_ODD_LENGTH, -1},
        {"00FG", PANEL_TEXT_NOT_HEX, -1},
        {"0x01", PANEL_TEXT_NOT_HEX, -1},
        {max, 0, 64},
        {max + "B", 0, 64},  // read as its first 128 characters
        {max + "BB", 0, 64},
    };
    for (const auto& c : cases) {
        uint8_t code[PANEL_CODE_MAX_BYTES];
        std::memset(code, 0x33, sizeof code);
        // The length -1 is expected back in the failing rows: a refused text changes neither the
        // length nor the code bytes. After a success the bytes beyond the length are zero, so
        // "00F1" leaves bytes 2 to 63 cleared.
        int32_t length = -1;
        EXPECT_EQ(PayloadString2CodeString(c.text.c_str(), code, &length), c.result) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
        if (c.result == 0) {
            for (int32_t i = c.length; i < PANEL_CODE_MAX_BYTES; ++i) ASSERT_EQ(code[i], 0);
        } else {
            EXPECT_EQ(code[0], 0x33) << c.text;
        }
    }
    // The table checks only lengths and padding. This part checks the values and that the bytes
    // keep the order of the text.
    uint8_t code[PANEL_CODE_MAX_BYTES];
    int32_t length = 0;
    ASSERT_EQ(PayloadString2CodeString("0101CA71B0", code, &length), 0);
    const uint8_t want[] = {0x01, 0x01, 0xCA, 0x71, 0xB0};
    EXPECT_EQ(std::memcmp(code, want, sizeof want), 0);
}

// --- Standard formats ----------------------------------------------------

TEST(StandardFormat, ExamplesDecode) {
    // Width and height are whole steps of the module size, 34 + 4x and 16 + 4y modules. For 0x34A5
    // the module is 5, so 270 / 5 = 54 = 34 + 4 x 5 and 180 / 5 = 36 = 16 + 4 x 5. 0x2000 has both
    // steps at zero: 34 x 2.5 = 85 and 16 x 2.5 = 40.
    struct Case {
        uint16_t code;
        float module, width, height;
    } cases[] = {
        {0x2000, 2.5f, 85.0f, 40.0f},
        {0x0000, 0.25f, 8.5f, 4.0f},
        {0xFFFF, 510.0f, 80580.0f, 71400.0f},
        {0x34A5, 5.0f, 270.0f, 180.0f},
    };
    for (const auto& c : cases) {
        float m = 0, w = 0, h = 0;
        GetStandardFormatFromCode(static_cast<uint8_t>(c.code >> 8),
                                  static_cast<uint8_t>(c.code & 0xFF), &m, &w, &h);
        EXPECT_EQ(m, c.module) << std::hex << c.code;
        EXPECT_EQ(w, c.width) << std::hex << c.code;
        EXPECT_EQ(h, c.height) << std::hex << c.code;
    }
}

// The module sizes of each exponent, as the format's range table lists them.
TEST(StandardFormat, ModuleSizeRanges) {
    const float lo[8] = {0.25f, 2.5f, 7, 16, 34, 70, 142, 286};
    const float hi[8] = {2.0f, 6.0f, 14, 30, 62, 126, 254, 510};
    for (int e = 0; e < 8; ++e) {
        float first = 0, last = 0;
        // The exponent sits in the top three bits of the high byte and the mantissa in the three
        // below, so e << 5 gives the smallest module of the exponent and the added 7 << 2 the
        // largest. The null pointers also show that a caller may leave out the sizes it does not
        // want.
        GetStandardFormatFromCode(static_cast<uint8_t>(e << 5), 0, &first, nullptr, nullptr);
        GetStandardFormatFromCode(static_cast<uint8_t>(e << 5 | 7 << 2), 0, &last, nullptr,
                                  nullptr);
        EXPECT_EQ(first, lo[e]) << e;
        EXPECT_EQ(last, hi[e]) << e;
    }
}

TEST(StandardFormat, EveryCodeEncodesBack) {
    for (int v = 0; v < 65536; ++v) {
        const uint8_t a = static_cast<uint8_t>(v >> 8), b = static_cast<uint8_t>(v & 0xFF);
        float m, w, h;
        GetStandardFormatFromCode(a, b, &m, &w, &h);
        // The encoder writes the rounded sizes back through its pointers, so it gets copies. The
        // originals stay available to prove that a size which is already representable is not
        // moved.
        float m2 = m, w2 = w, h2 = h;
        uint8_t a2 = 0, b2 = 0;
        SetStandardFormat(&m2, &w2, &h2, &a2, &b2);
        ASSERT_EQ(a2 << 8 | b2, v);
        ASSERT_EQ(m2, m);
        ASSERT_EQ(w2, w);
        ASSERT_EQ(h2, h);
    }
}

TEST(StandardFormat, EncoderRoundsToRepresentable) {
    // Width and height round up, not to the nearest step. 251 / 5 = 50.2 modules goes to 54, or
    // 270, although 250 is closer; 164 / 5 = 32.8 goes to 36, or 180. The result is the code
    // 0x34A5 of the decoding examples.
    float m = 5, w = 251, h = 164;
    uint8_t a = 0, b = 0;
    SetStandardFormat(&m, &w, &h, &a, &b);
    EXPECT_EQ(m, 5.0f);
    EXPECT_EQ(w, 270.0f);
    EXPECT_EQ(h, 180.0f);
    EXPECT_EQ(a, 0x34);
    EXPECT_EQ(b, 0xA5);

    // 0.1 lies below the smallest module size, so it is raised to 0.25, which is exponent 0 and
    // mantissa 0.
    m = 0.1f, w = 1, h = 1;
    SetStandardFormat(&m, &w, &h, &a, &b);
    EXPECT_EQ(m, 0.25f);
    EXPECT_EQ(a >> 5, 0);
    EXPECT_EQ((a >> 2) & 7, 0);

    // Bad wishes clamp instead of leaving the code's range.
    m = std::numeric_limits<float>::quiet_NaN();
    w = std::numeric_limits<float>::infinity();
    h = -std::numeric_limits<float>::infinity();
    SetStandardFormat(&m, &w, &h, &a, &b);
    // NaN ends at the smallest module size. With that module, an infinite width becomes the
    // largest step, 158 x 0.25 = 39.5, and a negative infinite height the smallest, 16 x 0.25 = 4.
    EXPECT_EQ(m, 0.25f);
    EXPECT_EQ(w, 0.25f * (4 * 31 + 34));
    EXPECT_EQ(h, 0.25f * 16);
}

// A standard text yields the decoded layout, whatever followed byte 3.
TEST(StandardFormat, TextGivesTheFullLayout) {
    PanelFormat out;
    ASSERT_EQ(FormatString2PanelFormat(StandardText(0x2000).c_str(), &out), 0);
    EXPECT_EQ(out.flags & PANEL_FORMAT_STANDARD, PANEL_FORMAT_STANDARD);
    EXPECT_EQ(out.standard_code[0], 0x00);
    EXPECT_EQ(out.standard_code[1], 0x20);
    EXPECT_EQ(out.module_size, 2.5f);
    EXPECT_EQ(out.dot_size, 5.0f);
    ASSERT_EQ(out.dot_count, 3);
    // The layout is 85 by 40 with a module of 2.5, and 20 modules are 50. 40 / 50 is below 1, so
    // there are no side pairs; 85 / 50 = 1.7 gives one inner dot between the two bottom corners. y
    // runs negative downwards from the top.
    const Morva_Point2f want[3] = {{-42.5f, -40}, {42.5f, -40}, {0, -40}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.dots[i].x, want[i].x);
        EXPECT_EQ(out.dots[i].y, want[i].y);
    }
    // Bytes after the code are overwritten, not kept.
    PanelFormat junk = Explicit(99.0f, 98.0f, 29);
    junk.flags = PANEL_FORMAT_STANDARD;
    junk.standard_code[0] = 0x00;
    junk.standard_code[1] = 0x20;
    // Neither output record is initialised, so the byte comparison holds only if the reader sets
    // the whole record, including the unused dots. The 29 dots and the sizes in the long text must
    // leave no trace.
    PanelFormat out2;
    ASSERT_EQ(FormatString2PanelFormat(Serialise(junk).c_str(), &out2), 0);
    EXPECT_TRUE(SameBytes(out, out2));
}

// --- Standard dot pattern ------------------------------------------------

TEST(DotPattern, RefusesBadSizes) {
    PanelFormat f = Explicit(0.0f, 1.0f, 0);
    // The count starts at 7 so that the reset to 0 is visible: a refusal also empties the pattern.
    f.dot_count = 7;
    EXPECT_EQ(CreateDefaultDotPattern(&f, 100, 100), -1);
    EXPECT_EQ(f.dot_count, 0);
    f = Explicit(1.0f, -1.0f, 0);
    EXPECT_EQ(CreateDefaultDotPattern(&f, 100, 100), -1);
    f = Explicit(std::numeric_limits<float>::quiet_NaN(), 1.0f, 0);
    EXPECT_EQ(CreateDefaultDotPattern(&f, 100, 100), -1);
    f = Explicit(1.0f, 2.0f, 0);
    EXPECT_EQ(CreateDefaultDotPattern(&f, std::numeric_limits<float>::infinity(), 100), -1);
    EXPECT_EQ(CreateDefaultDotPattern(nullptr, 100, 100), -1);
}

// Over every standard code: pairs mirror each other, side dots descend
// strictly inside the height, the bottom row is evenly spaced, and the counts
// follow the size steps.
TEST(DotPattern, EveryStandardCodeGivesAWellFormedPattern) {
    // The step of 7 keeps the test short. Being odd, it still brings up every value of the low
    // byte over the run.
    for (int v = 0; v < 65536; v += 7) {
        PanelFormat f;
        std::memset(&f, 0, sizeof f);
        float w, h;
        GetStandardFormatFromCode(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v),
                                  &f.module_size, &w, &h);
        f.dot_size = 2 * f.module_size;
        const int32_t n = CreateDefaultDotPattern(&f, w, h);
        ASSERT_EQ(n, f.dot_count);
        const double fs = h / (20.0 * f.module_size), gs = w / (20.0 * f.module_size);
        // Sizes are counted in units of 20 modules. A height of exactly 2 units still gives one
        // pair, while a width of 2 gives two inner dots, hence the extra case here. Both counts
        // stop at 6: a height of 140 modules is 7 units and gives 6 pairs, so a pattern has at
        // most 12 + 2 + 6 = 20 dots.
        const int pairs = fs < 1 ? 0 : fs <= 2 ? 1 : std::min(6, static_cast<int>(fs));
        const int inner = gs < 1 ? 0 : std::min(6, static_cast<int>(gs));
        ASSERT_EQ(n, 2 * pairs + 2 + inner) << std::hex << v;
        ASSERT_LE(n, 20);
        float prev_t = 0;
        for (int i = 0; i < pairs; ++i) {
            // The dots come in a fixed order: left and right of each pair from the top down, then
            // the two bottom corners, then the inner bottom dots from left to right. The indices
            // below rely on it.
            const Morva_Point2f l = f.dots[2 * i], r = f.dots[2 * i + 1];
            ASSERT_EQ(l.x, -w / 2);
            ASSERT_EQ(r.x, w / 2);
            ASSERT_EQ(l.y, r.y);
            ASSERT_LT(-l.y, h);
            ASSERT_GT(-l.y, prev_t);
            prev_t = -l.y;
        }
        ASSERT_EQ(f.dots[2 * pairs].x, -w / 2);
        ASSERT_EQ(f.dots[2 * pairs + 1].x, w / 2);
        for (int i = 0; i < inner; ++i) {
            const Morva_Point2f d = f.dots[2 * pairs + 2 + i];
            ASSERT_EQ(d.y, -h);
            ASSERT_NEAR(d.x, -w / 2 + w * (i + 1) / (inner + 1.0), 1e-3 * w);
        }
    }
}

// The side heights of k pairs: 10 modules, then each a share of what is
// left (0.5^(1/2^i) of an equal split), the last halfway to the bottom.
TEST(DotPattern, SideHeightsOfSixPairs) {
    PanelFormat f = Explicit(1.0f, 2.0f, 0);
    const float h = 200.0f;  // f = 10: six pairs
    // A width of 10 modules is half a unit, so the bottom row has no inner dots and the total is
    // six pairs plus two corners.
    ASSERT_EQ(CreateDefaultDotPattern(&f, 10.0f, h), 12 + 2);
    double t[6];
    t[0] = 10;
    // The divisor is the number of gaps still to share out. For i = 1 the share is 0.7071 x 190 /
    // 6 = 22.39, which puts the second pair at 32.39. The sixth pair does not follow this formula
    // and is set after the loop.
    for (int i = 1; i < 5; ++i) {
        t[i] = t[i - 1] + std::pow(0.5, 1.0 / std::pow(2.0, i)) * (h - t[i - 1]) / (7 - i);
    }
    t[5] = t[4] + (h - t[4]) / 2;
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(-f.dots[2 * i].y, t[i], 1e-3) << i;
}

// --- The cache -----------------------------------------------------------

class FormatCacheTest : public ::testing::Test {
  protected:
    // The cache functions take no handle, so all tests share one cache. Clearing it on both sides
    // keeps entries from leaking into or out of a test; the counts and the -1 for an empty cache
    // depend on that.
    void SetUp() override { Brenn_ClearFormatCache(); }
    void TearDown() override { Brenn_ClearFormatCache(); }

    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. If the text is refused, the length stays 0 and the vector is empty.
    static std::vector<uint8_t> Code(const char* hex) {
        uint8_t code[PANEL_CODE_MAX_BYTES];
        int32_t length = 0;
        EXPECT_EQ(PayloadString2CodeString(hex, code, &length), 0);
        return std::vector<uint8_t>(code, code + length);
    }
    // Both ends go in with a single length, so they must be equally long. The module size serves
    // as the tag by which Find tells which set answered.
    static int32_t Add(const char* low, const char* high, float module) {
        const auto l = Code(low), h = Code(high);
        EXPECT_EQ(l.size(), h.size());
        PanelFormat f = Explicit(module, 2 * module, 2);
        return Brenn_AddFormatToCache(&f, l.data(), h.data(), static_cast<uint8_t>(l.size()));
    }
    // The module size of the format found, 0 for none.
    static float Find(const char* hex) {
        // No match and a refused call both come back as 0, so sets added for Find need a module
        // size other than 0. Remove passes the raw result on and can tell the two apart.
        const auto c = Code(hex);
        PanelFormat out = Explicit(0, 0, 0);
        if (FindFormat(c.data(), static_cast<uint8_t>(c.size()), &out) != 1) return 0;
        return out.module_size;
    }
    static int32_t Remove(const char* hex) {
        const auto c = Code(hex);
        return Brenn_RemoveFormatFromCache(c.data(), static_cast<uint8_t>(c.size()));
    }
};

TEST_F(FormatCacheTest, RangesHoldBothEndsAndOnlyTheirLength) {
    ASSERT_EQ(Add("01010010", "010100FF", 3), 1);
    ASSERT_EQ(Add("00F1", "00F1", 4), 1);
    // The misses lie one step outside the range, or inside it by value but with another length:
    // "010100" is a prefix of the low end, and "0000F1" is the number 00F1 with one more byte.
    struct Case {
        const char* code;
        float module;
    } cases[] = {
        {"01010010", 3}, {"010100FF", 3}, {"01010080", 3},   {"0101000F", 0},
        {"01010100", 0}, {"010100", 0},   {"0101001000", 0}, {"00F1", 4},
        {"0000F1", 0},   {"00F0", 0},     {"00F2", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Find(c.code), c.module) << c.code;
}

TEST_F(FormatCacheTest, BytesCompareUnsignedBigEndian) {
    // With signed bytes 0x81 would sort below 0x7F and the range would hold nothing. "80FF" is
    // inside although its last byte is above that of the high end, because the first byte that
    // differs decides.
    ASSERT_EQ(Add("7F00", "8100", 1), 1);
    EXPECT_EQ(Find("80FF"), 1);
    EXPECT_EQ(Find("7EFF"), 0);
    EXPECT_EQ(Find("8101"), 0);
}

TEST_F(FormatCacheTest, FirstAddedWinsAndRemovalTakesEveryHolder) {
    ASSERT_EQ(Add("000100", "000200", 1), 1);
    ASSERT_EQ(Add("000180", "000300", 2), 1);
    ASSERT_EQ(Add("000150", "000150", 3), 1);
    // The first and the third set both hold 000150 and the earlier one answers, even though the
    // third is the narrower range. After the removal below only the third is left, and the same
    // look-up finds it.
    EXPECT_EQ(Find("000150"), 1);
    EXPECT_EQ(Find("000250"), 2);
    EXPECT_EQ(Remove("000190"), 2);  // the first two hold it, the third does not
    EXPECT_EQ(Find("000150"), 3);
    EXPECT_EQ(Find("000120"), 0);
    // 0 means that the cache has entries but none holds the code; -1 at the end means that there
    // was nothing to search.
    EXPECT_EQ(Remove("000190"), 0);
    EXPECT_EQ(Remove("000150"), 1);
    EXPECT_EQ(Remove("000150"), -1);  // empty now
}

TEST_F(FormatCacheTest, TheLookupIsACopy) {
    ASSERT_EQ(Add("0042", "0042", 7), 1);
    const auto c = Code("0042");
    PanelFormat out;
    ASSERT_EQ(FindFormat(c.data(), 2, &out), 1);
    // The set is removed before the result is read, so the values checked below can come only from
    // the caller's own record.
    EXPECT_EQ(Remove("0042"), 1);
    EXPECT_EQ(out.module_size, 7.0f);
    EXPECT_EQ(out.dot_count, 2);
}

TEST_F(FormatCacheTest, The129thAddIsRefused) {
    // The loop uses the codes 0000 to 007F with module sizes 1 to 128, which leaves 00FF free for
    // the add that must fail. Removing one set frees its place, and the same add then succeeds.
    for (int i = 0; i < FORMAT_CACHE_MAX_ENTRIES; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "00%02X", i);
        ASSERT_EQ(Add(hex, hex, 1.0f + i), 1) << i;
    }
    EXPECT_EQ(Add("00FF", "00FF", 1), -1);
    EXPECT_EQ(Find("00FF"), 0);
    EXPECT_EQ(Find("007F"), 128);
    EXPECT_EQ(Remove("0005"), 1);
    EXPECT_EQ(Add("00FF", "00FF", 9), 1);
    EXPECT_EQ(Find("00FF"), 9);
}

TEST_F(FormatCacheTest, Refusals) {
    // One byte longer than the longest code, so the calls with length 65 still name memory that
    // exists.
    const uint8_t code[PANEL_CODE_MAX_BYTES + 1] = {1, 2, 3};
    PanelFormat f = Explicit(1, 2, 0);
    EXPECT_EQ(Brenn_AddFormatToCache(&f, code, code, 0), -1);
    EXPECT_EQ(Brenn_AddFormatToCache(&f, code, code, 65), -1);
    EXPECT_EQ(Brenn_AddFormatToCache(nullptr, code, code, 3), -1);
    EXPECT_EQ(Brenn_AddFormatToCache(&f, nullptr, code, 3), -1);
    EXPECT_EQ(Brenn_AddFormatToCache(&f, code, nullptr, 3), -1);
    // A standard format is refused even by an empty cache.
    PanelFormat standard;
    ASSERT_EQ(FormatString2PanelFormat(StandardText(0x2000).c_str(), &standard), 0);
    EXPECT_EQ(Brenn_AddFormatToCache(&standard, code, code, 3), -1);
    // Records no reader could have produced.
    PanelFormat bad = Explicit(1, 2, 0);
    bad.dot_count = 30;
    EXPECT_EQ(Brenn_AddFormatToCache(&bad, code, code, 3), -1);
    bad = Explicit(std::numeric_limits<float>::quiet_NaN(), 2, 0);
    EXPECT_EQ(Brenn_AddFormatToCache(&bad, code, code, 3), -1);

    // The empty code a blank text gives is refused.
    uint8_t empty[PANEL_CODE_MAX_BYTES];
    int32_t length = -1;
    ASSERT_EQ(PayloadString2CodeString("", empty, &length), 0);
    EXPECT_EQ(Brenn_AddFormatToCache(&f, empty, empty, static_cast<uint8_t>(length)), -1);

    // The -1 also shows that none of the refused adds above stored anything.
    EXPECT_EQ(Brenn_RemoveFormatFromCache(code, 3), -1);  // empty cache
    ASSERT_EQ(Brenn_AddFormatToCache(&f, code, code, 3), 1);
    EXPECT_EQ(Brenn_RemoveFormatFromCache(code, 65), -1);
    EXPECT_EQ(Brenn_RemoveFormatFromCache(nullptr, 3), -1);
    PanelFormat out;
    EXPECT_EQ(FindFormat(code, 65, &out), -1);
    EXPECT_EQ(FindFormat(code, 3, nullptr), -1);
    EXPECT_EQ(FindFormat(nullptr, 3, &out), -1);
    // The look-up succeeds with good arguments, so the three refusals above come from their
    // arguments and not from a missing entry.
    EXPECT_EQ(FindFormat(code, 3, &out), 1);
}

TEST_F(FormatCacheTest, MatchOfOneEntry) {
    // The entry is built by hand and covers 1000 to 10FF, so the comparison is tested without the
    // cache.
    FormatCacheEntry e;
    std::memset(&e, 0, sizeof e);
    e.code_length = 2;
    e.low_code[0] = 0x10;
    e.high_code[0] = 0x10;
    e.high_code[1] = 0xFF;
    const uint8_t in[3] = {0x10, 0x80, 0};
    const uint8_t out[3] = {0x11, 0x00, 0};
    EXPECT_EQ(MatchFormatCodeRange(&e, in, 2), 1);
    EXPECT_EQ(MatchFormatCodeRange(&e, out, 2), 0);
    // Another valid length is an ordinary non-match and gives 0, while a length above the limit is
    // an error and gives -1. The array has only 3 bytes, so length 65 has to be refused before the
    // code is read.
    EXPECT_EQ(MatchFormatCodeRange(&e, in, 3), 0);
    EXPECT_EQ(MatchFormatCodeRange(&e, in, 65), -1);
    EXPECT_EQ(MatchFormatCodeRange(nullptr, in, 2), -1);
}

TEST_F(FormatCacheTest, ClearDropsEverything) {
    ASSERT_EQ(Add("0001", "00FF", 1), 1);
    Brenn_ClearFormatCache();
    EXPECT_EQ(Find("0010"), 0);
    // Remove tells an empty cache from one without a match, which Find cannot do.
    EXPECT_EQ(Remove("0010"), -1);
    Brenn_ClearFormatCache();  // twice is harmless
}

// The built-in sets, with the dot counts and extents their table lists.
TEST_F(FormatCacheTest, BuiltInSets) {
    // The rows are sample codes, not one per stored set: several may fall into the same range, as
    // the three that begin 0101DF7A show for its low, middle and high values.
    PopulateInitialFormatCache();
    struct Row {
        const char* code;
        float module, width, height;
        int32_t dots;
    } rows[] = {
        {"0101CA71B0", 5, 249, 162, 28},
        {"0101CA71B1", 4, 198, 130, 29},
        {"0075", 5, 251, 164, 6},
        {"002C8C", 5, 251, 164, 6},
        {"0101ABCD", 5, 251, 164, 6},
        {"0101DF7A0000", 5, 251, 164, 6},
        {"0101DF7A8000", 5, 251, 164, 6},
        {"0101DF7AFFFF", 5, 251, 164, 6},
        {"0101180084", 1.5f, 80, 40, 6},
        {"010184", 2, 80, 40, 6},
        {"0101180085", 1.5f, 80, 50, 6},
        {"010185", 2, 80, 50, 6},
        {"010194", 2.5f, 90, 40, 3},
        {"010195", 2.5f, 90, 50, 5},
        {"010171", 2, 70, 100, 7},
        {"0101112233445566778899AA", 3.5f, 253.4f, 166.4f, 9},
        {"0101112233445566778899AABBCCDDEE", 3, 258.2f, 171.2f, 10},
        {"0101112233445566778899AABBCCDDEEFF001122", 2.5f, 263, 176, 13},
        {"0101112233445566778899AABBCCDDEEFF00112233445566778899", 2, 267.8f, 180.8f, 16},
        {"0101112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF001122334455", 1.5f,
         272.6f, 85.6f, 12},
        {"0101DEADBEEF", 4, 266.6f, 179.6f, 9},
        {"0101DF7B01", 5, 249, 162, 6},
        {"0101DF7B02", 4.5f, 253.8f, 166.8f, 6},
        {"0101DF7B05", 4.5f, 253.8f, 166.8f, 6},
        {"0101DF7B07", 4.5f, 253.8f, 166.8f, 6},
        {"0101DF7B03", 4, 258.6f, 171.6f, 9},
        {"0101DF7B04", 3.5f, 263.4f, 176.4f, 9},
        {"0101A3DF7C6201", 5, 362, 239, 9},
        {"01016601", 3, 121.2f, 121.2f, 8},
        {"0101DF5501", 3.5f, 166.4f, 116.4f, 6},
        {"0101CAFEBABE", 4.5f, 311.8f, 186.8f, 9},
        {"00A1B2C3D4", 4.5f, 246.8f, 156.8f, 6},
        {"00F1", 5, 212, 152, 6},
    };
    for (const auto& r : rows) {
        const auto c = Code(r.code);
        PanelFormat f;
        ASSERT_EQ(FindFormat(c.data(), static_cast<uint8_t>(c.size()), &f), 1) << r.code;
        EXPECT_EQ(f.flags, 0);
        EXPECT_EQ(f.module_size, r.module) << r.code;
        EXPECT_EQ(f.dot_size, 2 * r.module) << r.code;
        ASSERT_EQ(f.dot_count, r.dots) << r.code;
        // The bounds start at the wrong extremes so that the first dot replaces them. Width is the
        // spread of x, while height is measured from y = 0 down to the lowest dot, because no dot
        // may lie on the top line itself.
        float x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
        for (int32_t i = 0; i < f.dot_count; ++i) {
            x0 = std::min(x0, f.dots[i].x);
            x1 = std::max(x1, f.dots[i].x);
            y0 = std::min(y0, f.dots[i].y);
            y1 = std::max(y1, f.dots[i].y);
        }
        EXPECT_NEAR(x1 - x0, r.width, 1e-3) << r.code;
        EXPECT_NEAR(-y0, r.height, 1e-3) << r.code;
        EXPECT_LT(y1, 0.0f) << r.code;
    }
    EXPECT_EQ(Find("0101DF7B08"), 0);
    EXPECT_EQ(Find("0101DF7B04FF"), 0);
    // Thirty sets are stored: 98 more fit, the 99th does not.
    for (int i = 0; i < FORMAT_CACHE_MAX_ENTRIES - 30; ++i) ASSERT_EQ(Add("FF", "FF", 1), 1);
    EXPECT_EQ(Add("FF", "FF", 1), -1);
    // A cache that holds anything is not populated again.
    Brenn_ClearFormatCache();
    // One unrelated entry is enough to stop the built-in sets from loading, so 00F1, found above,
    // is now missing.
    ASSERT_EQ(Add("FF", "FF", 1), 1);
    PopulateInitialFormatCache();
    EXPECT_EQ(Find("00F1"), 0);
}

// --- Marker layouts ------------------------------------------------------

TEST(MarkerFormats, BuiltInLayouts) {
    CreateMarkerFormats();
    ASSERT_EQ(marker_format_list.count, 5);
    EXPECT_EQ(marker_format_list.enabled_mask, 0xFFFFFFFFu);
    const int bytes_read[5] = {24, 16, 10, 16, 8};
    const int data[5] = {6, 6, 4, 6, 2};
    const int parity[5] = {16, 8, 4, 8, 4};
    for (int i = 0; i < 5; ++i) {
        const MarkerFormat& m = marker_format_list.formats[i];
        int total = 0;
        // The bytes read from the blocks must add up to data, checksum and parity. For the first
        // layout that is 24 = 6 + 2 + 16; checksum_type enters the sum as a number of bytes and
        // comes to 2 in all five layouts.
        for (int b = 0; b < m.block_count; ++b) total += m.blocks[b].byte_count;
        EXPECT_EQ(total, bytes_read[i]) << i;
        EXPECT_EQ(m.length_parts[0] + m.length_parts[1] + m.length_parts[2], data[i]);
        EXPECT_EQ(data[i] + m.checksum_type + m.parity_length, bytes_read[i]) << i;
        EXPECT_EQ(m.parity_length, parity[i]);
        EXPECT_EQ(m.module_size, 5.0f);
        EXPECT_EQ(m.kind, 4);
    }
}

TEST(MarkerFormats, Switching) {
    // Creating the layouts again sets every bit of the mask, and each call below then works on the
    // mask left by the one before, so their order matters.
    CreateMarkerFormats();
    // 32 is one past the last bit and changes nothing. Index 2 then clears its bit, which turns
    // the last digit F into B, and index 31 clears the top bit.
    SwitchMarkerFormats(32, 0);
    EXPECT_EQ(marker_format_list.enabled_mask, 0xFFFFFFFFu);
    SwitchMarkerFormats(2, 0);
    EXPECT_EQ(marker_format_list.enabled_mask, 0xFFFFFFFBu);
    SwitchMarkerFormats(31, 0);
    EXPECT_EQ(marker_format_list.enabled_mask, 0x7FFFFFFBu);
    // A negative index addresses the whole mask: -1 with 0 clears it, and -7 with 1 sets it in
    // full again. Between them, index 4 switches on bit 4 alone, 0x10.
    SwitchMarkerFormats(-1, 0);
    EXPECT_EQ(marker_format_list.enabled_mask, 0u);
    SwitchMarkerFormats(4, 1);
    EXPECT_EQ(marker_format_list.enabled_mask, 0x10u);
    SwitchMarkerFormats(-7, 1);
    EXPECT_EQ(marker_format_list.enabled_mask, 0xFFFFFFFFu);
}
