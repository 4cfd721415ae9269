// Stopping a run: interrupt() from another thread, and Ctrl-C (Python's signal handlers) in the
// main thread, both noticed by the poll hook the machine calls between instructions while it
// runs without the interpreter lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "rida/vm/run.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

// Whether a run is in progress, and whether it has been asked to stop. Only a run (holding the
// exclusive flag) moves it out of and back to idle; interrupt() moves running to stopping.
enum RunState : int { kIdle, kRunning, kStopping };

// Notes the thread Python runs signal handlers in (once when the module is executed, and again
// in a child after fork()); false with an error set.
bool note_main_thread();

// The poll hook of a run without the interpreter lock. Every call (between two instructions)
// looks at the interrupt request; the interval adapts so that calls come about every
// kPollPeriod whatever the instructions cost. In the main thread it takes the lock back every
// kSignalPeriod to run Python's signal handlers (Ctrl-C): only that thread handles signals, and
// taking the lock more often would slow down the threads that use it meanwhile.
class RunWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kFirstInterval = 4096;
    static constexpr std::uint64_t kMaxInterval = std::uint64_t{1} << 24;
    static constexpr auto kPollPeriod = std::chrono::microseconds(1000);
    static constexpr auto kSignalPeriod = std::chrono::milliseconds(20);

    // Made with the interpreter lock held, in the thread that runs.
    explicit RunWatch(const std::atomic<int>& run_state) : run_state_(run_state), main_thread_(in_main_thread()) {}
    // The hook for one run inside `unlocked`.
    rida::vm::Poll poll(AllowThreads& unlocked) {
        unlocked_ = &unlocked;
        last_poll_ = last_signals_ = Clock::now();
        return {&RunWatch::next, this, kFirstInterval};
    }
    // The exception a signal handler raised (the run then stopped), or null.
    PyObject* take_raised() { return raised_.release(); }

private:
    static std::uint64_t next(void* self) { return static_cast<RunWatch*>(self)->next(); }

    std::uint64_t next() {
        if (run_state_.load(std::memory_order_acquire) == kStopping) return 0;
        const Clock::time_point now = Clock::now();
        const auto took = now - last_poll_;
        last_poll_ = now;
        if (took < kPollPeriod / 4) {
            interval_ = std::min(interval_ * 2, kMaxInterval);
        } else if (took > kPollPeriod * 2) {
            const auto ratio = static_cast<std::uint64_t>(took / kPollPeriod);
            interval_ = std::max<std::uint64_t>(interval_ / ratio, 1);
        }
        if (main_thread_ && now - last_signals_ >= kSignalPeriod) {
            last_signals_ = now;
            if (unlocked_->with_lock([this] { return signal_raised(); })) return 0;
        }
        return interval_;
    }

    // Under the lock: runs pending signal handlers; true when one raised (kept in raised_).
    bool signal_raised() noexcept {
        if (PyErr_CheckSignals() == 0) return false;
        raised_ = ririr::take_raised();
        return true;
    }

    static bool in_main_thread();

    const std::atomic<int>& run_state_;
    AllowThreads* unlocked_ = nullptr;
    Clock::time_point last_poll_, last_signals_;
    std::uint64_t interval_ = kFirstInterval;
    bool main_thread_;  // only the main thread runs signal handlers: others never take the lock
    Ref raised_;
};

// Marks the machine as running for the scope (the caller holds the exclusive flag).
class Running {
public:
    explicit Running(std::atomic<int>& run_state) : state_(run_state) { state_.store(kRunning, std::memory_order_release); }
    ~Running() { state_.store(kIdle, std::memory_order_release); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    std::atomic<int>& state_;
};

}  // namespace ririr
