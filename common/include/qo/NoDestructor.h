#pragma once

// A function-local static that is built on first use and never destroyed.
//
// The process-wide objects of the library, the stand-ins and our programs are reached from
// threads the host does not join: SDK threads that still log, pause or read their settings while
// the process runs its exit handlers, and signal threads. An object destroyed at exit could be
// used after its destructor by such a thread, so these objects are never destroyed; the memory is
// the process's until it ends, which is all a static's would be.
//
//   State& state() {
//       static qo::NoDestructor<State> instance;
//       return *instance;
//   }

#include <new>
#include <utility>

namespace qo {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        new (storage_) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    // Trivial on purpose: the object outlives every static destructor.
    ~NoDestructor() = default;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qo
