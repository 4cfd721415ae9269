// KrmxModel's penalty weights: with_weights(), weight_bounds(), constraint_stats() and
// tune_weights() (the loop itself is Python: ririr._weights).
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_weight_methods();  // constraint_stats, with_weights, weight_bounds, tune_weights

}  // namespace ririr
