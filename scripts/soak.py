#!/usr/bin/python3
"""Soak run of roomwarden: see scripts/soak, which starts this in a private
mount namespace.

A recorder writes one-minute segments (scaled: one every 0.2 s) into folders
of one scaled hour on a small card (a tmpfs, or an ext4, xfs or btrfs image)
while the daemon keeps the reserve, and a disturber, every few seconds, edits
the configuration, replaces it by rename, sends SIGHUP, pulls the card and
puts it back, remounts it read-only and back, or drops odd names into it.
Every second the checker verifies:

  space    the free space is back at the reserve within one pass of falling
           below it: it may never be lower than the reserve less what was
           written during the last pass and its slack (while the card is in,
           writable and the configuration settled);
  excess   no more is deleted than the reserve needs: half a second or more
           after a pass's last deletion (the card synced first where it shows
           space late) the free space exceeds that deletion's reserve by no
           more than what the deletion and the folders removed before it may
           have freed and a slack;
  outside  no file outside the card changes (symbolic links on the card
           point there);
  ignored  no file with a name on the ignore list is touched;
  order    every deleted file is older than every file kept in its folder,
           and than every file kept in a recorder folder that no deletion
           has touched (a deletion makes its folder new, so the daemon then
           rightly looks elsewhere first);
  truth    every file reported deleted is gone;
  output   every line is one of the messages the daemon has, with the
           control bytes of names escaped;
  reloads  every edit, replacement and SIGHUP is followed by a reload within
           a pass, and a pulled card is reported within a pass;
  pacing   removals refused by the card (EROFS, EIO) are reported at most
           once a pass;
  memory   resident memory and open descriptors stay flat.

At the end it stops the daemon with SIGTERM (status 0 within a second
expected), prints a summary and exits 1 on any violation.
"""

import argparse
import array
import collections
import ctypes
import fcntl
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback

MB = 1024 * 1024
PASS = 3.0  # the daemon's pause between passes
SLACK = 2.0  # scheduling slack on top of a pass
SEGMENT_BYTES = 256 * 1024
SEGMENT_EVERY = 0.2  # one scaled minute
SEGMENTS_PER_FOLDER = 60  # one scaled hour
CARD_MB = 48  # the card's size, or on xfs the room left on it
XFS_IMAGE_MB = 300  # mkfs.xfs makes nothing smaller
# Every setting given, none left to the host's defaults.
MKFS = {
    "ext4": ("mkfs.ext4", "-q", "-F", "-m", "5", "-b", "4096", "-O", "^has_journal"),
    "xfs": ("mkfs.xfs", "-q", "-f", "-b", "size=4096", "-m", "crc=1,reflink=0,rmapbt=0", "-i", "size=512,sparse=1",
            "-l", "size=64m", "-d", "agcount=4"),
    # Data and metadata in shared groups, one copy of each, as mkfs.btrfs
    # wants for a card below 1 GiB.
    "btrfs": ("mkfs.btrfs", "-q", "-f", "--mixed", "--sectorsize", "4096", "--nodesize", "4096", "--data", "single",
              "--metadata", "single"),
}
RESERVES = (12, 16, 20)
IGNORED = ("event", "test.txt")
WARM_UP = 20.0  # seconds before memory and descriptors count as settled
# A pass's last deletion may free, beyond the last file's own blocks, this
# much (inodes xfs frees by the chunk, btrfs's tree blocks) and this much
# for each folder removed on the way to it.
EXCESS_SLACK = 256 * 1024
FOLDER_SLACK = 64 * 1024
# File systems that show what a removal freed only later: the checker syncs
# them before it measures a pass's result.
SHOWN_LATE = ("xfs", "btrfs")

LINE_FORMS = [
    ("summary_dir", rb"Monitoring directory: (?P<dir>.*)"),
    ("summary_ignore", rb"Ignore iterm list:    .*"),
    ("summary_empty_ignore", rb""),
    ("summary_reserve", rb"Reserved space:       (?P<reserve>-?\d+) MB"),
    ("deleted", rb"Free space is smaller than (?P<reserve>-?\d+) MB, delete file (?P<path>.*)"),
    ("empty_dir", rb"Delete empty dir (?P<name>.*)"),
    ("skip_dir", rb"skip dir (?P<path>.*)"),
    ("disappears", rb"Directory (?P<dir>.*) disappears!"),
    ("reload", rb"Configure file has been changed, begin to reload config \.\.\."),
    ("unusable", rb"Monitored dir string is empty or does not exist"),
    ("fopen_fail", rb"fopen (?P<path>.*) file fail"),
    ("failed", rb"Fail to delete file (?P<path>.*), errno=(?P<errno>\d+)"),
    ("path_changed", rb"Skip file (?P<path>.*), its path changed"),
    ("statfs_error", rb"statfs (?P<path>.*) error, errno=(?P<errno>\d+)"),
    ("unmeasured", rb"Free space of (?P<dir>.*) cannot be measured, nothing is deleted"),
    ("stopped", rb"got SIG (?P<signal>\d+), exiting\.\.\."),
    ("insert_card", rb"\*\*\*Please insert SD card or remount SD card to (default directory)?: .* "),
]
# Specified too, but each ends the daemon, which a soak must never see.
GIVING_UP = [
    rb"Directory is empty or there is no file to be deleted, the reserved space is too big!!!",
    rb"918: got error return",
    rb"Scan directory '.*' error",
    rb".* does not exist",
    rb"Warning: Fail to chdir to .*",
    rb"Directory string .*\.\.\. is too long, not support currently",
    rb"roomwarden: File_path string .*\.\.\. is too long, not support currently, exit!",
]
COMPILED = [(kind, re.compile(form + rb"\Z", re.S)) for kind, form in LINE_FORMS]
COMPILED_GIVING_UP = [re.compile(form + rb"\Z", re.S) for form in GIVING_UP]
ESCAPE = re.compile(rb"\\x([0-9a-f]{2})")


