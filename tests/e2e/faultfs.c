/* faultfs: a FUSE file system for the end-to-end tests that passes a real
 * directory through and, on command, makes chosen operations fail, block
 * for a while (answering EINTR as soon as the kernel interrupts the call),
 * or hang (ignoring interrupts, as a card whose controller stopped
 * answering), or report a file system without size. It plays a failing or
 * hung SD card under the daemon.
 *
 *   faultfs BACKING MOUNTPOINT CONTROL LOG [FUSE options...]
 *
 * CONTROL is a file of rules, one a line, read again whenever it is replaced
 * or changed (tests rename a new file over it):
 *
 *   OPERATION ACTION [VALUE] [path=PATH] [pid=PID]
 *
 *   OPERATION  getattr, access, readlink, opendir, readdir, releasedir,
 *              mknod, mkdir, unlink, rmdir, symlink, rename, link, chmod,
 *              chown, truncate, open, create, read, write, flush, release,
 *              fsync, fsyncdir, statfs, utimens, or any
 *   ACTION     error ERRNO    answer -ERRNO (a number)
 *              block SECONDS  wait that long, then carry on; answer EINTR at
 *                             once when the kernel interrupts the call
 *              hang SECONDS   wait that long whatever happens, then carry on
 *              zero           (statfs) report 0 blocks, 0 free
 *              bsize BYTES    (statfs) report this block size (fragment size
 *                             too), the block counts unchanged
 *              bavail BLOCKS  (statfs) report this many blocks available
 *   path=PATH  only for that path, as the file system sees it ("/DCIM/a")
 *   pid=PID    only for calls made by that process (thread) id
 *
 * The first matching rule applies. A block or hang also ends early when its
 * rule is removed. LOG receives one line per event, each with one write:
 *
 *   ready                         the file system is mounted and serving
 *   failed OPERATION PATH ERRNO   an error was injected
 *   blocked OPERATION PATH        a block or hang began
 *   interrupted OPERATION PATH    a block was interrupted: EINTR answered
 *   resumed OPERATION PATH        a block or hang ended without interrupt
 *
 * It runs in the foreground (-f is added) and multi-threaded, so that other
 * calls and the kernel's interrupt requests are served while one blocks.
 * Inode numbers are passed through and nothing is cached by the kernel, so
 * every call of the program under test reaches the rules.
 */

#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum action { act_none, act_error, act_block, act_hang, act_zero, act_bsize, act_bavail };

struct rule {
    char operation[16];
    enum action action;
    double value;
    char path[PATH_MAX];
    long pid; /* 0: any */
};

#define max_rules 32
#define longest_wait 60.0

static int root_fd = -1;
static const char* control_path;
static int log_fd = -1;

static pthread_mutex_t rules_lock = PTHREAD_MUTEX_INITIALIZER;
static struct rule rules[max_rules];
static int rule_count;
static unsigned long rules_generation;
static struct stat control_seen;

static void log_line(const char* format, ...)
{
    char line[PATH_MAX + 128];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    if ((size_t)length > sizeof line - 2)
        length = (int)sizeof line - 2;
    line[length++] = '\n';
    if (write(log_fd, line, (size_t)length) < 0) {
        /* nowhere to report it */
    }
}

static enum action action_named(const char* name)
{
    if (strcmp(name, "error") == 0)
        return act_error;
    if (strcmp(name, "block") == 0)
        return act_block;
    if (strcmp(name, "hang") == 0)
        return act_hang;
    if (strcmp(name, "zero") == 0)
        return act_zero;
    if (strcmp(name, "bsize") == 0)
        return act_bsize;
    if (strcmp(name, "bavail") == 0)
        return act_bavail;
    return act_none;
}

