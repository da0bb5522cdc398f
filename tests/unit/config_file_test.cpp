#include "settings/config_file.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "settings/ignore_list.h"
#include "settings/settings.h"
#include "support/unique_fd.h"
#include "unit_support.h"

namespace {

using unit::capture_stdout;
using unit::expand;
using unit::ignore_names;
using unit::list_names;
using unit::read_file;
using unit::write_file;
using Names = std::vector<std::string>;

constexpr const char* no_dir_message = "Monitored dir string is empty or does not exist\n";

// A temporary directory holding the configuration file, an existing
// directory "mon" for the file to name, and a regular file "plain".
class ConfigFileTest : public unit::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        config = path("roomwarden.conf");
        mon = path("mon");
        unit::make_dir(mon);
        write_file(path("plain"), "x");
        point_config_at(config);
    }

    void point_config_at(const std::string& file)
    {
        ASSERT_LT(file.size(), sizeof settings.config_path);
        strcpy(settings.config_path, file.c_str());
    }

    int load(std::string& printed)
    {
        int result = 0;
        printed = capture_stdout([&] { result = load_config(); });
        return result;
    }

    int save(const char* dir, std::string& printed)
    {
        int result = 0;
        printed = capture_stdout([&] { result = save_config(dir); });
        return result;
    }

    std::string config;
    std::string mon;
};

struct LoadCase {
    const char* label;
    const char* text; // "{dir}" stands for the existing directory
    int32_t preset_reserve;
    const char* preset_ignore; // nullptr: no list before the reading
    int result;
    const char* monitor_dir;
    int32_t reserve_mb;
    bool ignore_present;
    Names names;
    const char* printed;
};

const LoadCase load_cases[] = {
    {"key in any case, blanks around", "  MONITOR:   {dir}  ", 128, nullptr, 0, "{dir}", 128, false, {}, ""},
    {"tab and blank after the colon", "monitor:\t {dir}", 128, nullptr, 0, "{dir}", 128, false, {}, ""},
    {"blank before the colon", "monitor :{dir}", 128, nullptr, -1, "", 128, false, {}, no_dir_message},
    {"key not at the line start", "xmonitor:{dir}", 128, nullptr, -1, "", 128, false, {}, no_dir_message},
    {"reserve not a number", "monitor:{dir}\nreserve:abc", 128, nullptr, 0, "{dir}", 0, false, {}, ""},
    {"reserve with unit", "monitor:{dir}\nreserve: 256MB", 128, nullptr, 0, "{dir}", 256, false, {}, ""},
    {"negative reserve", "monitor:{dir}\nreserve:-5", 128, nullptr, 0, "{dir}", -5, false, {}, ""},
    {"empty reserve", "monitor:{dir}\nreserve:", 128, nullptr, 0, "{dir}", 0, false, {}, ""},
    // Only the low 32 bits of the number are kept, on every processor: a
    // number beyond 32 bits is not cut to the largest one a long holds.
    {"reserve beyond 32 bits", "monitor:{dir}\nreserve:4294967424", 128, nullptr, 0, "{dir}", 128, false, {}, ""},
    {"negative reserve beyond 32 bits", "monitor:{dir}\nreserve:-4294967295", 128, nullptr, 0, "{dir}", 1, false, {},
     ""},
    {"no reserve line", "monitor:{dir}", 128, nullptr, 0, "{dir}", 128, false, {}, ""},
    {"no reserve line keeps an earlier one", "monitor:{dir}", 300, nullptr, 0, "{dir}", 300, false, {}, ""},
    {"reserve with blank before colon", "monitor:{dir}\nreserve :5", 300, nullptr, 0, "{dir}", 300, false, {}, ""},
    {"no ignore line keeps the list", "monitor:{dir}", 128, "keep", 0, "{dir}", 128, true, {"keep"}, ""},
    {"no ignore line keeps no list", "monitor:{dir}", 128, nullptr, 0, "{dir}", 128, false, {}, ""},
    {"empty ignore line", "monitor:{dir}\nignore:", 128, "keep", 0, "{dir}", 128, true, {}, ""},
    {"ignore names", "monitor:{dir}\nIgnore: event , test.txt ,", 128, nullptr, 0, "{dir}", 128, true,
     {"event", "test.txt"}, ""},
    {"ignore with blank before colon", "monitor:{dir}\nignore :x", 128, nullptr, 0, "{dir}", 128, false, {}, ""},
    {"last monitor wins", "Monitor:{dir}/missing\nmonitor:{dir}", 128, nullptr, 0, "{dir}", 128, false, {}, ""},
    {"last monitor wins when missing", "monitor:{dir}\nMONITOR:{dir}/missing", 128, nullptr, -1, "{dir}/missing", 128,
     false, {}, no_dir_message},
    {"last reserve and ignore win", "monitor:{dir}\nreserve:1\nRESERVE:2\nignore:a\nIGNORE:b", 128, nullptr, 0,
     "{dir}", 2, true, {"b"}, ""},
    {"CRLF line ends", "monitor:{dir}\r\nreserve:64\r\nignore:a,b\r\n", 128, nullptr, 0, "{dir}", 64, true,
     {"a", "b"}, ""},
    {"other lines are ignored", "# note\nfoo:bar\n\n   \nmonitor:{dir}\n", 128, nullptr, 0, "{dir}", 128, false, {},
     ""},
    {"a regular file", "monitor:{dir}/../plain", 128, nullptr, 0, "{dir}/../plain", 128, false, {}, ""},
    {"empty file", "", 128, nullptr, -1, "", 128, false, {}, no_dir_message},
    {"empty monitor value", "monitor:   ", 128, nullptr, -1, "", 128, false, {}, no_dir_message},
    // The other settings are taken even when the file names no directory.
    {"no monitor line", "reserve:5\nignore:x", 128, nullptr, -1, "", 5, true, {"x"}, no_dir_message},
};

