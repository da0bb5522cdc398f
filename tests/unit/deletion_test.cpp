#include "reclaim/deletion.h"

#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "reclaim/oldest_search.h"
#include "settings/settings.h"
#include "unit_support.h"

namespace {

using unit::exists;

const char* removal_name(Removal removal)
{
    switch (removal) {
    case Removal::removed:
        return "removed";
    case Removal::vanished:
        return "vanished";
    case Removal::path_changed:
        return "path_changed";
    case Removal::failed:
        return "failed";
    }
    return "?";
}

class DeletionTest : public unit::MonitoredTreeTest {
protected:
    // Files in order of age, oldest first; a name with '/' creates its
    // directories, each older than anything else.
    void build(const std::vector<std::string>& files)
    {
        time_t mtime = 1000;
        for (const std::string& file : files) {
            for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
                if (!exists(mon + "/" + file.substr(0, slash)))
                    unit::make_dir(mon + "/" + file.substr(0, slash));
            unit::write_file(mon + "/" + file, file);
            unit::set_mtime(mon + "/" + file, mtime += 10);
        }
        for (const std::string& file : files)
            for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
                unit::set_mtime(mon + "/" + file.substr(0, slash), 1);
    }

    // Runs the search the removal needs; the batch must be non-empty.
    void search()
    {
        drop_candidates(list);
        int result = 0;
        std::string printed = unit::capture_stdout([&] { result = collect_oldest(list); });
        ASSERT_EQ(result, 0) << printed;
    }
};

TEST_F(DeletionTest, RemovesEveryCandidateOfTheBatch)
{
    const struct {
        const char* label;
        std::vector<std::string> files;
        std::string scan_below;
    } cases[] = {
        {"in the monitored directory", {"a", "b"}, ""},
        {"one level down", {"d/x", "d/y"}, "/d"},
        {"two levels down", {"d/e/x", "d/e/y"}, "/d/e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        unit::remove_tree(mon);
        unit::make_dir(mon);
        build(c.files);
        search();
        ASSERT_EQ(std::string(scan_path), mon + c.scan_below);
        ASSERT_EQ(list.entry_count, 2);

        EXPECT_STREQ(removal_name(remove_candidate(list.entries[0].c_str())), "removed");
        EXPECT_FALSE(exists(mon + "/" + c.files[0]));
        EXPECT_TRUE(exists(mon + "/" + c.files[1]));
        EXPECT_STREQ(removal_name(remove_candidate(list.entries[1].c_str())), "removed");
        EXPECT_FALSE(exists(mon + "/" + c.files[1]));
    }
}

// What happens to the tree between the search and the removal.
struct ChangeCase {
    const char* label;
    std::vector<std::string> files;
    std::function<void(const std::string& mon, const std::string& outside)> change;
    const char* expected;
};

const ChangeCase change_cases[] = {
    {"candidate already gone", {"a", "b"},
     [](const std::string& mon, const std::string&) { unlink((mon + "/a").c_str()); }, "vanished"},
    {"nested candidate already gone", {"d/x", "d/y"},
     [](const std::string& mon, const std::string&) { unlink((mon + "/d/x").c_str()); }, "vanished"},
    {"its directory removed", {"d/x", "d/y"},
     [](const std::string& mon, const std::string&) { unit::remove_tree(mon + "/d"); }, "vanished"},
    {"a directory above it removed", {"d/e/x", "d/e/y"},
     [](const std::string& mon, const std::string&) { unit::remove_tree(mon + "/d"); }, "vanished"},
    {"its directory replaced by a link to outside", {"d/x", "d/y"},
     [](const std::string& mon, const std::string& outside) {
         unit::remove_tree(mon + "/d");
         unit::write_file(outside + "/x", "precious");
         unit::make_symlink(outside, mon + "/d");
     },
     "path_changed"},
    {"a directory above it replaced by a link to outside", {"d/e/x", "d/e/y"},
     [](const std::string& mon, const std::string& outside) {
         unit::remove_tree(mon + "/d");
         unit::make_dir(outside + "/e");
         unit::write_file(outside + "/e/x", "precious");
         unit::make_symlink(outside, mon + "/d");
     },
     "path_changed"},
    {"its directory replaced by a link within the tree", {"d/x", "d/y"},
     [](const std::string& mon, const std::string&) {
         unit::remove_tree(mon + "/d");
         unit::make_dir(mon + "/real");
         unit::write_file(mon + "/real/x", "precious");
         unit::make_symlink("real", mon + "/d");
     },
     "path_changed"},
};

TEST_F(DeletionTest, TreeChangedSinceTheSearch)
{
    for (const ChangeCase& c : change_cases) {
        SCOPED_TRACE(c.label);
        unit::remove_tree(mon);
        unit::remove_tree(path("outside"));
        unit::make_dir(mon);
        unit::make_dir(path("outside"));
        build(c.files);
        search();
        ASSERT_FALSE(HasFatalFailure());
        std::string first = list.entries[0];

        c.change(mon, path("outside"));
        EXPECT_STREQ(removal_name(remove_candidate(first.c_str())), c.expected);

        // Whatever the link leads to is left as it was.
        for (const char* kept : {"outside/x", "outside/e/x", "mon/real/x"})
            if (exists(path(kept))) {
                EXPECT_EQ(unit::read_file(path(kept)), "precious") << kept;
            }
    }
}

// The monitored directory itself may be a link set up by the
// administrator; only the path below it must be free of links.
TEST_F(DeletionTest, MonitoredDirectoryReachedThroughALink)
{
    build({"d/x", "d/y"});
    unit::make_symlink(mon, path("card"));
    use_monitor_dir(path("card"));
    search();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(std::string(scan_path), path("card/d"));

    EXPECT_STREQ(removal_name(remove_candidate("x")), "removed");
    EXPECT_FALSE(exists(mon + "/d/x"));
    EXPECT_TRUE(exists(mon + "/d/y"));
}

TEST_F(DeletionTest, TrailingSlashOrRelativeMonitoredDirectory)
{
    ASSERT_EQ(chdir(temp.c_str()), 0); // TearDown changes back
    for (const char* dir : {"{dir}/mon/", "./mon"}) {
        SCOPED_TRACE(dir);
        unit::remove_tree(mon);
        unit::make_dir(mon);
        build({"d/x", "d/y"});
        use_monitor_dir(unit::expand(dir, temp));
        search();
        if (HasFatalFailure())
            break;

        EXPECT_STREQ(removal_name(remove_candidate("x")), "removed");
        EXPECT_FALSE(exists(mon + "/d/x"));
        EXPECT_TRUE(exists(mon + "/d/y"));
    }
}

// A link among the candidates goes itself; what it points at stays.
TEST_F(DeletionTest, LinkCandidateIsRemovedNotItsTarget)
{
    unit::write_file(path("outside/x"), "precious");
    unit::make_symlink(path("outside"), mon + "/l");
    unit::set_mtime(mon + "/l", 500);
    build({"a"});
    search();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(list.entries, (std::vector<std::string>{"l", "a"}));

    EXPECT_STREQ(removal_name(remove_candidate("l")), "removed");
    EXPECT_FALSE(exists(mon + "/l"));
    EXPECT_EQ(unit::read_file(path("outside/x")), "precious");
}

} // namespace
