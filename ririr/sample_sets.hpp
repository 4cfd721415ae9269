// dimod SampleSets as samples: the readings of samples against a model take one directly, its
// variable labels mapped to the model's indices and its occurrence counts kept.
#pragma once

#include <cstdint>

#include "ririr/py_support.hpp"

namespace ririr {

// Whether `obj` is a dimod SampleSet. dimod is never imported for this: when it is not loaded
// yet, no object can be one of its SampleSets. False with an error set only when looking fails.
bool is_sample_set(PyObject* obj, bool& failed);

// (rows, num_occurrences): the SampleSet's samples as an int64 array of shape (m, size), column
// k holding the variable labelled k, and its occurrence counts (ririr._weights.sampleset_rows).
// nullptr with an error set when a label is not an index below `size` or one is missing.
PyObject* sample_set_rows(PyObject* sample_set, std::uint64_t size);

// `samples` itself, or the rows of a SampleSet for the KrmxModel `model` (a new reference
// either way); nullptr with an error set.
PyObject* samples_or_rows(PyObject* model, PyObject* samples);

}  // namespace ririr