def unescape(text):
    return ESCAPE.sub(lambda m: bytes([int(m.group(1), 16)]), text)


LIBC = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """In the daemon's child before exec: SIGKILL when the soak dies, so that
    nothing it started outlives it (nor keeps its namespace and mounts)."""
    LIBC.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def write_out(file):
    """Writes out what was written to `file`, as write_segment does: xfs
    gives back then what it held back for the file's map of blocks, which
    the checker would otherwise see later as space that nothing freed."""
    file.flush()
    os.fdatasync(file.fileno())


def run(*command):
    subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class Soak:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.lock = threading.RLock()  # the state below
        self.card_lock = threading.Lock()  # held while the card is written to or its mount changed
        self.stop = threading.Event()
        self.violations = []
        self.events = []  # (time, what) for the log
        self.start = time.monotonic()

        self.scratch = tempfile.mkdtemp(prefix="roomwarden-soak.", dir="/tmp")
        self.mounts = []
        self.store = os.path.join(self.scratch, "store")  # where the card's file system is mounted
        self.slot = os.path.join(self.scratch, "slot")  # a tmpfs holding the card's mount point
        self.card = os.path.join(self.slot, "card")
        self.dcim = os.path.join(self.card, "DCIM")
        self.conf = os.path.join(self.scratch, "etc", "roomwarden.conf")
        self.outside = os.path.join(self.scratch, "outside")

        self.card_in = True
        self.card_writable = True
        self.quiet_since = self.start  # end of the last disturbance
        self.disturbed = 0  # disturbances in progress
        self.reserve = RESERVES[1]  # as the daemon last printed it
        self.reserve_asked = self.reserve  # as last written to the configuration
        self.config_settled = True

        self.written = collections.deque()  # (time, bytes) of writes to the card
        self.sizes = {}  # path -> what deleting it may free, in bytes
        self.started = collections.deque()  # (time, bytes) of the segments begun in the last minute
        self.runs = []  # the latest passes' deletions, to be checked for deleting too much
        self.folders_since_deletion = 0  # "Delete empty dir" lines since the last deletion line
        self.excess = {"checked": 0, "spoilt": 0, "largest": None}
        self.segments = {}  # path -> (mtime in whole seconds, folder)
        self.folder_last = {}  # recorder folder -> mtime of its newest segment
        self.current_folder = None
        self.touched = set()  # folders something was deleted from
        self.odd = {}  # path -> mtime of the odd files dropped
        self.protected = {}  # path -> (inode, mtime_ns, size): ignored names
        self.outside_state = None
        self.deleted = []  # (time, path) as reported
        self.unverified = []  # reported deleted, to be checked once the card is in
        self.expectations = []  # (deadline, kind, count before, what)
        self.counts = collections.Counter()
        self.last_refusal = None
        self.burst_reported = False
        self.stopping = False
        self.samples = []  # (time, rss kB, descriptors)
        self.segments_written = 0
        self.segments_missed = 0
        self.lines = []  # (time, raw line) not yet checked
        self.all_lines = []
        self.pending = b""
        self.lines_taken = self.start
        self.err = b""

    # ---- set-up ---------------------------------------------------------

    def mount(self, *command, target):
        run("mount", *command, target)
        self.mounts.append(target)

    def set_up(self):
        # Everything the soak makes lives on this tmpfs, the card's image too,
        # so nothing of it reaches the host's disk or outlives the namespace.
        image_mb = {"tmpfs": 0, "ext4": CARD_MB, "xfs": XFS_IMAGE_MB, "btrfs": CARD_MB}[self.args.fs]
        self.mount("-t", "tmpfs", "-o", "size=%dm,mode=0755" % (4 + image_mb), "tmpfs", target=self.scratch)
        for directory in (self.store, self.slot, os.path.dirname(self.conf), self.outside):
            os.makedirs(directory, exist_ok=True)
        if self.args.fs == "tmpfs":
            self.mount("-t", "tmpfs", "-o", "size=%dm,mode=0755" % CARD_MB, "tmpfs", target=self.store)
        else:
            image = os.path.join(self.scratch, "card." + self.args.fs)
            with open(image, "wb") as file:
                file.truncate(image_mb * MB)
            run(*MKFS[self.args.fs], image)
            self.mount("-o", "loop", image, target=self.store)
        self.mount("-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs", target=self.slot)
        os.makedirs(self.card)
        self.mount("--bind", self.store, target=self.card)
        os.makedirs(self.dcim)
        if self.args.fs == "xfs":
            # The card's room made as small as on the others by a ballast
            # under an ignored name: allocated, never written, so the image
            # on the scratch tmpfs stays small.
            ballast = os.path.join(self.dcim, "test.txt")
            fd = os.open(ballast, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
            try:
                os.posix_fallocate(fd, 0, self.free_bytes() - CARD_MB * MB)
            finally:
                os.close(fd)
            self.protect(ballast, time.time() - 92 * 86400)

        # What symbolic links on the card will point at.
        for name in ("precious", "deeper/older"):
            path = os.path.join(self.outside, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as file:
                file.write(b"keep me" * 100)
            os.utime(path, (time.time() - 400 * 86400,) * 2)
        self.outside_state = self.snapshot_outside()

        # History: closed folders of earlier "hours", old, filling the card
        # to a few MB above the reserve, and ignored names among them.
        now = time.time()
        free = self.free_bytes()
        history = max(0, (free - (self.reserve + 4) * MB) // SEGMENT_BYTES)
        hours = (history + SEGMENTS_PER_FOLDER - 1) // SEGMENTS_PER_FOLDER
        for index in range(history):
            hour = index // SEGMENTS_PER_FOLDER
            folder = os.path.join(self.dcim, "2023-12-31_%02dh" % hour)
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "seg-%06d.mp4" % index)
            mtime = int(now - 86400 + index * 60 - hours * 3600)
            self.write_segment(path, mtime=mtime)
            self.folder_last[folder] = mtime
        for folder, mtime in list(self.folder_last.items()):
            os.utime(folder, (mtime, mtime))
        self.plant_ignored(os.path.join(self.dcim, "event"), now - 90 * 86400)
        if self.folder_last:
            first = sorted(self.folder_last)[0]
            self.plant_ignored(os.path.join(first, "test.txt"), now - 91 * 86400)
            os.utime(first, (self.folder_last[first],) * 2)
        os.utime(self.dcim, (now - 86400 * 2,) * 2)

        self.write_config(self.reserve, replace=True)
        self.sync_card()
        self.log("card %s: %d MB, %d MB free, %d history segments"
                 % (self.args.fs, XFS_IMAGE_MB if self.args.fs == "xfs" else CARD_MB, self.free_bytes() // MB, history))

    def plant_ignored(self, path, mtime):
        with open(path, "wb") as file:
            file.write(b"ignored" * 600)
            write_out(file)
        self.protect(path, mtime)

    def protect(self, path, mtime):
        os.utime(path, (mtime, mtime))
        status = os.lstat(path)
        self.protected[path] = (status.st_ino, status.st_mtime_ns, status.st_size)

    def snapshot_outside(self):
        state = {}
        for root, dirs, files in os.walk(self.outside):
            for name in dirs + files:
                path = os.path.join(root, name)
                status = os.lstat(path)
                state[path] = (status.st_ino, status.st_mtime_ns, status.st_size)
        return state

    def config_text(self, reserve):
        return "monitor:%s\nignore:%s\nreserve:%d" % (self.dcim, ",".join(IGNORED), reserve)

    def write_config(self, reserve, replace):
        text = self.config_text(reserve).encode()
        if replace:
            temporary = self.conf + ".soak"
            with open(temporary, "wb") as file:
                file.write(text)
            os.rename(temporary, self.conf)
        else:
            with open(self.conf, "r+b") as file:
                file.write(text)
                file.truncate()

    def card_figures(self):
        """What the card shows of its room, for a report."""
        usage = os.statvfs(self.store)
        figures = "%.2f MB available, %.2f MB free" % (usage.f_bavail * usage.f_frsize / MB,
                                                        usage.f_bfree * usage.f_frsize / MB)
        if self.args.fs == "btrfs":
            shown = subprocess.run(["btrfs", "filesystem", "df", "-k", self.store], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True)
            figures += "; " + "; ".join(shown.stdout.split("\n")).strip("; ")
        return figures

    def free_bytes(self):
        usage = os.statvfs(self.store)
        return usage.f_bavail * usage.f_frsize

    # ---- bookkeeping ----------------------------------------------------

    def now(self):
        return time.monotonic() - self.start

    def log(self, what):
        with self.lock:
            self.events.append((self.now(), what))
        if self.args.verbose:
            print("%8.2f %s" % (self.now(), what), flush=True)

    def violation(self, kind, what):
        with self.lock:
            self.violations.append((self.now(), kind, what))
        print("%8.2f VIOLATION %s: %s" % (self.now(), kind, what), flush=True)

    def disturb(self):
        with self.lock:
            self.disturbed += 1

    def settle(self):
        with self.lock:
            self.disturbed -= 1
            self.quiet_since = time.monotonic()

    def expect(self, kind, seconds, what):
        with self.lock:
            self.expectations.append((time.monotonic() + seconds, kind, self.counts[kind], what))

    # ---- the daemon -----------------------------------------------------

    def start_daemon(self):
        command = [self.args.binary, "-m", self.dcim, "-i", ",".join(IGNORED), "-r", str(self.reserve), "-c", self.conf]
        self.daemon = subprocess.Popen(
            command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.scratch,
            start_new_session=True, preexec_fn=die_with_parent)
        threading.Thread(target=self.read_output, daemon=True).start()
        threading.Thread(target=self.read_errors, daemon=True).start()

    def read_output(self):
        while True:
            chunk = os.read(self.daemon.stdout.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.pending += chunk
                while b"\n" in self.pending:
                    line, self.pending = self.pending.split(b"\n", 1)
                    self.lines.append((time.monotonic(), line))

    def read_errors(self):
        while True:
            chunk = os.read(self.daemon.stderr.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.err += chunk

    # ---- the recorder ---------------------------------------------------

    def write_segment(self, path, mtime=None):
        started = time.monotonic()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
        try:
            data = os.urandom(4096) * (SEGMENT_BYTES // 4096)
            done = 0
            while done < len(data):
                done += os.write(fd, data[done:])
            # Written out before the next, as a recorder on a removable card
            # does: what the card shows of it then no longer waits on the
            # host's writeback (btrfs shows a file's blocks only once they
            # are written out, and xfs gives back then what it held back).
            os.fdatasync(fd)
            if mtime is not None:
                os.utime(fd, (mtime, mtime))
            status = os.fstat(fd)
        finally:
            os.close(fd)
        folder = os.path.dirname(path)
        with self.lock:
            self.segments[path] = (int(status.st_mtime), folder)
            self.sizes[path] = max(status.st_blocks * 512, SEGMENT_BYTES)
            self.started.append((started, SEGMENT_BYTES))
            while self.started[0][0] < started - 60:
                self.started.popleft()
            self.folder_last[folder] = int(status.st_mtime)
            self.written.append((time.monotonic(), status.st_blocks * 512))

    def record(self):
        index = 0
        full = False
        due = time.monotonic()
        while not self.stop.is_set():
            due += SEGMENT_EVERY
            delay = due - time.monotonic()
            if delay > 0:
                self.stop.wait(delay)
            hour = index // SEGMENTS_PER_FOLDER
            folder = os.path.join(self.dcim, "2024-01-01_%02dh%02d" % (hour // 60, hour % 60))
            path = os.path.join(folder, "seg-%06d.mp4" % index)
            index += 1
            with self.card_lock:
                if not (self.card_in and self.card_writable):
                    self.segments_missed += 1
                    continue
                try:
                    os.makedirs(folder, exist_ok=True)
                    with self.lock:
                        self.current_folder = folder
                    self.write_segment(path)
                    self.segments_written += 1
                    full = False
                except OSError as error:
                    self.segments_missed += 1
                    if error.errno == 28:
                        if not full:
                            self.violation("space", "the card is full: %s (%s)" % (path, self.card_figures()))
                        full = True
                    else:
                        self.violation("recorder", "%s: %s" % (path, error))

    # ---- the disturbances -----------------------------------------------

    def edit_config(self):
        reserve = self.random.choice([r for r in RESERVES if r != self.reserve_asked])
        self.disturb()
        with self.lock:
            self.reserve_asked = reserve
            self.config_settled = False
        self.write_config(reserve, replace=False)
        self.expect("reload", PASS + SLACK, "a reload after the configuration was edited in place")
        self.log("edited the configuration: reserve %d" % reserve)

    def replace_config(self):
        reserve = self.random.choice([r for r in RESERVES if r != self.reserve_asked])
        self.disturb()
        with self.lock:
            self.reserve_asked = reserve
            self.config_settled = False
        self.write_config(reserve, replace=True)
        self.expect("reload", PASS + SLACK, "a reload after the configuration was replaced by rename")
        self.log("replaced the configuration: reserve %d" % reserve)

    def hang_up(self):
        self.disturb()
        with self.lock:
            self.config_settled = False
        self.daemon.send_signal(signal.SIGHUP)
        self.expect("reload", PASS + SLACK, "a reload after SIGHUP")
        self.log("sent SIGHUP")

    def pull_card(self):
        self.disturb()
        with self.card_lock:
            run("umount", "-l", self.card)
            with self.lock:
                self.card_in = False
        self.expect("disappears", PASS + SLACK, "the pulled card reported")
        self.log("pulled the card")
        self.stop.wait(PASS + SLACK + 0.5)
        with self.card_lock:
            run("mount", "--bind", self.store, self.card)
            with self.lock:
                self.card_in = True
        self.log("put the card back")
        self.settle()

    def read_only(self):
        self.disturb()
        with self.card_lock:
            for attempt in range(50):
                try:
                    run("mount", "-o", "remount,bind,ro", self.card)
                    break
                except subprocess.CalledProcessError:
                    time.sleep(0.05)
            else:
                self.violation("soak", "could not remount the card read-only")
            with self.lock:
                self.card_writable = False
        self.log("remounted the card read-only")
        self.stop.wait(PASS + SLACK + 0.5)
        with self.card_lock:
            run("mount", "-o", "remount,bind,rw", self.card)
            with self.lock:
                self.card_writable = True
        self.log("remounted the card read-write")
        self.settle()

    def drop_odd_names(self):
        with self.card_lock:
            if not (self.card_in and self.card_writable):
                return
            number = self.counts["odd_drops"] = self.counts["odd_drops"] + 1
            # Filled beside DCIM and renamed into it whole, so the daemon
            # never meets it empty (and removes it).
            folder = os.path.join(self.card, "staging-%03d" % number)
            final = os.path.join(self.dcim, "odd-%03d" % number)
            os.makedirs(folder)
            names = [
                b"line\nbreak.mp4",
                b"forged\ngot SIG 15, exiting...",
                b"control\x01\x1b[2J\x7f.mp4",
                b"long-" + b"n" * 190 + b".mp4",
                b"tab\tand space .mp4",
            ]
            for name in names:
                path = os.path.join(os.fsencode(folder), name)
                with open(path, "wb") as file:
                    file.write(b"odd" * 1000)
                    write_out(file)
                self.note_odd(os.fsdecode(path))
            for name in IGNORED:
                self.plant_ignored(os.path.join(folder, name), time.time() - 3600)
            os.symlink(os.path.join(self.outside, "precious"), os.path.join(folder, "to-outside"))
            self.note_odd(os.path.join(folder, "to-outside"))
            os.symlink(os.path.relpath(self.outside, final), os.path.join(folder, "dir-outside"))
            self.note_odd(os.path.join(folder, "dir-outside"))
            os.mkfifo(os.path.join(folder, "fifo"))
            self.note_odd(os.path.join(folder, "fifo"))
            os.rename(folder, final)
            with self.lock:
                prefix = folder + "/"
                self.odd = {(final + p[len(folder):] if p.startswith(prefix) else p): t for p, t in self.odd.items()}
                self.protected = {(final + p[len(folder):] if p.startswith(prefix) else p): v
                                  for p, v in self.protected.items()}
                self.sizes = {(final + p[len(folder):] if p.startswith(prefix) else p): v
                              for p, v in self.sizes.items()}
                self.written.append((time.monotonic(), 16 * 4096))
        self.log("dropped odd names into %s" % final)

    def note_odd(self, path):
        status = os.lstat(path)
        with self.lock:
            self.odd[path] = int(status.st_mtime)
            self.sizes[path] = max(4096, (status.st_size + 4095) // 4096 * 4096)

    def disturb_loop(self):
        actions = [self.edit_config, self.replace_config, self.hang_up,
                   self.pull_card, self.read_only, self.drop_odd_names]
        plan = []
        self.stop.wait(8)
        while not self.stop.is_set():
            if not plan:
                plan = actions[:]
                self.random.shuffle(plan)
            action = plan.pop()
            try:
                action()
            except Exception:  # a broken disturbance is the soak's fault, not the daemon's
                self.violation("soak", "%s failed: %s (%s)" % (action.__name__, traceback.format_exc(),
                                                                self.card_figures()))
            self.stop.wait(self.random.uniform(5, 8))

    # ---- the checks -----------------------------------------------------

    def classify(self, when, raw):
        if any(byte < 0x20 or byte == 0x7f for byte in raw):
            self.violation("output", "a line with an unescaped control byte: %r" % raw)
        for kind, form in COMPILED:
            match = form.match(raw)
            if match:
                return kind, match
        if any(form.match(raw) for form in COMPILED_GIVING_UP):
            self.violation("output", "the daemon gave up: %r" % raw)
        else:
            self.violation("output", "a line the daemon does not print: %r" % raw)
        return None, None

    def take_lines(self):
        with self.lock:
            lines, self.lines = self.lines, []
            self.lines_taken = time.monotonic()  # every line read before this is in `lines`
            self.all_lines.extend(lines)
        for when, raw in lines:
            kind, match = self.classify(when, raw)
            if kind is None:
                continue
            self.counts[kind] += 1
            if kind == "summary_reserve":
                with self.lock:
                    self.reserve = int(match.group("reserve"))
                    if not self.config_settled and self.reserve == self.reserve_asked:
                        self.config_settled = True
                        self.disturbed -= 1
                        self.quiet_since = when
            elif kind == "deleted":
                path = os.fsdecode(unescape(match.group("path")))
                self.on_deletion(when, path)
                self.note_run(when, int(match.group("reserve")), path)
            elif kind == "empty_dir":
                self.folders_since_deletion += 1
            elif kind == "failed":
                error = int(match.group("errno"))
                if error in (5, 30, 107, 117):
                    # One report of each burst of lines that came faster
                    # than one a pass.
                    close = self.last_refusal is not None and when - self.last_refusal < PASS - 1
                    if close and not self.burst_reported:
                        self.violation("pacing", "refused removals reported %.2f s apart, and more of them: %r"
                                       % (when - self.last_refusal, raw))
                    self.burst_reported = close
                    self.last_refusal = when
            elif kind == "stopped" and not self.stopping:
                self.violation("output", "a stop line while nobody stopped the daemon: %r" % raw)
            elif kind in ("unusable", "fopen_fail"):
                with self.lock:
                    self.quiet_since = time.monotonic()

    def on_deletion(self, when, path):
        self.counts["deletions"] += 1
        with self.lock:
            self.deleted.append((when, path))
            self.unverified.append(path)
        if not path.startswith(self.dcim + "/"):
            self.violation("outside", "a deletion reported outside the card: %r" % path)
            return
        if os.path.basename(path) in IGNORED:
            self.violation("ignored", "a deletion of an ignored name: %r" % path)
        folder = os.path.dirname(path)
        with self.lock:
            mtime = self.segments.get(path, (None, None))[0]
            if mtime is None:
                mtime = self.odd.get(path)
            segments = dict(self.segments)
            touched = set(self.touched)
            current = self.current_folder
            folder_last = dict(self.folder_last)
        if mtime is not None and self.card_in:
            for other, (other_mtime, other_folder) in segments.items():
                if other_mtime >= mtime or other == path:
                    continue
                same = other_folder == folder
                untouched_older_folder = (
                    other_folder not in touched and other_folder != current and folder_last[other_folder] < mtime)
                if (same or untouched_older_folder) and self.kept(other):
                    self.violation("order", "deleted %s (%d) while %s (%d) is kept" % (path, mtime, other, other_mtime))
                    break
        with self.lock:
            self.touched.add(folder)

    def kept(self, path):
        try:
            os.lstat(path)
            return True
        except FileNotFoundError:
            return False

    def check_card(self):
        with self.lock:
            present = self.card_in
            unverified, self.unverified = (self.unverified, []) if present else ([], self.unverified)
        if not present:
            return
        for path in unverified:
            if path.startswith(self.dcim + "/") and self.kept(path):
                self.violation("truth", "reported as deleted, still there: %r" % path)
        for path, state in self.protected.items():
            try:
                status = os.lstat(path)
                now = (status.st_ino, status.st_mtime_ns, status.st_size)
            except FileNotFoundError:
                now = None
            if now != state:
                self.violation("ignored", "an ignored file was touched: %s" % path)
                self.protected[path] = now
        with self.lock:
            for path in [p for p in self.segments if not self.kept(p)]:
                del self.segments[path]

    def check_outside(self):
        state = self.snapshot_outside()
        if state != self.outside_state:
            changed = sorted(path for path in set(state) | set(self.outside_state)
                             if state.get(path) != self.outside_state.get(path))
            self.violation("outside", "files outside the card changed: %s" % changed)
            self.outside_state = state

    def check_space(self):
        now = time.monotonic()
        window = PASS + SLACK
        with self.lock:
            while self.written and self.written[0][0] < now - window:
                self.written.popleft()
            written = sum(size for _, size in self.written)
            normal = (self.card_in and self.card_writable and self.disturbed == 0 and self.config_settled
                      and now - self.quiet_since >= window)
            reserve = self.reserve
        if not normal:
            return
        free = self.free_bytes()
        floor = reserve * MB - written - SEGMENT_BYTES - (0 if self.args.fs == "tmpfs" else MB)
        if free < floor:
            self.violation("space", "%.1f MB free, reserve %d MB, %.1f MB written in the last %.0f s"
                           % (free / MB, reserve, written / MB, window))

    def sync_card(self):
        """Has a card that shows space late show all of it; with card_lock held."""
        if self.args.fs not in SHOWN_LATE:
            return
        fd = os.open(self.store, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            if LIBC.syncfs(fd) != 0:
                self.violation("soak", "syncfs %s: %s" % (self.store, os.strerror(ctypes.get_errno())))
        finally:
            os.close(fd)

    def note_run(self, when, reserve, path):
        """A deletion line, the latest of its pass so far: what the pass's
        last deletion may have freed is kept for check_excess."""
        folders, self.folders_since_deletion = self.folders_since_deletion, 0
        for run in self.runs:
            # A deletion while or soon after a pass's result was measured:
            # the measurement may have seen what it freed.
            if run["measured"] is not None and when <= run["measured"][1] + 1.0:
                run["spoilt"] = True
        latest = self.runs[-1] if self.runs else None
        if latest is None or latest["measured"] is not None:
            latest = {"measured": None, "spoilt": False}
            self.runs.append(latest)
        latest.update(last=when, reserve=reserve, path=path, size=self.sizes.get(path), folders=folders)

    def check_excess(self):
        """No more deleted than the reserve needed: right after a pass's last
        deletion the free space is at most the reserve (the daemon went on
        only while it measured less) and what that deletion and the folders
        removed on the way to it freed, less what was written after it. Only
        the daemon's removals free space on the card (the recorder and the
        disturbances only take it, and nothing the card shows changes when it
        is pulled or remounted), and a reserve changed meanwhile is in the
        deletion line itself. Measured at least half a second after the
        last deletion line, when the daemon pauses for its next pass; a
        deletion line that comes within a second of the measurement spoils
        it, as one of the same pass may."""
        now = time.monotonic()
        latest = self.runs[-1] if self.runs else None
        if latest is not None and latest["measured"] is None and now - latest["last"] >= 0.5:
            with self.card_lock:
                started = time.monotonic()
                self.sync_card()
                free = self.free_bytes()
                latest["measured"] = (started, time.monotonic(), free)
            # Output not yet read may tell of a deletion made before the
            # measurement.
            unread = array.array("i", [0])
            fcntl.ioctl(self.daemon.stdout.fileno(), termios.FIONREAD, unread)
            with self.lock:
                if unread[0] > 0 or self.pending:
                    latest["spoilt"] = True
        with self.lock:
            taken = self.lines_taken
        waiting = []
        for run in self.runs:
            if run["measured"] is None or taken < run["measured"][1] + 1.0:
                waiting.append(run)
                continue
            if run["spoilt"] or run["size"] is None:
                self.excess["spoilt"] += 1
                continue
            started, ended, free = run["measured"]
            # What was written once the deletion was made takes at least its
            # own size: none of it was taken when the daemon last found the
            # card short.
            with self.lock:
                later = sum(size for when, size in self.started if run["last"] < when < started)
            excess = free + later - run["reserve"] * MB - run["size"] - run["folders"] * FOLDER_SLACK
            self.excess["checked"] += 1
            if self.excess["largest"] is None or excess > self.excess["largest"]:
                self.excess["largest"] = excess
            if excess > EXCESS_SLACK:
                self.violation("excess", "%.2f MB free %.1f s after the pass's last deletion (%s, %d kB, reserve %d MB,"
                               " %d folders removed before it, %d kB written after it):"
                               " %d kB above the reserve and what that deletion may have freed"
                               % (free / MB, started - run["last"], run["path"], run["size"] // 1024, run["reserve"],
                                  run["folders"], later // 1024, excess // 1024))
        self.runs = waiting

    def check_expectations(self):
        now = time.monotonic()
        with self.lock:
            waiting = []
            for deadline, kind, before, what in self.expectations:
                if self.counts[kind] > before:
                    if kind == "reload" and not self.config_settled and self.reserve_asked == self.reserve:
                        self.config_settled = True
                        self.disturbed -= 1
                        self.quiet_since = now
                    continue
                if now > deadline:
                    self.violation("reloads", "no %s within %.0f s: expected %s" % (kind, PASS + SLACK, what))
                    if kind == "reload" and not self.config_settled:
                        self.config_settled = True
                        self.disturbed -= 1
                        self.quiet_since = now
                    continue
                waiting.append((deadline, kind, before, what))
            self.expectations = waiting

    def sample(self):
        pid = self.daemon.pid
        try:
            with open("/proc/%d/status" % pid) as status:
                rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
            descriptors = len(os.listdir("/proc/%d/fd" % pid))
        except (OSError, StopIteration):
            return
        self.samples.append((self.now(), rss, descriptors))

    def check_flat(self):
        settled = [s for s in self.samples if s[0] >= WARM_UP]
        if len(settled) < 20:
            return
        third = max(1, len(settled) // 3)
        first, last = settled[:third], settled[-third:]
        rss_first = min(s[1] for s in first)
        rss_last = min(s[1] for s in last)
        fds_first = min(s[2] for s in first)
        fds_last = min(s[2] for s in last)
        if rss_last > rss_first + 256:
            self.violation("memory", "resident memory grew from %d kB to %d kB" % (rss_first, rss_last))
        if fds_last > fds_first:
            self.violation("memory", "open descriptors grew from %d to %d" % (fds_first, fds_last))

    # ---- the run ----------------------------------------------------------

    def check_loop(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.stop.wait(1)
            if self.daemon.poll() is not None:
                self.take_lines()
                self.violation("daemon", "the daemon ended with status %s" % self.daemon.returncode)
                return
            with self.card_lock:
                self.take_lines()
                self.check_card()
            self.check_outside()
            self.check_space()
            self.check_excess()
            self.check_expectations()
            self.sample()
        self.take_lines()

    def finish(self):
        self.stop.set()
        started = time.monotonic()
        if self.daemon.poll() is None:
            self.take_lines()
            self.stopping = True
            self.daemon.send_signal(signal.SIGTERM)
            try:
                status = self.daemon.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.daemon.kill()
                status = self.daemon.wait()
            took = time.monotonic() - started
            if status != 0 or took > 1.5:
                self.violation("stop", "SIGTERM ended the daemon with status %s after %.2f s" % (status, took))
            self.stop.wait(0.1)
            self.take_lines()
            with self.lock:
                last = self.all_lines[-1][1] if self.all_lines else b""
            if last != b"got SIG 15, exiting...":
                self.violation("stop", "the last line is %r, not \"got SIG 15, exiting...\"" % last)
        if self.err:
            self.violation("output", "standard error: %r" % self.err[:500])
        self.check_flat()

    def summary(self, elapsed):
        deletions = [when for when, _ in self.deleted]
        passes = 0
        previous = None
        for when in deletions:
            if previous is None or when - previous > 1.0:
                passes += 1
            previous = when
        rss = [s[1] for s in self.samples] or [0]
        fds = [s[2] for s in self.samples] or [0]
        print("---- soak summary ----")
        if self.args.fs == "xfs":
            card = "xfs, %d MB with a ballast leaving %d MB" % (XFS_IMAGE_MB, CARD_MB)
        else:
            card = "%s, %d MB" % (self.args.fs, CARD_MB)
        print("card                 %s, reserve %s MB" % (card, "/".join(map(str, RESERVES))))
        print("duration             %.0f s (about %d passes of the daemon)" % (elapsed, elapsed / PASS))
        print("segments written     %d (%d missed while the card was out or read-only)"
              % (self.segments_written, self.segments_missed))
        print("passes with deletion %d" % passes)
        print("deletions            %d" % len(deletions))
        print("reloads              %d" % self.counts["reload"])
        print("card pulled          %d, read-only %d, odd drops %d"
              % (sum(1 for _, e in self.events if e == "pulled the card"),
                 sum(1 for _, e in self.events if e == "remounted the card read-only"), self.counts["odd_drops"]))
        print("refused removals     %d lines" % self.counts["failed"])
        largest = self.excess["largest"]
        print("ends of passes       %d checked (%d not: a deletion too close), at most %s above the reserve"
              " and the last deletion"
              % (self.excess["checked"], self.excess["spoilt"],
                 "-" if largest is None else "%d kB (%d kB allowed)" % (largest // 1024, EXCESS_SLACK // 1024)))
        print("resident memory      %d kB at first, peak %d kB, last %d kB" % (rss[0], max(rss), rss[-1]))
        print("open descriptors     %d..%d" % (min(fds), max(fds)))
        print("violations           %d" % len(self.violations))
        for when, kind, what in self.violations[:30]:
            print("  %8.2f %-8s %s" % (when, kind, what))
        if len(self.violations) > 30:
            print("  ... and %d more" % (len(self.violations) - 30))

    def tear_down(self):
        if getattr(self, "daemon", None) is not None and self.daemon.poll() is None:
            self.daemon.kill()
            self.daemon.wait()
        if self.args.keep:
            kept = tempfile.mkdtemp(prefix="roomwarden-soak-kept.", dir="/tmp")
            with open(os.path.join(kept, "events.log"), "w") as out:
                for when, what in self.events:
                    out.write("%8.2f %s\n" % (when, what))
            # Each line with the time it was read, on the events' clock, so
            # that a violation can be put beside what the daemon did then.
            with open(os.path.join(kept, "daemon.out"), "wb") as out:
                out.write(b"".join(b"%8.2f " % (when - self.start) + line + b"\n" for when, line in self.all_lines))
            print("kept the events and the daemon's output in %s" % kept)
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description="Soak run of roomwarden (start it through scripts/soak)")
    parser.add_argument("minutes", type=float)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fs", choices=("tmpfs", "ext4", "xfs", "btrfs"), default="tmpfs")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    # Its mounts must be private: scripts/soak runs it below unshare, in a
    # mount namespace that its caller does not share.
    # A parent that cannot be looked at (one that has ended leaves it to an
    # init of another namespace) is not the caller it is meant to be kept from.
    try:
        shared = os.readlink("/proc/self/ns/mnt") == os.readlink("/proc/%d/ns/mnt" % os.getppid())
    except OSError:
        shared = False
    if shared:
        sys.exit("soak.py: run it through scripts/soak, in a mount namespace of its own")
    # A stopped soak cleans up like a finished one.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(130))
    soak = Soak(args)
    status = 1
    try:
        soak.set_up()
        soak.start_daemon()
        threading.Thread(target=soak.record, daemon=True).start()
        threading.Thread(target=soak.disturb_loop, daemon=True).start()
        started = time.monotonic()
        soak.check_loop(args.minutes * 60)
        soak.finish()
        soak.summary(time.monotonic() - started)
        status = 1 if soak.violations else 0
    finally:
        soak.tear_down()
    sys.exit(status)


if __name__ == "__main__":
    main()
