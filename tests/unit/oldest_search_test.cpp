/*
 * Runs collect_oldest() on small real directory trees and compares the batch, the printed text,
 * scan_path and what is left on disk with expected values. The table rows share one test that
 * rebuilds the tree for each row; separate tests cover state between searches, the spelling and
 * opening of the monitored directory, and the ordering function alone. Typically build() plants a
 * tree, search() runs and expect_batch() checks the result. A list that already holds a batch goes
 * through drop_candidates() before it is searched into again.
 */
#include "reclaim/oldest_search.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "settings/ignore_list.h"
#include "settings/settings.h"
#include "unit_support.h"

namespace {

using unit::capture_stdout;
using unit::exists;
using Names = std::vector<std::string>;

// Includes the line end, because captured output is compared whole. A table row that joins it to
// other text has to repeat the literal, since only literals concatenate, not a pointer.
constexpr const char* nothing_message =
    "Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n";

// One entry of a test tree below the monitored directory.
struct Node {
    // Relative to the monitored directory. List a directory ahead of its contents, as build()
    // creates nodes in list order.
    const char* path;
    char kind;         // 'f' file, 'd' directory, 'l' symbolic link
    time_t mtime;      // whole seconds
    long nanoseconds = 0;
    const char* link = nullptr; // a link's target
};

class OldestSearchTest : public unit::MonitoredTreeTest {
protected:
    // Creates every node, then sets the times: creating an entry changes its
    // directory's time, so no time may be set before the tree is complete.
    void build(const std::vector<Node>& tree)
    {
        for (const Node& node : tree) {
            std::string full = mon + "/" + node.path;
            // Kinds other than 'd' and 'l' become regular files holding their own relative path.
            // An 'l' node must set link.
            if (node.kind == 'd')
                unit::make_dir(full);
            else if (node.kind == 'l')
                unit::make_symlink(node.link, full);
            else
                unit::write_file(full, node.path);
        }
        // Only the nodes of this call get times. A link needs the time on itself, not on its
        // target: the rows expect l at 1000 to sort ahead of f at 2000.
        for (const Node& node : tree)
            unit::set_mtime(mon + "/" + node.path, node.mtime, node.nanoseconds);
    }

    // Runs one search, checking that it leaves the working directory alone.
    int search(std::string& printed)
    {
        std::string before = unit::current_dir();
        int result = 0;
        // The result comes out through the captured reference, because capture_stdout() returns
        // the text. Earlier content of printed is replaced.
        printed = capture_stdout([&] { result = collect_oldest(list); });
        // EXPECT, not ASSERT: a fatal assertion returns without a value and does not compile in a
        // function returning int.
        EXPECT_EQ(unit::current_dir(), before);
        return result;
    }

