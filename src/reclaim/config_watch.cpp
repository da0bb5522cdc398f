#include "reclaim/config_watch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "settings/config_file.h"
#include "settings/settings.h"
#include "support/notify.h"
#include "support/output.h"
#include "support/stop_signal.h"
#include "support/text.h"

namespace {

constexpr size_t event_buffer_size = 2720;
constexpr size_t event_header_size = sizeof(struct inotify_event); // 16 bytes

// The watch on config_path now. The ends of watches left before (removed by
// hand after an overflow, or moved to the file that replaced the watched one)
// are no news.
int current_watch = -1;
// The watched file was renamed away from config_path: the watch goes with
// it, and nothing may stand at the path any more.
bool moved_away = false;
// Where config_path is a symbolic link, a watch on the link itself: the
// link replaced (`ln -sf`, `sed -i` putting a file in its place) names
// another file, which the watch on the old one never tells.
int link_watch = -1;

void watch_link(int watch_fd)
{
    int watch = -1;
    struct stat status;
    if (lstat(settings.config_path, &status) == 0 && S_ISLNK(status.st_mode))
        watch = inotify_add_watch(watch_fd, settings.config_path,
                                  IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW);
    if (link_watch >= 0 && link_watch != watch)
        (void)inotify_rm_watch(watch_fd, link_watch);
    link_watch = watch;
}

void take_watch(int watch_fd, int watch)
{
    if (watch != current_watch) {
        if (current_watch >= 0)
            (void)inotify_rm_watch(watch_fd, current_watch);
        current_watch = watch;
        moved_away = false;
    }
    watch_link(watch_fd);
}

// Watches what config_path names now, quietly; returns whether it could.
bool watch_path(int watch_fd)
{
    int watch = inotify_add_watch(watch_fd, settings.config_path, IN_ALL_EVENTS);
    if (watch < 0)
        return false;
    take_watch(watch_fd, watch);
    return true;
}

int add_watch(int watch_fd)
{
    if (!watch_path(watch_fd)) {
        say("Inotify_add_watch error, errno = %d\n", errno);
        return -1;
    }
    return 0;
}

bool nothing_at_path()
{
    struct stat status;
    return stat(settings.config_path, &status) != 0 && errno == ENOENT;
}

// Sees whether config_path still names the watched file, after its link count
// changed: a file renamed over it, or its deletion, ends the watch only once
// nothing keeps the old file alive (a reader that has it open, a second
// name), which may be never. Adding the watch again returns the same watch
// while the path names the same file; another one means a replacement, to be
// watched and read. A file renamed away keeps its watch while nothing
// stands at the path: it is still the configuration the daemon runs on.
// Returns -1 when no file stands at the path otherwise.
int follow_path(int watch_fd, bool& reload_due)
{
    if (moved_away && nothing_at_path())
        return 0;
    int watched = current_watch;
    if (add_watch(watch_fd) != 0)
        return -1;
    if (current_watch != watched)
        reload_due = true;
    return 0;
}

// Walks the records of one read; returns -1 when the watch could not be
// added again.
int walk_events(int watch_fd, const char* buffer, size_t length, bool& reload_due)
{
    // Every record counts: an editor's save can modify the file and then
    // replace it before the next poll, and the replacement must be watched.
    for (size_t at = 0; at + event_header_size <= length;) {
        struct inotify_event event;
        memcpy(&event, buffer + at, event_header_size);
        at += event_header_size + event.len;
        if (event.mask & IN_Q_OVERFLOW) {
            // The records that told of a replacement may be among those
            // lost: watch the path afresh and read the file once.
            if (current_watch >= 0)
                (void)inotify_rm_watch(watch_fd, current_watch);
            current_watch = -1;
            if (add_watch(watch_fd) != 0)
                return -1;
            reload_due = true;
        } else if (event.wd == link_watch && event.wd >= 0) {
            if (follow_path(watch_fd, reload_due) != 0)
                return -1;
        } else if (event.wd != current_watch) {
            continue;
        } else if (event.mask & IN_MODIFY) {
            reload_due = true;
        } else if (event.mask & IN_IGNORED) {
            current_watch = -1; // gone with its file
            if (add_watch(watch_fd) != 0)
                return -1;
            reload_due = true;
        } else if (event.mask & IN_MOVE_SELF) {
            moved_away = true;
        } else if (event.mask & IN_ATTRIB) {
            if (follow_path(watch_fd, reload_due) != 0)
                return -1;
        }
    }
    return 0;
}

} // namespace

int open_config_watch()
{
    int fd = inotify_init();
    if (fd < 0) {
        say("inotify init error, exit!");
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        say("set inotify fd nonblock error\n");
        return -1;
    }
    struct statfs status;
    if (statfs(settings.config_path, &status) != 0) {
        say("statfs %s error, errno=%d\n", Printable(settings.config_path).c_str(), errno);
        return -1;
    }
    current_watch = inotify_add_watch(fd, settings.config_path, IN_ALL_EVENTS);
    if (current_watch < 0) {
        say("inotify_add_watch error, errno = %d\n", errno);
        return -1;
    }
    watch_link(fd);
    return fd;
}

int poll_config_watch(int watch_fd, char* last_dir, CandidateList& candidates)
{
    bool requested = take_reload_request();
    bool reload_due = requested;
    // The queue is read to its end (within reason: someone may write the file
    // without pause), so that an overflow at its end is seen in this poll,
    // not minutes later.
    for (int reads = 0; reads < 256; ++reads) {
        alignas(struct inotify_event) char buffer[event_buffer_size];
        ssize_t length = read(watch_fd, buffer, sizeof buffer);
        if (length == 0) {
            say("read() from inotify fd returned 0");
            break;
        }
        if (length < 0) {
            if (errno == EAGAIN)
                break;
            error_say("read: %s\n", strerror(errno));
            return -1;
        }
        if (walk_events(watch_fd, buffer, static_cast<size_t>(length), reload_due) != 0)
            return -1;
    }
    if (!reload_due)
        return 0;
    // A reload asked for is the remedy for a change the watch could not see
    // (the link pointed elsewhere, an editor that renamed the file to its
    // backup): from then on the watch is on what the path names. It is taken
    // before the file is read, so that an edit right after the reading is
    // seen; where nothing stands at the path yet, once the reload found a
    // file there.
    bool watched = requested && watch_path(watch_fd);
    if (reload_config(last_dir, candidates) == 0 && requested && !watched)
        (void)watch_path(watch_fd);
    return 0;
}

int reload_config(char* last_dir, CandidateList& candidates)
{
    notify("RELOADING=1");
    say("Configure file has been changed, begin to reload config ...\n");
    if (await_config(true) != 0)
        return -1;
    show_settings();
    // New settings may name what the kept listings hold as ignored.
    forget_search_cache();
    if (strcmp(settings.monitor_dir, last_dir) != 0) {
        copy_cut(last_dir, last_dir_size, settings.monitor_dir);
        drop_candidates(candidates);
    }
    notify("READY=1");
    return 0;
}
