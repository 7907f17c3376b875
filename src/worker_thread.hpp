// The threads linerec starts: a small stack each, and the stop signals
// held from their first instruction, on every platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linerec {

// Address space each thread reserves for its stack. Every buffer is static
// or in the heap, so a thread uses some kilobytes; the rest is slack for
// sanitizers and the C library. The system's default (8 MiB) would cost a
// run several times its buffers' address space under a memory limit.
inline constexpr std::size_t thread_stack = 256 << 10;

// A thread with one owner, which joins it before it goes: the destructor
// joins one still running, so that no path leaves it behind. A new thread
// holds the stop signals; its body takes them back itself if it is to take
// stops at all. The thread that starts it keeps the mask it had.
class worker_thread {
public:
    worker_thread() = default;
    ~worker_thread() { join(); }
    worker_thread(const worker_thread&) = delete;
    worker_thread& operator=(const worker_thread&) = delete;

    // Runs (object->*body)() on a new thread; false when the system gives
    // none (no thread, no memory for its stack), and nothing runs.
    template <class T, void (T::*body)()>
    bool start(T* object)
    {
        return start_body([](void* o) { (static_cast<T*>(o)->*body)(); }, object);
    }

    bool running() const { return running_; }

    // Waits for the body to return; nothing when none was started.
    void join();

private:
    friend struct worker_start;
    bool start_body(void (*body)(void*), void* context);

    void (*body_)(void*) = nullptr;
    void* context_ = nullptr;
    std::uintptr_t handle_ = 0;  // the system's name for the thread
    bool running_ = false;
};

} // namespace linerec
