#include "reclaim/deletion.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool openat2_unavailable = false;

Resolved resolved_for(int error)
{
    switch (error) {
    case ENOENT:
        return Resolved::gone;
    case ELOOP:
    case EXDEV:
    case ENOTDIR:
        return Resolved::path_changed;
    default:
        errno = error;
        return Resolved::failed;
    }
}

// One call for the whole path; -1 with errno, ENOSYS or EPERM where the
// kernel lacks the call or a filter refuses it.
int open_in_one(int root_fd, const char* relative)
{
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    for (int attempt = 0;; ++attempt) {
        long fd = syscall(SYS_openat2, root_fd, relative, &how, sizeof how);
        // EAGAIN: a rename elsewhere on the file system raced the lookup.
        if (fd >= 0 || errno != EAGAIN || attempt == 8)
            return static_cast<int>(fd);
    }
}

// One directory at a time, each checked the way the search checks them.
Resolved open_walking(int root_fd, const EntryStatus& root, const char* relative, UniqueFd& dir)
{
    UniqueFd current(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
    if (!current.valid())
        return Resolved::failed;
    EntryStatus parent = root;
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
        if (component == "..")
            return Resolved::path_changed;
        UniqueFd next(openat(current.fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid())
            return resolved_for(errno);
        EntryStatus status;
        if (status_at(next.fd, "", status) != 0)
            return resolved_for(errno);
        if (is_foreign(status, parent, root.dev))
            return Resolved::path_changed;
        parent = status;
        current = std::move(next);
    }
    dir = std::move(current);
    return Resolved::found;
}

} // namespace

Removal remove_entry(int dir_fd, const char* name, int& error)
{
    int result = unlinkat(dir_fd, name, 0);
    // Like remove(): a name that has become an empty directory goes too.
    if (result != 0 && errno == EISDIR)
        result = unlinkat(dir_fd, name, AT_REMOVEDIR);
    if (result == 0)
        return Removal::removed;
    if (errno == ENOENT)
        return Removal::vanished;
    error = errno;
    return Removal::failed;
}

bool file_system_refuses(int error)
{
    return error == EROFS || error == EIO || error == ENOTCONN || error == EUCLEAN;
}

Resolved open_beneath(int root_fd, const EntryStatus& root, const char* relative, UniqueFd& dir)
{
    while (*relative == '/')
        ++relative;
    if (*relative == '\0') {
        dir = UniqueFd(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
        return dir.valid() ? Resolved::found : Resolved::failed;
    }
    if (!openat2_unavailable) {
        UniqueFd fd(open_in_one(root_fd, relative));
        if (fd.valid()) {
            dir = std::move(fd);
            return Resolved::found;
        }
        // A sandbox's system call filter answers EPERM for calls it does not
        // know, not ENOSYS; openat2 itself never says EPERM.
        if (errno != ENOSYS && errno != EPERM)
            return resolved_for(errno);
        openat2_unavailable = true;
    }
    return open_walking(root_fd, root, relative, dir);
}

void forget_openat2_unavailable()
{
    openat2_unavailable = false;
}
