// KrmxModel._restated(): the records restated by a front-end program's own knowledge.
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_restate_methods();  // _restated

}  // namespace ririr
