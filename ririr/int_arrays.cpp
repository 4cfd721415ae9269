/*
 * Brings Python integers into 64-bit form for the core and deals out a sample matrix to threads
 * piece by piece. IntArg::load describes a buffer in place where it can and otherwise converts a
 * sequence element by element, while read_int_buffer copies a buffer into a vector. For
 * SampleRows, plan must succeed first: it fixes the piece size, the number of workers and the
 * slots. After that spread runs the body on the workers, which fetch pieces through next. Where
 * rows have to be copied, the calling thread fills slots in produce and the workers take them from
 * ready_ and hand them back through free_, both guarded by mu_.
 */
#include "ririr/int_arrays.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace ririr {

// Accepts an optional byte-order prefix followed by exactly one type letter, and leaves kind alone
// when it returns false. "<q" with 8-byte items gives I64; ">q" is refused, but ">b" passes
// because a single byte has no order.
bool int_kind_of(const Py_buffer& view, rida::IntColumn::Kind& kind) {
    using K = rida::IntColumn::Kind;
    // In the buffer protocol a null format means unsigned bytes.
    const char* f = view.format == nullptr ? "B" : view.format;
    bool native_order = true;
    if (*f == '@' || *f == '=' || *f == '<') {
        ++f;
    } else if (*f == '>' || *f == '!') {
        native_order = false;
        ++f;
    }
    // Refuses an empty format and longer ones, such as the repeat count in "2i" or a record
    // layout.
    if (f[0] == '\0' || f[1] != '\0') return false;
    if (f[0] == '?' && view.itemsize == 1) {  // bool is an int in Python: False 0, True 1
        kind = K::Bool;
        return true;
    }
    bool is_signed = false;
    // The letter decides only the sign. The width comes from itemsize, because 'l' is 4 bytes on
    // some platforms and 8 on others.
    switch (f[0]) {
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': is_signed = true; break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': is_signed = false; break;
        default: return false;
    }
    if (!native_order && view.itemsize != 1) return false;  // big-endian data on a little-endian machine
    static_assert(std::endian::native == std::endian::little, "buffers are read as little-endian");
    switch (view.itemsize) {
        case 1: kind = is_signed ? K::I8 : K::U8; return true;
        case 2: kind = is_signed ? K::I16 : K::U16; return true;
        case 4: kind = is_signed ? K::I32 : K::U32; return true;
        case 8: kind = is_signed ? K::I64 : K::U64; return true;
        default: return false;
    }
}

// Written like a Python tuple: "(3, 4)", "(5,)" for one dimension and "()" for none.
std::string shape_text(const Py_buffer& view) {
    std::string s = "(";
    for (int d = 0; d < view.ndim; ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(view.shape != nullptr ? view.shape[d] : view.len / view.itemsize);
    }
    if (view.ndim == 1) s += ",";
    return s + ")";
}

namespace {

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Stores each element as its 64 bits, with role setting the range: Index takes 0 to 2^64-1, Value
// the int64 range. So -1 as a Value is stored with all bits set and reads back as -1 through an
// I64 column, while 2^63 is accepted as an Index and refused as a Value. On false, out may hold
// the elements before the bad one.
bool load_sequence(PyObject* obj, const std::string& what, IntRole role, std::vector<std::uint64_t>& out) {
    Ref seq(PySequence_Fast(obj, ""));
    if (!seq) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s must be an integer array or a sequence of int, not %.100s", what.c_str(),
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        // Borrowed from the list: a re-entrant __index__ could shrink the list, so take a reference.
        if (k >= PySequence_Fast_GET_SIZE(seq.get())) break;
        PyObject* borrowed = PySequence_Fast_GET_ITEM(seq.get(), k);
        Py_INCREF(borrowed);
        Ref item(borrowed);
        const std::string at = what + "[" + std::to_string(k) + "]";
        // Admits whatever has __index__, so numpy integers and bool pass while float does not.
        if (!PyIndex_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "%s must be an integer, not %.100s", at.c_str(), type_name(item.get()).c_str());
            return false;
        }
        Ref index(PyNumber_Index(item.get()));
        if (!index) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        // -1 is also a legal value, so only a pending error marks failure. Out of range, the call
        // returns -1 without an error and sets overflow to the sign.
        if (v == -1 && PyErr_Occurred()) return false;
        if (overflow == 0) {
            if (role == IntRole::Index && v < 0) {
                PyErr_Format(PyExc_ValueError, "%s = %lld is negative", at.c_str(), v);
                return false;
            }
            out.push_back(static_cast<std::uint64_t>(v));
            continue;
        }
        if (overflow < 0) {
            PyErr_Format(PyExc_ValueError, "%s = %S is %s", at.c_str(), index.get(),
                         role == IntRole::Index ? "negative" : "below the int64 range");
            return false;
        }
        if (role == IntRole::Value) {
            PyErr_Format(PyExc_ValueError, "%s = %S does not fit int64", at.c_str(), index.get());
            return false;
        }
        // Reached only for an Index above the int64 maximum. 2^64-1 equals the error value and so
        // needs the PyErr_Occurred test; 2^64 does fail, and its OverflowError is replaced by a
        // ValueError naming the element.
        const unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%s = %S does not fit uint64", at.c_str(), index.get());
            return false;
        }
        out.push_back(u);
    }
    return true;
}

}  // namespace

