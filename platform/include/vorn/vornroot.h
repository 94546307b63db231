// Composes every fixed absolute path of the scheduler and of this platform
// stand-in: the sandbox root named by EVORNSCHEDULER_ROOT (ignored by
// set-user-id hosts, hence secure_getenv) followed by the fixed path.
// Unset or empty, the fixed path stands as it is. Paths that come from data
// (share and volume paths) never go through here.
#ifndef VORN_VORNROOT_H
#define VORN_VORNROOT_H

#include <cstdlib>
#include <string>

inline std::string VORNRootedPath(const char* szFixedPath)
{
    const char* szRoot = secure_getenv("EVORNSCHEDULER_ROOT");
    if (szRoot == nullptr || *szRoot == '\0') {
        return szFixedPath;
    }
    return std::string(szRoot) + szFixedPath;
}

inline std::string VORNRootedPath(const std::string& strFixedPath)
{
    return VORNRootedPath(strFixedPath.c_str());
}

#endif
