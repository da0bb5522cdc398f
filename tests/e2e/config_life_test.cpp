// End-to-end tests of the configuration file in odd places: a -c path that
// names a device node, a FIFO or a file with a second hard link; names at
// the length limit; sticky shared directories and temporaries left by an
// interrupted write; and a watch whose event queue overflowed.
//
// The daemon is started with its settings as options, so it writes them to
// the file once the monitored directory exists; /etc is a private overlay.

#include "life_fixture.h"

#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

namespace {

using namespace e2e;
using namespace e2e::life;
using e2e::life::PrintTo; // found by argument-dependent lookup for the rows here
using Clock = std::chrono::steady_clock;

// Whether `text` is nothing but `line` repeated (at least once).
bool only_repeats(const std::string& text, const std::string& line)
{
    if (text.empty() || text.size() % line.size() != 0)
        return false;
    for (size_t at = 0; at < text.size(); at += line.size())
        if (text.compare(at, line.size(), line) != 0)
            return false;
    return true;
}

// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    if (error)
        ADD_FAILURE() << "list " << dir << ": " << error.message();
    std::sort(names.begin(), names.end());
    return names;
}

class ConfigLife : public LifeTest {
protected:
    std::string card() const { return path("card"); }
};

// ---- What the writer must not replace ------------------------------------------

enum class Node { char_device, fifo, hard_linked_file };

struct NodeRow {
    const char* name;
    Node node;
};

class ConfigLifeWriter : public ConfigLife, public testing::WithParamInterface<NodeRow> { };

// -c names a character device like /dev/null (1,3), a FIFO, or a regular file
// with a second name. The first two are not the daemon's to replace or to
// write into: the write fails as if the file could not be opened, and is
// tried again every 3 seconds without hanging on the FIFO, until a stop ends
// the daemon at once. The linked file is rewritten in place, so both names
// keep seeing the one file, now holding the settings.
TEST_P(ConfigLifeWriter, OnlyARegularFileIsWrittenAndALinkedOneInPlace)
{
    const NodeRow& row = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string target = path("conf-node"), other = path("conf-other");
    switch (row.node) {
    case Node::char_device:
        ASSERT_EQ(mknod(target.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0) << strerror(errno);
        break;
    case Node::fifo:
        ASSERT_EQ(mkfifo(target.c_str(), 0644), 0) << strerror(errno);
        break;
    case Node::hard_linked_file:
        E2E_REQUIRE(write_text(target, "monitor:/nowhere\nreserve:99"));
        ASSERT_EQ(link(target.c_str(), other.c_str()), 0) << strerror(errno);
        break;
    }
    struct stat before;
    ASSERT_EQ(lstat(target.c_str(), &before), 0) << strerror(errno);

    Daemon daemon({ "-m", card(), "-r", "1", "-c", target });
    struct stat after;
    if (row.node == Node::hard_linked_file) {
        ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));
        const std::string settings = "monitor:" + card() + "\nreserve:1";
        EXPECT_EQ(read_text(target), settings);
        EXPECT_EQ(read_text(other), settings);
        ASSERT_EQ(lstat(target.c_str(), &after), 0) << strerror(errno);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(daemon.count("fopen"), 0u);
        EXPECT_EQ(names_in(scratch()),
            (std::vector<std::string> { "card", "conf-node", "conf-other", "etc-overlay" }));
        return;
    }

    const std::string refused = unusable_file(target);
    ASSERT_TRUE(daemon.wait_for(refused, deadline));
    const auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(refused, 2, deadline));
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - first).count(), 2.0);
    EXPECT_TRUE(only_repeats(daemon.out(), refused)) << daemon.out();
    ASSERT_EQ(lstat(target.c_str(), &after), 0) << strerror(errno);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0));
    EXPECT_TRUE(daemon.out().ends_with(refused + stopped(SIGTERM))) << daemon.out();
}

INSTANTIATE_TEST_SUITE_P(ConfigLife, ConfigLifeWriter,
    testing::Values(NodeRow { "char_device", Node::char_device }, NodeRow { "fifo", Node::fifo },
        NodeRow { "hard_linked_file", Node::hard_linked_file }),
    case_name<NodeRow>);

// ---- Where the temporary goes ------------------------------------------------------

constexpr uid_t someone_else = 4242;

struct Present {
    std::string name;
    uid_t owner;
};

struct DirRow {
    const char* name;
    std::string base; // the configuration file's name
    mode_t mode; // of its directory
    std::vector<Present> present; // regular files there before the start
    std::vector<std::string> kept; // of those, what stays
};

class ConfigLifeDirectory : public ConfigLife, public testing::WithParamInterface<DirRow> { };

// The file is written through a temporary created beside it with a unique
// name that always fits in a name's 255 bytes. A file of another user in a
// shared sticky directory, even one named as earlier versions named their
// temporary, neither stops the write nor is touched; temporaries of ours
// left by an interrupted write are removed; nothing else is.
TEST_P(ConfigLifeDirectory, SettingsAreWrittenBesideWhatIsThere)
{
    const DirRow& row = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string dir = path("conf.d");
    E2E_REQUIRE(make_dir(dir));
    ASSERT_EQ(chmod(dir.c_str(), row.mode), 0) << strerror(errno);
    for (const Present& file : row.present) {
        E2E_REQUIRE(write_text(dir + "/" + file.name, "left by " + std::to_string(file.owner)));
        ASSERT_EQ(chown((dir + "/" + file.name).c_str(), file.owner, file.owner), 0) << strerror(errno);
    }
    const std::string target = dir + "/" + row.base;

    Daemon daemon({ "-m", card(), "-r", "1", "-c", target });
    ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));
    EXPECT_EQ(daemon.out(), summary(card(), 1));
    EXPECT_EQ(read_text(target), "monitor:" + card() + "\nreserve:1");

    std::vector<std::string> expected = row.kept;
    expected.push_back(row.base);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir), expected);
    for (const Present& file : row.present) {
        if (std::find(row.kept.begin(), row.kept.end(), file.name) == row.kept.end())
            continue;
        struct stat status;
        ASSERT_EQ(lstat((dir + "/" + file.name).c_str(), &status), 0) << file.name;
        EXPECT_EQ(status.st_uid, file.owner) << file.name;
        EXPECT_EQ(read_text(dir + "/" + file.name), "left by " + std::to_string(file.owner)) << file.name;
    }
}

