#pragma once

#include <cstddef>

// Copies `source` into the buffer `target` of `size` bytes, cut so that the
// last byte always holds NUL. Returns the length copied.
size_t copy_cut(char* target, size_t size, const char* source);

// Copies at most `count` bytes of `source` into `target` (of `size` bytes),
// with the same cut. Returns the length copied.
size_t copy_cut_n(char* target, size_t size, const char* source, size_t count);
