// Header code reading: module sampling, block layout, Reed-Solomon
// correction and the check.
#include "planar/header_code.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "planar/metric_words.h"
#include "planar/pose.h"
#include "toolkit/codec/fletcher.h"
#include "toolkit/codec/reed_solomon.h"
#include "toolkit/geometry/homography.h"

namespace orbel {

namespace {

// Per direction 0..3, in code units (times the module size).
const Morva_Point2f kBitStep[4] = {{0, -1}, {-1, 0}, {0, 1}, {1, 0}};
// Two modules along the reading direction, since a byte is two columns wide. The four entries are
// quarter turns of one another, like those of the other step tables, so one index d turns a whole
// layout.
const Morva_Point2f kByteStep[4] = {{2, 0}, {0, -2}, {-2, 0}, {0, 2}};
// Four modules along the bit direction, the height of one byte, so block rows adjoin without a
// gap.
const Morva_Point2f kRowStep[4] = {{0, -4}, {-4, 0}, {0, 4}, {4, 0}};
// Three bit steps plus the column step: from bit 0 to bit 4.
const Morva_Point2f kColumn[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};

constexpr float kBrightMean = 240.0f;  // a window this bright is read again

Morva_Point2f Map(const float* H, Morva_Point2f p) {
    Morva_Point2f q;
    Morva_ApplyHomography(&p.x, H, &q.x, 1, 0);
    return q;
}

Morva_Point2f Add(Morva_Point2f a, Morva_Point2f b, float s) {
    return {a.x + s * b.x, a.y + s * b.y};
}

}  // namespace

// Maps p and its diagonal neighbour and takes the pixel distance on each image axis separately, so
// a code turned by a quarter turn still gives the module's size on both axes. The window is 1, 3
// or 9 pixels and the threshold 0.5, 1.5 or 4.5, so a bit needs more than half of its window set.
void CalculateCodeSamplingParameters(Morva_Point2f p, const float* H, float step, int32_t* rx,
                                     int32_t* ry, float* threshold) {
    const Morva_Point2f a = Map(H, p);
    const Morva_Point2f b = Map(H, {p.x + step, p.y + step});
    // NaN compares false: a degenerate mapping samples single pixels.
    const int32_t hx = std::fabs(b.x - a.x) >= 3.5f ? 1 : 0;
    const int32_t hy = std::fabs(b.y - a.y) >= 3.5f ? 1 : 0;
    if (rx) *rx = hx;
    if (ry) *ry = hy;
    if (threshold) *threshold = static_cast<float>((2 * hx + 1) * (2 * hy + 1)) / 2.0f;
}

// Only ever sets a bit and never clears one, so the caller must zero the byte before its first
// bit. The sub-pixel offset is the same for each window pixel, so one set of four weights serves
// them all.
int32_t ReadPixel(CodeBuffers* buffers, Morva_Point2f p, const float* H, int32_t rx, int32_t ry,
                  const CodeImages& images, float threshold, int32_t byte, int32_t bit,
                  float* grey_sum) {
    const Morva_Point2f q = Map(H, p);
    // Must come before the conversions to int below, which are undefined for NaN or infinity.
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return -1;
    // Floor, so that points just left of or above the image are refused
    // rather than rounded into column or row 0.
    const float fx0 = std::floor(q.x);
    const float fy0 = std::floor(q.y);
    // The extra +1 covers the right and lower interpolation neighbours. With width 100 and rx 1,
    // the column may run from 1 to 97. The test is done in float, so a huge coordinate is refused
    // before it is converted to int.
    if (fx0 - rx < 0.0f || fy0 - ry < 0.0f || fx0 + rx + 1 > static_cast<float>(images.width - 1) ||
        fy0 + ry + 1 > static_cast<float>(images.height - 1)) {
        return -1;
    }
    const int32_t ix = static_cast<int32_t>(fx0);
    const int32_t iy = static_cast<int32_t>(fy0);
    const float fx = q.x - fx0;
    const float fy = q.y - fy0;
    // The weights sum to 1. For q = (10.25, 20.5), fx is 0.25 and fy 0.5, giving w00 = w01 = 0.375
    // and w10 = w11 = 0.125.
    const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy);
    const float w01 = (1 - fx) * fy, w11 = fx * fy;
    const int32_t stride = images.width;
    float set = 0.0f, grey = 0.0f;
    for (int32_t v = iy - ry; v <= iy + ry; ++v) {
        const uint8_t* g0 = images.grey + static_cast<size_t>(v) * stride;
        const uint8_t* g1 = g0 + stride;
        const uint8_t* b0 = images.binary + static_cast<size_t>(v) * stride;
        const uint8_t* b1 = b0 + stride;
        for (int32_t u = ix - rx; u <= ix + rx; ++u) {
            // Any non-zero segmentation byte counts as 1, so the sum lies between 0 and the number
            // of window pixels, the scale the threshold is given in.
            set += w00 * (b0[u] != 0) + w10 * (b0[u + 1] != 0) + w01 * (b1[u] != 0) +
                   w11 * (b1[u + 1] != 0);
            grey += w00 * g0[u] + w10 * g0[u + 1] + w01 * g1[u] + w11 * g1[u + 1];
        }
    }
    // The comparison is strict: a sum equal to the threshold leaves the bit clear. Bit 0 is the
    // most significant.
    if (set > threshold) buffers->code_buffer[byte] |= static_cast<uint8_t>(0x80u >> bit);
    // This is a sum over the window and not a mean; ReadByte divides it by the area.
    if (grey_sum) *grey_sum = grey;
    return 0;
}

