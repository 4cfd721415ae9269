// Internal faults: broken invariants of our own code, never bad input.
// The binding layer turns them into its BaseException-derived fault type.
#pragma once

#include <stdexcept>
#include <string>

namespace rida {

class InternalFault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void fault(const std::string& what) { throw InternalFault(what); }

}  // namespace rida
