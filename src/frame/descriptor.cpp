// Writing a whole buffer to a descriptor.
#include "frame/descriptor.h"

#include <cerrno>

namespace evs {

bool writeAll(int fd, const char* p, size_t nLeft)
{
    while (nLeft > 0) {
        ssize_t n = write(fd, p, nLeft);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero counts as failure too, since retrying without progress could loop forever.
        if (n <= 0) {
            return false;
        }
        // A write may take only part: 4 of 10 bytes leaves 6, starting at p + 4.
        p += n;
        nLeft -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string& strData)
{
    return writeAll(fd, strData.data(), strData.size());
}

}  // namespace evs