/* Reads CONTROL again when it is not the file last read. Holds rules_lock. */
static void refresh_rules(void)
{
    struct stat now;
    if (stat(control_path, &now) != 0)
        memset(&now, 0, sizeof now);
    if (now.st_ino == control_seen.st_ino && now.st_dev == control_seen.st_dev
        && now.st_size == control_seen.st_size && now.st_mtim.tv_sec == control_seen.st_mtim.tv_sec
        && now.st_mtim.tv_nsec == control_seen.st_mtim.tv_nsec)
        return;
    control_seen = now;
    ++rules_generation;
    rule_count = 0;
    FILE* file = fopen(control_path, "re");
    if (!file)
        return;
    char line[PATH_MAX + 128];
    while (rule_count < max_rules && fgets(line, sizeof line, file)) {
        struct rule rule;
        memset(&rule, 0, sizeof rule);
        char* save = NULL;
        char* word = strtok_r(line, " \t\r\n", &save);
        if (!word || word[0] == '#')
            continue;
        snprintf(rule.operation, sizeof rule.operation, "%s", word);
        word = strtok_r(NULL, " \t\r\n", &save);
        rule.action = word ? action_named(word) : act_none;
        if (rule.action == act_none) {
            log_line("bad rule for %s", rule.operation);
            continue;
        }
        while ((word = strtok_r(NULL, " \t\r\n", &save))) {
            if (strncmp(word, "path=", 5) == 0)
                snprintf(rule.path, sizeof rule.path, "%s", word + 5);
            else if (strncmp(word, "pid=", 4) == 0)
                rule.pid = strtol(word + 4, NULL, 10);
            else
                rule.value = strtod(word, NULL);
        }
        rules[rule_count++] = rule;
    }
    fclose(file);
}

static int rule_matches(const struct rule* rule, const char* operation, const char* path)
{
    if (strcmp(rule->operation, "any") != 0 && strcmp(rule->operation, operation) != 0)
        return 0;
    if (rule->path[0] && (!path || strcmp(rule->path, path) != 0))
        return 0;
    if (rule->pid && (long)fuse_get_context()->pid != rule->pid)
        return 0;
    return 1;
}

/* The rule for this call, copied out; act_none when none applies. */
static struct rule find_rule(const char* operation, const char* path, unsigned long* generation)
{
    struct rule found;
    memset(&found, 0, sizeof found);
    pthread_mutex_lock(&rules_lock);
    refresh_rules();
    for (int i = 0; i < rule_count; ++i) {
        if (rule_matches(&rules[i], operation, path)) {
            found = rules[i];
            break;
        }
    }
    if (generation)
        *generation = rules_generation;
    pthread_mutex_unlock(&rules_lock);
    return found;
}

static double seconds_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

/* Whether the rules changed so that this call is no longer held. */
static int released(const char* operation, const char* path, unsigned long generation)
{
    unsigned long now_generation;
    struct rule again = find_rule(operation, path, &now_generation);
    if (now_generation == generation)
        return 0;
    return again.action != act_block && again.action != act_hang;
}

/* Applies the rules to one call: 0 to carry on, or a negative error. For a
 * statfs, *told is set to the rule that changes what it reports (act_none
 * when none does). */
static int apply_rules(const char* operation, const char* path, struct rule* told)
{
    unsigned long generation;
    struct rule rule = find_rule(operation, path, &generation);
    const char* shown = path ? path : "-";
    switch (rule.action) {
    case act_none:
        return 0;
    case act_zero:
    case act_bsize:
    case act_bavail:
        if (told)
            *told = rule;
        return 0;
    case act_error:
        log_line("failed %s %s %d", operation, shown, (int)rule.value);
        return -(int)rule.value;
    case act_block:
    case act_hang: {
        double length = rule.value < longest_wait ? rule.value : longest_wait;
        double end = seconds_now() + length;
        log_line("blocked %s %s", operation, shown);
        while (seconds_now() < end) {
            if (rule.action == act_block && fuse_interrupted()) {
                log_line("interrupted %s %s", operation, shown);
                return -EINTR;
            }
            if (released(operation, path, generation))
                break;
            struct timespec pause = { 0, 5 * 1000 * 1000 };
            nanosleep(&pause, NULL);
        }
        log_line("resumed %s %s", operation, shown);
        return 0;
    }
    }
    return 0;
}

