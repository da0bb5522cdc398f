// Preloaded into the daemon, this plays an older kernel's statx in that
// process only, as OLD_KERNEL_STATX says:
//   "no-mount"  a kernel from 4.11 to 5.7: statx is there, but tells no mount
//               ID (STATX_MNT_ID, STATX_MNT_ID_UNIQUE), no birth time
//               (STATX_BTIME) and no mount-root attribute
//               (STATX_ATTR_MOUNT_ROOT). glibc gives the same on a kernel
//               before 4.11, where it builds statx's answer from fstatat.
//   "enosys"    statx fails with ENOSYS, as on a kernel before 4.11 under a
//               C library that does not build the answer itself.
// Anything else, or nothing, leaves statx as it is. With openat2 refused as
// well (DaemonOptions::refuse_openat2 = ENOSYS) the daemon meets a 4.x kernel.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

extern "C" int statx(int dir_fd, const char* path, int flags, unsigned int mask, struct statx* buffer)
{
    using Call = int (*)(int, const char*, int, unsigned int, struct statx*);
    static Call real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "statx"));
    const char* mode = getenv("OLD_KERNEL_STATX");
    if (mode && strcmp(mode, "enosys") == 0) {
        errno = ENOSYS;
        return -1;
    }
    int result = real(dir_fd, path, flags, mask, buffer);
    if (result == 0 && mode && strcmp(mode, "no-mount") == 0) {
        buffer->stx_mask &= ~(STATX_MNT_ID | STATX_MNT_ID_UNIQUE | STATX_BTIME);
        buffer->stx_mnt_id = 0;
        buffer->stx_btime = {};
        buffer->stx_attributes_mask &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
        buffer->stx_attributes &= ~static_cast<__u64>(STATX_ATTR_MOUNT_ROOT);
    }
    return result;
}
