// Frame intake: the transform codes against cv::flip and cv::transpose at 8
// and 16 bits, the engine image that orbel_detect builds from every pixel
// format (packed rows, grey conversion with padded source rows), the error
// table with the list state after each result, the per-frame mode flags,
// and frames changing size and depth (ASan watches the copies).
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>
#include <opencv2/core.hpp>

#include "engine/driver.h"
#include "engine/frame_intake.h"
#include "engine/orbel.h"
#include "engine/vob.h"

namespace {

using namespace orbel;

// The reference: flips first (bit 0 rows, bit 1 columns), then the transpose.
cv::Mat Reference(const cv::Mat& src, int code) {
    // The clone already serves as the result for code 0 and as the transpose's input for code 4.
    // The flips below read from src, so none of them works in place.
    cv::Mat out = src.clone();
    if ((code & 3) == 3)
        cv::flip(src, out, -1);
    else if (code & 1)
        cv::flip(src, out, 0);
    else if (code & 2)
        cv::flip(src, out, 1);
    // A transpose swaps width and height, so it reads from a separate copy while out is made again
    // in the new shape. Code 5 on a 7x5 image flips the rows, then transposes to 5 wide by 7 high:
    // the top-left pixel lands top right, a clockwise quarter turn.
    if (code & 4) cv::transpose(out.clone(), out);
    return out;
}

cv::Mat RandomImage(int w, int h, int type, uint32_t seed) {
    cv::Mat m(h, w, type);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so 256 and 65536 let the highest pixel value occur. The
    // caller's fixed seed makes a failing image repeatable.
    rng.fill(m, cv::RNG::UNIFORM, 0, type == CV_8U ? 256 : 65536);
    return m;
}

TEST(RawImgTransform, EveryCodeAgainstFlipAndTranspose) {
    // Each size is width, then height. Unequal sides matter because a square image would hide a
    // mix-up of the two in the transposing codes.
    const cv::Size sizes[] = {{7, 5}, {450, 448}, {1, 9}};
    for (const cv::Size& s : sizes) {
        for (int type : {CV_8U, CV_16U}) {
            const cv::Mat src = RandomImage(s.width, s.height, type, s.area());
            for (int code = 0; code < 8; ++code) {
                const cv::Mat want = Reference(src, code);
                // The buffer takes the reference's shape, since codes 4 to 7 turn 7x5 into 5x7.
                // The call gets no output stride, so the result has to be written as packed rows.
                cv::Mat got(want.size(), type, cv::Scalar(0));
                if (type == CV_8U)
                    RawImgTransform(src.ptr<uint8_t>(), got.ptr<uint8_t>(), s.width, s.height,
                                    code);
                else
                    RawImgTransform16(src.ptr<uint16_t>(), got.ptr<uint16_t>(), s.width, s.height,
                                      code);
                // The infinity norm is the largest absolute difference between two pixels, so 0
                // means that they all agree.
                EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0)
                    << s << " type " << type << " code " << code;
            }
        }
    }
}

TEST(RawImgTransform, CodesAboveSevenCopy) {
    const cv::Mat src = RandomImage(7, 5, CV_8U, 3);
    cv::Mat got(5, 7, CV_8U, cv::Scalar(0));
    // 12 is 8 + 4, so its transpose bit is set, yet a plain copy is expected. Masking the code
    // with 7 would leave 4 and transpose the image.
    RawImgTransform(src.ptr<uint8_t>(), got.ptr<uint8_t>(), 7, 5, 12);
    EXPECT_EQ(cv::norm(got, src, cv::NORM_INF), 0);
    RawImgTransform(nullptr, got.ptr<uint8_t>(), 7, 5, 1);  // nothing for null buffers
}

// A frame that runs no detection mode: only the intake and the driver.
int NoTof(Vob*) {
    return 1;
}
int NoFinger(Vob*, const uint8_t*, int32_t, int32_t, VobItemList*) {
    return 0;
}
int NoPlanar(Vob*) {
    return 1;
}
void NoCounters(Vob*) {}
int32_t NoDetect(Vob*) {
    return 0;
}
int NoMotion(Vob*) {
    return 0;
}
// The entries go by position. NoTof, NoPlanar and NoMotion have the same signature, so the
// compiler would not notice if two of them were swapped, although NoMotion returns 0 and the
// others 1.
const DetectionModes kQuiet = {NoTof, NoFinger, NoPlanar, NoCounters, NoDetect, NoMotion};

