// Start-up with the real default paths: /etc/roomwarden.conf (on an overlay,
// so the host's /etc is never changed) and the card at /storage/sda1/ (on a
// private tmpfs, "inserted" by creating the directory). Covers waiting for a
// card or a usable configuration, the exit status of -h, options written back
// to the configuration file, settings taken from the file, and how the file
// is written: replaced atomically, never left empty or half-written on a full
// file system, through symbolic links, and in place when only the file itself
// is writable.

#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

const std::string default_config = "/etc/roomwarden.conf";
const std::string card = "/storage/sda1";
constexpr uint64_t page = 4096;

const std::string insert_default_card
    = "***Please insert SD card or remount SD card to default directory: /storage/sda1/ \n";
const std::string unusable_config = "Monitored dir string is empty or does not exist\n";

std::string insert_card(const std::string& dir)
{
    return "***Please insert SD card or remount SD card to : " + dir + " \n";
}

std::string write_failed(const std::string& config)
{
    return "fopen " + config + " file fail\n";
}

// The settings summary; `ignore` is the joined list as printed ("a, b"),
// absent when no list was ever given.
std::string summary(const std::string& dir, std::optional<std::string> ignore, int reserve)
{
    std::string text = "Monitoring directory: " + dir + "\n";
    if (ignore)
        text += ignore->empty() ? "\n" : "Ignore iterm list:    " + *ignore + "\n";
    return text + "Reserved space:       " + std::to_string(reserve) + " MB\n";
}

std::string deletion(int reserve, const std::string& path)
{
    return "Free space is smaller than " + std::to_string(reserve) + " MB, delete file " + path + "\n";
}

const std::string usage = "Usage: roomwarden [options]\n"
                          "options:\n"
                          "-m --monitor [string]\t\tthe directory to be monitored\n"
                          "-i --ignore [string]\t\tFile(s) that will not be removed, without path\n"
                          "-r --reserved_space [num]\treserved space (MB), default 128MB\n"
                          "-c --config [string]\t\tthe path of the configuration file, default "
                          "\"/etc/roomwarden.conf\"\n"
                          "-h --help\t\t\tshow help\n"
                          "e.g. roomwarden -m /storage/sda1 -i event,test.txt -c /etc/roomwarden.conf -r 128\n";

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

// Waits until the daemon has printed `line` once more than the `at_once`
// times it prints it straight away, the last time no sooner than a retry
// period allows, and has printed nothing else: a wait that retries every 3
// seconds rather than giving up, or spinning.
testing::AssertionResult repeats_every_pause(Daemon& daemon, const std::string& line, size_t at_once = 1)
{
    if (auto first = daemon.wait_for_count(line, at_once, 10); !first)
        return first;
    auto seen = std::chrono::steady_clock::now();
    if (auto again = daemon.wait_for_count(line, at_once + 1, 10); !again)
        return again;
    auto gap = std::chrono::steady_clock::now() - seen;
    if (gap < std::chrono::seconds(2))
        return testing::AssertionFailure()
            << "\"" << line << "\" repeated after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
    std::string out = daemon.out();
    if (!only_repeats(out, line))
        return testing::AssertionFailure() << "printed more than \"" << line << "\":\n" << out;
    return testing::AssertionSuccess();
}

// The lines of `out` that report a deletion, in order.
std::vector<std::string> deletions_in(const std::string& out)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(at, end - at);
        if (line.find(", delete file ") != std::string::npos)
            lines.push_back(line);
        at = end;
    }
    return lines;
}

uint64_t free_bytes(const std::string& path)
{
    struct statvfs status;
    if (statvfs(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "statvfs " << path << ": " << strerror(errno);
        return 0;
    }
    return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
}

void append_text(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr) << path << ": " << strerror(errno);
    size_t wrote = fwrite(text.data(), 1, text.size(), file);
    ASSERT_TRUE(fclose(file) == 0 && wrote == text.size()) << "append to " << path;
}

