// Layout 0 -> 1 -> 2 conversion of an in-memory store image.
#include "simplekv_migrate.h"

#include <string.h>

#include <memory>
#include <vector>

#include "aes_inf.h"
#include "simplekv_layout.h"
#include "uni_crc.h"
#include "uni_log.h"

namespace kvdb {
namespace {

void EnsureSize(std::string* image, uint64_t end)
{
    if (image->size() < end) {
        image->resize(static_cast<size_t>(end), '\0');
    }
}

// Overwrites the whole area, not just datalen bytes, so remains of longer earlier values go as
// well. An area that reaches into the table or past the image is left alone.
void FillX(std::string* image, const KvSlot& s)
{
    if (s.start >= kHeaderSize && static_cast<uint64_t>(s.start) + s.size <= image->size()) {
        memset(image->data() + s.start, 'X', s.size);
    }
}

// Layout 0: the old table (count and slots from offset 24) goes over a fresh
// table; the data area moves from the old header end to 28700.
bool V0ToV1(std::string* image, KvTable* t)
{
    DATA_HD_S old;
    memcpy(&old, image->data(), sizeof old);
    uint32_t oldHd = old.data_hd_size;
    // A header bigger than the current table, or too small for its own
    // count, does not fit the format: treat it as damaged.
    if (oldHd < kFixedSize || oldHd > kHeaderSize || oldHd > image->size() ||
        old.mag_rec_cnt > (oldHd - kFixedSize) / kSlotSize) {
        return false;
    }
    InitEmpty(t);
    // Offset 24 is the record count, so the count and slots come from the old file while magic,
    // sizes and slot maximum keep their fresh values.
    memcpy(reinterpret_cast<uint8_t*>(t) + 24, image->data() + 24, oldHd - 24);
    // For a 2048-byte header the shift is 26652: a value at 2048 moves to 28700. Free slots are
    // shifted too, as their areas move along with the rest.
    uint32_t shift = kHeaderSize - oldHd;
    for (uint32_t i = 0; i < t->hd.mag_rec_cnt; ++i) {
        t->slot[i].start += shift;
    }
    t->hd.version = 1;
    t->hd.wr_count = old.wr_count;
    t->hd.crc32 = HeaderCrc(*t);
    std::string out(reinterpret_cast<const char*>(t), sizeof *t);
    out.append(*image, oldHd, std::string::npos);
    image->swap(out);
    return true;
}

// Stores one encrypted value for slot i, moving it when it outgrew its area.
bool Reencrypt(std::string* image, KvTable* t, uint32_t i, const uint8_t key[16])
{
    KvSlot& s = t->slot[i];
    uint8_t* enc = nullptr;
    uint32_t encLen = 0;
    if (aes128_ecb_encode(reinterpret_cast<const uint8_t*>(image->data() + s.start), s.datalen,
                          &enc, &encLen, key) != 0) {
        return false;
    }
    std::unique_ptr<uint8_t, int (*)(void*)> hold(enc, aes_free_data);
    if (encLen > kMaxStored) {
        return false;
    }
    int target = static_cast<int>(i);
    if (s.size < encLen) {
        // A free slot is reused before the table grows. Otherwise a new slot goes behind all
        // areas: for 48 encrypted bytes its capacity is 48 + 68 = 116.
        target = FindFreeSlot(*t, encLen);
        if (target < 0) {
            if (t->hd.mag_rec_cnt >= kMaxSlots) {
                return false;
            }
            target = static_cast<int>(t->hd.mag_rec_cnt);
            KvSlot& n = t->slot[target];
            memset(&n, 0, sizeof n);
            n.start = DataEnd(*t);
            n.size = NewSlotSize(encLen);
            ++t->hd.mag_rec_cnt;
        }
    }
    KvSlot& d = t->slot[target];
    // Growing the image may move its buffer, so addresses into it are taken afresh afterwards. The
    // encrypted bytes sit in their own buffer and are not affected.
    EnsureSize(image, static_cast<uint64_t>(d.start) + d.size);
    // Clearing the full area first removes plain bytes that the encrypted value would not cover
    // when it stays in its old place.
    memset(image->data() + d.start, 0, d.size);
    memcpy(image->data() + d.start, enc, encLen);
    if (target != static_cast<int>(i)) {
        memcpy(d.key, s.key, sizeof d.key);
        FillX(image, s);  // no plain copy of the value stays behind
        s.valid = 0;
    }
    d.valid = 1;
    d.datalen = static_cast<uint16_t>(encLen);
    d.crc32 = crc32_calc(enc, encLen);
    return true;
}

// Encrypts the records one by one in the image and writes the table back at the end. A record that
// fails is wiped and dropped without stopping the conversion; only a bad header makes it return
// false.
bool V1ToV2(std::string* image, KvTable* t, const uint8_t key[16], bool* dropped)
{
    LoadTable(*image, t);
    if (t->hd.magic != kMagic || t->hd.data_hd_size != kHeaderSize ||
        t->hd.mag_rec_max > kMaxSlots || t->hd.mag_rec_cnt > t->hd.mag_rec_max ||
        t->hd.crc32 != HeaderCrc(*t)) {
        PR_ERR("layout-1 header check failed");
        return false;
    }
    t->hd.version = kVersion;
    t->hd.mag_rec_max = kMaxSlots;
    // The count is fixed here because Reencrypt may append slots, which already hold encrypted
    // values and must not be visited.
    const uint32_t cnt = t->hd.mag_rec_cnt;
    // Remembers which slots were in use at the start. If slot 2 moves into free slot 5, slot 5 is
    // valid when the loop gets there, and without this list its value would be encrypted twice.
    std::vector<bool> listed(cnt);
    for (uint32_t i = 0; i < cnt; ++i) {
        listed[i] = t->slot[i].valid == 1;
    }
    for (uint32_t i = 0; i < cnt; ++i) {
        KvSlot& s = t->slot[i];
        if (s.valid == 0) {
            FillX(image, s);
            continue;
        }
        if (!listed[i]) {
            continue;  // made during this pass
        }
        if (!RecordIntact(s, *image) || !Reencrypt(image, t, i, key)) {
            PR_ERR("record %u dropped while converting", i);
            FillX(image, s);
            s.valid = 0;
            *dropped = true;
        }
    }
    t->hd.wr_count += 1;
    // The CRC comes after the last change to version, count, wr_count and slots, since it covers
    // them all.
    t->hd.crc32 = HeaderCrc(*t);
    memcpy(image->data(), t, sizeof *t);
    return true;
}

}  // namespace

MigrateResult MigrateImage(std::string* image, const uint8_t key[16], bool* dropped)
{
    *dropped = false;
    if (image->size() < kFixedSize) {
        return MigrateResult::kDamaged;
    }
    DATA_HD_S hd;
    memcpy(&hd, image->data(), sizeof hd);
    if (hd.magic != kMagic || hd.version > kVersion) {
        if (hd.version > kVersion) {
            PR_ERR("undefined version %x", hd.version);
        }
        return MigrateResult::kDamaged;
    }
    auto t = std::make_unique<KvTable>();
    // The header size decides as well as the version: a 2048-byte header is treated as layout 0
    // whatever version it states.
    if (hd.version == 0 || hd.data_hd_size == kOldHeaderSize) {
        PR_NOTICE("curr db is V0 %u %u. Upgrade to V1", hd.version, hd.data_hd_size);
        if (!V0ToV1(image, t.get())) {
            return MigrateResult::kDamaged;
        }
        // Lets the image go on into the next step, so layout 0 reaches version 2 in one call.
        hd.version = 1;
    }
    if (hd.version == 1) {
        PR_NOTICE("curr db is V1 %u %u. Upgrade to V2", hd.version, hd.data_hd_size);
        if (image->size() < kHeaderSize || !V1ToV2(image, t.get(), key, dropped)) {
            return MigrateResult::kDamaged;
        }
        return MigrateResult::kConverted;
    }
    // Only magic, version and header size were looked at on this path; the header CRC and the
    // records are left to the caller.
    return MigrateResult::kCurrent;
}

}  // namespace kvdb
