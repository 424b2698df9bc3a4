#include "support/alloc/FailingAllocations.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace qotest::allocations {
namespace {

std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_minimumSize{0};
std::atomic<int> g_seen{0};
std::atomic<int> g_firstFailing{0};
std::atomic<int> g_lastFailing{0};

void* allocate(std::size_t size) {
    if (g_armed.load() && size >= g_minimumSize.load()) {
        const int number = g_seen.fetch_add(1) + 1;
        const int last = g_lastFailing.load();
        if (number >= g_firstFailing.load() && (last == 0 || number <= last)) {
            throw std::bad_alloc();
        }
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

void arm(std::size_t minimumSize, int firstFailing, int lastFailing) {
    g_minimumSize.store(minimumSize);
    g_firstFailing.store(firstFailing);
    g_lastFailing.store(lastFailing);
    g_seen.store(0);
    g_armed.store(true);
}

void count(std::size_t minimumSize) {
    arm(minimumSize, std::numeric_limits<int>::max());
}

void disarm() {
    g_armed.store(false);
}

int counted() {
    return g_seen.load();
}

}  // namespace qotest::allocations

void* operator new(std::size_t size) {
    return qotest::allocations::allocate(size);
}
void* operator new[](std::size_t size) {
    return qotest::allocations::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return qotest::allocations::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return qotest::allocations::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
