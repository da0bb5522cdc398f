// End-to-end tests of the daemon as a service: a stop ends it within a
// second in every state it can wait in (for a usable configuration, behind
// a FIFO put in place of its configuration, on a full log pipe); SIGHUP
// reloads at once, like a modified file; and where NOTIFY_SOCKET is set, it
// tells the service manager that it is ready, what it waits for, how the
// card stands, that it reloads and that it stops.
//
// Reloads asked for by SIGHUP are told apart from those the watch causes:
// the configuration path is a symbolic link, swapped to name another file,
// which the watch (on the file the link named) never sees.

#include "life_fixture.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

using namespace e2e;
using namespace e2e::life;
using e2e::life::PrintTo; // found by argument-dependent lookup for the rows here
using Clock = std::chrono::steady_clock;

// Well before the 3 seconds a pass sleeps: what a signal, not the next
// pass, must have caused.
constexpr double at_once = 2.0;

class Service : public LifeTest {
protected:
    std::string card() const { return path("card"); }
    std::string card(const std::string& relative) const { return card() + "/" + relative; }

    // The configuration path as a link to conf-a, which the daemon writes.
    void link_config() { ASSERT_EQ(symlink("conf-a", conf().c_str()), 0) << strerror(errno); }

    // Points the link at conf-b, holding `text`, as `ln -sf` does: the file
    // changes for every reader; the watch tells it only at the next pass.
    void swap_config(const std::string& text)
    {
        ASSERT_NO_FATAL_FAILURE(write_text(path("conf-b"), text));
        const std::string next = conf() + ".next";
        ASSERT_EQ(symlink("conf-b", next.c_str()), 0) << strerror(errno);
        ASSERT_EQ(rename(next.c_str(), conf().c_str()), 0) << strerror(errno);
    }

    std::string socket_path() const
    {
        std::string where = path("n");
        EXPECT_LT(where.size(), 108u) << "the scratch directory's path is too long for a socket";
        return where;
    }
};

// ---- A stop in every wait ----------------------------------------------------------

enum class Wait {
    fifo_over_config, // a FIFO renamed over the watched configuration
    missing_dir_at_start, // no options; the configuration names a missing directory
    missing_dir_in_reload, // the configuration edited to name a missing directory
};

struct WaitRow {
    const char* name;
    Wait wait;
};

class ServiceStop : public Service, public testing::WithParamInterface<WaitRow> { };

// The daemon waits for a usable configuration, retrying every 3 seconds (a
// FIFO is not one: it is opened without blocking and refused), and a stop
// ends it within a second, with status 0 and its message.
TEST_P(ServiceStop, StopEndsTheWaitForAUsableConfiguration)
{
    const WaitRow& row = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    std::vector<std::string> words = args(card(), 1);
    std::string retried;
    if (row.wait == Wait::missing_dir_at_start) {
        E2E_REQUIRE(write_text("/etc/roomwarden.conf", "monitor:" + card("absent") + "\nreserve:1"));
        words.clear();
        retried = unusable_config;
    }
    Daemon daemon(words);
    if (row.wait == Wait::fifo_over_config) {
        ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0) << strerror(errno);
        ASSERT_EQ(rename(path("fifo").c_str(), conf().c_str()), 0) << strerror(errno);
        retried = unusable_file(conf());
    } else if (row.wait == Wait::missing_dir_in_reload) {
        ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));
        E2E_REQUIRE(write_text(conf(), "monitor:" + card("absent") + "\nreserve:1"));
        retried = unusable_config;
    }
    // Without options the first reading and the wait's first try come at once.
    const size_t at_once_printed = row.wait == Wait::missing_dir_at_start ? 2 : 1;
    ASSERT_TRUE(daemon.wait_for_count(retried, at_once_printed, deadline));
    const auto first = Clock::now();
    ASSERT_TRUE(daemon.wait_for_count(retried, at_once_printed + 1, deadline));
    EXPECT_GE(seconds_since(first), 2.0);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0));
    EXPECT_TRUE(daemon.out().ends_with(retried + stopped(SIGTERM))) << daemon.out();
    if (row.wait != Wait::missing_dir_at_start) {
        EXPECT_EQ(daemon.count(reload_notice), 1u);
    }
    if (row.wait == Wait::fifo_over_config) {
        struct stat status;
        ASSERT_EQ(lstat(conf().c_str(), &status), 0) << strerror(errno);
        EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "the FIFO was replaced";
    }
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceStop,
    testing::Values(WaitRow { "fifo_over_config", Wait::fifo_over_config },
        WaitRow { "missing_dir_at_start", Wait::missing_dir_at_start },
        WaitRow { "missing_dir_in_reload", Wait::missing_dir_in_reload }),
    case_name<WaitRow>);

