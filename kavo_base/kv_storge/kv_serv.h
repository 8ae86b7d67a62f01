/* The key-value front end: the one door to the encrypted store (simplekv)
 * for the device database and, through it, the whole cloud SDK and the
 * camera cloud services. Serialises its callers behind one mutex (taken
 * before the store's own), maps read errors onto the SDK's codes and skips
 * writes of unchanged values. */
#ifndef KV_SERV_H
#define KV_SERV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* No record has the key (used throughout the SDK). */
#define OPRT_KVS_NOT_FOUND (-901)

int kvs_init(const char* path, const uint8_t* key, uint32_t keyLen);
int kvs_deinit(void);
/* 0; -901 no such key; -1 any other failure. Free the buffer with kvs_free_data. */
int kvs_read(const char* key, uint8_t** value, uint32_t* len);
/* The index-th record whose key starts with the prefix; the index grows by
 * one on success. Results as kvs_read. */
int kvs_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len);
int kvs_free_data(void* value);
/* 0 without touching the file when the stored value is byte-identical;
 * else the store's write code. */
int kvs_write(const char* key, const uint8_t* value, uint32_t len);
int kvs_delete(const char* key);
int kvs_fuzz_delete(const char* prefix);
int kvs_format(void);

#ifdef __cplusplus
}
#endif
#endif
