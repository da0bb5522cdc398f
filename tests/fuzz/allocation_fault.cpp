// The nothrow allocation forms, replaced so that a harness can make one of
// them fail (see AllocationFault). Memory still comes from the ordinary
// forms, so every delete matches its new, under the sanitizers too.

#include <new>

#include "check.h"

namespace {

bool fails_now()
{
    fuzz::AllocationFault& fault = fuzz::allocation_fault;
    if (!fault.armed)
        return false;
    if (fault.count++ != fault.fail_at)
        return false;
    fault.failed = true;
    return true;
}

} // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (fails_now())
        return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (fails_now())
        return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
