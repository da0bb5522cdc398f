#include "support/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>

namespace {

volatile sig_atomic_t exit_signal = 0;

// Everything blocked except the two stop signals: the mask in force while waiting.
sigset_t wait_mask;

} // namespace

void handle_exit_signal(int number)
{
    exit_signal = number;
}

int setup_stop_signals()
{
    sigset_t all;
    sigfillset(&all);
    if (sigprocmask(SIG_SETMASK, &all, nullptr) != 0)
        return -1;

    struct sigaction action = {};
    action.sa_handler = handle_exit_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
        return -1;

    wait_mask = all;
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    return 0;
}

int stop_requested()
{
    if (exit_signal == 0) {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        const struct timespec now = {0, 0};
        int number = sigtimedwait(&stops, nullptr, &now);
        if (number > 0)
            exit_signal = number;
    }
    return exit_signal;
}

int stop_signal_number()
{
    return exit_signal;
}

int pause_seconds(unsigned seconds)
{
    // Every other signal is blocked, so only a stop signal can cut the wait
    // short, and that ends it anyway: no deadline to keep.
    const struct timespec length = {static_cast<time_t>(seconds), 0};
    while (exit_signal == 0) {
        // ppoll lets the stop signals in for the length of the wait only, and
        // atomically, so a signal already pending ends the wait at once.
        if (ppoll(nullptr, 0, &length, &wait_mask) == 0 || errno != EINTR)
            return 0;
    }
    return -1;
}