// The entries of /etc whose names mention the daemon: what a write of the
// default configuration may touch.
std::vector<std::string> daemon_entries_in_etc()
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/etc", error)) {
        std::string name = entry.path().filename().string();
        if (name.find("roomwarden") != std::string::npos)
            found.push_back(name);
    }
    if (error)
        ADD_FAILURE() << "list /etc: " << error.message();
    std::sort(found.begin(), found.end());
    return found;
}

// Prints a table row by its name, in test names and failure messages.
template <class Case>
    requires requires(const Case& row) { row.name; }
void PrintTo(const Case& row, std::ostream* out)
{
    *out << row.name;
}

// Every test gets its own /etc overlay, with no configuration in it at first.
class StartupTest : public E2eTest {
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
        // The test's own bind mounts go first: they lie in the scratch
        // directory and on file systems the harness unmounts afterwards.
        for (auto it = binds_.rbegin(); it != binds_.rend(); ++it)
            if (umount2(it->c_str(), 0) != 0 && umount2(it->c_str(), MNT_DETACH) != 0)
                ADD_FAILURE() << "unmount " << *it << ": " << strerror(errno);
        binds_.clear();
        E2eTest::TearDown();
    }

    void bind(const std::string& source, const std::string& target)
    {
        ASSERT_TRUE(run({ "mount", "--bind", source, target }));
        binds_.push_back(target);
    }

    void remount_read_only(const std::string& target)
    {
        ASSERT_TRUE(run({ "mount", "-o", "remount,bind,ro", target }));
    }

private:
    std::vector<std::string> binds_;
};

// ---- No configuration: the default card ----------------------------------

struct CardCase {
    const char* name;
    bool file_in_the_way; // a plain file stands at /storage/sda1 before the card
};

class StartupDefaultCard : public StartupTest, public testing::WithParamInterface<CardCase> { };

TEST_P(StartupDefaultCard, WaitsForTheCardThenCreatesTheDefaultConfigAndReclaims)
{
    // 136 MB with 10 MB of clips leaves 126 MB free, below the default 128:
    // deleting the oldest clip (5 MB) is enough.
    E2E_REQUIRE(mount_storage(136 * MB));
    if (GetParam().file_in_the_way)
        E2E_REQUIRE(write_text(card, "not a card"));
    // The card's content is prepared beside it and appears at once with it,
    // so the daemon never sees a half-filled card.
    const std::string staging = "/storage/staging";
    E2E_REQUIRE(make_file(staging + "/old.bin", 5 * MB, ago(3 * 86400)));
    E2E_REQUIRE(make_file(staging + "/mid.bin", 4 * MB, ago(2 * 86400)));
    E2E_REQUIRE(make_file(staging + "/new.bin", 1 * MB, ago(1 * 86400)));

    Daemon daemon(std::vector<std::string> {});
    ASSERT_TRUE(repeats_every_pause(daemon, insert_default_card));
    EXPECT_FALSE(exists(default_config));

    if (GetParam().file_in_the_way) {
        ASSERT_EQ(unlink(card.c_str()), 0) << strerror(errno);
    }
    ASSERT_EQ(rename(staging.c_str(), card.c_str()), 0) << strerror(errno);
    ASSERT_TRUE(wait_until([] { return exists(default_config); }, 4.5))
        << "no default configuration within a retry period of the card's arrival\n"
        << daemon.out();
    EXPECT_EQ(read_text(default_config), "monitor:/storage/sda1/\nreserve:128");

    const std::string settled = summary(card, std::nullopt, 128);
    ASSERT_TRUE(daemon.wait_for(settled, 10));
    const std::string out = daemon.out();
    EXPECT_TRUE(only_repeats(out.substr(0, out.find(settled)), insert_default_card)) << out;

    ASSERT_TRUE(daemon.wait_for(deletion(128, card + "/old.bin"), 10));
    // A second shortage: its deletion is the next clip, so the first one
    // stopped as soon as the reserve was met.
    E2E_REQUIRE(make_file(card + "/extra.bin", 5 * MB));
    ASSERT_TRUE(daemon.wait_for(deletion(128, card + "/mid.bin"), 10));
    EXPECT_EQ(deletions_in(daemon.out()),
        (std::vector<std::string> { deletion(128, card + "/old.bin"), deletion(128, card + "/mid.bin") }));
    EXPECT_EQ(list_tree(card), (std::vector<std::string> { "extra.bin", "new.bin" }));
    EXPECT_EQ(read_text(default_config), "monitor:/storage/sda1/\nreserve:128");
}

