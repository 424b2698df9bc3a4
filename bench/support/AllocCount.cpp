// Replaces the global allocation functions of the bench binaries with counting ones. The counter
// is thread-local, so counting adds no shared write to the multi-threaded benchmarks, and it is a
// trivially constructed variable of the executable, so reaching it never allocates.

#include "AllocCount.h"

#include <cstdlib>
#include <new>

namespace {

// Grows for the life of the thread and is never reset, so a caller takes the difference of two
// readings, as countOne does.
thread_local std::uint64_t t_allocations = 0;

// Counts a request once, before trying it: retries after a new-handler add nothing, and a request
// that ends in bad_alloc is still counted.
void* allocate(std::size_t size) {
    ++t_allocations;
    // malloc(0) may return null, which the loop would take for exhausted memory, while operator
    // new must return a non-null pointer even for size 0.
    if (size == 0) {
        size = 1;
    }
    for (;;) {
        if (void* p = std::malloc(size)) {
            return p;
        }
        // Fetched again on every round, because a handler may free memory, install another handler
        // or remove itself. Once none is set, the loop ends with bad_alloc.
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    ++t_allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    for (;;) {
        // With alignment 64, 100 bytes become 163 / 64 * 64 = 128. A size of 0 rounds to 0, so one
        // full alignment unit is requested instead.
        if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler) {
            throw std::bad_alloc();
        }
        handler();
    }
}

}  // namespace

namespace qobench {
std::uint64_t threadAllocations() {
    return t_allocations;
}
}  // namespace qobench

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// The catch takes in whatever a new-handler throws as well as bad_alloc; an exception leaving this
// noexcept function would terminate the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// Every form of delete ends in free, which accepts memory from both malloc and aligned_alloc and
// ignores null. Frees leave the counter alone, so it measures requests made, not memory held.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
// The alignment isn't needed here, since aligned_alloc memory is released by plain free.
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
