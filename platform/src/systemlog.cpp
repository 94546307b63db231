// The appliance's system log: one line per entry in the systemlog file under
// the root, and the same entry in syslog.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "vorn/vornroot.h"
#include "vorn/vornsys.h"

namespace {

// Fields are tab-separated and entries end at a newline, so control
// characters inside a field would forge fields or entries.
std::string field(const char* sz)
{
    std::string str = sz != nullptr ? sz : "";
    for (char& c : str) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = ' ';
        }
    }
    return str;
}

}  // namespace

int VORNLogSet1(int /*iFacility*/, int /*iLevel*/, unsigned int uCode, const char* sz1,
                const char* sz2, const char* sz3, const char* sz4)
{
    char szCode[16];
    snprintf(szCode, sizeof(szCode), "0x%08x", uCode);
    const std::string strFields =
        std::string(szCode) + "\t" + field(sz1) + "\t" + field(sz2) + "\t" + field(sz3) + "\t" + field(sz4);
    const std::string strLine = std::to_string(static_cast<long long>(time(nullptr))) + "\t" + strFields + "\n";

    syslog(LOG_USER | LOG_NOTICE, "%s", strFields.c_str());

    // One write with O_APPEND keeps concurrent entries whole; never through a link.
    const std::string strPath = VORNRootedPath("/usr/vorn/var/log/systemlog");
    const int fd = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    ssize_t cbWritten;
    do {
        cbWritten = write(fd, strLine.data(), strLine.size());
    } while (cbWritten < 0 && errno == EINTR);
    const bool blClosed = close(fd) == 0;
    return cbWritten == static_cast<ssize_t>(strLine.size()) && blClosed ? 0 : -1;
}
