#include "AllocationCount.h"

#include <cerrno>
#include <cstddef>

// glibc's own entry points, which the replacements below hand every request to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Plain thread-locals of the executable: reaching them allocates nothing.
thread_local bool tCounting = false;
thread_local std::uint64_t tCount = 0;

void Count() noexcept {
    if (tCounting)
        ++tCount;
}

} // namespace

void CountAllocations(bool on) noexcept {
    tCounting = on;
}

std::uint64_t AllocationsCounted() noexcept {
    return tCount;
}

extern "C" {

void* malloc(std::size_t size) {
    Count();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    Count();
    return __libc_realloc(pointer, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** pointer, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    Count();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *pointer = p;
    return 0;
}

} // extern "C"
