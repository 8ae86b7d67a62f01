// Allocation wrappers and counted strings of the P2P transport. Memory from
// kavo_p2p_calloc/kavo_p2p_malloc is released with free().
#pragma once

#include <cstddef>

void *kavo_p2p_calloc(size_t size);
void *kavo_p2p_malloc(size_t size);

struct kavo_p2p_str {
    char *data;
    size_t length;
};

// data becomes a NUL-terminated heap copy (null for length 0).
int kavo_p2p_str_dup(kavo_p2p_str *s, const char *p, size_t length);
void kavo_p2p_str_free(char *data, size_t length);
int kavo_p2p_str_cmp(const kavo_p2p_str *a, const kavo_p2p_str *b);