    // Takes the bare names in deletion order and the exact directory string they are relative to.
    // Meant for successful searches only.
    void expect_batch(const Names& names, const std::string& dir)
    {
        EXPECT_EQ(unit::candidate_names(list), names);
        EXPECT_EQ(list.entry_count, static_cast<int32_t>(names.size()));
        EXPECT_EQ(list.cursor, 0);
        // Wrapped in a string so that the characters are compared, not the addresses.
        EXPECT_EQ(std::string(scan_path), dir);
    }
};

// One row: a tree, an ignore list and the expected outcome. Rows with result -1 may leave
// scan_below null, because the batch is checked only for result 0.
struct SearchCase {
    const char* label;
    std::vector<Node> tree;
    // Several names are separated by commas, as in "a,b".
    const char* ignore; // nullptr: no list
    int result;
    Names candidates;
    const char* scan_below; // scan_path is the monitored directory plus this
    // The whole output of the search; "" demands silence.
    const char* printed;    // "{dir}" stands for the monitored directory
    Names gone;             // below the monitored directory
    Names kept;
};

// A directory is placed by its own time, not by that of its contents. In the third row d/z at 500
// is the oldest file, yet the batch is a (1000) and b (2000): d stands at 3000 and ends it, which
// also leaves out c at 4000. In the fourth row d is empty, so it is removed and c joins the batch.
const SearchCase search_cases[] = {
    {"files only, oldest first",
     {{"a", 'f', 1000}, {"b", 'f', 2000}, {"c", 'f', 3000}},
     nullptr, 0, {"a", "b", "c"}, "", "", {}, {"a", "b", "c"}},
    {"age decides, not the name",
     {{"a", 'f', 3000}, {"b", 'f', 1000}, {"c", 'f', 2000}},
     nullptr, 0, {"b", "c", "a"}, "", "", {}, {}},
    {"the batch ends at the first directory",
     {{"a", 'f', 1000}, {"b", 'f', 2000}, {"d", 'd', 3000}, {"d/z", 'f', 500}, {"c", 'f', 4000}},
     nullptr, 0, {"a", "b"}, "", "", {}, {"d/z", "c"}},
    {"an empty directory is removed and passed over",
     {{"a", 'f', 1000}, {"b", 'f', 2000}, {"d", 'd', 3000}, {"c", 'f', 4000}},
     nullptr, 0, {"a", "b", "c"}, "", "Delete empty dir d\n", {"d"}, {}},
    {"descends into the oldest directory",
     {{"d", 'd', 1000}, {"d/x", 'f', 100}, {"d/y", 'f', 200}, {"f", 'f', 2000}},
     nullptr, 0, {"x", "y"}, "/d", "", {}, {"f"}},
    {"descends two levels",
     {{"d", 'd', 1000}, {"d/e", 'd', 1500}, {"d/e/x", 'f', 100}, {"d/y", 'f', 2000}, {"f", 'f', 3000}},
     nullptr, 0, {"x"}, "/d/e", "", {}, {}},
    {"inside a directory the batch ends at its first subdirectory",
     {{"d", 'd', 1000}, {"d/x", 'f', 100}, {"d/s", 'd', 200}, {"d/s/q", 'f', 50}, {"d/y", 'f', 300}},
     nullptr, 0, {"x"}, "/d", "", {}, {"d/s/q", "d/y"}},
    {"directory holding only an ignored file is skipped",
     {{"d", 'd', 1000}, {"d/keep", 'f', 100}, {"f", 'f', 2000}, {"g", 'f', 3000}},
     "keep", 0, {"f", "g"}, "", "skip dir {dir}/d\n", {}, {"d/keep"}},
    {"after a skip the next directory is entered",
     {{"d", 'd', 1000}, {"d/keep", 'f', 100}, {"e", 'd', 2000}, {"e/x", 'f', 100}, {"f", 'f', 3000}},
     "keep", 0, {"x"}, "/e", "skip dir {dir}/d\n", {}, {"d/keep"}},
    {"directory holding only an empty directory, with a file beside",
     {{"d", 'd', 1000}, {"d/e", 'd', 100}, {"f", 'f', 2000}},
     nullptr, 0, {"f"}, "", "Delete empty dir e\nskip dir {dir}/d\n", {"d/e"}, {"d"}},
    {"directory holding only an empty directory, nothing beside",
     {{"d", 'd', 1000}, {"d/e", 'd', 100}},
     nullptr, -1, {}, nullptr,
     "Delete empty dir e\n"
     "skip dir {dir}/d\n"
     "Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n",
     {"d/e"}, {"d"}},
    {"ignored names are passed over",
     {{"a", 'f', 1000}, {"b", 'f', 2000}, {"c", 'f', 3000}},
     "a", 0, {"b", "c"}, "", "", {}, {"a"}},
    {"an ignored directory is not entered",
     {{"event", 'd', 1000}, {"event/x", 'f', 100}, {"f", 'f', 2000}},
     "event", 0, {"f"}, "", "", {}, {"event/x"}},
    {"only ignored files",
     {{"a", 'f', 1000}, {"b", 'f', 2000}},
     "a,b", -1, {}, nullptr, nothing_message, {}, {"a", "b"}},
    {"empty monitored directory", {}, nullptr, -1, {}, nullptr, nothing_message, {}, {}},
    // Whole seconds only: b is older by its nanoseconds, yet a comes first.
    {"equal seconds order by name",
     {{"b", 'f', 1000, 100}, {"a", 'f', 1000, 900000000}, {"c", 'f', 999, 999999999}},
     nullptr, 0, {"c", "a", "b"}, "", "", {}, {}},
    {"name order is byte order",
     {{"\xc3\xa9", 'f', 1000}, {"a", 'f', 1000}, {"_", 'f', 1000}, {"Z", 'f', 1000}, {"B", 'f', 1000}},
     nullptr, 0, {"B", "Z", "_", "a", "\xc3\xa9"}, "", "", {}, {}},
    {"a link to a directory is a candidate, never entered",
     {{"l", 'l', 1000, 0, "../outside"}, {"f", 'f', 2000}},
     nullptr, 0, {"l", "f"}, "", "", {}, {"l"}},
    {"a link to a directory inside the tree neither",
     {{"d", 'd', 3000}, {"d/x", 'f', 100}, {"l", 'l', 1000, 0, "d"}, {"f", 'f', 2000}},
     nullptr, 0, {"l", "f"}, "", "", {}, {}},
};

TEST_F(OldestSearchTest, SearchTable)
{
    for (const SearchCase& c : search_cases) {
        SCOPED_TRACE(c.label);
        // Rows reuse names such as a and d, so leftovers of the previous row would change the
        // order.
        unit::remove_tree(mon);
        unit::make_dir(mon);
        // Otherwise "keep" or "a" from an earlier row would still hide entries in this one.
        release_ignore_list();
        if (c.ignore) {
            // A failure here ends the whole test, later rows included.
            ASSERT_EQ(add_ignore_iterm(c.ignore), 0);
        }
        build(c.tree);
        drop_candidates(list);

        std::string printed;
        EXPECT_EQ(search(printed), c.result);
        // Replaces "{dir}" with the real path, which the static table cannot know.
        EXPECT_EQ(printed, unit::expand(c.printed, mon));
        // Tests the expected result, not the actual one: adding a null scan_below to a string
        // would be undefined behaviour.
        if (c.result == 0)
            expect_batch(c.candidates, mon + c.scan_below);
        for (const std::string& name : c.gone) {
            EXPECT_FALSE(exists(mon + "/" + name)) << name;
        }
        for (const std::string& name : c.kept) {
            EXPECT_TRUE(exists(mon + "/" + name)) << name;
        }
        // One row links to ../outside, so following the link would lead the search out of the
        // monitored tree.
        EXPECT_EQ(unit::read_file(path("outside/x")), "outside");
    }
}

// The skipped directory emptied during the first search is removed by the
// next one, which lists it afresh.
TEST_F(OldestSearchTest, SecondSearchRemovesTheDirectoryEmptiedByTheFirst)
{
    // The first search removes e and then skips d, although d is empty by then.
    build({{"d", 'd', 1000}, {"d/e", 'd', 100}});

    std::string printed;
    EXPECT_EQ(search(printed), -1);
    EXPECT_EQ(printed, "Delete empty dir e\nskip dir " + mon + "/d\n" + nothing_message);
    EXPECT_TRUE(exists(mon + "/d"));

    EXPECT_EQ(search(printed), -1);
    // The explicit std::string is needed because two character pointers cannot be added.
    EXPECT_EQ(printed, std::string("Delete empty dir d\n") + nothing_message);
    EXPECT_FALSE(exists(mon + "/d"));
}

// A skip holds for one search only: once the directory gets a file, the
// next search enters it.
TEST_F(OldestSearchTest, SkipIsForgottenAfterTheSearch)
{
    ASSERT_EQ(add_ignore_iterm("keep"), 0);
    build({{"d", 'd', 1000}, {"d/keep", 'f', 100}, {"f", 'f', 2000}});

    std::string printed;
    ASSERT_EQ(search(printed), 0);
    expect_batch({"f"}, mon);

    unit::write_file(mon + "/d/new", "n");
    unit::set_mtime(mon + "/d/new", 200);
    // Creating new moved d's time to the present. Without setting it back, d would sort after f
    // (2000) and the batch would be f again.
    unit::set_mtime(mon + "/d", 1000);
    drop_candidates(list);
    ASSERT_EQ(search(printed), 0);
    // No "skip dir" line this time, which shows that the earlier skip left no trace.
    EXPECT_EQ(printed, "");
    expect_batch({"new"}, mon + "/d");
}

TEST_F(OldestSearchTest, MissingMonitoredDirectory)
{
    std::string missing = path("no-such-dir");
    use_monitor_dir(missing);

    std::string printed;
    EXPECT_EQ(search(printed), -1);
    // A missing directory has its own message, and nothing_message does not follow it.
    EXPECT_EQ(printed, missing + " does not exist\n");
    EXPECT_EQ(list.entry_count, 0);
}

TEST_F(OldestSearchTest, TrailingSlashStaysInScanPath)
{
    use_monitor_dir(mon + "/");
    build({{"a", 'f', 1000}});

    std::string printed;
    ASSERT_EQ(search(printed), 0);
    expect_batch({"a"}, mon + "/");

    // Adds to the existing tree: d at 500 is now older than a at 1000, so it is entered first.
    build({{"d", 'd', 500}, {"d/x", 'f', 100}});
    drop_candidates(list);
    ASSERT_EQ(search(printed), 0);
    // The root keeps its slash and the join adds another, hence two before d.
    expect_batch({"x"}, mon + "//d");
}

// A "./" directory is made absolute from the working directory, which the
// search never changes.
TEST_F(OldestSearchTest, RelativeMonitoredDirectoryBecomesAbsolute)
{
    ASSERT_EQ(chdir(temp.c_str()), 0); // TearDown changes back
    unit::make_dir(path("rec"));
    unit::write_file(path("rec/a"), "a");
    unit::set_mtime(path("rec/a"), 1000);
    use_monitor_dir("./rec");
    // Read back rather than taken from temp, as the two may be spelled differently when a link
    // lies on the way.
    std::string cwd = unit::current_dir();

    std::string printed;
    EXPECT_EQ(search(printed), 0);
    // The leading "./" is gone from the absolute form.
    expect_batch({"a"}, cwd + "/rec");

    unit::make_dir(path("rec/d"));
    unit::write_file(path("rec/d/x"), "x");
    // Set after x is written, since that write changes d's time; at 500 d precedes a at 1000.
    unit::set_mtime(path("rec/d"), 500);
    drop_candidates(list);
    EXPECT_EQ(search(printed), 0);
    expect_batch({"x"}, cwd + "/rec/d");
    EXPECT_EQ(unit::current_dir(), cwd);
}

// The monitored directory is reached one name at a time, links and ".."
// followed as open() follows them: the same directory, or the same error.
// (Every link here stays on the scratch directory's own file system, where
// any link may lead.)
TEST_F(OldestSearchTest, MonitoredDirectoryIsReachedAsOpenReachesIt)
{
    unit::make_dir(path("rec"));
    unit::make_dir(path("rec/sub"));
    unit::write_file(path("file"), "f");
    unit::make_symlink("rec", path("to_rec"));
    unit::make_symlink(path("rec"), path("to_rec_absolute"));
    unit::make_symlink("to_rec/sub", path("through_a_link"));
    // With this link "to_sub/.." means rec, the parent of the target. Cancelling the two names as
    // text would give the scratch directory instead.
    unit::make_symlink("rec/sub", path("to_sub"));
    // Points to itself, so opening it fails instead of resolving.
    unit::make_symlink("loop", path("loop"));
    unit::make_symlink("missing", path("dangling"));
    unit::make_symlink("file", path("to_file"));
    ASSERT_EQ(chdir(temp.c_str()), 0); // TearDown changes back
    const std::string cases[] = {
        path("rec"), path("rec/"), path("rec//sub/.."), path("to_rec"), path("to_rec/"), path("to_rec_absolute/sub"),
        path("through_a_link"), path("to_sub/.."), path("to_sub/../sub"), "rec", "to_sub/..", ".", path("loop"),
        path("dangling"), path("missing"), path("file"), path("file/x"), path("to_file"),
    };
    for (const std::string& dir : cases) {
        SCOPED_TRACE(dir);
        int expected = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Saved at once, because later calls may overwrite errno. It has meaning only when open()
        // failed.
        int expected_error = errno;
        use_monitor_dir(dir);
        SearchRoot root;
        int result = open_search_root(root);
        int error = errno;
        if (expected < 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, expected_error) << strerror(error);
            continue;
        }
        struct stat want;
        ASSERT_EQ(fstat(expected, &want), 0);
        // Closed ahead of the assertion below, which may leave the test and would leak the
        // descriptor.
        close(expected);
        ASSERT_EQ(result, 0) << strerror(error);
        // Device and inode together identify a directory, so different spellings of one directory
        // compare equal.
        EXPECT_EQ(root.status.dev, want.st_dev);
        EXPECT_EQ(root.status.ino, want.st_ino);
    }
}

