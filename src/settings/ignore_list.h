#pragma once

// Replaces the ignore list with the names parsed from `text`: pieces split at
// ',', trimmed of surrounding whitespace, empty pieces skipped. Returns 0, or
// -1 after a failed allocation (message printed, list left absent).
int add_ignore_iterm(const char* text);

// Returns true when the ignore list is present and holds exactly `name`
// (byte for byte, case-sensitive).
bool is_ignored(const char* name);

// Releases the whole list; it becomes absent.
void release_ignore_list();
