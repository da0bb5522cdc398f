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

// What a failure to open a directory on the candidate's path means for it.
Removal removal_for_open_error(int error, int& failure)
{
    switch (error) {
    case ENOENT:
        return Removal::vanished;
    case ELOOP:
    case EXDEV:
    case ENOTDIR:
        return Removal::path_changed;
    default:
        failure = error;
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

// The same, one component at a time, for kernels without openat2; on
// failure puts the reason into `error` (taken before any descriptor closes).
int open_walking(int root, dev_t root_dev, const char* relative, int& error)
{
    UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        error = errno;
        return -1;
    }
    std::string rest(relative);
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos)
            end = rest.size();
        std::string component = rest.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            error = EXDEV;
            return -1;
        }
        UniqueFd next(openat(current.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (!next.valid() || fstat(next.fd, &status) != 0) {
            error = errno;
            return -1;
        }
        if (status.st_dev != root_dev) {
            error = EXDEV;
            return -1;
        }
        current = std::move(next);
    }
    int fd = current.fd;
    current.fd = -1;
    return fd;
}

} // namespace

Removal remove_candidate(const char* name, int* error)
{
    // The error is taken where it happens: the descriptors closed on the way
    // out may change errno.
    int ignored;
    int& failure = error ? *error : ignored;
    // The monitored directory itself may be a link the administrator set up.
    std::string root_text(scan_path, scan_root_length);
    UniqueFd root(open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return removal_for_open_error(errno, failure);
    struct stat root_status;
    if (fstat(root.fd, &root_status) != 0)
        return removal_for_open_error(errno, failure);

    const char* relative = scan_path + scan_root_length;
    while (*relative == '/')
        ++relative;
    UniqueFd parent;
    if (*relative != '\0') {
        parent = UniqueFd(open_beneath(root.fd, relative));
        int open_error = errno;
        if (!parent.valid() && open_error == ENOSYS)
            parent = UniqueFd(open_walking(root.fd, root_status.st_dev, relative, open_error));
        if (!parent.valid())
            return removal_for_open_error(open_error, failure);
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
    failure = errno;
    return Removal::failed;
}
