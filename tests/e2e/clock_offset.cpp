// Preloaded into the daemon, this sets the wall clock of that process only
// ahead or back, as a device's clock is set while it runs (no real-time
// clock: set from the network, corrected later): CLOCK_REALTIME (and its
// coarse variant) and time() read the real clock plus the whole seconds
// written in the file CLOCK_OFFSET_FILE, read at every call, so that a test
// changes the clock by rewriting that file. No file, or no
// number in it, is no offset. The monotonic clock, and every other process
// (the card's FUSE driver, the kernel's own file times), keep the real time.

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "../common/real_clock.h"

namespace {

long offset_seconds()
{
    const char* path = getenv("CLOCK_OFFSET_FILE");
    if (!path)
        return 0;
    int saved = errno;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    long offset = 0;
    if (fd >= 0) {
        char text[32] = {};
        ssize_t length = read(fd, text, sizeof text - 1);
        if (length > 0)
            offset = strtol(text, nullptr, 10);
        close(fd);
    }
    errno = saved;
    return offset;
}

bool is_wall_clock(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, struct timespec* now)
{
    int result = real_clock_gettime()(clock, now);
    if (result == 0 && is_wall_clock(clock))
        now->tv_sec += offset_seconds();
    return result;
}

extern "C" time_t time(time_t* where)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (where)
        *where = now.tv_sec;
    return now.tv_sec;
}