TEST_F(ConfigFileTest, LoadTable)
{
    for (const LoadCase& c : load_cases) {
        SCOPED_TRACE(c.label);
        reset_settings();
        point_config_at(config);
        strcpy(settings.monitor_dir, "/stale/from/before");
        settings.reserve_mb = c.preset_reserve;
        if (c.preset_ignore) {
            ASSERT_EQ(add_ignore_iterm(c.preset_ignore), 0);
        }
        write_file(config, expand(c.text, mon));

        std::string printed;
        EXPECT_EQ(load(printed), c.result);
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(settings.monitor_dir, expand(c.monitor_dir, mon));
        EXPECT_EQ(settings.reserve_mb, c.reserve_mb);
        EXPECT_EQ(settings.ignore_list.present, c.ignore_present);
        EXPECT_EQ(ignore_names(), c.names);
    }
}

TEST_F(ConfigFileTest, UnreachableFileIsSilentAndClearsMonitorDir)
{
    unit::make_symlink(path("nowhere.conf"), path("dangling.conf"));
    const std::string unreachable[] = {
        path("missing.conf"),
        path("no-such-dir/roomwarden.conf"),
        path("dangling.conf"),
        path("plain/roomwarden.conf"), // a regular file on the way
    };
    for (const std::string& file : unreachable) {
        SCOPED_TRACE(file);
        point_config_at(file);
        strcpy(settings.monitor_dir, mon.c_str());
        settings.reserve_mb = 42;

        std::string printed;
        EXPECT_EQ(load(printed), -2);
        EXPECT_EQ(printed, "");
        EXPECT_STREQ(settings.monitor_dir, "");
        EXPECT_EQ(settings.reserve_mb, 42);
    }
}

// A file that passes the access check but cannot be opened for reading: a
// socket gives ENXIO on open.
TEST_F(ConfigFileTest, FileThatCannotBeOpenedGivesMinusOne)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    UniqueFd owner(fd);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(config.size(), sizeof address.sun_path);
    strcpy(address.sun_path, config.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    strcpy(settings.monitor_dir, mon.c_str());

    std::string printed;
    EXPECT_EQ(load(printed), -1);
    EXPECT_STREQ(settings.monitor_dir, "");
    // Unlike a missing file, this one is worth a line in the log.
    EXPECT_NE(printed, "");
}

