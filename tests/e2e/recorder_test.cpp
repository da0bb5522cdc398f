// A recorder works on the card while the daemon keeps it free: it moves
// closed segments and event folders into place from a folder of its own,
// and it runs on devices whose clock is set, and set back, while they run.
// The daemon keeps the listings of directories from one search to the next
// while their status is unchanged, so what matters here is whether every
// such change of the card shows in a directory's status where the daemon
// looks for it, and whether a listing read before the clock was set back
// is trusted as if it had settled.
//
// Most tests delete one file, let the recorder act, then make one more
// file's worth of shortage, and check that the next deletion is the oldest
// file on the card then, as a search reading everything afresh would find
// it. The clock is changed in the daemon's process only (a preloaded
// library), never the machine's.

#include "faults.h"
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace e2e;

constexpr double deadline = 15;
constexpr time_t day = 86400;
constexpr uint64_t card_size = 48 * MB;
constexpr uint64_t clip_size = 3 * MB;

// The paths of the deletion messages, in the order printed.
std::vector<std::string> deleted_paths(const std::string& out, int reserve)
{
    const std::string lead = "Free space is smaller than " + std::to_string(reserve) + " MB, delete file ";
    std::vector<std::string> paths;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(lead, 0) == 0)
            paths.push_back(line.substr(lead.size()));
    return paths;
}

// Waits until the last change of `dir` (its status change time, which
// nothing sets back on Linux's own file systems) is more than two seconds old.
void settle(const std::string& dir)
{
    struct stat status;
    ASSERT_EQ(stat(dir.c_str(), &status), 0) << dir << ": " << strerror(errno);
    const double changed = static_cast<double>(status.st_ctim.tv_sec) + status.st_ctim.tv_nsec / 1e9;
    ASSERT_TRUE(wait_until(
        [&] {
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 > changed + 2.2;
        },
        deadline));
}

class RecorderTest : public E2eTest {
protected:
    std::string card() const { return path("card"); }
    std::string dcim() const { return card() + "/DCIM"; }
    // The recorder's own folder beside the monitored one.
    std::string work() const { return card() + "/WORK"; }
    std::string config() const { return path("roomwarden.conf"); }

    void SetUp() override
    {
        E2eTest::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        overlay_etc();
    }

    std::vector<std::string> args(int reserve, const std::string& ignore = "") const
    {
        std::vector<std::string> words = { "-m", dcim(), "-r", std::to_string(reserve), "-c", config() };
        if (!ignore.empty())
            words.insert(words.end(), { "-i", ignore });
        return words;
    }

    // DCIM holds the day folders D1 (a1, five days old) and D2 (b1, three
    // days old); the recorder's WORK folder holds EV with e1, ten days old,
    // outside the monitored tree. DCIM's own time is a day old: on exFAT
    // through its FUSE driver, whose change time is the modification time,
    // its listing has settled at once (elsewhere settle() waits for that).
    // Returns the reserve that exactly a1 must go to meet.
    int make_card(Card kind)
    {
        mount_card(kind, card(), card_size);
        if (testing::Test::HasFatalFailure() || testing::Test::IsSkipped())
            return 0;
        make_file(dcim() + "/D1/a1.mp4", clip_size, ago(5 * day));
        make_file(dcim() + "/D2/b1.mp4", clip_size, ago(3 * day));
        make_file(work() + "/EV/e1.mp4", clip_size, ago(10 * day));
        make_dir(work() + "/EV", ago(10 * day));
        make_dir(dcim() + "/D1", ago(5 * day));
        make_dir(dcim() + "/D2", ago(3 * day));
        make_dir(dcim(), ago(day));
        const uint64_t freed = disk_bytes(dcim() + "/D1/a1.mp4");
        return static_cast<int>((available_bytes(card()) + freed) / MB) - 1;
    }

    // Takes away one clip's worth of space outside the monitored tree
    // (nothing in it changes): one more file must go.
    void make_shortage() { make_file(card() + "/fill.bin", clip_size); }
};

class RecorderMoves : public RecorderTest, public testing::WithParamInterface<Card> {};

