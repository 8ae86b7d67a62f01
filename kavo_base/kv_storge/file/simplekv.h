/* The encrypted key-value store engine under the SDK's key-value front end
 * (kv_serv.h, its only caller): one primary file "kavo_user.db" (header,
 * table of 512 slots, data area), its backup "kavo_user.db_bak", the key file
 * "kavo_enckey.db" holding the 16-byte AES key, and a commit log
 * "kavo_user.db_hd" (simplekv_journal.h). One store per process.
 *
 * Crash safety: a value is never overwritten in place (it goes to a free
 * area and the header switches to it); every change is one record in the
 * commit log, synced before the write returns, and reaches the primary
 * after it (the primary is synced at checkpoints); the backup and
 * whole-file replacements go through a temporary file and a rename. At
 * opening the log is replayed onto the primary and the
 * newest sound copy wins; damaged records are kept out of the way of the
 * sound ones and a damaged primary is kept aside as "kavo_user.db_damaged".
 * A failed write or delete undoes only itself. */
#ifndef SIMPLEKV_H
#define SIMPLEKV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of simplekv_init besides 0 and the codes -1..-8 it shares with
 * the other operations' tables. */
#define SIMPLEKV_ERR_KEY_FILE (-9) /* key file present but unreadable, or not writable */

int simplekv_init(const char* path, const uint8_t* key, uint32_t keyLen);
int simplekv_deinit(void);
int simplekv_read(const char* key, uint8_t** value, uint32_t* len);
int simplekv_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len);
int simplekv_write(const char* key, const uint8_t* value, uint32_t len);
int simplekv_delete(const char* key);
int simplekv_fuzz_delete(const char* prefix);
int simplekv_free(void* value);
int simplekv_format(void);
int simplekv_factory(void);
int simplekv_show_status(void);

#ifdef __cplusplus
}
#endif
#endif
