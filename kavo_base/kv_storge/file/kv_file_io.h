/* File access of the key-value store. The store reaches its files only
 * through this interface, so a test can put a double in between that fails
 * or tears a chosen write (power-loss and disk-error harness). The default
 * is plain POSIX I/O with fdatasync. Used by simplekv only. */
#ifndef KV_FILE_IO_H
#define KV_FILE_IO_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace kvfile {

class File {
public:
    virtual ~File() = default;
    // Reads up to len bytes at off; *got is the count read. 0, or -1 on error.
    virtual int ReadAt(uint64_t off, void* buf, size_t len, size_t* got) = 0;
    // 0 only when all len bytes were written.
    virtual int WriteAt(uint64_t off, const void* buf, size_t len) = 0;
    // Flushes the file's data to the device; 0 or -1.
    virtual int Sync() = 0;
    virtual int Size(uint64_t* size) = 0;
};

enum class OpenMode {
    kRead,    // existing file, read only
    kUpdate,  // existing file, read and write
    kCreate,  // read and write, created or truncated (mode 0600)
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual std::unique_ptr<File> Open(const std::string& path, OpenMode mode) = 0;
    // True when the file exists (whether or not it can be opened).
    virtual bool Exists(const std::string& path) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    // 0, also when the file does not exist; else the negative errno.
    virtual int Remove(const std::string& path) = 0;
    // Makes renames and creations in the directory durable.
    virtual int SyncDir(const std::string& dir) = 0;
};

FileSystem& PosixFileSystem();

// Reads the whole file; false when it cannot be opened or read.
bool ReadWholeFile(FileSystem& fs, const std::string& path, std::string* out);
// Writes path through path + ".tmp": write, sync, rename, sync the
// directory. The old file stays whole until the rename. 0 or -1.
int WriteFileAtomic(FileSystem& fs, const std::string& dir, const std::string& path,
                    const void* data, size_t len);

}  // namespace kvfile

// Puts a file system between the store and its files (NULL restores the
// POSIX one). Only while the store is closed.
void simplekv_set_file_system(kvfile::FileSystem* fs);

#endif
