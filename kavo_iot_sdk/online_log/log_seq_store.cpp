// The online log service's file store (see log_seq_store.h).
#include "log_seq_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "iot_json.h"
#include "uni_log.h"

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen needs no special
// handling.
struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

const char kStatName[] = "log_seq_stat";
const char kSeqPrefix[] = "logseq";

// Fills st only when all three numbers are present, not negative and in order; on false the
// caller's statistics stay as they were.
bool ReadStats(const std::string& path, LogSeqStats* st)
{
    File f(fopen(path.c_str(), "rb"));
    if (!f) {
        PR_ERR("log stats open fail,creat it\n");
        return false;
    }
    // One byte more than is read and zeroed, so the text has an end even when the file fills all
    // 64 bytes.
    char buf[LOG_SEQ_STAT_SIZE + 1] = {};
    size_t n = fread(buf, 1, LOG_SEQ_STAT_SIZE, f.get());
    if (n == 0) {
        PR_ERR("log stats ufread fail.");
        return false;
    }
    // Save pads the record with zero bytes to its full size; strnlen leaves them out of the parse.
    IotJson root(cJSON_ParseWithLength(buf, strnlen(buf, n)));
    if (!root) {
        PR_ERR("parse log seq fail.%s", buf);
        return false;
    }
    const cJSON* mx = cJSON_GetObjectItem(root.get(), "max");
    const cJSON* la = cJSON_GetObjectItem(root.get(), "last");
    const cJSON* fi = cJSON_GetObjectItem(root.get(), "first");
    if (!cJSON_IsNumber(mx) || !cJSON_IsNumber(la) || !cJSON_IsNumber(fi) || mx->valuedouble < 0 ||
        la->valuedouble < 0 || fi->valuedouble < 0 || la->valuedouble < fi->valuedouble) {
        PR_ERR("parse log seq fail.");
        return false;
    }
    st->max = static_cast<uint32_t>(mx->valuedouble);
    st->first = static_cast<uint32_t>(fi->valuedouble);
    st->last = static_cast<uint32_t>(la->valuedouble);
    PR_DEBUG("read from uf. max:%u first:%u last:%u", st->max, st->first, st->last);
    return true;
}

}  // namespace

void LogSeqStore::Open(const std::string& dir)
{
    dir_ = dir;
    st_ = LogSeqStats{};
    Load();
    // Set whatever Load found, since a new directory without a statistics file is a normal start
    // with zero counts.
    open_ = true;
}

void LogSeqStore::Load()
{
    LogSeqStats read;
    if (ReadStats(dir_ + kStatName, &read)) st_ = read;
    // Runs even after a good read, because the record may be older than the files.
    Rescan();
}

// Widens the statistics to every sequence file the directory holds.
void LogSeqStore::Rescan()
{
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir_.c_str()), closedir);
    // Without a readable directory the statistics from the file are kept.
    if (!d) return;
    bool found = false;
    uint32_t lo = 0, hi = 0;
    while (const dirent* e = readdir(d.get())) {
        const size_t plen = sizeof kSeqPrefix - 1;
        // Requires something after the prefix. The statistics file does not match, as its name has
        // an underscore after "log".
        if (strncmp(e->d_name, kSeqPrefix, plen) != 0 || e->d_name[plen] == '\0') continue;
        char* end = nullptr;
        unsigned long idx = strtoul(e->d_name + plen, &end, 10);
        // Whatever follows the number disqualifies the name, so "logseq3.tmp" is skipped, as is an
        // index above 65535.
        if (*end != '\0' || idx > 0xFFFFu) continue;
        const auto i = static_cast<uint32_t>(idx);
        if (!found || i < lo) lo = i;
        if (!found || i > hi) hi = i;
        found = true;
    }
    if (!found) return;
    const bool inside = st_.max > 0 && lo >= st_.first && hi <= st_.last;
    if (inside) return;
    // Takes the union of both ranges: a record of 3 to 5 and files 2 to 4 give 2 to 5, so max
    // becomes 4. An empty record is left out, because its zero first would pull the range down to
    // 0.
    if (st_.max > 0) {
        if (st_.first < lo) lo = st_.first;
        if (st_.last > hi) hi = st_.last;
    }
    st_.first = lo;
    st_.last = hi;
    // Counts slots, not files: files 4 and 7 alone give 4, so the indexes between them may have no
    // file.
    st_.max = hi - lo + 1;
    PR_NOTICE("log seq files found again. max:%u first:%u last:%u", st_.max, st_.first, st_.last);
    Save();
}

