// KrmxModel's terms one at a time, and as lists of items.
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_terms_methods();

}  // namespace ririr
