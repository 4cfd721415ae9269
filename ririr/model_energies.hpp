// KrmxModel.energies() and energy(), and the reading of samples the per-sample methods share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ririr/model_object.hpp"

namespace ririr {

MethodRows model_energy_methods();  // energies, energy

// Reads `samples` for the model `self` as energies() does (same forms, same errors), then calls
// `work` with a snapshot of the model and the rows (row r at data + r * stride). Call inside
// guarded(); `work` runs with the interpreter lock held and releases it for the long part.
using SamplesWork = std::function<PyObject*(const rida::KrmxModel&, const std::int64_t* data, std::size_t count,
                                            std::size_t stride)>;
PyObject* over_samples(PyObject* self, PyObject* samples_obj, const SamplesWork& work);

}  // namespace ririr
