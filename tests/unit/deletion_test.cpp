#include "reclaim/deletion.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/openat2.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "reclaim/oldest_search.h"
#include "settings/settings.h"
#include "unit_support.h"
#include "../common/openat2_filter.h"

namespace {

using unit::exists;

// Makes openat2 fail with `error` for this process from now on. Returns 0,
// or -1 when no filter could be installed.
int refuse_openat2(int error)
{
    return testing_support::Openat2Filter(error).install() == 0 ? 0 : -1;
}

// The error openat2 gives here: 0 when it works.
int openat2_error()
{
    struct open_how how = {};
    how.flags = O_PATH | O_CLOEXEC;
    long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return 0;
    }
    return errno;
}

// In a death test's child, where the failures are not reported otherwise:
// prints them on standard error (which the parent shows) and returns the
// exit status, 1 when there was any.
int report_failures()
{
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed())
            fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
    }
    return testing::Test::HasFailure() ? 1 : 0;
}

// What the cycle does with a pending candidate in a new pass: the
// directory resolved afresh below the monitored one, checked to be the
// batch's own, then the removal.
std::string remove_pending(const CandidateList& list, const char* name)
{
    SearchRoot root;
    if (open_search_root(root) != 0)
        return "no root";
    UniqueFd dir;
    switch (open_beneath(root.fd.fd, root.status, scan_path + scan_root_length, dir)) {
    case Resolved::gone:
        return "dropped";
    case Resolved::path_changed:
        return "path_changed";
    case Resolved::failed:
        return std::string("failed: ") + strerror(errno);
    case Resolved::found:
        break;
    }
    EntryStatus status;
    if (status_at(dir.fd, "", status) != 0)
        return "dropped";
    DirId now = dir_id_of(status);
    now.mount_id = root.status.mount_id;
    if (!same_dir(list.dir, now))
        return "dropped";
    int error = 0;
    switch (remove_entry(dir.fd, name, error)) {
    case Removal::removed:
        return "removed";
    case Removal::vanished:
        return "vanished";
    case Removal::failed:
        return std::string("failed: ") + strerror(error);
    }
    return "?";
}

// How openat2 is made unavailable: 0 not at all, else the error it gives.
class DeletionTest : public unit::MonitoredTreeTest, public testing::WithParamInterface<int> {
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
        forget_search_cache();
        int result = 0;
        std::string printed = unit::capture_stdout([&] { result = collect_oldest(list); });
        ASSERT_EQ(result, 0) << printed;
    }

    // Runs `body` as the parameter says: as it is, or in a child process
    // whose openat2 fails, so that the walking resolution does the work.
    void run(const std::function<void()>& body)
    {
        forget_openat2_unavailable();
        if (GetParam() == 0) {
            body();
            return;
        }
        EXPECT_EXIT(
            {
                // Where no filter can be had (under an emulator), openat2
                // must be missing already, or nothing would be tested.
                if (refuse_openat2(GetParam()) != 0 && openat2_error() != ENOSYS)
                    _exit(3);
                if (int seen = openat2_error(); seen != GetParam() && seen != ENOSYS)
                    _exit(4);
                body();
                _exit(report_failures());
            },
            testing::ExitedWithCode(0), "");
    }
};

TEST_P(DeletionTest, RemovesEveryCandidateOfTheBatch)
{
    run([&] {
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
            ASSERT_EQ(unit::candidate_names(list).size(), 2u);

            std::vector<std::string> names = unit::candidate_names(list);
            EXPECT_EQ(remove_pending(list, names[0].c_str()), "removed");
            EXPECT_FALSE(exists(mon + "/" + c.files[0]));
            EXPECT_TRUE(exists(mon + "/" + c.files[1]));
            EXPECT_EQ(remove_pending(list, names[1].c_str()), "removed");
            EXPECT_FALSE(exists(mon + "/" + c.files[1]));
        }
    });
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
     [](const std::string& mon, const std::string&) { unit::remove_tree(mon + "/d"); }, "dropped"},
    {"a directory above it removed", {"d/e/x", "d/e/y"},
     [](const std::string& mon, const std::string&) { unit::remove_tree(mon + "/d"); }, "dropped"},
    {"its directory replaced by another one of the same name", {"d/x", "d/y"},
     [](const std::string& mon, const std::string&) {
         unit::make_dir(mon + "/other");
         unit::write_file(mon + "/other/x", "precious");
         unit::remove_tree(mon + "/d");
         ASSERT_EQ(rename((mon + "/other").c_str(), (mon + "/d").c_str()), 0);
     },
     "dropped"},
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

