// Integer array-likes in and out of the core, in one dimension (IntArg) and in two (SampleRows): an argument that exports a buffer of integers is
// read in place (any width and signedness, any stride); a plain sequence is converted element by
// element. numpy is imported lazily, only by the calls that return numpy arrays.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "rida/model/int_column.hpp"
#include "rida/model/row_feed.hpp"
#include "ririr/model_object.hpp"
#include "ririr/py_support.hpp"
#include "ririr/row_threads.hpp"

namespace ririr {

// How the elements of a converted sequence are read: indices are non-negative and may use all
// 64 bits, values are int64.
enum class IntRole : std::uint8_t { Index, Value };

// Reads an integer buffer's format (struct syntax, one native or little-endian integer code) as
// a column kind; false for anything else.
bool int_kind_of(const Py_buffer& view, rida::IntColumn::Kind& kind);

// One 1-D integer array-like, held until destruction. Errors name `what` ("linear indices") and
// the first offending position: TypeError for non-integers, ValueError for a wrong shape or an
// element out of range.
class IntArg {
public:
    IntArg() = default;
    IntArg(const IntArg&) = delete;
    IntArg& operator=(const IntArg&) = delete;
    ~IntArg() {
        if (has_view_) PyBuffer_Release(&view_);
    }

    bool load(PyObject* obj, const std::string& what, IntRole role);
    const rida::IntColumn& column() const { return column_; }

private:
    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<std::uint64_t> owned_;
    rida::IntColumn column_;
};

// Element k of a column loaded as IntRole::Value, as int64: an unsigned element beyond int64 is
// ValueError "<what>[k] = <value as given> does not fit int64", as for a list, never read as a
// negative number.
inline bool value_at(const rida::IntColumn& c, std::size_t k, const char* what, std::int64_t& out) {
    const std::uint64_t bits = c.bits(k);
    if (c.kind == rida::IntColumn::Kind::U64 && bits > static_cast<std::uint64_t>(INT64_MAX)) {
        PyErr_Format(PyExc_ValueError, "%s[%zu] = %llu does not fit int64", what, k, static_cast<unsigned long long>(bits));
        return false;
    }
    out = static_cast<std::int64_t>(bits);
    return true;
}

// Whether obj exports a buffer of Python objects (numpy dtype=object): converted element by
// element, not read.
bool is_object_buffer(PyObject* obj);

// The elements of a 1-D integer buffer as int64, read without a Python call per element: Read
// when `obj` exports one and every element fits int64; NotThis otherwise, with no error set, so
// the caller goes on with its general conversion; Failed with MemoryError set when the buffer
// claims more elements than memory holds.
enum class IntBuffer : std::uint8_t { Read, NotThis, Failed };
IntBuffer read_int_buffer(PyObject* obj, std::vector<std::int64_t>& out);

// MemoryError naming `what`: n elements of `bytes` each could not be allocated. Returns false.
bool too_large(const char* what, std::size_t n, std::size_t bytes);

// Sizes `out` to n elements, or MemoryError naming `what`: a stride-0 view may claim far more
// elements than memory could hold (2^62 of them), which std::vector refuses with length_error.
// The same message, with the limit, when the allocation itself fails (2^40 elements).
template <class T>
bool resize_for(std::vector<T>& out, std::size_t n, const char* what) {
    if (n > out.max_size()) {
        PyErr_Format(PyExc_MemoryError, "%s: %zu elements of %zu bytes do not fit in memory (at most %zu)", what, n,
                     sizeof(T), out.max_size());
        return false;
    }
    try {
        out.resize(n);
    } catch (const std::bad_alloc&) {
        return too_large(what, n, sizeof(T));
    }
    return true;
}

// The Python text of a buffer's shape, "(2, 3)".
std::string shape_text(const Py_buffer& view);

// `module`, imported now; ImportError "<who> needs <module>: pip install <module>" when missing.
PyObject* import_for(const char* module, const char* who);

// A new 1-D numpy array of n elements of `dtype` ("int64", "uint64", "bool"), and its writable data.
PyObject* new_numpy_vector(PyObject* numpy, const char* dtype, std::size_t n, void*& data);

// The samples as int64 rows of `width` values: rows of a 2-D integer buffer, KrmxSample objects,
// or integer sequences. Sequences and samples are converted into a copy the call owns. A
// buffer of uint64 is copied piece by piece, each piece with the interpreter lock held, so that
// the first value past int64 is the one reported; any other integer buffer is read where it
// lies without the lock (native int64 rows side by side as they are, other layouts widened a
// piece at a time by the thread that reads them), each value once.
class SampleRows {
public:
    ~SampleRows() {
        if (has_view_) PyBuffer_Release(&view_);
    }

