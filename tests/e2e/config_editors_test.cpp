// The configuration file as administrators and their tools change it: real
// editors and commands, each with its own way of saving (in place, by
// renaming a new file over the old one, by renaming the old one to a backup
// first, by deleting and writing anew), and a symbolic link at the path.
// After each change the daemon must read the final text, keep running and
// keep watching, so that the next edit is read too.
//
// Each change is made right after a summary the daemon printed, so it is
// complete long before the next poll (3 seconds later). Passes that must not
// reload are counted with the directory missing: every such pass prints
// "disappears" right after its poll.

#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

constexpr double deadline = 15;

std::string summary(const std::string& dir, int reserve)
{
    return "Monitoring directory: " + dir + "\nReserved space:       " + std::to_string(reserve) + " MB\n";
}

std::string reserve_line(int reserve)
{
    return "Reserved space:       " + std::to_string(reserve) + " MB\n";
}

std::string disappears(const std::string& dir)
{
    return "Directory " + dir + " disappears!\n";
}

// The reserves of the summaries in `out`, in order, a repeat of the one
// before left out.
std::vector<int> reserves_shown(const std::string& out)
{
    const std::string key = "Reserved space: ";
    std::vector<int> shown;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        int reserve = atoi(out.c_str() + at + key.size());
        if (shown.empty() || shown.back() != reserve)
            shown.push_back(reserve);
    }
    return shown;
}

// Appends in place, as `echo >>` does.
void append_text(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ssize_t wrote = write(fd, text.data(), text.size());
    int cause = errno;
    close(fd);
    ASSERT_EQ(wrote, static_cast<ssize_t>(text.size())) << "append to " << path << ": " << strerror(cause);
}

// A private /etc without a configuration, the configuration on a tmpfs of
// its own and the card on another, so that a file moved from the card to the
// configuration's place crosses file systems.
class EditorTest : public E2eTest {
protected:
    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(overlay_etc());
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(path("conf"), 1 * MB));
        ASSERT_NO_FATAL_FAILURE(mount_tmpfs(card(), 8 * MB));
    }

    std::string conf() const { return path("conf/roomwarden.conf"); }
    std::string conf_dir() const { return path("conf"); }
    std::string card() const { return path("card"); }

    std::vector<std::string> args(const std::string& dir, int reserve) const
    {
        return { "-m", dir, "-r", std::to_string(reserve), "-c", conf() };
    }
};

// ---- Saves by real tools -------------------------------------------------

// What a save has to work with: the configuration's path, the text the file
// must hold afterwards, and a scratch place on another file system.
struct Save {
    std::string conf;
    std::string text;
    std::string elsewhere;
};

struct EditorRow {
    const char* name;
    const char* tool; // "" for the shell's own redirections
    const char* package;
    bool whole; // the path names the old or the new text, whole, at every moment
    std::function<void(const std::string& tool, const Save& save)> edit;
};

void PrintTo(const EditorRow& row, std::ostream* out)
{
    *out << row.name;
}

// The edit every tool that edits makes: the reserve line 1 becomes 2.
const char* const reserve_edit = "s/^reserve:1$/reserve:2/";

// vim in ex mode, with every setting that decides how it saves given: the
// backup goes beside the file and is deleted once the write succeeded.
void vim_save(const std::string& vim, const Save& save, const char* backupcopy)
{
    ASSERT_TRUE(run({ vim, "-u", "NONE", "-i", "NONE", "-N", "-n", "-es", "-c",
        std::string("set backupskip= backupdir=. writebackup nobackup backupcopy=") + backupcopy, "-c",
        std::string("%") + reserve_edit, "-c", "wq", save.conf }));
}

const EditorRow editor_rows[] = {
    // Renames the file to its backup, writes a new one, deletes the backup.
    { "vim_renaming", "vim.basic", "vim", false,
        [](const std::string& vim, const Save& save) { vim_save(vim, save, "no"); } },
    // Copies the file to its backup and overwrites the file itself.
    { "vim_in_place", "vim.basic", "vim", false,
        [](const std::string& vim, const Save& save) { vim_save(vim, save, "yes"); } },
    // A temporary file beside it, renamed over it.
    { "sed_in_place", "sed", "sed", true,
        [](const std::string& sed, const Save& save) {
            ASSERT_TRUE(run({ sed, "-i", reserve_edit, save.conf }));
        } },
    // Truncates the file and writes into it.
    { "cp_over", "cp", "coreutils", false,
        [](const std::string& cp, const Save& save) {
            ASSERT_NO_FATAL_FAILURE(write_text(save.elsewhere, save.text));
            ASSERT_TRUE(run({ cp, save.elsewhere, save.conf }));
        } },
    // From another file system: the old file is deleted and a new one created.
    { "mv_from_another_file_system", "mv", "coreutils", false,
        [](const std::string& mv, const Save& save) {
            ASSERT_NO_FATAL_FAILURE(write_text(save.elsewhere, save.text));
            ASSERT_TRUE(run({ mv, "-f", save.elsewhere, save.conf }));
        } },
    // As a configuration tool does: a new file renamed into place.
    { "mv_from_beside", "mv", "coreutils", true,
        [](const std::string& mv, const Save& save) {
            const std::string beside = save.conf + ".tmp";
            ASSERT_NO_FATAL_FAILURE(write_text(beside, save.text));
            ASSERT_TRUE(run({ mv, "-f", beside, save.conf }));
        } },
    { "deleted_and_written_anew", "", "", false,
        [](const std::string&, const Save& save) {
            ASSERT_EQ(unlink(save.conf.c_str()), 0) << strerror(errno);
            ASSERT_NO_FATAL_FAILURE(write_text(save.conf, save.text));
        } },
};

