// KrmxModel's penalty weights: with_weights(), weight_bounds(), constraint_stats() and
// tune_weights() (the loop itself is Python: ririr._weights), registered in vm_model.cpp.
#pragma once

#include "ririr/py_support.hpp"

namespace ririr {

PyObject* model_with_weights(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_weight_bounds(PyObject* self, PyObject*);
PyObject* model_constraint_stats(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_tune_weights(PyObject* self, PyObject* args, PyObject* kwargs);

extern const char kWithWeightsDoc[];
extern const char kWeightBoundsDoc[];
extern const char kConstraintStatsDoc[];
extern const char kTuneWeightsDoc[];

}  // namespace ririr