bool is_object_buffer(PyObject* obj) {
    if (!PyObject_CheckBuffer(obj)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        // The failure is dropped here because IntArg::load then requests the same buffer itself
        // and reports the error from there.
        PyErr_Clear();
        return false;
    }
    const bool objects = view.format != nullptr && view.format[0] == 'O' && view.format[1] == '\0';
    PyBuffer_Release(&view);
    return objects;
}

// On success column_ points into view_ or owned_, so it is usable only while this object holds
// them unchanged. False means a Python error is set.
bool IntArg::load(PyObject* obj, const std::string& what, IntRole role) {
    using K = rida::IntColumn::Kind;
    // An array of Python objects (numpy dtype=object) holds pointers: its elements are converted
    // one by one like any other sequence's.
    if (PyObject_CheckBuffer(obj) && !is_object_buffer(obj)) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) return false;
        // Recorded before the checks, so that the early returns below still leave the object
        // knowing it holds a view.
        has_view_ = true;
        K kind{};
        if (!int_kind_of(view_, kind)) {
            PyErr_Format(PyExc_TypeError, "%s must be an array of integers, not of format '%s'", what.c_str(),
                         view_.format == nullptr ? "B" : view_.format);
            return false;
        }
        if (view_.ndim != 1) {
            PyErr_Format(PyExc_ValueError, "%s must be 1-dimensional, got shape %s", what.c_str(), shape_text(view_).c_str());
            return false;
        }
        // The stride is in bytes and need not equal the item size: every second element of an
        // int64 array has stride 16, and a reversed array has a negative one.
        column_ = {static_cast<const std::byte*>(view_.buf), view_.strides != nullptr ? view_.strides[0] : view_.itemsize,
                   static_cast<std::size_t>(view_.shape != nullptr ? view_.shape[0] : view_.len / view_.itemsize), kind};
        return true;
    }
    // These can be iterated, so PySequence_Fast would accept them and an empty one would pass as
    // an empty array.
    if (PyUnicode_Check(obj) || PyDict_Check(obj) || PyAnySet_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer array or a sequence of int, not %.100s", what.c_str(),
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    if (!load_sequence(obj, what, role, owned_)) return false;
    // The kind must match what load_sequence admitted: U64 for indices, which may exceed the int64
    // maximum, and I64 for values, which may be negative.
    column_ = {reinterpret_cast<const std::byte*>(owned_.data()), sizeof(std::uint64_t), owned_.size(),
               role == IntRole::Index ? K::U64 : K::I64};
    return true;
}

