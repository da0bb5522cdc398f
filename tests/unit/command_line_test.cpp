/*
 * Runs the command-line parser on tables of arguments and compares its verdict, and what it leaves
 * in the global `settings`, with the values each row expects. parse builds a fresh argv for every
 * call, while `settings` is shared, so the table tests reset it before each row to keep one row's
 * values out of the next. Separate tests check that the ignore list keeps its state when no ignore
 * option is given and that the usage text matches byte for byte.
 */
#include "settings/command_line.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/ignore_list.h"
#include "settings/settings.h"
#include "unit_support.h"

namespace {

using unit::capture_stdout;
using unit::ignore_names;
using Args = std::vector<std::string>;
using Names = std::vector<std::string>;

// Runs the parser on "roomwarden" followed by `args`, from writable copies
// as a real argv would be (getopt may permute them).
Verdict parse(const Args& args)
{
    // Owns the argument bytes; argv only points into it, so it has to live until the parser has
    // returned.
    std::vector<std::vector<char>> storage;
    storage.emplace_back(std::vector<char>{'r', 'o', 'o', 'm', 'w', 'a', 'r', 'd', 'e', 'n', '\0'});
    for (const std::string& arg : args) {
        storage.emplace_back(arg.begin(), arg.end());
        storage.back().push_back('\0');
    }
    std::vector<char*> argv;
    for (std::vector<char>& arg : storage)
        argv.push_back(arg.data());
    // argv[argc] is a null pointer by the C convention; the count passed below comes from
    // `storage` and leaves it out.
    argv.push_back(nullptr);
    // getopt's own complaints go to stderr; they are not what is tested here.
    Verdict verdict = Verdict::run;
    (void)unit::capture_stream(stderr, [&] {
        verdict = parse_command_line(static_cast<int>(storage.size()), argv.data());
    });
    return verdict;
}

const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::run:
        return "run";
    case Verdict::usage:
        return "usage";
    case Verdict::ignore_list_failure:
        return "ignore_list_failure";
    }
    return "?";
}

// The quotes keep an empty argument visible in the trace: {"-r", ""} becomes '-r' ''.
std::string joined(const Args& args)
{
    std::string text;
    for (const std::string& arg : args)
        text += (text.empty() ? "'" : " '") + arg + "'";
    return text;
}

class CommandLineTest : public unit::SettingsTest {};

struct VerdictCase {
    Args args;
    Verdict verdict;
    int32_t reserve_mb; // the reserve after parsing; 128 is the initial value
    // Expected true even when the verdict is usage; only the rows without any option have false.
    bool options_given;
};

// Long names may be shortened to an unambiguous prefix, as getopt_long allows, hence "--re" and
// "--he". 4294967295 has all of its low 32 bits set and so reads as -1, while 2147483648 sets the
// sign bit alone and gives INT32_MIN. A rejected value leaves the reserve as it was, and a later
// valid one is stored although the verdict stays usage.
const VerdictCase verdict_cases[] = {
    {{}, Verdict::run, 128, false},
    {{"stray", "words"}, Verdict::run, 128, false},
    // The reserve must start with a digit; what follows the number is dropped.
    {{"-r", "abc"}, Verdict::usage, 128, true},
    {{"-r", "-5"}, Verdict::usage, 128, true},
    {{"-r", " 12"}, Verdict::usage, 128, true},
    {{"-r", ""}, Verdict::usage, 128, true},
    {{"-r", "12x"}, Verdict::run, 12, true},
    {{"-r", "0"}, Verdict::run, 0, true},
    {{"-r", "128MB"}, Verdict::run, 128, true},
    {{"-r7"}, Verdict::run, 7, true},
    // Only the low 32 bits of the number are kept.
    {{"-r", "4294967297"}, Verdict::run, 1, true},
    {{"-r", "4294967295"}, Verdict::run, -1, true},
    {{"-r", "2147483648"}, Verdict::run, INT32_MIN, true},
    {{"--reserved_space", "64"}, Verdict::run, 64, true},
    {{"--reserved_space=32"}, Verdict::run, 32, true},
    {{"--re", "16"}, Verdict::run, 16, true},
    {{"stray", "-r", "9", "more"}, Verdict::run, 9, true},
    {{"-n", "anything"}, Verdict::usage, 128, true},
    {{"-h"}, Verdict::usage, 128, true},
    {{"--help"}, Verdict::usage, 128, true},
    {{"--he"}, Verdict::usage, 128, true},
    {{"--help=x"}, Verdict::usage, 128, true},
    {{"-x"}, Verdict::usage, 128, true},
    {{"--unknown"}, Verdict::usage, 128, true},
    {{"-m"}, Verdict::usage, 128, true},
    {{"-i"}, Verdict::usage, 128, true},
    {{"-c"}, Verdict::usage, 128, true},
    {{"-r"}, Verdict::usage, 128, true},
    // Parsing goes on after a usage verdict.
    {{"-h", "-r", "7"}, Verdict::usage, 7, true},
    {{"-r", "abc", "-r", "5"}, Verdict::usage, 5, true},
    {{"-r", "5", "-r", "6"}, Verdict::run, 6, true},
};

