/* String and hex helpers shared by the cloud SDK modules. */
#ifndef UNI_STRING_H
#define UNI_STRING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Malloc'ed copy; NULL for NULL or no memory. */
char* uni_strdup(const char* str);
/* Unsigned byte compare: -1, 0 or 1. */
int uni_strcmp(const char* a, const char* b);
/* Folds only 'A'..'Z'. */
int uni_strncasecmp(const char* a, const char* b, size_t n);
/* Last ch at or before len - skip - 1; -1 NULL or skip >= len; -2 not found. */
int uni_str_rfind(const char* str, int skip, char ch);
/* 2*n upper-case hex digits and a NUL; returns out. */
char* uni_bytes_to_hex(char* out, const uint8_t* data, size_t n);
/* 1 for 1..20 chars of 1..8-digit groups separated by single dots
 * (at most 5 dots), else 0. */
int uni_is_valid_version(const char* ver);

#ifdef __cplusplus
}
#endif
#endif
