// Whether a file read earlier is still as it was: its stat identity, and
// whether a copy read under that identity may be served again.
#ifndef VORN_PLATFORM_FILE_STAMP_H
#define VORN_PLATFORM_FILE_STAMP_H

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <string>

namespace vorn {

// A file's identity and times as stat gives them. A change within the file
// system's timestamp step (a clock tick, or a whole second or two where the
// file system keeps no finer times) can leave every one of these fields as it
// was, so a copy is trusted only when the file's last change lies more than
// the coarsest such step before the moment its reading began; until then it
// is read again each time.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    struct timespec ctime {};
    bool blTrusted = false;
};

// The clock file times are taken from, to be read before the file is.
struct timespec fileClockNow();

// The stamp of a file that fstat gave as st, whose reading began at tsBefore.
FileStamp stampOf(const struct stat& st, const struct timespec& tsBefore);

// Whether a copy read under `kept` may be served for the file stat now gives as st.
bool stillHolds(const FileStamp& kept, const struct stat& st);

// The whole content of the file at strPath and its stamp; false when it
// cannot be opened or read.
bool readStampedFile(const std::string& strPath, std::string& strContent, FileStamp& stamp);

}  // namespace vorn

#endif
