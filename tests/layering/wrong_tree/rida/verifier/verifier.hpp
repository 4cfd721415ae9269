// A file of the core that includes one which includes it back (through its .cpp): a circle
// inside one folder, which the layering check must refuse.
#pragma once

#include "rida/verifier/verify_error.hpp"
