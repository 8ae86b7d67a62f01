/* Key storage of the board: persistent named entries of bytes kept across
 * reboots (boot flag "Doorbell", staged image path "OtaUpdate"). Called by
 * the application's start-up and boot-flag code.
 *
 * Simulated board: one file per entry, "<root>/keystore/<name>", holding
 * exactly the stored bytes (no terminator). Names are plain file names of
 * letters, digits, '_', '-' and '.' (not "." or ".."), at most 64 characters.
 * Entries hold at most KEY_DATA_MAX bytes. Writes replace the entry
 * atomically (a reader sees the old or the new bytes, never a mix). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KEY_DATA_MAX 4096

/* Results of both calls. */
#define KEY_DATA_OK 0
#define KEY_DATA_EINVAL (-1)  /* bad name, null pointer or negative size */
#define KEY_DATA_ENOENT (-2)  /* no such entry */
#define KEY_DATA_E2BIG (-3)   /* entry larger than the caller's buffer / the limit */
#define KEY_DATA_EIO (-4)     /* the store could not be read or written */

/* Copies the entry into buf (no terminator added) and its size into *len. */
int key_data_read(const char* name, char* buf, int capacity, int* len);
/* Replaces the entry with len bytes of data (len 0 stores an empty entry). */
int key_data_write(const char* name, const char* data, int len);

#ifdef __cplusplus
}
#endif