class EditorSave : public EditorTest, public testing::WithParamInterface<EditorRow> { };

// One save changes the reserve from 1 to 2: the next poll reloads once and
// shows 2, nothing in between; an append made afterwards is reloaded too, so
// the daemon still watches what the path names. A save that leaves the file
// missing or short for a moment may be met by a poll half done (on a slow
// machine, the poll right after start-up): the file is then read again once
// whole, so only the settings shown, in their order, are counted.
TEST_P(EditorSave, SaveIsReloadedOnceAndTheFileStaysWatched)
{
    const EditorRow& row = GetParam();
    std::string tool;
    if (row.tool[0] != '\0') {
        tool = find_tool(row.tool);
        if (tool.empty())
            GTEST_SKIP() << row.tool << " is not installed: apt-get install " << row.package;
    }
    Daemon daemon(args(card(), 1));
    ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));

    const std::string text = "monitor:" + card() + "\nreserve:2";
    E2E_REQUIRE(row.edit(tool, Save { conf(), text, card() + "/new.conf" }));
    ASSERT_EQ(read_text(conf()).substr(0, text.size()), text);
    ASSERT_TRUE(daemon.wait_for(reload_notice + summary(card(), 2), deadline));

    E2E_REQUIRE(append_text(conf(), "\nreserve:3\n"));
    ASSERT_TRUE(daemon.wait_for(reload_notice + summary(card(), 3), deadline));
    if (row.whole) {
        EXPECT_EQ(daemon.count(reload_notice), 2u);
        EXPECT_EQ(daemon.count("Reserved space: "), 3u);
    }
    EXPECT_EQ(reserves_shown(daemon.out()), (std::vector<int> { 1, 2, 3 })) << daemon.out();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Editors, EditorSave, testing::ValuesIn(editor_rows), case_name<EditorRow>);

// ---- A file renamed away ---------------------------------------------------

struct MovedRow {
    const char* name;
    std::function<void(const std::string& moved)> act;
};

void PrintTo(const MovedRow& row, std::ostream* out)
{
    *out << row.name;
}

const MovedRow moved_rows[] = {
    { "chmod",
        [](const std::string& moved) { ASSERT_EQ(chmod(moved.c_str(), 0600), 0) << strerror(errno); } },
    { "touch", [](const std::string& moved) { set_mtime(moved, ago(60)); } },
    // A backup made with hard links (cp -al, rsnapshot).
    { "second_name",
        [](const std::string& moved) {
            ASSERT_EQ(link(moved.c_str(), (moved + ".snapshot").c_str()), 0) << strerror(errno);
        } },
};

class MovedAway : public EditorTest, public testing::WithParamInterface<MovedRow> { };

// The configuration is renamed away (mv roomwarden.conf roomwarden.conf.orig)
// and nothing is put in its place. The watch goes with the file; the daemon
// keeps running on the settings it has. Later, the moved file's mode, times
// or names change: that is no edit, and no reason to end. The passes after
// it reload nothing and the daemon runs on.
TEST_P(MovedAway, AttributesOfTheMovedFileChangingNeitherReloadNorEnd)
{
    const std::string dir = card() + "/data";
    E2E_REQUIRE(make_dir(dir));
    Daemon daemon(args(dir, 1));
    ASSERT_TRUE(daemon.wait_for(summary(dir, 1), deadline));
    ASSERT_EQ(rmdir(dir.c_str()), 0) << strerror(errno);
    ASSERT_TRUE(daemon.wait_for(disappears(dir), deadline));

    const std::string moved = conf() + ".orig";
    ASSERT_EQ(rename(conf().c_str(), moved.c_str()), 0) << strerror(errno);
    size_t passes = daemon.count(disappears(dir));
    ASSERT_TRUE(daemon.wait_for_count(disappears(dir), passes + 1, deadline));

    passes = daemon.count(disappears(dir));
    E2E_REQUIRE(GetParam().act(moved));
    EXPECT_TRUE(daemon.wait_for_count(disappears(dir), passes + 2, deadline));
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(daemon.count("Inotify_add_watch error"), 0u);
    EXPECT_EQ(daemon.count(reload_notice), 0u);
}

