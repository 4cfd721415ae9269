// Values across the machine's boundary: Python objects into register values (calldata) and
// register values back into Python objects (outputs). Both cross by deep copy.
#pragma once

#include <cstddef>
#include <string>

#include "rida/report/hints.hpp"
#include "rida/vm/regval.hpp"
#include "ririr/py_support.hpp"

namespace ririr {

// Why an entry was refused, for the note on the TypeError: the message names only the entry's
// type, which for an int out of range or a list with one bad item says little.
using Refusal = rida::hints::CalldataRefusal;

// One calldata entry, in the documented order of attempts. False with an exception set; `why`
// says what was refused when that exception is the TypeError for an unsupported entry.
bool to_regval(PyObject* obj, rida::vm::RegVal& out, Refusal& why);
// The note for the TypeError of entry `index`.
std::string refusal_note(std::size_t index, const Refusal& why);

// A new Python object for an output slot or a stack value: a model's copy shares its terms, a
// sample's copies its values.
PyObject* to_python(const rida::vm::RegVal& v);
PyObject* int_list(const std::vector<std::int64_t>& v);

}  // namespace ririr