class Intake : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(orbel_init(), 0);
        SetDetectionModesForTesting(&kQuiet);
    }
    void TearDown() override {
        // The table is process-wide state, so it is taken back here to keep the stubs out of other
        // tests in the same run.
        SetDetectionModesForTesting(nullptr);
        orbel_unload();
    }
    // The frame borrows the Mat's pixels, so the Mat must outlive every use of the frame. Fields
    // not set here, such as the timestamp and the camera data, stay 0.
    static FrameInput Frame(const cv::Mat& m, uint8_t format, uint8_t transform = 0) {
        FrameInput f;
        std::memset(&f, 0, sizeof(f));
        f.width = static_cast<uint16_t>(m.cols);
        f.height = static_cast<uint16_t>(m.rows);
        f.format = format;
        f.transform = transform;
        f.stride = static_cast<uint16_t>(m.step[0]);
        f.pixels = m.data;
        return f;
    }
    // The engine's clone of the latest frame, as a Mat.
    static cv::Mat EngineImage() {
        // Reads what the last orbel_detect left in the engine, so a frame must have gone through
        // first. The checks are EXPECT because ASSERT cannot be used in a function that returns a
        // value.
        const IplImage* im = global_vob->image;
        const int type = im->depth == IPL_DEPTH_16U ? CV_16U : CV_8U;
        EXPECT_EQ(im->nChannels, 1);
        EXPECT_EQ(im->widthStep, im->width * (type == CV_16U ? 2 : 1)) << "rows not packed";
        // The Mat header points into the engine's own buffer. The clone detaches it, so the result
        // stays valid when a later frame replaces that buffer.
        return cv::Mat(im->height, im->width, type, im->imageData, im->widthStep).clone();
    }
    EventList list{};
};

TEST_F(Intake, TransformedFramesArePackedAndMatchTheReference) {
    // None of these widths is a multiple of 4, so the usual 4-byte row alignment of an IplImage
    // would show up as padding at 8 bits: a row of 7 bytes would take 8.
    for (const cv::Size& s : {cv::Size(7, 5), cv::Size(450, 448), cv::Size(37, 3)}) {
        for (int type : {CV_8U, CV_16U}) {
            const cv::Mat src = RandomImage(s.width, s.height, type, 7 * s.area());
            for (uint8_t code = 0; code < 10; ++code) {
                const FrameInput f =
                    Frame(src, type == CV_8U ? ORBEL_FORMAT_GREY : ORBEL_FORMAT_DEPTH16, code);
                ASSERT_EQ(orbel_detect(&f, &list), global_vob->slot_count);
                // Codes 8 and 9 run too and must act as plain copies. The origin check below needs
                // the same limit, because 9 has bit 0 set but flips nothing.
                const cv::Mat want = Reference(src, code <= 7 ? code : 0);
                const cv::Mat got = EngineImage();
                ASSERT_EQ(got.size(), want.size()) << s << " code " << int(code);
                EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << s << " code " << int(code);
                EXPECT_EQ(global_vob->image->origin,
                          (code <= 7 && (code & 1)) ? IPL_ORIGIN_BL : IPL_ORIGIN_TL);
            }
        }
    }
}

