#include "ririr/run_watch.hpp"

#include <mutex>

#include <pthread.h>

namespace ririr {
namespace {

// The thread Python runs signal handlers in: threading.main_thread(), asked once when the module
// is executed, and in a child process after fork() the thread that forked (the interpreter makes
// it the main thread there). A run compares its own thread with it without calling Python: a
// call could run a pending signal handler whose exception would then be lost.
std::atomic<unsigned long> g_main_thread{0};

void main_thread_after_fork() { g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed); }

}  // namespace

bool note_main_thread() {
    Ref threading(PyImport_ImportModule("threading"));
    Ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
    Ref ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
    if (!ident) return false;
    const unsigned long id = PyLong_AsUnsignedLong(ident.get());
    if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    g_main_thread.store(id, std::memory_order_relaxed);
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, main_thread_after_fork); });
    return true;
}

bool RunWatch::in_main_thread() {
    return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed);
}

}  // namespace ririr
