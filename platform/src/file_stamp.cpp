// Stamps of files read earlier, so that an unchanged file need not be read again.
#include "file_stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {
namespace {

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool earlier(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Closes a descriptor on every way out.
struct ClosedOnExit {
    int fd;
    ~ClosedOnExit()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

struct timespec fileClockNow()
{
    // File times are the kernel's coarse wall clock (or finer, never later
    // than the fine one): a change made after this moment carries a later time.
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts;
}

// File systems keep times in whole seconds, some in two (FAT), and a file
// there changed twice within that step keeps one time. A copy is trusted
// only once the clock has passed its file's last change by more than that.
constexpr time_t kCoarsestStep = 2;

FileStamp stampOf(const struct stat& st, const struct timespec& tsBefore)
{
    FileStamp stamp;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
    struct timespec tsSettled = st.st_ctim;
    tsSettled.tv_sec += kCoarsestStep;
    stamp.blTrusted = earlier(tsSettled, tsBefore);
    return stamp;
}

bool stillHolds(const FileStamp& kept, const struct stat& st)
{
    return kept.blTrusted && kept.dev == st.st_dev && kept.ino == st.st_ino && kept.size == st.st_size &&
           sameTime(kept.mtime, st.st_mtim) && sameTime(kept.ctime, st.st_ctim);
}

bool readStampedFile(const std::string& strPath, std::string& strContent, FileStamp& stamp)
{
    const struct timespec tsBefore = fileClockNow();
    const ClosedOnExit file{open(strPath.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        return false;
    }
    strContent.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        strContent.append(buf, static_cast<size_t>(n));
    }
    stamp = stampOf(st, tsBefore);
    return true;
}

}  // namespace vorn