#define RULES(operation, path)                                                                               \
    do {                                                                                                     \
        int ruled_ = apply_rules(operation, path, NULL);                                                     \
        if (ruled_ != 0)                                                                                     \
            return ruled_;                                                                                   \
    } while (0)

/* The path below the backing directory: "/a/b" -> "a/b", "/" -> ".". */
static const char* rel(const char* path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static int result(int value)
{
    return value < 0 ? -errno : 0;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* config)
{
    (void)conn;
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    log_line("ready");
    return NULL;
}

static int fs_getattr(const char* path, struct stat* status, struct fuse_file_info* file)
{
    RULES("getattr", path);
    if (file)
        return result(fstat((int)file->fh, status));
    return result(fstatat(root_fd, rel(path), status, AT_SYMLINK_NOFOLLOW));
}

static int fs_access(const char* path, int mask)
{
    RULES("access", path);
    return result(faccessat(root_fd, rel(path), mask, AT_SYMLINK_NOFOLLOW));
}

static int fs_readlink(const char* path, char* buffer, size_t size)
{
    RULES("readlink", path);
    ssize_t length = readlinkat(root_fd, rel(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int fs_opendir(const char* path, struct fuse_file_info* file)
{
    RULES("opendir", path);
    int fd = openat(root_fd, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int error = errno;
        close(fd);
        return -error;
    }
    file->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

static int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
    struct fuse_file_info* file, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)flags;
    RULES("readdir", path);
    DIR* dir = (DIR*)(uintptr_t)file->fh;
    rewinddir(dir);
    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry)
            return errno ? -errno : 0;
        struct stat status;
        memset(&status, 0, sizeof status);
        status.st_ino = entry->d_ino;
        status.st_mode = (mode_t)(entry->d_type << 12);
        if (fill(buffer, entry->d_name, &status, 0, 0))
            return 0;
    }
}

static int fs_releasedir(const char* path, struct fuse_file_info* file)
{
    (void)path;
    closedir((DIR*)(uintptr_t)file->fh);
    return 0;
}

static int fs_mknod(const char* path, mode_t mode, dev_t device)
{
    RULES("mknod", path);
    return result(mknodat(root_fd, rel(path), mode, device));
}

static int fs_mkdir(const char* path, mode_t mode)
{
    RULES("mkdir", path);
    return result(mkdirat(root_fd, rel(path), mode));
}

static int fs_unlink(const char* path)
{
    RULES("unlink", path);
    return result(unlinkat(root_fd, rel(path), 0));
}

static int fs_rmdir(const char* path)
{
    RULES("rmdir", path);
    return result(unlinkat(root_fd, rel(path), AT_REMOVEDIR));
}

static int fs_symlink(const char* target, const char* path)
{
    RULES("symlink", path);
    return result(symlinkat(target, root_fd, rel(path)));
}

static int fs_rename(const char* from, const char* to, unsigned int flags)
{
    RULES("rename", from);
    return result(renameat2(root_fd, rel(from), root_fd, rel(to), flags));
}

static int fs_link(const char* from, const char* to)
{
    RULES("link", from);
    return result(linkat(root_fd, rel(from), root_fd, rel(to), 0));
}

static int fs_chmod(const char* path, mode_t mode, struct fuse_file_info* file)
{
    RULES("chmod", path);
    if (file)
        return result(fchmod((int)file->fh, mode));
    return result(fchmodat(root_fd, rel(path), mode, 0));
}

static int fs_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* file)
{
    RULES("chown", path);
    if (file)
        return result(fchown((int)file->fh, uid, gid));
    return result(fchownat(root_fd, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int fs_truncate(const char* path, off_t size, struct fuse_file_info* file)
{
    RULES("truncate", path);
    if (file)
        return result(ftruncate((int)file->fh, size));
    int fd = openat(root_fd, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int done = result(ftruncate(fd, size));
    close(fd);
    return done;
}

static int fs_open(const char* path, struct fuse_file_info* file)
{
    RULES("open", path);
    int fd = openat(root_fd, rel(path), (file->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int fs_create(const char* path, mode_t mode, struct fuse_file_info* file)
{
    RULES("create", path);
    int fd = openat(root_fd, rel(path), file->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    file->fh = (uint64_t)fd;
    return 0;
}

static int fs_read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    RULES("read", path);
    ssize_t got = pread((int)file->fh, buffer, size, offset);
    return got < 0 ? -errno : (int)got;
}

static int fs_write(
    const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* file)
{
    RULES("write", path);
    ssize_t wrote = pwrite((int)file->fh, buffer, size, offset);
    return wrote < 0 ? -errno : (int)wrote;
}

static int fs_flush(const char* path, struct fuse_file_info* file)
{
    (void)file;
    RULES("flush", path);
    return 0;
}

static int fs_release(const char* path, struct fuse_file_info* file)
{
    (void)path;
    close((int)file->fh);
    return 0;
}

static int fs_fsync(const char* path, int data_only, struct fuse_file_info* file)
{
    RULES("fsync", path);
    return result(data_only ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int fs_fsyncdir(const char* path, int data_only, struct fuse_file_info* file)
{
    (void)data_only;
    RULES("fsyncdir", path);
    return result(fsync(dirfd((DIR*)(uintptr_t)file->fh)));
}

static int fs_statfs(const char* path, struct statvfs* status)
{
    struct rule told;
    memset(&told, 0, sizeof told);
    int ruled = apply_rules("statfs", path, &told);
    if (ruled != 0)
        return ruled;
    if (fstatvfs(root_fd, status) != 0)
        return -errno;
    if (told.action == act_zero)
        status->f_blocks = status->f_bfree = status->f_bavail = 0;
    else if (told.action == act_bsize)
        status->f_bsize = status->f_frsize = (unsigned long)told.value;
    else if (told.action == act_bavail)
        status->f_bavail = (fsblkcnt_t)told.value;
    return 0;
}

static int fs_utimens(const char* path, const struct timespec times[2], struct fuse_file_info* file)
{
    RULES("utimens", path);
    if (file)
        return result(futimens((int)file->fh, times));
    return result(utimensat(root_fd, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .access = fs_access,
    .readlink = fs_readlink,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .mknod = fs_mknod,
    .mkdir = fs_mkdir,
    .unlink = fs_unlink,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .rename = fs_rename,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .truncate = fs_truncate,
    .open = fs_open,
    .create = fs_create,
    .read = fs_read,
    .write = fs_write,
    .flush = fs_flush,
    .release = fs_release,
    .fsync = fs_fsync,
    .fsyncdir = fs_fsyncdir,
    .statfs = fs_statfs,
    .utimens = fs_utimens,
};

int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT CONTROL LOG [FUSE options...]\n", argv[0]);
        return 2;
    }
    root_fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        perror(argv[1]);
        return 1;
    }
    control_path = argv[3];
    log_fd = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        perror(argv[4]);
        return 1;
    }
    /* fuse_main's arguments: the program, the mount point, -f, the rest. */
    char** fuse_argv = calloc((size_t)argc, sizeof *fuse_argv);
    if (!fuse_argv)
        return 1;
    int fuse_argc = 0;
    fuse_argv[fuse_argc++] = argv[0];
    fuse_argv[fuse_argc++] = argv[2];
    fuse_argv[fuse_argc++] = "-f";
    for (int i = 5; i < argc; ++i)
        fuse_argv[fuse_argc++] = argv[i];
    return fuse_main(fuse_argc, fuse_argv, &operations, NULL);
}
