// Small integer helpers shared by the ISP algorithms (interpolation,
// convolution, extreme search, statistics, 8 x 8 map mirroring) and a
// minimal dense matrix of doubles for table resizing and colour processing.
// Plain functions without state; used by AE, anti-flicker, AWB, the tone
// mappers, the ISO engine and the per-frame processing of media/isp.
#pragma once

#include <cstdint>

// y0 when x0 == x1, else the straight line through (x0, y0) and (x1, y1) at x.
int isp_interp(int x, int x0, int x1, int y0, int y1);
// output[i] += sum_j (input[j] * kernel[i - j]) >> 10 for i = 0..n + k - 2.
void isp_conv(const int* input, const int* kernel, int* output, int n, int k);
int isp_argmin(const int* values, int count);
int isp_argmin_except(const int* values, int count, int excluded);
int isp_argmax(const int* values, int count);
int isp_argmax_except(const int* values, int count, int excluded);
int isp_sum(const int* values, int count);
int isp_std_dev(const int* values, int count);
int isp_round16(int a);
void isp_mirror8x8(int map[8][8]);
void isp_flip8x8(int map[8][8]);

struct isp_matrix {
  int rows;
  int cols;
  double** data;
  isp_matrix* companion;  // freed together with the matrix
};

isp_matrix* isp_matrix_create(int rows, int cols);
void isp_matrix_free(isp_matrix* m);
// 1 with a new rows(a) x cols(b) product in *out; -5 on a size mismatch,
// -6 when the result cannot be allocated.
int isp_matrix_mul(const isp_matrix* a, const isp_matrix* b, isp_matrix** out);
// 1 with a new sum in *out; -4 on a size mismatch (-6 without memory).
int isp_matrix_add(const isp_matrix* a, const isp_matrix* b, isp_matrix** out);
// Bilinear resize of an sr x sc table into a dr x dc one (row-major); 0, or
// -1 for a null table or a size below 1.
int isp_resize_bilinear(const double* src, double* dst, int sc, int sr, int dc, int dr);

// Bell weight (height 32 at distance 0) of row `width` (0..95) at distance
// `d` (0..255): 0 from distance width + 1 on, wider for larger rows.
int isp_bell(int width, int d);