TEST_F(OldestSearchTest, DropCandidatesEmptiesTheList)
{
    build({{"a", 'f', 1000}, {"b", 'f', 2000}});
    std::string printed;
    ASSERT_EQ(search(printed), 0);
    // A search leaves the cursor at 0, so without this step the last check could not show a reset.
    list.cursor = 1;

    drop_candidates(list);

    EXPECT_TRUE(list.batch.items.empty());
    EXPECT_EQ(list.entry_count, 0);
    EXPECT_EQ(list.cursor, 0);
}

TEST(KeyBeforeTest, OlderFirstThenNameInByteOrder)
{
    // Time decides first: "b" at 1 precedes "a" at 2. Equal times fall back to unsigned bytes:
    // 0xc3 is 195 and sorts after "z" (122), whereas as a signed char it would be -61 and sort
    // first. Equal keys give false both ways, as a strict ordering for sorting requires.
    const struct {
        int64_t mtime_a;
        const char* a;
        int64_t mtime_b;
        const char* b;
        bool a_first;
    } cases[] = {
        {1, "b", 2, "a", true},
        {2, "a", 1, "b", false},
        {5, "a", 5, "b", true},
        {5, "b", 5, "a", false},
        {5, "a", 5, "a", false}, // equal: neither is first
        {5, "Z", 5, "a", true},
        {5, "a", 5, "ab", true},
        {5, "z", 5, "\xc3\xa9", true}, // bytes above 0x7f sort last
        {5, "\xc3\xa9", 5, "z", false},
        {-1, "\xff", 0, "a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(key_before(c.mtime_a, c.a, c.mtime_b, c.b), c.a_first)
            << c.a << "@" << c.mtime_a << " vs " << c.b << "@" << c.mtime_b;
}

} // namespace
