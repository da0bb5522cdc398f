// End-to-end tests of the daemon's standard output as a log collector
// leaves it: a pipe whose reader has gone (writes fail with EPIPE; the
// daemon blocks SIGPIPE, so it must neither die of it nor stop working), and
// a pipe whose reader has stalled (writes block; a stop signal must still
// end the daemon within a second, the rest of the line being lost).
//
// The card is a 20 MB tmpfs holding four 3 MB clips with 8 MB free and a
// reserve of 5 MB; a young 6 MB file makes exactly one clip go.

#include "faults.h"
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

constexpr time_t day = 86400;
constexpr int reserve = 5;

// Both ends of a pipe, closed with the test.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            read_end = ends[0];
            write_end = ends[1];
        }
    }
    ~Pipe()
    {
        close_read();
        close_write();
    }
    void close_read()
    {
        if (read_end >= 0)
            close(read_end);
        read_end = -1;
    }
    void close_write()
    {
        if (write_end >= 0)
            close(write_end);
        write_end = -1;
    }
};

// Reads from `fd` until what was read holds `text`, for at most `seconds`.
testing::AssertionResult read_until(int fd, const std::string& text, double seconds, std::string& got)
{
    bool found = wait_until(
        [&] {
            pollfd ready = { fd, POLLIN, 0 };
            while (poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
                char chunk[4096];
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                got.append(chunk, static_cast<size_t>(n));
            }
            return got.find(text) != std::string::npos;
        },
        seconds);
    if (found)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "read \"" << got << "\", not \"" << text << "\"";
}

// Fills the pipe that `write_end` belongs to until a write would block,
// through an open file of its own, so that the daemon's end stays blocking.
testing::AssertionResult fill(int write_end)
{
    const std::string self = "/proc/self/fd/" + std::to_string(write_end);
    int filler = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0)
        return testing::AssertionFailure() << "open " << self << ": " << strerror(errno);
    const std::string chunk(4096, 'x');
    ssize_t wrote;
    while ((wrote = write(filler, chunk.data(), chunk.size())) > 0 || (wrote < 0 && errno == EINTR)) { }
    while ((wrote = write(filler, chunk.data(), 1)) > 0) { }
    int cause = errno;
    close(filler);
    if (cause != EAGAIN)
        return testing::AssertionFailure() << "fill the pipe: " << strerror(cause);
    return testing::AssertionSuccess();
}

std::string contents(int memfd)
{
    std::string text;
    char chunk[4096];
    ssize_t got;
    for (off_t at = 0; (got = pread(memfd, chunk, sizeof chunk, at)) > 0; at += got)
        text.append(chunk, static_cast<size_t>(got));
    return text;
}

class OutputTest : public E2eTest {
protected:
    std::string card() const { return path("card"); }
    std::string dcim() const { return card() + "/DCIM"; }
    std::string clip(const std::string& name) const { return dcim() + "/" + name; }
    std::vector<std::string> args() const
    {
        return { "-m", dcim(), "-r", std::to_string(reserve), "-c", path("roomwarden.conf") };
    }

    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(card(), 20 * MB));
        for (int i = 1; i <= 4; ++i)
            ASSERT_NO_FATAL_FAILURE(
                make_file(clip("a" + std::to_string(i)), 3 * MB, ago((50 - 10 * i) * day)));
        ASSERT_EQ(free_mb(card()), 8u);
    }
};

TEST_F(OutputTest, LogPipeWithoutReaderNeitherKillsNorStopsTheDaemon)
{
    Pipe out;
    int err = memfd_create("daemon-stderr", MFD_CLOEXEC);
    ASSERT_TRUE(out.write_end >= 0 && err >= 0) << strerror(errno);
    BareDaemon daemon(args(), out.write_end, err);
    out.close_write();
    std::string got;
    ASSERT_TRUE(read_until(out.read_end, summary_text(dcim(), reserve), 10, got));
    out.close_read(); // the log collector is gone: every write now fails with EPIPE

    E2E_REQUIRE(make_file(clip("young"), 6 * MB, ago(60)));
    EXPECT_TRUE(wait_until([&] { return !exists(clip("a1")); }, 10));
    EXPECT_TRUE(daemon.running());
    // The next shortage is made on the space a1 gave back, once it shows
    // (a name gone is not yet its blocks freed: seen once, under qemu, the
    // 3 MB file met a card still 3 MB short).
    ASSERT_TRUE(wait_until([&] { return free_mb(card()) >= static_cast<uint64_t>(reserve); }, 10))
        << free_mb(card()) << " MB free";
    E2E_REQUIRE(make_file(clip("younger"), 3 * MB, ago(30)));
    EXPECT_TRUE(wait_until([&] { return !exists(clip("a2")); }, 10));
    EXPECT_TRUE(exists(clip("a3")));

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0));
    EXPECT_EQ(contents(err), "");
    close(err);
}

struct FullCase {
    const char* name;
    bool full_from_start; // blocked printing the summary, or a deletion line
};

void PrintTo(const FullCase& c, std::ostream* out)
{
    *out << c.name;
}

class OutputFull : public OutputTest, public testing::WithParamInterface<FullCase> { };

TEST_P(OutputFull, StopSignalEndsTheDaemonBlockedOnAFullLogPipeWithinASecond)
{
    const FullCase& c = GetParam();
    Pipe out;
    ASSERT_GE(out.write_end, 0) << strerror(errno);
    ASSERT_GE(fcntl(out.write_end, F_SETPIPE_SZ, 4096), 0) << strerror(errno);
    if (c.full_from_start) {
        ASSERT_TRUE(fill(out.write_end));
    }
    BareDaemon daemon(args(), out.write_end, STDERR_FILENO);
    if (!c.full_from_start) {
        std::string got;
        ASSERT_TRUE(read_until(out.read_end, summary_text(dcim(), reserve), 10, got));
        ASSERT_TRUE(fill(out.write_end));
        E2E_REQUIRE(make_file(clip("young"), 6 * MB, ago(60)));
        ASSERT_TRUE(wait_until([&] { return !exists(clip("a1")); }, 10));
    }
    ASSERT_TRUE(wait_waiting_to_write(daemon.pid(), 10));

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0)) << "still blocked in " << waiting_in(daemon.pid());
    EXPECT_TRUE(exists(clip("a2")));
}

INSTANTIATE_TEST_SUITE_P(Faults, OutputFull,
    testing::Values(FullCase { "printing_the_summary", true }, FullCase { "printing_a_deletion", false }),
    [](const testing::TestParamInfo<FullCase>& full) { return std::string(full.param.name); });

} // namespace
