// Commit log records of the key-value store: encoding and replay.
#include "simplekv_journal.h"

#include <string.h>

#include <memory>
#include <vector>

#include "uni_crc.h"

namespace kvdb {

namespace {

constexpr uint32_t kJournalMagic = 0x314A564B;  // "KVJ1"
constexpr uint32_t kSnapshot = 0;
constexpr uint32_t kChange = 1;
constexpr size_t kRecordHead = 16;

// Appends the value's bytes as they lie in memory, so the log has the byte order of the machine
// that wrote it and Get32 has to read it back on the same terms.
void Put32(std::string* out, uint32_t v)
{
    out->append(reinterpret_cast<const char*>(&v), 4);
}

// Copying with memcpy allows unaligned offsets, which occur because a record ends right behind
// value bytes of any length. Nothing is checked here: the caller must already know that off + 4
// lies inside the string.
uint32_t Get32(const std::string& in, size_t off)
{
    uint32_t v;
    memcpy(&v, in.data() + off, 4);
    return v;
}

// Head with a placeholder length; Finish() fills it and appends the CRC.
std::string Begin(uint32_t kind, uint32_t wr_count)
{
    std::string r;
    Put32(&r, kJournalMagic);
    Put32(&r, kind);
    Put32(&r, wr_count);
    Put32(&r, 0);
    return r;
}

// The length goes in before the CRC is taken because the CRC covers it. It counts the CRC's own 4
// bytes too, so a snapshot record is 16 + 28700 + 4 = 28720 bytes long.
std::string Finish(std::string r)
{
    uint32_t len = static_cast<uint32_t>(r.size() + 4);
    memcpy(&r[12], &len, 4);
    Put32(&r, crc32_calc(r.data(), r.size()));
    return r;
}

void EnsureSize(std::string* image, uint64_t size)
{
    if (image->size() < size) {
        image->resize(size, '\0');
    }
}

}  // namespace

std::string JournalSnapshot(const KvTable& t)
{
    std::string r = Begin(kSnapshot, t.hd.wr_count);
    r.append(reinterpret_cast<const char*>(&t), sizeof t);
    return Finish(std::move(r));
}

// With one changed slot and 32 data bytes the record takes 16 + 28 + 4 + 60 + 8 + 32 + 4 = 152
// bytes, against 28720 for a snapshot.
std::string JournalChange(const KvTable& before, const KvTable& after, uint32_t start,
                          const uint8_t* data, uint32_t len)
{
    std::string r = Begin(kChange, after.hd.wr_count);
    r.append(reinterpret_cast<const char*>(&after.hd), sizeof after.hd);
    size_t countAt = r.size();
    Put32(&r, 0);
    uint32_t n = 0;
    for (uint32_t i = 0; i < kMaxSlots; ++i) {
        // Slots are compared as raw bytes, padding included, so `after` is best made as a copy of
        // `before`; differing padding alone would log a slot.
        if (memcmp(&before.slot[i], &after.slot[i], sizeof after.slot[i]) != 0) {
            Put32(&r, i);
            r.append(reinterpret_cast<const char*>(&after.slot[i]), sizeof after.slot[i]);
            ++n;
        }
    }
    memcpy(&r[countAt], &n, 4);
    Put32(&r, start);
    Put32(&r, len);
    if (len != 0) {
        r.append(reinterpret_cast<const char*>(data), len);
    }
    return Finish(std::move(r));
}

// Four bytes are less than the 20 a record needs at least, so JournalReplay stops at once with
// records 0.
std::string JournalEmpty()
{
    return std::string(4, '\0');
}

// Reads the chain first and touches the image afterwards. The table is built up in memory record
// by record, while the data areas are only noted as offsets into the log.
JournalChain JournalReplay(const std::string& log, std::string* image)
{
    JournalChain chain;
    auto table = std::make_unique<KvTable>();
    struct Area {
        uint32_t start, len;
        size_t at;  // offset of the bytes in the log
    };
    std::vector<Area> list;  // applied only once the whole chain is read
    uint64_t off = 0;
    for (;;) {
        // The subtraction cannot wrap: off grows only by lengths already checked against the bytes
        // left.
        if (log.size() - off < kRecordHead + 4 || Get32(log, off) != kJournalMagic) {
            break;
        }
        uint32_t kind = Get32(log, off + 4);
        uint32_t wr = Get32(log, off + 8);
        uint32_t len = Get32(log, off + 12);
        // The length is bounded before the CRC is computed, since both the CRC's range and its
        // position come from it.
        if (len < kRecordHead + 4 || len > log.size() - off ||
            crc32_calc(log.data() + off, len - 4) != Get32(log, off + len - 4)) {
            break;
        }
        size_t body = off + kRecordHead;
        size_t bodyLen = len - kRecordHead - 4;
        if (chain.records == 0) {
            if (kind != kSnapshot || bodyLen != sizeof(KvTable)) {
                break;
            }
            memcpy(table.get(), log.data() + body, sizeof(KvTable));
        } else {
            if (kind != kChange || wr <= chain.wr_count || bodyLen < sizeof(DATA_HD_S) + 12) {
                break;
            }
            size_t p = body;
            DATA_HD_S hd;
            memcpy(&hd, log.data() + p, sizeof hd);
            p += sizeof hd;
            uint32_t n = Get32(log, p);
            p += 4;
            if (n > kMaxSlots || bodyLen < sizeof hd + 12 + static_cast<size_t>(n) * (4 + kSlotSize)) {
                break;
            }
            bool ok = true;
            // Slots are patched in a copy, so a bad slot index halfway through leaves the table as
            // the last good record had it.
            auto next = std::make_unique<KvTable>(*table);
            next->hd = hd;
            for (uint32_t i = 0; i < n && ok; ++i) {
                uint32_t idx = Get32(log, p);
                ok = idx < kMaxSlots;
                if (ok) {
                    memcpy(&next->slot[idx], log.data() + p + 4, kSlotSize);
                }
                p += 4 + kSlotSize;
            }
            uint32_t start = Get32(log, p);
            uint32_t dlen = Get32(log, p + 4);
            p += 8;
            // The data must fill the rest of the body exactly, and may not start inside the first
            // 28700 bytes, which belong to the table.
            if (!ok || p + dlen != body + bodyLen || (dlen != 0 && start < kHeaderSize)) {
                break;
            }
            if (dlen != 0) {
                list.push_back(Area{start, dlen, p});
            }
            *table = *next;
        }
        ++chain.records;
        chain.wr_count = wr;
        off += len;
        chain.end = off;
    }
    if (chain.records == 0) {
        return chain;
    }
    // Areas are applied in log order, so when two records wrote to the same area the later bytes
    // stay.
    for (const Area& a : list) {
        EnsureSize(image, static_cast<uint64_t>(a.start) + a.len);
        memcpy(&(*image)[a.start], log.data() + a.at, a.len);
    }
    EnsureSize(image, kHeaderSize);
    memcpy(&(*image)[0], table.get(), kHeaderSize);
    return chain;
}

}  // namespace kvdb
