/* Commit log of the key-value store ("kavo_user.db_hd"). A write is durable
 * once its record is in the log and the log is synced: one sync per write.
 * The primary file is then updated in place without a sync and is synced
 * only at a checkpoint, which starts the log again with a snapshot of the
 * whole table. Opening replays the log onto the primary's bytes.
 *
 * Log: records from offset 0, each
 *   u32 magic, u32 kind (0 snapshot, 1 change), u32 wr_count, u32 length,
 *   body, u32 CRC-32 of everything before it;
 * snapshot body: the whole 28700-byte table; change body: the fixed header,
 * u32 n and n times (u32 slot index, 56-byte slot), u32 data start, u32 data
 * length and the data bytes written at that start. A chain is a snapshot at
 * offset 0 followed by changes of rising wr_count; it ends at the first
 * record that does not check. Used by simplekv.cpp only. */
#ifndef SIMPLEKV_JOURNAL_H
#define SIMPLEKV_JOURNAL_H

#include <stdint.h>

#include <string>

#include "simplekv_layout.h"

namespace kvdb {

// Log size after which the next write checkpoints.
constexpr uint64_t kJournalCheckpointBytes = 256 * 1024;

std::string JournalSnapshot(const KvTable& t);
// The change from `before` to `after` (slots that differ and the fixed
// header) with `len` bytes written at `start` (none when len is 0).
std::string JournalChange(const KvTable& before, const KvTable& after, uint32_t start,
                          const uint8_t* data, uint32_t len);
// Four zero bytes: a log with no chain.
std::string JournalEmpty();

struct JournalChain {
    int records = 0;        // 0: no chain (no valid snapshot at offset 0)
    uint64_t end = 0;       // offset just behind the last valid record
    uint32_t wr_count = 0;  // of the last valid record
};

// Applies the chain in `log` to `image` (the primary's bytes, grown where a
// logged area lies beyond its end): every logged data area, then the last
// logged table into the first 28700 bytes. The image is untouched when the
// log holds no chain.
JournalChain JournalReplay(const std::string& log, std::string* image);

}  // namespace kvdb

#endif
