// ririr.verifier: static checks of programs.
#include "ririr/submodules.hpp"

namespace ririr {

bool populate_verifier(PyObject* module) {
    // Order of the members: verify, verify_source.
    (void)module;
    return true;
}

}  // namespace ririr
