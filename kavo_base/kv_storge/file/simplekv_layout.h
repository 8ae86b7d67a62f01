/* On-disk layout of the key-value store file: the 28-byte fixed header, the
 * table of 512 slots of 56 bytes (together 28700 bytes at offset 0, held in
 * memory as they are on disk, little-endian) and the data area behind them.
 * Also the table rules shared by the store and by the conversion of files
 * of the two older layouts. Used by simplekv.cpp and simplekv_migrate.cpp. */
#ifndef SIMPLEKV_LAYOUT_H
#define SIMPLEKV_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace kvdb {

constexpr uint32_t kMagic = 0x55AA55AA;
constexpr uint32_t kVersion = 2;
constexpr uint32_t kHeaderSize = 28700;  // fixed header + slot table
constexpr uint32_t kMaxSlots = 512;
constexpr uint32_t kFixedSize = 28;
constexpr uint32_t kSlotSize = 56;
constexpr size_t kKeyMax = 32;
constexpr uint32_t kMaxStored = 65535;  // width of datalen
constexpr uint32_t kOldHeaderSize = 2048;  // layout 0

struct DATA_HD_S {
    uint32_t crc32;
    uint32_t version;
    uint32_t wr_count;
    uint32_t data_hd_size;
    uint32_t magic;
    uint32_t mag_rec_max;
    uint32_t mag_rec_cnt;
};

struct KvSlot {
    uint32_t valid;
    char key[kKeyMax + 1];
    uint8_t pad0[3];
    uint32_t size;
    uint32_t start;
    uint16_t datalen;
    uint16_t pad1;
    uint32_t crc32;
};

struct KvTable {
    DATA_HD_S hd;
    KvSlot slot[kMaxSlots];
};

static_assert(sizeof(DATA_HD_S) == kFixedSize, "fixed header is 28 bytes");
static_assert(sizeof(KvSlot) == kSlotSize, "slot is 56 bytes");
static_assert(offsetof(KvSlot, size) == 40 && offsetof(KvSlot, start) == 44 &&
                  offsetof(KvSlot, datalen) == 48 && offsetof(KvSlot, crc32) == 52,
              "slot field offsets");
static_assert(sizeof(KvTable) == kHeaderSize, "header and table are 28700 bytes");

// An empty version-2 table (count 0, wr_count 0).
void InitEmpty(KvTable* t);
// CRC-32 over 24 + 56 * mag_rec_cnt bytes from offset 4 (count clamped).
uint32_t HeaderCrc(const KvTable& t);
// Copies the first 28700 bytes of an image (zero-filled when shorter).
void LoadTable(const std::string& image, KvTable* t);
// Magic, version 2, sizes, count and header CRC all as written.
bool HeaderSound(const KvTable& t);
// The slot's stored bytes lie inside the image and match their CRC.
bool RecordIntact(const KvSlot& s, const std::string& image);

bool KeyEquals(const KvSlot& s, const char* key);
// Case-insensitive prefix test over the prefix's length.
bool KeyHasPrefix(const KvSlot& s, const char* prefix);
// Index of the first valid slot with the key, -1 when none.
int FindExact(const KvTable& t, const char* key);
// The index-th (1-based; 0 counts as 1) valid slot whose key has the prefix.
int FindPrefix(const KvTable& t, const char* prefix, int index);
// Capacity of a new slot for a stored length.
inline uint32_t NewSlotSize(uint32_t len) { return (len & ~3u) + 68; }
// Where the next new area starts: behind every slot's area.
uint32_t DataEnd(const KvTable& t);
// First free slot (valid 0) with room for len, -1 when none.
int FindFreeSlot(const KvTable& t, uint32_t len);

}  // namespace kvdb

#endif
