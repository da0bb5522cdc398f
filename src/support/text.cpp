/*
 * Both copies share one bounded path that terminates any target of non-zero size.
 */
#include "support/text.h"

#include <cstring>

size_t copy_cut_n(char* target, size_t size, const char* source, size_t count)
{
    if (size == 0)
        return 0;
    size_t length = strnlen(source, count);
    if (length > size - 1)
        length = size - 1;
    // Unlike memcpy, memmove allows `source` and `target` to overlap.
    memmove(target, source, length);
    target[length] = '\0';
    return length;
}

size_t copy_cut(char* target, size_t size, const char* source)
{
    return copy_cut_n(target, size, source, size);
}