    bool load(PyObject* obj, std::uint64_t width) {
        width_ = static_cast<std::size_t>(width);
        if (PyObject_CheckBuffer(obj) && !is_object_buffer(obj)) return load_buffer(obj, width);
        if (PyUnicode_Check(obj) || PyDict_Check(obj)) {
            PyErr_Format(PyExc_TypeError, "samples must be a 2-D integer array or a sequence of samples, not %.100s",
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        Ref seq(PySequence_Fast(obj, ""));
        if (!seq) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "samples must be a 2-D integer array or a sequence of samples, not %.100s",
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        for (Py_ssize_t r = 0; r < n && r < PySequence_Fast_GET_SIZE(seq.get()); ++r) {
            PyObject* borrowed = PySequence_Fast_GET_ITEM(seq.get(), r);
            Py_INCREF(borrowed);
            Ref item(borrowed);
            const std::string what = "samples[" + std::to_string(r) + "]";
            std::size_t before = owned_.size();
            if (is_py_sample(item.get())) {
                auto s = sample_snapshot(item.get());
                if (!s) return false;
                if (!check_width(what, s->values.size(), width)) return false;
                owned_.insert(owned_.end(), s->values.begin(), s->values.end());
            } else {
                IntArg row;
                if (!row.load(item.get(), what, IntRole::Value)) return false;
                const rida::IntColumn& c = row.column();
                if (!check_width(what, c.len, width)) return false;
                if (!resize_for(owned_, before + c.len, "samples")) return false;
                if (!copy_values(c, owned_.data() + before, what.c_str(), nullptr)) return false;
            }
            ++count_;
        }
        return true;
    }

    std::size_t count() const { return count_; }

    // Runs `fill` without the interpreter lock over a feed of the rows in pieces of about
    // kPieceWork units (`row_work` a row) and kPieceBytes of values, at least one row each,
    // spread over up to `threads` threads when the rows are worth it (kThreadWork units a
    // thread at least, a few pieces each). Rows the call owns, and a C-contiguous native int64
    // buffer, are read in place. Any other buffer but uint64 is widened piece by piece by the
    // thread that reads the piece, into a piece of memory of that thread's own. A uint64 buffer
    // is copied piece by piece with the lock held, by the calling thread, into memory the call
    // owns (two pieces a thread when it hands them to others). The calling thread runs pending
    // signal handlers between pieces (at least every kSignalPeriod); false, with the exception
    // set, when a handler raised (Ctrl-C) or a value does not fit int64: the rows not yet
    // given are then never read.
    template <class Fill>
    bool run(std::uint64_t row_work, unsigned threads, Fill&& fill) {
        if (!plan(row_work, threads)) return false;
        {
            AllowThreads unlocked;
            unlocked_ = &unlocked;
            caller_ = std::this_thread::get_id();
            last_signals_ = Clock::now();
            struct Unset {
                AllowThreads*& u;
                ~Unset() { u = nullptr; }
            } unset{unlocked_};
            fill(rida::RowFeed{&SampleRows::next, this, workers_ > 1 ? &SampleRows::spread_on : nullptr});
        }
        if (failure_) {
            restore_raised(failure_);
            return false;
        }
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    // Within a core's own cache, so the reading finds the copy there: larger pieces made
    // violations + feasible of 10^4 samples of 400 values 15-35% slower than reading in place.
    static constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
    static constexpr std::uint64_t kPieceWork = std::uint64_t{1} << 22;
    // Below this much work a thread (some 50-100 us), waking one of the pool's costs more than
    // it saves: at 2^21 feasibility of 10^4 tour samples stopped at 2 threads.
    static constexpr std::uint64_t kThreadWork = std::uint64_t{1} << 18;
    static constexpr auto kSignalPeriod = std::chrono::milliseconds(20);
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    bool plan(std::uint64_t row_work, unsigned threads);

    static bool check_width(const std::string& what, std::size_t len, std::uint64_t width) {
        if (len == width) return true;
        PyErr_Format(PyExc_ValueError, "%s has %zu values, expected %llu (the model's size)", what.c_str(), len,
                     static_cast<unsigned long long>(width));
        return false;
    }

    // Copies a column's values as int64; ValueError as for a list when an unsigned value does
    // not fit int64, naming `what` (with the row, when given) and the position.
    static bool copy_values(const rida::IntColumn& c, std::int64_t* out, const char* what, const std::size_t* row) {
        if (c.plain64()) {
            if (c.len > 0) std::memcpy(out, c.data, c.len * sizeof(std::int64_t));
        } else {
            c.bits_to(reinterpret_cast<std::uint64_t*>(out));
        }
        if (c.kind != rida::IntColumn::Kind::U64) return true;
        for (std::size_t k = 0; k < c.len; ++k)
            if (out[k] < 0) {
                const unsigned long long v = static_cast<unsigned long long>(out[k]);
                if (row != nullptr)
                    PyErr_Format(PyExc_ValueError, "%s[%zu][%zu] = %llu does not fit int64", what, *row, k, v);
                else
                    PyErr_Format(PyExc_ValueError, "%s[%zu] = %llu does not fit int64", what, k, v);
                return false;
            }
        return true;
    }

    bool load_buffer(PyObject* obj, std::uint64_t width) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) return false;
        has_view_ = true;
        if (!int_kind_of(view_, kind_)) {
            PyErr_Format(PyExc_TypeError, "samples must be an array of integers, not of format '%s'",
                         view_.format == nullptr ? "B" : view_.format);
            return false;
        }
        if (view_.ndim != 2 || static_cast<std::uint64_t>(view_.shape[1]) != width) {
            PyErr_Format(PyExc_ValueError, "samples must have shape (m, %llu), got shape %s",
                         static_cast<unsigned long long>(width), shape_text(view_).c_str());
            return false;
        }
        count_ = static_cast<std::size_t>(view_.shape[0]);
        // C-contiguous native int64, aligned: rows as the readings take them, no copy needed.
        direct_ = kind_ == rida::IntColumn::Kind::I64 && view_.strides[1] == 8 &&
                  (count_ <= 1 || view_.strides[0] == static_cast<Py_ssize_t>(8 * width_)) &&
                  reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(std::int64_t) == 0;
        row_elems_ = width_;
        // Read in pieces, but refused as a whole when its rows could not be held at all (a
        // stride-0 view of 2^40 rows of 2^22 values): the figure a copy would need.
        std::size_t total = 0;
        if (__builtin_mul_overflow(count_, width_, &total) || total > std::vector<std::int64_t>().max_size()) {
            PyErr_Format(PyExc_MemoryError, "samples: %zu rows of %zu values of 8 bytes do not fit in memory (at most "
                         "%zu values)", count_, width_, std::vector<std::int64_t>().max_size());
            return false;
        }
        return true;
    }

    static bool next(void* self, rida::RowPiece& piece) { return static_cast<SampleRows*>(self)->next(piece); }
    static void stop(void* self) { static_cast<SampleRows*>(self)->halt(); }
    static void spread_on(void* self, void (*body)(void*), void* ctx) { static_cast<SampleRows*>(self)->spread(body, ctx); }

    bool next(rida::RowPiece& piece);
    void spread(void (*body)(void*), void* ctx);
    // Runs pending signal handlers and `f` with the lock taken back; on failure keeps the
    // exception and stops the feed.
    template <class F>
    bool locked_step(F&& f) {
        const bool ok = unlocked_->with_lock([&]() noexcept {
            const bool fine = PyErr_CheckSignals() == 0 && f();
            if (!fine) failure_ = take_raised();
            return fine;
        });
        if (!ok) halt();
        return ok;
    }
    void halt();
    // A worker's next piece of a copied buffer: the one it held goes back to the free slots.
    bool take_ready(rida::RowPiece& piece);
    // The calling thread's part when others read a copied buffer: every piece in order, each
    // copied into a free slot with the lock held, then handed on.
    void produce();
    // Rows first .. first + n of the buffer into `to` (under the lock when they may not fit).
    bool copy_piece(std::size_t first, std::size_t n, std::int64_t* to) noexcept;
    // Whether the buffer's pieces are copied with the lock held (uint64) rather than widened
    // where they lie.
    bool copied() const { return has_view_ && !direct_ && kind_ == rida::IntColumn::Kind::U64; }
    bool widened() const { return has_view_ && !direct_ && kind_ != rida::IntColumn::Kind::U64; }

    Py_buffer view_{};
    bool has_view_ = false;
    rida::IntColumn::Kind kind_{};
    std::vector<std::int64_t> owned_;  // the rows, converted from a sequence
    std::vector<std::int64_t> piece_;  // the calling thread's piece of a copied buffer
    std::vector<std::int64_t> slots_;  // the pieces it hands to other threads, or each thread's widened piece
    std::atomic<std::size_t> next_slot_{0};  // widened pieces: the next thread's slot
    bool direct_ = false;              // a buffer read in place: native int64, whole rows side by side
    std::size_t row_elems_ = 0;        // from one row of a buffer read in place to the next
    std::size_t width_ = 0;
    std::size_t count_ = 0;
    std::size_t piece_rows_ = 1;
    std::size_t pieces_ = 0;
    unsigned workers_ = 1;
    bool producing_ = false;  // the calling thread copies pieces for the others (only it reads this)
    std::atomic<std::size_t> next_piece_{0};
    std::atomic<bool> stop_{false};
    std::mutex mu_;  // guards free_, ready_ and produced_
    std::condition_variable slot_free_, piece_ready_;
    std::vector<std::size_t> free_;
    std::vector<rida::RowPiece> ready_;
    bool produced_ = false;
    std::thread::id caller_;
    AllowThreads* unlocked_ = nullptr;
    Clock::time_point last_signals_;
    Ref failure_;
};

}  // namespace ririr
