// The daemon is built without exceptions, so that the C++ runtime it links
// statically brings no unwinder and needs nothing from the system but libc.
// Memory comes straight from malloc; where the library would throw (an
// exhausted heap, a length beyond any real size), the process ends, as it
// would with nobody to catch. Allocations that must report failure use the
// nothrow forms, which return null.

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void out_of_memory()
{
    fputs("roomwarden: out of memory\n", stderr);
    abort();
}

} // namespace

void* operator new(std::size_t size)
{
    void* memory = malloc(size ? size : 1);
    if (!memory)
        out_of_memory();
    return memory;
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return malloc(size ? size : 1);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return malloc(size ? size : 1);
}

void operator delete(void* memory) noexcept
{
    free(memory);
}

void operator delete[](void* memory) noexcept
{
    free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept
{
    free(memory);
}

namespace std {

[[noreturn]] void __throw_bad_alloc()
{
    out_of_memory();
}

[[noreturn]] void __throw_bad_array_new_length()
{
    out_of_memory();
}

[[noreturn]] void __throw_length_error(const char*)
{
    out_of_memory();
}

[[noreturn]] void __throw_logic_error(const char* what)
{
    fprintf(stderr, "roomwarden: %s\n", what);
    abort();
}

[[noreturn]] void __throw_out_of_range_fmt(const char* what, ...)
{
    fprintf(stderr, "roomwarden: %s\n", what);
    abort();
}

} // namespace std