int LogSeqStore::Save()
{
    // The longest record, with three ten-digit numbers, takes 55 characters and a NUL, so it fits
    // in 64 bytes.
    char buf[LOG_SEQ_STAT_SIZE] = {};
    snprintf(buf, sizeof buf, "{\"max\":%u,\"last\":%u,\"first\":%u}", st_.max, st_.last,
             st_.first);
    const std::string path = dir_ + kStatName;
    // Lies in the same directory, hence on the same file system, as rename requires.
    const std::string tmp = path + ".tmp";
    {
        File f(fopen(tmp.c_str(), "wb"));
        if (!f) return -1;
        // fflush hands the data to the system and fsync to the storage. Both must succeed before
        // the rename, or a crash could leave the final name on an incomplete record.
        if (fwrite(buf, 1, sizeof buf, f.get()) != sizeof buf || fflush(f.get()) != 0 ||
            fsync(fileno(f.get())) != 0) {
            f.reset();
            unlink(tmp.c_str());
            return -1;
        }
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // Syncs the directory so that the rename itself survives a power loss. A failure here is not
    // reported, as the new record is already in place.
    int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

std::string LogSeqStore::SeqPath(uint32_t index) const
{
    return dir_ + kSeqPrefix + std::to_string(index);
}

int LogSeqStore::Append(const std::string& path, const char* text)
{
    // Append mode creates a missing file and puts every write at its end.
    File f(fopen(path.c_str(), "a+"));
    if (!f) {
        PR_ERR("fopen error");
        return OPRT_LOG_FILE_OPEN;
    }
    fseek(f.get(), 0, SEEK_END);
    const long size = ftell(f.get());
    const size_t len = strlen(text);
    // The separator counts too: at 1000 bytes a text of 23 still fits, since 1000 + 23 + 1 = 1024,
    // while one of 24 is refused before anything is written. A negative size is tested first
    // because the cast would turn it into a huge number.
    if (size < 0 || static_cast<size_t>(size) + len + 1 > LOG_SEQ_FILE_MAX) {
        PR_DEBUG("file %s is out of range %ld %zu", path.c_str(), size, len);
        return OPRT_LOG_FILE_FULL;
    }
    PR_DEBUG("write log buf : %s", text);
    size_t n = fwrite(text, 1, len, f.get());
    n += fwrite("/", 1, 1, f.get());
    fflush(f.get());
    fsync(fileno(f.get()));
    if (n != len + 1) {
        PR_ERR("ufwrite err %zu %zu", n, len + 1);
        return OPRT_LOG_FILE_WRITE;
    }
    return 0;
}

// Sets *out only on success; a file holding "a/b/" yields "a/b", with the inner separators kept.
int LogSeqStore::Read(const std::string& path, std::string* out)
{
    File f(fopen(path.c_str(), "rb"));
    if (!f) {
        PR_DEBUG("has no %s file", path.c_str());
        return OPRT_LOG_FILE_NONE;
    }
    fseek(f.get(), 0, SEEK_END);
    const long size = ftell(f.get());
    // A file of such a length can never be read successfully, so it is closed and deleted.
    if (size <= 0 || size > static_cast<long>(LOG_SEQ_FILE_MAX)) {
        PR_ERR("file %s length is not right %ld", path.c_str(), size);
        f.reset();
        unlink(path.c_str());
        return -1;
    }
    rewind(f.get());
    std::string data(static_cast<size_t>(size), '\0');
    const size_t n = fread(&data[0], 1, data.size(), f.get());
    if (n != data.size()) {
        PR_ERR("read file %s not right %zu %ld", path.c_str(), n, size);
        return -1;
    }
    // Append ends each text with '/', so another last character means the final write was cut
    // short.
    if (data.back() != '/') {
        PR_ERR("file %s end char is not right  %c", path.c_str(), data.back());
        return -1;
    }
    data.pop_back();
    *out = std::move(data);
    return 0;
}
