// End-to-end tests of the daemon running out of resources: so few
// descriptors left that the search cannot open a directory, and so little
// address space that a large listing cannot be held. The limits are lowered
// on the running daemon once it has printed its summary, so start-up is not
// what they test. Where the daemon cannot go on it may end, but it must say
// why, and it must never delete a file it would not otherwise have deleted,
// nor report a removal that did not happen.

#include "faults.h"
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

constexpr time_t day = 86400;
constexpr int reserve = 5;

class LimitTest : public E2eTest {
protected:
    std::string card() const { return path("card"); }
    std::string dcim() const { return card() + "/DCIM"; }
    std::string clip(const std::string& name) const { return dcim() + "/" + name; }
    Daemon start()
    {
        return Daemon({ "-m", dcim(), "-r", std::to_string(reserve), "-c", path("roomwarden.conf") });
    }

    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
    }
};

// Whether `deleted` is the start of `oldest_first`.
bool is_prefix(const std::vector<std::string>& deleted, const std::vector<std::string>& oldest_first)
{
    return deleted.size() <= oldest_first.size()
        && std::equal(deleted.begin(), deleted.end(), oldest_first.begin());
}

// Whether every one of `files` that is gone has had its deletion line (which
// the daemon prints just after the removal).
bool all_gone_reported(const Daemon& daemon, const std::vector<std::string>& files)
{
    const std::vector<std::string> deleted = reported_deletions(daemon.out());
    return std::all_of(files.begin(), files.end(), [&](const std::string& file) {
        return exists(file) || std::find(deleted.begin(), deleted.end(), file) != deleted.end();
    });
}

class DescriptorLimit : public LimitTest, public testing::WithParamInterface<int> { };

TEST_P(DescriptorLimit, TooFewDescriptorsNeverDeleteOutOfOrder)
{
    // The limit leaves the idle daemon GetParam() more descriptors. Whatever the search can then still open,
    // the files deleted are the oldest, in order, and every one reported is gone; a daemon that cannot go on
    // ends as after any search error.
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    std::vector<std::string> oldest_first;
    for (int i = 1; i <= 4; ++i) {
        oldest_first.push_back(clip("a" + std::to_string(i)));
        E2E_REQUIRE(make_file(oldest_first.back(), 3 * MB, ago((50 - 10 * i) * day)));
    }
    oldest_first.push_back(clip("young"));
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    const int limit = descriptor_limit_leaving(daemon.pid(), GetParam());
    ASSERT_GE(limit, 3);
    ASSERT_TRUE(set_limit(daemon.pid(), RLIMIT_NOFILE, static_cast<rlim_t>(limit)));
    E2E_REQUIRE(make_file(clip("young"), 6 * MB, ago(60)));

    // Within a few passes the reserve is met, or the daemon gives up, or it
    // reports, a pass at a time, that it cannot open what it must delete in.
    const std::string failed = "Fail to delete file " + oldest_first[0] + ", errno=" + std::to_string(EMFILE) + "\n";
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            return !daemon.running() || free_mb(card()) >= reserve || daemon.count(search_error_line) > 0
                || daemon.count(failed) >= 2;
        },
        15))
        << "neither met the reserve nor gave up nor reported:\n"
        << daemon.out();
    if (daemon.count(failed) >= 2) {
        // Once a pass, not in a tight loop: a pause of 3 seconds between.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_LE(daemon.count("Fail to delete file "), 2 + static_cast<size_t>(seconds / 3)) << daemon.out();
    }
    // A daemon that gave up gets its descriptors back for its way out, which
    // may need some (a sanitized build writes its report then).
    ASSERT_TRUE(set_limit(daemon.pid(), RLIMIT_NOFILE, 1024));
    ASSERT_TRUE(wait_until([&] { return all_gone_reported(daemon, oldest_first); }, 10)) << daemon.out();
    const std::vector<std::string> deleted = reported_deletions(daemon.out());
    EXPECT_TRUE(is_prefix(deleted, oldest_first)) << daemon.out();
    for (const std::string& file : oldest_first)
        EXPECT_EQ(exists(file), std::find(deleted.begin(), deleted.end(), file) == deleted.end()) << file;
    if (daemon.count(search_error_line) > 0 || !daemon.running()) {
        EXPECT_EQ(daemon.wait_exit(10), exited(0));
        EXPECT_TRUE(daemon.out().ends_with(search_error_line)) << daemon.out();
        return;
    }
    // Given its descriptors back, it carries on as usual.
    if (free_mb(card()) < reserve) {
        ASSERT_TRUE(wait_until([&] { return free_mb(card()) >= reserve; }, 15)) << daemon.out();
    } else {
        E2E_REQUIRE(make_file(clip("younger"), 3 * MB, ago(30)));
    }
    ASSERT_TRUE(wait_until([&] { return free_mb(card()) >= reserve; }, 15)) << daemon.out();
    ASSERT_TRUE(wait_until([&] { return all_gone_reported(daemon, oldest_first); }, 10)) << daemon.out();
    EXPECT_TRUE(is_prefix(reported_deletions(daemon.out()), oldest_first)) << daemon.out();
}

INSTANTIATE_TEST_SUITE_P(Faults, DescriptorLimit, testing::Values(0, 1, 2, 3, 8),
    [](const testing::TestParamInfo<int>& spare) { return "spare_" + std::to_string(spare.param); });

#if !ROOMWARDEN_SANITIZED
// AddressSanitizer reserves terabytes of address space for its shadow
// memory and reports an allocation it cannot map as an error of its own, so
// this test is only built for daemons without the sanitizers.
TEST_F(LimitTest, ListingTooLargeForTheAddressSpaceDeletesNothingWrongAndSaysSo)
{
    // 20,000 young files with long names, and a1, the oldest, which is all
    // that must go. Holding the listing takes megabytes; the limit leaves
    // the daemon a few hundred kB beyond what it has mapped.
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(clip("a1"), 3 * MB, ago(90 * day)));
    const std::string stem(150, 'n');
    for (int i = 0; i < 20000; ++i) {
        const std::string name = clip(stem + std::to_string(i));
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name << ": " << strerror(errno);
        close(fd);
    }
    auto daemon = start();
    ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), reserve), 10));
    const long mapped_kb = status_kb(daemon.pid(), "VmSize");
    ASSERT_GT(mapped_kb, 0);
    ASSERT_TRUE(set_limit(daemon.pid(), RLIMIT_AS, static_cast<rlim_t>(mapped_kb + 256) * 1024));
    E2E_REQUIRE(make_file(clip("young"), 14 * MB, ago(60)));

    ASSERT_TRUE(wait_until([&] { return !daemon.running() || !exists(clip("a1")); }, 20)) << daemon.out();
    const std::vector<std::string> deleted = reported_deletions(daemon.out());
    EXPECT_TRUE(deleted.empty() || deleted == std::vector<std::string> { clip("a1") }) << daemon.out();
    EXPECT_TRUE(exists(clip("young")));
    EXPECT_TRUE(exists(clip(stem + "0")));
    if (daemon.running())
        return;
    // It may end, as a process whose allocation failed does, but not by a
    // crash, and not without a word.
    const Exit how = daemon.wait_exit(5);
    EXPECT_TRUE(how == killed_by(SIGABRT) || how.how == Exit::How::exited) << how;
    const std::string said = daemon.out() + daemon.err();
    EXPECT_NE(said.find("memory"), std::string::npos) << "it ended without saying why:\n" << said;
    EXPECT_EQ(exists(clip("a1")), deleted.empty());
}
#endif

} // namespace
