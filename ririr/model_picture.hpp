// Pictures of models and samples from Python: to_svg() and the notebooks' _repr_svg_().
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_picture_methods();   // to_svg, _repr_svg_
MethodRows sample_picture_methods();  // to_svg, _repr_svg_

}  // namespace ririr
