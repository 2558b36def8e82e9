// Debug image files: round trips through every writer and reader, OpenCV's
// reader as a peer for P5 and P6, the header forms the readers accept, and
// malformed, truncated and oversized files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/codec/image_files.h"

using namespace orbel;

namespace {

// Gives each test its own temporary directory. Names handed out by Path are recorded in made_, and
// TearDown deletes those files, so a test that creates a file any other way would leave the
// directory behind.
class ImageFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/orbel_codec_images_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Files go before the directory because rmdir removes only an empty one. Results are
        // ignored on purpose: loops register the same name repeatedly, and some registered files
        // are expected not to exist.
        for (const std::string& p : made_) std::remove(p.c_str());
        rmdir(dir_.c_str());
    }
    // Registers the name before anything is created, so the file is removed even if the test stops
    // early. The return is a copy, which stays valid when made_ grows and moves its elements.
    std::string Path(const std::string& name) {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }
    // Takes a std::string with its length, so zero bytes inside the pixels survive. Binary mode
    // keeps line ends as given. An existing file of that name is replaced, which lets loops reuse
    // one name.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string p = Path(name);
        FILE* f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    static std::string Read(const std::string& path) {
        std::string s;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return s;
        // Kept as int so that a pixel byte of 255 is not mistaken for EOF; the cast to char
        // happens after the test.
        int ch;
        while ((ch = std::fgetc(f)) != EOF) s.push_back(static_cast<char>(ch));
        std::fclose(f);
        return s;
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string dir_;
    std::vector<std::string> made_;
};

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    // Line ends and header characters inside the pixel data.
    const uint8_t awkward[] = {10, 13, '#', 'P', '5', ' ', 0, 255};
    // Small images get just the front of the list. A 1 x 1 image is the single byte 10, a newline
    // straight after the header's own newline, which a reader that skips blank space after the
    // header would swallow.
    for (size_t i = 0; i < n && i < sizeof(awkward); ++i) v[i] = awkward[i];
    return v;
}

// Outcome of one Morva_OpenImage call. The bytes are kept raw in the order the reader delivers
// them: three per pixel for colour, two per sample for 16-bit files.
struct Read8 {
    int32_t rc, w, h, flags;
    std::vector<uint8_t> data;
};

// Passing a null data pointer with capacity 0 asks the reader to allocate. The pixels are copied
// into the vector and the buffer goes back through free, so tests that use this helper own
// nothing.
Read8 OpenAllocated(const std::string& path) {
    Read8 r{};
    uint8_t* data = nullptr;
    r.rc = Morva_OpenImage(path.c_str(), &r.w, &r.h, &r.flags, &data, 0);
    if (r.rc == MORVA_OK) {
        // The first factor is widened to size_t so the whole product is computed in that type. A 4
        // x 2 colour image with 16-bit samples gives 8 * 3 * 2 = 48 bytes.
        const size_t bytes = size_t(r.w) * r.h * (r.flags & MORVA_IMAGE_COLOR ? 3 : 1) *
                             (r.flags & MORVA_IMAGE_16BIT ? 2 : 1);
        r.data.assign(data, data + bytes);
        std::free(data);
    } else {
        // A failed open must leave the pointer null, otherwise the caller could not tell whether
        // there is a buffer to free.
        EXPECT_EQ(data, nullptr);
    }
    return r;
}

struct Size {
    int w, h;
};
// Covers a single pixel, a single column, even and odd widths, and one image large enough to span
// many read blocks.
const Size kSizes[] = {{1, 1}, {4, 2}, {7, 3}, {1, 9}, {33, 17}, {640, 480}};

}  // namespace

