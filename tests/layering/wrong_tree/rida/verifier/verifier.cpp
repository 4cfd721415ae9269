#include "rida/verifier/verifier.hpp"
#include "rida/verifier/stack_depths.hpp"
