// The model and sample value types as the machine sees them.
#pragma once

#include "rida/model/model.hpp"
