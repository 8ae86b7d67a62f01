// Header, slot-table checks and lookups of the key-value store file.
#include "simplekv_layout.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>

#include "uni_crc.h"

namespace kvdb {

void InitEmpty(KvTable* t)
{
    memset(t, 0, sizeof *t);
    t->hd.version = kVersion;
    t->hd.data_hd_size = kHeaderSize;
    t->hd.magic = kMagic;
    t->hd.mag_rec_max = kMaxSlots;
}

// The sum starts at offset 4 to leave out the crc32 field itself. With 2 records it covers 24 +
// 112 = 136 bytes; slots behind the count are not covered. The clamp keeps a damaged count from
// reading past the table.
uint32_t HeaderCrc(const KvTable& t)
{
    uint32_t cnt = std::min(t.hd.mag_rec_cnt, kMaxSlots);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
    return crc32_calc(p + 4, 24 + static_cast<size_t>(kSlotSize) * cnt);
}

void LoadTable(const std::string& image, KvTable* t)
{
    memset(t, 0, sizeof *t);
    memcpy(t, image.data(), std::min<size_t>(image.size(), sizeof *t));
}

bool HeaderSound(const KvTable& t)
{
    return t.hd.magic == kMagic && t.hd.version == kVersion && t.hd.data_hd_size == kHeaderSize &&
           t.hd.mag_rec_max == kMaxSlots && t.hd.mag_rec_cnt <= kMaxSlots &&
           t.hd.crc32 == HeaderCrc(t);
}

// For a slot starting at 28700 with datalen 16, the image must hold at least 28716 bytes. The sum
// is done in 64 bits so that a damaged start cannot wrap around and pass. A stored length of 0
// counts as damaged.
bool RecordIntact(const KvSlot& s, const std::string& image)
{
    if (memchr(s.key, '\0', sizeof s.key) == nullptr || s.datalen == 0 || s.datalen > s.size ||
        s.start < kHeaderSize || static_cast<uint64_t>(s.start) + s.datalen > image.size()) {
        return false;
    }
    return crc32_calc(image.data() + s.start, s.datalen) == s.crc32;
}

// The bounded length is compared first, so a key that merely begins with the wanted one does not
// match.
bool KeyEquals(const KvSlot& s, const char* key)
{
    size_t n = strlen(key);
    return n <= kKeyMax && strnlen(s.key, sizeof s.key) == n && memcmp(s.key, key, n) == 0;
}

bool KeyHasPrefix(const KvSlot& s, const char* prefix)
{
    size_t n = strlen(prefix);
    if (n > kKeyMax) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (s.key[i] == '\0' ||
            tolower(static_cast<unsigned char>(s.key[i])) != tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

int FindExact(const KvTable& t, const char* key)
{
    for (uint32_t i = 0; i < t.hd.mag_rec_cnt; ++i) {
        if (t.slot[i].valid != 0 && KeyEquals(t.slot[i], key)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Matches are counted in slot order: if slots 0, 3 and 5 match, index 2 gives 3. Once slot 0 is
// freed, the same index gives 5, so a caller that deletes while stepping must allow for the shift.
int FindPrefix(const KvTable& t, const char* prefix, int index)
{
    int want = index < 1 ? 1 : index;
    int seen = 0;
    for (uint32_t i = 0; i < t.hd.mag_rec_cnt; ++i) {
        if (t.slot[i].valid != 0 && KeyHasPrefix(t.slot[i], prefix) && ++seen == want) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Free slots count too, because their areas stay reserved for reuse. An empty table gives 28700.
uint32_t DataEnd(const KvTable& t)
{
    // The last slot's end, unless a slot was moved to a fresh area behind
    // it (a full table re-points free slots): the furthest end of any.
    uint64_t end = kHeaderSize;
    for (uint32_t i = 0; i < std::min(t.hd.mag_rec_cnt, kMaxSlots); ++i) {
        end = std::max<uint64_t>(end, static_cast<uint64_t>(t.slot[i].start) + t.slot[i].size);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX));
}

// Takes the first fit, not the tightest, and leaves the slot's size alone, so its full capacity
// remains available later.
int FindFreeSlot(const KvTable& t, uint32_t len)
{
    for (uint32_t i = 0; i < t.hd.mag_rec_cnt; ++i) {
        if (t.slot[i].valid == 0 && t.slot[i].size >= len) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace kvdb
