#!/usr/bin/env python3
"""Which files the daemon must delete, in which order, with which lines.

An independent model of the oldest-file search and the reclaim cycle, and a
driver that builds random trees on a card of a known size (tmpfs, or vfat
and exFAT images), runs the real daemon on each and compares its whole
output with the model's, line by line.

The model works on a tree in memory: names, kinds, modification times in
whole seconds, the blocks each entry holds. It lists a directory the way the
daemon must: ignored names left out at every depth, directories passed over
in this search left out, empty directories removed (their line first) and
left out, the rest ordered by modification time, equal times by name byte by
byte; it goes into the oldest entry while that is a directory, takes the
files before the first subdirectory as the batch, passes over a directory
that holds nothing eligible ("skip dir PARENT/NAME") and lists its parent
again. The cycle deletes one candidate at a time and measures again after
each, searching anew once the batch is used up.

Two things the model cannot know are left open, and the comparison allows
for them: the order in which one listing meets its empty directories (the
directory's own order), and the relative age of directories that changed
while the daemon ran (their time is the present, which no built time comes
near; within one listing they go by the second of their change, then by
name, and the model does not know the seconds). For such a group the model
takes the order that follows the daemon's output furthest, looking a few
groups ahead; only a group too large to try every order of makes a later
difference "uncertain" instead of a fault. Built times lie in 2020, before
1970 or after 2100, with parts of a second that must not count. Whether a
removal gives its directory a new time at all is probed on each card before
the tree is built: the FUSE FAT driver leaves directory times as they were.

A tree may also be run through several shortages: once the daemon sleeps with
the reserve met, a file below an ignored directory takes space again, so the
pending candidates (and any listings the daemon keeps) are used next.

The monitored directory is given absolute, with trailing slashes, as ./card
and as a bare relative name; some later shortages follow a reload that names
it with a trailing slash (which must stay in every path printed after it).
--wide N replaces the random trees by one directory of N entries, more than
the daemon lists at once.

Usage (as root; the driver enters a private mount namespace by itself, and
mounts, loop devices and FUSE drivers end with each card):
    scripts/order_model.py --binary build-r/roomwarden [--fs tmpfs|vfat|exfat]
        [--seeds 1-200] [--settled 0.5] [--wide N] [--scratch DIR] [-v]
The exit status is 1 when any tree differs. ORDER_MODEL_DEBUG=1 prints the
model's listings of a tree that differs.
"""

import argparse
import collections
import itertools
import math
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024
NOW = 1 << 62  # marks the time of anything the daemon changed: the present, when it ran
PRESENT = int(time.time())


def printable(text: bytes) -> str:
    """A name or path as the daemon's messages show it: control bytes as \\xHH."""
    out = bytearray()
    for b in text:
        out += (b"\\x%02x" % b) if b < 0x20 or b == 0x7F else bytes([b])
    return out.decode("utf-8", "surrogateescape")


# ---- The tree ---------------------------------------------------------------

class Node:
    def __init__(self, kind, mtime=0, size=0, target=None):
        self.kind = kind  # "f" file, "d" directory, "l" symbolic link, "p" fifo, "h" hard link
        self.mtime = mtime
        self.size = size
        self.target = target  # link text, or for "h" the relative path of the file it names
        self.children = {}  # bytes name -> Node, in creation order
        self.blocks = 0     # bytes allocated, read back from the card
        self.inode = None   # (dev, ino), read back
        self.nsec = 0       # the part of a second of its time


