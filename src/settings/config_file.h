#pragma once

#include <string>

// The configuration file at settings.config_path: lines "monitor:<dir>",
// "ignore:<name>,<name>..." and "reserve:<MB>", keys matched without regard
// to case, the last occurrence winning.

// Reads the configuration file into the settings. monitor_dir is cleared
// first; a setting missing from the file keeps its value. Returns 0 when the
// file named a path whose status can be read, -1 when the file could not be
// opened or named no usable path (message printed), -2 when the file does
// not exist or is not readable (silent).
int load_config();

// Returns the text save_config writes: the settings with `dir` as the
// monitored directory.
std::string config_text(const char* dir);

// Writes the settings, with `dir` as the monitored directory, to
// settings.config_path. The old file is replaced atomically (a symbolic link
// at the path is kept and its target replaced, the permission bits are
// kept), so a failure at any point leaves it exactly as it was. Returns 0, or
// -1 after printing the failure.
int save_config(const char* dir);

// Waits, retrying every 3 seconds, until the settings hold a usable
// configuration; with no readable file it creates the default one once the
// default card directory exists. In a reload (`reloading`), it tells the
// service manager before its first wait that the daemon is ready: the
// reload must not stay under way while the card is out. Returns 0 once the
// settings are usable, or -1 when a stop signal arrived first.
int await_config(bool reloading);