using ServiceStalledLog = Service;

// Nobody reads the daemon's output (a stalled journal reader, a paused
// pager) and its pipe holds one page. A reclaim of hundreds of files prints
// far more than that, so the daemon comes to wait on the full pipe: once
// the page has no room for another deletion line (all have one length, and
// a line that short goes into a pipe whole or not at all), it can write
// nothing more. SIGTERM must still end it at once. What it deleted it had
// announced, but for the line it was writing.
TEST_F(ServiceStalledLog, StopEndsTheDaemonBlockedOnAFullLogPipe)
{
    constexpr int files = 600;
    E2E_REQUIRE(mount_tmpfs(card(), 4 * MB));
    char name[16];
    for (int i = 0; i < files; ++i) {
        snprintf(name, sizeof name, "f%03d", i);
        E2E_REQUIRE(make_file(card("logs/") + name, page, ago(day + (files - i) * 60)));
    }
    DaemonOptions options;
    options.read_stdout = false;
    options.stdout_pipe_size = 4096;

    const size_t line = deleted(4, card("logs/f000")).size();
    Daemon daemon(args(card(), 4), options);
    ASSERT_TRUE(wait_until([&] { return daemon.stdout_unread() + line > 4096; }, deadline))
        << "the output pipe never filled up: " << daemon.stdout_unread() << " bytes";
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(1), exited(0));
    daemon.read_stdout_now();

    size_t announced = 0;
    for (const std::string& printed : file_lines(daemon.out()))
        announced += printed.ends_with("\n");
    size_t left = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(card("logs"), error);
         !error && it != std::filesystem::directory_iterator(); ++it)
        ++left;
    EXPECT_TRUE(daemon.out().starts_with(summary(card(), 4))) << daemon.out().substr(0, 300);
    EXPECT_GT(announced, 10u);
    EXPECT_LT(left, static_cast<size_t>(files));
    const size_t removed = files - left;
    EXPECT_TRUE(removed == announced || removed == announced + 1)
        << removed << " removed, " << announced << " announced";
}

// ---- SIGHUP -------------------------------------------------------------------------

enum class HupState {
    sleeping, // between passes, with enough space
    directory_missing, // between passes that find the directory gone
};

struct HupRow {
    const char* name;
    HupState state;
    std::string monitor; // the new file's directory, below the card
    int reserve; // and its reserve
    std::string next; // the deletion the shortage after the reload makes
};

class ServiceReload : public Service, public testing::WithParamInterface<HupRow> { };

