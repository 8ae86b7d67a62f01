// G.726 ADPCM encoder core (integer form of the standard).
#include "aenc_lib/G726Coder.h"

#include <cstdlib>

// Each code table has 2^codeBits entries and is mirrored: entry i equals entry codes - 1 - i,
// because a negative difference is sent as the complement of the positive code. The sign therefore
// never changes the looked-up value.
struct G726Tables {
  const int* quant;   // decision levels of the log-domain quantizer
  int quantSize;
  const int* dqln;    // inverse quantizer output per code
  const int* wi;      // scale factor multipliers per code (x32)
  const int* fi;      // transition factors per code
};

namespace {

constexpr int kQuant16[] = {261};
constexpr int kDqln16[] = {116, 365, 365, 116};
constexpr int kWi16[] = {-704, 14048, 14048, -704};
constexpr int kFi16[] = {0, 0xE00, 0xE00, 0};

constexpr int kQuant24[] = {8, 218, 331};
constexpr int kDqln24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int kWi24[] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int kFi24[] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr int kQuant32[] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int kDqln32[] = {-2048, 4, 135, 213, 273, 323, 373, 425,
                           425,   373, 323, 273, 213, 135, 4,   -2048};
constexpr int kWi32[] = {-384, 576, 1312, 2048, 3584, 6336, 11360, 35904,
                         35904, 11360, 6336, 3584, 2048, 1312, 576, -384};
constexpr int kFi32[] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00,
                         0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

constexpr int kQuant40[] = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
constexpr int kDqln40[] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395, 429,
                           459,   488, 514, 539, 566, 566, 539, 514, 488, 459, 429,
                           395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int kWi40[] = {448,  448,  768,  1248, 1280, 1312, 1856, 3200, 4512, 5728, 7008,
                         8960, 11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960, 7008,
                         5728, 4512, 3200, 1856, 1312, 1280, 1248, 768,  448,  448};
constexpr int kFi40[] = {0,     0,     0,     0,     0,     0x200, 0x200, 0x200, 0x200, 0x200, 0x400,
                         0x600, 0x800, 0xA00, 0xC00, 0xC00, 0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400,
                         0x200, 0x200, 0x200, 0x200, 0x200, 0,     0,     0,     0,     0};

// The second field is the number of decision levels, 2^(bits - 1) - 1: 1, 3, 7 and 15 for 2 to 5
// bits.
constexpr G726Tables kTables16 = {kQuant16, 1, kDqln16, kWi16, kFi16};
constexpr G726Tables kTables24 = {kQuant24, 3, kDqln24, kWi24, kFi24};
constexpr G726Tables kTables32 = {kQuant32, 7, kDqln32, kWi32, kFi32};
constexpr G726Tables kTables40 = {kQuant40, 15, kDqln40, kWi40, kFi40};

// Index of the first entry of `table` above `val` (size when none).
int quan(int val, const int* table, int size) {
  int i = 0;
  while (i < size && val >= table[i]) ++i;
  return i;
}

// floor(log2(v)) + 1 for v > 0, 0 for v == 0 (the powers-of-two search).
int exp_of(int v) {
  int e = 0;
  while (e < 15 && v >= (1 << e)) ++e;
  return e;
}

// Product of a predictor coefficient and a value in floating form.
int fmult(int an, int srn) {
  const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
  // Normalises the coefficient to a mantissa of 32..63. For anmag = 100, exp_of gives 7, so anexp
  // is 1 and the mantissa 50. Zero takes mantissa 32 as well.
  const int anexp = exp_of(anmag) - 6;
  const int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
  const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
  const int wanmant = (anmant * (srn & 077) + 0x30) >> 4;
  const int retval = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
  // The stored floating form is negative exactly when its value is, so the XOR of the two operands
  // gives the sign of the product.
  return (an ^ srn) < 0 ? -retval : retval;
}

// The sum is at twice the signal scale; callers halve it, and only after adding the pole part when
// they need the full estimate.
int predictor_zero(const G726State* s) {
  int sezi = 0;
  for (int i = 0; i < 6; ++i) sezi += fmult(s->b[i] >> 2, s->dq[i]);
  return sezi;
}

int predictor_pole(const G726State* s) {
  return fmult(s->a[1] >> 2, s->sr[1]) + fmult(s->a[0] >> 2, s->sr[0]);
}

// Mixes the fast and slow step sizes by ap. With ap = 128, al is 32, so yu = 1000 against a slow
// value of 600 gives 600 + (400 * 32 >> 6) = 800. From ap = 256 up, only yu counts.
int step_size(const G726State* s) {
  if (s->ap >= 256) return s->yu;
  int y = s->yl >> 6;
  const int dif = s->yu - y;
  const int al = s->ap >> 2;
  if (dif > 0) y += (dif * al) >> 6;
  else if (dif < 0) y += (dif * al + 0x3F) >> 6;
  return y;
}

// Works in base-2 logarithms with 7 fraction bits, so subtracting y >> 2 divides by the step size.
// At 32 kbit/s with y = 2176, d = 100 gives e = 6, mant = 72, dl = 840 and dln = 296, which is
// below 300, so the code is 4; d = -100 gives 15 - 4 = 11.
int quantize(int d, int y, const G726State* s) {
  const int dqm = std::abs(d);
  const int e = exp_of(dqm >> 1);
  const int mant = ((dqm << 7) >> e) & 0x7F;
  const int dl = (e << 7) + mant;
  const int dln = dl - (y >> 2);
  const int size = s->tables->quantSize;
  const int i = quan(dln, s->tables->quant, size);
  const int codes = 1 << s->codeBits;
  if (d < 0) return codes - 1 - i;
  // Above 16 kbit/s code 0 is the zero output; a positive zero is sent as
  // the smallest negative step instead.
  if (i == 0 && s->codeBits > 2) return codes - 1;
  return i;
}

// Returns sign and magnitude, not two's complement: a negative result is the magnitude minus
// 0x8000, so callers mask the low bits to get it back. Code 4 at 32 kbit/s with y = 2176 gives dql
// = 273 + 544 = 817, dex = 6, dqt = 177 and dq = 88.
int reconstruct(bool sign, int dqln, int y) {
  const int dql = dqln + (y >> 2);
  if (dql < 0) return sign ? -0x8000 : 0;
  const int dex = (dql >> 7) & 15;
  const int dqt = 128 + (dql & 127);
  const int dq = (dqt << 7) >> (14 - dex);
  return sign ? dq - 0x8000 : dq;
}

// Packs a 4-bit exponent above a 6-bit mantissa: 88 becomes 7 * 64 + 44 = 492. Subtracting 0x400
// for a negative value leaves those ten bits unchanged for fmult.
int16_t to_float(int mag, bool negative) {
  const int e = exp_of(mag);
  const int v = (e << 6) + ((mag << 6) >> e);
  return static_cast<int16_t>(negative ? v - 0x400 : v);
}

// Adapts the state for the next sample. The order matters: the threshold needs the old yl, and the
// coefficients need the old pk and dq, so the histories shift only afterwards.
void update(G726State* s, int y, int wi, int fi, int dq, int sr, int dqsez) {
  const int pk0 = dqsez < 0 ? 1 : 0;
  const int mag = dq & 0x7FFF;

  // The transition threshold is about three quarters of a level derived from yl. After a reset yl
  // = 34816 gives ylint = 1, ylfrac = 2, thr1 = 68 and dqthr = 51.
  const int ylint = s->yl >> 15;
  const int ylfrac = (s->yl >> 10) & 0x1F;
  const int thr1 = (32 + ylfrac) << ylint;
  const int thr2 = ylint > 9 ? 31 << 10 : thr1;
  const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  const int tr = s->td != 0 && mag > dqthr ? 1 : 0;

  int yu = y + ((wi - y) >> 5);
  if (yu < 544) yu = 544;
  else if (yu > 5120) yu = 5120;
  s->yu = static_cast<int16_t>(yu);
  // yl is kept at 64 times the scale of yu, and moves 1/64 of the way towards it per sample.
  s->yl += s->yu + ((-s->yl) >> 6);

  int a2p = 0;
  // A transition after a detected tone clears the whole predictor; a2p stays 0.
  if (tr == 1) {
    s->a[0] = s->a[1] = 0;
    for (int16_t& b : s->b) b = 0;
  } else {
    const int pks1 = pk0 ^ s->pk[0];
    a2p = s->a[1] - (s->a[1] >> 7);
    if (dqsez != 0) {
      const int fa1 = pks1 ? s->a[0] : -s->a[0];
      if (fa1 < -8191) a2p -= 0x100;
      else if (fa1 > 8191) a2p += 0xFF;
      else a2p += fa1 >> 5;
      // The limits sit 0x80 either side of 12288, so the coefficient ends within +-12288 once the
      // step of 0x80 is applied.
      if (pk0 ^ s->pk[1]) {
        if (a2p <= -12160) a2p = -12288;
        else if (a2p >= 12416) a2p = 12288;
        else a2p -= 0x80;
      } else if (a2p <= -12416) {
        a2p = -12288;
      } else if (a2p >= 12160) {
        a2p = 12288;
      } else {
        a2p += 0x80;
      }
    }
    s->a[1] = static_cast<int16_t>(a2p);

    int a1 = s->a[0] - (s->a[0] >> 8);
    if (dqsez != 0) a1 += pks1 == 0 ? 192 : -192;
    // The bound on a[0] depends on the new a[1], so that one is computed first; it keeps the
    // two-pole filter stable. With a2p = 12288, a1 is held to +-3072.
    const int a1ul = 15360 - a2p;
    if (a1 < -a1ul) a1 = -a1ul;
    else if (a1 > a1ul) a1 = a1ul;
    s->a[0] = static_cast<int16_t>(a1);

    for (int i = 0; i < 6; ++i) {
      int b = s->b[i];
      // The leak is 1/512 at 40 kbit/s and 1/256 at the other rates. A zero difference applies the
      // leak alone.
      b -= s->codeBits == 5 ? b >> 9 : b >> 8;
      if (mag != 0) b += (dq ^ s->dq[i]) >= 0 ? 128 : -128;
      s->b[i] = static_cast<int16_t>(b);
    }
  }

  for (int i = 5; i > 0; --i) s->dq[i] = s->dq[i - 1];
  // Zero is stored as exponent 0 with mantissa 32; 0xFC20 is the same value with the negative
  // sign.
  if (mag == 0) s->dq[0] = static_cast<int16_t>(dq >= 0 ? 0x20 : 0xFC20);
  else s->dq[0] = to_float(mag, dq < 0);

  s->sr[1] = s->sr[0];
  if (sr == 0) s->sr[0] = 0x20;
  else if (sr > 0) s->sr[0] = to_float(sr, false);
  else if (sr > -32768) s->sr[0] = to_float(-sr, true);
  else s->sr[0] = static_cast<int16_t>(0xFC20);

  s->pk[1] = s->pk[0];
  s->pk[0] = static_cast<int16_t>(pk0);

  if (tr == 1) s->td = 0;
  else s->td = a2p < -11776 ? 1 : 0;

  s->dms = static_cast<int16_t>(s->dms + ((fi - s->dms) >> 5));
  // dml is kept at four times the scale of dms, hence the shift by 2 before the two are compared
  // below.
  s->dml = static_cast<int16_t>(s->dml + (((fi << 2) - s->dml) >> 7));

  int ap = s->ap;
  // ap moves 1/16 of the way towards 0x200 for small steps, tones or changing signals, and towards
  // 0 for steady ones. A transition sets 256, which makes step_size use yu alone.
  if (tr == 1) ap = 256;
  else if (y < 1536 || s->td == 1 || std::abs((s->dms << 2) - s->dml) >= (s->dml >> 3))
    ap += (0x200 - ap) >> 4;
  else ap += (-ap) >> 4;
  s->ap = static_cast<int16_t>(ap);
}

}  // namespace

