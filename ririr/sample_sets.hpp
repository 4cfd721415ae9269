// dimod SampleSets as samples: the readings of samples against a model take one directly, its
// variable labels mapped to the model's indices and its occurrence counts kept.
#pragma once

#include <cstdint>

#include "ririr/py_support.hpp"

namespace ririr {

// `samples` itself, or the rows of a SampleSet for the KrmxModel `model` (a new reference
// either way); nullptr with an error set. With `occurrences`, a SampleSet's occurrence counts
// are put there too (other samples leave it as it is).
PyObject* samples_or_rows(PyObject* model, PyObject* samples, Ref* occurrences = nullptr);

}  // namespace ririr
