/* The online log service's file store (internal): rendered sequences whose
 * upload failed wait in "logseq<N>" files of the log directory (each text
 * ended by '/', at most 1024 bytes a file, at most 16 files), counted by
 * the statistics {max, first, last} kept in memory and in "log_seq_stat".
 *
 * The statistics file is replaced whole (written to a temporary file,
 * synced, renamed over the old one), so a crash leaves either the old or
 * the new record. When it cannot be read, or names fewer files than the
 * directory holds (a crash between storing a file and recording it), the
 * files are found again by scanning the directory, so none is orphaned. */
#ifndef LOG_SEQ_STORE_H
#define LOG_SEQ_STORE_H

#include <stdint.h>

#include <string>

#define LOG_SEQ_FILE_MAX 1024u
#define LOG_SEQ_FILES_MAX 16u
#define LOG_SEQ_STAT_SIZE 64u

#define OPRT_LOG_FILE_FULL (-999)
#define OPRT_LOG_FILE_WRITE (-1000)
#define OPRT_LOG_FILE_OPEN (-1001)
#define OPRT_LOG_FILE_NONE (-7)

struct LogSeqStats {
    uint32_t max = 0;   /* files waiting (slots from first to last) */
    uint32_t first = 0; /* index of the oldest */
    uint32_t last = 0;  /* index of the newest */
};

class LogSeqStore {
 public:
    /* dir ends with '/'. */
    void Open(const std::string& dir);
    bool IsOpen() const { return open_; }
    LogSeqStats& stats() { return st_; }
    /* Writes the statistics file; 0 or -1. */
    int Save();
    std::string SeqPath(uint32_t index) const;
    std::string NetCfgPath() const { return dir_ + "net_cfg_log"; }

    /* Appends text and its '/' separator. 0; -999 the file would pass 1024
     * bytes; -1000 short write; -1001 cannot open. */
    static int Append(const std::string& path, const char* text);
    /* The file's texts with the last '/' removed. 0; -7 no file; -1 bad
     * length (the file is deleted), short read or bad end. */
    static int Read(const std::string& path, std::string* out);

 private:
    void Load();
    void Rescan();

    std::string dir_;
    LogSeqStats st_;
    bool open_ = false;
};

#endif