// NotThis comes back with no Python error set, leaving the caller free to read obj another way;
// Failed follows a refused resize_for. Unless the result is Read, out ends up empty.
IntBuffer read_int_buffer(PyObject* obj, std::vector<std::int64_t>& out) {
    if (!PyObject_CheckBuffer(obj)) return IntBuffer::NotThis;
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return IntBuffer::NotThis;
    }
    rida::IntColumn::Kind kind{};
    IntBuffer result = int_kind_of(view, kind) && view.ndim == 1 ? IntBuffer::Read : IntBuffer::NotThis;
    if (result == IntBuffer::Read) {
        // shape and strides can be used without a null test because PyBUF_RECORDS_RO asks the
        // exporter for both.
        const rida::IntColumn c{static_cast<const std::byte*>(view.buf), view.strides[0],
                                static_cast<std::size_t>(view.shape[0]), kind};
        try {
            if (!resize_for(out, c.len, "calldata")) {
                result = IntBuffer::Failed;
            } else {
                // Each element read once, then checked in the copy: numpy writes some arrays
                // without the interpreter lock, so another thread may change this one meanwhile.
                for (std::size_t k = 0; k < c.len; ++k) out[k] = static_cast<std::int64_t>(c.bits(k));
                // A uint64 above the int64 maximum turns negative in the cast, 2^63 becoming
                // -2^63, so a negative element here means the value did not fit.
                if (kind == rida::IntColumn::Kind::U64 && std::any_of(out.begin(), out.end(), [](std::int64_t v) { return v < 0; }))
                    result = IntBuffer::NotThis;
            }
        } catch (...) {
            // The view has to be released before the exception leaves, or the exporter would stay
            // pinned; a bytearray, for one, could no longer be resized.
            PyBuffer_Release(&view);
            throw;
        }
    }
    PyBuffer_Release(&view);
    if (result != IntBuffer::Read) out.clear();
    return result;
}

// Returns false in every case, so a caller can report and fail in one return statement. A product
// that overflows is shown as SIZE_MAX.
bool too_large(const char* what, std::size_t n, std::size_t bytes) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(n, bytes, &total)) total = SIZE_MAX;
    PyErr_Format(PyExc_MemoryError, "%s: %zu elements of %zu bytes do not fit in memory (%zu bytes could not be "
                 "allocated)", what, n, bytes, total);
    return false;
}

PyObject* import_for(const char* module, const char* who) {
    PyObject* m = PyImport_ImportModule(module);
    // Only an ImportError, which includes ModuleNotFoundError, becomes the install hint; other
    // exceptions raised while importing pass through.
    if (m == nullptr && PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "%s needs %s: pip install %s", who, module, module);
    }
    return m;
}

// Returns a new reference, with data pointing at the array's elements for as long as the array
// keeps its memory. Use data only when the result is not null, since it is also written before the
// size check fails.
PyObject* new_numpy_vector(PyObject* numpy, const char* dtype, std::size_t n, void*& data) {
    Ref array(PyObject_CallMethod(numpy, "empty", "(ns)", static_cast<Py_ssize_t>(n), dtype));
    if (!array) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    const std::size_t item = std::strcmp(dtype, "bool") == 0 ? 1 : 8;  // bool, or int64 and uint64
    // The division is tested first so that n * item cannot overflow. For n = 3 and "int64" the
    // buffer must be exactly 24 bytes.
    const bool complete = n <= static_cast<std::size_t>(PY_SSIZE_T_MAX) / item && view.len == static_cast<Py_ssize_t>(n * item);
    data = view.buf;
    // The array owns its memory; the view only pinned it while we looked.
    PyBuffer_Release(&view);
    if (!complete) {
        // numpy.empty is looked up on the module each time, and may have been replaced.
        PyErr_Format(PyExc_RuntimeError, "numpy.empty(%zu, '%s') returned an array of another size", n, dtype);
        return nullptr;
    }
    return array.release();
}

}  // namespace ririr