TEST_P(DeletionTest, TreeChangedSinceTheSearch)
{
    run([&] {
        for (const ChangeCase& c : change_cases) {
            SCOPED_TRACE(c.label);
            unit::remove_tree(mon);
            unit::remove_tree(path("outside"));
            unit::make_dir(mon);
            unit::make_dir(path("outside"));
            build(c.files);
            search();
            ASSERT_FALSE(HasFatalFailure());
            std::string first = unit::candidate_names(list)[0];

            c.change(mon, path("outside"));
            EXPECT_EQ(remove_pending(list, first.c_str()), c.expected);

            // Whatever the link leads to is left as it was.
            for (const char* kept : {"outside/x", "outside/e/x", "mon/real/x", "mon/d/x"})
                if (exists(path(kept)) && std::string(c.expected) != "vanished") {
                    EXPECT_EQ(unit::read_file(path(kept)), "precious") << kept;
                }
        }
    });
}

// The monitored directory itself may be a link set up by the
// administrator; only the path below it must be free of links.
TEST_P(DeletionTest, MonitoredDirectoryReachedThroughALink)
{
    run([&] {
        build({"d/x", "d/y"});
        unit::make_symlink(mon, path("card"));
        use_monitor_dir(path("card"));
        search();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(std::string(scan_path), path("card/d"));

        EXPECT_EQ(remove_pending(list, "x"), "removed");
        EXPECT_FALSE(exists(mon + "/d/x"));
        EXPECT_TRUE(exists(mon + "/d/y"));
    });
}

TEST_P(DeletionTest, TrailingSlashOrRelativeMonitoredDirectory)
{
    ASSERT_EQ(chdir(temp.c_str()), 0); // TearDown changes back
    run([&] {
        for (const char* dir : {"{dir}/mon/", "./mon"}) {
            SCOPED_TRACE(dir);
            unit::remove_tree(mon);
            unit::make_dir(mon);
            build({"d/x", "d/y"});
            use_monitor_dir(unit::expand(dir, temp));
            search();
            if (HasFatalFailure())
                break;

            EXPECT_EQ(remove_pending(list, "x"), "removed");
            EXPECT_FALSE(exists(mon + "/d/x"));
            EXPECT_TRUE(exists(mon + "/d/y"));
        }
    });
}

// A link among the candidates goes itself; what it points at stays.
TEST_P(DeletionTest, LinkCandidateIsRemovedNotItsTarget)
{
    run([&] {
        unit::write_file(path("outside/x"), "precious");
        unit::make_symlink(path("outside"), mon + "/l");
        unit::set_mtime(mon + "/l", 500);
        build({"a"});
        search();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(unit::candidate_names(list), (std::vector<std::string>{"l", "a"}));

        EXPECT_EQ(remove_pending(list, "l"), "removed");
        EXPECT_FALSE(exists(mon + "/l"));
        EXPECT_EQ(unit::read_file(path("outside/x")), "precious");
    });
}

// A removal that meets a read-only or failing file system ends the batch;
// one that concerns a single file does not.
TEST(FileSystemRefusesTest, TellsTheCardFromTheFile)
{
    for (int error : {EROFS, EIO, ENOTCONN, EUCLEAN})
        EXPECT_TRUE(file_system_refuses(error)) << strerror(error);
    for (int error : {EPERM, EACCES, EBUSY, ENOTEMPTY, EISDIR, ENAMETOOLONG})
        EXPECT_FALSE(file_system_refuses(error)) << strerror(error);
}

std::string resolution_name(const testing::TestParamInfo<int>& info)
{
    return info.param == 0 ? "openat2" : info.param == ENOSYS ? "walking_without_openat2" : "walking_openat2_refused";
}

INSTANTIATE_TEST_SUITE_P(Resolution, DeletionTest, testing::Values(0, ENOSYS, EPERM), resolution_name);

} // namespace
