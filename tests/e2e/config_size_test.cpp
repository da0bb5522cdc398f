// End-to-end tests of a configuration file of absurd size: a sparse file of a
// terabyte (a truncate gone wrong, a corrupted card), whose settings stand in
// its first bytes and whose rest reads as zeros for minutes. Whether the daemon
// reads it at start-up or in a reload, or reads it back to rewrite it in place,
// a stop must still end it within moments, and it must not take memory in
// proportion to the file.

#include "faults.h"
#include "harness.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

constexpr off_t terabyte = off_t { 1 } << 40;

// Where the daemon meets the huge file.
enum class Reading {
    start_up, // the first reading, of /etc/roomwarden.conf
    reload,   // the file named with -c, grown while the daemon runs
    in_place, // the file named with -c has a second name: it is rewritten in place
};

struct SizeCase {
    const char* name;
    Reading reading;
};

void PrintTo(const SizeCase& c, std::ostream* out)
{
    *out << c.name;
}

// Whether process `pid` has a descriptor open on `file`.
bool has_open(pid_t pid, const std::string& file)
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        char target[PATH_MAX];
        ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<size_t>(length)) == file)
            return true;
    }
    return false;
}

// Gives `file` the settings `text` at its start and makes it a terabyte long,
// holes after the text.
testing::AssertionResult make_huge(const std::string& file, const std::string& text)
{
    write_text(file, text);
    if (truncate(file.c_str(), terabyte) != 0)
        return testing::AssertionFailure() << "truncate " << file << ": " << strerror(errno);
    return testing::AssertionSuccess();
}

// A tmpfs counts only the pages a file holds: a terabyte of holes fits on
// the configuration's tmpfs of 1 MB.
class ConfigSize : public ConfigFileTest, public testing::WithParamInterface<SizeCase> { };

TEST_P(ConfigSize, HugeFileNeverHoldsOffAStopNorFillsTheMemory)
{
    const SizeCase& c = GetParam();
    const std::string settings_text = "monitor:" + dcim() + "\nreserve:1\n";
    std::string huge = conf();
    std::vector<std::string> args = { "-m", dcim(), "-r", "1", "-c", conf() };
    if (c.reading == Reading::start_up) {
        huge = "/etc/roomwarden.conf";
        args.clear();
        E2E_REQUIRE(make_dir(dcim()));
        ASSERT_TRUE(make_huge(huge, settings_text));
    } else if (c.reading == Reading::in_place) {
        // The directory comes only once the limit is set: the write, and
        // the reading back of the old text that goes with it, start then.
        ASSERT_TRUE(make_huge(huge, settings_text));
        ASSERT_EQ(link(huge.c_str(), (cfg() + "/second-name").c_str()), 0) << strerror(errno);
    } else {
        E2E_REQUIRE(make_dir(dcim()));
    }

    Daemon daemon(args);
    if (c.reading == Reading::reload) {
        ASSERT_TRUE(daemon.wait_for(summary_text(dcim(), 1), 10));
        ASSERT_TRUE(make_huge(huge, settings_text)); // modified: a reload is due
        ASSERT_TRUE(daemon.wait_for(reload_line, 10));
    } else if (c.reading == Reading::in_place) {
        ASSERT_TRUE(daemon.wait_for("***Please insert SD card or remount SD card to : " + dcim() + " \n", 10));
        // Room for what the daemon needs, not for a copy of the file.
        long mapped_kb = status_kb(daemon.pid(), "VmSize");
        ASSERT_GT(mapped_kb, 0);
        ASSERT_TRUE(set_limit(daemon.pid(), RLIMIT_AS, static_cast<rlim_t>(mapped_kb + 64 * 1024) * 1024));
        E2E_REQUIRE(make_dir(dcim()));
    }
    // Reading it, or done with it already (a daemon that makes short work
    // of such a file is fine too).
    const std::string summary = summary_text(dcim(), 1);
    const size_t summaries_before = daemon.count(summary);
    ASSERT_TRUE(wait_until(
        [&] { return has_open(daemon.pid(), huge) || daemon.count(summary) > summaries_before || !daemon.running(); },
        10));

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(2), exited(0)) << "the stop was not taken while the file was read";
    EXPECT_TRUE(daemon.out().ends_with(stop_line(SIGTERM))) << daemon.out();
    EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, ConfigSize,
    testing::Values(SizeCase { "start_up", Reading::start_up }, SizeCase { "reload", Reading::reload },
        SizeCase { "in_place", Reading::in_place }),
    case_name<SizeCase>);

} // namespace