namespace ririr {

// Chooses piece_rows_, workers_ and pieces_, then allocates what the threads will need, so that
// running out of memory shows up here as false. The max(..., 1) terms keep a zero width or zero
// work from dividing by zero.
bool SampleRows::plan(std::uint64_t row_work, unsigned threads) {
    const std::size_t by_bytes = kPieceBytes / (sizeof(std::int64_t) * std::max<std::size_t>(width_, 1));
    const std::uint64_t by_work = kPieceWork / std::max<std::uint64_t>(row_work, 1);
    piece_rows_ = std::max<std::size_t>(1, std::min<std::uint64_t>(by_bytes, by_work));
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(count_), std::max<std::uint64_t>(row_work, 1), &total))
        total = std::numeric_limits<std::uint64_t>::max();
    // One worker for each full kThreadWork of total work, and at least one, so small jobs stay on
    // the calling thread.
    const std::uint64_t worth = std::max<std::uint64_t>(total / kThreadWork, 1);
    workers_ = static_cast<unsigned>(std::min<std::uint64_t>(std::max(threads, 1u), worth));
    // A few pieces a thread, so that a thread slowed by others' work leaves the rest to them.
    if (workers_ > 1) piece_rows_ = std::min(piece_rows_, std::max<std::size_t>(1, count_ / (std::size_t{4} * workers_)));
    // Rounds down to whole blocks: 29 rows become 24, while fewer than 8 stay as they are.
    if (piece_rows_ >= 8) piece_rows_ -= piece_rows_ % 8;  // energies work in blocks of 8 rows
    // Division rounding up, without a sum that could overflow: 100 rows in pieces of 24 give 99 /
    // 24 + 1 = 5, the last piece holding 4 rows.
    pieces_ = count_ == 0 ? 0 : (count_ - 1) / piece_rows_ + 1;
    workers_ = static_cast<unsigned>(std::min<std::size_t>(workers_, std::max<std::size_t>(pieces_, 1)));
    // Elements in the largest piece, which is also the distance between slots. next and produce
    // compute it again and must use the same formula.
    const std::size_t one = std::min(piece_rows_, count_) * width_;
    if (widened()) {
        std::size_t all = 0;  // a piece for each thread that reads
        if (__builtin_mul_overflow(one, std::size_t{workers_}, &all)) return too_large("samples", one, 8 * workers_);
        if (!resize_for(slots_, all, "samples")) return false;
    } else if (copied()) {
        if (!resize_for(piece_, one, "samples")) return false;
        // Two slots per worker let the producer fill one while another is being read; piece_
        // serves the case where the calling thread copies and reads alone.
        if (workers_ > 1) {
            std::size_t all = 0;
            if (__builtin_mul_overflow(one, std::size_t{2} * workers_, &all)) return too_large("samples", one, 16 * workers_);
            if (!resize_for(slots_, all, "samples")) return false;
            // Reserved to the number of slots, so the later push_backs under mu_ never allocate.
            free_.reserve(std::size_t{2} * workers_);
            ready_.reserve(std::size_t{2} * workers_);
        }
    }
    return true;
}

void SampleRows::halt() {
    // Storing under the lock closes the gap between a waiter testing its condition and falling
    // asleep, in which the notification would otherwise be lost.
    const std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true, std::memory_order_relaxed);
    slot_free_.notify_all();
    piece_ready_.notify_all();
}

// Gives the calling thread or a worker its next piece, and false once the pieces run out or the
// run is stopped. Pass the same piece object each time, because its mark remembers the slot it
// occupies.
bool SampleRows::next(rida::RowPiece& piece) {
    if (stop_.load(std::memory_order_relaxed)) return false;
    const bool caller = std::this_thread::get_id() == caller_;
    const bool copied = this->copied();
    // With copied rows, only the calling thread working alone copies for itself further down; the
    // workers wait for pieces from produce.
    if (copied && !(caller && !producing_)) return take_ready(piece);
    // The atomic increment gives each piece to one thread. Relaxed order is enough because the
    // counter publishes no other data.
    const std::size_t k = next_piece_.fetch_add(1, std::memory_order_relaxed);
    if (k >= pieces_) return false;
    const std::size_t first = k * piece_rows_, n = std::min(piece_rows_, count_ - first);
    if (caller) {
        const Clock::time_point now = Clock::now();
        // A copy needs locked_step for every piece; otherwise the calling thread enters it with
        // nothing to do, at most once per kSignalPeriod.
        if (copied || now - last_signals_ >= kSignalPeriod) {
            last_signals_ = now;
            if (!locked_step([&] { return !copied || copy_piece(first, n, piece_.data()); })) return false;
        }
    }
    if (copied) {
        // The buffer is reused, so these rows last only until the following call.
        piece = rida::RowPiece{piece_.data(), n, width_, first};
    } else if (widened()) {
        // Each thread widens into its own slot, taken on its first piece and kept: at most one
        // slot a thread, and as many threads as workers_.
        std::size_t slot = piece.mark;
        if (slot == kNone) slot = next_slot_.fetch_add(1, std::memory_order_relaxed);
        std::int64_t* to = slots_.data() + slot * std::min(piece_rows_, count_) * width_;
        (void)copy_piece(first, n, to);  // only uint64 values can fail to fit
        piece = rida::RowPiece{to, n, width_, first};
        // The new RowPiece above replaced the old mark, so the slot is written back for the
        // thread's next call.
        piece.mark = slot;
    } else if (has_view_) {
        // Read in place: the step between rows is row_elems_, counted in elements, and may differ
        // from width_.
        piece = rida::RowPiece{static_cast<const std::int64_t*>(view_.buf) + first * row_elems_, n, row_elems_, first};
    } else {
        piece = rida::RowPiece{owned_.data() + first * width_, n, width_, first};
    }
    return true;
}

