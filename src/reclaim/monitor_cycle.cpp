#include "reclaim/monitor_cycle.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>

#include "reclaim/config_watch.h"
#include "reclaim/deletion.h"
#include "reclaim/oldest_search.h"
#include "settings/settings.h"
#include "support/stop_signal.h"

namespace {

constexpr size_t longest_path = 510;

enum class Step {
    go_on, // measure again at once
    sleep, // this pass is over: wait 3 seconds
    end,   // the daemon ends, with status 0
};

// Deletes the candidate at the cursor and advances it.
Step delete_next(CandidateList& candidates, bool& batch_removed)
{
    std::string path = std::string(scan_path) + "/" + candidates.entries[candidates.cursor];
    if (path.size() > longest_path) {
        printf("roomwarden: File_path string %s... is too long, not support currently, exit!\n",
               path.substr(0, longest_path).c_str());
        drop_candidates(candidates);
        (void)pause_seconds(3);
        return Step::end;
    }
    int error = 0;
    switch (remove_candidate(candidates.entries[candidates.cursor].c_str(), &error)) {
    case Removal::removed:
        batch_removed = true;
        printf("Free space is smaller than %d MB, delete file %s\n", settings.reserve_mb, path.c_str());
        break;
    case Removal::vanished:
        printf("Free space is smaller than %d MB, delete file %s\n", settings.reserve_mb, path.c_str());
        break;
    case Removal::path_changed:
        printf("Skip file %s, its path changed\n", path.c_str());
        break;
    case Removal::failed:
        printf("Fail to delete file %s, errno=%d\n", path.c_str(), error);
        break;
    }
    std::string().swap(candidates.entries[candidates.cursor]);
    ++candidates.cursor;
    // A batch that freed nothing (a card gone read-only) is not searched
    // again at once, or the daemon would spin on it.
    if (candidates.cursor == candidates.entry_count && !batch_removed)
        return Step::sleep;
    return Step::go_on;
}

// One measurement and, when space is short, one deletion.
Step reclaim_step(CandidateList& candidates, bool& batch_removed)
{
    uint64_t free_mb;
    if (free_megabytes(settings.monitor_dir, free_mb) != 0) {
        printf("statfs %s error, errno=%d\n", settings.monitor_dir, errno);
        return Step::sleep;
    }
    if (settings.reserve_mb <= 0 || free_mb >= static_cast<uint64_t>(settings.reserve_mb))
        return Step::sleep;

    if (candidates.cursor >= candidates.entry_count) {
        drop_candidates(candidates);
        int result = collect_oldest(candidates);
        if (stop_signal_number())
            return Step::end;
        if (result != 0) {
            printf("%d: got error return\n", 918);
            (void)pause_seconds(3);
            return Step::end;
        }
        batch_removed = false;
        if (candidates.entry_count == 0)
            return Step::go_on;
    }
    return delete_next(candidates, batch_removed);
}

} // namespace

int free_megabytes(const char* path, uint64_t& megabytes)
{
    struct statfs usage;
    if (statfs(path, &usage) != 0)
        return -1;
    megabytes = static_cast<uint64_t>(usage.f_bavail) * static_cast<uint64_t>(usage.f_bsize) / 1048576u;
    return 0;
}

int monitor_cycle(int watch_fd, char* last_dir)
{
    CandidateList candidates;
    bool batch_removed = false;
    for (;;) {
        if (poll_config_watch(watch_fd, last_dir, candidates) != 0)
            return 255;
        // A stop can only have come in during a reload's wait here.
        if (stop_signal_number())
            return 0;
        if (access(settings.monitor_dir, F_OK) != 0) {
            printf("Directory %s disappears!\n", settings.monitor_dir);
            drop_candidates(candidates);
        } else {
            Step step;
            while ((step = reclaim_step(candidates, batch_removed)) == Step::go_on)
                if (stop_requested())
                    return 0;
            if (step == Step::end)
                return 0;
        }
        if (pause_seconds(3) != 0)
            return 0;
    }
}
