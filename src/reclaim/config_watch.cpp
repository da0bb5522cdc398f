#include "reclaim/config_watch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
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

int add_watch(int watch_fd)
{
    int watch = inotify_add_watch(watch_fd, settings.config_path, IN_ALL_EVENTS);
    if (watch < 0) {
        say("Inotify_add_watch error, errno = %d\n", errno);
        return -1;
    }
    current_watch = watch;
    return 0;
}

// Sees whether config_path still names the watched file, after its link count
// changed: a file renamed over it, or its deletion, ends the watch only once
// nothing keeps the old file alive (a reader that has it open, a second
// name), which may be never. Adding the watch again returns the same watch
// while the path names the same file; another one means a replacement, to be
// watched and read. Returns -1 when no file stands at the path.
int follow_path(int watch_fd, bool& reload_due)
{
    int watched = current_watch;
    if (add_watch(watch_fd) != 0)
        return -1;
    if (current_watch != watched) {
        if (watched >= 0)
            (void)inotify_rm_watch(watch_fd, watched);
        reload_due = true;
    }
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
            if (add_watch(watch_fd) != 0)
                return -1;
            reload_due = true;
        } else if (event.wd != current_watch) {
            continue;
        } else if (event.mask & IN_MODIFY) {
            reload_due = true;
        } else if (event.mask & IN_IGNORED) {
            if (add_watch(watch_fd) != 0)
                return -1;
            reload_due = true;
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
    return fd;
}

int poll_config_watch(int watch_fd, char* last_dir, CandidateList& candidates)
{
    bool reload_due = take_reload_request();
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
    if (reload_due)
        (void)reload_config(last_dir, candidates);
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