// The recorder moves an event folder, older than anything in DCIM, into
// DCIM while the daemon holds DCIM's listing from its last search. On every
// card the move must show: the next shortage takes e1, the oldest file in
// the tree, not b1. On exFAT through its FUSE driver a rename changes no
// time of either directory (only creating and removing an entry does), so
// DCIM's status stays as it was listed.
TEST_P(RecorderMoves, AFolderMovedIntoAKeptDirectoryTakesItsPlaceInTheOrder)
{
    int reserve = 0;
    E2E_REQUIRE(reserve = make_card(GetParam()));
    ASSERT_LT(free_mb(card()), static_cast<uint64_t>(reserve));
    if (GetParam() != Card::exfat) // there, DCIM's times are all its status tells of changes
        E2E_REQUIRE(settle(dcim()));

    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + dcim() + "/D1/a1.mp4\n", deadline));
    // The reserve is met; a1 was its batch. Wait for the pause to begin.
    ASSERT_TRUE(wait_until([&] { return free_mb(card()) >= static_cast<uint64_t>(reserve); }, deadline));

    ASSERT_EQ(rename((work() + "/EV").c_str(), (dcim() + "/EV").c_str()), 0) << strerror(errno);
    const uint64_t before = available_bytes(card());
    E2E_REQUIRE(make_shortage());
    // Judged by what fill.bin took, not by measuring afterwards: the
    // daemon's next pass may already have taken e1 back.
    ASSERT_LT((before - disk_bytes(card() + "/fill.bin")) / MB, static_cast<uint64_t>(reserve));

    ASSERT_TRUE(daemon.wait_for_count("MB, delete file ", 2, deadline));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve),
        (std::vector<std::string> { dcim() + "/D1/a1.mp4", dcim() + "/EV/e1.mp4" }))
        << daemon.out();
    EXPECT_TRUE(exists(dcim() + "/D2/b1.mp4"));
}

// The recorder moves the last clip of its folder IN into the day folder D2
// while the daemon holds DCIM's listing, in which IN held something. At the
// next search IN is empty, and must be removed as such ("Delete empty dir
// IN"), not passed over as a folder that holds only ignored names ("skip
// dir"), which leaves it on the card. On exFAT through its FUSE driver the
// move changes neither IN's status nor DCIM's.
TEST_P(RecorderMoves, AFolderEmptiedByAMoveIsRemovedAsEmpty)
{
    E2E_REQUIRE(mount_card(GetParam(), card(), card_size));
    E2E_REQUIRE(make_file(dcim() + "/D1/a1.mp4", clip_size, ago(5 * day)));
    E2E_REQUIRE(make_file(dcim() + "/IN/i1.mp4", clip_size, ago(4 * day)));
    E2E_REQUIRE(make_file(dcim() + "/D2/b1.mp4", clip_size, ago(3 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/D1", ago(5 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/IN", ago(4 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/D2", ago(3 * day)));
    E2E_REQUIRE(make_dir(dcim(), ago(day)));
    const int reserve = static_cast<int>((available_bytes(card()) + disk_bytes(dcim() + "/D1/a1.mp4")) / MB) - 1;
    ASSERT_LT(free_mb(card()), static_cast<uint64_t>(reserve));
    if (GetParam() != Card::exfat) // there, DCIM's times are all its status tells of changes
        E2E_REQUIRE(settle(dcim()));

    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + dcim() + "/D1/a1.mp4\n", deadline));
    ASSERT_TRUE(wait_until([&] { return free_mb(card()) >= static_cast<uint64_t>(reserve); }, deadline));

    ASSERT_EQ(rename((dcim() + "/IN/i1.mp4").c_str(), (dcim() + "/D2/i1.mp4").c_str()), 0) << strerror(errno);
    E2E_REQUIRE(make_shortage());
    ASSERT_TRUE(daemon.wait_for_count("MB, delete file ", 2, deadline));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve),
        (std::vector<std::string> { dcim() + "/D1/a1.mp4", dcim() + "/D2/i1.mp4" }))
        << daemon.out();
    EXPECT_EQ(daemon.count("Delete empty dir IN\n"), 1u) << daemon.out();
    EXPECT_EQ(daemon.count("skip dir "), 0u) << daemon.out();
    EXPECT_FALSE(exists(dcim() + "/IN"));
}

