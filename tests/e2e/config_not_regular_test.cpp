// End-to-end tests of a configuration path that holds something other than
// a regular file: a FIFO (whose opening would wait for a writer forever), a
// character device, a directory, a socket. Such a configuration is unusable:
// the daemon says "fopen %s file fail", waits and tries again every pass,
// never replaces the node with a file of its own, and still ends within a
// second of a stop signal.

#include "faults.h"
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

enum class Node { fifo, device, directory, socket };

struct NodeCase {
    const char* name;
    Node node;
    mode_t type;
};

void PrintTo(const NodeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Makes a node of `kind` at `path`; a socket stays bound to a descriptor the
// caller closes.
testing::AssertionResult make_node(Node kind, const std::string& path, int& socket_fd)
{
    int made = -1;
    switch (kind) {
    case Node::fifo:
        made = mkfifo(path.c_str(), 0644);
        break;
    case Node::device: // the same device as /dev/null
        made = mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3));
        break;
    case Node::directory:
        made = mkdir(path.c_str(), 0755);
        break;
    case Node::socket: {
        // A socket's path must fit in 108 bytes: it is bound through the
        // directory's descriptor, whatever the directory's own path.
        size_t slash = path.rfind('/');
        int dir = open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const std::string short_path = "/proc/self/fd/" + std::to_string(dir) + path.substr(slash);
        socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (short_path.size() >= sizeof address.sun_path)
            return testing::AssertionFailure() << "socket path too long: " << short_path;
        memcpy(address.sun_path, short_path.c_str(), short_path.size() + 1);
        made = dir < 0 || socket_fd < 0
            ? -1
            : bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        int cause = errno;
        if (dir >= 0)
            close(dir);
        errno = cause;
        break;
    }
    }
    if (made != 0)
        return testing::AssertionFailure() << "make " << path << ": " << strerror(errno);
    return testing::AssertionSuccess();
}

mode_t type_of(const std::string& path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & S_IFMT : 0;
}

// The configuration's directory is a tmpfs of the test's own, so that
// device nodes and sockets made there never touch the host.
class NotRegularConfig : public ConfigFileTest, public testing::WithParamInterface<NodeCase> {
protected:
    std::string failed() const { return "fopen " + conf() + " file fail\n"; }

    void SetUp() override
    {
        ConfigFileTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(make_dir(dcim()));
    }

    void TearDown() override
    {
        if (socket_fd_ >= 0)
            close(socket_fd_);
        E2eTest::TearDown();
    }

    int socket_fd_ = -1;
};

TEST_P(NotRegularConfig, NodeReplacingTheConfigurationIsRetriedAndNeverBlocksAStop)
{
    // Renamed over the file the daemon watches, as an editor or a tool
    // replaces a file: the reload finds no usable configuration, says so
    // once a pass, and a stop still ends the daemon at once.
    const NodeCase& c = GetParam();
    Daemon daemon({ "-m", dcim(), "-r", "1", "-c", conf() });
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), 1), 10));
    const std::string staged = cfg() + "/staged";
    ASSERT_TRUE(make_node(c.node, staged, socket_fd_));
    if (c.node == Node::directory) {
        // A directory cannot be renamed over a file: the two swap places,
        // and the file, now at the staged name, goes.
        ASSERT_EQ(renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, conf().c_str(), RENAME_EXCHANGE), 0)
            << strerror(errno);
        ASSERT_EQ(unlink(staged.c_str()), 0) << strerror(errno);
    } else {
        ASSERT_EQ(rename(staged.c_str(), conf().c_str()), 0) << strerror(errno);
    }

    ASSERT_TRUE(daemon.wait_for(reload_line, 10));
    ASSERT_TRUE(daemon.wait_for(failed(), 10));
    auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(failed(), 2, 10));
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - first).count(), 2.5) << "retried without a pause";
    EXPECT_TRUE(daemon.out().ends_with(reload_line + failed() + failed())) << daemon.out();
    EXPECT_EQ(type_of(conf()), c.type);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0)) << "still waiting in " << waiting_in(daemon.pid());
    EXPECT_TRUE(daemon.out().ends_with(stop_line(SIGTERM))) << daemon.out();
}

TEST_P(NotRegularConfig, NodeNamedForTheSettingsIsNeverReplacedByAFile)
{
    // The options given must be written to the configuration, but what
    // stands at its path is not a file to replace: the write fails, is
    // retried every pass, and the node stays what it was.
    const NodeCase& c = GetParam();
    ASSERT_TRUE(make_node(c.node, conf(), socket_fd_));
    Daemon daemon({ "-m", dcim(), "-r", "1", "-c", conf() });
    ASSERT_TRUE(daemon.wait_for(failed(), 10));
    auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(failed(), 2, 10));
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - first).count(), 2.5) << "retried without a pause";
    EXPECT_EQ(daemon.out(), failed() + failed());
    EXPECT_EQ(type_of(conf()), c.type);
    EXPECT_EQ(list_tree(cfg()),
        (std::vector<std::string> { c.node == Node::directory ? "roomwarden.conf/" : "roomwarden.conf" }));

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0)) << "still waiting in " << waiting_in(daemon.pid());
}

INSTANTIATE_TEST_SUITE_P(Faults, NotRegularConfig,
    testing::Values(NodeCase { "fifo", Node::fifo, S_IFIFO }, NodeCase { "device", Node::device, S_IFCHR },
        NodeCase { "directory", Node::directory, S_IFDIR }, NodeCase { "socket", Node::socket, S_IFSOCK }),
    [](const testing::TestParamInfo<NodeCase>& node) { return std::string(node.param.name); });

} // namespace