TEST_F(CommandLineTest, VerdictReserveAndOptionsGiven)
{
    for (const VerdictCase& c : verdict_cases) {
        SCOPED_TRACE("args " + joined(c.args));
        reset_settings();
        Verdict verdict = parse(c.args);
        EXPECT_STREQ(verdict_name(verdict), verdict_name(c.verdict));
        EXPECT_EQ(settings.reserve_mb, c.reserve_mb);
        EXPECT_EQ(settings.options_given, c.options_given);
    }
}

struct PathCase {
    Args args;
    std::string monitor_dir;
    std::string config_path;
};

// One slash and 599 letters, longer than both buffers. It must be defined ahead of path_cases,
// which copies it while the file's globals are initialised in order.
const std::string long_argument = [] {
    std::string text = "/";
    for (int i = 1; i < 600; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}();

// Rows that set one path also check that the other keeps its initial value: empty for the
// directory, the default for the configuration file.
const PathCase path_cases[] = {
    {{"-m", "/storage/sda1"}, "/storage/sda1", "/etc/roomwarden.conf"},
    {{"--monitor", "/mnt/x"}, "/mnt/x", "/etc/roomwarden.conf"},
    {{"--mon=/mnt/y"}, "/mnt/y", "/etc/roomwarden.conf"},
    {{"-c", "/tmp/a.conf"}, "", "/tmp/a.conf"},
    {{"--config", "/tmp/b.conf"}, "", "/tmp/b.conf"},
    {{"--co", "/tmp/c.conf", "-m", "/d"}, "/d", "/tmp/c.conf"},
    {{"-m", "/first", "-m", "/second"}, "/second", "/etc/roomwarden.conf"},
    // Longer arguments are cut to the buffers: 511 and 515 characters.
    {{"-m", long_argument}, long_argument.substr(0, 511), "/etc/roomwarden.conf"},
    {{"-c", long_argument}, "", long_argument.substr(0, 515)},
};

TEST_F(CommandLineTest, MonitorAndConfigPaths)
{
    ASSERT_EQ(long_argument.size(), 600u);
    for (const PathCase& c : path_cases) {
        SCOPED_TRACE("args " + joined(c.args).substr(0, 80));
        reset_settings();
        EXPECT_EQ(parse(c.args), Verdict::run);
        EXPECT_EQ(settings.monitor_dir, c.monitor_dir);
        EXPECT_EQ(settings.config_path, c.config_path);
        EXPECT_TRUE(settings.options_given);
    }
}

struct IgnoreCase {
    Args args;
    Names names;
};

// An empty or blank argument still gives a list, present but with no names, and replaces an
// earlier one: "a,b" followed by "" ends empty.
const IgnoreCase ignore_cases[] = {
    {{"-i", " event , test.txt ,,"}, {"event", "test.txt"}},
    {{"-i", "a b,c"}, {"a b", "c"}},
    {{"--ignore", "x"}, {"x"}},
    {{"--ig=y,z"}, {"y", "z"}},
    {{"-i", ""}, {}},
    {{"-i", " , ,"}, {}},
    {{"-i", "a,b", "-i", "c"}, {"c"}},
    {{"-i", "a,b", "-i", ""}, {}},
};

TEST_F(CommandLineTest, IgnoreOptionReplacesTheList)
{
    for (const IgnoreCase& c : ignore_cases) {
        SCOPED_TRACE("args " + joined(c.args));
        reset_settings();
        // Starts from no list, so that `present` can only come from this parse.
        release_ignore_list();
        EXPECT_EQ(parse(c.args), Verdict::run);
        EXPECT_TRUE(settings.ignore_list.present);
        EXPECT_EQ(ignore_names(), c.names);
    }
}

TEST_F(CommandLineTest, WithoutIgnoreOptionTheListKeepsItsState)
{
    EXPECT_EQ(parse({"-r", "5"}), Verdict::run);
    EXPECT_FALSE(settings.ignore_list.present);

    // A list that is already there must come through a parse without -i unchanged. The ASSERT
    // stops the test here because the check below means nothing without that list.
    ASSERT_EQ(add_ignore_iterm("from_file"), 0);
    EXPECT_EQ(parse({"-m", "/x"}), Verdict::run);
    EXPECT_EQ(ignore_names(), Names{"from_file"});
}

TEST_F(CommandLineTest, UsageTextIsExact)
{
    std::string printed = capture_stdout([] { print_usage(); });

    // The adjacent literals form one string, so the tabs, the line ends and the final newline all
    // count in the comparison.
    EXPECT_EQ(printed,
              "Usage: roomwarden [options]\n"
              "options:\n"
              "-m --monitor [string]\t\tthe directory to be monitored\n"
              "-i --ignore [string]\t\tFile(s) that will not be removed, without path\n"
              "-r --reserved_space [num]\treserved space (MB), default 128MB\n"
              "-c --config [string]\t\tthe path of the configuration file, default \"/etc/roomwarden.conf\"\n"
              "-h --help\t\t\tshow help\n"
              "e.g. roomwarden -m /storage/sda1 -i event,test.txt -c /etc/roomwarden.conf -r 128\n");
}

} // namespace