// The recorder moves e1, older than anything in DCIM, into DCIM as soon as
// the daemon has deleted a1 there, within the same second. DCIM holds a1
// and then the folder LATER, so its listing is kept for the next search,
// with the times the daemon's own deletion left it. Where those times are
// whole seconds (ext4 with small inodes), the move leaves DCIM's status as
// the deletion left it, and the next shortage must still take e1, not
// LATER's z. Where the move comes a second later, it shows anyway and the
// case is not made: the test then passes without showing it.
TEST_P(RecorderMoves, AMoveWithinTheSecondOfOurOwnDeletionIsNotTakenForIt)
{
    E2E_REQUIRE(mount_card(GetParam(), card(), card_size));
    E2E_REQUIRE(make_file(dcim() + "/a1.mp4", clip_size, ago(5 * day)));
    E2E_REQUIRE(make_file(dcim() + "/LATER/z.mp4", clip_size, ago(2 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/LATER", ago(2 * day)));
    E2E_REQUIRE(make_file(work() + "/e1.mp4", clip_size, ago(10 * day)));
    E2E_REQUIRE(make_dir(dcim(), ago(day)));
    const int reserve = static_cast<int>((available_bytes(card()) + disk_bytes(dcim() + "/a1.mp4")) / MB) - 1;
    ASSERT_LT(free_mb(card()), static_cast<uint64_t>(reserve));
    if (GetParam() != Card::exfat)
        E2E_REQUIRE(settle(dcim()));

    // Begin at the start of a second, so that the deletion and the move
    // fall within one.
    const time_t begun = time(nullptr);
    ASSERT_TRUE(wait_until([&] { return time(nullptr) != begun; }, deadline));
    Daemon daemon(args(reserve));
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + dcim() + "/a1.mp4\n", deadline));
    struct stat deleted, moved;
    ASSERT_EQ(stat(dcim().c_str(), &deleted), 0) << strerror(errno);
    ASSERT_EQ(rename((work() + "/e1.mp4").c_str(), (dcim() + "/e1.mp4").c_str()), 0) << strerror(errno);
    ASSERT_EQ(stat(dcim().c_str(), &moved), 0) << strerror(errno);
    RecordProperty("move_within_the_second", moved.st_ctim.tv_sec == deleted.st_ctim.tv_sec ? "yes" : "no");
    ASSERT_TRUE(wait_until([&] { return free_mb(card()) >= static_cast<uint64_t>(reserve); }, deadline));

    E2E_REQUIRE(make_shortage());
    ASSERT_TRUE(daemon.wait_for_count("MB, delete file ", 2, deadline));
    EXPECT_EQ(deleted_paths(daemon.out(), reserve),
        (std::vector<std::string> { dcim() + "/a1.mp4", dcim() + "/e1.mp4" }))
        << daemon.out();
    EXPECT_TRUE(exists(dcim() + "/LATER/z.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Recorder, RecorderMoves, testing::Values(Card::tmpfs, Card::ext4, Card::ext4_seconds, Card::exfat), card_name);

// The daemon's clock is set by the test: CLOCK_OFFSET_FILE holds the seconds
// it runs ahead of the real one (tests/e2e/clock_offset.cpp, preloaded).
class RecorderClock : public RecorderTest, public testing::WithParamInterface<Card> {
protected:
    std::string offset_file() const { return path("clock-offset"); }

    DaemonOptions clock_options() const
    {
        DaemonOptions options;
        options.env = { { "LD_PRELOAD", ROOMWARDEN_CLOCK_OFFSET }, { "CLOCK_OFFSET_FILE", offset_file() } };
        // The sanitizers' runtime need not be the first library loaded.
        if (ROOMWARDEN_SANITIZED) {
            const char* asan = getenv("ASAN_OPTIONS");
            options.env.push_back({ "ASAN_OPTIONS",
                std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0" });
        }
        return options;
    }
};

// Waits until the wall clock has just begun a new second, and returns it.
time_t new_second()
{
    const time_t begun = time(nullptr);
    while (time(nullptr) == begun)
        usleep(1000);
    return time(nullptr);
}

// The daemon's clock runs 30 seconds ahead when it lists DCIM, right after
// the recorder wrote there: by that clock DCIM's last change is long past,
// and its listing is kept as settled. Then the clock is set back to the
// right time, and within the same second as its last change the recorder
// closes a segment in DCIM, e1, dated older than anything there (written
// while its own clock was wrong). Where the card keeps directory times in
// whole seconds (ext4 with small inodes, exFAT through its FUSE driver),
// DCIM's status is the same as when it was listed; the listing must not be
// trusted all the same, since the clock went back past the time it was read
// at: the next shortage takes e1 before b1. Where the segment came a second
// later, it shows anyway and the case is not made: the test then passes
// without showing it.
TEST_P(RecorderClock, AListingReadBeforeTheClockWasSetBackIsNotTakenAsSettled)
{
    int reserve = 0;
    E2E_REQUIRE(reserve = make_card(GetParam()));
    E2E_REQUIRE(write_text(offset_file(), "30"));

    const time_t second = new_second();
    E2E_REQUIRE(make_file(dcim() + "/now.mp4", 4096));
    reserve = static_cast<int>((available_bytes(card()) + disk_bytes(dcim() + "/D1/a1.mp4")) / MB) - 1;
    ASSERT_LT(free_mb(card()), static_cast<uint64_t>(reserve));

    Daemon daemon(args(reserve), clock_options());
    ASSERT_TRUE(daemon.wait_for("MB, delete file " + dcim() + "/D1/a1.mp4\n", deadline));
    E2E_REQUIRE(write_text(offset_file(), "0"));
    E2E_REQUIRE(make_file(dcim() + "/e1.mp4", 0, ago(10 * day))); // empty: the card stays as it was
    RecordProperty("segment_within_the_second", time(nullptr) == second ? "yes" : "no");

    // e1 frees nothing: b1 must go after it.
    const uint64_t before = available_bytes(card());
    E2E_REQUIRE(make_shortage());
    ASSERT_LT((before - disk_bytes(card() + "/fill.bin")) / MB, static_cast<uint64_t>(reserve));
    ASSERT_TRUE(daemon.wait_for_count("MB, delete file ", 3, deadline)) << daemon.out();
    EXPECT_EQ(deleted_paths(daemon.out(), reserve),
        (std::vector<std::string> { dcim() + "/D1/a1.mp4", dcim() + "/e1.mp4", dcim() + "/D2/b1.mp4" }))
        << daemon.out();
}

INSTANTIATE_TEST_SUITE_P(Recorder, RecorderClock, testing::Values(Card::tmpfs, Card::ext4, Card::ext4_seconds, Card::exfat), card_name);

// What the search announces in DCIM before it hands out its batch: empty
// folders it removes there ("Delete empty dir", the daemon reads DCIM's
// status after its own removals), or folders holding only an ignored name,
// older than the batch, that it passes over ("skip dir", nothing is
// removed, and DCIM's status is read first after the batch's first
// deletion).
struct AnnouncedRow {
    const char* name;
    bool removed; // empty folders; otherwise folders holding keep.txt
};

class RecorderStalledLog : public RecorderTest, public testing::WithParamInterface<AnnouncedRow> {};

// The recorder moves e1, older than anything in DCIM, into DCIM just after
// the daemon's search has listed DCIM, while the daemon still announces the
// folders it met there (its log reader is slow: the output pipe is full).
// DCIM holds the batch a1, a2, then the folder LATER; three files must go.
// a1 and a2 go as found; the next search must see e1 in DCIM, as a search
// reading DCIM afresh would, and take it before LATER's z: the recorder's
// move is not the daemon's own change, although the first status of DCIM
// the daemon reads after the listing follows its own change there.
TEST_P(RecorderStalledLog, AMoveRightAfterTheSearchIsNotTakenForTheDaemonsOwnChange)
{
    constexpr int folders = 250; // their announcements fill the output pipe
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    E2E_REQUIRE(make_file(dcim() + "/a1.mp4", 1 * MB, ago(5 * day)));
    E2E_REQUIRE(make_file(dcim() + "/a2.mp4", 1 * MB, ago(4 * day)));
    E2E_REQUIRE(make_file(dcim() + "/LATER/z.mp4", 1 * MB, ago(2 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/LATER", ago(1 * day)));
    for (int i = 0; i < folders; ++i) {
        const std::string folder = dcim() + "/OLD" + std::to_string(1000 + i);
        if (GetParam().removed) {
            E2E_REQUIRE(make_dir(folder));
        } else {
            E2E_REQUIRE(make_file(folder + "/keep.txt", 0));
            E2E_REQUIRE(make_dir(folder, ago(6 * day)));
        }
    }
    E2E_REQUIRE(make_file(work() + "/e1.mp4", 1 * MB, ago(10 * day)));
    E2E_REQUIRE(make_dir(dcim(), ago(day)));
    E2E_REQUIRE(make_file(card() + "/fill.bin", free_mb(card()) * MB - 4 * MB));
    ASSERT_EQ(free_mb(card()), 4u);
    const int reserve = 7; // three files
    // DCIM's listing is kept only once its last change is two seconds old.
    E2E_REQUIRE(settle(dcim()));

    DaemonOptions options;
    options.read_stdout = false;
    options.stdout_pipe_size = 4096;
    Daemon daemon(args(reserve, "keep.txt"), options);
    ASSERT_TRUE(wait_waiting_to_write(daemon.pid(), deadline));
    ASSERT_EQ(daemon.count(" MB, delete file "), 0u);
    ASSERT_EQ(rename((work() + "/e1.mp4").c_str(), (dcim() + "/e1.mp4").c_str()), 0) << strerror(errno);

    ASSERT_TRUE(wait_until(
        [&] {
            daemon.read_stdout_now();
            return daemon.count(" MB, delete file ") >= 3;
        },
        deadline))
        << daemon.out();
    EXPECT_EQ(deleted_paths(daemon.out(), reserve),
        (std::vector<std::string> { dcim() + "/a1.mp4", dcim() + "/a2.mp4", dcim() + "/e1.mp4" }))
        << daemon.out().substr(daemon.out().rfind("OLD"));
    EXPECT_TRUE(exists(dcim() + "/LATER/z.mp4"));
}

INSTANTIATE_TEST_SUITE_P(Recorder, RecorderStalledLog,
    testing::Values(AnnouncedRow { "empty_folders_removed", true }, AnnouncedRow { "folders_passed_over", false }),
    case_name<AnnouncedRow>);

// The processor time process `pid` has used, in clock ticks (utime + stime).
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')'); // the name may hold blanks
    if (end == std::string::npos) {
        ADD_FAILURE() << "cannot read /proc/" << pid << "/stat";
        return 0;
    }
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 14)
            utime = std::stol(field);
        if (number == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

class RecorderClockJumps : public RecorderClock {};

// The clock of a device without a real-time clock jumps a year ahead, then
// back to 1970 (the card's times now lie in the future), while the daemon
// pauses between passes: each pause still ends after its 3 seconds, so
// that a shortage made after each jump is met at the next pass, oldest file
// first, and the daemon neither sleeps through the jump nor spins on it.
TEST_F(RecorderClockJumps, PausesAndTheOrderOutlastJumpsOfTheClock)
{
    E2E_REQUIRE(mount_tmpfs(card(), 16 * MB));
    E2E_REQUIRE(make_file(dcim() + "/D1/a1.mp4", 1 * MB, ago(5 * day)));
    E2E_REQUIRE(make_file(dcim() + "/D1/a2.mp4", 1 * MB, ago(4 * day)));
    E2E_REQUIRE(make_file(dcim() + "/b1.mp4", 1 * MB, ago(3 * day)));
    E2E_REQUIRE(make_dir(dcim() + "/D1", ago(5 * day)));
    E2E_REQUIRE(make_file(card() + "/fill0.bin", free_mb(card()) * MB - 3 * MB));
    const int reserve = 3; // met now, by exactly 1 MB: each new MB taken needs one file
    ASSERT_EQ(free_mb(card()), 3u);
    E2E_REQUIRE(write_text(offset_file(), "0"));

    Daemon daemon(args(reserve), clock_options());
    ASSERT_TRUE(daemon.wait_for("Reserved space:", deadline));
    const std::vector<std::pair<std::string, std::string>> jumps = {
        { std::to_string(365 * day), dcim() + "/D1/a1.mp4" },
        { std::to_string(-(time(nullptr) - day)), dcim() + "/D1/a2.mp4" },
        { "0", dcim() + "/b1.mp4" },
    };
    size_t deleted = 0;
    for (const auto& [offset, oldest] : jumps) {
        SCOPED_TRACE("clock offset " + offset);
        E2E_REQUIRE(write_text(offset_file(), offset));
        const long ticks = cpu_ticks(daemon.pid());
        const auto start = std::chrono::steady_clock::now();
        E2E_REQUIRE(make_file(card() + "/fill" + std::to_string(++deleted) + ".bin", 1 * MB));
        ASSERT_TRUE(daemon.wait_for_count("MB, delete file ", deleted, 3 + 2 * time_scale()));
        EXPECT_EQ(deleted_paths(daemon.out(), reserve).back(), oldest);
        // Waiting for the next pass measures at most a pause's worth of work.
        ASSERT_TRUE(wait_until([&] { return free_mb(card()) >= static_cast<uint64_t>(reserve); }, deadline));
        EXPECT_LT(cpu_ticks(daemon.pid()) - ticks, sysconf(_SC_CLK_TCK) / 2 * static_cast<long>(time_scale()))
            << "the daemon used that much processor time within " << seconds_since(start) << " s";
    }
    EXPECT_TRUE(daemon.running());
}

} // namespace
