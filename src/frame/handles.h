// Owners of the platform's records, maps and lists.
#ifndef EVS_FRAME_HANDLES_H
#define EVS_FRAME_HANDLES_H

#include "vorn/vlibc.h"
#include "vorn/vornsys.h"

namespace evs {

// Owner of a platform record, map or list: released on every way out.
template <class T, void (*Free)(T*)>
class PlatformHandle {
public:
    explicit PlatformHandle(T* p = nullptr) : m_p(p) {}
    ~PlatformHandle() { Free(m_p); }
    PlatformHandle(const PlatformHandle&) = delete;
    PlatformHandle& operator=(const PlatformHandle&) = delete;
    T* get() const { return m_p; }
    T** address() { return &m_p; }

private:
    T* m_p;
};
using UserHandle = PlatformHandle<VORN_USER, VORNUserFree>;
using HashHandle = PlatformHandle<VLIBC_SZHASH, VLIBCSzHashFree>;
using ListHandle = PlatformHandle<VLIBC_SZLIST, VLIBCSzListFree>;

}  // namespace evs

#endif
