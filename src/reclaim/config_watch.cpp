#include "reclaim/config_watch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "settings/config_file.h"
#include "settings/settings.h"
#include "support/text.h"

namespace {

constexpr size_t event_buffer_size = 2720;
constexpr size_t event_header_size = sizeof(struct inotify_event); // 16 bytes

} // namespace

int open_config_watch()
{
    int fd = inotify_init();
    if (fd < 0) {
        printf("inotify init error, exit!");
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        printf("set inotify fd nonblock error\n");
        return -1;
    }
    struct statfs status;
    if (statfs(settings.config_path, &status) != 0) {
        printf("statfs %s error, errno=%d\n", settings.config_path, errno);
        return -1;
    }
    if (inotify_add_watch(fd, settings.config_path, IN_ALL_EVENTS) < 0) {
        printf("inotify_add_watch error, errno = %d\n", errno);
        return -1;
    }
    return fd;
}

int poll_config_watch(int watch_fd, char* last_dir, CandidateList& candidates)
{
    alignas(struct inotify_event) char buffer[event_buffer_size];
    ssize_t length = read(watch_fd, buffer, sizeof buffer);
    if (length == 0) {
        printf("read() from inotify fd returned 0");
        return 0;
    }
    if (length < 0) {
        if (errno == EAGAIN)
            return 0;
        perror("read");
        return -1;
    }

    // Every record counts: an editor's save can modify the file and then
    // replace it before the next poll, and the replacement must be watched.
    bool reload_due = false;
    for (size_t at = 0; at + event_header_size <= static_cast<size_t>(length);) {
        struct inotify_event event;
        memcpy(&event, buffer + at, event_header_size);
        if (event.mask & IN_MODIFY) {
            reload_due = true;
        } else if (event.mask & IN_IGNORED) {
            if (inotify_add_watch(watch_fd, settings.config_path, IN_ALL_EVENTS) < 0) {
                printf("Inotify_add_watch error, errno = %d\n", errno);
                return -1;
            }
            reload_due = true;
        }
        at += event_header_size + event.len;
    }
    if (reload_due)
        (void)reload_config(last_dir, candidates);
    return 0;
}

int reload_config(char* last_dir, CandidateList& candidates)
{
    printf("Configure file has been changed, begin to reload config ...\n");
    if (await_config() != 0)
        return -1;
    show_settings();
    if (strcmp(settings.monitor_dir, last_dir) != 0) {
        copy_cut(last_dir, last_dir_size, settings.monitor_dir);
        drop_candidates(candidates);
    }
    return 0;
}
