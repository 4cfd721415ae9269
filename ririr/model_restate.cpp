// KrmxModel._restated(drop, negate): the model whose records the front end restates (see
// rida/model/record_restate.hpp); private to the package's Python, which calls it once a run.
#include "ririr/model_restate.hpp"

#include <cstdint>
#include <vector>

#include "ririr/model_object.hpp"
#include "rida/model/record_restate.hpp"

namespace ririr {
namespace {

// Converts two Python sequences of positions to unsigned 64-bit vectors, takes a snapshot of the
// model, swaps the snapshot's constraint records for the restated ones and returns the result as a
// new Python model. Both sequences are converted before the snapshot is taken, so a bad argument
// fails before any model work is done.
bool positions(PyObject* seq, const char* what, std::vector<std::uint64_t>& out) {
    Ref fast(PySequence_Fast(seq, what));
    // PySequence_Fast() raises TypeError with `what` as its text when the object is not iterable,
    // which is why each caller passes a whole sentence.
    if (!fast) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k)
        if (!to_u64(PySequence_Fast_GET_ITEM(fast.get(), k), out[static_cast<std::size_t>(k)])) return false;
    return true;
}

PyObject* model_restated(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"drop", "negate", nullptr};
        PyObject *drop_obj = nullptr, *negate_obj = nullptr;
        if (!parse_args(args, kwargs, "OO:_restated", names, &drop_obj, &negate_obj)) return nullptr;
        std::vector<std::uint64_t> drop, negate;
        if (!positions(drop_obj, "_restated(): drop must be a sequence of positions", drop)) return nullptr;
        if (!positions(negate_obj, "_restated(): negate must be a sequence of positions", negate)) return nullptr;
        auto model = model_snapshot(self);
        if (!model) return nullptr;
        // The records are replaced in the snapshot, not in `self`. The return below moves the
        // snapshot out, so nothing may read `model` after it.
        model->constraints = rida::restated_records(model->constraints, drop, negate);
        return new_py_model(std::move(*model));
    });
}

const PyMethodDef kRows[] = {
    {"_restated", as_cfunction(model_restated), METH_VARARGS | METH_KEYWORDS,
     "_restated($self, /, drop, negate)\n--\n\n"
     "The model without the growth records made at the `drop` positions, and with the\n"
     "\"<=\" records made at the `negate` positions stated as the \">=\" of their negation."},
};

}  // namespace

MethodRows model_restate_methods() { return kRows; }

}  // namespace ririr
