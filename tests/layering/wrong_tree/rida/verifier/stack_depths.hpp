// Reaches up to the verifier it serves: the back arrow of the circle.
#pragma once

#include "rida/verifier/verifier.hpp"