// fgets takes a line in pieces of at most 510 bytes: of a 600-character
// monitor line the key and 502 characters make the first piece, and the
// rest, read as a line of its own, matches no key.
TEST_F(ConfigFileTest, OverlongLineIsReadInPieces)
{
    // An existing directory whose path is exactly 502 characters long.
    std::string dir = temp;
    while (dir.size() < 502) {
        size_t room = 502 - dir.size() - 1;
        dir += "/" + std::string(room > 200 ? 200 : room, 'd');
        unit::make_dir(dir);
    }
    ASSERT_EQ(dir.size(), 502u);
    std::string line = "monitor:" + dir + std::string(90, 'Z');
    ASSERT_EQ(line.size(), 600u);
    write_file(config, line + "\nreserve:77\n");

    std::string printed;
    EXPECT_EQ(load(printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(settings.monitor_dir, dir);
    EXPECT_EQ(settings.reserve_mb, 77);
}

// The piece boundary itself: a line of exactly 510 bytes leaves only its
// line end for the next piece; one byte more starts a piece of its own, which
// is applied when it begins with a key (after its own leading blanks) like
// any line.
TEST_F(ConfigFileTest, PiecesOfALongLineAreLinesOfTheirOwn)
{
    const std::string filler(510, '#');
    const struct {
        const char* label;
        std::string text;
        int32_t reserve_mb;
    } cases[] = {
        {"510 bytes, then a line", filler + "\nreserve:8", 8},
        {"510 bytes and CRLF, then a line", filler + "\r\nreserve:8\r\n", 8},
        {"a key right after 510 bytes", filler + "reserve:9", 9},
        {"blanks and a key after 510 bytes", filler + "  \treserve:10", 10},
        {"a key one byte later", filler + "xreserve:11", 128},
        {"a key after 509 bytes", filler.substr(1) + "reserve:12", 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        reset_settings();
        point_config_at(config);
        write_file(config, "monitor:" + mon + "\n" + c.text);

        std::string printed;
        EXPECT_EQ(load(printed), 0);
        EXPECT_EQ(settings.monitor_dir, mon);
        EXPECT_EQ(settings.reserve_mb, c.reserve_mb);
    }
}

struct TextCase {
    const char* dir;
    const char* ignore; // nullptr: no list
    int32_t reserve_mb;
    const char* expected;
};

const TextCase text_cases[] = {
    {"/storage/sda1", "event,test.txt", 128, "monitor:/storage/sda1\nignore:event,test.txt\nreserve:128"},
    {"/storage/sda1", nullptr, 128, "monitor:/storage/sda1\nreserve:128"},
    {"/storage/sda1", " , ", 128, "monitor:/storage/sda1\nreserve:128"},
    {"/mnt/card/", "only", 0, "monitor:/mnt/card/\nignore:only\nreserve:0"},
    {"/mnt/card", "a b, c ,d", -5, "monitor:/mnt/card\nignore:a b,c,d\nreserve:-5"},
    {"", nullptr, 2147483647, "monitor:\nreserve:2147483647"},
};

TEST_F(ConfigFileTest, ConfigTextTable)
{
    for (const TextCase& c : text_cases) {
        SCOPED_TRACE(c.expected);
        reset_settings();
        release_ignore_list();
        // The text names `dir`, whatever the settings hold.
        strcpy(settings.monitor_dir, "/not/this/one");
        settings.reserve_mb = c.reserve_mb;
        if (c.ignore) {
            ASSERT_EQ(add_ignore_iterm(c.ignore), 0);
        }
        EXPECT_EQ(config_text(c.dir), c.expected);
    }
}

TEST_F(ConfigFileTest, SavedFileReadsBackToTheSameSettings)
{
    const struct {
        const char* ignore;
        int32_t reserve_mb;
    } cases[] = {
        {"event,test.txt", 128},
        {nullptr, 0},
        {"a b,c", -5},
        {"one", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ignore ? c.ignore : "(no list)");
        reset_settings();
        release_ignore_list();
        point_config_at(config);
        settings.reserve_mb = c.reserve_mb;
        if (c.ignore) {
            ASSERT_EQ(add_ignore_iterm(c.ignore), 0);
        }
        Names names = ignore_names();

        std::string printed;
        ASSERT_EQ(save(mon.c_str(), printed), 0);
        reset_settings();
        point_config_at(config);
        ASSERT_EQ(load(printed), 0);

        EXPECT_EQ(settings.monitor_dir, mon);
        EXPECT_EQ(settings.reserve_mb, c.reserve_mb);
        EXPECT_EQ(settings.ignore_list.present, c.ignore != nullptr);
        EXPECT_EQ(ignore_names(), names);
    }
}

class SaveConfigTest : public ConfigFileTest {
protected:
    void SetUp() override
    {
        ConfigFileTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(add_ignore_iterm("event,test.txt"), 0);
        // Only the configuration file itself in the directory, so that any
        // file left behind shows in a listing.
        remove(path("plain").c_str());
        remove(mon.c_str());
    }

    const std::string expected = "monitor:/storage/sda1\nignore:event,test.txt\nreserve:128";
};

TEST_F(SaveConfigTest, WritesExactContentToNewFile)
{
    std::string printed;
    EXPECT_EQ(save("/storage/sda1", printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_file(config), expected);
    EXPECT_EQ(list_names(temp), Names{"roomwarden.conf"});
}

TEST_F(SaveConfigTest, ReplacesLongerOldContentCompletely)
{
    write_file(config, std::string(4000, '#') + "\nmonitor:/old\n");

    std::string printed;
    EXPECT_EQ(save("/storage/sda1", printed), 0);
    EXPECT_EQ(read_file(config), expected);
    EXPECT_EQ(list_names(temp), Names{"roomwarden.conf"});
}

// The file is replaced, not rewritten: a reader that opened the old file
// keeps reading the whole old text.
TEST_F(SaveConfigTest, ReaderOfTheOldFileSeesItWhole)
{
    const std::string old_text = "monitor:/old\nreserve:1";
    write_file(config, old_text);
    UniqueFd reader(open(config.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    struct stat before;
    ASSERT_EQ(fstat(reader.fd, &before), 0);

    std::string printed;
    ASSERT_EQ(save("/storage/sda1", printed), 0);

    char buffer[256] = {};
    ssize_t got = pread(reader.fd, buffer, sizeof buffer - 1, 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), old_text);
    struct stat after;
    ASSERT_EQ(stat(config.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(config), expected);
}

TEST_F(SaveConfigTest, SymbolicLinkStaysAndItsTargetIsReplaced)
{
    const struct {
        const char* label;
        const char* link_text; // "{dir}" stands for the temporary directory
        const char* target;    // the file that must get the content, below it
        bool target_exists;
        Names listing_of_data; // all that "data" holds afterwards: no temporary
    } cases[] = {
        {"absolute link", "{dir}/data/real.conf", "data/real.conf", true, {"hop", "real.conf"}},
        {"relative link", "data/real.conf", "data/real.conf", true, {"hop", "real.conf"}},
        {"link to a file not there yet", "data/new.conf", "data/new.conf", false, {"hop", "new.conf"}},
        {"chain of two links", "data/hop", "data/real.conf", true, {"hop", "real.conf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        unit::remove_tree(path("data"));
        remove(config.c_str());
        unit::make_dir(path("data"));
        if (c.target_exists)
            write_file(path("data/real.conf"), "old content");
        unit::make_symlink("real.conf", path("data/hop"));
        std::string link_text = expand(c.link_text, temp);
        unit::make_symlink(link_text, config);

        std::string printed;
        EXPECT_EQ(save("/storage/sda1", printed), 0);
        EXPECT_EQ(printed, "");

        ASSERT_TRUE(unit::is_symlink(config));
        char link[512] = {};
        ASSERT_GT(readlink(config.c_str(), link, sizeof link - 1), 0);
        EXPECT_EQ(link, link_text);
        EXPECT_TRUE(unit::is_symlink(path("data/hop")));
        EXPECT_EQ(read_file(path(c.target)), expected);
        EXPECT_EQ(read_file(config), expected);

        EXPECT_EQ(list_names(path("data")), c.listing_of_data);
        EXPECT_EQ(list_names(temp), (Names{"data", "roomwarden.conf"}));
    }
}

TEST_F(SaveConfigTest, PermissionBitsAreKept)
{
    for (mode_t mode : {0600, 0640, 0604, 0755}) {
        SCOPED_TRACE(mode);
        write_file(config, "monitor:/old");
        ASSERT_EQ(chmod(config.c_str(), mode), 0);

        std::string printed;
        EXPECT_EQ(save("/storage/sda1", printed), 0);

        struct stat status;
        ASSERT_EQ(stat(config.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(read_file(config), expected);
    }
}

// A power cut during an earlier write can leave its temporary behind, by
// the fixed name of earlier versions or by a unique one; names that only
// look alike are someone else's.
TEST_F(SaveConfigTest, StaleTemporariesAreRemovedOthersKept)
{
    write_file(config, "monitor:/old");
    write_file(path(".roomwarden.conf.new"), "half a file from befo");
    write_file(path(".roomwarden.conf.a1B2c3.new"), "half a file from bef");
    write_file(path(".roomwarden.conf.a1B2c.new"), "not ours: five characters");
    write_file(path(".roomwarden.conf.a1B2c3.old"), "not ours: another ending");
    write_file(path(".other.conf.a1B2c3.new"), "another file's");

    std::string printed;
    EXPECT_EQ(save("/storage/sda1", printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_file(config), expected);
    EXPECT_EQ(list_names(temp), (Names{".other.conf.a1B2c3.new", ".roomwarden.conf.a1B2c.new",
                                       ".roomwarden.conf.a1B2c3.old", "roomwarden.conf"}));
}

// "." + name + ".new" would not fit in a name of 255 bytes; the temporary's
// name is cut so that it always does.
TEST_F(SaveConfigTest, LongestFileNameCanBeWritten)
{
    for (size_t length : {size_t{243}, size_t{244}, size_t{251}, size_t{255}}) {
        SCOPED_TRACE(length);
        unit::remove_tree(temp);
        unit::make_dir(temp);
        std::string file = path(std::string(length, 'c'));
        point_config_at(file);

        std::string printed;
        EXPECT_EQ(save("/storage/sda1", printed), 0);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(read_file(file), expected);
        EXPECT_EQ(list_names(temp), Names{std::string(length, 'c')});
        // Twice: the second write replaces the first.
        EXPECT_EQ(save("/storage/sda1", printed), 0);
        EXPECT_EQ(list_names(temp), Names{std::string(length, 'c')});
    }
}

// Every name of a file with several links must keep seeing it: it is
// rewritten in place, not replaced.
TEST_F(SaveConfigTest, FileWithSeveralLinksIsRewrittenInPlace)
{
    write_file(config, "monitor:/old");
    ASSERT_EQ(link(config.c_str(), path("second-name").c_str()), 0);
    struct stat before;
    ASSERT_EQ(stat(config.c_str(), &before), 0);

    std::string printed;
    EXPECT_EQ(save("/storage/sda1", printed), 0);
    EXPECT_EQ(printed, "");
    struct stat after;
    ASSERT_EQ(stat(config.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(read_file(config), expected);
    EXPECT_EQ(read_file(path("second-name")), expected);
    EXPECT_EQ(list_names(temp), (Names{"roomwarden.conf", "second-name"}));
}

// What is not a regular file at the path (a FIFO, a socket, a directory) is
// neither replaced nor written into, nor read: the daemon reports it and
// tries again later. A FIFO must not block the reading either.
TEST_F(SaveConfigTest, NonRegularFileIsNeitherReplacedNorReadNorWritten)
{
    const struct {
        const char* label;
        std::function<void(const std::string&)> make;
        mode_t type;
    } cases[] = {
        {"FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }, S_IFIFO},
        {"socket",
         [](const std::string& at) {
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             struct sockaddr_un address = {};
             address.sun_family = AF_UNIX;
             ASSERT_LT(at.size(), sizeof address.sun_path);
             strcpy(address.sun_path, at.c_str());
             ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
             close(fd);
         },
         S_IFSOCK},
        {"directory", [](const std::string& at) { unit::make_dir(at); }, S_IFDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        unit::remove_tree(config);
        c.make(config);

        std::string printed;
        EXPECT_EQ(save("/storage/sda1", printed), -1);
        EXPECT_EQ(printed, "fopen " + config + " file fail\n");
        struct stat status;
        ASSERT_EQ(lstat(config.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IFMT, c.type);
        EXPECT_EQ(list_names(temp), Names{"roomwarden.conf"});

        EXPECT_EQ(load(printed), -1);
        EXPECT_EQ(printed, "fopen " + config + " file fail\n");
    }
}

TEST_F(SaveConfigTest, MissingDirectoryFailsAndCreatesNothing)
{
    std::string missing = path("missing/roomwarden.conf");
    point_config_at(missing);

    std::string printed;
    EXPECT_EQ(save("/storage/sda1", printed), -1);
    EXPECT_EQ(printed, "fopen " + missing + " file fail\n");
    EXPECT_EQ(list_names(temp), Names{});
}

} // namespace
