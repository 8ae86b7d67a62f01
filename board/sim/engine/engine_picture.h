// One NV12 picture as the simulated engine's coders see it: a luma plane
// and an interleaved Cb/Cr plane of half height, not owning. Shared by the
// H.264 and H.265 slice coders (each says which size its planes must
// cover) and by the encode cores that point it at device memory.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace board::sim {

struct EnginePicture {
  uint8_t* y = nullptr;
  int y_stride = 0;
  uint8_t* uv = nullptr;
  int uv_stride = 0;
  int width = 0;
  int height = 0;
};

// One row of interleaved chroma: n Cb/Cr pairs to n Cb and n Cr samples,
// and back.
inline void split_uv(const uint8_t* uv, uint8_t* u, uint8_t* v, int n) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + 2 * x + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
  }
#endif
  for (; x < n; ++x) {
    u[x] = uv[2 * x];
    v[x] = uv[2 * x + 1];
  }
}

inline void merge_uv(const uint8_t* u, const uint8_t* v, uint8_t* uv, int n) {
  int x = 0;
#if defined(__SSE2__)
  for (; x + 16 <= n; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * x), _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * x + 16), _mm_unpackhi_epi8(a, b));
  }
#endif
  for (; x < n; ++x) {
    uv[2 * x] = u[x];
    uv[2 * x + 1] = v[x];
  }
}

}  // namespace board::sim
