// Stopping a verification from outside: a caller's check, asked now and then while the
// verifier works. The strict analysis asks it through the watch it is given; the default
// verifier's fixpoints, run inside the strict verifier, ask the watch of a StopScope open in
// their thread, so the passes keep their plain signatures (and cost nothing without one).
#pragma once

#include <cstddef>

namespace rida {

// `stop` is called now and then (every few hundred thousand steps of work); true stops the
// verification. Must not throw.
struct VerifyStop {
    bool (*stop)(void* context) = nullptr;
    void* context = nullptr;
};

// Counts the work done and asks the caller's stop check every kEvery units.
class StopWatch {
public:
    static constexpr std::size_t kEvery = std::size_t{1} << 16;

    explicit StopWatch(const VerifyStop& stop) : stop_(stop) {}
    // Counts `units` of work; true once the stop check has asked to stop.
    bool tick(std::size_t units = 1) {
        if (stopped_) return true;
        left_ = units >= left_ ? 0 : left_ - units;
        if (left_ == 0) {
            left_ = kEvery;
            if (stop_.stop != nullptr && stop_.stop(stop_.context)) stopped_ = true;
        }
        return stopped_;
    }
    bool stopped() const { return stopped_; }

private:
    VerifyStop stop_;
    std::size_t left_ = kEvery;
    bool stopped_ = false;
};

namespace detail {
inline thread_local StopWatch* t_stop_watch = nullptr;
}

// While alive, `watch` is what stop_requested() asks in this thread.
class StopScope {
public:
    explicit StopScope(StopWatch& watch) : saved_(detail::t_stop_watch) { detail::t_stop_watch = &watch; }
    ~StopScope() { detail::t_stop_watch = saved_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    StopWatch* saved_;
};

// Counts `units` of work against this thread's StopScope; true once its check asked to stop.
// Always false outside a StopScope.
inline bool stop_requested(std::size_t units = 1) {
    StopWatch* w = detail::t_stop_watch;
    return w != nullptr && w->tick(units);
}

}  // namespace rida
