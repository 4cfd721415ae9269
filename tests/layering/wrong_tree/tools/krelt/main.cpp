// A tool reaching into the binding: the layering check must refuse it.
#include "ririr/py_support.hpp"
