// POSIX file access of the key-value store and its atomic-replace helper.
#include "kv_file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvfile {
namespace {

// Owns the descriptor from construction until the destructor closes it. Copying is deleted because
// two copies would close the same descriptor twice.
class PosixFile : public File {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override { close(fd_); }
    PosixFile(const PosixFile&) = delete;
    PosixFile& operator=(const PosixFile&) = delete;

    // Loops because pread may return fewer bytes than asked. Reaching the end of the file is still
    // success, so callers compare *got with len: asking for 16 bytes of a 10-byte file returns 0
    // with *got at 10.
    int ReadAt(uint64_t off, void* buf, size_t len, size_t* got) override
    {
        size_t done = 0;
        while (done < len) {
            ssize_t n = pread(fd_, static_cast<char*>(buf) + done, len - done,
                              static_cast<off_t>(off + done));
            // A signal arrived before any byte was transferred, so the same range is tried again.
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                *got = done;
                return -1;
            }
            if (n == 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        *got = done;
        return 0;
    }

    int WriteAt(uint64_t off, const void* buf, size_t len) override
    {
        size_t done = 0;
        while (done < len) {
            ssize_t n = pwrite(fd_, static_cast<const char*>(buf) + done, len - done,
                               static_cast<off_t>(off + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // Zero counts as failure too; retrying without progress could loop forever.
            if (n <= 0) {
                return -1;
            }
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    int Sync() override { return fdatasync(fd_) == 0 ? 0 : -1; }

    int Size(uint64_t* size) override
    {
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            return -1;
        }
        *size = static_cast<uint64_t>(st.st_size);
        return 0;
    }

private:
    int fd_;
};

class PosixFs : public FileSystem {
public:
    std::unique_ptr<File> Open(const std::string& path, OpenMode mode) override
    {
        int flags = O_CLOEXEC;
        switch (mode) {
        case OpenMode::kRead:
            flags |= O_RDONLY;
            break;
        // Without O_CREAT a missing file yields nullptr, which OpenFiles relies on to fall back to
        // kCreate for the journal.
        case OpenMode::kUpdate:
            flags |= O_RDWR;
            break;
        case OpenMode::kCreate:
            flags |= O_RDWR | O_CREAT | O_TRUNC;
            break;
        }
        int fd = open(path.c_str(), flags, 0600);
        if (fd < 0) {
            return nullptr;
        }
        return std::make_unique<PosixFile>(fd);
    }

    bool Exists(const std::string& path) override { return access(path.c_str(), F_OK) == 0; }

    int Rename(const std::string& from, const std::string& to) override
    {
        return rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
    }

    int Remove(const std::string& path) override
    {
        // A missing file already meets the goal, so simplekv_factory succeeds even when no backup
        // was ever made.
        if (unlink(path.c_str()) == 0 || errno == ENOENT) {
            return 0;
        }
        return -errno;
    }

    int SyncDir(const std::string& dir) override
    {
        // A directory can be opened only for reading, which is enough for fsync.
        int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        int rc = fsync(fd);
        close(fd);
        return rc == 0 ? 0 : -1;
    }
};

}  // namespace

FileSystem& PosixFileSystem()
{
    // Built on the first call and shared by all callers; it holds no state of its own.
    static PosixFs fs;
    return fs;
}

bool ReadWholeFile(FileSystem& fs, const std::string& path, std::string* out)
{
    std::unique_ptr<File> f = fs.Open(path, OpenMode::kRead);
    uint64_t size = 0;
    if (f == nullptr || f->Size(&size) != 0) {
        return false;
    }
    out->assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    if (f->ReadAt(0, out->data(), out->size(), &got) != 0) {
        return false;
    }
    // Trims the zero padding if the file gave fewer bytes than Size reported, so out holds only
    // bytes really read.
    out->resize(got);
    return true;
}

int WriteFileAtomic(FileSystem& fs, const std::string& dir, const std::string& path,
                    const void* data, size_t len)
{
    const std::string tmp = path + ".tmp";
    {
        // The inner scope closes the temporary file before the rename.
        std::unique_ptr<File> f = fs.Open(tmp, OpenMode::kCreate);
        // The sync must precede the rename; otherwise a power loss could leave path naming a file
        // whose contents never reached the device.
        if (f == nullptr || f->WriteAt(0, data, len) != 0 || f->Sync() != 0) {
            fs.Remove(tmp);
            return -1;
        }
    }
    if (fs.Rename(tmp, path) != 0) {
        fs.Remove(tmp);
        return -1;
    }
    // The rename changes a directory entry, which syncing the file itself does not cover.
    return fs.SyncDir(dir) == 0 ? 0 : -1;
}

}  // namespace kvfile
