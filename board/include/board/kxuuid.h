/* Credential library: the device's cloud login credentials (UUID, auth key
 * and product key). Called by the factory test commands, the SD-card
 * credential burn and the cloud backend's start-up. Credential values are
 * never written to any log.
 *
 * Store: "<root>/keystore/kxuuid", mode 0600, three lines
 *   "uuid=<text>\nauthkey=<text>\npid=<text>\n" (pid may be empty).
 * Every value is 1..63 printable ASCII characters without blanks, '=' or
 * ','; the product key may be empty.
 *
 * Card files (read by uuid_queue_write):
 * - "/mnt/sdcard/kavo_license.lic": one record for this device.
 * - "/mnt/sdcard/kavo_license_queue.lic": records for many devices; each
 *   device takes the first record that is not yet marked taken and marks it
 *   by putting '-' in front of its line (the file is rewritten atomically).
 * Record line: "<uuid>,<authkey>[,<pid>]". Empty lines and lines starting
 * with '#' are ignored; any other line that is not a valid record makes the
 * whole file malformed. The single-record file must hold exactly one record
 * and is preferred when both files exist. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define KXUUID_LEN 64 /* size of each caller buffer, terminator included */

/* 0 with the three NUL-terminated texts (64-byte buffers; pid may be null
 * or get ""), -1 when nothing is stored or the store is damaged. */
int uuid_read(char* uuid, char* authkey, char* pid);
/* Stores the credentials; pid null keeps the stored product key. 0, or -1
 * for invalid values or when the store cannot be written. */
int uuid_write(const char* uuid, const char* authkey, const char* pid);
/* Takes the credentials from the card files into the store (the argument
 * is reserved, callers pass 0). 0 done; -1 no readable card file, a
 * malformed file or a failed store write; -2 the queue has no record left. */
int uuid_queue_write(int reserved);

#ifdef __cplusplus
}
#endif