// card/old holds o1..o4 and card/new n1, n2 (3 MB each) on a 20 MB card: the
// first shortage deletes o1 and leaves o2..o4 pending. Then o0, older than
// all, joins card/old: a new search would take it first, the pending batch
// would not. SIGHUP reloads at once (the watch would tell of the swapped
// link only at the next pass): the reload message and the new settings,
// watched from then on, whose reserve makes space short again, so that the
// next deletion tells whether the batch was kept (same directory) or
// dropped (another one).
TEST_P(ServiceReload, SighupReloadsAtOnceLikeAModifiedFile)
{
    const HupRow& row = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    for (int i = 1; i <= 4; ++i)
        E2E_REQUIRE(make_file(card("old/o" + std::to_string(i)), 3 * MB, ago((11 - i) * day)));
    E2E_REQUIRE(make_file(card("new/n1"), 3 * MB, ago(6 * day)));
    E2E_REQUIRE(make_file(card("new/n2"), 3 * MB, ago(5 * day)));
    ASSERT_EQ(free_mb(card()), 2u);
    E2E_REQUIRE(link_config());

    Daemon daemon(args(card("old"), 4));
    ASSERT_TRUE(daemon.wait_for(deleted(4, card("old/o1")), deadline));
    auto marker = Clock::now();
    E2E_REQUIRE(make_file(card("old/o0"), 1 * MB, ago(20 * day)));
    if (row.state == HupState::directory_missing) {
        ASSERT_EQ(rename(card("old").c_str(), card("gone").c_str()), 0) << strerror(errno);
        ASSERT_TRUE(daemon.wait_for(disappears(card("old")), deadline));
        marker = Clock::now();
    }
    const std::string monitor = card(row.monitor);
    E2E_REQUIRE(swap_config("monitor:" + monitor + "\nreserve:" + std::to_string(row.reserve)));
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for(reload_notice + summary(monitor, row.reserve), deadline));
    EXPECT_LT(seconds_since(marker), at_once) << "the reload waited for the next pass";
    ASSERT_TRUE(daemon.wait_for(deleted(row.reserve, card(row.next)), deadline));
    E2E_REQUIRE(await_whole_pass(daemon, path("conf-b")));
    stop(daemon);

    EXPECT_EQ(file_lines(daemon.out()),
        (std::vector<std::string> { deleted(4, card("old/o1")), deleted(row.reserve, card(row.next)) }));
    EXPECT_EQ(daemon.count(reload_notice), 3u);
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceReload,
    testing::Values(
        // Only the reserve changed: the pending o2 goes, not the older o0.
        HupRow { "sleeping_reserve_changed", HupState::sleeping, "old", 5, "old/o2" },
        HupRow { "sleeping_monitor_changed", HupState::sleeping, "new", 5, "new/n1" },
        HupRow { "directory_missing", HupState::directory_missing, "new", 6, "new/n1" }),
    case_name<HupRow>);

enum class Settle {
    card_at_start, // -m names a missing directory
    config_at_start, // no options; the default file names a missing directory
    config_in_reload, // the file edited to name a missing directory
};

struct SettleRow {
    const char* name;
    Settle settle;
};

class ServiceSettle : public Service, public testing::WithParamInterface<SettleRow> { };

// Waiting for its directory, the daemon tries again every 3 seconds; SIGHUP
// makes it try at once. The directory appears right after a failed try, and
// the signal settles the daemon well before the next one.
TEST_P(ServiceSettle, SighupEndsAWaitForTheDirectoryAtOnce)
{
    const SettleRow& row = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    const std::string later = card("later");
    std::vector<std::string> words = args(later, 1);
    std::string waiting = insert_card(later);
    if (row.settle == Settle::config_at_start) {
        E2E_REQUIRE(write_text("/etc/roomwarden.conf", "monitor:" + later + "\nreserve:1"));
        words.clear();
        waiting = unusable_config;
    } else if (row.settle == Settle::config_in_reload) {
        words = args(card(), 1);
        waiting = unusable_config;
    }
    Daemon daemon(words);
    if (row.settle == Settle::config_in_reload) {
        ASSERT_TRUE(daemon.wait_for(summary(card(), 1), deadline));
        E2E_REQUIRE(replace_file(conf(), "monitor:" + later + "\nreserve:1"));
    }
    // Without options the first reading's line comes, then the wait's own.
    const size_t tries = row.settle == Settle::config_at_start ? 2 : 1;
    ASSERT_TRUE(daemon.wait_for_count(waiting, tries, deadline));
    const auto tried = Clock::now();
    E2E_REQUIRE(make_dir(later));
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for(summary(later, 1), deadline));
    EXPECT_LT(seconds_since(tried), at_once) << "the signal did not end the wait";
    stop(daemon);
    if (row.settle == Settle::card_at_start) {
        EXPECT_EQ(read_text(conf()), "monitor:" + later + "\nreserve:1");
    }
    EXPECT_EQ(daemon.count(reload_notice), row.settle == Settle::config_in_reload ? 1u : 0u) << daemon.out();
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceSettle,
    testing::Values(SettleRow { "card_at_start", Settle::card_at_start },
        SettleRow { "config_at_start", Settle::config_at_start },
        SettleRow { "config_in_reload", Settle::config_in_reload }),
    case_name<SettleRow>);

using ServiceOtherSignals = Service;

