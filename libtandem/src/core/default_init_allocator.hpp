// An allocator that leaves new elements uninitialised: sizing a buffer that
// is about to be overwritten (a read, a sealed record) then costs nothing.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace tandem {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace tandem