INSTANTIATE_TEST_SUITE_P(, StartupDefaultCard,
    testing::Values(CardCase { "NothingAtTheCardPath", false }, CardCase { "PlainFileAtTheCardPath", true }),
    case_name<CardCase>);

TEST_F(StartupTest, CardPresentAtStartGetsTheDefaultConfigAtOnce)
{
    // Room enough for the default reserve: nothing is deleted.
    E2E_REQUIRE(mount_storage(256 * MB));
    E2E_REQUIRE(make_dir(card));

    Daemon daemon(std::vector<std::string> {});
    ASSERT_TRUE(daemon.wait_for(summary(card, std::nullopt, 128), 10));
    EXPECT_EQ(daemon.out(), summary(card, std::nullopt, 128));
    EXPECT_EQ(read_text(default_config), "monitor:/storage/sda1/\nreserve:128");
    EXPECT_TRUE(daemon.running());
}

// ---- A configuration that is not usable yet ------------------------------

struct UnusableCase {
    const char* name;
    std::string content;                 // of /etc/roomwarden.conf at start
    std::vector<std::string> dirs;       // created before the daemon starts
    std::string make_usable_dir;         // created to make it usable, or ""
    std::optional<std::string> new_text; // written to make it usable instead
    std::string settled;                 // the summary that follows
};

class StartupUnusableConfig : public StartupTest, public testing::WithParamInterface<UnusableCase> { };

TEST_P(StartupUnusableConfig, WaitsUntilTheConfigNamesAnExistingDirectory)
{
    const UnusableCase& c = GetParam();
    E2E_REQUIRE(mount_storage(20 * MB));
    for (const std::string& dir : c.dirs)
        E2E_REQUIRE(make_dir(dir));
    E2E_REQUIRE(write_text(default_config, c.content));

    // Once for the first reading and once for the wait's own first try, at
    // once; then once every retry period.
    Daemon daemon(std::vector<std::string> {});
    ASSERT_TRUE(repeats_every_pause(daemon, unusable_config, 2));
    // Waiting on a file that is there never rewrites it, not even with the
    // default card present.
    EXPECT_EQ(read_text(default_config), c.content);

    if (!c.make_usable_dir.empty())
        E2E_REQUIRE(make_dir(c.make_usable_dir));
    if (c.new_text)
        E2E_REQUIRE(write_text(default_config, *c.new_text));
    ASSERT_TRUE(daemon.wait_for(c.settled, 10));
    const std::string out = daemon.out();
    EXPECT_TRUE(only_repeats(out.substr(0, out.find(c.settled)), unusable_config)) << out;
    EXPECT_EQ(read_text(default_config), c.new_text ? *c.new_text : c.content);
}

INSTANTIATE_TEST_SUITE_P(, StartupUnusableConfig,
    testing::Values(
        UnusableCase { "MissingDirectory", "monitor:/storage/card/rec/\nreserve:4", {}, "/storage/card/rec",
            std::nullopt, summary("/storage/card/rec", std::nullopt, 4) },
        UnusableCase { "EmptyFileWithCardPresent", "", { card }, "", "monitor:/storage/sda1\nreserve:4",
            summary(card, std::nullopt, 4) }),
    case_name<UnusableCase>);

// ---- -h ------------------------------------------------------------------