// Samples the eight bits in two columns of four. The threshold is a local copy, so raising it for
// one bright byte does not affect the next byte of the block.
int32_t ReadByte(CodeBuffers* buffers, int32_t byte, Morva_Point2f p, int32_t d, float module,
                 const float* H, const CodeSampling& sampling, const CodeImages& images,
                 int32_t* retried, int32_t* erased) {
    buffers->code_buffer[byte] = 0;
    *retried = 0;
    *erased = 0;
    // The area is 1, 3 or 9, all exact in float, so the equality tests below are reliable.
    const float area = static_cast<float>((2 * sampling.rx + 1) * (2 * sampling.ry + 1));
    float threshold = sampling.threshold;
    for (int32_t b = 0; b < 8; ++b) {
        // b % 4 is the place within a column and b / 4 the column. In direction 0 from p = (6,
        // 3.5), bit 5 is sampled at (7, 2.5).
        Morva_Point2f q = Add(p, kBitStep[d], module * static_cast<float>(b % 4));
        q = Add(q, kColumn[d], module * static_cast<float>(b / 4));
        float grey = 0.0f;
        // One sample outside the image gives up the whole byte, which may by then hold some of its
        // bits.
        if (ReadPixel(buffers, q, H, sampling.rx, sampling.ry, images, threshold, byte, b, &grey) !=
            0) {
            return 1;
        }
        // The retried flag limits this to one restart; without it a window that stays bright would
        // loop forever.
        if (grey / area > kBrightMean && !*retried) {
            // Glare bleeds into clear modules: ask for more of the window.
            *retried = 1;
            // Bits set under the lower threshold must go, because ReadPixel only adds bits.
            buffers->code_buffer[byte] = 0;
            // The threshold goes from 1.5 to 2.8 for three pixels and from 4.5 to 7.5 for nine. A
            // single-pixel window keeps its 0.5.
            if (area == 3.0f) {
                threshold = 2.8f;
            } else if (area == 9.0f) {
                threshold = area / 1.2f;
            }
            // The loop's increment makes this 0, so all eight bits are sampled again, including
            // those before the bright one.
            b = -1;
        }
    }
    return 0;
}

