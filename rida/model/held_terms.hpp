// Additions to a model's terms that land in place where the model holds the term already.
//
// Re-weighting a penalty changes the values of terms the model has, and seldom which terms it
// has: a value changed in place costs a short walk along the tree's leaves (TermMap::add_held),
// where a deferred addition costs its share of a sort and of a rebuilt tree. An addition that
// cannot land in place (its term is absent, or would become 0) waits here and is applied by
// finish() as a deferred one; additions commute, so the result is the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rida/model/model.hpp"

namespace rida {

class HeldTerms {
public:
    // Settles the model first: values change in place only in a settled tree.
    explicit HeldTerms(KrmxModel& model) : model_(model) { model.settle(); }

    void linear(std::uint64_t i, std::int64_t delta) {
        if (delta != 0 && !model_.linear.add_held(i, delta, linear_at_)) linear_rest_.emplace_back(i, delta);
    }
    void quad(std::uint64_t i, std::uint64_t j, std::int64_t delta) { quad(KrmxModel::quad_key(i, j), delta); }
    // n additions from next(key, delta), keys ascending (i <= j each), as the penalty expansion
    // hands them to the term map (whose `top` only the deferred way needs).
    template <class Next>
    void quad_ascending(std::size_t n, Next next, std::uint64_t /*top*/) {
        model_.quadratic.add_held_ascending(
            n, next, [this](const QuadKey& key, std::int64_t delta) { quad_rest_.emplace_back(key, delta); }, quad_at_);
    }

    // Applies the additions that could not land in place; the model is settled after. May throw
    // std::bad_alloc, as the term maps' additions do.
    void finish();

private:
    void quad(const QuadKey& key, std::int64_t delta) {
        if (delta != 0 && !model_.quadratic.add_held(key, delta, quad_at_)) quad_rest_.emplace_back(key, delta);
    }

    KrmxModel& model_;
    LinearMap::HeldCursor linear_at_;
    QuadTerms::HeldCursor quad_at_;
    std::vector<std::pair<std::uint64_t, std::int64_t>> linear_rest_;
    std::vector<std::pair<QuadKey, std::int64_t>> quad_rest_;
};

}  // namespace rida
