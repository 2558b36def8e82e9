// Reed-Solomon decoder on arbitrary blocks, shapes and erasure lists.
//
// Input: mode, k, nsym, erasure count, then bytes for erasures, data and
// damage. Mode bit 0 clear: the block is taken as is, and any result must
// keep the decoder's contract (refusals for bad shapes and positions, output
// untouched on failure, and on success a codeword within the code's reach of
// the block). Mode bit 0 set: a codeword is damaged within capacity and must
// decode to its data. Mode bit 1 passes a null erasure list.
#include <cstdint>
#include <cstring>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/codec/reed_solomon.h"

#include "fuzz/fuzz_input.h"

using namespace orbel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    const uint8_t mode = in.Next();
    const int k = in.Next();
    const int nsym = in.Next();
    const int count = in.Next();

    Morva_RSCodec* codec = nullptr;
    const int32_t made = Morva_RSNew(k, nsym, &codec);
    const bool valid_shape = nsym <= MORVA_RS_MAX_NSYM && k + nsym <= MORVA_RS_MAX_BLOCK;
    Check(made == (valid_shape ? MORVA_OK : MORVA_INVALID_ARGUMENT));
    if (made != MORVA_OK) {
        Check(codec == nullptr);
        return 0;
    }
    const int n = k + nsym;
    std::vector<uint8_t> block(n + 1), out(k + 1, 0xA5), cw(n + 1);
    int32_t errors = -7;

    if (mode & 1) {
        // Within capacity: e erasures and t errors with 2t + e <= nsym.
        for (int i = 0; i < k; ++i) block[i] = in.Next();
        Check(Morva_RSEncode(codec, block.data(), block.data()) == MORVA_OK);
        const std::vector<uint8_t> clean(block);
        const int e = n ? count % (nsym + 1) : 0;
        const int t = (nsym - e) / 2 ? in.Next() % ((nsym - e) / 2 + 1) : 0;
        std::vector<bool> used(n, false);
        std::vector<uint8_t> erased;
        for (int i = 0; i < e + t; ++i) {
            int pos = in.Next() % n;
            while (used[pos]) pos = (pos + 1) % n;
            used[pos] = true;
            if (i < e) {
                erased.push_back(static_cast<uint8_t>(pos));
                block[pos] = in.Next();
            } else {
                block[pos] ^= static_cast<uint8_t>(1 + in.Next() % 255);
            }
        }
        const int32_t rc = Morva_RSDecode(codec, block.data(), out.data(),
                                          erased.empty() ? nullptr : erased.data(),
                                          static_cast<uint8_t>(erased.size()), &errors);
        Check(rc == MORVA_OK && errors == 0);
        Check(std::memcmp(out.data(), clean.data(), k) == 0);
        Morva_RSFree(codec);
        return 0;
    }

    std::vector<uint8_t> erasures(count + 1);
    for (int i = 0; i < count; ++i) erasures[i] = in.Next();
    for (int i = 0; i < n; ++i) block[i] = in.Next();
    const uint8_t* list = (mode & 2) ? nullptr : erasures.data();

    bool in_range = true;
    std::vector<bool> seen(256, false);
    std::vector<uint8_t> distinct;
    if (list) {
        for (int i = 0; i < count; ++i) {
            if (erasures[i] >= n) in_range = false;
            if (!seen[erasures[i]]) distinct.push_back(erasures[i]);
            seen[erasures[i]] = true;
        }
    }
    const int32_t rc =
        Morva_RSDecode(codec, block.data(), out.data(), list, static_cast<uint8_t>(count), &errors);
    const bool untouched =
        std::vector<uint8_t>(out.begin(), out.begin() + k) == std::vector<uint8_t>(k, 0xA5);
    if (!in_range) {
        Check(rc == MORVA_INVALID_ARGUMENT && errors == -7 && untouched);
    } else if (static_cast<int>(distinct.size()) > nsym) {
        Check(rc == MORVA_TOO_MANY_CODE_ERASURES && errors == 1000 && untouched);
    } else if (rc == MORVA_TOO_MANY_CODE_ERRORS) {
        Check(errors >= 1 && errors <= nsym && untouched);
    } else {
        // A codeword that explains the block within the code's capacity.
        Check(rc == MORVA_OK && errors == 0);
        Check(Morva_RSEncode(codec, out.data(), cw.data()) == MORVA_OK);
        int t = 0;
        for (int i = 0; i < n; ++i) {
            if (cw[i] != block[i] && !(list && seen[i])) t++;
        }
        Check(2 * t + static_cast<int>(distinct.size()) <= nsym);
    }
    Morva_RSFree(codec);
    return 0;
}