int32_t ReadBlock(CodeBuffers* buffers, int32_t first, int32_t count, int32_t per_row,
                  Morva_Point2f p0, int32_t d, float module, const float* H,
                  const CodeImages& images, int32_t* erasure_count) {
    // Comparing count with the space left avoids the overflow that first + count could have. A
    // count of 0 passes and reads nothing.
    if (first < 0 || count < 0 || per_row < 1 || d < 0 || d > 3 ||
        count > CODE_BUFFER_BYTES - first) {
        return MORVA_INVALID_ARGUMENT;
    }
    CodeSampling sampling;
    // Worked out once at the block's start and used for all of its bytes, so the window does not
    // follow a change of scale along the block.
    CalculateCodeSamplingParameters(p0, H, module, &sampling.rx, &sampling.ry, &sampling.threshold);
    Morva_Point2f p = p0;
    int32_t rows = 0;
    bool turned = false;
    Morva_Point2f turned_step = {0, 0};
    for (int32_t k = 0; k < count; ++k) {
        // Tested only at the start of a row. With 4 bytes a row and 10 in all, the last 2 are
        // turned at k = 8: each is then 4 modules wide, so they span the same 8 modules as a full
        // row. A block of a single full row is never turned, which the header and ReadCode rely
        // on.
        if (k % per_row == 0 && !turned && count - k <= per_row / 2) {
            // The rest is a half row, read across: one module over, then
            // four modules a byte along the row direction in force.
            p = Add(p, kRowStep[d], module / 4.0f);
            // Direction 0 becomes 3: bits now run along +x and the second column lies one module
            // up, back on the row's top line, which is why p was moved first. From here (d + 1) %
            // 4 is the old direction.
            d = (d + 3) % 4;
            turned = true;
            turned_step = {2.0f * module * kByteStep[(d + 1) % 4].x,
                           2.0f * module * kByteStep[(d + 1) % 4].y};
        }
        int32_t retried = 0, erased = 0;
        if (ReadByte(buffers, first + k, p, d, module, H, sampling, images, &retried, &erased)) {
            return MORVA_READ_FAILURE;
        }
        if (erased && erasure_count && *erasure_count < CODE_BUFFER_BYTES) {
            buffers->erasure_pos[(*erasure_count)++] = static_cast<uint8_t>(first + k);
        }
        p = turned ? Add(p, turned_step, 1.0f) : Add(p, kByteStep[d], module);
        // Each row starts afresh from p0, so rounding from the byte steps does not build up across
        // rows. A turned part is at most half a row and ends before this is reached, so the
        // changed d is not used here.
        if ((k + 1) % per_row == 0) {
            rows++;
            p = Add(p0, kRowStep[d], module * static_cast<float>(rows));
        }
    }
    return MORVA_OK;
}

// The check bytes are part of the count, so a good code comes out as 0. For the XOR, 0x12 and 0x34
// need the check byte 0x26. Bad arguments give -1, which callers comparing with 0 take as not
// valid.
int32_t CheckChecksum(const uint8_t* bytes, int32_t count, const int32_t* kind) {
    if (!bytes || !kind || count < 0) return -1;
    if (*kind == CODE_CHECK_XOR) {
        uint8_t x = 0;
        for (int32_t i = 0; i < count; ++i) x ^= bytes[i];
        return x;
    }
    if (*kind == CODE_CHECK_FLETCHER) return Morva_Fletcher16(bytes, count);
    return -1;
}

