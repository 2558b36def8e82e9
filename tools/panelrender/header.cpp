/*
 * Encodes a panel code into data and parity bytes, then turns those bytes into module positions.
 * BuildHeader assembles the data block with its check bytes and has the Reed-Solomon codec derive
 * an equally long parity block. HeaderModules needs that result, since it reads n bytes from both
 * blocks.
 */
#include "tools/panelrender/header.h"

#include "toolkit/codec/fletcher.h"
#include "toolkit/codec/reed_solomon.h"

namespace orbel {
namespace panelrender {

namespace {

// Appends the check bytes; false when they come out all zero.
bool AppendCheck(std::vector<uint8_t>* d, Check check) {
    if (check == Check::kXor) {
        uint8_t x = 0;
        for (uint8_t b : *d) x ^= b;
        d->push_back(x);
        return x != 0;
    }
    uint8_t c0 = 0, c1 = 0;
    Morva_Fletcher16_checkbytes(d->data(), static_cast<int32_t>(d->size()), &c0, &c1);
    d->push_back(c0);
    d->push_back(c1);
    return c0 != 0 || c1 != 0;
}

}  // namespace

int BuildHeader(const std::vector<uint8_t>& code, Check check, bool standard,
                uint16_t standard_code, HeaderCode* out) {
    if (!out || code.empty() || code[0] > 3) return -1;
    const int checks = check == Check::kXor ? 1 : 2;
    // Counts the header byte, the optional standard code, the payload without code[0], and the
    // checks: a 5-byte code with standard and Fletcher gives 1 + 2 + 4 + 2 = 9.
    const int n = 1 + (standard ? 2 : 0) + static_cast<int>(code.size()) - 1 + checks;
    if (n < 3 || n > 64) return -1;
    uint8_t head = static_cast<uint8_t>((standard ? 0x80 : 0) | (code[0] << 4) |
                                        (check == Check::kFletcher ? 1 : 0));
    std::vector<uint8_t> d;
    for (int attempt = 0; attempt < 2; ++attempt) {
        d.assign(1, head);
        if (standard) {
            d.push_back(static_cast<uint8_t>(standard_code >> 8));
            d.push_back(static_cast<uint8_t>(standard_code & 0xFF));
        }
        d.insert(d.end(), code.begin() + 1, code.end());
        if (AppendCheck(&d, check)) break;
        // With XOR, header 0x10 and payload 0x10 give check 0; the retry uses 0x12 and gives 0x02.
        head |= 0x02;  // an uninterpreted bit turns zero check bytes into valid ones
    }
    Morva_RSCodec* rs = nullptr;
    int r = Morva_RSNew(n, n, &rs);
    if (r != 0) return r;
    std::vector<uint8_t> parity(n);
    r = Morva_EncodeBlock(rs, d.data(), parity.data());
    // Freed before the result is tested, so a failed encode releases the codec too.
    Morva_RSFree(rs);
    if (r != 0) return r;
    out->n = n;
    out->data = d;
    out->parity = parity;
    return 0;
}

std::vector<Module> HeaderModules(const HeaderCode& h) {
    std::vector<Module> m;
    const int n = h.n;
    m.reserve(16 * n);
    for (int block = 0; block < 2; ++block) {
        const std::vector<uint8_t>& bytes = block == 0 ? h.data : h.parity;
        for (int k = 0; k < n; ++k) {
            for (int b = 0; b < 8; ++b) {
                const bool set = (bytes[k] >> (7 - b)) & 1;
                float x, y;
                // Integer division picks the column. For n = 9, k = 1, b = 5, block A gives (9,
                // 2.5) and block B (45, 1.5), which add up to (4n + 18, 4), the half turn.
                if (block == 0) {
                    x = 6.0f + 2.0f * k + (b / 4);
                    y = 3.5f - (b % 4);
                } else {
                    x = 4.0f * n + 12.0f - 2.0f * k - (b / 4);
                    y = 0.5f + (b % 4);
                }
                m.push_back({{x, y}, set});
            }
        }
    }
    return m;
}

}  // namespace panelrender
}  // namespace orbel
