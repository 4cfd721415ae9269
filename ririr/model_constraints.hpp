// KrmxModel.offset, KrmxModel.constraints and the readings of samples against the records:
// violations(), feasible(), penalty_energies().
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_constraint_methods();  // violations, feasible, penalty_energies
GetSetRows model_constraint_getset();   // offset, constraints

// A new KrmxModel: `self` without what its records' instructions added (the constrained
// hand-off's objective); ValueError naming `who` when a record lies beyond the size.
PyObject* objective_model(PyObject* self, const char* who);

}  // namespace ririr