int32_t ValidateCode(CodeBuffers* buffers, int32_t total, int32_t erasure_count, int32_t parity,
                     int32_t* kind, int32_t* errors, int32_t* residual) {
    const int32_t k = total - parity;
    // k is the number of data bytes, check bytes included, and at least one must remain beside the
    // parity.
    if (total < 1 || total > CODE_BUFFER_BYTES || parity < 0 || k < 1 ||
        parity > MORVA_RS_MAX_NSYM || erasure_count < 0 || erasure_count > parity) {
        return MORVA_BAD_CODE_DATA;
    }
    // All-zero bytes form a valid Reed-Solomon codeword with XOR 0, so a uniformly dark area would
    // otherwise pass as a code.
    bool any = false;
    for (int32_t i = 0; i < total && !any; ++i) any = buffers->code_buffer[i] != 0;
    if (!any) return MORVA_BAD_CODE_DATA;

    if (parity > 0) {
        Morva_RSCodec* codec = nullptr;
        int32_t rc = Morva_RSNew(k, parity, &codec);
        if (rc != MORVA_OK) return rc < 0 ? rc : MORVA_BAD_CODE_DATA;
        rc = Morva_RSDecode(codec, buffers->code_buffer, buffers->verified,
                            erasure_count > 0 ? buffers->erasure_pos : nullptr,
                            static_cast<uint8_t>(erasure_count), errors);
        // Freed before the result is looked at, so a refused decode does not leak the codec.
        Morva_RSFree(codec);
        if (rc != MORVA_OK) return rc;
    } else {
        std::memcpy(buffers->verified, buffers->code_buffer, static_cast<size_t>(total));
        *errors = 0;
    }

    // Taken after correction, since the sampled header byte may itself be damaged. A first byte of
    // 0x81 gives 2, the Fletcher check.
    if (*kind == -1) *kind = 1 + (buffers->verified[0] & 1);
    *residual = CheckChecksum(buffers->verified, k, kind);
    // Tested again because correction can turn a few stray set bits into the all-zero codeword.
    any = false;
    for (int32_t i = 0; i < k && !any; ++i) any = buffers->verified[i] != 0;
    if (*residual == 0 && !any) return MORVA_BAD_CODE_DATA;
    const uint8_t* last = buffers->verified + k - 1;
    if (*kind == CODE_CHECK_XOR && last[0] == 0) return MORVA_BAD_CODE_DATA;
    // The k < 2 test must come first: with one data byte, last[-1] would lie before the buffer.
    if (*kind == CODE_CHECK_FLETCHER && (k < 2 || (last[0] == 0 && last[-1] == 0))) {
        return MORVA_BAD_CODE_DATA;
    }
    // MORVA_OK alone does not mean a valid code; the caller must also test the residual and the
    // error count.
    return MORVA_OK;
}

int32_t DecodePanelHeader(CodeBuffers* buffers, int32_t n, PanelHeaderCode* out, int32_t* errors,
                          int32_t* residual, int32_t* swapped) {
    if (!buffers || !out || !errors || !residual || !swapped || n < 1 ||
        n > HEADER_MAX_BLOCK_BYTES) {
        return MORVA_INVALID_ARGUMENT;
    }
    *errors = 0;
    *residual = 0;
    *swapped = 0;
    int32_t kind = -1;
    int32_t rc = ValidateCode(buffers, 2 * n, 0, n, &kind, errors, residual);
    // A negative result is a failure of the machinery and not of the code, so exchanging the
    // halves would not help.
    if (rc < 0) return rc;
    if (rc != MORVA_OK || *residual != 0 || *errors < 0) {
        // Upside down: block B's bytes come first.
        uint8_t half[HEADER_MAX_BLOCK_BYTES];
        std::memcpy(half, buffers->code_buffer, static_cast<size_t>(n));
        std::memmove(buffers->code_buffer, buffers->code_buffer + n, static_cast<size_t>(n));
        std::memcpy(buffers->code_buffer + n, half, static_cast<size_t>(n));
        // The first attempt stored a kind taken from the wrong block's first byte; it has to be
        // worked out again.
        kind = -1;
        rc = ValidateCode(buffers, 2 * n, 0, n, &kind, errors, residual);
        if (rc < 0) return rc;
        if (rc != MORVA_OK || *residual != 0 || *errors < 0) return MORVA_READ_FAILURE;
        *swapped = 1;
    }

    const uint8_t c = buffers->verified[0];
    const int32_t standard = (c >> 7) & 1;
    // The check bytes and the standard-format code must leave room for the
    // type byte; a short block cannot hold them.
    const int32_t length = n - kind - 2 * standard;
    // kind equals the number of check bytes, and the type byte replaces the header byte. With n =
    // 10, a Fletcher check and a standard code, the length is 10 - 2 - 2 = 6: the type byte and
    // five payload bytes.
    if (length < 1 || length > HEADER_MAX_BLOCK_BYTES) return MORVA_BAD_CODE_DATA;

    PanelHeaderCode h;
    // Leaves the code's tail, and for a non-standard panel the format and sizes, at zero.
    std::memset(&h, 0, sizeof h);
    h.block_bytes = static_cast<uint8_t>(n);
    h.flags = HEADER_CODE_READ;
    h.code[0] = static_cast<uint8_t>((c >> 4) & 3);
    h.code_length = static_cast<uint8_t>(length);
    std::memcpy(h.code + 1, buffers->verified + 1 + 2 * standard, static_cast<size_t>(length - 1));
    if (standard) {
        GetStandardFormatFromCode(buffers->verified[1], buffers->verified[2], &h.format.module_size,
                                  &h.size_x, &h.size_y);
        h.format.flags = PANEL_FORMAT_STANDARD;
        // Stored low byte first, the reverse of the order in the data bytes.
        h.format.standard_code[0] = buffers->verified[2];
        h.format.standard_code[1] = buffers->verified[1];
        h.format.dot_size = 2.0f * h.format.module_size;
        if (CreateDefaultDotPattern(&h.format, h.size_x, h.size_y) >= 0) {
            h.flags |= HEADER_CODE_STANDARD;
        } else {
            // The function still returns MORVA_OK with the code filled in, so a caller must test
            // HEADER_CODE_READ before using the panel.
            h.flags &= ~HEADER_CODE_READ;
        }
    }
    if (*errors > 0) h.flags |= HEADER_CODE_CORRECTED;
    *out = h;
    return MORVA_OK;
}