def gen_tree(rng, fs, args_width=6):
    """A random tree full of ties and awkward names."""
    fat = fs in ("vfat", "exfat")
    pool = [b"a", b"b", b"c", b"a1", b"ab", b"ba", b"event", b"events", b"xevent", b"even",
            b"x.mp4", b"x.mp5", b"rec", b"rec0", "\u00e9t\u00e9".encode(), "\u65e5\u672c".encode(),
            b"z", b"0", b"00", b"keep", b"keep.txt", b"a b", b"m-1", b"m-2"]
    if fs == "vfat":  # its FUSE driver takes ASCII names only
        pool = [n for n in pool if n.isascii()]
    if not fat:
        pool += [b"A", b"B", b"Event", b"tab\tname", b"line\nend", b"\x7fdel", b"e\xcc\x81t\xc3\xa9"]
    base = 1_600_000_000 - rng.randrange(0, 1000) * 2
    if not fat:
        # Before 1970 and long after the present too (never near the present,
        # which is when the daemon's own changes happen).
        base = rng.choice([base, -86400 * 365 * 3 - rng.randrange(0, 1000) * 2, 4_200_000_000])
    # A few times only, two seconds apart (FAT keeps even seconds): ties everywhere.
    times = [base + 2 * k for k in range(rng.randint(1, 5))]
    size_choices = [0, 0, 4096, 4096, 12288, MiB, 2 * MiB] if not fat else [0, 0, 4096, 64 * 1024, MiB]
    files = []

    def fill(node, depth):
        count = rng.randint(0, args_width if depth < 3 else max(2, args_width // 2))
        used_lower = set()
        for name in rng.sample(pool, min(count, len(pool))):
            if fat and name.lower() in used_lower:
                continue
            used_lower.add(name.lower())
            roll = rng.random()
            t = rng.choice(times)
            if roll < 0.35 and depth < 6:
                child = Node("d", t)
                node.children[name] = child
                shape = rng.random()
                if shape < 0.15:
                    pass  # empty
                elif shape < 0.25:
                    inner = Node("d", rng.choice(times))  # holding only an empty directory
                    child.children[b"e"] = inner
                    if rng.random() < 0.5:
                        inner.children[b"e2"] = Node("d", rng.choice(times))
                else:
                    fill(child, depth + 1)
            elif roll < 0.45 and not fat:
                node.children[name] = Node("l", t, target=rng.choice([b".", b"..", b"nowhere", b"a"]))
            elif roll < 0.50 and not fat:
                node.children[name] = Node(rng.choice("pcs"), t)
            elif roll < 0.55 and not fat and files:
                node.children[name] = Node("h", t, target=rng.randrange(len(files)))
            else:
                node.children[name] = Node("f", t, size=rng.choice(size_choices))
                files.append(None)  # placeholder, filled with the path when built
                node.children[name].target = len(files) - 1
    root = Node("d", times[0])
    fill(root, 0)
    if not fat:
        def fractions(node):
            for child in node.children.values():
                child.nsec = rng.choice([0, 0, 1, 500_000_000, 999_999_999])
                fractions(child)
        fractions(root)
    return root


def gen_wide(rng, count):
    """One directory too large to list at once: thousands of files of a few
    ages (ties broken by name), directories among them, ignored names."""
    base = 1_600_000_000 - rng.randrange(0, 1000) * 2
    times = [base + 2 * k for k in range(rng.randint(1, 4))]
    root = Node("d", base)
    files = 0
    for i in range(count):
        name = rng.choice([b"recording-2020-01-01-%06d.mp4", b"recording-2020-01-01-%06d.mp", b"%d",
                           b"event-folder-of-the-camera-%dx"]) % rng.randrange(10 * count)
        if name in root.children:
            continue
        t = rng.choice(times)
        roll = rng.random()
        if roll < 0.0005:
            d = Node("d", t)
            d.children[b"inner"] = Node("f", t, size=4096, target=files)
            files += 1
            root.children[name] = d
        elif roll < 0.001:
            root.children[name] = Node("d", t)  # empty
        else:
            root.children[name] = Node("f", t, size=rng.choice([0, 4096]), target=files)
            files += 1
    return root


def build(root, path):
    """Creates the tree below `path`, then sets every time, directories last."""
    made_files = {}

    def create(node, here):
        for name, child in list(node.children.items()):
            p = os.path.join(here, name)
            if child.kind == "d":
                os.mkdir(p)
                create(child, p)
            elif child.kind == "f":
                with open(p, "wb") as f:
                    f.write(b"\x5a" * child.size)
                made_files[child.target] = p
                child.target = None
            elif child.kind == "l":
                os.symlink(child.target, p)
            elif child.kind == "p":
                os.mkfifo(p)
            elif child.kind == "c":
                os.mknod(p, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            elif child.kind == "s":
                import socket
                with socket.socket(socket.AF_UNIX) as sock:
                    sock.bind(p)
    create(root, path)

    def links(node, here):
        for name, child in list(node.children.items()):
            p = os.path.join(here, name)
            if child.kind == "d":
                links(child, p)
            elif child.kind == "h":
                source = made_files.get(child.target)
                if source is None:
                    del node.children[name]
                    continue
                os.link(source, p)
                child.kind = "f"
                child.target = None
    links(root, path)

    def times(node, here):
        for name, child in node.children.items():
            p = os.path.join(here, name)
            if child.kind == "d":
                times(child, p)
            # Parts of a second, where the card keeps them, must not count.
            ns = child.mtime * 10**9 + child.nsec
            os.utime(p, ns=(ns, ns), follow_symlinks=False)
    times(root, path)

    def read_back(node, here):
        for name, child in node.children.items():
            p = os.path.join(here, name)
            st = os.lstat(p)
            child.mtime = st.st_mtime_ns // 10**9
            child.blocks = st.st_blocks * 512
            child.inode = (st.st_dev, st.st_ino)
            if child.kind == "d":
                read_back(child, p)
    read_back(root, path)


# ---- The model --------------------------------------------------------------

class NeedChoice(Exception):
    """The model met directories the daemon changed, of an order it cannot know."""

    def __init__(self, options, lines):
        super().__init__(options)
        self.options = options
        self.lines = lines


class Model:
    def __init__(self, root, monitor: bytes, ignore, reserve, free_bytes, dir_blocks_freed, dir_times_move=True):
        self.dir_times_move = dir_times_move
        self.root = root
        self.monitor = monitor
        self.ignore = set(ignore)
        self.reserve = reserve
        self.free = free_bytes
        self.dir_blocks_freed = dir_blocks_freed
        self.lines = []         # (text, group): lines of one group may come in any order
        self.group = 0
        self.uncertain_at = None  # index of the first line after a tie the model cannot decide
        # How to order each group of directories the daemon changed, in the
        # order the groups are met: None orders them by name; otherwise an
        # index into the group's permutations, and NeedChoice when the list
        # runs out.
        self.choices = None
        self.chosen = 0
        self.debug = ["debug"] if os.environ.get("ORDER_MODEL_DEBUG") else None
        self.links = {}
        self.batch = collections.deque()  # the pending candidates, kept from one shortage to the next
        self.count_links(root)

    def count_links(self, node):
        for child in node.children.values():
            if child.kind == "f":
                self.links[child.inode] = self.links.get(child.inode, 0) + 1
            if child.kind == "d":
                self.count_links(child)

    def say(self, text, group=None):
        if group is None:
            self.group += 1
            group = self.group
        self.lines.append((text, group))

    def node_at(self, parts):
        node = self.root
        for p in parts:
            node = node.children[p]
        return node

    def listing(self, node, scan_path, skip):
        kept = []
        group = None
        for name in list(node.children):
            if name in self.ignore:
                continue
            child = node.children[name]
            if child.kind != "d":
                kept.append(name)
                continue
            if (scan_path, name) in skip:
                continue
            if not child.children:
                if group is None:
                    self.group += 1
                    group = self.group
                self.say("Delete empty dir %s\n" % printable(name), group)
                del node.children[name]
                if self.dir_times_move:
                    node.mtime = NOW
                if self.dir_blocks_freed:
                    self.free += child.blocks
                continue
            kept.append(name)
        def age(n):
            t = node.children[n].mtime
            return (PRESENT if t == NOW else t, n)
        kept.sort(key=age)
        if self.debug:
            self.debug.append("%d listing %r: %s" % (len(self.lines), scan_path, ", ".join(
                "%r@%s" % (n, "NOW" if node.children[n].mtime == NOW else node.children[n].mtime) for n in kept)))
        changed = [n for n in kept if node.children[n].mtime == NOW]
        if len(changed) > 1:
            # Changed while the daemon ran: by the second of the change, then
            # by name; which second each change fell in is not known here.
            options = math.factorial(len(changed)) if len(changed) <= 5 else 1
            if options == 1 and self.uncertain_at is None:
                self.uncertain_at = len(self.lines)
            if self.choices is not None and options > 1:
                if self.chosen >= len(self.choices):
                    raise NeedChoice(options, self.lines)
                order = next(itertools.islice(itertools.permutations(changed), self.choices[self.chosen], None))
                self.chosen += 1
                at = kept.index(changed[0])
                kept[at:at + len(changed)] = list(order)
        return kept

    def search(self):
        skip = set()
        scan_path = self.monitor
        parts = []
        while True:
            node = self.node_at(parts)
            entries = self.listing(node, scan_path, skip)
            if not entries:
                if not parts:
                    self.say("Directory is empty or there is no file to be deleted, the reserved space is too big!!!\n")
                    return None
                cut = scan_path.rindex(b"/")
                parent, name = scan_path[:cut], scan_path[cut + 1:]
                self.say("skip dir %s/%s\n" % (printable(parent), printable(name)))
                skip.add((parent, name))
                scan_path = parent
                parts.pop()
                continue
            first = node.children[entries[0]]
            if first.kind != "d":
                batch = []
                for n in entries:
                    if node.children[n].kind == "d":
                        break
                    batch.append(n)
                return parts, scan_path, batch
            parts.append(entries[0])
            scan_path = scan_path + b"/" + entries[0]

    def run(self, max_steps=10**7):
        batch = self.batch
        for _ in range(max_steps):
            if self.free // MiB >= self.reserve:
                return "sleeps"
            if not batch:
                found = self.search()
                if found is None:
                    self.say("918: got error return\n")
                    return "ends"
                parts, scan_path, names = found
                batch.extend((parts, scan_path, n) for n in names)
            parts, scan_path, name = batch.popleft()
            node = self.node_at(parts)
            child = node.children.pop(name)
            if self.dir_times_move:
                node.mtime = NOW
            if child.kind == "f":
                self.links[child.inode] -= 1
                if self.links[child.inode] == 0:
                    self.free += child.blocks
            else:
                self.free += child.blocks
            self.say("Free space is smaller than %d MB, delete file %s\n"
                     % (self.reserve, printable(scan_path + b"/" + name)))
        raise RuntimeError("the model did not settle")


def copy_tree(node):
    n = Node(node.kind, node.mtime, node.size, node.target)
    n.blocks, n.inode = node.blocks, node.inode
    n.children = {k: copy_tree(v) for k, v in node.children.items()}
    return n


def all_names(node, out):
    for name, child in node.children.items():
        out.add(name)
        if child.kind == "d":
            all_names(child, out)
    return out


# ---- The daemon -------------------------------------------------------------

def in_futex_sleep(pid):
    try:
        with open("/proc/%d/syscall" % pid) as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return False
    futex = {"x86_64": "202", "aarch64": "98"}.get(os.uname().machine)
    return number == futex


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


class Run:
    """The daemon on the card, its output in a file of the scratch directory."""

    def __init__(self, binary, card, monitor_arg, ignore_arg, reserve, conf):
        env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
        args = [binary, "-m", monitor_arg, "-r", str(reserve), "-i", ignore_arg, "-c", conf]
        self.card, self.reserve = card, reserve
        self.out_path = conf + ".out"
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=env, cwd=os.path.dirname(conf))

    def settle(self, timeout=30.0):
        """Waits until the daemon has ended, or sleeps with the reserve met."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "ended"
            if free_bytes(self.card) // MiB >= self.reserve and in_futex_sleep(self.proc.pid):
                return "sleeps"
            time.sleep(0.01)
        return "timeout"

    def summaries(self):
        """How many settings summaries the daemon has printed so far."""
        with open(self.out_path, "rb") as f:
            return f.read().count(b"\nReserved space:")

    def await_summaries(self, count, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.summaries() >= count or self.proc.poll() is not None:
                return self.summaries() >= count
            time.sleep(0.01)
        return False

    def finish(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        with open(self.out_path, "rb") as f:
            data = f.read()
        os.unlink(self.out_path)
        lines = data.decode("utf-8", "surrogateescape").splitlines(keepends=True)
        # The settings summary ends with the reserve line.
        for i, line in enumerate(lines):
            if line.startswith("Reserved space:"):
                lines = lines[i + 1:]
                break
        if lines and lines[-1] == "got SIG 15, exiting...\n":
            lines = lines[:-1]
        # A reload's notice and summary are not the model's business.
        summary = ("Configure file has been changed, begin to reload config ...\n", "Monitoring directory: ",
                   "Ignore iterm list:", "Reserved space:")
        lines = [line for line in lines if not line.startswith(summary)]
        return lines, self.proc.returncode


def matched(model_lines, daemon_lines):
    """How many of the model's lines the daemon's begin with (groups in any order)."""
    at = compare(model_lines, daemon_lines[:len(model_lines)] + ["(more)"])
    return len(model_lines) if at is None or at >= len(model_lines) else at


def compare(model_lines, daemon_lines):
    """Index of the first difference, or None. Lines of one group may come in any order."""
    i = 0
    while i < len(model_lines):
        group = model_lines[i][1]
        j = i
        while j < len(model_lines) and model_lines[j][1] == group:
            j += 1
        want = sorted(t for t, _ in model_lines[i:j])
        got = sorted(daemon_lines[i:j])
        if want != got:
            return i
        i = j
    if len(daemon_lines) != len(model_lines):
        return len(model_lines)
    return None


# ---- Cards ------------------------------------------------------------------

def ensure_tool(tool, package):
    if shutil.which(tool) or os.path.exists("/usr/sbin/" + tool) or os.path.exists("/sbin/" + tool):
        return
    subprocess.run(["apt-get", "install", "-y", "-q", package], check=True,
                   stdout=subprocess.DEVNULL)


def fs_magic(path):
    out = subprocess.run(["stat", "-f", "-c", "%t", path], capture_output=True, text=True)
    return out.stdout.strip()


def mount_card(fs, card, scratch, size_mb):
    """Mounts the card; returns what umount_card needs to take it down again.

    The kernel here may lack vfat and exFAT: then the images are mounted
    through their FUSE drivers, run in the foreground as our children, and
    unmounted and waited for before the next card."""
    os.makedirs(card, exist_ok=True)
    if fs == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0755" % size_mb, "tmpfs", card], check=True)
        return (None, None)
    image = os.path.join(scratch, "card.img")
    with open(image, "wb") as f:
        f.truncate(size_mb * MiB)
    with open("/proc/filesystems") as f:
        in_kernel = any(line.split()[-1] == fs for line in f if line.strip())
    if fs == "vfat":
        ensure_tool("mkfs.vfat", "dosfstools")
        subprocess.run(["mkfs.vfat", "-F", "32", "-s", "8", "-S", "512", image], check=True,
                       stdout=subprocess.DEVNULL)
        if in_kernel:
            subprocess.run(["mount", "-t", "vfat", "-o", "loop,iocharset=utf8,shortname=mixed", image, card],
                           check=True)
            return (image, None)
        ensure_tool("fusefat", "fusefat")
        argv = ["fusefat", "-f", "-o", "rw+", image, card]
    else:
        ensure_tool("mkfs.exfat", "exfatprogs")
        subprocess.run(["mkfs.exfat", "-c", "4096", image], check=True, stdout=subprocess.DEVNULL)
        if in_kernel:
            subprocess.run(["mount", "-t", "exfat", "-o", "loop,iocharset=utf8", image, card], check=True)
            return (image, None)
        ensure_tool("mount.exfat-fuse", "exfat-fuse")
        # The driver wants a block device; the loop device is detached again
        # by umount_card.
        loop = subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                              text=True).stdout.strip()
        argv = ["mount.exfat-fuse", "-d", loop, card]
        image = (image, loop)
    before = fs_magic(card)
    driver = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while fs_magic(card) == before and driver.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    if fs_magic(card) == before:
        driver.kill()
        driver.wait()
        if isinstance(image, tuple):
            subprocess.run(["losetup", "-d", image[1]], check=True)
        raise RuntimeError("%s did not mount %s" % (argv[0], card))
    return (image, driver)


def umount_card(card, mounted):
    image, driver = mounted
    subprocess.run(["umount", card], check=True)
    if driver is not None:
        try:
            driver.wait(10)
        except subprocess.TimeoutExpired:
            driver.kill()
            driver.wait()
    if isinstance(image, tuple):
        image, loop = image
        subprocess.run(["losetup", "-d", loop], check=True)
    if image:
        os.unlink(image)


def walk_model(node, parts, out):
    for name, child in node.children.items():
        out.append((parts + [name], child))
        if child.kind == "d":
            walk_model(child, parts + [name], out)
    return out


def apply_change(model, step):
    """The model's side of a change made from outside between two shortages."""
    kind, parts = step[0], step[1]
    parent = model.node_at(parts[:-1])
    if kind == "write":
        node = parent.children[parts[-1]]
        node.mtime = NOW
        node.blocks += step[2]
        model.free -= step[2]
    elif kind == "create":
        node = Node("f", step[2])
        node.blocks, node.inode = step[3], step[4]
        model.links[node.inode] = 1
        parent.children[parts[-1]] = node
        # Every card here dates its directory on a creation, the FUSE FAT
        # driver too (which does not on a removal).
        parent.mtime = NOW
        model.free -= step[3]
    elif kind == "remove":
        node = parent.children.pop(parts[-1])
        model.links[node.inode] -= 1
        if model.links[node.inode] == 0:
            model.free += node.blocks
        parent.mtime = NOW if model.dir_times_move else parent.mtime


def outside_change(rng, model, card, monitor):
    """Between two shortages someone else writes to a file, puts an old file
    in (as a copy keeping its time would), or removes one; never a pending
    candidate, whose check before its removal is the daemon's own."""
    pending = {tuple(parts) + (name,) for parts, _, name in model.batch}
    entries = [(parts, node) for parts, node in walk_model(model.root, [], [])
               if tuple(parts) not in pending and b"filler" not in parts]
    files = [(parts, node) for parts, node in entries if node.kind == "f"]
    dirs = [[]] + [parts for parts, node in entries if node.kind == "d"]
    kind = rng.choice(["write", "create", "remove"])
    card_b = card.encode()
    if kind == "write" and files:
        parts, node = rng.choice(files)
        path = os.path.join(card_b, *parts)
        before = free_bytes(card)
        with open(path, "ab") as f:
            f.write(b"\x44" * 4096)
        grown = before - free_bytes(card)
        step = ("write", parts, grown)
    elif kind == "create":
        parts = rng.choice(dirs) + [b"new-%d" % rng.randrange(10**6)]
        path = os.path.join(card_b, *parts)
        before = free_bytes(card)
        with open(path, "wb") as f:
            f.write(b"\x45" * rng.choice([0, 4096]))
        t = rng.choice([0, 1_600_000_000, 4_200_000_000])
        os.utime(path, (t, t))
        st = os.lstat(path)
        step = ("create", parts, st.st_mtime_ns // 10**9, before - free_bytes(card), (st.st_dev, st.st_ino))
    elif kind == "remove" and files:
        parts, node = rng.choice(files)
        os.unlink(os.path.join(card_b, *parts))
        step = ("remove", parts)
    else:
        return None
    apply_change(model, step)
    return step


def removal_moves_dir_time(card):
    """Whether removing an entry gives its directory a new modification time
    on this card (a FUSE FAT driver leaves it as it was)."""
    probe = os.path.join(card, "probe")
    os.mkdir(probe)
    open(os.path.join(probe, "f"), "wb").close()
    os.utime(probe, (1_500_000_000, 1_500_000_000))
    os.unlink(os.path.join(probe, "f"))
    moved = int(os.stat(probe).st_mtime) != 1_500_000_000
    os.rmdir(probe)
    return moved


def one_case(seed, args, scratch):
    rng = random.Random(seed)
    size_mb = (256 if args.fs == "tmpfs" else 128) + (args.wide * 4096 // MiB) * 2
    card = os.path.join(scratch, "card")
    mounted = mount_card(args.fs, card, scratch, size_mb)
    run = None
    try:
        times_move = removal_moves_dir_time(card)
        if args.wide:
            tree = gen_wide(rng, args.wide)
        else:
            tree = gen_tree(rng, args.fs, rng.choice([4, 6, 10, 14]))
        build(tree, card.encode())
        names = sorted(all_names(tree, set()))
        ignore = [n for n in names if b"," not in n and n.strip() == n and b"\n" not in n
                  and rng.random() < (0.15 if not args.wide else 0.0005)]
        if rng.random() < 0.3:
            ignore.append(rng.choice([b"even", b"vent", b"events", b"rec", b"keep", b"nothing"]))
        base_free = free_bytes(card)
        dir_blocks_freed = args.fs != "tmpfs"
        # The whole tree's worth, to choose a reserve that is met midway (or never).
        full = Model(copy_tree(tree), card.encode(), ignore, 1 << 30, base_free, dir_blocks_freed, times_move)
        try:
            full.run()
        except RuntimeError:
            pass
        most = full.free // MiB
        low = base_free // MiB
        reserve = rng.randint(low + 1, max(low + 1, most)) if rng.random() < 0.85 else most + 5
        if reserve <= low:
            reserve = low + 1
        # The monitored directory as the command line gives it, and as the
        # search must then name it: trailing slashes go at start-up, "./" is
        # taken from the working directory, a bare relative name stays so.
        form = rng.choice(["absolute", "slash", "dot", "relative"])
        monitor_arg = {"absolute": card, "slash": card + "//", "dot": "./card", "relative": "card"}[form]
        monitor = card.encode() if form != "relative" else b"card"
        last_dir = monitor_arg.rstrip("/")  # what a reload compares its text with
        pristine = copy_tree(tree)
        steps = [("run",)]
        model = Model(tree, monitor, ignore + [b"filler"], reserve, base_free, dir_blocks_freed, times_move)
        outcome = model.run()
        conf = os.path.join(scratch, "roomwarden.conf")
        ignore_arg = b",".join(ignore + [b"filler"]).decode("utf-8", "surrogateescape")
        if rng.random() < args.settled:
            # Older than two seconds, the tree's directories count as settled:
            # the daemon may keep their listings from one search to the next.
            time.sleep(2.2)
        run = Run(args.binary, card, monitor_arg, ignore_arg, reserve, conf)
        phases = rng.randint(1, 4)
        events = [form]
        for phase in range(phases):
            if run.settle() != "sleeps" or outcome != "sleeps":
                break
            if phase == phases - 1:
                break
            if rng.random() < 0.4:
                # A reload naming the directory with a trailing slash: the
                # text differs, so the pending candidates go, and the slash
                # stays in every path the search builds from then on.
                text = monitor.decode("utf-8", "surrogateescape") + rng.choice(["", "/"])
                with open(conf, "w", encoding="utf-8", errors="surrogateescape") as f:
                    f.write("monitor:%s\nignore:%s\nreserve:%d" % (text, ignore_arg, reserve))
                if not run.await_summaries(run.summaries() + 1):
                    break
                steps.append(("reload", text.encode("utf-8", "surrogateescape"), text != last_dir))
                if text != last_dir:
                    model.batch.clear()
                    last_dir = text
                model.monitor = text.encode("utf-8", "surrogateescape")
                events.append("reload " + text)
                # A removal below the old text's candidates' directory is the
                # same card: the kept listings may be used, which is the point.
            for _ in range(rng.randint(0, 3) if rng.random() < args.changes else 0):
                change = outside_change(rng, model, card, monitor)
                if change:
                    steps.append(change)
                    events.append(change[0])
            # Another shortage: a file the daemon must spare takes space, and
            # the pending candidates and kept listings are used first.
            fill = rng.randint(1, 6) * MiB
            os.makedirs(os.path.join(card, "filler"), exist_ok=True)
            before = free_bytes(card)
            with open(os.path.join(card, "filler", "f%d" % phase), "wb") as f:
                f.write(b"\x33" * fill)
            model.free -= before - free_bytes(card)
            steps.append(("fill", before - free_bytes(card)))
            steps.append(("run",))
            events.append("shortage")
            outcome = model.run()
        lines, status = run.finish()

        def replay(choices):
            again = Model(copy_tree(pristine), monitor, ignore + [b"filler"], reserve, base_free, dir_blocks_freed,
                          times_move)
            again.choices = choices
            result = None
            for step in steps:
                if step[0] == "run":
                    result = again.run()
                elif step[0] == "fill":
                    again.free -= step[1]
                elif step[0] == "reload":
                    if step[2]:
                        again.batch.clear()
                    again.monitor = step[1]
                else:
                    apply_change(again, step)
            return again, result

        # Where directories the daemon changed tie, take the order that
        # follows its output furthest, one group at a time, looking a few
        # groups ahead (a group may come before any line tells it apart).
        budget = [3000]  # replays in all, beyond which no group looks ahead

        def score_of(tried, depth):
            budget[0] -= 1
            try:
                trial, _ = replay(tried)
                return matched(trial.lines, lines) + (1 if compare(trial.lines, lines) is None else 0)
            except NeedChoice as later:
                score = matched(later.lines, lines)
                if depth == 0 or later.options > 6 or budget[0] <= 0:
                    return score
                return max(score_of(tried + [o], depth - 1) for o in range(later.options))

        choices = []
        while True:
            try:
                model, outcome = replay(choices)
                break
            except NeedChoice as need:
                best, best_score = 0, -1
                for option in range(need.options):
                    score = score_of(choices + [option], 3 if need.options <= 3 else 1)
                    if score > best_score:
                        best, best_score = option, score
                choices.append(best)
        at = compare(model.lines, lines)
        if model.debug and at is not None:
            print("\n".join(model.debug[1:]))
        verdict = "agree" if at is None else ("uncertain" if model.uncertain_at is not None
                                              and at >= model.uncertain_at else "DIFFER")
        if verdict != "agree" or args.verbose:
            print("seed %d (%s): %s; reserve %d, ignore %r, model %s after %d lines, daemon status %s"
                  % (seed, args.fs, verdict, reserve, ignore[:12], outcome, len(model.lines), status))
            print("  " + ", ".join(events), flush=True)
            if verdict != "agree":
                print("  first difference at line %d" % at)
                for k in range(max(0, at - 3), max(len(model.lines), len(lines))):
                    m = model.lines[k][0] if k < len(model.lines) else "(nothing)\n"
                    d = lines[k] if k < len(lines) else "(nothing)\n"
                    mark = "  " if m == d else "!!"
                    print("  %s %3d model : %s" % (mark, k, m.rstrip("\n")))
                    print("  %s %3d daemon: %s" % (mark, k, d.rstrip("\n")))
                    if k > at + (200 if model.debug else 6):
                        break
        return verdict
    finally:
        if run is not None and run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()
        umount_card(card, mounted)


def parse_seeds(text):
    first, _, last = text.partition("-")
    return range(int(first), int(last or first) + 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--fs", default="tmpfs", choices=["tmpfs", "vfat", "exfat"])
    parser.add_argument("--seeds", default="1-50")
    parser.add_argument("--scratch", default=None, help="parent of the scratch directory (default: build-order)")
    parser.add_argument("--settled", type=float, default=0.5,
                        help="share of trees left alone for two seconds before the daemon starts")
    parser.add_argument("--changes", type=float, default=0.5,
                        help="share of later shortages preceded by changes made from outside")
    parser.add_argument("--wide", type=int, default=0,
                        help="instead of random trees: one directory of this many entries")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)

    if os.environ.get("ORDER_MODEL_IN_NAMESPACE") != "1":
        os.environ["ORDER_MODEL_IN_NAMESPACE"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:])

    # A stop ends the case at hand as an error would: its daemon is killed
    # and its card taken down before the process ends.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    parent = args.scratch or os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                          "build-order")
    os.makedirs(parent, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="order-", dir=parent)
    tally = {"agree": 0, "uncertain": 0, "DIFFER": 0}
    try:
        for seed in parse_seeds(args.seeds):
            tally[one_case(seed, args, scratch)] += 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%s: %d agree, %d uncertain, %d differ" % (args.fs, tally["agree"], tally["uncertain"], tally["DIFFER"]))
    return 1 if tally["DIFFER"] else 0


if __name__ == "__main__":
    sys.exit(main())
