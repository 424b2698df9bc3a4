#pragma once

// The calling thread's own line: where the relay composes the prefixed line it writes, and what
// lets a thread drop most repeats without the relay's lock. Included by LogRelay.cpp alone.
//
// The invariant everything here rests on:
//
//   The relay's generation moves on, under the relay's lock, each time lastLDLogMessage takes
//   another line, and never comes back. A thread's slot with a non-zero generation G holds, after
//   the prefix, the line that was lastLDLogMessage at generation G.
//
// So while the relay's generation is still G, the slot's line is the remembered line: a line equal
// to it is a repeat, known without the lock, and a line that differs from it is new, if the
// generation is still G once the lock is held. A slot's line is rewritten only while its
// generation is zero. Only a repeat of a line the rules call plain (one whose repeat may not
// pause) is dropped without the lock: a repeat changes nothing the relay remembers, and a plain
// one needs no answer before the fallback.
//
// Every call reaches its thread's slot through one thread-local access, to a plain value that
// needs no guard. In a library that hosts may load with dlopen, that access is a call into the
// dynamic loader (about 2 ns). Initial-exec TLS would make it a plain load, but it takes the
// host's static TLS, and a dlopen that finds none left fails. TLS descriptors would make it almost
// as cheap, but the slow path of some loaders has not kept every register, and clang 14 takes no
// option for them. Without thread-local storage the line would be composed in a buffer of the
// relay's and the host log written under the relay's lock: a host log that logs through the SDK
// from inside the call, or waits for a thread that does, would then deadlock.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include <QoBaseCore10/AppLog.h>

#include "LogRelayText.h"

namespace Qo::relay {

// What the relay publishes of its remembered line for the threads' slots, read without its lock.
struct Generations {
    // The generation of lastLDLogMessage; written under the relay's lock only.
    std::atomic<std::uint64_t> current{1};
    // Whether the remembered line of a generation holds the poll-failure phrase, as the generation
    // shifted up by one with the answer in the low bit. The thread that stored the line finds it
    // out once it has let go of the lock, so that the next new line need not search under the
    // lock; a value of another generation is stale.
    std::atomic<std::uint64_t> pollFailureOf{0};

    // Under the relay's lock, once lastLDLogMessage took another line; the new generation.
    std::uint64_t advance(std::uint64_t from) {
        current.store(from + 1, std::memory_order_release);
        return from + 1;
    }
    void publishPollFailure(std::uint64_t generation, bool pollFailure) {
        pollFailureOf.store(generation << 1 | (pollFailure ? 1 : 0), std::memory_order_relaxed);
    }
    // Whether the published answer is of `generation`; `pollFailure` is then set to it.
    bool pollFailureAt(std::uint64_t generation, bool& pollFailure) const {
        const std::uint64_t known = pollFailureOf.load(std::memory_order_relaxed);
        pollFailure = (known & 1) != 0;
        return known >> 1 == generation;
    }
};

enum class BufferState : unsigned char { Unused, Idle, Busy, Gone };

// A thread's part of the relay, in one cache line: the buffer's string lives in the slot itself,
// so that a line reaches the buffer's text without loading a pointer to it first.
struct alignas(64) ThreadSlot {
    // Non-zero: the line after the buffer's prefix is lastLDLogMessage of this generation.
    std::uint64_t generation;
    // Whether that line is plain, so that its repeat is only dropped.
    bool plain;
    // Busy while the host log reads the buffer, or a line is composed into it: a line logged from
    // inside the host log call is composed elsewhere. Gone once the buffer was destroyed (the
    // main thread during the host's exit), which is never undone. The buffer exists while the
    // state is Idle or Busy.
    BufferState state;
    // The buffer, made in place at the thread's first line: a slot that needs no constructor and
    // no destructor is reached without a guard.
    alignas(std::string) unsigned char storage[sizeof(std::string)];

