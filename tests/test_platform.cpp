// The host platform stand-in over real system facilities: the password
// database, configuration files in the sandbox root, statvfs, fork/exec,
// /proc, and the system log file.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/src/name_service.h"
#include "support/sandbox.h"
#include "vorn/localized.h"
#include "vorn/vlibc.h"
#include "vorn/vornjsondb.h"
#include "vorn/vornsys.h"

namespace {

using evstest::exists;
using evstest::readFile;
using evstest::sh;
using evstest::writeFile;

class Platform : public evstest::Sandbox {
protected:
    // Uses lstat, so a symbolic link would show its own mode and not its target's. The mask drops
    // the file type and keeps the permission, set-id and sticky bits, so a result such as 01777
    // can be compared directly.
    mode_t modeOf(const std::string& strPath)
    {
        struct stat st {};
        EXPECT_EQ(lstat(strPath.c_str(), &st), 0) << strPath;
        return st.st_mode & 07777;
    }
};

// Sets the process umask for one scope.
class Umask {
public:
    // umask returns the mask it replaces, which the destructor puts back, also when an ASSERT
    // leaves the test early. The mask belongs to the whole process, so without this later tests
    // would create files with other modes.
    explicit Umask(mode_t iMask) : m_old(umask(iMask)) {}
    ~Umask() { umask(m_old); }

private:
    mode_t m_old;
};

// Splits at cSep and keeps empty pieces, also at the end. An empty text gives an empty vector, not
// one empty piece.
std::vector<std::string> split(const std::string& strText, char cSep)
{
    std::vector<std::string> pieces;
    std::string strPiece;
    std::istringstream in(strText);
    while (std::getline(in, strPiece, cSep)) {
        pieces.push_back(strPiece);
    }
    // getline reports no piece after a final separator. For "a", tab, tab it gives "a" and one
    // empty piece; the third is added here. Log lines ending in empty fields would otherwise come
    // out one short.
    if (!strText.empty() && strText.back() == cSep) {
        pieces.push_back("");
    }
    return pieces;
}

// ---- users

TEST_F(Platform, UsersComeFromThePasswordDatabase)
{
    // A successful lookup hands over a record that the caller releases with VORNUserFree, which is
    // why it is freed before pUser is used for the next one.
    VORN_USER* pUser = nullptr;
    ASSERT_EQ(VORNUserGetByUID(65534, &pUser), 0);
    ASSERT_NE(pUser, nullptr);
    EXPECT_STREQ(pUser->szName, "nobody");
    EXPECT_EQ(pUser->pw_uid, 65534u);
    EXPECT_EQ(pUser->pw_gid, 65534u);
    VORNUserFree(pUser);

    ASSERT_EQ(VORNUserGetByUID(0, &pUser), 0);
    EXPECT_STREQ(pUser->szName, "root");
    EXPECT_STREQ(pUser->szHome, "/root");
    VORNUserFree(pUser);

    // The variable's own address serves as a value that is not null and is not followed. If the
    // failing call left it alone, the check for null would notice.
    pUser = reinterpret_cast<VORN_USER*>(&pUser);  // must be reset on failure
    EXPECT_EQ(VORNUserGetByUID(3999999999u, &pUser), -1);
    EXPECT_EQ(pUser, nullptr);
    VORNUserFree(nullptr);
}

// ---- shares and volumes

TEST_F(Platform, SharePathsComeFromSharesConf)
{
    const std::string strData = root + "/vol1/data";
    sh("mkdir -p '" + strData + "/sub' && touch '" + root + "/vol1/file'");
    // Spaces around the name and the path are not part of them: the "data" line is indented, has
    // spaces around the sign and two at its end, and still gives the bare path.
    writeFile(path("/usr/vorn/etc/shares.conf"),
              "# shares\n"
              "\n"
              "  data = " + strData + "  \n"
              "sub=" + strData + "/sub\n"
              "plainfile=" + root + "/vol1/file\n"
              "gone=" + root + "/vol2/missing\n"
              "relative=vol1/data\n");
    // Two kinds of failure are told apart by errno. A name that is not listed gives ENOENT, and
    // "dat" shows that the beginning of a name is no match. A listed name whose path is a plain
    // file, is missing or is not absolute gives VORN_ERR_VOLUME_NOT_USABLE.
    struct Case {
        const char* szShare;
        int iResult;
        int iErrno;
        std::string strPath;
    } const kCases[] = {
        {"data", 0, 0, strData},
        {"sub", 0, 0, strData + "/sub"},
        {"dat", -1, ENOENT, ""},
        {"nosuch", -1, ENOENT, ""},
        {"plainfile", -1, VORN_ERR_VOLUME_NOT_USABLE, ""},
        {"gone", -1, VORN_ERR_VOLUME_NOT_USABLE, ""},
        {"relative", -1, VORN_ERR_VOLUME_NOT_USABLE, ""},
    };
    for (const Case& c : kCases) {
        char szBuf[4096] = "untouched";
        // Cleared so that a value left over from the case before cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(VORNSharePathGet(c.szShare, szBuf, sizeof(szBuf)), c.iResult) << c.szShare;
        if (c.iResult == 0) {
            EXPECT_EQ(std::string(szBuf), c.strPath) << c.szShare;
        } else {
            EXPECT_EQ(errno, c.iErrno) << c.szShare;
        }
    }
}

// The shares file is asked at every launch and kept between asks; a change
// is seen at the next ask, whether it comes within the file times' tick
// (every field stat gives may stay as it was) or later, in place at the
// same size or by a new file put in its place.
TEST_F(Platform, AChangedSharesConfIsSeenAtTheNextAsk)
{
    const std::string strConf = path("/usr/vorn/etc/shares.conf");
    sh("mkdir -p '" + root + "/one' '" + root + "/two'");
    struct Case {
        const char* szWhat;
        bool blAfterTheTick;  // the copy was read once the file's change time had passed
        bool blNewFile;       // put in place by a rename, else rewritten in place
    } const kCases[] = {
        {"in place, within the tick", false, false},
        {"in place, after the tick", true, false},
        {"a new file, after the tick", true, true},
    };
    for (const Case& c : kCases) {
        writeFile(strConf, "data=" + root + "/one\n");
        if (c.blAfterTheTick) {
            struct stat st {};
            ASSERT_EQ(stat(strConf.c_str(), &st), 0);
            // Linux normally stamps files from the coarse clock, which moves on in ticks. Once it
            // is strictly past the change time, a later write gets a different stamp. Seconds are
            // compared first, and nanoseconds only when the seconds are equal.
            ASSERT_TRUE(evstest::waitFor(
                [&] {
                    struct timespec ts {};
                    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
                    return ts.tv_sec > st.st_ctim.tv_sec ||
                           (ts.tv_sec == st.st_ctim.tv_sec && ts.tv_nsec > st.st_ctim.tv_nsec);
                },
                10))
                << c.szWhat;
        }
        // The first ask reads the file and the second repeats it unchanged, so that a copy is held
        // which the following change has to make outdated.
        char szBuf[4096] = "";
        ASSERT_EQ(VORNSharePathGet("data", szBuf, sizeof(szBuf)), 0) << c.szWhat;
        EXPECT_EQ(std::string(szBuf), root + "/one") << c.szWhat;
        EXPECT_EQ(VORNSharePathGet("data", szBuf, sizeof(szBuf)), 0) << c.szWhat;  // served from the copy
        // The new text has the same length as the old, since "one" and "two" do, so the size never
        // gives the change away. A rename also brings a new inode, while rewriting in place keeps
        // it.
        if (c.blNewFile) {
            writeFile(strConf + ".new", "data=" + root + "/two\n");
            ASSERT_EQ(rename((strConf + ".new").c_str(), strConf.c_str()), 0);
        } else {
            writeFile(strConf, "data=" + root + "/two\n");
        }
        ASSERT_EQ(VORNSharePathGet("data", szBuf, sizeof(szBuf)), 0) << c.szWhat;
        EXPECT_EQ(std::string(szBuf), root + "/two") << c.szWhat;
    }
    // At this point a copy naming "two" is still held. Removing the file must count as a change
    // too, and not leave the old answer standing.
    ASSERT_EQ(unlink(strConf.c_str()), 0);
    char szBuf[4096] = "";
    EXPECT_EQ(VORNSharePathGet("data", szBuf, sizeof(szBuf)), -1);  // no file: no shares
}

// Where the file system keeps whole seconds only (ext4 with small inodes,
// FAT, many network file systems), a shares file rewritten in place within
// the second it was read in keeps every field stat gives: the change is
// still seen at the next ask. The settings lie on such a file system,
// mounted in this test's own mount namespace.
TEST_F(Platform, AChangedSharesConfIsSeenWhereFileTimesAreWholeSeconds)
{
    // The namespace alone is not enough: with shared propagation a mount made here would still
    // appear outside, so the whole tree is made private first. The calls need root, and the
    // process stays in the new namespace when the test is over.
    ASSERT_TRUE(unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        << strerror(errno);
    const std::string strEtc = path("/usr/vorn/etc");
    const std::string strImage = root + "/seconds.img";
    // Inodes of 128 bytes leave ext4 no room for the nanoseconds of its times. The settings are
    // copied aside before the mount, because it hides what lies in the directory. The steps are
    // chained, so whichever one fails leads to a skip and not to a failure.
    if (sh("truncate -s 8M '" + strImage + "' && PATH=$PATH:/usr/sbin:/sbin mke2fs -q -F -t ext4 -I 128 '" +
           strImage + "' >/dev/null 2>&1 && cp -a '" + strEtc + "' '" + root + "/etc.saved' && mount -o loop '" +
           strImage + "' '" + strEtc + "' 2>/dev/null") != 0) {
        GTEST_SKIP() << "no loop device to mount a file system of whole seconds on";
    }
    // The freshly made file system is empty, so the sandbox's settings are brought back onto it
    // before they are used.
    ASSERT_EQ(sh("cp -a '" + root + "/etc.saved/.' '" + strEtc + "/'"), 0);
    const std::string strConf = strEtc + "/shares.conf";
    sh("mkdir -p '" + root + "/one' '" + root + "/two'");
    bool blWithinOneSecond = false;
    // The case needs both writes to fall into the same second, which cannot be forced. The loop
    // ends with the first try that manages it and gives up after 50.
    for (int iTry = 0; iTry < 50 && !blWithinOneSecond; ++iTry) {
        struct stat stBefore {};
        struct stat stAfter {};
        writeFile(strConf, "data=" + root + "/one\n");
        ASSERT_EQ(stat(strConf.c_str(), &stBefore), 0);
        if (stBefore.st_ctim.tv_nsec != 0) {
            umount2(strEtc.c_str(), MNT_DETACH);
            GTEST_SKIP() << "the file system keeps finer times";
        }
        char szBuf[4096] = "";
        ASSERT_EQ(VORNSharePathGet("data", szBuf, sizeof(szBuf)), 0);
        EXPECT_EQ(std::string(szBuf), root + "/one");
        writeFile(strConf, "data=" + root + "/two\n");
        // Inode, change time and modification time are compared in whole seconds, which is as fine
        // as this file system keeps them. With both texts equally long, the size does not differ
        // either.
        ASSERT_EQ(stat(strConf.c_str(), &stAfter), 0);
        // A rewrite in the next second is told by its times: tried again.
        blWithinOneSecond = stAfter.st_ino == stBefore.st_ino && stAfter.st_ctim.tv_sec == stBefore.st_ctim.tv_sec &&
                            stAfter.st_mtim.tv_sec == stBefore.st_mtim.tv_sec;
        // Asked in each try, also when the second has changed in between: the new path has to be
        // seen in both situations.
        ASSERT_EQ(VORNSharePathGet("data", szBuf, sizeof(szBuf)), 0);
        EXPECT_EQ(std::string(szBuf), root + "/two");
    }
    // Without this check the test could pass although the situation it is meant for never came
    // about.
    EXPECT_TRUE(blWithinOneSecond) << "no rewrite fell within the second of its read";
    umount2(strEtc.c_str(), MNT_DETACH);
}

// Owners' entries are kept only when the files service answers first.
TEST_F(Platform, OwnersEntriesAreKeptOnlyWhenFilesAnswerFirst)
{
    // The function gets the text of a name service configuration. Other services may follow
    // "files", as in "files systemd", but none may precede it. An action in brackets after it is
    // refused: with SUCCESS=continue the search goes on after a hit, so the answer of "files" is
    // not final. A second passwd line, a missing one and one without services are refused too.
    const std::pair<const char*, bool> kCases[] = {
        {"passwd: files\ngroup: files\n", true},
        {"passwd:files\n", true},
        {"passwd:         files systemd\n", true},
        {"# passwd: ldap\npasswd: files # local only\n", true},
        {"passwd: compat\n", false},
        {"passwd: sss files\n", false},
        {"passwd: files [SUCCESS=continue] ldap\n", false},
        {"passwd: files\npasswd: ldap\n", false},
        {"group: files\n", false},
        {"", false},
        {"passwd:\n", false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(vorn::passwdServedByFilesFirst(c.first), c.second) << c.first;
    }
}

TEST_F(Platform, SharePathNeverOverflowsTheBuffer)
{
    addShare("data", root + "/vol1/data");
    char szBuf[16];
    memset(szBuf, 'x', sizeof(szBuf));
    // The call is told 8 of the 16 bytes, so the rest acts as a guard filled with 'x', and byte 8
    // is the first one out of bounds. A path that does not fit gives an empty string and not a
    // shortened path, which could name another directory.
    EXPECT_EQ(VORNSharePathGet("data", szBuf, 8), -1);
    EXPECT_EQ(szBuf[0], '\0');
    EXPECT_EQ(szBuf[8], 'x');
    // No shares.conf at all: every share is unknown.
    unlink(path("/usr/vorn/etc/shares.conf").c_str());
    errno = 0;
    EXPECT_EQ(VORNSharePathGet("data", szBuf, sizeof(szBuf)), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Collects the names VORNShareListGet hands over, up to nStop of them.
struct ShareNames {
    std::vector<std::string> names;
    // How many names to accept before stopping. The default is a count that is not reached in
    // practice, so the list runs to its end.
    size_t nStop = SIZE_MAX;
    // A plain function pointer carries no object, so the caller passes one through pSelf.
    // Returning 1 ends the listing and 0 continues it; with nStop at 1 the first name is stored
    // and the listing stops.
    static int add(const char* szName, void* pSelf)
    {
        ShareNames& self = *static_cast<ShareNames*>(pSelf);
        self.names.push_back(szName);
        return self.names.size() >= self.nStop ? 1 : 0;
    }
};

TEST_F(Platform, ShareListNamesTheSharesOfSharesConfInOrder)
{
    // Two of these lines name a share. "backup" counts although its path does not exist, so
    // listing does not check paths as VORNSharePathGet does. The line without a name, the indented
    // comment and the line without an equals sign are passed over, although the first two contain
    // the sign.
    writeFile(path("/usr/vorn/etc/shares.conf"),
              "# shares\n  backup = /nowhere\n\n=/nameless\n  # indented comment=/x\nno equals sign\n"
              "logs=" + root + "/srv\n");
    ShareNames all;
    EXPECT_EQ(VORNShareListGet(&ShareNames::add, &all), 2);
    EXPECT_EQ(all.names, (std::vector<std::string>{"backup", "logs"}));

    ShareNames first;
    first.nStop = 1;
    // The result is the number of names handed over, and the name at which the callback stopped is
    // included.
    EXPECT_EQ(VORNShareListGet(&ShareNames::add, &first), 1);
    EXPECT_EQ(first.names, std::vector<std::string>{"backup"});

    errno = 0;
    EXPECT_EQ(VORNShareListGet(nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // No shares.conf at all: no shares.
    unlink(path("/usr/vorn/etc/shares.conf").c_str());
    ShareNames none;
    EXPECT_EQ(VORNShareListGet(&ShareNames::add, &none), 0);
    EXPECT_TRUE(none.names.empty());
}

TEST_F(Platform, VolumeAvailGetPicksTheFirstVolumeWithRoom)
{
    VORN_VOLUME volume {};
    void* pReserved = nullptr;
    EXPECT_EQ(VolumeAvailGet(1, &volume, &pReserved, 0), 0) << "no volumes listed";

    writeFile(root + "/notadir", "");
    // These two entries are written ahead of the real volumes, so the search meets them first and
    // has to pass over a missing path and a plain file. The stream is a temporary that closes at
    // the end of the statement, so the lines are in the file before addVolume runs.
    std::ofstream(path("/usr/vorn/etc/volumes.conf"), std::ios::app)
        << root << "/missing\n" << root << "/notadir\n";
    addVolume(root + "/volA");
    addVolume(root + "/volB");

    // The result is 1 for a volume found and 0 for none with enough room, which is not an error;
    // -1 is left for bad arguments. 5242880 bytes are 5 MiB, and UINT64_MAX is more than a volume
    // can have free.
    struct Case {
        uint64_t ullNeed;
        int iResult;
    } const kCases[] = {
        {0, 1},
        {5242880, 1},
        {UINT64_MAX, 0},
    };
    for (const Case& c : kCases) {
        VORN_VOLUME vol {};
        EXPECT_EQ(VolumeAvailGet(c.ullNeed, &vol, &pReserved, 0), c.iResult) << c.ullNeed;
        if (c.iResult == 1) {
            EXPECT_EQ(std::string(vol.szPath), root + "/volA");
            EXPECT_GE(vol.ullFreeBytes, c.ullNeed);
        }
    }

    // The third argument must be the address of a pointer that is null. Both a missing address and
    // a pointer already set are refused.
    void* pNotNull = &volume;
    EXPECT_EQ(VolumeAvailGet(1, nullptr, &pReserved, 0), -1);
    EXPECT_EQ(VolumeAvailGet(1, &volume, nullptr, 0), -1);
    EXPECT_EQ(VolumeAvailGet(1, &volume, &pNotNull, 0), -1);
}

TEST_F(Platform, MkdirPGivesCreatedDirectoriesExactlyTheMode)
{
    const std::string strBase = root + "/mk";
    ASSERT_EQ(mkdir(strBase.c_str(), 0711), 0);
    // mkdir reduces its mode by the umask while chmod does not, so this makes the mode exactly
    // 0711 whatever mask the test was started with.
    ASSERT_EQ(chmod(strBase.c_str(), 0711), 0);
    // Under this mask a plain mkdir with 0775 would give 0700. Finding 0775 below shows that the
    // mode is set independently of the mask.
    Umask mask(077);

    // The double slash counts as one separator, so three directories are made: a, a/b and a/b/c.
    // The mode and the owner apply to the two in between as well as to the last. Giving them to
    // 65534 needs root.
    const std::string strDeep = strBase + "/a//b/c";
    ASSERT_EQ(VORNFSMkdirP(strDeep.c_str(), nullptr, TRUE, 65534, 65534, 0775), 0);
    for (const std::string& strDir : {strBase + "/a", strBase + "/a/b", strDeep}) {
        EXPECT_EQ(modeOf(strDir), 0775u) << strDir;
        struct stat st {};
        ASSERT_EQ(stat(strDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << strDir;
        EXPECT_EQ(st.st_gid, 65534u) << strDir;
    }
    EXPECT_EQ(modeOf(strBase), 0711u) << "existing parents are left as they are";

    // Existing path: success, nothing changed; owner kept when UID_ERR/GID_ERR.
    EXPECT_EQ(VORNFSMkdirP(strDeep.c_str(), nullptr, TRUE, UID_ERR, GID_ERR, 0700), 0);
    EXPECT_EQ(modeOf(strDeep), 0775u);
    const std::string strOther = strBase + "/x/y";
    // With UID_ERR and GID_ERR no owner is set, so the new directories belong to the user who
    // makes them.
    ASSERT_EQ(VORNFSMkdirP(strOther.c_str(), nullptr, TRUE, UID_ERR, GID_ERR, 0777), 0);
    EXPECT_EQ(modeOf(strOther), 0777u);
    struct stat st {};
    ASSERT_EQ(stat(strOther.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());

    writeFile(strBase + "/file", "");
    const std::string strThroughFile = strBase + "/file/sub";
    // An existing path counts as success only when it is a directory: a plain file fails both as a
    // parent and as the target itself. An empty path fails as well.
    EXPECT_EQ(VORNFSMkdirP(strThroughFile.c_str(), nullptr, TRUE, UID_ERR, GID_ERR, 0777), -1);
    EXPECT_EQ(VORNFSMkdirP((strBase + "/file").c_str(), nullptr, TRUE, UID_ERR, GID_ERR, 0777), -1);
    EXPECT_EQ(VORNFSMkdirP("", nullptr, TRUE, UID_ERR, GID_ERR, 0777), -1);
}

TEST_F(Platform, ShareTmpPathIsMadeOnDemandAndNeverALink)
{
    // Under this mask a mode of 01777 passed to mkdir alone would become 01755, so the check below
    // needs the mode to be set in full.
    Umask mask(022);
    const std::string strVol = root + "/vol";
    ASSERT_EQ(mkdir(strVol.c_str(), 0755), 0);
    char szBuf[4095];
    // A closing slash on the volume is not doubled in the result; the next call, made without it,
    // finds the same directory.
    ASSERT_EQ(VORNShareTmpPathGet((strVol + "/").c_str(), szBuf, sizeof(szBuf)), 0);
    EXPECT_EQ(std::string(szBuf), strVol + "/@tmp");
    EXPECT_EQ(modeOf(strVol + "/@tmp"), 01777u);

    // An existing directory is used as it is.
    ASSERT_EQ(chmod((strVol + "/@tmp").c_str(), 0700), 0);
    ASSERT_EQ(VORNShareTmpPathGet(strVol.c_str(), szBuf, sizeof(szBuf)), 0);
    EXPECT_EQ(modeOf(strVol + "/@tmp"), 0700u);

    // In each case something other than a directory stands at @tmp, and it has to be refused
    // rather than used or replaced. A link is refused even when it leads to a usable directory.
    struct Case {
        const char* szName;
        std::string strSetup;
    } const kCases[] = {
        {"link to a directory", "mkdir '" + root + "/elsewhere' && ln -s '" + root + "/elsewhere' '" + root + "/v1/@tmp'"},
        {"dangling link", "ln -s '" + root + "/nowhere' '" + root + "/v1/@tmp'"},
        {"plain file", "touch '" + root + "/v1/@tmp'"},
    };
    for (const Case& c : kCases) {
        sh("rm -rf '" + root + "/v1' '" + root + "/elsewhere' && mkdir '" + root + "/v1'");
        ASSERT_EQ(sh(c.strSetup), 0) << c.szName;
        EXPECT_EQ(VORNShareTmpPathGet((root + "/v1").c_str(), szBuf, sizeof(szBuf)), -1) << c.szName;
        // This matters for the dangling link: creating the directory through it would have made
        // its target appear here.
        EXPECT_FALSE(exists(root + "/nowhere")) << c.szName;
    }
    // The volume itself is not created on demand, just the directory in it.
    EXPECT_EQ(VORNShareTmpPathGet((root + "/novolume").c_str(), szBuf, sizeof(szBuf)), -1);
}

// ---- vlibc

TEST_F(Platform, KeyValueFilesAreReadLineByLine)
{
    const std::string strFile = root + "/kv.conf";
    writeFile(strFile,
              "# comment=\"no\"\n"
              "maillang=\"enu\"\n"
              "mail=plain\n"
              "  spaced  =  \"a b\"  \n"
              "empty=\n"
              "long=\"0123456789abcdef\"\n"
              "maillang=\"second\"\n");
    // The result is 1 when the key is found and 0 when it is not, in which case the buffer is left
    // alone. The first of two equal keys wins. "mail" and "mai" show that the whole key is
    // compared, although "maillang" starts with both. For "long" a buffer of 5 holds 4 characters
    // and the closing NUL: the value is shortened to "0123" and the result is still 1.
    struct Case {
        const char* szKey;
        int cbBuf;
        int iResult;
        const char* szValue;
    } const kCases[] = {
        {"maillang", 32, 1, "enu"},
        {"mail", 32, 1, "plain"},
        {"spaced", 32, 1, "a b"},
        {"empty", 32, 1, ""},
        {"long", 5, 1, "0123"},
        {"comment", 32, 0, "untouched"},
        {"missing", 32, 0, "untouched"},
        {"mai", 32, 0, "untouched"},
    };
    for (const Case& c : kCases) {
        char szBuf[32] = "untouched";
        EXPECT_EQ(VLIBCFileGetKeyValue(strFile.c_str(), c.szKey, szBuf, c.cbBuf, 0), c.iResult)
            << c.szKey;
        EXPECT_STREQ(szBuf, c.szValue) << c.szKey;
    }
    char szBuf[32] = "untouched";
    // A file that cannot be read gives -1, which keeps it apart from a file without the key, and
    // the buffer stays as it was.
    EXPECT_EQ(VLIBCFileGetKeyValue((root + "/nofile").c_str(), "maillang", szBuf, 32, 0), -1);
    EXPECT_STREQ(szBuf, "untouched");
    EXPECT_EQ(VLIBCFileGetKeyValue(path("/etc/vorninfo.conf").c_str(), "maillang", szBuf, 32, 0), 1);
    EXPECT_STREQ(szBuf, "enu");
}

TEST(PlatformLists, StrTokKeepsEveryPiece)
{
    struct Case {
        const char* szText;
        const char* szSep;
        // Unlike strtok, this keeps empty pieces: "a,,b," gives four, two of them empty, and ","
        // gives two. An empty text gives none. Each character of szSep separates on its own, so
        // ",;" does not have to appear as a pair.
        std::vector<std::string> pieces;
    } const kCases[] = {
        {"a@x,b@y", ",", {"a@x", "b@y"}},
        {"", ",", {}},
        {"one", ",", {"one"}},
        {"a,,b,", ",", {"a", "", "b", ""}},
        {",", ",", {"", ""}},
        {"a;b,c", ",;", {"a", "b", "c"}},
    };
    for (const Case& c : kCases) {
        VLIBC_SZLIST* pList = VLIBCSzListAlloc(2);
        ASSERT_NE(pList, nullptr);
        // The list goes in by address because it may have to move when it grows, as it must here
        // for four pieces after a start with room for two. pList has to be read again after the
        // call.
        ASSERT_EQ(VLIBCStrTok(c.szText, c.szSep, &pList), 0) << c.szText;
        // Readers take the count from the second 32-bit field.
        const int32_t nItem = reinterpret_cast<const int32_t*>(pList)[1];
        ASSERT_EQ(nItem, static_cast<int32_t>(c.pieces.size())) << c.szText;
        for (int32_t i = 0; i < nItem; ++i) {
            ASSERT_NE(VLIBCSzListGet(pList, i), nullptr);
            EXPECT_EQ(std::string(VLIBCSzListGet(pList, i)), c.pieces[static_cast<size_t>(i)]) << c.szText;
        }
        // An index one past the end or below zero answers null, so a reader can also stop at the
        // first null.
        EXPECT_EQ(VLIBCSzListGet(pList, nItem), nullptr);
        EXPECT_EQ(VLIBCSzListGet(pList, -1), nullptr);
        VLIBCSzListFree(pList);
    }
    VLIBC_SZLIST* pNull = nullptr;
    // The list has to exist beforehand; a null one is refused and none is allocated for the
    // caller.
    EXPECT_EQ(VLIBCStrTok("a,b", ",", &pNull), -1);
    VLIBCSzListFree(nullptr);
}

TEST(PlatformLists, ListGrowsBeyondItsInitialSize)
{
    VLIBC_SZLIST* pList = VLIBCSzListAlloc(1);
    ASSERT_NE(pList, nullptr);
    for (int i = 0; i < 100; ++i) {
        // Adding may replace the list, so a second pointer to it, kept from before the call, must
        // not be relied on. A start with room for one makes it grow on the way to 100.
        ASSERT_EQ(VLIBCSzListAdd(&pList, std::to_string(i).c_str()), 0);
    }
    EXPECT_EQ(pList->nItem, 100);
    EXPECT_STREQ(VLIBCSzListGet(pList, 99), "99");
    EXPECT_EQ(VLIBCSzListAdd(&pList, nullptr), -1);
    VLIBCSzListFree(pList);
}

TEST(PlatformLists, MapKeepsInsertionOrderAndReplaces)
{
    VLIBC_SZHASH* pHash = VLIBCSzHashAlloc(512);
    ASSERT_NE(pHash, nullptr);
    EXPECT_EQ(VLIBCSzHashSetValue(&pHash, "TASK_NAME", "backup"), 0);
    EXPECT_EQ(VLIBCSzHashSetValue(&pHash, "START_TIME", "t1"), 0);
    // Setting a key again changes the value and keeps the place. That is why four successful calls
    // leave three entries and "renamed" still comes first.
    EXPECT_EQ(VLIBCSzHashSetValue(&pHash, "TASK_NAME", "renamed"), 0);
    EXPECT_EQ(VLIBCSzHashSetValue(&pHash, "EMPTY", ""), 0);
    EXPECT_EQ(VLIBCSzHashSetValue(&pHash, nullptr, "x"), -1);
    EXPECT_EQ(VLIBCSzHashSetValue(&pHash, "x", nullptr), -1);

    ASSERT_EQ(VLIBCSzHashCount(pHash), 3);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"TASK_NAME", "renamed"}, {"START_TIME", "t1"}, {"EMPTY", ""}};
    for (int i = 0; i < 3; ++i) {
        const char* szKey = nullptr;
        const char* szValue = nullptr;
        ASSERT_EQ(VLIBCSzHashEntry(pHash, i, &szKey, &szValue), 0);
        EXPECT_EQ(std::make_pair(std::string(szKey), std::string(szValue)), expected[static_cast<size_t>(i)]);
    }
    // The valid indexes run from 0 to the count less one, so 3 is the first refused.
    EXPECT_EQ(VLIBCSzHashEntry(pHash, 3, nullptr, nullptr), -1);
    EXPECT_STREQ(VLIBCSzHashGetValue(pHash, "START_TIME"), "t1");
    EXPECT_EQ(VLIBCSzHashGetValue(pHash, "MISSING"), nullptr);
    VLIBCSzHashFree(pHash);
    VLIBCSzHashFree(nullptr);
    EXPECT_EQ(VLIBCSzHashCount(nullptr), 0);
}

TEST(PlatformProcesses, ProcAliveTellsLiveFromEndedProcesses)
{
    EXPECT_EQ(VLIBCProcAlive(getpid()), 1);
    // To kill, 0 and -1 stand for groups of processes and not for one, so a plain probe with
    // signal 0 could report them as alive. They have to be answered as not alive.
    EXPECT_EQ(VLIBCProcAlive(0), 0);
    EXPECT_EQ(VLIBCProcAlive(-1), 0);

    // An ended child not yet reaped is a zombie: not alive.
    const pid_t pidZombie = fork();
    ASSERT_GE(pidZombie, 0);
    if (pidZombie == 0) {
        // _exit leaves out the exit handlers and buffered output the child inherited, which would
        // otherwise run and be written a second time.
        _exit(0);
    }
    siginfo_t info {};
    // Blocks until the child has ended, so there is no race. WNOWAIT leaves it to be waited for
    // again, which keeps it a zombie until the waitpid below.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pidZombie), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(VLIBCProcAlive(pidZombie), 0);
    ASSERT_EQ(waitpid(pidZombie, nullptr, 0), pidZombie);
    EXPECT_EQ(VLIBCProcAlive(pidZombie), 0) << "reaped";

    // A sleeping child is alive.
    const pid_t pidSleeper = fork();
    ASSERT_GE(pidSleeper, 0);
    if (pidSleeper == 0) {
        pause();
        _exit(0);
    }
    // No synchronisation is needed: the child is alive from the moment fork returns, whether it
    // has reached pause yet or not.
    EXPECT_EQ(VLIBCProcAlive(pidSleeper), 1);
    // pause would otherwise keep the child waiting for a signal, and the waitpid that follows
    // removes the zombie the kill leaves.
    kill(pidSleeper, SIGKILL);
    waitpid(pidSleeper, nullptr, 0);
}

TEST_F(Platform, ExecAnswersZeroOnlyForExitZero)
{
    // The exit code itself is not passed on: 1, 3 and an end by a signal all give -1. In the last
    // script $$ is the shell's own id, so the shell kills itself.
    struct Case {
        const char* szScript;
        int iResult;
    } const kCases[] = {
        {"exit 0", 0},
        {"exit 1", -1},
        {"exit 3", -1},
        {"kill -KILL $$", -1},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(VLIBCExec("/bin/sh", "-c", c.szScript, nullptr), c.iResult) << c.szScript;
    }
    // The arguments end with a null pointer, since a variable argument list carries no count. A
    // program that does not exist and a null path are reported like a failed program.
    EXPECT_EQ(VLIBCExec("/bin/true", nullptr), 0);
    EXPECT_EQ(VLIBCExec((root + "/no-such-program").c_str(), "x", nullptr), -1);
    EXPECT_EQ(VLIBCExec(nullptr), -1);
}

// A host that ignores SIGCHLD (its children are reaped by the kernel) still
// learns how the program ended, and keeps its own disposition.
TEST_F(Platform, ExecAnswersTheProgramsEndWhenTheHostIgnoresChildren)
{
    // The two ways to have children reaped by the kernel: ignoring the signal, or keeping the
    // default handler with SA_NOCLDWAIT. In both, a plain waitpid would find no child to report
    // on, so VLIBCExec has to change the disposition for its own wait and put it back.
    for (int iFlags : {0, SA_NOCLDWAIT}) {
        struct sigaction saIgnore {}, saBefore {};
        saIgnore.sa_handler = iFlags == 0 ? SIG_IGN : SIG_DFL;
        saIgnore.sa_flags = iFlags;
        sigemptyset(&saIgnore.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &saIgnore, &saBefore), 0);
        const int iTrue = VLIBCExec("/bin/true", nullptr);
        const int iFalse = VLIBCExec("/bin/sh", "-c", "exit 3", nullptr);
        struct sigaction saAfter {};
        // One call does two things: it hands out the disposition VLIBCExec left behind and
        // restores the one from before the test. The checks come afterwards, when the test's own
        // setting is gone.
        sigaction(SIGCHLD, &saBefore, &saAfter);
        EXPECT_EQ(iTrue, 0) << iFlags;
        EXPECT_EQ(iFalse, -1) << iFlags;
        EXPECT_EQ(saAfter.sa_handler, saIgnore.sa_handler) << iFlags;
        // Only this flag is compared, because the system may report further ones that were not set
        // here.
        EXPECT_EQ(saAfter.sa_flags & SA_NOCLDWAIT, iFlags) << iFlags;
    }
}

TEST_F(Platform, ExecPassesArgumentsAndNoInheritedDescriptors)
{
    const std::string strOut = root + "/args";
    // After the script, sh takes the next arguments as $0, $1 and so on, so "zero" is $0 and the
    // output path is $3. The space in "one two" does not split it, and the empty argument still
    // takes its place, hence the final bar in the expected text.
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", "printf '%s|%s|%s' \"$0\" \"$1\" \"$2\" > \"$3\"", "zero",
                        "one two", "", strOut.c_str(), nullptr),
              0);
    EXPECT_EQ(readFile(strOut), "zero|one two|");

    const int fd = open(path("/etc/vorninfo.conf").c_str(), O_RDONLY);  // no O_CLOEXEC
    // Above 2 it is none of the standard streams, which a started program is meant to inherit.
    ASSERT_GT(fd, 2);
    // /dev/fd shows the descriptors of the process that looks, so the check runs in the started
    // program. Opened without O_CLOEXEC, the descriptor would survive the exec unless VLIBCExec
    // closes it or keeps it from being passed on.
    const std::string strCheck = "test ! -e /dev/fd/" + std::to_string(fd);
    EXPECT_EQ(VLIBCExec("/bin/sh", "-c", strCheck.c_str(), nullptr), 0);
    close(fd);
}

// ---- system log

TEST_F(Platform, LogSetAppendsOneTabSeparatedLine)
{
    const long long llBefore = time(nullptr);
    // Tabs separate the fields and a newline ends the entry, so either one inside a text is turned
    // into a space; otherwise one call could produce extra fields or a second entry. A null text
    // is written as an empty field.
    ASSERT_EQ(VORNLogSet1(1, 1, 0x14400006, "old\tname", "new\nname", "", nullptr), 0);
    ASSERT_EQ(VORNLogSet1(1, 1, 0x5, "second", "", "", ""), 0);
    const long long llAfter = time(nullptr);

    const std::vector<std::string> lines = systemLog();
    ASSERT_EQ(lines.size(), 2u);
    const std::vector<std::string> fields = split(lines[0], '\t');
    // The time, the event number and the four texts. Empty texts at the end keep their tabs, so
    // the count stays the same for each entry.
    ASSERT_EQ(fields.size(), 6u) << lines[0];
    const long long llTime = std::stoll(fields[0]);
    // The clock may move on during the call, so the time is checked against readings taken before
    // and after it and not against one value.
    EXPECT_GE(llTime, llBefore);
    EXPECT_LE(llTime, llAfter);
    EXPECT_EQ(fields[1], "0x14400006");
    EXPECT_EQ(fields[2], "old name");
    EXPECT_EQ(fields[3], "new name");
    EXPECT_EQ(fields[4], "");
    EXPECT_EQ(fields[5], "");
    // The number is written in hexadecimal and padded to eight digits, so 0x5 becomes 0x00000005.
    EXPECT_EQ(split(lines[1], '\t')[1], "0x00000005");
}

TEST_F(Platform, LogSetNeverWritesThroughALink)
{
    const std::string strLog = path("/usr/vorn/var/log/systemlog");
    const std::string strTarget = root + "/target";
    writeFile(strTarget, "keep\n");
    // The existing log has to go first, as symlink does not replace a file. The link leads to a
    // file that could be written, so an entry appended through it would show up there.
    ASSERT_EQ(unlink(strLog.c_str()), 0);
    ASSERT_EQ(symlink(strTarget.c_str(), strLog.c_str()), 0);
    EXPECT_EQ(VORNLogSet1(1, 1, 0x14400004, "t", "", "", ""), -1);
    EXPECT_EQ(readFile(strTarget), "keep\n");
}

// ---- texts

TEST_F(Platform, ParseTextsReadsTheShippedTexts)
{
    // The double slash before the language is accepted like a single one.
    const Json::Value jTexts =
        LocalizedStringParser::ParseTexts(path("/usr/vorn/vornman/webman/texts//enu"));
    ASSERT_TRUE(jTexts["schedule"].isObject()) << jTexts.toStyledString();
    for (const char* szKey : {"normal", "by_signal", "task_scheduler", "notify_user_share_volume_error"}) {
        ASSERT_TRUE(jTexts["schedule"][szKey].isString()) << szKey;
        EXPECT_FALSE(jTexts["schedule"][szKey].asString().empty()) << szKey;
    }
    EXPECT_EQ(jTexts["schedule"]["normal"].asString(), "Normal exit");
}

TEST_F(Platform, ParseTextsReadsIniSections)
{
    const std::string strDir = root + "/lang";
    ASSERT_EQ(mkdir(strDir.c_str(), 0755), 0);
    // A pair ahead of the first section is dropped. Names are trimmed, a line is split at its
    // first equals sign, so the quoted value keeps the second one, and a carriage return at the
    // end is removed. The repeated [first] adds to the earlier section and does not replace it.
    writeFile(strDir + "/strings",
              "orphan=\"dropped\"\n"
              "; comment\n"
              "# comment\n"
              "[ first ]\n"
              "quoted = \"with = sign\"\n"
              "plain=bare words\r\n"
              "not a pair\n"
              "\n"
              "[second]\n"
              "k=\"\"\n"
              "[first]\n"
              "later=\"x\"\n");
    const Json::Value jExpected = evstest::parseJson(R"({
        "first": {"quoted": "with = sign", "plain": "bare words", "later": "x"},
        "second": {"k": ""}})");
    EXPECT_EQ(LocalizedStringParser::ParseTexts(strDir), jExpected);

    // A missing language directory gives an empty object and not null, so a caller can look up a
    // section without checking first.
    const Json::Value jNone = LocalizedStringParser::ParseTexts(root + "/nolang");
    EXPECT_TRUE(jNone.isObject());
    EXPECT_TRUE(jNone.empty());
}

// ---- readable times

class ReadableTime : public ::testing::Test {
protected:
    // The time zone belongs to the whole process, so it is saved before a test changes it. An
    // unset TZ and an empty one mean different things to the C library, which is why a flag is
    // kept next to the text.
    void SetUp() override
    {
        const char* szOld = getenv("TZ");
        m_blHadTz = szOld != nullptr;
        m_strOldTz = m_blHadTz ? szOld : "";
    }
    void TearDown() override
    {
        if (m_blHadTz) {
            setenv("TZ", m_strOldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Needed after either branch, since the C library may go on using the zone it read before.
        tzset();
    }
    // Changing the variable alone is not enough: tzset makes the C library take it up, and
    // localtime_r is not required to do so by itself.
    static void zone(const char* szTz)
    {
        setenv("TZ", szTz, 1);
        tzset();
    }

private:
    bool m_blHadTz = false;
    std::string m_strOldTz;
};

TEST_F(ReadableTime, FormatsByNumber)
{
    // In a TZ text the sign counts westwards, the reverse of the offset in a mail date. "EST5" is
    // five hours behind UTC, so 16:21:13 becomes 11:21:13 with -0500; "IST-5:30" is ahead, giving
    // 21:51:13 with +0530.
    struct Case {
        const char* szTz;
        long lTime;
        int iFormat;
        const char* szText;
    } const kCases[] = {
        {"UTC", 0, VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS, "1970-01-01 00:00:00"},
        {"UTC", 1797956473, VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS, "2026-12-22 16:21:13"},
        {"UTC", 1797956473, VORN_TIME_FORMAT_FOR_MAIL, "Tue, 22 Dec 2026 16:21:13 +0000"},
        {"EST5", 1797956473, VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS, "2026-12-22 11:21:13"},
        {"EST5", 1797956473, VORN_TIME_FORMAT_FOR_MAIL, "Tue, 22 Dec 2026 11:21:13 -0500"},
        {"IST-5:30", 1797956473, VORN_TIME_FORMAT_FOR_MAIL, "Tue, 22 Dec 2026 21:51:13 +0530"},
    };
    for (const Case& c : kCases) {
        zone(c.szTz);
        // Text from before must be replaced, not added to.
        std::string strText = "old";
        EXPECT_EQ(VORN_JSON_DB::convert2ReadableTime(c.lTime, strText, c.iFormat), 0) << c.szText;
        EXPECT_EQ(strText, c.szText);
    }
}

TEST_F(ReadableTime, UnknownFormatLeavesTheTextAlone)
{
    zone("UTC");
    for (int iFormat : {0, 1, 3, 5, -1}) {
        std::string strText = "old";
        EXPECT_EQ(VORN_JSON_DB::convert2ReadableTime(1797956473, strText, iFormat), -1) << iFormat;
        EXPECT_EQ(strText, "old");
    }
    // A year that does not fit struct tm.
    std::string strText = "old";
    // LONG_MAX seconds, with a 64-bit long, lie some 292 billion years ahead, while tm_year is an
    // int. The conversion fails, and the caller's text has to survive that as it does an unknown
    // format.
    EXPECT_EQ(VORN_JSON_DB::convert2ReadableTime(LONG_MAX, strText, VORN_TIME_FORMAT_FOR_MAIL), -1);
    EXPECT_EQ(strText, "old");
}

}  // namespace
