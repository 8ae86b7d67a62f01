// Byte ring of the P2P transport: fixed capacity, two-piece push and pop,
// totals of bytes ever written and read. Safe for several threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct circle_buffer;

circle_buffer *circle_buffer_create(size_t capacity);
void circle_buffer_destroy(circle_buffer *b);
void circle_buffer_close(circle_buffer *b);
int circle_buffer_is_closed(circle_buffer *b);
void circle_buffer_peek(circle_buffer *b, char **first, size_t *first_len, char **base, size_t *second_len);
size_t circle_buffer_size(circle_buffer *b);
size_t circle_buffer_space(circle_buffer *b);
int circle_buffer_push_back(circle_buffer *b, const void *src, int n, char **piece1, size_t *len1, char **piece2,
                            size_t *len2);
int circle_buffer_pop_front(circle_buffer *b, void *dst, int n);
uint64_t circle_buffer_total_in(circle_buffer *b);
uint64_t circle_buffer_total_out(circle_buffer *b);
