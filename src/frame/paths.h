// Fixed paths used inside the library. Every one of them, like those of the
// public header, reaches the file system only through VORNRootedPath.
#ifndef EVS_FRAME_PATHS_H
#define EVS_FRAME_PATHS_H

#include "evornscheduler.h"
#include "vorn/vornroot.h"

#define EVS_SCRIPT_FALLBACK_PREFIX "/tmp/evornscheduler.script."
#define EVS_EXIT_CODE_PREFIX "/tmp/evornscheduler_exit_code."
#define EVS_VORNINFO_PATH "/etc/vorninfo.conf"
#define EVS_WEBMAN_PATH "/usr/vorn/vornman/webman/"
#define SZCMD_DAR_VORNZELNOTIFY "/usr/vorn/bin/vornzelnotify"
// The program that is a run's child (installed with the library).
#define EVS_RUNNER_PATH "/usr/vorn/libexec/evornscheduler-run"

#endif
