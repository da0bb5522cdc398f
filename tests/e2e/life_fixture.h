#pragma once

// What the tests of a card's real life, of the configuration file's odd
// cases and of the service integration share: the daemon's messages, a
// fixture with its own /etc overlay and bind mounts, a way to wait for a
// whole pass, a filler that brings a card to an exact free space, and a
// listener for the service manager's notifications.

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace e2e::life {

// A parameter row names itself in the test's name and in failures.
template <class Row>
    requires requires(const Row& row) { row.name; }
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

constexpr time_t day = 86400;
constexpr uint64_t page = 4096;
constexpr double deadline = 10;

inline const std::string search_error = "918: got error return\n";
inline const std::string unusable_config = "Monitored dir string is empty or does not exist\n";

inline std::string deleted(int reserve, const std::string& path)
{
    return "Free space is smaller than " + std::to_string(reserve) + " MB, delete file " + path + "\n";
}

inline std::string summary(const std::string& dir, int reserve)
{
    return "Monitoring directory: " + dir + "\nReserved space:       " + std::to_string(reserve) + " MB\n";
}

inline std::string stopped(int signal_number)
{
    return "got SIG " + std::to_string(signal_number) + ", exiting...\n";
}

inline std::string failed_removal(const std::string& path, int error)
{
    return "Fail to delete file " + path + ", errno=" + std::to_string(error) + "\n";
}

inline std::string unusable_file(const std::string& path)
{
    return "fopen " + path + " file fail\n";
}

inline std::string disappears(const std::string& dir)
{
    return "Directory " + dir + " disappears!\n";
}

inline std::string insert_card(const std::string& dir)
{
    return "***Please insert SD card or remount SD card to : " + dir + " \n";
}

// The lines of `out`, each with its line end ("" for a last piece without).
inline std::vector<std::string> lines_of(const std::string& out)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        lines.push_back(out.substr(at, end - at));
        at = end;
    }
    return lines;
}

// The lines that tell what happened to a file: deleted, failed or skipped.
inline std::vector<std::string> file_lines(const std::string& out)
{
    std::vector<std::string> found;
    for (const std::string& line : lines_of(out))
        if (line.starts_with("Free space is smaller than ") || line.starts_with("Fail to delete file ")
            || line.starts_with("Skip file "))
            found.push_back(line);
    return found;
}

// Writes `file` so that the file system holding `dir` has at most `target`
// bytes available, and less than 64 KiB below that: one figure works on a
// tmpfs (page-exact) and on a card image (which spends blocks on metadata).
inline void fill_to_free(const std::string& dir, const std::string& file, uint64_t target)
{
    uint64_t now = available_bytes(dir);
    ASSERT_GT(now, target + page) << dir << " has too little space for its fixture";
    ASSERT_NO_FATAL_FAILURE(make_file(file, (now - target) / page * page));
    for (int round = 0; round < 64 && available_bytes(dir) > target; ++round) {
        int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file << ": " << strerror(errno);
        static const std::string one_page(page, '\x5a');
        ssize_t wrote = write(fd, one_page.data(), one_page.size());
        ASSERT_EQ(fsync(fd), 0) << strerror(errno);
        close(fd);
        ASSERT_EQ(wrote, static_cast<ssize_t>(page)) << file;
    }
    uint64_t reached = available_bytes(dir);
    ASSERT_LE(reached, target) << dir;
    ASSERT_GT(reached + 16 * page, target) << dir << ": the filler overshot";
}

// Appends in place, the way `echo >>` does: the file keeps its inode.
inline void append_text(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ssize_t wrote = write(fd, text.data(), text.size());
    int cause = errno;
    close(fd);
    ASSERT_EQ(wrote, static_cast<ssize_t>(text.size())) << "append to " << path << ": " << strerror(cause);
}

// Writes a new file beside `path` and renames it over `path`, as tools do
// for an atomic save: a reader sees the old text or the new, never a part.
inline void replace_file(const std::string& path, const std::string& text)
{
    const std::string fresh = path + ".fresh";
    ASSERT_NO_FATAL_FAILURE(write_text(fresh, text));
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0) << "rename over " << path << ": " << strerror(errno);
}

