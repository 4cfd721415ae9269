// The binding's side of bringing a dimod ConstrainedQuadraticModel in: the private entry that
// takes the CQM's arrays (python/ririr/_cqm_import.py pulls them out in bulk) and builds the
// penalty form in the core (rida/model/cqm_import.hpp), and the labels' text the model keeps.
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_cqm_methods();

}  // namespace ririr