// Every pass with the directory gone prints its line right after its poll
// and then sleeps. Signals other than the three it handles, sent right
// after such a line, neither reload nor cut the sleep short: the next line
// comes a whole pause later, without a reload. SIGHUP then still reloads.
TEST_F(ServiceOtherSignals, OtherSignalsNeitherReloadNorWake)
{
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    E2E_REQUIRE(make_dir(card("data")));
    Daemon daemon(args(card("data"), 1));
    ASSERT_TRUE(daemon.wait_for(summary(card("data"), 1), deadline));
    ASSERT_EQ(rmdir(card("data").c_str()), 0) << strerror(errno);
    const std::string gone = disappears(card("data"));
    ASSERT_TRUE(daemon.wait_for(gone, deadline));
    const size_t passes = daemon.count(gone);
    const auto sent = Clock::now();
    for (int number : { SIGUSR1, SIGUSR2, SIGALRM, SIGQUIT, SIGPIPE, SIGWINCH, SIGTSTP, SIGCHLD })
        daemon.signal(number);
    ASSERT_TRUE(daemon.wait_for_count(gone, passes + 1, deadline));
    EXPECT_GE(seconds_since(sent), 2.0) << "a signal woke the daemon";
    EXPECT_EQ(daemon.count(reload_notice), 0u);
    EXPECT_TRUE(daemon.running());

    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for(reload_notice + unusable_config, deadline));
    stop(daemon);
}

// ---- Notifications -------------------------------------------------------------------

enum class Before {
    card_with_options, // -m names a missing directory
    config_unwritable, // -c names a FIFO
    config_names_missing, // no options; the default file names a missing directory
    config_empty, // no options; the default file names nothing
    default_card, // no options, no file; /storage/sda1 missing
};

struct ReadyRow {
    const char* name;
    Before before;
};

class ServiceReady : public Service, public testing::WithParamInterface<ReadyRow> { };

// READY=1 comes as soon as the command line is read, while the daemon still
// waits; the STATUS line says what for; once the wait is over, the status is
// the card's free space, the reserve and the files deleted so far.
TEST_P(ServiceReady, ReadyComesBeforeAnyWait)
{
    const ReadyRow& row = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    NotifyListener listener(socket_path());
    DaemonOptions options;
    options.env = { { "NOTIFY_SOCKET", listener.address() } };
    const std::string later = card("later");
    std::vector<std::string> words = args(later, 1);
    std::string waiting = "STATUS=Waiting for the card at " + later;
    std::string running = "STATUS=Free space 8 MB, reserve 1 MB, 0 files deleted since start";
    switch (row.before) {
    case Before::card_with_options:
        break;
    case Before::config_unwritable:
        ASSERT_EQ(mkfifo(conf().c_str(), 0644), 0) << strerror(errno);
        words = args(card(), 1);
        waiting = "STATUS=Waiting for a usable configuration in " + conf();
        break;
    case Before::config_names_missing:
        E2E_REQUIRE(write_text("/etc/roomwarden.conf", "monitor:" + later + "\nreserve:1"));
        words.clear();
        break;
    case Before::config_empty:
        E2E_REQUIRE(write_text("/etc/roomwarden.conf", ""));
        words.clear();
        waiting = "STATUS=Waiting for a usable configuration in /etc/roomwarden.conf";
        break;
    case Before::default_card:
        E2E_REQUIRE(mount_storage(160 * MB));
        words.clear();
        waiting = "STATUS=Waiting for the card at /storage/sda1/";
        running = "STATUS=Free space 160 MB, reserve 128 MB, 0 files deleted since start";
        break;
    }

    Daemon daemon(words, options);
    ASSERT_TRUE(listener.wait_for(waiting, deadline));
    EXPECT_EQ(listener.messages(), (std::vector<std::string> { "READY=1", waiting }));
    EXPECT_TRUE(daemon.running());

    switch (row.before) {
    case Before::card_with_options:
    case Before::config_names_missing:
        E2E_REQUIRE(make_dir(later));
        break;
    case Before::config_unwritable:
        ASSERT_EQ(unlink(conf().c_str()), 0) << strerror(errno);
        break;
    case Before::config_empty:
        E2E_REQUIRE(write_text("/etc/roomwarden.conf", "monitor:" + card() + "\nreserve:1"));
        break;
    case Before::default_card:
        E2E_REQUIRE(make_dir("/storage/sda1"));
        break;
    }
    ASSERT_TRUE(listener.wait_for(running, deadline));
    EXPECT_EQ(listener.messages(), (std::vector<std::string> { "READY=1", waiting, running }));
    stop(daemon);
    EXPECT_TRUE(listener.wait_for("STOPPING=1", deadline));
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceReady,
    testing::Values(ReadyRow { "card_with_options", Before::card_with_options },
        ReadyRow { "config_unwritable", Before::config_unwritable },
        ReadyRow { "config_names_missing", Before::config_names_missing },
        ReadyRow { "config_empty", Before::config_empty }, ReadyRow { "default_card", Before::default_card }),
    case_name<ReadyRow>);

