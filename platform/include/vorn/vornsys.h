// Host system services of the appliance: users, shares and volumes,
// directories, the system log and mail. Configuration lives under the sandbox
// root (see vornroot.h):
//   /usr/vorn/etc/shares.conf    NAME=/absolute/path per line, '#' comments
//   /usr/vorn/etc/volumes.conf   one absolute volume path per line
//   /usr/vorn/etc/mail.conf      sendmail=/path, from=address
//   /usr/vorn/share/mail/KEY.tmpl  "Subject: ...", blank line, body; %NAME% placeholders
//   /usr/vorn/var/log/systemlog  appended by VORNLogSet1
#ifndef VORN_VORNSYS_H
#define VORN_VORNSYS_H

#include <sys/types.h>

#include <cstdint>

#include "vorn/vlibc.h"

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define UID_ERR ((uid_t)-1)
#define GID_ERR ((gid_t)-1)

// errno value of VORNSharePathGet for a listed share whose path is unusable.
#define VORN_ERR_VOLUME_NOT_USABLE 5120

#define VORN_NAME_MAX 256
#define VORN_PATH_MAX 4096

struct VORN_USER {
    char szName[VORN_NAME_MAX];
    uid_t pw_uid;
    gid_t pw_gid;
    char szHome[VORN_PATH_MAX];
    char szShell[VORN_PATH_MAX];
};

// 0 and a new record (released with VORNUserFree) when the user exists;
// -1 with *ppUser null otherwise.
int VORNUserGetByUID(uid_t uid, VORN_USER** ppUser);
void VORNUserFree(VORN_USER* pUser);

// The share's absolute path. Unknown share: -1, errno ENOENT. Listed share
// whose path is not a directory: -1, errno VORN_ERR_VOLUME_NOT_USABLE.
int VORNSharePathGet(const char* szShareName, char* szBuf, int cbBuf);
// Calls pfnEach with each share name of shares.conf, in the file's order,
// until it returns nonzero. The count of names handed over; without a
// callback -1 with errno EINVAL. No file: no shares.
typedef int (*VORN_SHARE_EACH)(const char* szShareName, void* pContext);
int VORNShareListGet(VORN_SHARE_EACH pfnEach, void* pContext);
// VOLUME/@tmp (mode 1777, made on demand) for a volume path. 0 or -1.
int VORNShareTmpPathGet(const char* szVolumePath, char* szBuf, int cbBuf);

// mkdir -p; directories it creates get exactly iMode (no umask), and the
// owner and group unless they are UID_ERR/GID_ERR. 0 or -1.
int VORNFSMkdirP(const char* szPath, void* pReserved, int blParents, uid_t uid, gid_t gid,
                 mode_t iMode);

struct VORN_VOLUME {
    char szPath[VORN_PATH_MAX];
    uint64_t ullFreeBytes;
};

// The first volume of volumes.conf that is a directory with at least
// ullMinFree bytes free (statvfs): 1 and its record; 0 when none has room;
// -1 on failure. ppReserved must point to a null pointer; iFlags is 0.
int VolumeAvailGet(uint64_t ullMinFree, VORN_VOLUME* pVolume, void** ppReserved, int iFlags);

// One system log entry: appended to the systemlog file as
// time \t code in hex \t s1 \t s2 \t s3 \t s4, and written to syslog. 0 or -1.
int VORNLogSet1(int iFacility, int iLevel, unsigned int uCode, const char* sz1, const char* sz2,
                const char* sz3, const char* sz4);

// Renders template szTemplateKey with the placeholder table into a whole
// message and hands it to the configured sendmail for one recipient, in a
// detached process: the caller never waits for delivery and has no child to
// reap. An address with blanks, control characters, a leading '-' or no '@'
// is refused. 0 when handed over, -1 otherwise.
int VORNMailSendMessageWithoutBlock(const char* szTemplateKey, VLIBC_SZHASH** ppHash,
                                    const char* szAddress, int iFlags);

#endif
