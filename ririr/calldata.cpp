/*
 * Moves values between Python objects and machine registers by copying. On the way in, an object
 * goes through a fixed chain of attempts: model, sample, integer, integer buffer, sequence, None.
 * The first match fills the register; a real Python exception ends the chain at once, and an
 * object that matches nothing ends in a TypeError. Details of a refusal are gathered along the
 * chain so that the caller can build a note from them. The way out switches on the register's kind
 * and builds new Python objects.
 */
#include "ririr/calldata.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rida/report/messages.hpp"
#include "rida/support/fault.hpp"
#include "ririr/int_arrays.hpp"
#include "ririr/model_object.hpp"

namespace ririr {

using rida::vm::RegVal;

namespace {

// The __name__ of obj's type, or "<unknown>".
std::string type_name_of(PyObject* obj) {
    Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(s, static_cast<std::size_t>(n));
    }
    // Drops a failed attribute lookup or a failed UTF-8 conversion, so that the TypeError raised
    // next is not mixed up with it.
    PyErr_Clear();
    return "<unknown>";
}

PyObject* unsupported(PyObject* obj) {
    return raise(PyExc_TypeError, rida::messages::unsupported_calldata(type_name_of(obj)));
}

// NotThis leaves no exception set, so the next attempt may run. Error means an exception is
// pending and must be passed on.
enum class Conv { Ok, NotThis, Error };

// obj through the integer index protocol. A type or range failure means "not an integer" and is
// cleared; any other exception (raised by the object's own code) stays set.
Conv as_i64(PyObject* obj, std::int64_t& out, bool* out_of_range = nullptr) {
    if (!PyIndex_Check(obj)) return Conv::NotThis;
    if (to_i64(obj, out)) return Conv::Ok;
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        // The exception type has to be read before PyErr_Clear. An OverflowError sets the flag to
        // true and a TypeError sets it to false.
        if (out_of_range != nullptr) *out_of_range = PyErr_ExceptionMatches(PyExc_OverflowError);
        PyErr_Clear();
        return Conv::NotThis;
    }
    return Conv::Error;
}

// Collects the items of an iterable as integers. For [1, 2, "x"] it pushes 1 and 2, then returns
// NotThis with why.item = 2 and why.item_type = "str". `out` may then hold the leading items, so
// callers should pass a scratch vector.
Conv as_int_vector(PyObject* obj, rida::vm::VecInt& out, Refusal& why) {
    Ref iter(PyObject_GetIter(obj));
    if (!iter) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Conv::Error;
        PyErr_Clear();
        return Conv::NotThis;
    }
    for (std::size_t i = 0;; ++i) {
        Ref item(PyIter_Next(iter.get()));
        // PyIter_Next returns null both at the end and on failure; a pending exception tells them
        // apart. An empty sequence gives Ok and an empty vector.
        if (!item) return PyErr_Occurred() ? Conv::Error : Conv::Ok;
        std::int64_t v = 0;
        const Conv c = as_i64(item.get(), v, &why.out_of_range);
        if (c == Conv::NotThis) {
            why.item = i;
            why.item_type = type_name_of(item.get());
        }
        if (c != Conv::Ok) return c;
        out.push_back(v);
    }
}

}  // namespace

std::string refusal_note(std::size_t index, const Refusal& why) {
    return rida::hints::calldata_note(index, why);
}

bool to_regval(PyObject* obj, RegVal& out, Refusal& why) {
    if (is_py_model(obj)) {
        // The guard lives to the end of this block, so shared access is held while the model is
        // copied.
        SharedAccess guard(*py_model_access(obj), "KrmxModel");
        if (!guard.ok()) return false;
        out.emplace<rida::vm::kModel>(*py_model_value(obj));
        return true;
    }
    if (is_py_sample(obj)) {
        SharedAccess guard(*py_sample_access(obj), "KrmxSample");
        if (!guard.ok()) return false;
        out.emplace<rida::vm::kSample>(*py_sample_value(obj));
        return true;
    }
    std::int64_t v = 0;
    switch (as_i64(obj, v, &why.out_of_range)) {
        case Conv::Ok: out.emplace<rida::vm::kInt>(v); return true;
        case Conv::Error: return false;
        // Leaves just the switch. An out-of-range int matches none of the later attempts and
        // reaches the TypeError with why.out_of_range set.
        case Conv::NotThis: break;
    }
    {
        rida::vm::VecInt items;  // numpy integer vectors and the like
        switch (read_int_buffer(obj, items)) {
            case IntBuffer::Read: out.emplace<rida::vm::kVecInt>(std::move(items)); return true;
            case IntBuffer::Failed: return false;
            case IntBuffer::NotThis: break;
        }
    }
    // A str is a sequence too. Without the exclusion, "12" would be refused for its item 0 and the
    // note would describe a character. Sets, dicts and generators fail PySequence_Check and are
    // not iterated.
    if (!PyUnicode_Check(obj) && PySequence_Check(obj)) {
        rida::vm::VecInt items;
        switch (as_int_vector(obj, items, why)) {
            case Conv::Ok: out.emplace<rida::vm::kVecInt>(std::move(items)); return true;
            case Conv::Error: return false;
            case Conv::NotThis: break;
        }
    }
    if (obj == Py_None) {
        out.emplace<rida::vm::kUnset>();
        return true;
    }
    unsupported(obj);
    return false;
}

PyObject* int_list(const std::vector<std::int64_t>& v) {
    Ref list(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = PyLong_FromLongLong(v[i]);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the reference to item. If a later item fails, freeing the
        // list copes with the slots still null.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

PyObject* to_python(const RegVal& v) {
    switch (v.index()) {
        case rida::vm::kUnset: Py_RETURN_NONE;
        case rida::vm::kInt: return PyLong_FromLongLong(std::get<rida::vm::kInt>(v));
        case rida::vm::kVecInt: return int_list(std::get<rida::vm::kVecInt>(v));
        case rida::vm::kVecKrmx: {
            const auto& models = std::get<rida::vm::kVecKrmx>(v);
            Ref list(PyList_New(static_cast<Py_ssize_t>(models.size())));
            if (!list) return nullptr;
            for (std::size_t i = 0; i < models.size(); ++i) {
                PyObject* item = new_py_model(rida::KrmxModel(models[i]));
                if (item == nullptr) return nullptr;
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            }
            return list.release();
        }
        case rida::vm::kModel: return new_py_model(rida::KrmxModel(std::get<rida::vm::kModel>(v)));
        case rida::vm::kSample: return new_py_sample(rida::KrmxSample(std::get<rida::vm::kSample>(v)));
    }
    // Reached when the index is none of the six kinds above, as for a valueless variant.
    rida::fault("register value of unknown kind");
}

}  // namespace ririr
