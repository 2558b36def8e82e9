// Reed-Solomon codec over GF(256) for the header codes printed on panels.
//
// Code: systematic, field polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D),
// primitive element 2, parity roots alpha^0 .. alpha^(nsym-1). A block is k
// data bytes followed by nsym parity bytes; byte 0 is the coefficient of the
// highest power. The decoder corrects t byte errors at unknown places and e
// erasures (bytes known to be unreliable) whenever 2t + e <= nsym.
//
// Memory: a codec owns one pool of 3n + 14(2 nsym + 2) bytes (n = k + nsym),
// allocated zero-filled by its first encode or decode; every intermediate
// polynomial lives in a fixed view of that pool, so a decode allocates
// nothing after the first call. The encoder's generator polynomial is kept in
// the codec's own pool, so codecs of different parity lengths never share
// state.
//
// Threads: no locks; a codec serves one call at a time, distinct codecs may be
// used on distinct threads.
//
// All inputs of the decoder are treated as untrusted (the bytes come from
// camera images): lengths and erasure positions are checked, and a refused or
// failed call leaves the caller's output untouched.
#pragma once

#include <cstdint>

namespace orbel {

// A view of one polynomial inside a codec's pool; coefficients highest power
// first.
struct Morva_Poly {
    uint8_t length;    // coefficients currently held
    uint8_t id;        // the view's number in its codec, 0 .. 16
    uint8_t capacity;  // bytes reserved for the view
    uint16_t offset;   // where the view's bytes start in the pool
    uint8_t** pool;    // the codec's pool slot (valid before the pool exists)
};

enum { MORVA_RS_VIEWS = 17 };

// Created only by Morva_RSNew, released only by Morva_RSFree.
struct Morva_RSCodec {
    uint8_t k;                         // data bytes per block
    uint8_t nsym;                      // parity bytes per block
    uint16_t pool_size;                // 3n + 14c bytes, c = 2 nsym + 2
    uint8_t** pool_slot;               // &pool, shared with every view
    uint8_t* pool;                     // null until the first encode or decode
    Morva_Poly views[MORVA_RS_VIEWS];  // laid out back to back in the pool
    uint8_t generator_ready;           // 1 once view 2 holds the generator
};

// Largest parity length: 2 nsym + 2 must fit the one-byte view capacity.
enum { MORVA_RS_MAX_NSYM = 126, MORVA_RS_MAX_BLOCK = 255 };

// Creates a codec for k data and nsym parity bytes. 0 with *codec set;
// MORVA_INVALID_ARGUMENT for a null out pointer, a negative count, nsym above
// 126 or k + nsym above 255; the negated system error number (-12) when the
// record cannot be allocated. *codec is written only on success.
int32_t Morva_RSNew(int32_t k, int32_t nsym, Morva_RSCodec** codec);

// Frees the codec and its pool; null is ignored.
void Morva_RSFree(Morva_RSCodec* codec);

// Decodes one block of k + nsym bytes into out (k bytes; may be the block
// itself). erasures lists block byte indexes known to be unreliable (null
// means none, whatever the count); repeated indexes count once.
//   0                            out = the corrected data, *error_count = 0
//   MORVA_TOO_MANY_CODE_ERASURES more distinct erasures than parity bytes;
//                                *error_count = 1000, out untouched
//   MORVA_TOO_MANY_CODE_ERRORS   not correctable; *error_count = the number of
//                                syndromes still non-zero, out untouched
//   MORVA_INVALID_ARGUMENT       a null codec, block, out or error_count, or
//                                an erasure index >= k + nsym; nothing written
//   negative                     the pool could not be allocated; nothing
//                                written
int32_t Morva_RSDecode(Morva_RSCodec* codec, const uint8_t* block, uint8_t* out,
                       const uint8_t* erasures, uint8_t erasure_count, int32_t* error_count);

// Morva_RSDecode with the data and parity bytes in separate buffers.
int32_t DecodeBlock(Morva_RSCodec* codec, const uint8_t* data, const uint8_t* parity, uint8_t* out,
                    const uint8_t* erasures, uint8_t erasure_count, int32_t* error_count);

// Writes the k data bytes followed by their nsym parity bytes to out (k +
// nsym bytes). 0, MORVA_INVALID_ARGUMENT for a null pointer, or the negated
// system error number when the pool cannot be allocated (out untouched).
int32_t Morva_RSEncode(Morva_RSCodec* codec, const uint8_t* data, uint8_t* out);

// Writes the nsym parity bytes of the k data bytes; results as Morva_RSEncode.
int32_t Morva_EncodeBlock(Morva_RSCodec* codec, const uint8_t* data, uint8_t* parity);

// GF(256) arithmetic of the code. Division by 0 gives a (log 0 reads as 0),
// GFinv(0) = 1 and GFpow(0, p) = 1; callers that care test for 0 first.
inline uint8_t GFadd(uint8_t a, uint8_t b) {
    return a ^ b;
}
inline uint8_t GFsub(uint8_t a, uint8_t b) {
    return a ^ b;
}
uint8_t GFmul(uint8_t a, uint8_t b);
uint8_t GFdiv(uint8_t a, uint8_t b);
uint8_t GFinv(uint8_t a);
uint8_t GFpow(uint8_t x, int64_t power);

}  // namespace orbel