    std::string& text() { return *std::launder(reinterpret_cast<std::string*>(storage)); }
    const std::string& text() const {
        return *std::launder(reinterpret_cast<const std::string*>(storage));
    }
};
static_assert(sizeof(ThreadSlot) == 64);
static_assert(std::is_trivially_destructible_v<ThreadSlot>);
inline thread_local ThreadSlot threadSlot{0, false, BufferState::Unused, {}};

// Destroys the slot's buffer when its thread ends. Reached only at a thread's first line, which
// registers the destruction.
struct ComposeBufferOwner {
    ~ComposeBufferOwner() {
        ThreadSlot& slot = threadSlot;
        std::destroy_at(&slot.text());
        slot.generation = 0;
        slot.state = BufferState::Gone;
    }
};
inline thread_local ComposeBufferOwner composeBufferOwner;

inline bool holdsLine(const std::string& text, std::string_view line) {
    return text.size() == kLinePrefix.size() + line.size() &&
           std::memcmp(text.data() + kLinePrefix.size(), line.data(), line.size()) == 0;
}

// What the slot tells of a line before the relay's lock is taken: true when the line repeats the
// remembered line and that is plain, so that there is nothing to take the lock for. Otherwise
// `differsFrom` is a generation whose remembered line the line differs from, or zero.
inline bool isPlainRepeat(const ThreadSlot& slot, std::string_view line,
                          const Generations& generations, std::uint64_t& differsFrom) {
    differsFrom = 0;
    if (slot.generation == 0) {
        return false;
    }
    if (!holdsLine(slot.text(), line)) {
        differsFrom = slot.generation;
        return false;
    }
    return slot.plain && slot.generation == generations.current.load(std::memory_order_acquire);
}

// The thread's buffer, or null when it has none to lend: gone, or busy in an outer call.
inline std::string* idleBuffer(ThreadSlot& slot) {
    if (slot.state == BufferState::Idle) {
        return &slot.text();
    }
    if (slot.state == BufferState::Unused) {
        static_cast<void>(&composeBufferOwner);
        new (slot.storage) std::string();
        slot.state = BufferState::Idle;
        return &slot.text();
    }
    return nullptr;
}

// Puts the prefix and `line` into the thread's idle buffer, forgetting what it held.
inline void compose(ThreadSlot& slot, std::string& text, std::string_view line) {
    slot.generation = 0;
    if (text.size() < kLinePrefix.size()) {
        // First use, or the memory was given back.
        text.assign(kLinePrefix.data(), kLinePrefix.size());
    }
    copyInto(text, kLinePrefix.size(), line);
}

inline void releaseIfHuge(ThreadSlot& slot, std::string& text) {
    if (text.capacity() > kKeptCapacity) {
        slot.generation = 0;
        std::string().swap(text);
    }
}

// Writes the prefixed line; `remembered` is the generation the line became the remembered line
// at, or zero.
inline void writeLine(ThreadSlot& slot, AppLogInforTypes type, std::string_view line,
                      std::uint64_t remembered) {
    if (std::string* buffer = idleBuffer(slot)) {
        std::string& text = *buffer;
        slot.state = BufferState::Busy;
        try {
            compose(slot, text, line);
            AppLogMgr::get().appLog(type, text);
        } catch (...) {
            slot.state = BufferState::Idle;
            throw;
        }
        slot.state = BufferState::Idle;
        slot.generation = remembered;
        slot.plain = false;  // not known until a repeat comes
        releaseIfHuge(slot, text);
        return;
    }
    std::string text;
    text.reserve(kLinePrefix.size() + line.size());
    text.append(kLinePrefix).append(line);
    AppLogMgr::get().appLog(type, text);
}

// After a plain repeat that took the lock: the thread keeps the remembered line of `generation` in
// its buffer, so that its next repeats of it are dropped without the lock. Only a shortcut: when
// the buffer is not free or cannot take the line, the next repeat takes the lock again.
inline void holdRepeat(ThreadSlot& slot, std::string_view line, std::uint64_t generation) noexcept {
    if (kLinePrefix.size() + line.size() > kKeptCapacity) {
        return;
    }
    std::string* buffer = idleBuffer(slot);
    if (buffer == nullptr) {
        return;
    }
    if (!holdsLine(*buffer, line)) {
        try {
            compose(slot, *buffer, line);
        } catch (...) {
            return;
        }
    }
    slot.generation = generation;
    slot.plain = true;
}

}  // namespace Qo::relay
