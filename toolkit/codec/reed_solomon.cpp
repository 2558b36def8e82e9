// Reed-Solomon errors-and-erasures decoder and systematic encoder.
//
// Decoding runs as numbered stages, each writing fixed views of the codec's
// pool: syndromes, Forney syndromes (erasures removed), Berlekamp-Massey error
// locator, Chien search for the error positions, errata locator and
// evaluator, Forney correction, and a final syndrome check, so that only a
// true codeword is ever handed out.
#include "toolkit/codec/reed_solomon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolkit/base/error.h"

namespace orbel {

namespace {

// exp[i] = alpha^(i mod 255) for i < 512, so that a sum of two logarithms
// indexes it without a modulo; log[0] reads 0.
struct GFTables {
    uint8_t exp[512];
    uint8_t log[256];
};

constexpr GFTables BuildGFTables() {
    GFTables t{};
    int x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
    return t;
}

constexpr GFTables kGF = BuildGFTables();

// The views of a codec's pool (see the layout in Morva_RSNew).
enum View {
    kReceived = 0,    // the block with its erased bytes set to 0; the message
    kCorrected = 1,   // the corrected block; message followed by parity
    kGenerator = 2,   // g(x), kept across encodes
    kScratchA = 3,    // factors, working locator, X_i, evaluator product
    kScratchB = 4,    // partial products, previous locator B, divisor
    kMagnitudes = 5,  // one error magnitude per block byte
    kScratchC = 6,    // scaled locators, reversed syndromes, factors
    kScratchD = 7,    // sums and products; the error evaluator
    kSyndromes = 8,   // nsym + 1 values, the first always 0
    kForney = 9,      // nsym Forney syndromes
    kErrataLoc = 10,  // errata locator
    kErrorLoc = 11,   // error locator without leading zeros
    kErrataPos = 12,  // erasures first, then the error positions found
    kErrorPos = 13,   // error positions found by the root search
    kCoefPow = 14,    // n - 1 - position of every erratum
    kEvalRev = 15,    // error evaluator in reverse order
};

// ---- views ---------------------------------------------------------------

Morva_Poly* V(Morva_RSCodec* c, int id) {
    return &c->views[id];
}
uint8_t* Ptr(const Morva_Poly* p) {
    return *p->pool + p->offset;
}
uint8_t PolyVal(const Morva_Poly* p, int i) {
    return Ptr(p)[i];
}

void PolyInit(Morva_Poly* p, int id, int offset, int capacity, uint8_t** pool) {
    p->length = 0;
    p->id = static_cast<uint8_t>(id);
    p->capacity = static_cast<uint8_t>(capacity);
    p->offset = static_cast<uint16_t>(offset);
    p->pool = pool;
}

void PolyReset(Morva_Poly* p) {
    std::memset(Ptr(p), 0, p->capacity);
}

// Copies m bytes to positions q .. q + m - 1; the length becomes q + m.
bool PolySet(Morva_Poly* p, const uint8_t* src, int q, int m) {
    if (q < 0 || m < 0 || q + m > p->capacity) return false;
    if (m > 0) std::memmove(Ptr(p) + q, src, static_cast<size_t>(m));
    p->length = static_cast<uint8_t>(q + m);
    return true;
}

// Adds one coefficient at the end while the new length stays below the
// capacity.
bool PolyAppend(Morva_Poly* p, uint8_t v) {
    if (p->length + 1 >= p->capacity) return false;
    Ptr(p)[p->length] = v;
    p->length++;
    return true;
}

bool PolyCopy(const Morva_Poly* src, Morva_Poly* dst) {
    return PolySet(dst, Ptr(src), 0, src->length);
}

bool PolyReverse(const Morva_Poly* src, Morva_Poly* dst) {
    if (src == dst || src->length > dst->capacity) return false;
    const uint8_t* s = Ptr(src);
    uint8_t* d = Ptr(dst);
    for (int i = 0; i < src->length; ++i) d[i] = s[src->length - 1 - i];
    dst->length = src->length;
    return true;
}

// out = p + q, aligned at the constant term.
bool poly_add(const Morva_Poly* p, const Morva_Poly* q, Morva_Poly* out) {
    const int len = p->length > q->length ? p->length : q->length;
    if (out == p || out == q || len > out->capacity) return false;
    uint8_t* o = Ptr(out);
    std::memset(o, 0, static_cast<size_t>(len));
    for (int i = 0; i < p->length; ++i) o[i + len - p->length] = PolyVal(p, i);
    for (int i = 0; i < q->length; ++i) o[i + len - q->length] ^= PolyVal(q, i);
    out->length = static_cast<uint8_t>(len);
    return true;
}

// out = p * q.
bool poly_mul(const Morva_Poly* p, const Morva_Poly* q, Morva_Poly* out) {
    const int len = (p->length && q->length) ? p->length + q->length - 1 : 0;
    if (out == p || out == q || len > out->capacity) return false;
    uint8_t* o = Ptr(out);
    std::memset(o, 0, static_cast<size_t>(len));
    for (int j = 0; j < q->length; ++j) {
        const uint8_t qj = PolyVal(q, j);
        if (!qj) continue;
        for (int i = 0; i < p->length; ++i) o[i + j] ^= GFmul(PolyVal(p, i), qj);
    }
    out->length = static_cast<uint8_t>(len);
    return true;
}

// out = p * x for a field element x; out may be p.
bool poly_scale(const Morva_Poly* p, uint8_t x, Morva_Poly* out) {
    if (p->length > out->capacity) return false;
    for (int i = 0; i < p->length; ++i) Ptr(out)[i] = GFmul(PolyVal(p, i), x);
    out->length = p->length;
    return true;
}

// p(x) by Horner's rule from coefficient 0.
uint8_t poly_eval(const Morva_Poly* p, uint8_t x) {
    uint8_t y = p->length ? PolyVal(p, 0) : 0;
    for (int i = 1; i < p->length; ++i) y = GFmul(y, x) ^ PolyVal(p, i);
    return y;
}

// out[e] = p(alpha^e) for e < count (count <= 255), by Horner's rule run
// for all e side by side: the chains are independent, so the table look-ups
// overlap instead of waiting on each other, and multiplying by alpha^e adds
// e to a logarithm, one look-up less than GFmul.
void poly_eval_powers(const Morva_Poly* p, int count, uint8_t* out) {
    const uint8_t* c = Ptr(p);
    const uint8_t first = p->length ? c[0] : 0;
    for (int e = 0; e < count; ++e) out[e] = first;
    for (int i = 1; i < p->length; ++i) {
        const uint8_t ci = c[i];
        for (int e = 0; e < count; ++e) {
            const uint8_t y = out[e];
            out[e] = static_cast<uint8_t>((y ? kGF.exp[kGF.log[y] + e] : 0) ^ ci);
        }
    }
}

// out = dividend mod divisor, for a divisor whose first coefficient is 1.
bool poly_div(const Morva_Poly* dividend, const Morva_Poly* divisor, Morva_Poly* out) {
    if (out == divisor || divisor->length == 0 || !PolyCopy(dividend, out)) return false;
    const int rem = divisor->length - 1;
    uint8_t* o = Ptr(out);
    for (int i = 0; i < dividend->length - rem; ++i) {
        const uint8_t coef = o[i];
        if (!coef) continue;
        for (int j = 1; j < divisor->length; ++j) {
            const uint8_t d = PolyVal(divisor, j);
            if (d) o[i + j] ^= GFmul(d, coef);
        }
    }
    if (dividend->length > rem) {
        std::memmove(o, o + dividend->length - rem, static_cast<size_t>(rem));
        out->length = static_cast<uint8_t>(rem);
    }
    return true;
}

int32_t EnsurePool(Morva_RSCodec* c) {
    if (c->pool) return MORVA_OK;
    errno = 0;
    c->pool = static_cast<uint8_t*>(std::calloc(c->pool_size, 1));
    return c->pool ? MORVA_OK : Morva_SystemError(errno);
}

int BlockLength(const Morva_RSCodec* c) {
    return c->k + c->nsym;
}

// ---- decoder stages -------------------------------------------------------

// syndromes = [0, R(alpha^0), ..., R(alpha^(nsym-1))]; returns how many of
// the nsym evaluations are non-zero.
int CalcSyndromes(Morva_RSCodec* c, const Morva_Poly* block) {
    Morva_Poly* s = V(c, kSyndromes);
    uint8_t* o = Ptr(s);
    int nonzero = 0;
    o[0] = 0;
    poly_eval_powers(block, c->nsym, o + 1);
    for (int i = 0; i < c->nsym; ++i)
        if (o[i + 1]) nonzero++;
    s->length = static_cast<uint8_t>(c->nsym + 1);
    return nonzero;
}

// Removes the erasures' contribution from the syndromes, leaving nsym values
// that describe the unknown errors alone.
bool CalcForneySyndromes(Morva_RSCodec* c) {
    const int n = BlockLength(c);
    Morva_Poly* powers = V(c, kScratchA);
    const Morva_Poly* erasures = V(c, kErrataPos);
    powers->length = 0;
    for (int i = 0; i < erasures->length; ++i) {
        Ptr(powers)[i] = static_cast<uint8_t>(n - 1 - PolyVal(erasures, i));
    }
    powers->length = erasures->length;
    Morva_Poly* t = V(c, kForney);
    if (!PolySet(t, Ptr(V(c, kSyndromes)) + 1, 0, c->nsym)) return false;
    uint8_t* tv = Ptr(t);
    for (int i = 0; i < powers->length; ++i) {
        const uint8_t x = kGF.exp[PolyVal(powers, i)];
        for (int j = 0; j + 1 < c->nsym; ++j) tv[j] = GFmul(tv[j], x) ^ tv[j + 1];
    }
    return true;
}

// Berlekamp-Massey over the Forney syndromes. Accepts the locator when its
// degree L leaves room for the erasures (2L + e <= nsym): view 11 then holds
// it and the result is 1; otherwise view 11 is empty and the result is 0.
int FindErrorLocator(Morva_RSCodec* c, int e) {
    Morva_Poly* loc = V(c, kScratchA);
    Morva_Poly* prev = V(c, kScratchB);
    Morva_Poly* scaled = V(c, kScratchC);
    Morva_Poly* sum = V(c, kScratchD);
    Morva_Poly* out = V(c, kErrorLoc);
    const uint8_t* t = Ptr(V(c, kForney));
    const uint8_t one = 1;
    out->length = 0;
    if (!PolySet(loc, &one, 0, 1) || !PolySet(prev, &one, 0, 1)) return 0;
    for (int k = 0; k < c->nsym - e; ++k) {
        uint8_t delta = t[k];
        for (int j = 1; j < loc->length && j <= k; ++j) {
            delta ^= GFmul(PolyVal(loc, loc->length - 1 - j), t[k - j]);
        }
        if (!PolyAppend(prev, 0)) return 0;
        if (!delta) continue;
        if (prev->length > loc->length) {
            if (!poly_scale(prev, delta, scaled)) return 0;
            if (!poly_scale(loc, GFinv(delta), prev)) return 0;
            if (!PolyCopy(scaled, loc)) return 0;
        }
        if (!poly_scale(prev, delta, scaled) || !poly_add(loc, scaled, sum) ||
            !PolyCopy(sum, loc)) {
            return 0;
        }
    }
    int lead = 0;
    while (lead < loc->length && PolyVal(loc, lead) == 0) lead++;
    const int degree = loc->length - lead - 1;
    if (degree < 0 || 2 * degree + e > c->nsym) return 0;
    return PolySet(out, Ptr(loc) + lead, 0, loc->length - lead) ? 1 : 0;
}

// Chien search: positions whose locator root lies in the block, appended to
// view 13 in ascending power order. 1 when as many roots were found as the
// locator's degree.
int FindErrors(Morva_RSCodec* c) {
    const int n = BlockLength(c);
    Morva_Poly* rev = V(c, kScratchA);
    Morva_Poly* found = V(c, kErrorPos);
    found->length = 0;
    const Morva_Poly* loc = V(c, kErrorLoc);
    if (loc->length == 0 || !PolyReverse(loc, rev)) return 0;
    uint8_t values[MORVA_RS_MAX_BLOCK];
    poly_eval_powers(rev, n, values);
    for (int i = 0; i < n; ++i) {
        if (values[i] == 0) {
            if (!PolyAppend(found, static_cast<uint8_t>(n - 1 - i))) return 0;
        }
    }
    return found->length == rev->length - 1 ? 1 : 0;
}

// Gamma(x) = product over the errata of (alpha^c_i x + 1), into view 10.
bool FindErrataLocator(Morva_RSCodec* c) {
    const Morva_Poly* powers = V(c, kCoefPow);
    Morva_Poly* gamma = V(c, kErrataLoc);
    Morva_Poly* factor = V(c, kScratchC);
    Morva_Poly* product = V(c, kScratchD);
    const uint8_t one = 1;
    if (!PolySet(gamma, &one, 0, 1)) return false;
    for (int i = 0; i < powers->length; ++i) {
        const uint8_t f[2] = {kGF.exp[PolyVal(powers, i)], 1};
        if (!PolySet(factor, f, 0, 2) || !poly_mul(gamma, factor, product) ||
            !PolyCopy(product, gamma)) {
            return false;
        }
    }
    return true;
}

// Omega = (reversed syndromes * Gamma) mod x^len(Gamma), into `out`.
bool FindErrorEvaluator(Morva_RSCodec* c, Morva_Poly* out) {
    Morva_Poly* rsynd = V(c, kScratchC);
    Morva_Poly* product = V(c, kScratchA);
    Morva_Poly* divisor = V(c, kScratchB);
    const Morva_Poly* gamma = V(c, kErrataLoc);
    if (!PolyReverse(V(c, kSyndromes), rsynd) || !poly_mul(rsynd, gamma, product)) return false;
    const int dlen = gamma->length + 1;
    if (dlen > divisor->capacity) return false;
    std::memset(Ptr(divisor), 0, static_cast<size_t>(dlen));
    Ptr(divisor)[0] = 1;
    divisor->length = static_cast<uint8_t>(dlen);
    return poly_div(product, divisor, out);
}

// Forney correction over the positions of view 12: view 1 = R + E. Fails when
// the errata cannot be separated (two equal locator values), which only a
// block beyond the code's capacity produces.
bool CorrectErrata(Morva_RSCodec* c) {
    const int n = BlockLength(c);
    const Morva_Poly* pos = V(c, kErrataPos);
    const int m = pos->length;
    Morva_Poly* powers = V(c, kCoefPow);
    for (int i = 0; i < m; ++i) Ptr(powers)[i] = static_cast<uint8_t>(n - 1 - PolyVal(pos, i));
    powers->length = static_cast<uint8_t>(m);
    Morva_Poly* omega = V(c, kScratchD);
    if (!FindErrataLocator(c) || !FindErrorEvaluator(c, omega)) return false;
    if (!PolyReverse(omega, V(c, kEvalRev))) return false;

    Morva_Poly* x = V(c, kScratchA);
    for (int i = 0; i < m; ++i) Ptr(x)[i] = kGF.exp[PolyVal(powers, i)];
    x->length = static_cast<uint8_t>(m);

    Morva_Poly* mag = V(c, kMagnitudes);
    PolyReset(mag);
    mag->length = static_cast<uint8_t>(n);
    for (int i = 0; i < m; ++i) {
        const uint8_t xi = PolyVal(x, i);
        const uint8_t y_inv = GFinv(xi);
        uint8_t deriv = 1;
        for (int j = 0; j < m; ++j) {
            if (j != i) deriv = GFmul(deriv, 1 ^ GFmul(y_inv, PolyVal(x, j)));
        }
        if (!deriv) return false;
        // The first consecutive root is alpha^0, hence the factor X_i^1.
        const uint8_t y = GFmul(xi, poly_eval(omega, y_inv));
        Ptr(mag)[PolyVal(pos, i)] = GFdiv(y, deriv);
    }
    Morva_Poly* out = V(c, kCorrected);
    for (int i = 0; i < n; ++i) Ptr(out)[i] = PolyVal(V(c, kReceived), i) ^ PolyVal(mag, i);
    out->length = static_cast<uint8_t>(n);
    return true;
}

// g(x) = (x + alpha^0)(x + alpha^1) ... (x + alpha^(nsym-1)), into view 2.
bool GeneratorPoly(Morva_RSCodec* c) {
    Morva_Poly* g = V(c, kGenerator);
    Morva_Poly* factor = V(c, kScratchA);
    Morva_Poly* product = V(c, kScratchB);
    const uint8_t one = 1;
    if (!PolySet(g, &one, 0, 1)) return false;
    for (int i = 0; i < c->nsym; ++i) {
        const uint8_t f[2] = {1, kGF.exp[i]};
        if (!PolySet(factor, f, 0, 2) || !poly_mul(g, factor, product) || !PolyCopy(product, g)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// ---- field ----------------------------------------------------------------

uint8_t GFmul(uint8_t a, uint8_t b) {
    if (!a || !b) return 0;
    return kGF.exp[kGF.log[a] + kGF.log[b]];
}

uint8_t GFdiv(uint8_t a, uint8_t b) {
    if (!a) return 0;
    return kGF.exp[(kGF.log[a] + 255 - kGF.log[b]) % 255];
}

uint8_t GFinv(uint8_t a) {
    return kGF.exp[255 - kGF.log[a]];
}

uint8_t GFpow(uint8_t x, int64_t power) {
    // Reduce the power first so that log x * power cannot overflow.
    const int64_t p = power % 255;
    int64_t e = (kGF.log[x] * p) % 255;
    if (e < 0) e += 255;
    return kGF.exp[e];
}

// ---- codec ----------------------------------------------------------------

int32_t Morva_RSNew(int32_t k, int32_t nsym, Morva_RSCodec** codec) {
    if (!codec || k < 0 || nsym < 0 || nsym > MORVA_RS_MAX_NSYM || k + nsym > MORVA_RS_MAX_BLOCK) {
        return MORVA_INVALID_ARGUMENT;
    }
    errno = 0;
    Morva_RSCodec* c = static_cast<Morva_RSCodec*>(std::calloc(1, sizeof(Morva_RSCodec)));
    if (!c) return Morva_SystemError(errno);
    const int n = k + nsym;
    const int cap = 2 * nsym + 2;
    c->k = static_cast<uint8_t>(k);
    c->nsym = static_cast<uint8_t>(nsym);
    c->pool_size = static_cast<uint16_t>(3 * n + 14 * cap);
    c->pool_slot = &c->pool;
    // Views 0, 1 and 5 hold whole blocks; the others c bytes each.
    int offset = 0;
    for (int id = 0; id < MORVA_RS_VIEWS; ++id) {
        const int size = (id == kReceived || id == kCorrected || id == kMagnitudes) ? n : cap;
        PolyInit(&c->views[id], id, offset, size, c->pool_slot);
        offset += size;
    }
    *codec = c;
    return MORVA_OK;
}

void Morva_RSFree(Morva_RSCodec* codec) {
    if (!codec) return;
    std::free(codec->pool);
    std::free(codec);
}

int32_t DecodeBlock(Morva_RSCodec* c, const uint8_t* data, const uint8_t* parity, uint8_t* out,
                    const uint8_t* erasures, uint8_t erasure_count, int32_t* error_count) {
    if (!c || !data || !out || !error_count || (!parity && c->nsym > 0)) {
        return MORVA_INVALID_ARGUMENT;
    }
    const int n = BlockLength(c);

    // Step 1. Check the erasure positions; a repeated one counts once.
    uint8_t positions[256];
    int e = 0;
    if (erasures) {
        bool seen[256] = {};
        for (int i = 0; i < erasure_count; ++i) {
            const uint8_t p = erasures[i];
            if (p >= n) return MORVA_INVALID_ARGUMENT;
            if (!seen[p]) {
                seen[p] = true;
                positions[e++] = p;
            }
        }
    }
    const int32_t rc = EnsurePool(c);
    if (rc != MORVA_OK) return rc;
    if (e > c->nsym) {
        *error_count = 1000;
        return MORVA_TOO_MANY_CODE_ERASURES;
    }

    // Step 2. The received block with its erased bytes set to 0.
    Morva_Poly* r = V(c, kReceived);
    PolySet(r, data, 0, c->k);
    PolySet(r, parity, c->k, c->nsym);
    PolySet(V(c, kErrataPos), positions, 0, e);
    for (int i = 0; i < e; ++i) Ptr(r)[positions[i]] = 0;

    // Step 3. A codeword already.
    if (CalcSyndromes(c, r) == 0) {
        std::memcpy(out, Ptr(r), c->k);
        *error_count = 0;
        return MORVA_OK;
    }

    // Step 4. Locate the unknown errors; a refused locator leaves only the
    // erasures to correct.
    if (!CalcForneySyndromes(c)) return MORVA_TOO_MANY_CODE_ERRORS;
    FindErrorLocator(c, e);
    FindErrors(c);
    Morva_Poly* errata = V(c, kErrataPos);
    const Morva_Poly* found = V(c, kErrorPos);
    if (!PolySet(errata, Ptr(found), errata->length, found->length)) {
        PolySet(errata, positions, 0, e);
    }

    // Step 5. Correct, then accept only a codeword.
    const Morva_Poly* result = CorrectErrata(c) ? V(c, kCorrected) : r;
    const int nonzero = CalcSyndromes(c, result);
    if (nonzero > 0) {
        *error_count = nonzero;
        return MORVA_TOO_MANY_CODE_ERRORS;
    }
    std::memcpy(out, Ptr(result), c->k);
    *error_count = 0;
    return MORVA_OK;
}

int32_t Morva_RSDecode(Morva_RSCodec* codec, const uint8_t* block, uint8_t* out,
                       const uint8_t* erasures, uint8_t erasure_count, int32_t* error_count) {
    if (!codec || !block) return MORVA_INVALID_ARGUMENT;
    return DecodeBlock(codec, block, block + codec->k, out, erasures, erasure_count, error_count);
}

int32_t Morva_EncodeBlock(Morva_RSCodec* c, const uint8_t* data, uint8_t* parity) {
    if (!c || !data || (!parity && c->nsym > 0)) return MORVA_INVALID_ARGUMENT;
    const int32_t rc = EnsurePool(c);
    if (rc != MORVA_OK) return rc;
    const int n = BlockLength(c);
    Morva_Poly* msg = V(c, kReceived);
    Morva_Poly* out = V(c, kCorrected);
    PolyReset(msg);
    PolyReset(out);
    if (!c->generator_ready) {
        if (!GeneratorPoly(c)) return MORVA_INVALID_ARGUMENT;
        c->generator_ready = 1;
    }
    const uint8_t* g = Ptr(V(c, kGenerator));
    PolySet(msg, data, 0, c->k);
    PolySet(out, data, 0, c->k);
    out->length = static_cast<uint8_t>(n);
    uint8_t* o = Ptr(out);
    for (int i = 0; i < c->k; ++i) {
        const uint8_t coef = o[i];
        if (!coef) continue;
        for (int j = 1; j <= c->nsym; ++j) o[i + j] ^= GFmul(g[j], coef);
    }
    if (c->nsym > 0) std::memcpy(parity, o + c->k, c->nsym);
    return MORVA_OK;
}

int32_t Morva_RSEncode(Morva_RSCodec* c, const uint8_t* data, uint8_t* out) {
    if (!c || !data || !out) return MORVA_INVALID_ARGUMENT;
    const int32_t rc = EnsurePool(c);
    if (rc != MORVA_OK) return rc;
    // The data may overlap out; the encoder works on its own copy in the pool.
    uint8_t parity[MORVA_RS_MAX_BLOCK];
    const int32_t enc = Morva_EncodeBlock(c, data, parity);
    if (enc != MORVA_OK) return enc;
    std::memmove(out, data, c->k);
    std::memcpy(out + c->k, parity, c->nsym);
    return MORVA_OK;
}

}  // namespace orbel