bool SampleRows::take_ready(rida::RowPiece& piece) {
    std::unique_lock<std::mutex> lock(mu_);
    // Asking for another piece means the reader has finished with the last one, so its slot goes
    // back to the producer before waiting. Waiting first could leave both sides stuck, with no
    // slot free and no piece ready.
    if (piece.mark != kNone) {
        free_.push_back(piece.mark);
        piece.mark = kNone;
        slot_free_.notify_one();
    }
    piece_ready_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || !ready_.empty() || produced_; });
    // Pieces still queued after produced_ is set are handed out first; an empty queue at this
    // point means that no more will come.
    if (stop_.load(std::memory_order_relaxed) || ready_.empty()) return false;
    piece = ready_.back();  // any order: each piece says where its rows go
    ready_.pop_back();
    return true;
}

// Runs on the calling thread while the workers read, and draws piece numbers from the same counter
// as next.
void SampleRows::produce() {
    const std::size_t one = std::min(piece_rows_, count_) * width_;
    for (;;) {
        const std::size_t k = next_piece_.fetch_add(1, std::memory_order_relaxed);
        if (k >= pieces_) break;
        std::size_t slot = kNone;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // The lock covers only taking the slot, not the copy, so workers can return slots and
            // fetch pieces meanwhile.
            slot_free_.wait(lock, [&] { return stop_.load(std::memory_order_relaxed) || !free_.empty(); });
            if (stop_.load(std::memory_order_relaxed)) break;
            slot = free_.back();
            free_.pop_back();
        }
        const std::size_t first = k * piece_rows_, n = std::min(piece_rows_, count_ - first);
        std::int64_t* to = slots_.data() + slot * one;
        if (!locked_step([&] { return copy_piece(first, n, to); })) break;
        rida::RowPiece p{to, n, width_, first};
        p.mark = slot;
        const std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(p);  // reserved: room for every slot
        piece_ready_.notify_one();
    }
    const std::lock_guard<std::mutex> lock(mu_);
    // Set however the loop ended, since workers waiting in take_ready would otherwise sleep on and
    // the join in spread would not return.
    produced_ = true;
    piece_ready_.notify_all();
}

// Returns only after the workers are joined, so ctx need not outlive the call. With copied rows
// plan must have chosen more than one worker, as the slots are sized only then.
void SampleRows::spread(void (*body)(void*), void* ctx) {
    Workers workers(&SampleRows::stop, this);
    if (copied()) {
        for (std::size_t k = 0; k < std::size_t{2} * workers_; ++k) free_.push_back(k);
        // Starts the full number of workers because this thread will be copying rather than
        // reading.
        if (workers.start(workers_, body, ctx) == 0) {
            workers.run_here(body, ctx);  // no thread to hand pieces to: copy and read them here
        } else {
            // next consults producing_ only on the calling thread, so changing it while workers
            // run does not race with them.
            producing_ = true;
            produce();
            producing_ = false;
        }
    } else {
        // This thread reads too, so one fewer is started. If fewer start than asked, the shared
        // counter lets the others take over their pieces.
        workers.start(workers_ - 1, body, ctx);
        workers.run_here(body, ctx);
    }
    workers.join();
}

// Packs n rows width_ apart into to, whatever the strides of the view: with width_ 3, the third
// row lands at to + 6. It stops at the first row that copy_values refuses.
bool SampleRows::copy_piece(std::size_t first, std::size_t n, std::int64_t* to) noexcept {
    const Py_ssize_t s0 = view_.strides[0], s1 = view_.strides[1];
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t at = first + r;
        // The row number is made signed before multiplying, because a stride can be negative when
        // the array is a reversed view.
        const rida::IntColumn row{static_cast<const std::byte*>(view_.buf) + static_cast<Py_ssize_t>(at) * s0, s1,
                                  width_, kind_};
        if (!copy_values(row, to + r * width_, "samples", &at)) return false;
    }
    return true;
}

}  // namespace ririr
