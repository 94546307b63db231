// Files made and read where others can write: staged replacements, kept
// originals, owned reads and exclusive creation, never through a link.
#ifndef EVS_FRAME_STAGED_FILE_H
#define EVS_FRAME_STAGED_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "frame/descriptor.h"

namespace evs {

// A file's new content written beside it under a free name with the path as
// prefix (PATH.XXXXXX, whatever stands at other such names), put in place
// by install(); removed unless installed.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool write(const std::string& strPath, const std::string& strData);  // written and flushed
    bool setMode(mode_t iMode);
    bool install();  // renamed over the path: a link there is replaced, a directory refused

private:
    std::string m_strPath;
    std::string m_strTmp;
    FileDescriptor m_fd;
};

// The file at a path as it stood when kept (a second name of it beside it, in
// a directory only root can write): restore() puts it back, or removes what
// was put at the path when nothing stood there. The second name is removed
// at the end of the scope.
class KeptFile {
public:
    KeptFile() = default;
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    bool keep(const std::string& strPath);
    bool restore();

private:
    std::string m_strPath;
    std::string m_strKept;  // empty when nothing stood at the path
};

// Reads a file that lies where others can write (a run directory, a volume's
// temporary area): a link (symbolic, or a second hard link) or anything but
// a regular file is refused, so a task owner cannot make root read a file
// for him. At most cbMax bytes are read; *pStat, when given, receives the
// file's status (its whole size, its owner). Answers like loadFile: 0 read,
// 1 no such file (strOut untouched), -1 refused or unreadable.
int readOwnedFile(const std::string& strPath, std::string& strOut, size_t cbMax = SIZE_MAX,
                  struct stat* pStat = nullptr);

// A new file at the path, for writing: whatever stands there (a leftover file
// or a link) is removed first and the file is created exclusively, so it is
// never written through a link. The descriptor (close-on-exec), or -1.
int createExclusive(const std::string& strPath, mode_t iMode);
}  // namespace evs

#endif
