// Worker threads the core may use, offered by whoever runs it: the core makes no threads of its
// own. A caller that has threads to lend (the Python binding's process-wide pool) puts a Spreader
// in force for the work it starts (ScopedSpreader, on its thread); long loops deep inside, such
// as sorting a large model's waiting additions, ask for it (current_spreader) and split
// themselves into tasks. Without one, or with one thread, they run as they always did: here.
//
// Results never depend on the number of threads: work is cut by its size, not by the threads,
// and each task writes only its own part.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

namespace rida {

struct Spreader {
    // Runs body(body_ctx) on up to `bodies` threads at once, the calling one among them, and
    // returns when every one has ended. A body it cannot give a thread may be dropped: bodies
    // share their work (spread_tasks), so whoever runs does all of it. Must not throw.
    void (*spread)(void* ctx, unsigned bodies, void (*body)(void*), void* body_ctx) = nullptr;
    void* ctx = nullptr;
    unsigned threads = 1;  // at most this many at once
};

namespace detail {
inline thread_local const Spreader* t_spreader = nullptr;
}

// The spreader in force on this thread for work of more than one thread, or null.
inline const Spreader* current_spreader() noexcept {
    const Spreader* s = detail::t_spreader;
    return s != nullptr && s->spread != nullptr && s->threads > 1 ? s : nullptr;
}

// Puts `s` in force on this thread while it lives (null: none), as it was afterwards.
class ScopedSpreader {
public:
    explicit ScopedSpreader(const Spreader* s) noexcept : old_(detail::t_spreader) { detail::t_spreader = s; }
    ScopedSpreader(const ScopedSpreader&) = delete;
    ScopedSpreader& operator=(const ScopedSpreader&) = delete;
    ~ScopedSpreader() { detail::t_spreader = old_; }

private:
    const Spreader* old_;
};

// Runs task(k) for every k in [0, tasks), on up to `threads` threads of `s` (null: here, in
// order). Tasks are handed out one at a time, so a thread slowed by a busy machine leaves the
// rest to the others. The first exception a task throws stops the tasks not yet begun and is
// thrown here once every thread has ended.
template <class Task>
void spread_tasks(const Spreader* s, unsigned threads, std::size_t tasks, Task&& task) {
    const unsigned bodies = s == nullptr ? 1 : static_cast<unsigned>(std::min<std::size_t>({threads, s->threads, tasks}));
    if (bodies <= 1) {
        for (std::size_t k = 0; k < tasks; ++k) task(k);
        return;
    }
    struct Shared {
        Task& task;
        std::size_t tasks;
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::exception_ptr failure;
    } shared{task, tasks};
    const auto body = [](void* p) {
        Shared& sh = *static_cast<Shared*>(p);
        for (;;) {
            const std::size_t k = sh.next.fetch_add(1, std::memory_order_relaxed);
            if (k >= sh.tasks) return;
            try {
                sh.task(k);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(sh.mu);
                if (!sh.failure) sh.failure = std::current_exception();
                sh.next.store(sh.tasks, std::memory_order_relaxed);
                return;
            }
        }
    };
    s->spread(s->ctx, bodies, body, &shared);
    if (shared.failure) std::rethrow_exception(shared.failure);
}

}  // namespace rida