INSTANTIATE_TEST_SUITE_P(Editors, MovedAway, testing::ValuesIn(moved_rows), case_name<MovedRow>);

// vim with 'backup' set (as many vimrc files have it), like other editors
// that keep a backup, renames the file to its backup and writes a new one:
// the watch goes with the backup. SIGHUP makes the daemon read the new file;
// from then on an edit of it must take effect by itself.
TEST_F(EditorTest, SaveKeepingABackupIsReadAfterSighupAndWatchedFromThen)
{
    E2E_FIND_TOOL(vim, "vim.basic", "vim");
    Daemon daemon(args(card(), 1));
    ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));

    ASSERT_TRUE(run({ vim, "-u", "NONE", "-i", "NONE", "-N", "-n", "-es", "-c",
        "set backupskip= backup backupdir=. backupcopy=no", "-c", std::string("%") + reserve_edit, "-c", "wq",
        conf() }));
    ASSERT_TRUE(exists(conf() + "~"));
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for(reload_notice + summary(card(), 2), deadline));

    E2E_REQUIRE(append_text(conf(), "\nreserve:3"));
    EXPECT_TRUE(daemon.wait_for(reload_notice + summary(card(), 3), deadline));
    EXPECT_TRUE(daemon.running());
}

// ---- A symbolic link at the path --------------------------------------------

// /etc/roomwarden.conf as a link to a file kept elsewhere, the layout the
// README suggests for a read-only /etc: the daemon writes through the link.
class LinkedConfig : public EditorTest {
protected:
    std::string target() const { return path("conf/kept/roomwarden.conf"); }
    std::string other() const { return path("conf/kept/other.conf"); }

    void SetUp() override
    {
        EditorTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(make_dir(path("conf/kept")));
        ASSERT_EQ(symlink(target().c_str(), conf().c_str()), 0) << strerror(errno);
    }

    // Points the link at another file, as `ln -sf` does: a new link renamed
    // over the old one.
    void swap_link(const std::string& to)
    {
        const std::string next = conf() + ".next";
        ASSERT_EQ(symlink(to.c_str(), next.c_str()), 0) << strerror(errno);
        ASSERT_EQ(rename(next.c_str(), conf().c_str()), 0) << strerror(errno);
    }
};

// After a change that the watch may not see (the link pointed at another
// file), SIGHUP makes the daemon read the file again, as the administrator
// is told to do. From then on an edit of the file the path names now must
// take effect by itself, as every edit of the configuration does.
TEST_F(LinkedConfig, AfterSighupEditsOfTheFileThePathNamesNowAreReloaded)
{
    Daemon daemon(args(card(), 1));
    ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));
    ASSERT_EQ(read_text(target()), "monitor:" + card() + "\nreserve:1");

    E2E_REQUIRE(write_text(other(), "monitor:" + card() + "\nreserve:2"));
    E2E_REQUIRE(swap_link(other()));
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for(reload_notice + summary(card(), 2), deadline));

    E2E_REQUIRE(append_text(other(), "\nreserve:3"));
    EXPECT_TRUE(daemon.wait_for(reload_notice + summary(card(), 3), deadline));
    EXPECT_TRUE(daemon.running());
}

// `sed -i` on the link's path, without --follow-symlinks, puts a regular
// file where the link was; `ln -sf` points the link at another file. Either
// way the path names another file from then on, with the new text.
class LinkReplaced : public LinkedConfig, public testing::WithParamInterface<std::string> { };

TEST_P(LinkReplaced, PathNamingAnotherFileIsReloadedAndWatched)
{
    E2E_FIND_TOOL(sed, "sed", "sed");
    E2E_FIND_TOOL(ln, "ln", "coreutils");
    Daemon daemon(args(card(), 1));
    ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));

    if (GetParam() == "sed_in_place_on_the_link") {
        ASSERT_TRUE(run({ sed, "-i", "s/^reserve:1$/reserve:2/", conf() }));
        struct stat status;
        ASSERT_EQ(lstat(conf().c_str(), &status), 0);
        ASSERT_TRUE(S_ISREG(status.st_mode)) << "sed left a link";
    } else {
        E2E_REQUIRE(write_text(other(), "monitor:" + card() + "\nreserve:2"));
        ASSERT_TRUE(run({ ln, "-sf", other(), conf() }));
    }
    ASSERT_EQ(read_text(conf()), "monitor:" + card() + "\nreserve:2");
    EXPECT_TRUE(daemon.wait_for(reload_notice + summary(card(), 2), deadline));

    E2E_REQUIRE(append_text(conf(), "\nreserve:3"));
    EXPECT_TRUE(daemon.wait_for(reserve_line(3), deadline));
    EXPECT_TRUE(daemon.running());
}

INSTANTIATE_TEST_SUITE_P(Editors, LinkReplaced,
    testing::Values(std::string("sed_in_place_on_the_link"), std::string("ln_sf_to_another_file")),
    [](const testing::TestParamInfo<std::string>& row) { return row.param; });

} // namespace