// grey = (c0 + 2 c1 + c2) / 4 over the first three bytes, from rows longer
// than the pixels they hold.
TEST_F(Intake, ColourFramesWithPaddedRows) {
    for (int channels : {3, 4}) {
        for (int pad : {0, 1, 13}) {
            const int w = 33, h = 17;
            // The storage is one byte per column, so a row can have any length: 33 RGB pixels and
            // a pad of 13 make 112 bytes. The pad bytes are random, so reading them as pixels
            // would spoil the comparison.
            cv::Mat storage = RandomImage(w * channels + pad, h, CV_8U, channels * 100 + pad);
            const cv::Mat colour(h, w, CV_8UC(channels), storage.data, storage.step[0]);
            // The reference, pixel by pixel (integer division).
            cv::Mat want(h, w, CV_8U);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = colour.ptr<uint8_t>(y) + x * channels;
                    // The sum is formed as an int before the division. It reaches at most 4 * 255
                    // = 1020, which gives 255, so the cast back to a byte loses nothing.
                    want.at<uint8_t>(y, x) = static_cast<uint8_t>((p[0] + 2 * p[1] + p[2]) / 4);
                }
            }
            FrameInput f = Frame(colour, channels == 3 ? ORBEL_FORMAT_RGB : ORBEL_FORMAT_RGBA);
            f.stride = static_cast<uint16_t>(storage.step[0]);
            ASSERT_EQ(orbel_detect(&f, &list), global_vob->slot_count);
            EXPECT_EQ(cv::norm(EngineImage(), want, cv::NORM_INF), 0) << channels << " " << pad;
            // Converted and then transposed.
            f.transform = 4;
            ASSERT_EQ(orbel_detect(&f, &list), global_vob->slot_count);
            EXPECT_EQ(cv::norm(EngineImage(), want.t(), cv::NORM_INF), 0);
        }
    }
    // Worked by hand: (10 + 2 * 20 + 30) / 4 = 20, and white stays 255. The stride is left at 0,
    // and with a single row no second row start depends on it.
    const uint8_t px[2][3] = {{10, 20, 30}, {255, 255, 255}};
    FrameInput f;
    std::memset(&f, 0, sizeof(f));
    f.width = 2;
    f.height = 1;
    f.format = ORBEL_FORMAT_RGB;
    f.pixels = px;
    ASSERT_EQ(orbel_detect(&f, &list), global_vob->slot_count);
    EXPECT_EQ(static_cast<uint8_t>(global_vob->image->imageData[0]), 20);
    EXPECT_EQ(static_cast<uint8_t>(global_vob->image->imageData[1]), 255);
}

TEST_F(Intake, ErrorTable) {
    const cv::Mat grey(48, 64, CV_8U, cv::Scalar(9));
    const FrameInput good = Frame(grey, ORBEL_FORMAT_GREY);
    struct Row {
        const char* what;
        FrameInput frame;
        bool null_frame, null_list;
        int32_t expect;
        bool list_cleared;
    };
    std::vector<Row> rows;
    // Results of -5 leave the caller's list as it was, while the -1 for an unknown format comes
    // with an emptied list. The last column records which of the two applies.
    rows.push_back({"null frame", good, true, false, -5, false});
    rows.push_back({"null list", good, false, true, -5, false});
    FrameInput f = good;
    f.pixels = nullptr;
    rows.push_back({"null pixels", f, false, false, -5, false});
    f = good;
    f.width = 0;
    rows.push_back({"width 0", f, false, false, -5, false});
    f = good;
    f.height = 0;
    rows.push_back({"height 0", f, false, false, -5, false});
    for (uint8_t format : {6, 7, 255}) {
        f = good;
        f.format = format;
        rows.push_back({"format", f, false, false, -1, true});
    }
    for (const Row& r : rows) {
        Event sentinel_event;
        // The 7s and the pointer make any write to the list visible. The pointer is a stack
        // address, so this list must not be passed to orbel_free_events, and orbel_detect has to
        // replace the pointer without freeing it.
        EventList l = {7, 7, 0, 0, &sentinel_event};
        const int32_t rc =
            orbel_detect(r.null_frame ? nullptr : &r.frame, r.null_list ? nullptr : &l);
        EXPECT_EQ(rc, r.expect) << r.what;
        if (r.list_cleared) {
            EXPECT_EQ(l.count, 0u) << r.what;
            EXPECT_EQ(l.object_events, 0u) << r.what;
            EXPECT_EQ(l.events, nullptr) << r.what;
        } else {
            EXPECT_EQ(l.count, 7u) << r.what;
            EXPECT_EQ(l.events, &sentinel_event) << r.what;
        }
    }
    // Without an engine: 1 and the list untouched.
    orbel_unload();
    Event sentinel_event;
    EventList l = {7, 7, 0, 0, &sentinel_event};
    EXPECT_EQ(orbel_detect(&good, &l), 1);
    EXPECT_EQ(l.count, 7u);
    EXPECT_EQ(l.events, &sentinel_event);
    // Starts the engine again for the good frame below, which gets the list with its old contents
    // and must still leave it empty.
    ASSERT_EQ(orbel_init(), 0);
    // A good frame without events: slot count, empty list.
    EXPECT_EQ(orbel_detect(&good, &l), global_vob->slot_count);
    EXPECT_EQ(global_vob->slot_count, 21);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.events, nullptr);
}

