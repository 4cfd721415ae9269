// krelt run --svg DIR: a picture of each model and sample output.
#pragma once

#include <string>
#include <vector>

#include "rida/support/expected.hpp"
#include "rida/vm/regval.hpp"

namespace krelt {

// Writes DIR/output-S.svg for a model or sample in slot S and DIR/output-S-K.svg for the K-th
// model of a list in slot S, making DIR when missing. The error is the message to show.
rida::Expected<rida::Ok, std::string> write_pictures(const std::string& dir, const std::vector<rida::vm::Slot>& outputs);

}  // namespace krelt
