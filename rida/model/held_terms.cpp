/*
 * Drains both waiting lists into the model, then settles it once.
 */
#include "rida/model/held_terms.hpp"

namespace rida {

void HeldTerms::finish() {
    for (const auto& [i, delta] : linear_rest_) model_.add_linear_deferred(i, delta);
    for (const auto& [key, delta] : quad_rest_) model_.quadratic.add_deferred(key, delta);
    // Cleared so a second finish() adds nothing twice.
    linear_rest_.clear();
    quad_rest_.clear();
    model_.settle();
}

}  // namespace rida
