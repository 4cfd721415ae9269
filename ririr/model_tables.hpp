// KrmxModel's attached tables: integer_variables, with_integers(), with_labels() and decode().
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_table_methods();  // with_integers, with_labels, decode
GetSetRows model_table_getset();   // integer_variables

}  // namespace ririr
