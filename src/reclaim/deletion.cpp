#include "reclaim/deletion.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "reclaim/oldest_search.h"
#include "support/unique_fd.h"

namespace {

Removal removal_for_open_error(int error)
{
    switch (error) {
    case ENOENT:
        return Removal::vanished;
    case ELOOP:
    case EXDEV:
    case ENOTDIR:
        return Removal::path_changed;
    default:
        errno = error;
        return Removal::failed;
    }
}

// Opens `relative` below `root` in one call; returns -1 with errno set,
// ENOSYS where the kernel lacks the call.
int open_beneath(int root, const char* relative)
{
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, root, relative, &how, sizeof how);
        // EAGAIN: a rename elsewhere on the file system raced the lookup.
        if (fd >= 0 || errno != EAGAIN || attempt == 8)
            return static_cast<int>(fd);
    }
}

// The same, one component at a time, for kernels without openat2.
int open_walking(int root, dev_t root_dev, const char* relative)
{
    UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::string rest(relative);
    size_t start = 0;
    while (current.valid() && start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string component = rest.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            errno = EXDEV;
            return -1;
        }
        UniqueFd next(openat(current.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return -1;
        struct stat status;
        if (fstat(next.fd, &status) != 0)
            return -1;
        if (status.st_dev != root_dev) {
            errno = EXDEV;
            return -1;
        }
        current = std::move(next);
    }
    int fd = current.fd;
    current.fd = -1;
    return fd;
}

} // namespace

Removal remove_candidate(const char* name)
{
    // The monitored directory itself may be a link the administrator set up.
    std::string root_text(scan_path, scan_root_length);
    UniqueFd root(open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return removal_for_open_error(errno);
    struct stat root_status;
    if (fstat(root.fd, &root_status) != 0)
        return removal_for_open_error(errno);

    const char* relative = scan_path + scan_root_length;
    while (*relative == '/')
        ++relative;
    UniqueFd parent;
    if (*relative != '\0') {
        parent = UniqueFd(open_beneath(root.fd, relative));
        if (!parent.valid() && errno == ENOSYS)
            parent = UniqueFd(open_walking(root.fd, root_status.st_dev, relative));
        if (!parent.valid())
            return removal_for_open_error(errno);
    }
    int dir_fd = parent.valid() ? parent.fd : root.fd;

    int result = unlinkat(dir_fd, name, 0);
    // Like remove(): a name that has become an empty directory goes too.
    if (result != 0 && errno == EISDIR)
        result = unlinkat(dir_fd, name, AT_REMOVEDIR);
    if (result == 0)
        return Removal::removed;
    if (errno == ENOENT)
        return Removal::vanished;
    return Removal::failed;
}