struct SocketRow {
    const char* name;
    bool abstract; // "@name" rather than a path
};

class ServiceStatus : public Service, public testing::WithParamInterface<SocketRow> { };

// The whole life of a run as the service manager sees it: the status after
// the first pass, kept as it is through idle passes and two reloads (each
// announced), changed by a reclaim, by the directory's going and coming
// back, and the stop.
TEST_P(ServiceStatus, NotificationsFollowTheCard)
{
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    for (const char* name : { "a", "b", "c" })
        E2E_REQUIRE(make_file(card(std::string("data/") + name), 3 * MB, ago((name[0] - 'a' + 10) * day)));
    std::string address = socket_path();
    if (GetParam().abstract)
        address = "@roomwarden-e2e-" + std::to_string(getpid());
    NotifyListener listener(address);
    DaemonOptions options;
    options.env = { { "NOTIFY_SOCKET", address } };
    const std::string data = card("data");

    Daemon daemon(args(data, 8), options);
    const std::string at_start = "STATUS=Free space 11 MB, reserve 8 MB, 0 files deleted since start";
    ASSERT_TRUE(listener.wait_for(at_start, deadline));
    E2E_REQUIRE(await_whole_pass(daemon));

    // The card shrinks at once: a file written now could be measured half
    // written, a status of its own.
    const std::string smaller = "size=" + std::to_string(15 * MB);
    ASSERT_EQ(mount(nullptr, card().c_str(), nullptr, MS_REMOUNT, smaller.c_str()), 0) << strerror(errno);
    const std::string reclaimed = "STATUS=Free space 9 MB, reserve 8 MB, 1 files deleted since start";
    ASSERT_TRUE(listener.wait_for(reclaimed, deadline));
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for_count(reload_notice, 3, deadline));
    ASSERT_TRUE(listener.wait_for("READY=1", deadline, 4));

    ASSERT_EQ(rename(data.c_str(), card("away").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(daemon.wait_for_count(disappears(data), 2, deadline));
    ASSERT_EQ(rename(card("away").c_str(), data.c_str()), 0) << strerror(errno);
    ASSERT_TRUE(listener.wait_for(reclaimed, deadline, 2));
    stop(daemon);
    ASSERT_TRUE(listener.wait_for("STOPPING=1", deadline));

    EXPECT_EQ(listener.messages(),
        (std::vector<std::string> { "READY=1", at_start, "RELOADING=1", "READY=1", "RELOADING=1", "READY=1",
            reclaimed, "RELOADING=1", "READY=1", "STATUS=Waiting for the card at " + data, reclaimed,
            "STOPPING=1" }));
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceStatus,
    testing::Values(SocketRow { "path_socket", false }, SocketRow { "abstract_socket", true }),
    case_name<SocketRow>);

enum class Stall {
    sighup_card_pulled, // SIGHUP while the monitored directory is gone
    edit_names_missing, // the file edited to name a directory not there yet
};

struct StallRow {
    const char* name;
    Stall stall;
};

class ServiceReloadWait : public Service, public testing::WithParamInterface<StallRow> { };

// A reload that has to wait for a usable configuration (the card is out)
// must not hold the service manager in its reload: "systemctl reload" waits
// for the READY=1 that ends a RELOADING=1, and so does every job queued
// behind it. The daemon says it is ready again, and what it waits for,
// while it goes on waiting, as it does at start-up.
TEST_P(ServiceReloadWait, ReadyComesWhileAReloadWaits)
{
    const StallRow& row = GetParam();
    E2E_REQUIRE(mount_tmpfs(card(), 8 * MB));
    E2E_REQUIRE(make_dir(card("data")));
    NotifyListener listener(socket_path());
    DaemonOptions options;
    options.env = { { "NOTIFY_SOCKET", listener.address() } };
    const std::string data = card("data");
    const std::string missing = row.stall == Stall::sighup_card_pulled ? data : card("later");

    Daemon daemon(args(data, 1), options);
    ASSERT_TRUE(daemon.wait_for(summary(data, 1), deadline));
    if (row.stall == Stall::sighup_card_pulled) {
        ASSERT_EQ(rename(data.c_str(), card("away").c_str()), 0) << strerror(errno);
        ASSERT_TRUE(daemon.wait_for(disappears(data), deadline));
        daemon.signal(SIGHUP);
    } else {
        E2E_REQUIRE(replace_file(conf(), "monitor:" + missing + "\nreserve:1"));
    }
    ASSERT_TRUE(daemon.wait_for(reload_notice + unusable_config, deadline));
    ASSERT_TRUE(listener.wait_for("RELOADING=1", deadline));

    // Two tries of the wait, three seconds apart, and still no directory.
    ASSERT_TRUE(daemon.wait_for_count(unusable_config, 2, deadline));
    EXPECT_TRUE(listener.wait_for("READY=1", 2.0, 2)) << "the reload is still open for the service manager";
    EXPECT_TRUE(listener.wait_for("STATUS=Waiting for the card at " + missing, 2.0));
    EXPECT_NE(access(missing.c_str(), F_OK), 0);

    // The wait itself goes on and ends when the directory comes.
    if (row.stall == Stall::sighup_card_pulled)
        ASSERT_EQ(rename(card("away").c_str(), data.c_str()), 0) << strerror(errno);
    else
        E2E_REQUIRE(make_dir(missing));
    ASSERT_TRUE(daemon.wait_for(summary(missing, 1), deadline));
    stop(daemon);
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceReloadWait,
    testing::Values(StallRow { "sighup_card_pulled", Stall::sighup_card_pulled },
        StallRow { "edit_names_missing", Stall::edit_names_missing }),
    case_name<StallRow>);

struct QuietRow {
    const char* name;
    bool notify;
};

class ServiceQuiet : public Service, public testing::WithParamInterface<QuietRow> { };

// The output is the same with notifications and without; without
// NOTIFY_SOCKET the daemon opens no socket at all.
TEST_P(ServiceQuiet, SameOutputWithoutNotifications)
{
    E2E_REQUIRE(mount_tmpfs(card(), 20 * MB));
    E2E_REQUIRE(make_file(card("a"), 3 * MB, ago(20 * day)));
    E2E_REQUIRE(make_file(card("b"), 3 * MB, ago(10 * day)));
    E2E_REQUIRE(fill_to_free(card(), card("zz/fill"), 2 * MB));
    E2E_REQUIRE(set_mtime(card("zz"), ago(day)));
    // Not inherited from whatever started the tests.
    unsetenv("NOTIFY_SOCKET");
    std::optional<NotifyListener> listener;
    DaemonOptions options;
    if (GetParam().notify) {
        listener.emplace(socket_path());
        options.env = { { "NOTIFY_SOCKET", listener->address() } };
    }

    Daemon daemon(args(card(), 4), options);
    ASSERT_TRUE(daemon.wait_for(deleted(4, card("a")), deadline));
    std::vector<std::string> sockets;
    std::error_code error;
    const std::string fds = "/proc/" + std::to_string(daemon.pid()) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        std::error_code link_error;
        std::string target = std::filesystem::read_symlink(entry.path(), link_error).string();
        if (target.starts_with("socket:"))
            sockets.push_back(target);
    }
    E2E_REQUIRE(await_whole_pass(daemon));
    stop(daemon);

    EXPECT_EQ(daemon.out(),
        summary(card(), 4) + deleted(4, card("a")) + reload_notice + summary(card(), 4) + reload_notice
            + summary(card(), 4) + stopped(SIGTERM));
    if (GetParam().notify) {
        EXPECT_EQ(sockets.size(), 1u);
        EXPECT_TRUE(listener->wait_for("STOPPING=1", deadline));
    } else {
        EXPECT_EQ(sockets, std::vector<std::string> {});
    }
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceQuiet,
    testing::Values(QuietRow { "notify", true }, QuietRow { "no_notify", false }), case_name<QuietRow>);

} // namespace
