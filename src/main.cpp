// roomwarden: keeps the free space of the file system that holds a monitored
// directory at or above a reserve by deleting the oldest files first.

#include <cstring>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reclaim/config_watch.h"
#include "reclaim/monitor_cycle.h"
#include "settings/command_line.h"
#include "settings/config_file.h"
#include "settings/ignore_list.h"
#include "settings/settings.h"
#include "support/notify.h"
#include "support/output.h"
#include "support/stop_signal.h"
#include "support/text.h"

namespace {

// Waits, every 3 seconds, until the directory given on the command line
// exists and the settings are written to the configuration file. Returns 0,
// or -1 when a stop signal came first.
int await_monitored_dir()
{
    for (;;) {
        struct stat status;
        Printable dir(settings.monitor_dir);
        if (stat(settings.monitor_dir, &status) != 0) {
            if (strcmp(settings.monitor_dir, "/storage/sda1/") == 0)
                say("***Please insert SD card or remount SD card to default directory: %s \n", dir.c_str());
            else
                say("***Please insert SD card or remount SD card to : %s \n", dir.c_str());
            notify_status("Waiting for the card at %s", dir.c_str());
        } else if (save_config(settings.monitor_dir) == 0) {
            return 0;
        } else {
            notify_status("Waiting for a usable configuration in %s", Printable(settings.config_path).c_str());
        }
        int paused = pause_seconds(3);
        if (paused < 0)
            return -1;
        if (paused > 0)
            (void)take_reload_request(); // the settings are being written anyway
    }
}

// Removes trailing '/' characters, never the first character.
void strip_trailing_slashes(char* dir)
{
    size_t length = strlen(dir);
    while (length > 1 && dir[length - 1] == '/')
        dir[--length] = '\0';
}

// The start-up order and the cycle; returns the exit status.
int run(int argc, char** argv)
{
    if (setup_stop_signals() != 0)
        return 255;

    // The first reading always uses the default path; its result is the
    // status of an early end.
    int status = load_config();

    Verdict verdict = parse_command_line(argc, argv);
    if (verdict == Verdict::usage)
        print_usage();
    if (verdict != Verdict::run)
        return status;
    // Ready before any wait for a card: a device that boots without its
    // card must not hang its boot.
    notify("READY=1");

    int settled = 0;
    if (settings.options_given)
        settled = await_monitored_dir();
    else if (status != 0)
        settled = await_config(false);
    if (settled != 0)
        return 0;

    strip_trailing_slashes(settings.monitor_dir);
    char last_dir[last_dir_size];
    copy_cut(last_dir, sizeof last_dir, settings.monitor_dir);

    int watch_fd = open_config_watch();
    if (watch_fd < 0)
        return 255;
    show_settings();
    return monitor_cycle(watch_fd, last_dir);
}

} // namespace

int main(int argc, char** argv)
{
    // A listing's large buffers come and go with each search; mapped and
    // unmapped each time, they give their memory back at once, instead of
    // staying with the heap when glibc raises its threshold after a free.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    prepare_output();
    notify_init();

    int status = run(argc, argv);
    if (int number = stop_signal_number()) {
        notify("STOPPING=1");
        say("got SIG %d, exiting...\n", number);
        status = 0;
    }
    release_ignore_list();
    return status & 0xff;
}
