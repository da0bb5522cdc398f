#include "support/stop_signal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "unit_support.h"

namespace {

using Clock = std::chrono::steady_clock;

class StopSignalTest : public ::testing::Test {
protected:
    void SetUp() override { forget_signals(); }
    void TearDown() override { forget_signals(); }
};

// A handler may do nothing but record: no output, no errno changed, no end
// of the process, the records of the other signal untouched.
TEST_F(StopSignalTest, HandlersOnlyRecord)
{
    errno = EXDEV;
    std::string printed = unit::capture_stdout([] { handle_exit_signal(SIGTERM); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(stop_signal_number(), SIGTERM);
    EXPECT_FALSE(reload_pending());

    forget_signals();
    printed = unit::capture_stdout([] { handle_reload_signal(SIGHUP); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(stop_signal_number(), 0);
    EXPECT_TRUE(reload_pending());
    EXPECT_TRUE(take_reload_request());
    EXPECT_FALSE(take_reload_request());
    EXPECT_FALSE(reload_pending());
}

// A recorded stop or reload ends a wait before it begins.
TEST_F(StopSignalTest, RecordedSignalEndsTheWaitAtOnce)
{
    handle_exit_signal(SIGINT);
    auto start = Clock::now();
    EXPECT_EQ(pause_seconds(3), -1);
    forget_signals();
    handle_reload_signal(SIGHUP);
    EXPECT_EQ(pause_seconds(3), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_TRUE(take_reload_request());
}

// The short pause between two looks at the card ends on a stop, recorded
// before it too, and lasts its whole length however many reloads are asked
// for, which are left to be taken.
TEST_F(StopSignalTest, ShortPauseEndsOnlyOnAStop)
{
    handle_exit_signal(SIGTERM);
    auto start = Clock::now();
    EXPECT_EQ(pause_ms_unless_stopped(3000), -1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    forget_signals();
    handle_reload_signal(SIGHUP);
    start = Clock::now();
    EXPECT_EQ(pause_ms_unless_stopped(50), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_TRUE(take_reload_request());
}

// Real signals, in a child of its own (the set-up blocks every other
// signal for the whole process): a stop or a reload that arrives during the
// wait ends it at once, every other signal stays blocked and changes
// nothing.
TEST_F(StopSignalTest, SignalsArrivingDuringTheWait)
{
    const struct {
        int number;
        int result;
    } cases[] = {{SIGTERM, -1}, {SIGINT, -1}, {SIGHUP, 1}, {SIGUSR1, 0}, {SIGPIPE, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setup_stop_signals() != 0)
                _exit(10);
            pid_t self = getpid();
            if (fork() == 0) {
                usleep(200 * 1000);
                kill(self, c.number);
                _exit(0);
            }
            auto start = Clock::now();
            int result = pause_seconds(2);
            auto took = Clock::now() - start;
            if (result != c.result)
                _exit(11);
            // A signal that ends the wait ends it within moments of its
            // arrival; one that does not leaves the whole wait.
            if (c.result != 0 && took > std::chrono::milliseconds(1200))
                _exit(12);
            if (c.result == 0 && took < std::chrono::milliseconds(1900))
                _exit(13);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

} // namespace