int32_t ReadHeaderCode(CodeBuffers* buffers, Morva_Point2f start_a, Morva_Point2f start_b,
                       int32_t n, const float* H, const CodeImages& images, PanelHeaderCode* out,
                       int32_t* errors, int32_t* residual, int32_t* swapped) {
    if (!buffers || !H || !images.grey || !images.binary || !out || !errors || !residual ||
        !swapped || n < 1 || n > HEADER_MAX_BLOCK_BYTES || images.width < 2 || images.height < 2) {
        return MORVA_INVALID_ARGUMENT;
    }
    *errors = 0;
    *residual = 0;
    *swapped = 0;
    std::memset(buffers, 0, sizeof *buffers);
    int32_t erasures = 0;
    // Block A fills bytes 0 to n - 1 and block B the next n, the order in which ValidateCode
    // expects data and parity.
    int32_t rc = ReadBlock(buffers, 0, n, n, start_a, 0, 1.0f, H, images, &erasures);
    if (rc == MORVA_OK) rc = ReadBlock(buffers, n, n, n, start_b, 2, 1.0f, H, images, &erasures);
    if (rc != MORVA_OK) return rc < 0 ? rc : MORVA_READ_FAILURE;
    return DecodePanelHeader(buffers, n, out, errors, residual, swapped);
}

int32_t ReadPanelCode(CodeBuffers* buffers, Morva_Point2f start_a, Morva_Point2f start_b, int32_t n,
                      const uint8_t* grey, const uint8_t* binary, int32_t width, int32_t height,
                      int32_t* errors, int32_t* residual, int32_t* swapped, PlanarRecord* record) {
    if (!record) return MORVA_INVALID_ARGUMENT;
    PanelHeaderCode code;
    const int32_t rc =
        ReadHeaderCode(buffers, start_a, start_b, n, record->metric_to_image.H,
                       {grey, binary, width, height}, &code, errors, residual, swapped);
    // Cleared before the result is tested, so a record that is refused now does not keep a
    // detection from an earlier read.
    record->flags &= ~(PLANAR_DETECTED | PLANAR_CORRECTED | PLANAR_STANDARD_FORMAT);
    if (rc != MORVA_OK) return rc;
    // Copies as many bytes as the record's array holds, so PanelHeaderCode::code must be at least
    // that long.
    std::memcpy(record->code, code.code, sizeof record->code);
    record->code_length = code.code_length;
    record->code_block_bytes = code.block_bytes;
    if (code.flags & HEADER_CODE_READ) record->flags |= PLANAR_DETECTED;
    if (code.flags & HEADER_CODE_CORRECTED) record->flags |= PLANAR_CORRECTED;
    if (code.flags & HEADER_CODE_STANDARD) {
        record->flags |= PLANAR_STANDARD_FORMAT;
        record->format = code.format;
        record->size_x = code.size_x;
        record->size_y = code.size_y;
    }
    return MORVA_OK;
}

