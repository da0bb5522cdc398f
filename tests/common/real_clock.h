#pragma once

// The C library's clock_gettime, for a test's own clock_gettime that passes
// the readings on. With 64-bit times on a 32-bit processor, <time.h> names a
// definition of clock_gettime __clock_gettime64, and the libc function of
// that name is the one whose struct timespec the caller passes.

#include <ctime>
#include <dlfcn.h>

using ClockGettime = int (*)(clockid_t, struct timespec*);

// Looked up once, after the object this is compiled into.
inline ClockGettime real_clock_gettime()
{
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
    static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "__clock_gettime64"));
#else
    static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
#endif
    return real;
}