INSTANTIATE_TEST_SUITE_P(ConfigLife, ConfigLifeDirectory,
    testing::Values(
        // "." + the name + ".new" would be 257 bytes.
        DirRow { "name_of_252_bytes", std::string(252, 'c'), 0755, {}, {} },
        DirRow { "foreign_file_in_sticky_directory", "roomwarden.conf", 01777,
            { { ".roomwarden.conf.new", someone_else } }, { ".roomwarden.conf.new" } },
        DirRow { "leftover_temporaries", "roomwarden.conf", 0755,
            { { ".roomwarden.conf.Ab12Cd.new", 0 }, { ".roomwarden.conf.new", 0 },
                { ".roomwarden.conf.Zz99Yy.new", someone_else }, { ".roomwarden.conf.Ab12C.new", 0 },
                { ".roomwarden.conf.Ab12Cd.old", 0 } },
            { ".roomwarden.conf.Ab12C.new", ".roomwarden.conf.Ab12Cd.old", ".roomwarden.conf.Zz99Yy.new" } }),
    case_name<DirRow>);

// ---- A lost watch -----------------------------------------------------------------

// The inotify descriptor of process `pid`, taken into this process: the same
// open file, so its queue is the daemon's.
int grab_inotify_fd(pid_t pid)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int number = -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(entry.path(), link_error).string() == "anon_inode:inotify")
            number = std::stoi(entry.path().filename().string());
    }
    if (number < 0) {
        ADD_FAILURE() << "no inotify descriptor in " << fds;
        return -1;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        ADD_FAILURE() << "pidfd_open: " << strerror(errno);
        return -1;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, number, 0));
    int cause = errno;
    close(pidfd);
    if (fd < 0)
        ADD_FAILURE() << "pidfd_getfd: " << strerror(cause);
    return fd;
}

size_t queued_bytes(int fd)
{
    int bytes = 0;
    if (ioctl(fd, FIONREAD, &bytes) != 0) {
        ADD_FAILURE() << "FIONREAD: " << strerror(errno);
        return 0;
    }
    return static_cast<size_t>(bytes);
}

size_t max_queued_events()
{
    std::string text = read_text("/proc/sys/fs/inotify/max_queued_events");
    return text.empty() ? 0 : std::stoul(text);
}

using ConfigLifeWatch = ConfigLife;

// The kernel's queue of the daemon's watch overflows between two polls,
// flooded with opens and closes of the file (alternating, so none merge),
// and then the file is replaced by rename: the records of the replacement
// are lost, only the overflow record stands at the end of the queue. At its
// next poll the daemon must read on to that record, watch the path afresh
// and reload: the new file's settings are shown, and an edit of the new
// file is reloaded too.
//
// The test sees the daemon's queue through the daemon's own descriptor: it
// must be full before and after the rename, so that no poll came in
// between and the replacement's records were really lost. When a poll did
// come in between, the round is not what it should be, and it is done again
// with a fresh daemon.
TEST_F(ConfigLifeWatch, OverflowedQueueIsWatchedAfreshAndReloaded)
{
    const size_t limit = max_queued_events();
    ASSERT_GT(limit, 0u);
    const size_t record = sizeof(struct inotify_event);
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string summary_of_3 = reload_notice + summary(card(), 3);

    bool done = false;
    for (int round = 1; round <= 5 && !done; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Daemon daemon(args(card(), 1));
        ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));
        // A reload marks a poll: the next comes a whole pass later.
        E2E_REQUIRE(append_text(conf(), "\nreserve:2"));
        ASSERT_TRUE(daemon.wait_for(reload_notice + summary(card(), 2), deadline));
        int queue = grab_inotify_fd(daemon.pid());
        ASSERT_GE(queue, 0);

        const auto flood_began = Clock::now();
        while (queued_bytes(queue) < limit * record && Clock::now() - flood_began < std::chrono::seconds(2))
            for (int i = 0; i < 512; ++i)
                close(open(conf().c_str(), O_RDONLY | O_CLOEXEC));
        const size_t full = queued_bytes(queue);
        std::string fresh = conf() + ".fresh";
        E2E_REQUIRE(write_text(fresh, "monitor:" + card() + "\nreserve:3"));
        ASSERT_EQ(rename(fresh.c_str(), conf().c_str()), 0) << strerror(errno);
        const size_t after_rename = queued_bytes(queue);
        close(queue);
        if (full < limit * record || after_rename != full)
            continue;

        // The next poll, a pass after the reload at the latest.
        ASSERT_TRUE(daemon.wait_for(summary_of_3, 5));
        E2E_REQUIRE(append_text(conf(), "\nreserve:4"));
        ASSERT_TRUE(daemon.wait_for(reload_notice + summary(card(), 4), deadline));
        EXPECT_EQ(daemon.count(reload_notice), 3u);
        EXPECT_EQ(daemon.count(summary_of_3), 1u);
        EXPECT_TRUE(daemon.running());
        done = true;
    }
    EXPECT_TRUE(done) << "no round overflowed the queue between two polls";
}

} // namespace
