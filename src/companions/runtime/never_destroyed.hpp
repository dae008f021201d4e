#pragma once
// A holder whose object is never destroyed. Abandoned worker threads can still run while the
// process exits; a global they reach (a clock, a lock table, a regex, a cache, a marker text)
// must not be freed by the exit-time destructors under them. Declare such a global as a
// function-local `static NeverDestroyed<T>`: it is built on first use (thread-safe) and, the
// holder being trivially destructible, no destructor is ever registered for it.

#include <new>
#include <type_traits>
#include <utility>

namespace vellumir {

template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() = default;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() noexcept { return get(); }
    const T& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    const T* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

// The holder itself must never register an exit-time destructor.
static_assert(std::is_trivially_destructible_v<NeverDestroyed<std::pair<int, int>>>);

}  // namespace vellumir
