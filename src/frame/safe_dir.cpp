// Directory walks and file making that other users cannot redirect.
#include "frame/safe_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace evs {

// Opens, creates and removes files and directories relative to held descriptors, one name at a
// time and without following links at those names, so a path swapped during the work does not lead
// elsewhere. splitRelativePath yields the names, walkDirectories opens them in turn and hands out
// the last descriptor, and the other functions work below a descriptor of that kind. Ownership and
// mode are judged on what was opened, not on the path. Failures come back as return values, with a
// text for the directory functions and errno for the file functions.
bool splitRelativePath(const std::string& strPath, std::vector<std::string>& names)
{
    std::vector<std::string> parts;
    size_t iStart = 0;
    // The bound includes size(), so an empty path still makes one round and gives no names.
    // "a//b/./c" gives a, b, c, and "/a" gives just a: a leading slash has no meaning here.
    while (iStart <= strPath.size()) {
        size_t iEnd = strPath.find('/', iStart);
        if (iEnd == std::string::npos) {
            iEnd = strPath.size();
        }
        std::string strName = strPath.substr(iStart, iEnd - iStart);
        // Only the exact name ".." is refused, a name such as "..a" is not; names is still
        // untouched at this point.
        if (strName == "..") {
            return false;
        }
        if (!strName.empty() && strName != ".") {
            parts.push_back(strName);
        }
        iStart = iEnd + 1;
    }
    names.swap(parts);
    return true;
}

namespace {

std::string describe(const char* szWhat, const std::string& strPath)
{
    return std::string("unsafe directory refused, path=") + strPath + ": " + szWhat;
}

// Why the name below the held directory could not be opened as a directory.
std::string describeUnopened(int fdDir, const std::string& strName, const std::string& strPath, int iErrno)
{
    // Looks at the entry itself, not at a link's target, to pick the message. A real directory, or
    // an entry gone by now, falls through to the error of the failed open, which is passed in
    // because this call may change errno.
    struct stat st;
    if (fstatat(fdDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return describe("a symbolic link stands there; remove it", strPath);
        }
        if (!S_ISDIR(st.st_mode)) {
            return describe("not a directory; remove it", strPath);
        }
    }
    return "cannot open directory, path=" + strPath + ": " + strerror(iErrno);
}

bool isRefusedOwner(const struct stat& st, bool blLast, const WalkRule& rule)
{
    // The effective user is accepted at every level; another owner is accepted only for the last
    // name, and only if the rule allows it. With llLastOwner 1026, a directory of uid 1026 passes
    // as the last of a/b but is refused as a.
    if (st.st_uid == geteuid()) {
        return false;
    }
    if (!blLast) {
        return true;
    }
    return !(rule.llLastOwner == WalkRule::kAnyOwner ||
             (rule.llLastOwner >= 0 && static_cast<long long>(st.st_uid) == rule.llLastOwner));
}

}  // namespace

int walkDirectories(const std::string& strStart, const std::vector<std::string>& names, const WalkRule& rule,
                    FileDescriptor& dir, std::string& strError)
{
    // The start is opened as given, links included, and its owner and mode are not judged: the
    // checks begin with the first name. Without names, dir receives the start itself.
    FileDescriptor cur(open(strStart.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) {
        strError = "cannot open directory, path=" + strStart + ": " + strerror(errno);
        return -1;
    }
    std::string strPath = strStart;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& strName = names[i];
        strPath += "/" + strName;
        const int iFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        bool blMade = false;
        int fd = openat(cur.get(), strName.c_str(), iFlags);
        if (fd < 0 && errno == ENOENT) {
            if (!rule.blCreate) {
                // A missing directory is an answer of its own, 1, with strError and dir left
                // unchanged.
                return 1;
            }
            if (mkdirat(cur.get(), strName.c_str(), 0755) == 0) {
                // EEXIST means that somebody else made the name since the failed open. It is then
                // opened and judged like one that was there before, and blMade stays false so that
                // its mode is left alone.
                blMade = true;
            } else if (errno != EEXIST) {
                strError = "cannot make directory, path=" + strPath + ": " + strerror(errno);
                return -1;
            }
            fd = openat(cur.get(), strName.c_str(), iFlags);
        }
        if (fd < 0) {
            strError = describeUnopened(cur.get(), strName, strPath, errno);
            return -1;
        }
        FileDescriptor next(fd);
        struct stat st;
        if (fstat(next.get(), &st) != 0) {
            strError = "cannot open directory, path=" + strPath + ": " + strerror(errno);
            return -1;
        }
        // A directory made here may still have been replaced before it was
        // opened (the level right below a share can be written by users):
        // what was opened is judged, not what was made.
        const bool blLast = i + 1 == names.size();
        // Write permission for group or others is refused at every level, whoever the owner is:
        // 0775 & 022 leaves 020, while 0755 & 022 leaves 0.
        if (isRefusedOwner(st, blLast, rule) || (st.st_mode & 022) != 0) {
            char szDetail[256];
            snprintf(szDetail, sizeof szDetail,
                     "owned by uid %u with mode %04o; it must be owned by uid %u and not writable by group or "
                     "others: remove it, or chown %u and chmod go-w it",
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                     static_cast<unsigned>(geteuid()), static_cast<unsigned>(geteuid()));
            strError = describe(szDetail, strPath);
            return -1;
        }
        // The umask may have taken bits from the mode given to mkdirat: under 077 the new
        // directory has 0700 and is set to 0755 here. Directories found in place keep their mode.
        if (blMade && st.st_uid == geteuid() && (st.st_mode & 07777) != 0755 && fchmod(next.get(), 0755) != 0) {
            strError = "cannot set mode 0755, path=" + strPath + ": " + strerror(errno);
            return -1;
        }
        cur = std::move(next);
    }
    // dir changes only here, after every level has passed.
    dir = std::move(cur);
    return 0;
}

