/*
 * Forwards a method call to a Python function by importing its module, looking the function up and
 * calling it, with `args` released on every path.
 */
#include "ririr/python_side.hpp"

#include <string>

namespace ririr {

PyObject* call_python_side(const char* module, const char* function, PyObject* args, PyObject* kwargs) {
    Ref owned_args(args);
    if (!owned_args) return nullptr;
    Ref mod(PyImport_ImportModule((std::string("ririr.") + module).c_str()));
    if (!mod) return nullptr;
    Ref fn(PyObject_GetAttrString(mod.get(), function));
    if (!fn) return nullptr;
    return PyObject_Call(fn.get(), owned_args.get(), kwargs);
}

}  // namespace ririr
