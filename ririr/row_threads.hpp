// Worker threads for the bulk readings: how many a call may use (the `threads` argument, the
// cores the process may run on), and one body run on several threads at once.
#pragma once

#include <cstddef>
#include <exception>

#include "rida/support/spread.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

// The cores this process may run on (its CPU affinity), at least 1.
unsigned available_cores();

// Reads a `threads` argument (nullptr when not given): None for every available core, else an
// int of at least 1 (more than the cores is allowed, at most kMaxThreads are used). False with
// TypeError or ValueError set.
inline constexpr unsigned kMaxThreads = 256;
bool threads_arg(PyObject* obj, unsigned& threads);

// Lends the pool's threads to the core's own loops (rida::ScopedSpreader), up to `threads` at
// once, the calling thread among them; threads = 1 lends none.
rida::Spreader pool_spreader(unsigned threads);

// Runs body(ctx) on up to n threads of a process-wide pool (kept from call to call: starting
// threads anew each time cost more than a 10^4-sample reading), and here. The bodies share
// their work through a feed, so a body that never gets a thread (the pool busy with another
// call's work, or the system refusing a new thread) is dropped by join() rather than waited
// for. An exception a body throws is kept and thrown again by join(), after on_fail(fail_ctx)
// has told the others to stop.
class Workers {
public:
    Workers(void (*on_fail)(void*), void* fail_ctx) : on_fail_(on_fail), fail_ctx_(fail_ctx) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { wait(); }

    // Hands up to n bodies to the pool; how many it took (each has a thread to run it).
    std::size_t start(std::size_t n, void (*body)(void*), void* ctx);
    // Runs body(ctx) here, as one more worker: an exception is kept like a thread's.
    void run_here(void (*body)(void*), void* ctx) noexcept { guard(body, ctx); }
    void join();

    // For the pool: runs one body, keeping its exception.
    void guard(void (*body)(void*), void* ctx) noexcept;

private:
    void wait() noexcept;

    void (*on_fail_)(void*);
    void* fail_ctx_;
    std::size_t pending_ = 0;     // bodies handed to the pool, not yet ended or dropped (the pool's lock)
    std::exception_ptr failure_;  // the pool's lock
};

}  // namespace ririr
