// A cache each thread keeps for itself, which stays safe to ask for until
// the thread's very end: a thread's last thread-local destructors, and a
// program's static destructors, may still call the stand-ins after the
// cache is destroyed.
#pragma once

namespace winsim {

template <class T>
struct ThreadCacheSlot {
    T value{};
    // Trivially destroyed, so it can be read after the slot is gone.
    static inline thread_local bool gone = false;
    ~ThreadCacheSlot() { gone = true; }
};

// This thread's T (one per type), or null once it has been destroyed: the
// caller then works without it.
template <class T>
T* ThreadCache() {
    thread_local ThreadCacheSlot<T> slot;
    return ThreadCacheSlot<T>::gone ? nullptr : &slot.value;
}

}  // namespace winsim