// An unsupported rate returns before `st` is touched.
bool g726_reset(G726State* st, int kbps) {
  const G726Tables* t = nullptr;
  int bits = 0;
  switch (kbps) {
    case 16: t = &kTables16; bits = 2; break;
    case 24: t = &kTables24; bits = 3; break;
    case 32: t = &kTables32; bits = 4; break;
    case 40: t = &kTables40; bits = 5; break;
    default: return false;
  }
  *st = G726State{};
  // 34816 is 544 * 64, so both step sizes start at the same minimum.
  st->yl = 34816;
  st->yu = 544;
  for (int16_t& v : st->dq) v = 32;
  for (int16_t& v : st->sr) v = 32;
  st->codeBits = bits;
  st->tables = t;
  return true;
}

namespace {

// The decoder half both directions share: reconstructs code i against the
// prediction and adapts the state; the reconstructed signal.
int decode_step(G726State* s, int i, int sez, int se, int y) {
  const int signBit = 1 << (s->codeBits - 1);
  const int dq = reconstruct((i & signBit) != 0, s->tables->dqln[i], y);
  const int sr = dq < 0 ? se - (dq & 0x3FFF) : se + dq;
  // The quantized difference plus the zero-coefficient estimate; its sign drives the pole
  // adaptation.
  const int dqsez = sr + sez - se;
  update(s, y, s->tables->wi[i], s->tables->fi[i], dq, sr, dqsez);
  return sr;
}

}  // namespace

// Call once per sample in order, as each code depends on the state left by the previous one.
// Prediction and step size are read before decode_step changes them.
int g726_encode(G726State* s, int sl) {
  const int sezi = predictor_zero(s);
  const int sez = sezi >> 1;
  const int se = (sezi + predictor_pole(s)) >> 1;
  const int d = sl - se;
  const int y = step_size(s);
  const int i = quantize(d, y, s);
  decode_step(s, i, sez, se, y);
  return i;
}

int16_t g726_decode(G726State* s, int code) {
  const int i = code & ((1 << s->codeBits) - 1);
  const int sezi = predictor_zero(s);
  const int sez = sezi >> 1;
  const int se = (sezi + predictor_pole(s)) >> 1;
  const int y = step_size(s);
  int sr = decode_step(s, i, sez, se, y);
  // Only the output is clamped; the state keeps the unclamped value. The largest result is 8191 *
  // 4 = 32764.
  if (sr > 8191) sr = 8191;
  else if (sr < -8192) sr = -8192;
  return static_cast<int16_t>(sr * 4);
}