TEST_F(Intake, FormatSetsTheFrameModeFlags) {
    const cv::Mat grey(10, 12, CV_8U, cv::Scalar(1));
    const cv::Mat depth(10, 12, CV_16U, cv::Scalar(400));
    struct Row {
        uint8_t format;
        bool finger3d, tof;
    } rows[] = {{5, false, true},  {0, false, false}, {4, true, false}, {5, false, true},
                {1, false, false}, {4, true, false},  {2, false, false}};
    for (const Row& r : rows) {
        // Format 5 has two bytes per pixel, so it gets the 16-bit image, whose rows take 24 bytes.
        // The 8-bit image would be read past its end.
        FrameInput f = Frame(r.format == 5 ? depth : grey, r.format);
        if (r.format == 2) {
            f.width = 4;  // 12 bytes a row: 4 RGB pixels
            f.stride = 12;
        }
        ASSERT_EQ(orbel_detect(&f, &list), global_vob->slot_count) << int(r.format);
        EXPECT_EQ((global_vob->flags & VOB_FLAG_DEPTH_FINGER) != 0, r.finger3d) << int(r.format);
        EXPECT_EQ((global_vob->flags & VOB_FLAG_TOF) != 0, r.tof) << int(r.format);
    }
}

TEST_F(Intake, CameraDataCopied) {
    const cv::Mat grey(10, 12, CV_8U, cv::Scalar(1));
    FrameInput f = Frame(grey, 0);
    f.fx = 500.25;
    f.fy = 501.5;
    f.cx = 6;
    f.cy = 5;
    f.hfov = 1.1;
    f.vfov = 0.9;
    for (int k = 0; k < 16; ++k) f.lens[k] = 0.001 * (k + 1);
    ASSERT_EQ(orbel_detect(&f, &list), global_vob->slot_count);
    // The expected values are floats because the engine's copies compare equal after rounding to
    // float: 1.1 becomes 1.1f. Index 15 is the last lens value, 0.001 * 16, so a copy that stops
    // early fails.
    EXPECT_EQ(global_vob->fx, 500.25f);
    EXPECT_EQ(global_vob->fy, 501.5f);
    EXPECT_EQ(global_vob->hfov, 1.1f);
    EXPECT_EQ(global_vob->lens[15], 0.016f);
}

// Frames changing size and depth: the clone is re-made, never copied across
// kinds, and the history is dropped.
TEST_F(Intake, SizeAndDepthChanges) {
    struct Row {
        // The fourth row keeps 32x24 but goes from 8 to 16 bits, from 768 to 1536 bytes, so
        // comparing width and height alone would overrun the old buffer. Repeated rows check that
        // an unchanged kind keeps the history.
        int w, h, type;
    } rows[] = {{64, 48, CV_8U},  {64, 48, CV_8U}, {32, 24, CV_8U},  {32, 24, CV_16U},
                {32, 24, CV_16U}, {32, 24, CV_8U}, {320, 7, CV_16U}, {64, 48, CV_8U}};
    int k = 0;
    const Row* last = nullptr;
    for (const Row& r : rows) {
        const cv::Mat m = RandomImage(r.w, r.h, r.type, ++k);
        const FrameInput f = Frame(m, r.type == CV_8U ? ORBEL_FORMAT_GREY : ORBEL_FORMAT_DEPTH16);
        global_vob->history.total = 5;  // stands for items of earlier frames
        ASSERT_EQ(orbel_detect(&f, &list), global_vob->slot_count);
        EXPECT_EQ(cv::norm(EngineImage(), m, cv::NORM_INF), 0) << k;
        // The first frame has no predecessor and counts as unchanged, so the planted 5 must
        // survive it.
        const bool changed = last && (last->w != r.w || last->h != r.h || last->type != r.type);
        EXPECT_EQ(global_vob->history.total, changed ? 0u : 5u) << k;
        const IplImage* prev = global_vob->prev_image;
        // The previous image may be absent. If there is one, it must already have the new frame's
        // width and depth, so that the two can be compared pixel by pixel.
        if (prev) {
            EXPECT_EQ(prev->width, r.w);
            EXPECT_EQ(prev->depth, r.type == CV_8U ? IPL_DEPTH_8U : IPL_DEPTH_16U);
        }
        last = &r;
    }
}

}  // namespace