int makeNewDirectoryAt(int fdParent, const std::string& strParentPath,
                       const std::function<std::string(unsigned)>& nameOf, unsigned uTries, FileDescriptor& dir,
                       std::string& strMade, std::string& strError)
{
    // nameOf is asked for try 0, 1, 2 and so on, and the first name that mkdirat can make is
    // taken. dir and strMade are set only on success.
    for (unsigned uTry = 0; uTry < uTries; ++uTry) {
        const std::string strName = nameOf(uTry);
        const std::string strPath = strParentPath + "/" + strName;
        if (mkdirat(fdParent, strName.c_str(), 0755) != 0) {
            const int iErrno = errno;
            struct stat st;
            // Only a real directory counts as a taken name and leads to the next try. A file or
            // link under the name ends the search with a message saying what stands there.
            if (iErrno == EEXIST && fstatat(fdParent, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                continue;
            }
            strError = iErrno == EEXIST ? describeUnopened(fdParent, strName, strPath, iErrno)
                                        : "cannot make directory, path=" + strPath + ": " + strerror(iErrno);
            return -1;
        }
        // Made here, in a directory nobody else can write: what is opened is
        // what was made.
        FileDescriptor made(openat(fdParent, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!made.valid() || fstat(made.get(), &st) != 0 ||
            ((st.st_mode & 07777) != 0755 && fchmod(made.get(), 0755) != 0)) {
            strError = "cannot open directory, path=" + strPath + ": " + strerror(errno);
            return -1;
        }
        dir = std::move(made);
        strMade = strName;
        return 0;
    }
    strError = "no free directory name, path=" + strParentPath + "/" + nameOf(0) + " and " +
               std::to_string(uTries - 1) + " more taken";
    return -1;
}

int createFileAt(int fdDir, const std::string& strName, mode_t iMode, bool blReadToo)
{
    const int iFlags = (blReadToo ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // O_EXCL makes the call succeed only for a file that it creates itself, so the descriptor
    // never belongs to an older file or to a link's target.
    int fd = openat(fdDir, strName.c_str(), iFlags, iMode);
    if (fd >= 0 || errno != EEXIST) {
        return fd;
    }
    struct stat st;
    if (fstatat(fdDir, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return -1;
    }
    // Only a regular file or link of the effective user is cleared away as a leftover; anything
    // else keeps its name and the caller gets EEXIST.
    if (st.st_uid != geteuid() || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        errno = EEXIST;
        return -1;
    }
    // The old entry is unlinked rather than truncated, so processes that have it open, and other
    // hard links to it, keep their content.
    if (unlinkat(fdDir, strName.c_str(), 0) != 0 && errno != ENOENT) {
        return -1;
    }
    // Still exclusive: a name taken again since the unlink gives EEXIST, and there is no third
    // try.
    return openat(fdDir, strName.c_str(), iFlags, iMode);
}

// 52 letters and the terminating null, which the index computed from sizeof leaves out.
const char kFreshNameLetters[53] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

int createFreshFileAt(int fdDir, const std::string& strPrefix, const std::string& strUsual, mode_t iMode,
                      bool blReadToo, std::string& strUsed)
{
    int fd = strUsual.empty() ? -1 : createFileAt(fdDir, strPrefix + strUsual, iMode, blReadToo);
    if (fd >= 0) {
        strUsed = strPrefix + strUsual;
        return fd;
    }
    // Only a usual name held by an entry that createFileAt would not replace leads on to random
    // names; other errors end the call.
    if (!strUsual.empty() && errno != EEXIST) {
        return -1;
    }
    const int iFlags = (blReadToo ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    static unsigned long ulCounter = 0;
    for (int iTry = 0; iTry < 100; ++iTry) {
        unsigned char bytes[8];
        // Without GRND_NONBLOCK the call could wait for the kernel's random pool early after boot.
        // The fallback mixes the pid with a counter that changes the seed on each use; a name
        // already taken costs only another try.
        if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
            unsigned long ulSeed = static_cast<unsigned long>(getpid()) * 2654435761UL + ++ulCounter * 40503UL;
            for (unsigned char& b : bytes) {
                b = static_cast<unsigned char>(ulSeed >> 3);
                ulSeed = ulSeed * 6364136223846793005UL + 1442695040888963407UL;
            }
        }
        std::string strName = strPrefix;
        for (unsigned char b : bytes) {
            // Each byte picks one letter: 60 % 52 is 8, which gives 'i'. The prefix is thus
            // followed by eight letters.
            strName += kFreshNameLetters[b % (sizeof kFreshNameLetters - 1)];
        }
        fd = openat(fdDir, strName.c_str(), iFlags, iMode);
        if (fd >= 0) {
            strUsed = strName;
            return fd;
        }
        // Errors other than a taken name would meet the next name as well, so they are returned at
        // once.
        if (errno != EEXIST) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

int openRegularAt(int fdDir, const std::string& strName, struct stat& st)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the type
    // check then refuses. st is filled from the descriptor, so it describes the file that was
    // opened.
    int fd = openat(fdDir, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    // A second name of the file (a hard link made to a file its maker cannot
    // read) is refused like a symbolic one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

namespace {

// Whether an entry that unlink refused is a directory to empty first.
bool refusedAsDirectory(int iErrno)
{
    // Linux answers EISDIR for a directory, POSIX names EPERM. EPERM can also mean a plain
    // refusal; the callers' next step then fails on the entry and reports it as left.
    return iErrno == EISDIR || iErrno == EPERM;
}

// One pass over the directory strName below fdTop: its files and links go,
// its directories are moved up into fdTop under a fresh name (so that no
// walk ever goes deeper than two levels, whatever the nesting), then the
// directory itself goes. Something left answers false.
bool emptyOneLevel(int fdTop, const std::string& strName, unsigned long long& ullMoved)
{
    const int fd = openat(fdTop, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return (errno == ENOTDIR || errno == ELOOP) && unlinkat(fdTop, strName.c_str(), 0) == 0;
    }
    // From here the stream owns fd, and closedir closes it; until then fd also serves the calls
    // below.
    DIR* pDir = fdopendir(fd);
    if (pDir == nullptr) {
        close(fd);
        return false;
    }
    bool blEmptied = true;
    while (struct dirent* pEntry = readdir(pDir)) {
        const char* szEntry = pEntry->d_name;
        if (strcmp(szEntry, ".") == 0 || strcmp(szEntry, "..") == 0 || unlinkat(fd, szEntry, 0) == 0 ||
            errno == ENOENT) {
            continue;
        }
        if (!refusedAsDirectory(errno)) {
            blEmptied = false;
            continue;
        }
        int iRc;
        do {
            // The counter runs on through the whole removal, and RENAME_NOREPLACE keeps a move
            // from replacing an entry. If .evs-removing-0 is already there, the loop goes on to
            // .evs-removing-1.
            const std::string strUp = ".evs-removing-" + std::to_string(ullMoved++);
            iRc = renameat2(fd, szEntry, fdTop, strUp.c_str(), RENAME_NOREPLACE);
        } while (iRc != 0 && errno == EEXIST);
        blEmptied = blEmptied && (iRc == 0 || errno == ENOENT);
    }
    closedir(pDir);
    return unlinkat(fdTop, strName.c_str(), AT_REMOVEDIR) == 0 && blEmptied;
}

}  // namespace

// Returns 0 only when the name itself has been removed; a name that does not exist gives -1. For
// a/b/c below the top, a is removed once b has moved up, and b in turn once c has.
int removeTreeAt(int fdParent, const std::string& strName)
{
    const int fd = openat(fdParent, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link or a file in the tree's place goes as an entry.
        return (errno == ENOTDIR || errno == ELOOP) && unlinkat(fdParent, strName.c_str(), 0) == 0 ? 0 : -1;
    }
    DIR* pDir = fdopendir(fd);
    if (pDir == nullptr) {
        close(fd);
        return -1;
    }
    // Passes over the top until it is empty; the directories moved up into
    // it are met by this pass or the next. A pass that removes nothing of
    // what it meets ends the walk.
    unsigned long long ullMoved = 0;
    int iRet = 0;
    // A pass that meets nothing ends the loop with success. If one entry cannot be removed while
    // others can, the passes go on until only that one is met, and then the result is -1.
    for (bool blMet = true, blProgress = true; blMet && blProgress;) {
        blMet = blProgress = false;
        rewinddir(pDir);
        while (struct dirent* pEntry = readdir(pDir)) {
            const std::string strEntry = pEntry->d_name;
            if (strEntry == "." || strEntry == "..") {
                continue;
            }
            blMet = true;
            if (unlinkat(fd, strEntry.c_str(), 0) == 0 || errno == ENOENT ||
                (refusedAsDirectory(errno) && emptyOneLevel(fd, strEntry, ullMoved))) {
                blProgress = true;
            }
        }
        if (blMet && !blProgress) {
            iRet = -1;
        }
    }
    closedir(pDir);
    // Succeeds only on an empty directory, so an entry added after the last pass also gives -1.
    if (unlinkat(fdParent, strName.c_str(), AT_REMOVEDIR) != 0) {
        iRet = -1;
    }
    return iRet;
}

}  // namespace evs
