// KrmxModel and KrmxSample as values: binary form, pickling, copies, comparison, the sample's hash
// and buffer.
#pragma once

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_bytes_methods();   // to_bytes, from_bytes
MethodRows model_copy_methods();    // __reduce__, __copy__, __deepcopy__
MethodRows sample_bytes_methods();  // to_bytes, from_bytes
MethodRows sample_copy_methods();   // __reduce__, __copy__, __deepcopy__

// The classes' slots.
PyObject* model_richcompare(PyObject* a, PyObject* b, int op);
PyObject* sample_richcompare(PyObject* a, PyObject* b, int op);
Py_hash_t sample_hash(PyObject* self);
int sample_getbuffer(PyObject* self, Py_buffer* view, int flags);
void sample_releasebuffer(PyObject* self, Py_buffer* view);

}  // namespace ririr
