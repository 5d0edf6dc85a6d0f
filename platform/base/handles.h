// Kernel objects behind HANDLE values. Internal to the platform layer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace winsim {

// Every waitable object keeps its state under WaitMutex() and calls
// NotifyWaiters() after a change, so one wait can watch many objects.
class KObject {
public:
    virtual ~KObject() = default;
    // Both are called with WaitMutex() held.
    virtual bool Signaled() const { return false; }
    virtual void Acquire() {}  // a wait was satisfied by this object
    // Called when the last handle to the object is closed.
    virtual void LastHandleClosed() {}
};

std::mutex& WaitMutex();
void NotifyWaiters();  // call after changing a signal state (mutex may be held or not)

HANDLE NewHandle(std::shared_ptr<KObject> object);
// Handles marked HANDLE_FLAG_INHERIT, which a new process given
// bInheritHandles receives.
std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> InheritableHandles();
bool IsInheritable(HANDLE h);
std::shared_ptr<KObject> ObjectOf(HANDLE h);  // null for an unknown handle

// Objects that ReadFile, WriteFile and FlushFileBuffers work on (files,
// pipe ends, consoles). Each returns FALSE with SetLastError on failure.
class IoObject : public KObject {
public:
    virtual BOOL Read(void* buffer, DWORD size, DWORD* done) = 0;
    virtual BOOL Write(const void* buffer, DWORD size, DWORD* done) = 0;
    virtual BOOL Flush() { return TRUE; }
};

// An object backed by a host descriptor, which a child process can be given.
class DescriptorObject {
public:
    virtual ~DescriptorObject() = default;
    virtual int Descriptor() const = 0;
};

template <class T>
std::shared_ptr<T> ObjectAs(HANDLE h) {
    return std::dynamic_pointer_cast<T>(ObjectOf(h));
}

}  // namespace winsim
