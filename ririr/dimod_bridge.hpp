// KrmxModel.to_dimod() and KrmxModel.from_dimod(), handed over to python/ririr/_dimod_bridge.py.
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_dimod_methods();  // to_dimod, from_dimod

}  // namespace ririr
