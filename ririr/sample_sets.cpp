#include "ririr/sample_sets.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ririr/model_object.hpp"
#include "ririr/python_side.hpp"

namespace ririr {
namespace {

// Whether `obj` is a dimod SampleSet. dimod is never imported for this: when it is not loaded
// yet, no object can be one of its SampleSets. False with an error set only when looking fails.
bool is_sample_set(PyObject* obj, bool& failed) {
    failed = false;
    Ref name(PyUnicode_FromString("dimod"));
    if (!name) {
        failed = true;
        return false;
    }
    Ref dimod(PyImport_GetModule(name.get()));
    if (!dimod) {
        failed = PyErr_Occurred() != nullptr;
        return false;
    }
    Ref type(PyObject_GetAttrString(dimod.get(), "SampleSet"));
    if (!type) {
        // A module called dimod without SampleSet: not the dimod we know, so no SampleSet.
        PyErr_Clear();
        return false;
    }
    const int is = PyObject_IsInstance(obj, type.get());
    failed = is < 0;
    return is > 0;
}

// (rows, num_occurrences) of a SampleSet: ririr._weights.sampleset_rows.
PyObject* sample_set_rows(PyObject* sample_set, std::uint64_t size) {
    return call_python_side("_weights", "sampleset_rows", Py_BuildValue("(OK)", sample_set, static_cast<unsigned long long>(size)));
}

// The same for a model that keeps the labels of the model it came from: ririr._cqm_import.
PyObject* labelled_rows(PyObject* sample_set, const std::string& labels, std::uint64_t size) {
    Ref text(PyUnicode_DecodeUTF8(labels.data(), static_cast<Py_ssize_t>(labels.size()), "strict"));
    if (!text) return nullptr;
    return call_python_side("_cqm_import", "sampleset_rows",
                            Py_BuildValue("(OOK)", sample_set, text.get(), static_cast<unsigned long long>(size)));
}

// ValueError naming the sample and the variable of an entry that is no int64.
bool refuse_entry(PyObject* sample_set, std::size_t row, std::size_t column, const std::string& value) {
    Ref variables(PyObject_GetAttrString(sample_set, "variables"));
    Ref label(variables ? PySequence_GetItem(variables.get(), static_cast<Py_ssize_t>(column)) : nullptr);
    if (!label) return false;
    PyErr_Format(PyExc_ValueError, "SampleSet sample %zu, variable %R: %s does not fit int64", row, label.get(),
                 value.c_str());
    return false;
}

// The SampleSet's values with the range checks of an array of samples: an unsigned value past
// int64, or a float outside the int64 range, is refused rather than converted (wrapped, or
// clamped to -2^63). What else a value may be (an integral float, not a string) the reading of
// the rows checks.
bool values_fit(PyObject* sample_set) {
    Ref record(PyObject_GetAttrString(sample_set, "record"));
    if (!record) return false;
    Ref values(PyObject_GetAttrString(record.get(), "sample"));
    if (!values) return false;
    if (!PyObject_CheckBuffer(values.get())) return true;
    Py_buffer view;
    if (PyObject_GetBuffer(values.get(), &view, PyBUF_RECORDS_RO) != 0) return false;
    struct Release {
        Py_buffer& v;
        ~Release() { PyBuffer_Release(&v); }
    } release{view};
    if (view.ndim != 2) return true;
    const char* format = view.format == nullptr ? "B" : view.format;
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    // Native or little-endian codes: float64, float32, and the 8-byte unsigned ones.
    const bool f64 = std::strcmp(format, "d") == 0, f32 = std::strcmp(format, "f") == 0;
    const bool u64 = view.itemsize == 8 && (std::strcmp(format, "Q") == 0 || std::strcmp(format, "L") == 0);
    if (!f64 && !f32 && !u64) return true;
    const auto* base = static_cast<const char*>(view.buf);
    for (Py_ssize_t r = 0; r < view.shape[0]; ++r)
        for (Py_ssize_t k = 0; k < view.shape[1]; ++k) {
            const char* at = base + r * view.strides[0] + k * view.strides[1];
            const auto row = static_cast<std::size_t>(r), column = static_cast<std::size_t>(k);
            if (u64) {
                std::uint64_t v = 0;
                std::memcpy(&v, at, sizeof v);
                if (v > static_cast<std::uint64_t>(INT64_MAX)) return refuse_entry(sample_set, row, column, std::to_string(v));
                continue;
            }
            double v = 0;
            if (f64) {
                std::memcpy(&v, at, sizeof v);
            } else {
                float f = 0;
                std::memcpy(&f, at, sizeof f);
                v = f;
            }
            // [-2^63, 2^63): every double there converts exactly; NaN is left to the rows' check.
            if (!std::isnan(v) && !(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) {
                char text[64];
                std::snprintf(text, sizeof text, "%.17g", v);
                return refuse_entry(sample_set, row, column, text);
            }
        }
    return true;
}

}  // namespace

PyObject* samples_or_rows(PyObject* model, PyObject* samples, Ref* occurrences) {
    bool failed = false;
    if (is_sample_set(samples, failed)) {
        std::uint64_t size = 0;
        std::string labels;
        {
            SharedAccess guard(*py_model_access(model), kModelName);
            if (!guard.ok()) return nullptr;
            size = py_model_value(model)->size;
            labels = py_model_value(model)->labels.text();
        }
        if (!values_fit(samples)) return nullptr;
        Ref pair(labels.empty() ? sample_set_rows(samples, size) : labelled_rows(samples, labels, size));
        if (!pair) return nullptr;
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
            return raise_fault("ririr._weights.sampleset_rows returned no pair");
        if (occurrences != nullptr) {
            // The counts as the SampleSet holds them, not converted to int64 on the way: the
            // reader of the counts checks them as it checks the caller's own.
            Ref record(PyObject_GetAttrString(samples, "record"));
            if (!record) return nullptr;
            *occurrences = Ref(PyObject_GetAttrString(record.get(), "num_occurrences"));
            if (!*occurrences) return nullptr;
        }
        PyObject* rows = PyTuple_GET_ITEM(pair.get(), 0);
        Py_INCREF(rows);
        return rows;
    }
    if (failed) return nullptr;
    Py_INCREF(samples);
    return samples;
}

}  // namespace ririr