// Base of these suites: a private /etc (the daemon's first reading always
// looks at /etc/roomwarden.conf), the configuration file outside every card
// (so the daemon's own writes never change the free space it measures), and
// bind mounts of its own that go before the harness unmounts the cards.
class LifeTest : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(overlay_etc());
    }

    void TearDown() override
    {
        for (auto it = own_mounts_.rbegin(); it != own_mounts_.rend(); ++it)
            if (umount2(it->c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
                ADD_FAILURE() << "unmount " << *it << ": " << strerror(errno);
        own_mounts_.clear();
        E2eTest::TearDown();
    }

    std::string conf() const { return path("roomwarden.conf"); }

    // Bind-mounts `source` on `target` (created when missing).
    void bind(const std::string& source, const std::string& target)
    {
        ASSERT_NO_FATAL_FAILURE(make_dir(target));
        ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
            << "bind " << source << " on " << target << ": " << strerror(errno);
        own_mounts_.push_back(target);
    }

    // Moves the mount at `from` (mounted by this test, by hand) to `to`,
    // where it appears at once and whole.
    void move_mount(const std::string& from, const std::string& to)
    {
        ASSERT_EQ(mount(from.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr), 0)
            << "move the mount " << from << " to " << to << ": " << strerror(errno);
        std::replace(own_mounts_.begin(), own_mounts_.end(), from, to);
    }

    // A tmpfs mounted by the test itself (unmounted, lazily, before the
    // harness's own), for mounts the test moves or unmounts at will.
    void own_tmpfs(const std::string& dir, uint64_t size_bytes)
    {
        ASSERT_NO_FATAL_FAILURE(make_dir(dir));
        std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0)
            << "mount a tmpfs on " << dir << ": " << strerror(errno);
        own_mounts_.push_back(dir);
    }

    // Notes a mount made otherwise (a tool's), to be unmounted at the end.
    void own_mount(const std::string& dir) { own_mounts_.push_back(dir); }

    // Unmounts an own mount, not lazily: fails while anything uses it.
    testing::AssertionResult try_unmount(const std::string& dir)
    {
        if (umount2(dir.c_str(), 0) != 0)
            return testing::AssertionFailure() << "unmount " << dir << ": " << strerror(errno);
        own_mounts_.erase(std::remove(own_mounts_.begin(), own_mounts_.end(), dir), own_mounts_.end());
        return testing::AssertionSuccess();
    }

    std::vector<std::string> args(
        const std::string& dir, int reserve, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> words = { "-m", dir, "-r", std::to_string(reserve), "-c", conf() };
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    }

    // Rewrites the first byte of `file` with itself: the content never
    // changes, yet the watch reports a modification, which the daemon
    // announces at the start of its next pass.
    void touch_config(const std::string& file)
    {
        int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << file << ": " << strerror(errno);
        char first = 0;
        bool same = pread(fd, &first, 1, 0) == 1 && pwrite(fd, &first, 1, 0) == 1;
        int cause = errno;
        close(fd);
        ASSERT_TRUE(same) << "rewrite " << file << ": " << strerror(cause);
    }

    // Returns once the pass running at the call has ended: its reclaim and
    // the descriptors it held on the card (a pending batch's directory among
    // them) are over, and the next shortage is met by a pass that resolves
    // every path afresh. The daemon polls its watch only at the start of a
    // pass, so a rewrite made now is announced by a later pass.
    void await_pass_end(Daemon& daemon, const std::string& file = "")
    {
        size_t seen = daemon.count(reload_notice);
        ASSERT_NO_FATAL_FAILURE(touch_config(file.empty() ? conf() : file));
        ASSERT_TRUE(daemon.wait_for_count(reload_notice, seen + 1, deadline));
    }

    // Returns once at least one whole pass, its free-space measurement and
    // any reclaim it started included, has run since the call: the daemon
    // polls its watch only between passes, so the second of two announced
    // reloads comes after a pass that began after the call.
    void await_whole_pass(Daemon& daemon, const std::string& file = "")
    {
        const std::string& watched = file.empty() ? conf() : file;
        for (int round = 0; round < 2; ++round) {
            size_t seen = daemon.count(reload_notice);
            ASSERT_NO_FATAL_FAILURE(touch_config(watched));
            ASSERT_TRUE(daemon.wait_for_count(reload_notice, seen + 1, deadline));
        }
        ASSERT_TRUE(wait_until([&] { return reload_read(daemon.out()); }, deadline)) << daemon.out();
    }

    // Ends the daemon as a supervisor would; everything it printed is in
    // out() afterwards.
    void stop(Daemon& daemon)
    {
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(deadline), exited(0));
    }

private:
    std::vector<std::string> own_mounts_;
};

// A Unix datagram socket bound where NOTIFY_SOCKET points a service's
// notifications: a path, or "@name" for the abstract namespace. Collects
// every datagram, in order of arrival.
class NotifyListener {
public:
    explicit NotifyListener(const std::string& address)
        : address_(address)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            ADD_FAILURE() << "socket: " << strerror(errno);
            return;
        }
        struct sockaddr_un where = {};
        where.sun_family = AF_UNIX;
        if (address.empty() || address.size() >= sizeof where.sun_path) {
            ADD_FAILURE() << "unusable socket address \"" << address << "\"";
            return;
        }
        memcpy(where.sun_path, address.data(), address.size());
        if (address[0] == '@')
            where.sun_path[0] = '\0';
        socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + address.size());
        if (bind(fd_, reinterpret_cast<const struct sockaddr*>(&where), length) != 0)
            ADD_FAILURE() << "bind " << address << ": " << strerror(errno);
    }
    ~NotifyListener()
    {
        if (fd_ >= 0)
            close(fd_);
        if (!address_.empty() && address_[0] == '/')
            unlink(address_.c_str());
    }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    const std::string& address() const { return address_; }

    // Everything received so far.
    std::vector<std::string> messages()
    {
        drain();
        return received_;
    }

    size_t count(const std::string& message)
    {
        drain();
        return static_cast<size_t>(std::count(received_.begin(), received_.end(), message));
    }

    // Success once `message` has come `n` times; the failure lists what came.
    testing::AssertionResult wait_for(const std::string& message, double seconds, size_t n = 1)
    {
        if (wait_until([&] { return count(message) >= n; }, seconds))
            return testing::AssertionSuccess();
        testing::AssertionResult failure = testing::AssertionFailure();
        failure << "\"" << message << "\" came " << count(message) << " of " << n << " times; received:";
        for (const std::string& got : received_)
            failure << "\n  " << got;
        return failure;
    }

private:
    void drain()
    {
        char buffer[4096];
        for (;;) {
            ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return;
            received_.emplace_back(buffer, static_cast<size_t>(got));
        }
    }

    std::string address_;
    int fd_ = -1;
    std::vector<std::string> received_;
};

} // namespace e2e::life
