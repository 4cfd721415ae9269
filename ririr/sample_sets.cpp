#include "ririr/sample_sets.hpp"

#include <string>

#include "ririr/python_side.hpp"
#include "ririr/model_object.hpp"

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
        Ref pair(labels.empty() ? sample_set_rows(samples, size) : labelled_rows(samples, labels, size));
        if (!pair) return nullptr;
        if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
            return raise_fault("ririr._weights.sampleset_rows returned no pair");
        if (occurrences != nullptr) {
            PyObject* counts = PyTuple_GET_ITEM(pair.get(), 1);
            Py_INCREF(counts);
            *occurrences = Ref(counts);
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
