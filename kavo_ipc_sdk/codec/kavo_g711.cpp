// Table-driven G.711. The encode tables hold, for every non-negative
// magnitude, the code of the ITU-T reference encoder; a negative sample is
// encoded from its magnitude with the sign bit cleared (so -32768 codes as
// -32767). The mu-law expansion gives +2 and -2 for the two zero codes.
#include "kavo_g711.h"

#include <stdio.h>

namespace {

// ITU-T G.711 A-law of a non-negative 16-bit sample.
uint8_t AlawOfPositive(int x)
{
    // Dropping four bits makes 16 neighbouring magnitudes share a code. For 1000, ix is 62; one
    // halving gives 31 with exp 2, and the result is (47 | 0x80) ^ 0x55 = 0xFA, which AlawExpand
    // turns into 1008.
    int ix = x >> 4;
    if (ix > 15) {
        int exp = 1;
        while (ix > 16 + 15) {
            ix >>= 1;
            exp++;
        }
        ix -= 16;
        ix += exp << 4;
    }
    return static_cast<uint8_t>((ix | 0x80) ^ 0x55);
}

// ITU-T G.711 mu-law of a non-negative 16-bit sample.
uint8_t UlawOfPositive(int x)
{
    int absno = (x >> 2) + 33;
    // Without this cap 32767 would give 8224, segment 9 and a high part of -1; capped, it lands in
    // segment 8 and codes as 0x80.
    if (absno > 0x1FFF) absno = 0x1FFF;
    int seg = 1;
    for (int i = absno >> 6; i != 0; i >>= 1) seg++;
    const int high = 8 - seg;
    const int low = 15 - ((absno >> seg) & 0x0F);
    return static_cast<uint8_t>(((high << 4) | low) | 0x80);
}

int16_t AlawExpand(uint8_t code)
{
    const int a = code ^ 0x55;
    const int exp = (a >> 4) & 0x07;
    const int mant = a & 0x0F;
    // The 8 added is half a step and puts the result mid-interval; segments above 0 also regain
    // their implied leading bit (0x100) before the shift.
    int v = exp == 0 ? (mant << 4) + 8 : ((mant << 4) + 0x108) << (exp - 1);
    return static_cast<int16_t>((a & 0x80) != 0 ? v : -v);
}

int16_t UlawExpand(uint8_t code)
{
    // The formula below yields 0 for both of these codes, so they are answered first.
    if (code == 0xFF) return 2;
    if (code == 0x7F) return -2;
    // Mu-law codes are stored inverted. 0xCE becomes 0x31: segment 3, step 64, so 1024 + 64 + 32 -
    // 132 = 988.
    const int u = static_cast<uint8_t>(~code);
    const int exp = (u >> 4) & 0x07;
    const int step = 4 << (exp + 1);
    const int v = (0x80 << exp) + step * (u & 0x0F) + step / 2 - 4 * 33;
    return static_cast<int16_t>((u & 0x80) != 0 ? -v : v);
}

struct Tables {
    uint8_t alaw[2048];  // by magnitude / 16
    uint8_t ulaw[4096];  // by (magnitude - 4) / 8; magnitudes 0..3 are 0xFF
    int16_t alaw_dec[256];
    int16_t ulaw_dec[256];
    Tables()
    {
        for (int i = 0; i < 2048; i++) alaw[i] = AlawOfPositive(i * 16);
        for (int i = 0; i < 4096; i++) ulaw[i] = UlawOfPositive(4 + i * 8);
        for (int c = 0; c < 256; c++) {
            alaw_dec[c] = AlawExpand(static_cast<uint8_t>(c));
            ulaw_dec[c] = UlawExpand(static_cast<uint8_t>(c));
        }
    }
};

const Tables& T()
{
    // Built on the first call; C++ makes that initialisation thread-safe, and the tables are only
    // read afterwards.
    static const Tables t;
    return t;
}

uint8_t Encode(uint8_t law, int16_t s)
{
    // A magnitude of 32768 would give index 2048, one past the end of the A-law table.
    const int mag = s < 0 ? (s == -32768 ? 32767 : -s) : s;
    uint8_t code;
    if (law == KAVO_G711_ALAW) {
        code = T().alaw[mag >> 4];
    } else {
        // Magnitudes 4 to 11 share index 0 and 32767 reaches 4095, the last entry; below 4 the
        // subtraction would go negative.
        code = mag < 4 ? 0xFF : T().ulaw[(mag - 4) >> 3];
    }
    // Bit 7 is the sign in both laws, and the A-law XOR with 0x55 leaves it alone.
    return s < 0 ? static_cast<uint8_t>(code & 0x7F) : code;
}

}  // namespace

extern "C" int kavo_g711_encode(uint8_t law, const int16_t* pcm, uint32_t len, uint8_t* out,
                                uint32_t* out_count)
{
    if (pcm == nullptr || out == nullptr) {
        printf("%s %d error\n", __func__, __LINE__);
        return -1;
    }
    // len counts bytes, so an odd last byte is ignored. A law other than KAVO_G711_ALAW is coded
    // as mu-law.
    const uint32_t n = len / 2;
    for (uint32_t i = 0; i < n; i++) out[i] = Encode(law, pcm[i]);
    if (out_count != nullptr) *out_count = n;
    return 0;
}

extern "C" int kavo_g711_encode_16K(uint8_t law, const int16_t* pcm, uint32_t len, uint8_t* out,
                                    uint32_t* out_count)
{
    if (pcm == nullptr || out == nullptr) {
        printf("%s %d error\n", __func__, __LINE__);
        return -1;
    }
    // Keeps every second sample, halving the rate: 8 bytes hold four samples and give two codes,
    // from samples 0 and 2.
    const uint32_t n = len / 4;
    for (uint32_t i = 0; i < n; i++) out[i] = Encode(law, pcm[2 * i]);
    if (out_count != nullptr) *out_count = n;
    return 0;
}

extern "C" int kavo_g711_decode(uint8_t law, const uint8_t* codes, uint32_t count, int16_t* pcm,
                                uint32_t* out_len)
{
    if (codes == nullptr || pcm == nullptr) return -1;
    // pcm needs room for count samples; the length reported back is in bytes.
    const int16_t* table = law == KAVO_G711_ALAW ? T().alaw_dec : T().ulaw_dec;
    for (uint32_t i = 0; i < count; i++) pcm[i] = table[codes[i]];
    if (out_len != nullptr) *out_len = 2 * count;
    return 0;
}
