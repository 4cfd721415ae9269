#include "ririr/row_threads.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace ririr {
namespace {

struct Task {
    Workers* owner;
    void (*body)(void*);
    void* ctx;
    std::size_t* pending;  // the owner's count, under the pool's lock
};

// Threads that wait for tasks, made as calls need them and kept for the life of the process.
// Never destroyed (threads still wait in it at exit); a child after fork() starts a new one, the
// parent's threads not being there.
class Pool {
public:
    static constexpr auto kLookFor = std::chrono::microseconds(200);

    std::mutex mu;
    std::condition_variable work, ended;
    std::deque<Task> tasks;
    std::atomic<std::size_t> queued{0};  // tasks.size(), for threads that look without the lock
    std::size_t idle = 0, threads = 0;

    std::size_t add(Workers* owner, std::size_t n, void (*body)(void*), void* ctx, std::size_t& pending) {
        std::unique_lock<std::mutex> lock(mu);
        std::size_t k = 0;
        for (; k < n; ++k) {
            // A task no idle thread will take at once gets a new thread, or is not given.
            if (idle <= tasks.size() && (threads >= kMaxThreads || !grow())) break;
            tasks.push_back({owner, body, ctx, &pending});
            queued.store(tasks.size(), std::memory_order_release);
            ++pending;
        }
        lock.unlock();
        // One wake a task: waking every idle thread had them all fight for the lock, the few
        // that found a task last.
        for (std::size_t w = 0; w < k; ++w) work.notify_one();
        return k;
    }

    // Drops the owner's tasks no thread has taken, then waits for the taken ones to end.
    void finish(Workers* owner, std::size_t& pending) {
        std::unique_lock<std::mutex> lock(mu);
        for (auto it = tasks.begin(); it != tasks.end();) {
            if (it->owner == owner) {
                it = tasks.erase(it);
                queued.store(tasks.size(), std::memory_order_release);
                --pending;
            } else {
                ++it;
            }
        }
        ended.wait(lock, [&] { return pending == 0; });
    }

private:
    // One more thread (the lock held); false when the system refuses it.
    bool grow() {
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++threads;
        ++idle;
        return true;
    }

    void serve();
};

Pool* g_pool = nullptr;  // guarded by g_pool_mu
std::mutex g_pool_mu;

void before_fork() { g_pool_mu.lock(); }
void after_fork_parent() { g_pool_mu.unlock(); }
void after_fork_child() {
    g_pool = nullptr;  // the parent's is left as it was: its threads are not here
    g_pool_mu.unlock();
}

Pool& pool() {
    static const bool registered = [] {
        pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child);
        return true;
    }();
    (void)registered;
    const std::lock_guard<std::mutex> lock(g_pool_mu);
    if (g_pool == nullptr) g_pool = new Pool;
    return *g_pool;
}

void no_stop(void*) {}

// rida::Spreader::spread over the pool: the core's tasks share their work, so a body the pool
// cannot take at once is dropped, never waited for.
void spread_on_pool(void*, unsigned bodies, void (*body)(void*), void* body_ctx) {
    Workers workers(&no_stop, nullptr);
    try {
        if (bodies > 1) workers.start(bodies - 1, body, body_ctx);
    } catch (...) {  // no room for the tasks: run here alone
    }
    workers.run_here(body, body_ctx);
}  // waits for the pool's bodies (they throw nothing: rida::spread_tasks keeps their exceptions)

}  // namespace

void Pool::serve() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
        if (tasks.empty()) {
            // Readings often come in runs (energies, then feasible, then the next round's): a
            // thread that looks for a while before it sleeps saves the next call the wake of a
            // sleeping core, some 20-50 us a thread on a virtual machine.
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kLookFor;
            while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
        work.wait(lock, [&] { return !tasks.empty(); });
        const Task t = tasks.front();
        tasks.pop_front();
        queued.store(tasks.size(), std::memory_order_release);
        --idle;
        lock.unlock();
        t.owner->guard(t.body, t.ctx);
        lock.lock();
        ++idle;
        --*t.pending;  // the owner may be gone once this is 0: nothing of it is touched after
        ended.notify_all();
    }
}

unsigned available_cores() {
#ifdef CPU_COUNT
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

bool threads_arg(PyObject* obj, unsigned& threads) {
    if (obj == nullptr || obj == Py_None) {
        threads = std::min(available_cores(), kMaxThreads);
        return true;
    }
    if (PyBool_Check(obj) || !PyLong_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "threads must be None or an int, not %.100s", Py_TYPE(obj)->tp_name);
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (n == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && n < 1)) {
        PyErr_SetString(PyExc_ValueError, "threads must be at least 1");
        return false;
    }
    threads = overflow > 0 || n > static_cast<long long>(kMaxThreads) ? kMaxThreads : static_cast<unsigned>(n);
    return true;
}

std::size_t Workers::start(std::size_t n, void (*body)(void*), void* ctx) {
    return pool().add(this, n, body, ctx, pending_);
}

void Workers::guard(void (*body)(void*), void* ctx) noexcept {
    try {
        body(ctx);
    } catch (...) {
        {
            const std::lock_guard<std::mutex> lock(pool().mu);
            if (!failure_) failure_ = std::current_exception();
        }
        on_fail_(fail_ctx_);
    }
}

void Workers::wait() noexcept { pool().finish(this, pending_); }

rida::Spreader pool_spreader(unsigned threads) {
    rida::Spreader s;
    s.spread = &spread_on_pool;
    s.threads = std::max(1u, std::min(threads, kMaxThreads));
    return s;
}

void Workers::join() {
    wait();
    if (failure_) {
        std::exception_ptr e = failure_;
        failure_ = nullptr;
        std::rethrow_exception(e);
    }
}

}  // namespace ririr