TEST_F(StartupTest, HelpEndsWithTheStatusOfTheDefaultConfig)
{
    E2E_REQUIRE(mount_storage(20 * MB));
    E2E_REQUIRE(make_dir("/storage/rec"));
    const std::string usable = "monitor:/storage/rec\nreserve:5";
    const std::string other = path("other.conf");

    const struct {
        const char* name;
        std::optional<std::string> default_text; // absent: no default file
        std::optional<std::string> other_text;   // absent: no file at `other`
        std::vector<std::string> args;
        int status;
        std::string printed_first; // by the first reading, before the usage
    } cases[] = {
        { "usable default", usable, std::nullopt, { "-h" }, 0, "" },
        { "default names a missing directory", "monitor:/storage/none\nreserve:5", std::nullopt, { "-h" }, 255,
            unusable_config },
        { "empty default", "", std::nullopt, { "--help" }, 255, unusable_config },
        { "no default", std::nullopt, std::nullopt, { "-h" }, 254, "" },
        { "-c names a missing file, usable default", usable, std::nullopt, { "-c", other, "-h" }, 0, "" },
        { "-c names a usable file, no default", std::nullopt, usable, { "-c", other, "-h" }, 254, "" },
        { "-c names a usable file, default unusable", "monitor:", usable, { "-c", other, "-h" }, 255,
            unusable_config },
        // -h wins over options that would otherwise be written.
        { "-m and -r with -h, no default", std::nullopt, std::nullopt, { "-m", "/storage/rec", "-r", "5", "-h" },
            254, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(default_config.c_str());
        unlink(other.c_str());
        if (c.default_text)
            E2E_REQUIRE(write_text(default_config, *c.default_text));
        if (c.other_text)
            E2E_REQUIRE(write_text(other, *c.other_text));

        Daemon daemon(c.args);
        EXPECT_EQ(daemon.wait_exit(10), exited(c.status));
        EXPECT_EQ(daemon.out(), c.printed_first + usage);
        EXPECT_EQ(daemon.err(), "");
        // Nothing is written on the way out.
        if (c.default_text)
            EXPECT_EQ(read_text(default_config), *c.default_text);
        else
            EXPECT_FALSE(exists(default_config));
        if (c.other_text)
            EXPECT_EQ(read_text(other), *c.other_text);
        else
            EXPECT_FALSE(exists(other));
    }
}

// ---- Options written back ------------------------------------------------

struct WrittenCase {
    const char* name;
    std::optional<std::string> default_text; // absent: no default file
    std::optional<std::string> target_text;  // what the -c file holds before, if anything
    std::vector<std::string> options;        // -c is added
    std::string written;                     // what the -c file must hold
    std::string settled;
};

class StartupOptionsWritten : public StartupTest, public testing::WithParamInterface<WrittenCase> { };

TEST_P(StartupOptionsWritten, OptionsGoToTheNamedFileAndTheDefaultStaysAsItWas)
{
    const WrittenCase& c = GetParam();
    E2E_REQUIRE(mount_storage(20 * MB));
    E2E_REQUIRE(make_dir("/storage/rec"));
    E2E_REQUIRE(make_dir("/storage/old"));
    if (c.default_text)
        E2E_REQUIRE(write_text(default_config, *c.default_text));
    const std::string target = path("conf/roomwarden.conf");
    E2E_REQUIRE(make_dir(path("conf")));
    if (c.target_text)
        E2E_REQUIRE(write_text(target, *c.target_text));

    std::vector<std::string> args = c.options;
    args.insert(args.end(), { "-c", target });
    Daemon daemon(args);
    ASSERT_TRUE(daemon.wait_for(c.settled, 10));
    // Written before the summary, which comes last in the start-up.
    EXPECT_EQ(read_text(target), c.written);
    EXPECT_EQ(list_tree(path("conf")), std::vector<std::string> { "roomwarden.conf" });
    if (c.default_text)
        EXPECT_EQ(read_text(default_config), *c.default_text);
    else
        EXPECT_FALSE(exists(default_config));
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(, StartupOptionsWritten,
    testing::Values(
        // The directory is written as typed; only the running daemon drops
        // its trailing slash.
        WrittenCase { "AllOptionsNoDefault", std::nullopt, std::nullopt,
            { "-m", "/storage/rec/", "-r", "6", "-i", "a,b" }, "monitor:/storage/rec/\nignore:a,b\nreserve:6",
            summary("/storage/rec", "a, b", 6) },
        WrittenCase { "LongOptionsOverAnotherDefault", "monitor:/storage/old\nignore:x\nreserve:50",
            "stale content\nmonitor:/elsewhere\n",
            { "--monitor", "/storage/rec", "--reserved_space", "6", "--ignore", " a , b ,," },
            "monitor:/storage/rec\nignore:a,b\nreserve:6", summary("/storage/rec", "a, b", 6) },
        // With nothing but -c, the settings of the default file are copied.
        WrittenCase { "OnlyConfigCopiesTheDefault", "  MONITOR:   /storage/old  \nignore:keep.me\nreserve:7",
            "monitor:/elsewhere\nreserve:99", {}, "monitor:/storage/old\nignore:keep.me\nreserve:7",
            summary("/storage/old", "keep.me", 7) }),
    case_name<WrittenCase>);

struct AwaitedCase {
    const char* name;
    std::vector<std::string> args;
    std::string waiting; // printed every retry period
    std::string dir;     // created to end the wait; "" when nothing can
    std::string written;
    std::string settled;
};

class StartupOptionsAwaitDirectory : public StartupTest, public testing::WithParamInterface<AwaitedCase> { };

TEST_P(StartupOptionsAwaitDirectory, NothingIsWrittenUntilTheDirectoryExists)
{
    const AwaitedCase& c = GetParam();
    E2E_REQUIRE(mount_storage(20 * MB));

    Daemon daemon(c.args);
    ASSERT_TRUE(repeats_every_pause(daemon, c.waiting));
    EXPECT_FALSE(exists(default_config));
    if (c.dir.empty())
        return;

    E2E_REQUIRE(make_dir(c.dir));
    ASSERT_TRUE(daemon.wait_for(c.settled, 10));
    EXPECT_EQ(read_text(default_config), c.written);
    const std::string out = daemon.out();
    EXPECT_TRUE(only_repeats(out.substr(0, out.find(c.settled)), c.waiting)) << out;
}

INSTANTIATE_TEST_SUITE_P(, StartupOptionsAwaitDirectory,
    testing::Values(
        AwaitedCase { "OtherDirectory", { "-m", "/storage/card", "-r", "5" }, insert_card("/storage/card"),
            "/storage/card", "monitor:/storage/card\nreserve:5", summary("/storage/card", std::nullopt, 5) },
        AwaitedCase { "DefaultCardWithSlash", { "-m", "/storage/sda1/", "-r", "5" }, insert_default_card, card,
            "monitor:/storage/sda1/\nreserve:5", summary(card, std::nullopt, 5) },
        AwaitedCase { "DefaultCardWithoutSlash", { "-m", "/storage/sda1", "-r", "5" }, insert_card(card), card,
            "monitor:/storage/sda1\nreserve:5", summary(card, std::nullopt, 5) },
        // Options without -m and no file: there is no directory to wait for.
        AwaitedCase { "NoDirectoryAtAll", { "-r", "5" }, insert_card(""), "", "", "" }),
    case_name<AwaitedCase>);

// ---- Settings from the file ----------------------------------------------

struct FileSettingsCase {
    const char* name;
    std::vector<std::string> args;
    std::string ignore_shown;
    int reserve;
    std::vector<std::string> deleted;  // in order
    std::vector<std::string> kept;     // what is left of the clips
    std::optional<std::string> stored; // the default file rewritten by options
};

class StartupFileSettings : public StartupTest, public testing::WithParamInterface<FileSettingsCase> { };

TEST_P(StartupFileSettings, ReserveAndIgnoreListComeFromTheFileUnlessOverridden)
{
    const FileSettingsCase& c = GetParam();
    // 13 MB of clips on 20 MB: 7 MB free. A reserve of 13 takes two 3 MB
    // clips, one of 10 takes one.
    E2E_REQUIRE(mount_storage(20 * MB));
    const std::string rec = "/storage/rec";
    E2E_REQUIRE(make_file(rec + "/keep.bin", 3 * MB, ago(5 * 86400)));
    E2E_REQUIRE(make_file(rec + "/a.bin", 3 * MB, ago(4 * 86400)));
    E2E_REQUIRE(make_file(rec + "/other.bin", 3 * MB, ago(3 * 86400)));
    E2E_REQUIRE(make_file(rec + "/b.bin", 3 * MB, ago(2 * 86400)));
    E2E_REQUIRE(make_file(rec + "/new.bin", 1 * MB, ago(1 * 86400)));
    const std::string original = "monitor:/storage/rec\nignore:keep.bin\nreserve:13";
    E2E_REQUIRE(write_text(default_config, original));

    Daemon daemon(c.args);
    ASSERT_TRUE(daemon.wait_for(summary(rec, c.ignore_shown, c.reserve), 10));
    ASSERT_TRUE(daemon.wait_for(deletion(c.reserve, rec + "/" + c.deleted.back()), 10));
    const std::string stored = c.stored ? *c.stored : original;
    EXPECT_EQ(read_text(default_config), stored);

    // The reload this edit causes comes at the first pass after the
    // reclaim, so every deletion of that reclaim is in by then.
    E2E_REQUIRE(append_text(default_config, "\n"));
    ASSERT_TRUE(daemon.wait_for("Configure file has been changed, begin to reload config ...\n", 10));
    std::vector<std::string> expected;
    for (const std::string& name : c.deleted)
        expected.push_back(deletion(c.reserve, rec + "/" + name));
    EXPECT_EQ(deletions_in(daemon.out()), expected);
    EXPECT_EQ(list_tree(rec), c.kept);
}

INSTANTIATE_TEST_SUITE_P(, StartupFileSettings,
    testing::Values(
        FileSettingsCase { "FromTheFile", {}, "keep.bin", 13, { "a.bin", "other.bin" },
            { "b.bin", "keep.bin", "new.bin" }, std::nullopt },
        FileSettingsCase { "ReserveOption", { "-r", "10" }, "keep.bin", 10, { "a.bin" },
            { "b.bin", "keep.bin", "new.bin", "other.bin" }, "monitor:/storage/rec\nignore:keep.bin\nreserve:10" },
        FileSettingsCase { "IgnoreOptionReplacesTheList", { "-i", "a.bin" }, "a.bin", 13,
            { "keep.bin", "other.bin" }, { "a.bin", "b.bin", "new.bin" },
            "monitor:/storage/rec\nignore:a.bin\nreserve:13" },
        FileSettingsCase { "EmptyIgnoreOptionSparesNothing", { "-i", "" }, "", 13, { "keep.bin", "a.bin" },
            { "b.bin", "new.bin", "other.bin" }, "monitor:/storage/rec\nreserve:13" }),
    case_name<FileSettingsCase>);

// ---- How the file is written ---------------------------------------------

struct FullCase {
    const char* name;
    std::optional<std::string> old_text; // absent: no file yet
};

class StartupConfigOnFullDisk : public StartupTest, public testing::WithParamInterface<FullCase> { };

TEST_P(StartupConfigOnFullDisk, FailedWriteLeavesTheOldFileAndIsRetried)
{
    const FullCase& c = GetParam();
    E2E_REQUIRE(mount_storage(20 * MB));
    E2E_REQUIRE(make_dir("/storage/rec"));
    const std::string dir = path("conf");
    const std::string config = dir + "/roomwarden.conf";
    E2E_REQUIRE(mount_tmpfs(dir, 4 * page));
    if (c.old_text)
        E2E_REQUIRE(write_text(config, *c.old_text));
    E2E_REQUIRE(make_file(dir + "/filler", (c.old_text ? 3 : 4) * page));
    ASSERT_EQ(free_bytes(dir), 0u);
    const std::vector<std::string> before = list_tree(dir);

    Daemon daemon({ "-m", "/storage/rec", "-r", "1", "-c", config });
    ASSERT_TRUE(repeats_every_pause(daemon, write_failed(config)));
    // Between two tries nothing but what was there before: no temporary
    // file, and no empty or partial configuration.
    EXPECT_TRUE(wait_until([&] { return list_tree(dir) == before; }, 10)) << testing::PrintToString(list_tree(dir));
    if (c.old_text) {
        EXPECT_EQ(read_text(config), *c.old_text);
    }

    ASSERT_EQ(unlink((dir + "/filler").c_str()), 0) << strerror(errno);
    const std::string settled = summary("/storage/rec", std::nullopt, 1);
    ASSERT_TRUE(daemon.wait_for(settled, 10));
    EXPECT_EQ(read_text(config), "monitor:/storage/rec\nreserve:1");
    EXPECT_EQ(list_tree(dir), std::vector<std::string> { "roomwarden.conf" });
    const std::string out = daemon.out();
    EXPECT_TRUE(only_repeats(out.substr(0, out.find(settled)), write_failed(config))) << out;
}

INSTANTIATE_TEST_SUITE_P(, StartupConfigOnFullDisk,
    testing::Values(FullCase { "OldFileKept", "monitor:/storage/old\nignore:x\nreserve:50" },
        FullCase { "NoFileCreated", std::nullopt }),
    case_name<FullCase>);

struct LinkCase {
    const char* name;
    std::optional<std::string> link; // what /etc/roomwarden.conf links to; absent: a plain file
    std::string target;              // the file that holds the configuration
    bool target_exists;
};

class StartupConfigLink : public StartupTest, public testing::WithParamInterface<LinkCase> { };

TEST_P(StartupConfigLink, WriteReplacesTheFileBehindTheLinkAndKeepsItsMode)
{
    const LinkCase& c = GetParam();
    E2E_REQUIRE(mount_storage(20 * MB));
    E2E_REQUIRE(make_dir("/storage/rec"));
    // The target's directory is its own, so what a write leaves there shows.
    const std::string target = c.target.starts_with("/") ? c.target : path(c.target);
    const std::string target_dir = target.substr(0, target.rfind('/'));
    E2E_REQUIRE(make_dir(target_dir));
    if (c.target_exists) {
        E2E_REQUIRE(write_text(target, "monitor:/storage/rec\nreserve:3"));
        ASSERT_EQ(chmod(target.c_str(), 0600), 0) << strerror(errno);
    }
    std::string link_text;
    if (c.link) {
        link_text = c.link->starts_with("scratch:") ? path(c.link->substr(8)) : *c.link;
        ASSERT_EQ(symlink(link_text.c_str(), default_config.c_str()), 0) << strerror(errno);
    }
    const std::vector<std::string> in_etc = daemon_entries_in_etc();

    Daemon daemon({ "-m", "/storage/rec", "-r", "2" });
    ASSERT_TRUE(daemon.wait_for(summary("/storage/rec", std::nullopt, 2), 10));

    struct stat at_path, file;
    ASSERT_EQ(lstat(default_config.c_str(), &at_path), 0) << strerror(errno);
    if (c.link) {
        ASSERT_TRUE(S_ISLNK(at_path.st_mode)) << "the link was replaced";
        char text[4096] = {};
        ASSERT_GT(readlink(default_config.c_str(), text, sizeof text - 1), 0) << strerror(errno);
        EXPECT_EQ(text, link_text);
    }
    ASSERT_EQ(lstat(target.c_str(), &file), 0) << strerror(errno);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    if (c.target_exists) {
        EXPECT_EQ(file.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(read_text(target), "monitor:/storage/rec\nreserve:2");
    EXPECT_EQ(daemon_entries_in_etc(), in_etc);
    if (target_dir != "/etc") {
        EXPECT_EQ(list_tree(target_dir), std::vector<std::string> { target.substr(target_dir.size() + 1) });
    }
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(, StartupConfigLink,
    testing::Values(LinkCase { "PlainFile", std::nullopt, "/etc/roomwarden.conf", true },
        LinkCase { "AbsoluteLink", "scratch:persist/roomwarden.conf", "persist/roomwarden.conf", true },
        LinkCase { "RelativeLink", "roomwarden.d/main.conf", "/etc/roomwarden.d/main.conf", true },
        LinkCase { "LinkToAFileNotYetThere", "scratch:persist/roomwarden.conf", "persist/roomwarden.conf",
            false }),
    case_name<LinkCase>);

struct InPlaceCase {
    const char* name;
    bool directory_read_only; // else writable, but the bind-mounted file cannot be renamed over
};

class StartupConfigInPlace : public StartupTest, public testing::WithParamInterface<InPlaceCase> { };

TEST_P(StartupConfigInPlace, OnlyTheFileWritableIsRewrittenInPlaceAndNeverLeftHalfWritten)
{
    // The file lives on a tiny tmpfs and is bind-mounted into the directory
    // the daemon is given, as a service sandbox does. The tmpfs starts full
    // and the new configuration needs two pages where the old one has one,
    // so the first tries can write only part of it.
    E2E_REQUIRE(mount_storage(20 * MB));
    E2E_REQUIRE(make_dir("/storage/rec"));
    const std::string data = path("data");
    E2E_REQUIRE(mount_tmpfs(data, 2 * page));
    const std::string old_text = "monitor:/storage/rec\nreserve:9";
    E2E_REQUIRE(write_text(data + "/roomwarden.conf", old_text));
    E2E_REQUIRE(make_file(data + "/filler", page));
    ASSERT_EQ(free_bytes(data), 0u);

    const std::string sandbox = path("sandbox");
    const std::string config = sandbox + "/roomwarden.conf";
    E2E_REQUIRE(write_text(config, "")); // the mount point
    if (GetParam().directory_read_only) {
        E2E_REQUIRE(bind(sandbox, sandbox));
        E2E_REQUIRE(remount_read_only(sandbox));
    }
    E2E_REQUIRE(bind(data + "/roomwarden.conf", config));
    ASSERT_EQ(read_text(config), old_text);
    if (GetParam().directory_read_only) {
        ASSERT_NE(access(sandbox.c_str(), W_OK), 0);
        ASSERT_EQ(errno, EROFS);
    }

    std::string names;
    for (int i = 0; i < 600; ++i) {
        char name[16];
        snprintf(name, sizeof name, "clip%03d", i);
        names += (i ? "," : "") + std::string(name);
    }
    const std::string new_text = "monitor:/storage/rec\nignore:" + names + "\nreserve:1";
    ASSERT_GT(new_text.size(), page);
    ASSERT_LE(new_text.size(), 2 * page);

    Daemon daemon({ "-m", "/storage/rec", "-r", "1", "-i", names, "-c", config });
    ASSERT_TRUE(repeats_every_pause(daemon, write_failed(config)));
    // Between two tries the old content is back, whole.
    EXPECT_TRUE(wait_until([&] { return read_text(config) == old_text; }, 10)) << read_text(config);
    EXPECT_TRUE(wait_until([&] { return list_tree(sandbox) == std::vector<std::string> { "roomwarden.conf" }; }, 10))
        << testing::PrintToString(list_tree(sandbox));

    ASSERT_EQ(unlink((data + "/filler").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(daemon.wait_for("Monitoring directory: /storage/rec\nIgnore iterm list:    clip000, clip001, ", 10));
    ASSERT_TRUE(daemon.wait_for(", clip599\nReserved space:       1 MB\n", 10));
    EXPECT_EQ(read_text(config), new_text);
    EXPECT_EQ(read_text(data + "/roomwarden.conf"), new_text);
    EXPECT_EQ(list_tree(sandbox), std::vector<std::string> { "roomwarden.conf" });
    EXPECT_EQ(list_tree(data), std::vector<std::string> { "roomwarden.conf" });
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(, StartupConfigInPlace,
    testing::Values(InPlaceCase { "ReadOnlyDirectory", true }, InPlaceCase { "FileMountedOverTheDirectory", false }),
    case_name<InPlaceCase>);

} // namespace
