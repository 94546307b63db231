// The one owner of a file descriptor, and writing a whole buffer to one.
#ifndef EVS_FRAME_DESCRIPTOR_H
#define EVS_FRAME_DESCRIPTOR_H

#include <unistd.h>

#include <cstddef>
#include <string>

namespace evs {

// Owns one descriptor: closed on every way out; movable, never copied.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Writes all n bytes at p to fd, again after an interruption; false on an
// error (a closed reader included).
bool writeAll(int fd, const char* p, size_t n);
// The same for a whole string.
bool writeAll(int fd, const std::string& strData);

}  // namespace evs

#endif