int32_t GetPanelCodeLength(const PlanarRecord* record, int32_t with_check) {
    if (!record) return 0;
    if (!with_check) return record->code_length;
    return record->code_length + 1 + (record->code[0] & 1);
}

int32_t ReadCode(CodeBuffers* buffers, const CodeImages& images, Morva_Point2f start, float module,
                 const float* H, int32_t count, int32_t* kind, int32_t parity, int32_t* errors,
                 int32_t* residual) {
    if (!buffers || !kind || !errors || !residual || !H || !images.grey || !images.binary) {
        return MORVA_INVALID_ARGUMENT;
    }
    *errors = 0;
    std::memset(buffers, 0, sizeof *buffers);
    // The kind must be given here; the -1 that lets ValidateCode pick it from the first byte is
    // refused.
    if (count < 1 || count > CODE_BUFFER_BYTES ||
        (*kind != CODE_CHECK_XOR && *kind != CODE_CHECK_FLETCHER)) {
        return MORVA_BAD_CODE_DATA;
    }
    int32_t erasures = 0;
    if (ReadBlock(buffers, 0, count, count, start, 0, module, H, images, &erasures) != MORVA_OK) {
        return MORVA_READ_FAILURE;
    }
    // The residual is written only once ValidateCode reaches the check, so read it only after
    // MORVA_OK.
    return ValidateCode(buffers, count, erasures, parity, kind, errors, residual);
}

int32_t GetMarkerCodeLength(int32_t format, int32_t with_check) {
    if (format < 0 || format >= marker_format_list.count || format >= MARKER_FORMAT_COUNT) {
        return 0;
    }
    const MarkerFormat& m = marker_format_list.formats[format];
    int32_t n = m.length_parts[0] + m.length_parts[1] + m.length_parts[2];
    // checksum_type serves both as the check kind and as its number of bytes, 1 or 2.
    if (with_check) n += m.checksum_type + m.parity_length;
    return n;
}

namespace {

// Corner c of the unit square, in the order the corners are read.
const Morva_Point2f kUnitSquare[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};

void ClearMarker(PlanarRecord* record) {
    record->flags &= ~(PLANAR_DETECTED | PLANAR_CORRECTED);
    record->code_length = 0;
    record->uid = 0;
}

// Samples every block of format m through H into the buffers.
int32_t ReadMarkerBlocks(CodeBuffers* buffers, const MarkerFormat& m, const float* H,
                         const CodeImages& images, int32_t* total, int32_t* erasures) {
    std::memset(buffers, 0, sizeof *buffers);
    *total = 0;
    *erasures = 0;
    const int32_t blocks = std::min<int32_t>(m.block_count, MARKER_MAX_BLOCKS);
    for (int32_t b = 0; b < blocks; ++b) {
        const MarkerCodeBlock& k = m.blocks[b];
        // The running total is the buffer index of the next block, so the blocks are joined in
        // list order with no gaps. ReadBlock refuses a block that would pass the end of the
        // buffer.
        const int32_t rc = ReadBlock(buffers, *total, k.byte_count, k.bytes_per_row, {k.x, k.y},
                                     k.direction, m.module_size, H, images, erasures);
        if (rc != MORVA_OK) return rc;
        *total += k.byte_count;
    }
    return MORVA_OK;
}

}  // namespace

