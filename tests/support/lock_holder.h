// Another connection that holds the database's write lock, from a process of
// its own, and lets go on a sign: the test's word, or a line the engine
// wrote.
#ifndef EVS_TESTS_LOCK_HOLDER_H
#define EVS_TESTS_LOCK_HOLDER_H

#include <sys/types.h>

#include <string>

namespace evstest {

struct LockPlan {
    // Takes the lock once this file exists ("": at once, and the holder's
    // constructor returns once it holds it).
    std::string strSign;
    // Made once the lock is held.
    std::string strSignLocked;
    // Lets go once this file (a StdoutCapture's) holds strReleaseText;
    // standard output is then written out line by line, so that the
    // engine's lines reach the file as they are written.
    std::string strReleaseFile;
    std::string strReleaseText;
    // Should no sign come, the holder gives up after this many seconds, so
    // that a failing test ends; it then says so (releasedOnSign()).
    int iBoundSeconds = 60;
};

class LockHolder {
public:
    LockHolder(const std::string& strDb, const LockPlan& plan);
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Waits until the holder has the lock (or could not get it).
    bool waitLocked();
    bool locked() const { return m_blLocked; }
    // Tells the holder to let go, unless its release text has done so,
    // and waits until it has ended.
    void release();
    // After release(): the holder let go on a sign, not at its bound.
    bool releasedOnSign() const { return m_blOnSign; }

private:
    pid_t m_pid = 0;
    int m_fdRelease = -1;
    int m_fdLocked = -1;
    bool m_blLocked = false;
    bool m_blOnSign = false;
};

}  // namespace evstest

#endif
