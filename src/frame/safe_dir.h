// Directory walks that other users cannot redirect: every step below a
// trusted starting point is opened relative to the directory held before it,
// with O_NOFOLLOW | O_DIRECTORY, so a link or a directory swapped in by
// someone who can write a share never takes root elsewhere. Files are made,
// read and removed relative to the held descriptor.
#ifndef EVS_FRAME_SAFE_DIR_H
#define EVS_FRAME_SAFE_DIR_H

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/descriptor.h"

namespace evs {

// Splits a relative path into its names; empty names and "." are dropped.
// False when a name is "..": such a path may leave where it starts.
bool splitRelativePath(const std::string& strPath, std::vector<std::string>& names);

// How a walk treats the directories it meets below its start.
struct WalkRule {
    bool blCreate = false;  // make a missing directory (this user's, mode 0755)
    // Besides this process's user, the one other owner the last directory may
    // have (a run directory given to its task's owner); -1 for none,
    // kAnyOwner for whoever it was given to.
    long long llLastOwner = -1;
    static constexpr long long kAnyOwner = -2;
};

// The outcome of a walk: 0 the directory is held in dir, 1 a directory on
// the way does not exist (only without blCreate), -1 refused or failed, with
// strError naming the path and, for a refusal, what to change.
//
// The start (strStart, a path configured by the administrator, such as a
// share's) is opened as given. Every name below it must be a real directory
// of this process's user that neither group nor others can write; a
// directory made here is this user's with mode 0755 whatever the umask.
int walkDirectories(const std::string& strStart, const std::vector<std::string>& names, const WalkRule& rule,
                    FileDescriptor& dir, std::string& strError);

// Makes a new directory in the held one (strParentPath its path, for the
// messages), this user's with mode 0755: named nameOf(0) when that is free,
// else the first free of nameOf(1), nameOf(2), ... (at most uTries names). A
// name taken by a directory moves on to the next; anything else standing at
// it (a link, a file) is refused. 0 with the directory held in dir and its
// name in strMade; -1 with strError.
int makeNewDirectoryAt(int fdParent, const std::string& strParentPath,
                       const std::function<std::string(unsigned)>& nameOf, unsigned uTries, FileDescriptor& dir,
                       std::string& strMade, std::string& strError);

// A new file named szName in the held directory, for writing (O_RDWR with
// blReadToo): where something stands at the name that this user may safely
// replace (its own regular file or link) it is removed first; anything else
// (a directory, a FIFO, another user's file) is left and -1 answered with
// errno EEXIST. Never opened through a link. Close-on-exec descriptor or -1.
int createFileAt(int fdDir, const std::string& strName, mode_t iMode, bool blReadToo = false);

// The letters of the free names createFreshFileAt makes: letters only, as a
// name of digits would be some process's usual name.
extern const char kFreshNameLetters[53];

// A new file in the held directory whose name starts with strPrefix: the
// usual name strPrefix + strUsual when it is free or safely replaceable,
// else strPrefix followed by a free name of its own. strUsed receives the
// name taken. Descriptor or -1.
int createFreshFileAt(int fdDir, const std::string& strPrefix, const std::string& strUsual, mode_t iMode,
                      bool blReadToo, std::string& strUsed);

// Opens szName in the held directory for reading when it is a regular file
// with one name (no link of either kind, no FIFO or device): descriptor and
// its status, or -1 with errno ENOENT when nothing is there.
int openRegularAt(int fdDir, const std::string& strName, struct stat& st);

// Removes the directory strName below the held one and everything in it,
// never following a link (links are removed as entries), whatever its
// nesting: the walk holds two directories at a time. 0, or -1 when
// something could not be removed.
int removeTreeAt(int fdParent, const std::string& strName);

}  // namespace evs

#endif
