// The bottom floor of the binding reaching up to a class file: the layering check must refuse it.
#pragma once

#include "ririr/vm_model.hpp"
