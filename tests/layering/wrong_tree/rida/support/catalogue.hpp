// The core's lowest layer reaching up to the machine: the layering check must refuse it.
#pragma once

#include "rida/vm/machine.hpp"
