// KrmxModel's terms as numpy vectors and back, and KrmxSample.from_array.
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_array_methods();   // linear_arrays, quadratic_arrays, from_arrays
MethodRows sample_array_methods();  // from_array

// ((rows, cols, values), smallest value, largest value, largest column, count of (i, i) terms),
// from one pass; for the hand-over to dimod. Call inside guarded().
PyObject* quadratic_arrays_summarised(PyObject* self, const char* who);

}  // namespace ririr