TEST_F(ImageFiles, GreyRoundTripAndPeerReader) {
    std::mt19937 rng(21);
    for (const Size& s : kSizes) {
        const std::vector<uint8_t> img = RandomBytes(rng, size_t(s.w) * s.h);
        const std::string p = Path("grey.pgm");
        ASSERT_EQ(Morva_OutputRawImage(p.c_str(), img.data(), s.w, s.h), MORVA_OK);
        const std::string header =
            "P5\n# \n" + std::to_string(s.w) + " " + std::to_string(s.h) + "\n255\n";
        // Compares the file byte for byte, including the comment line that holds just "# ". For 4
        // x 2 the header takes 14 bytes and the file 22.
        EXPECT_EQ(Read(p), header + std::string(img.begin(), img.end()));

        const Read8 r = OpenAllocated(p);
        ASSERT_EQ(r.rc, MORVA_OK);
        EXPECT_EQ(r.w, s.w);
        EXPECT_EQ(r.h, s.h);
        EXPECT_EQ(r.flags, 0);
        EXPECT_EQ(r.data, img);

        // Into the caller's buffer of exactly the right size.
        std::vector<uint8_t> mine(img.size());
        // A non-null pointer on entry switches the reader to the caller's buffer, with the last
        // argument as its capacity. The pointer must come back unchanged, which the comparison
        // with mine.data() verifies.
        uint8_t* data = mine.data();
        int32_t w = 0, h = 0, flags = -1;
        ASSERT_EQ(Morva_OpenImage(p.c_str(), &w, &h, &flags, &data, mine.size()), MORVA_OK);
        EXPECT_EQ(data, mine.data());
        EXPECT_EQ(mine, img);

        // IMREAD_UNCHANGED keeps the stored depth and channel count, so the type check below tests
        // the file itself and not a conversion to OpenCV's default colour layout.
        const cv::Mat peer = cv::imread(p, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(peer.type(), CV_8UC1);
        ASSERT_EQ(peer.cols, s.w);
        ASSERT_EQ(peer.rows, s.h);
        EXPECT_TRUE(std::equal(img.begin(), img.end(), peer.ptr<uint8_t>()));
    }
}

TEST_F(ImageFiles, ColourRoundTripAndPeerReader) {
    std::mt19937 rng(22);
    for (const Size& s : kSizes) {
        const std::vector<uint8_t> img = RandomBytes(rng, size_t(s.w) * s.h * 3);
        const std::string p = Path("colour.ppm");
        ASSERT_EQ(Morva_OutputRawRGBImage(p.c_str(), img.data(), s.w, s.h), MORVA_OK);
        const Read8 r = OpenAllocated(p);
        ASSERT_EQ(r.rc, MORVA_OK);
        EXPECT_EQ(r.flags, MORVA_IMAGE_COLOR);
        EXPECT_EQ(r.data, img);

        cv::Mat peer = cv::imread(p, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(peer.type(), CV_8UC3);
        // OpenCV loads colour pixels as B, G, R while the file holds R, G, B, so the channels are
        // swapped before the byte comparison.
        cv::cvtColor(peer, peer, cv::COLOR_BGR2RGB);
        EXPECT_TRUE(std::equal(img.begin(), img.end(), peer.ptr<uint8_t>()));
    }
}

TEST_F(ImageFiles, Grey16RoundTripLowByteFirst) {
    std::mt19937 rng(23);
    for (const Size& s : kSizes) {
        std::vector<uint16_t> img(size_t(s.w) * s.h);
        for (auto& v : img) v = static_cast<uint16_t>(rng());
        // The two bytes differ, so a swapped order shows up, and both are line-end characters (13
        // and 10), so a reader or writer that translates text would damage them.
        img[0] = 0x0A0D;
        const std::string p = Path("grey16.pgm");
        ASSERT_EQ(Morva_OutputRaw16Image(p.c_str(), img.data(), s.w, s.h), MORVA_OK);
        const std::string file = Read(p);
        const std::string header =
            "P5\n# \n" + std::to_string(s.w) + " " + std::to_string(s.h) + "\n65535\n";
        // Checked with ASSERT before the header and the two pixel bytes are looked at, so the
        // indexing below cannot run past a short file.
        ASSERT_EQ(file.size(), header.size() + 2 * img.size());
        EXPECT_EQ(file.compare(0, header.size(), header), 0);
        EXPECT_EQ(uint8_t(file[header.size()]), 0x0D);  // low byte first
        EXPECT_EQ(uint8_t(file[header.size() + 1]), 0x0A);

        const Read8 r = OpenAllocated(p);
        ASSERT_EQ(r.rc, MORVA_OK);
        EXPECT_EQ(r.flags, MORVA_IMAGE_16BIT);
        ASSERT_EQ(r.data.size(), 2 * img.size());
        for (size_t i = 0; i < img.size(); ++i) {
            // Rebuilds each sample with the low byte first, independent of the byte order of the
            // machine that runs the test.
            ASSERT_EQ(r.data[2 * i] | (r.data[2 * i + 1] << 8), img[i]) << i;
        }
    }
}

TEST_F(ImageFiles, FloatRoundTripKeepsEveryBitPattern) {
    std::mt19937 rng(24);
    for (const Size& s : kSizes) {
        std::vector<float> img(size_t(s.w) * s.h);
        for (auto& v : img) {
            const uint32_t bits = rng();
            std::memcpy(&v, &bits, sizeof(v));  // NaNs, infinities, denormals included
        }
        // 10.0f has the bit pattern 0x41200000, which contains the byte 0x20, the space that
        // separates fields in the header.
        img[0] = 10.0f;
        const std::string p = Path("float.pfm");
        ASSERT_EQ(Morva_OutputFloatImage(p.c_str(), img.data(), s.w, s.h), MORVA_OK);
        const std::string header =
            "PF\n# This is a pseudo-PGM format containing raw float data.\n" + std::to_string(s.w) +
            " " + std::to_string(s.h) + "\n";
        // This header has no maxval line, so the pixels begin right after the size line. Just the
        // header is compared here; the pixel bytes are checked through the reader below.
        EXPECT_EQ(Read(p).compare(0, header.size(), header), 0);
        // Starts as a junk address: this reader takes no capacity, so it must overwrite the
        // pointer with its own allocation and not treat the incoming value as a buffer.
        float* data = reinterpret_cast<float*>(0x1);
        int32_t w = 0, h = 0;
        ASSERT_EQ(Morva_OpenFloatImage(p.c_str(), &w, &h, &data), MORVA_OK);
        EXPECT_EQ(w, s.w);
        EXPECT_EQ(h, s.h);
        // memcmp compares bits. With == a NaN would differ from itself, and -0 would pass for +0.
        EXPECT_EQ(std::memcmp(data, img.data(), img.size() * sizeof(float)), 0);
        std::free(data);
    }
}

// Header forms, good and bad, read by Morva_OpenImage; eight pixel bytes
// follow every header.
TEST_F(ImageFiles, HeaderForms) {
    struct Case {
        const char* header;
        int32_t rc, w, h, flags;
    };
    const std::string comment300 = "#" + std::string(300, 'x') + "\n";
    // Some rows sit on a boundary. Maxval 255 is the last 8-bit value and 256 sets the 16-bit
    // flag. 4096 x 4096 = 16777216 pixels is accepted and 4097 x 4096 refused. 4294967300 would
    // become 4 if cut to 32 bits, and 65536 x 65536 would become 0. Width and height must share a
    // line: "P5 4" followed by "2" fails although the numbers are good.
    const Case cases[] = {
        // The three equivalent forms of a 4 x 2 grey header.
        {"P5\n# comment\n4 2\n255\n", 0, 4, 2, 0},
        {"P5 4 2 255\n", 0, 4, 2, 0},
        {"P5\n4 2 255\n", 0, 4, 2, 0},
        // Blank lines and comments anywhere before the last number.
        {"\n#x\nP5\n\n# a\n4 2\n#b\n\n255\n", 0, 4, 2, 0},
        {"P5 4 2\n255\n", 0, 4, 2, 0},
        {"P5\n4 2\n1\n", 0, 4, 2, 0},
        {"P5\n2 2\n256\n", 0, 2, 2, MORVA_IMAGE_16BIT},
        {"P5\n2 2\n65535\n", 0, 2, 2, MORVA_IMAGE_16BIT},
        {"P6\n2 1\n255\n", 0, 2, 1, MORVA_IMAGE_COLOR},
        {"P5\r\n4 2\r\n255\r\n", 0, 4, 2, 0},
        // Bad maxval, magic or numbers.
        {"P5\n4 2\n0\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4 2\n70000\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4 2\n-1\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4 2\nabc\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P3\n4 2\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"PF\n4 2\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"p5\n4 2\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5 4\n2\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\nfour two\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        // Sizes that are not positive, overflow 32 bits or exceed the cap.
        {"P5\n0 2\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4 -2\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4294967300 1\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n99999999999999999999 1\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n2147483647 2147483647\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n65536 65536\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4097 4096\n255\n", MORVA_BAD_FILE_FORMAT, 0, 0, 0},
        {"P5\n4096 4096\n255\n", 0, 4096, 4096, 0},
    };
    for (const Case& c : cases) {
        const std::string p = Write("h.pgm", std::string(c.header) + "ABCDEFGH");
        const Read8 r = OpenAllocated(p);
        EXPECT_EQ(r.rc, c.rc) << c.header;
        // Failing rows expect zeros, the values OpenAllocated starts with. A header such as 4 2
        // with maxval 0 must therefore not leak the 4 and 2 it had already parsed.
        EXPECT_EQ(r.w, c.w) << c.header;
        EXPECT_EQ(r.h, c.h) << c.header;
        EXPECT_EQ(r.flags, c.flags) << c.header;
        // The failing rows have no pixels to index. The first byte is enough to show where the
        // header ended; the 4096 x 4096 row still succeeds although just eight pixel bytes follow.
        if (c.rc == MORVA_OK) {
            // The pixels start right after the header's last newline.
            EXPECT_EQ(r.data[0], 'A') << c.header;
        }
    }
    // A comment line longer than a header line is skipped whole.
    const Read8 r = OpenAllocated(Write("long.pgm", "P5\n" + comment300 + "4 2\n255\nABCDEFGH"));
    // The comment line is 302 characters long. If its tail were taken for a new line, the x
    // characters would be parsed as the size and the open would fail.
    EXPECT_EQ(r.rc, MORVA_OK);
    EXPECT_EQ(r.w, 4);
    EXPECT_EQ(r.data, std::vector<uint8_t>({'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));
}

TEST_F(ImageFiles, TruncatedAndUnreadableFiles) {
    // Headers that end early.
    for (const char* text : {"", "\n\n", "# only a comment\n", "P5", "P5\n", "P5\n4 2\n", "P5\n4 2",
                             "P6 4 2\n#\n", "PF\n", "P5\n# 4 2 255"}) {
        // The same file goes to all three readers. "P5\n4 2" ends inside the size line and "P5\n4
        // 2\n" lacks the maxval; "PF\n" has the float magic but no size. For the float reader the
        // other rows fail on the magic at the latest.
        const std::string p = Write("t.pgm", text);
        EXPECT_EQ(OpenAllocated(p).rc, MORVA_BAD_FILE_FORMAT) << '"' << text << '"';
        float* f = nullptr;
        // Starting at -1 makes the zeros checked below meaningful: a format failure clears the
        // sizes, whereas a refused null argument leaves them as they were, as
        // NullArgumentsAreRefused shows.
        int32_t w = -1, h = -1;
        uint8_t* rgb = nullptr;
        EXPECT_EQ(Morva_OpenFloatImage(p.c_str(), &w, &h, &f), MORVA_BAD_FILE_FORMAT) << text;
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(Morva_OpenImage_NV21(p.c_str(), &w, &h, &rgb), MORVA_BAD_FILE_FORMAT) << text;
        EXPECT_EQ(rgb, nullptr);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }

    // Pixel data that ends early fills the bytes present; an allocated
    // buffer reads 0 beyond them, a caller's buffer keeps its old bytes.
    const std::string p = Write("short.pgm", "P5\n4 2\n255\nabc");
    const Read8 r = OpenAllocated(p);
    ASSERT_EQ(r.rc, MORVA_OK);
    EXPECT_EQ(r.data, std::vector<uint8_t>({'a', 'b', 'c', 0, 0, 0, 0, 0}));
    // The fill 0xEE differs from the three file bytes and from 0, so the comparison tells apart
    // bytes that were read, bytes that were cleared and bytes that were left alone.
    std::vector<uint8_t> mine(8, 0xEE);
    uint8_t* data = mine.data();
    int32_t w, h, flags;
    ASSERT_EQ(Morva_OpenImage(p.c_str(), &w, &h, &flags, &data, mine.size()), MORVA_OK);
    EXPECT_EQ(mine, std::vector<uint8_t>({'a', 'b', 'c', 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    // Missing files report the system error.
    const std::string missing = dir_ + "/none.pgm";
    // System errors are returned as negated errno values, so they can be told apart from the
    // library's own codes such as MORVA_BAD_FILE_FORMAT.
    EXPECT_EQ(OpenAllocated(missing).rc, -ENOENT);
    float* f = nullptr;
    EXPECT_EQ(Morva_OpenFloatImage(missing.c_str(), &w, &h, &f), -ENOENT);
    uint8_t* rgb = nullptr;
    EXPECT_EQ(Morva_OpenImage_NV21(missing.c_str(), &w, &h, &rgb), -ENOENT);
}

TEST_F(ImageFiles, CallerBufferTooSmallIsRefusedUntouched) {
    struct Case {
        const char* header;
        size_t needed;
    };
    // The needed size is width * height * channels * bytes per sample. Maxval 1000 does not fit
    // one byte, so the last row needs 4 * 2 * 3 * 2 = 48.
    for (const Case& c : {Case{"P5\n4 2\n255\n", 8}, Case{"P5\n4 2\n65535\n", 16},
                          Case{"P6\n4 2\n255\n", 24}, Case{"P6\n4 2\n1000\n", 48}}) {
        // 48 pixel bytes satisfy the largest row, so a refusal can come from the capacity alone
        // and not from a short file.
        const std::string p = Write("cap.pgm", std::string(c.header) + std::string(48, 'z'));
        std::vector<uint8_t> mine(c.needed, 0xEE);
        uint8_t* data = mine.data();
        int32_t w = -1, h = -1, flags = -1;
        // One byte too few is refused before a pixel is copied, with the same code as a bad file.
        // The second call, with exactly the needed size, must succeed, which pins the limit from
        // both sides.
        EXPECT_EQ(Morva_OpenImage(p.c_str(), &w, &h, &flags, &data, c.needed - 1),
                  MORVA_BAD_FILE_FORMAT)
            << c.header;
        EXPECT_EQ(mine, std::vector<uint8_t>(c.needed, 0xEE));
        EXPECT_EQ(data, mine.data());
        EXPECT_EQ(Morva_OpenImage(p.c_str(), &w, &h, &flags, &data, c.needed), MORVA_OK);
        EXPECT_EQ(mine, std::vector<uint8_t>(c.needed, 'z'));
    }
}

TEST_F(ImageFiles, NullArgumentsAreRefused) {
    // The file is valid, so each refusal below can be caused by nothing but the null argument.
    const std::string p = Write("ok.pgm", "P5\n1 1\n255\nA");
    // The value 7 differs from what this file would yield (1, 1 and 0), so the checks after the
    // calls show that a refusal writes to none of the outputs.
    int32_t w = 7, h = 7, flags = 7;
    uint8_t* data = nullptr;
    float* f = nullptr;
    EXPECT_EQ(Morva_OpenImage(nullptr, &w, &h, &flags, &data, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenImage(p.c_str(), nullptr, &h, &flags, &data, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenImage(p.c_str(), &w, nullptr, &flags, &data, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenImage(p.c_str(), &w, &h, nullptr, &data, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenImage(p.c_str(), &w, &h, &flags, nullptr, 0), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenFloatImage(nullptr, &w, &h, &f), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenFloatImage(p.c_str(), &w, &h, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenImage_NV21(nullptr, &w, &h, &data), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenImage_NV21(p.c_str(), &w, nullptr, &data), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(Morva_OpenImage_NV21(p.c_str(), &w, &h, nullptr), MORVA_INVALID_ARGUMENT);
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 7);
    EXPECT_EQ(flags, 7);
    EXPECT_EQ(data, nullptr);

    const uint8_t px[4] = {};
    const float fp[4] = {};
    const uint16_t p16[4] = {};
    const uint32_t p32[4] = {};
    const std::string out = Path("never.pgm");
    const char* o = out.c_str();
    // The initialisers run in order before the loop starts, and the failure message gives the
    // index of the call, counted from 0. Besides null pointers and sizes that are not positive,
    // the scaled writers refuse a range unless low is below high, and the float one also requires
    // both ends to be finite. Equal ends would mean a division by zero.
    const int32_t refused[] = {
        Morva_OutputRawImage(nullptr, px, 2, 2),
        Morva_OutputRawImage(o, nullptr, 2, 2),
        Morva_OutputRawImage(o, px, 0, 2),
        Morva_OutputRawImage(o, px, 2, -1),
        Morva_OutputRaw16Image(o, nullptr, 2, 2),
        Morva_OutputRaw16Image(o, p16, -2, 2),
        Morva_OutputRawRGBImage(o, nullptr, 2, 2),
        Morva_OutputRawRGBImage(o, px, 2, 0),
        Morva_OutputFloatImage(o, nullptr, 2, 2),
        Morva_OutputFloatImage(o, fp, 0, 0),
        Morva_OutputFloatImageTo8bit(o, fp, 2, 2, 1.0f, 1.0f),
        Morva_OutputFloatImageTo8bit(o, fp, 2, 2, 2.0f, 1.0f),
        Morva_OutputFloatImageTo8bit(o, fp, 2, 2, std::nanf(""), 1.0f),
        Morva_OutputFloatImageTo8bit(o, fp, 2, 2, 0.0f, INFINITY),
        Morva_OutputFloatImageTo8bit(o, nullptr, 2, 2, 0.0f, 1.0f),
        Morva_OutputRaw32Image(o, p32, 2, 2, 5, 5),
        Morva_OutputRaw32Image(o, p32, 2, 2, 6, 5),
        Morva_OutputRaw32Image(o, nullptr, 2, 2, 0, 5),
        Morva_OutputRawCrop(o, nullptr, 2, 2, {0, 0}, {1, 1}),
    };
    for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
        EXPECT_EQ(refused[i], MORVA_INVALID_ARGUMENT) << "call " << i;
    }
    // All calls with a usable path share this one name, so its absence shows that arguments are
    // checked before the file is created.
    EXPECT_FALSE(Exists(out));
}

TEST_F(ImageFiles, FailedCreateAndFailedWrite) {
    // 65536 bytes serve as a 256 x 256 grey image, and also as the 64 x 64 image of 32-bit values,
    // which needs 16384 bytes.
    std::vector<uint8_t> img(64 * 1024, 7);
    const std::string nowhere = dir_ + "/missing/dir/x.pgm";
    EXPECT_EQ(Morva_OutputRawImage(nowhere.c_str(), img.data(), 256, 256), -ENOENT);
    EXPECT_EQ(Morva_OutputRawCrop(nowhere.c_str(), img.data(), 256, 256, {0, 0}, {1, 1}), -ENOENT);
    EXPECT_EQ(Morva_OutputRaw32Image(nowhere.c_str(), reinterpret_cast<uint32_t*>(img.data()), 64,
                                     64, 0, 9),
              -ENOENT);
    // A device that accepts the open but refuses every byte.
    if (Exists("/dev/full")) {
        EXPECT_EQ(Morva_OutputRawImage("/dev/full", img.data(), 256, 256), -ENOSPC);
        // One pixel matters as much as the large image: a buffered writer may hold so few bytes
        // until it flushes or closes the file, and the error raised then must still reach the
        // caller.
        EXPECT_EQ(Morva_OutputRawImage("/dev/full", img.data(), 1, 1), -ENOSPC);
        EXPECT_EQ(Morva_OutputFloatImage("/dev/full", reinterpret_cast<float*>(img.data()), 2, 2),
                  -ENOSPC);
    }
}

TEST_F(ImageFiles, ScaledWriters) {
    struct FloatCase {
        float low, high, v;
        uint8_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    // Values are clamped to the range, scaled to 0..255 and rounded to nearest: 11 in 10..20 gives
    // 25.5, stored as 26, and 0.5 in 0..1 gives 127.5, stored as 128. NaN becomes 0. With the
    // range -big..big the difference high - low overflows a float, so the row fails unless the
    // scaling avoids that.
    const FloatCase fcases[] = {
        {0.0f, 1.0f, 0.0f, 0},    {0.0f, 1.0f, 1.0f, 255},    {0.0f, 1.0f, 0.5f, 128},
        {0.0f, 1.0f, -0.1f, 0},   {0.0f, 1.0f, 7.0f, 255},    {0.0f, 1.0f, nan, 0},
        {-2.0f, 2.0f, 0.0f, 128}, {10.0f, 20.0f, 11.0f, 26},  {-big, big, 0.0f, 128},
        {-big, big, big, 255},    {0.0f, 1.0f, -INFINITY, 0}, {0.0f, 1.0f, INFINITY, 255},
    };
    for (const FloatCase& c : fcases) {
        const float img[2] = {c.v, c.v};
        const std::string p = Path("f8.pgm");
        ASSERT_EQ(Morva_OutputFloatImageTo8bit(p.c_str(), img, 2, 1, c.low, c.high), MORVA_OK);
        const Read8 r = OpenAllocated(p);
        ASSERT_EQ(r.rc, MORVA_OK);
        EXPECT_EQ(r.data, std::vector<uint8_t>(2, c.expected))
            << c.low << " " << c.high << " " << c.v;
    }

    struct IntCase {
        uint32_t low, high, v;
        uint8_t expected;
    };
    // Unlike the float writer this one rounds down: 500 * 255 / 1000 = 127.5 gives 127. The
    // full-range rows need more than 32 bits for the product with 255. Value 999 lies below low,
    // where an unsigned subtraction would wrap to a huge number, so it must be clamped first.
    const IntCase icases[] = {
        {1000, 2000, 1500, 127},
        {1000, 2000, 999, 0},
        {1000, 2000, 2001, 255},
        {1000, 2000, 1000, 0},
        {1000, 2000, 2000, 255},
        {0, 0xFFFFFFFFu, 0x80000000u, 127},
        {0, 0xFFFFFFFFu, 0xFFFFFFFEu, 254},
        {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 255},
        {0x10000000u, 0xF0000000u, 0xE0000000u, 236},
    };
    for (const IntCase& c : icases) {
        const uint32_t img[3] = {c.v, c.v, c.v};
        const std::string p = Path("u32.pgm");
        ASSERT_EQ(Morva_OutputRaw32Image(p.c_str(), img, 1, 3, c.low, c.high), MORVA_OK);
        const Read8 r = OpenAllocated(p);
        ASSERT_EQ(r.rc, MORVA_OK);
        EXPECT_EQ(r.h, 3);
        EXPECT_EQ(r.data, std::vector<uint8_t>(3, c.expected))
            << c.low << " " << c.high << " " << c.v;
    }
}

TEST_F(ImageFiles, Crops) {
    std::mt19937 rng(25);
    const int w = 9, h = 5;
    const std::vector<uint8_t> img = RandomBytes(rng, w * h);
    struct Case {
        Morva_Point a, b;
        int32_t rc;
    };
    // Both corners belong to the crop, so {2, 1} to {6, 3} is 5 x 3 pixels, and {8, 4} is the last
    // valid corner of the 9 x 5 image. Corners past the edge, negative or in reverse order are
    // refused, not clipped.
    const Case cases[] = {
        {{3, 2}, {3, 2}, MORVA_OK},
        {{0, 0}, {8, 4}, MORVA_OK},
        {{2, 1}, {6, 3}, MORVA_OK},
        {{8, 0}, {8, 4}, MORVA_OK},
        {{0, 0}, {9, 4}, MORVA_INVALID_ARGUMENT},
        {{0, 0}, {8, 5}, MORVA_INVALID_ARGUMENT},
        {{-1, 0}, {2, 2}, MORVA_INVALID_ARGUMENT},
        {{0, -1}, {2, 2}, MORVA_INVALID_ARGUMENT},
        {{4, 0}, {3, 2}, MORVA_INVALID_ARGUMENT},
        {{0, 3}, {2, 2}, MORVA_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        const std::string p = Path("crop.pgm");
        // All rows share one file name. Without the removal, a file left by an earlier row would
        // make the check that a refused crop creates nothing fail.
        std::remove(p.c_str());
        ASSERT_EQ(Morva_OutputRawCrop(p.c_str(), img.data(), w, h, c.a, c.b), c.rc);
        if (c.rc != MORVA_OK) {
            EXPECT_FALSE(Exists(p));
            continue;
        }
        // The Mat wraps the vector without copying. Its constructor takes a non-const pointer,
        // hence the cast; the pixels are just read.
        const cv::Mat whole(h, w, CV_8UC1, const_cast<uint8_t*>(img.data()));
        // cv::Rect takes a width and a height, so the inclusive corners need the + 1.
        const cv::Mat expected =
            whole(cv::Rect(c.a.x, c.a.y, c.b.x - c.a.x + 1, c.b.y - c.a.y + 1));
        const cv::Mat peer = cv::imread(p, cv::IMREAD_UNCHANGED);
        ASSERT_EQ(peer.size(), expected.size());
        // The infinity norm is the largest absolute pixel difference, so 0 means identical. It
        // also copes with the crop view, whose rows are not adjacent in memory.
        EXPECT_EQ(cv::norm(peer, expected, cv::NORM_INF), 0.0);
    }
}

namespace {

// NV21 frame bytes under a P5 header: luma, then V, U pairs.
std::string Nv21File(int w, int h, const std::vector<uint8_t>& y, const std::vector<uint8_t>& vu) {
    // The height in the header counts luma rows alone, so the chroma bytes lie beyond the width x
    // height bytes it announces. A 4 x 2 frame has 8 luma and 4 chroma bytes.
    std::string s = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    s.append(y.begin(), y.end());
    s.append(vu.begin(), vu.end());
    return s;
}

// Full-range conversion in floating point; the reader's fixed-point floors
// stay within one level of it.
void ReferenceRgb(int Y, int V, int U, int out[3]) {
    const double v = V - 128, u = U - 128;
    const double c[3] = {Y + 1.402 * v, Y - 0.714 * v - 0.344 * u, Y + 1.772 * u};
    // Clamps before rounding, so the results stay within 0..255 as the reader's bytes do.
    for (int i = 0; i < 3; ++i) out[i] = int(std::lround(std::min(255.0, std::max(0.0, c[i]))));
}

}  // namespace

TEST_F(ImageFiles, Nv21Frames) {
    std::mt19937 rng(26);
    for (const Size& s : {Size{4, 2}, Size{5, 1}, Size{1, 1}, Size{7, 3}, Size{64, 48}}) {
        // Rounds the width up to even: 5 gives 6 and 7 gives 8, so the last column still has a
        // full V, U pair.
        const int cw = (s.w + 1) / 2 * 2;  // chroma row bytes cover odd widths
        std::vector<uint8_t> y = RandomBytes(rng, size_t(s.w) * s.h);
        std::vector<uint8_t> vu = RandomBytes(rng, size_t(cw) * ((s.h + 1) / 2));
        const std::string p = Write("nv21.pgm", Nv21File(s.w, s.h, y, vu));
        int32_t w = 0, h = 0;
        uint8_t* rgb = nullptr;
        ASSERT_EQ(Morva_OpenImage_NV21(p.c_str(), &w, &h, &rgb), MORVA_OK);
        ASSERT_EQ(w, s.w);
        ASSERT_EQ(h, s.h);
        // Chroma bytes as the reader sees them: at most 2 x width x height
        // bytes of the file, rows width bytes apart; with one row and an odd
        // width the last pair reaches one byte beyond, which reads 0.
        std::vector<uint8_t> plane(y);
        plane.insert(plane.end(), vu.begin(), vu.end());
        // Cuts or zero-fills the plane to what the reader uses. For 5 x 1 the file has 11 bytes
        // and 10 remain; the pair of column 4 sits at 9 and 10, so its U is the appended 0.
        plane.resize(2 * size_t(s.w) * s.h);
        plane.push_back(0);
        for (int yy = 0; yy < s.h; ++yy) {
            for (int x = 0; x < s.w; ++x) {
                // Two rows and two columns share a pair, and x & ~1 finds its V byte. In the 7 x 3
                // frame the pixel at x 6, y 2 uses bytes 21 + 7 + 6 = 34 and 35. The row step is
                // the width itself, even when it is odd.
                const size_t pair = size_t(s.w) * s.h + size_t(yy / 2) * s.w + (x & ~1);
                int ref[3];
                ReferenceRgb(y[yy * s.w + x], plane[pair], plane[pair + 1], ref);
                for (int ch = 0; ch < 3; ++ch) {
                    ASSERT_NEAR(rgb[3 * (yy * s.w + x) + ch], ref[ch], 1)
                        << s.w << "x" << s.h << " at " << x << "," << yy << " channel " << ch;
                }
            }
        }
        std::free(rgb);
    }

    struct Pixel {
        uint8_t y, v, u;
        uint8_t r, g, b;
    };
    // These values are exact and pin the rounding down, which the tolerance of 1 above would hide.
    // In the second row -0.714 * 128 is about -91.4, floored to -92, so green is 92 and not 91. In
    // the last, 0.344 * 127 is about 43.7, floored to 43, so green is 50 - 43 = 7.
    const Pixel pixels[] = {
        {100, 128, 128, 100, 100, 100},  // neutral chroma
        {0, 0, 128, 0, 92, 0},           // V' = -128: red clamps to 0
        {50, 255, 128, 228, 0, 50},      // V first: red rises, blue stays
        {50, 128, 255, 50, 7, 255},      // then U: blue rises, red stays
    };
    for (const Pixel& px : pixels) {
        // A 2 x 2 frame has exactly one chroma pair, so all four pixels must come out the same.
        const std::string p =
            Write("px.pgm", Nv21File(2, 2, {px.y, px.y, px.y, px.y}, {px.v, px.u}));
        int32_t w = 0, h = 0;
        uint8_t* rgb = nullptr;
        ASSERT_EQ(Morva_OpenImage_NV21(p.c_str(), &w, &h, &rgb), MORVA_OK);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(rgb[3 * i], px.r);
            EXPECT_EQ(rgb[3 * i + 1], px.g);
            EXPECT_EQ(rgb[3 * i + 2], px.b);
        }
        std::free(rgb);
    }

    // Luma only: the missing chroma reads as zero bytes (V' = U' = -128).
    const std::string p = Write("luma.pgm", "P5 2 2 255\n" + std::string(4, char(200)));
    int32_t w = 0, h = 0;
    uint8_t* rgb = nullptr;
    ASSERT_EQ(Morva_OpenImage_NV21(p.c_str(), &w, &h, &rgb), MORVA_OK);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rgb[3 * i], 20);       // 200 - 180
        EXPECT_EQ(rgb[3 * i + 1], 255);  // 200 + 136, clamped
        EXPECT_EQ(rgb[3 * i + 2], 0);    // 200 - 227, clamped
    }
    std::free(rgb);

    // The maxval line is required but not examined.
    const std::string q = Write("mv.pgm", "P5\n2 2\nwhatever\n" + std::string(6, char(128)));
    ASSERT_EQ(Morva_OpenImage_NV21(q.c_str(), &w, &h, &rgb), MORVA_OK);
    EXPECT_EQ(rgb[0], 128);
    std::free(rgb);
}