int32_t ReadMarkerCode(CodeBuffers* buffers, PlanarRecord* record, const uint8_t* grey,
                       const uint8_t* binary, int32_t width, int32_t height) {
    if (!buffers || !record || !grey || !binary || width < 2 || height < 2 ||
        !record->regions.items || record->regions.count != 4) {
        return MORVA_INVALID_ARGUMENT;
    }
    const CodeImages images = {grey, binary, width, height};
    Morva_Region* corners = record->regions.items;
    const int32_t formats =
        std::min<int32_t>(marker_format_list.count, MARKER_FORMAT_COUNT);
    for (int32_t f = 0; f < formats; ++f) {
        if (!(marker_format_list.enabled_mask & (1u << f))) continue;
        const MarkerFormat& m = marker_format_list.formats[f];
        for (int32_t r = 0; r < 4; ++r) {
            Morva_Point2f image[4], marker[4];
            for (int32_t c = 0; c < 4; ++c) {
                // Rotation r pairs region (r + c) % 4 with corner c: for r = 1, regions 1, 2, 3, 0
                // go to the corners in order. The cyclic order is kept, so mirrored pairings are
                // not tried.
                const Morva_Region& g = corners[(r + c) % 4];
                image[c] = {g.gcx, g.gcy};
                marker[c] = {kUnitSquare[c].x * m.size, kUnitSquare[c].y * m.size};
            }
            // Points into the record, so each attempt overwrites metric_to_image, and a failed
            // read leaves the last attempt's homography there.
            float* H = record->metric_to_image.H;
            int32_t rc = Morva_GetHomography(&marker[0].x, &image[0].x, 4, 0, H);
            if (rc < 0) return rc;
            if (rc != MORVA_OK) continue;
            int32_t total = 0, erasures = 0;
            rc = ReadMarkerBlocks(buffers, m, H, images, &total, &erasures);
            if (rc < 0) return rc;
            if (rc != MORVA_OK) {
                // A module outside the image: the marker cannot be read here.
                ClearMarker(record);
                return MORVA_READ_FAILURE;
            }
            int32_t kind = m.checksum_type, errors = 0, residual = 0;
            rc = ValidateCode(buffers, total, erasures, m.parity_length, &kind, &errors, &residual);
            if (rc < 0) return rc;
            // A valid correction with a wrong check counts as a miss, and the next rotation is
            // tried.
            if (rc != MORVA_OK || residual != 0 || errors < 0) continue;

            // Read: the code, the size its exponent gives, the corners' metric
            // positions, then the homographies and the pose from them.
            record->size_x = record->size_y = m.size;
            record->flags |= PLANAR_DETECTED;
            if (errors != 0) {
                record->flags |= PLANAR_CORRECTED;
            } else {
                record->flags &= ~PLANAR_CORRECTED;
            }
            // Data bytes only: check and parity follow them in verified and are left out.
            const int32_t length = GetMarkerCodeLength(f, 0);
            std::memset(record->code, 0, sizeof record->code);
            std::memcpy(record->code, buffers->verified, static_cast<size_t>(length));
            record->code_length = static_cast<uint8_t>(length);
            // Two to the power of the nibble minus 3: 0 gives 1/8, 3 gives 1, 5 gives 4 and 15
            // gives 4096.
            const float scale = std::ldexp(1.0f, (record->code[1] >> 4) - 3);
            record->size_x *= scale;
            record->size_y *= scale;
            for (int32_t c = 0; c < 4; ++c) {
                marker[c].x *= scale;
                marker[c].y *= scale;
                SetRegionMetric(&corners[(r + c) % 4], marker[c].x, marker[c].y, 0.0f);
            }
            // Fitted again because the marker points have been scaled; the H from sampling still
            // maps the unscaled square.
            const int32_t forward = Morva_GetHomography(&marker[0].x, &image[0].x, 4, 0, H);
            if (forward < 0) return forward;
            const int32_t backward =
                Morva_GetHomography(&image[0].x, &marker[0].x, 4, 0, record->image_to_metric.H);
            if (backward < 0) return backward;
            // Starts negative, so a residue that is not filled in counts as a refused pose.
            float pose_residue = -1;
            const int32_t posed =
                forward == MORVA_OK && backward == MORVA_OK
                    ? GetTransformsFromHomography(record, 1, width, height, &pose_residue)
                    : MORVA_INVALID_ARGUMENT;
            if (posed < 0) return posed;
            if (posed == MORVA_OK && pose_residue >= 0) return MORVA_OK;
            // The code, its length and the sizes stay in the record; only the flags show that the
            // marker has no usable pose. The remaining rotations and formats are not tried once a
            // code has validated.
            record->flags &= ~(PLANAR_DETECTED | PLANAR_CORRECTED);
            return MORVA_READ_FAILURE;
        }
    }
    // Reached when no enabled format validated in any rotation, and also when no format is
    // enabled.
    ClearMarker(record);
    return MORVA_READ_FAILURE;
}

}  // namespace orbel
