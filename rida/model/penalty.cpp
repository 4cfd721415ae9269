#include "rida/model/penalty.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "rida/model/held_terms.hpp"
#include "rida/support/wrapping.hpp"

namespace rida {

using namespace bits;

namespace {

// The fixed penalties, term by term, in the order their instructions add them:
//   exclude  P * x[i] * x[j]                                  (not both 1)
//   implies  P * x[i] - P * x[i] * x[j]                       (x[i] = 1 forces x[j] = 1)
//   product  P * (x[i]x[j] - 2 x[i]y - 2 x[j]y + 3y)          (0 exactly when y = x[i]x[j])
constexpr PenaltyTerm kExcludeTerms[] = {{false, 0, 1, 1}};
constexpr PenaltyTerm kImpliesTerms[] = {{true, 0, 0, 1}, {false, 0, 1, -1}};
constexpr PenaltyTerm kProductTerms[] = {{false, 0, 1, 1}, {false, 0, 2, -2}, {false, 1, 2, -2}, {true, 2, 2, 3}};

constexpr PenaltyForm squared(ConstraintSense sense) { return {sense, true, 0, {}}; }

// In the order of ConstraintKind (the kinds' names are theirs: kind_name()).
const std::array<PenaltyForm, kConstraintKinds> kForms = {{
    squared(ConstraintSense::Eq),                     // onehot: P * (sum of a grid line's cells - 1)^2
    {ConstraintSense::Le, false, 2, kExcludeTerms},   // exclude: x[i] + x[j] <= 1
    {ConstraintSense::Le, false, 2, kImpliesTerms},   // implies: x[i] - x[j] <= 0
    squared(ConstraintSense::Eq),                     // equality: sum c_k x_k == T
    squared(ConstraintSense::Ge),                     // atleast: sum x_k >= N
    squared(ConstraintSense::Ge),                     // atleastw: sum w_k x_k >= W
    {ConstraintSense::Eq, false, 3, kProductTerms},   // product: y == x[i] x[j]
}};

// The penalty coefficient of the b-th slack variable: -2^b under ">=" (the surplus), 2^b under
// "<=" (the room left).
std::int64_t slack_coefficient(ConstraintSense sense, std::uint64_t b) {
    return s(u(slack_sign(sense)) * (std::uint64_t{1} << b));
}

}  // namespace

const PenaltyForm& penalty_form(ConstraintKind kind) { return kForms[static_cast<std::size_t>(kind)]; }

namespace {

// Where an expansion's terms go, as the instructions add them: deferred, settled later.
struct DeferredTerms {
    KrmxModel& model;
    void linear(std::uint64_t i, std::int64_t delta) { model.add_linear_deferred(i, delta); }
    void quad(std::uint64_t i, std::uint64_t j, std::int64_t delta) { model.add_quad_deferred(i, j, delta); }
    // `top`: no index above it, so the term map knows up front whether its packed keys hold them.
    template <class Next>
    void quad_ascending(std::size_t n, Next next, std::uint64_t top) {
        model.quadratic.add_deferred_ascending(n, next, top);
    }
};

// Terms: DeferredTerms, or HeldTerms for values changed in place.
template <class Terms>
void expand_equality(Terms& out, std::span<const std::uint64_t> indices, std::span<const std::int64_t> coeffs,
                     std::int64_t target, std::int64_t weight) {
    const std::size_t n = indices.size();
    const std::uint64_t two_t = 2 * u(target);
    const std::uint64_t two_p = 2 * u(weight);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t c = u(coeffs[k]);
        out.linear(indices[k], s(c * u(weight) * (c - two_t)));
    }
    if (n < 2) return;
    if (std::is_sorted(indices.begin(), indices.end(), std::less_equal<>())) {
        // Strictly ascending indices (one-hot lines, most lists) make the pairs come in key
        // order, which the term map records in runs.
        // The pair (k1, k2) comes next; a = 2P * c_k1. Held by value: the term map keeps the
        // generator's state in registers.
        out.quad_ascending(
            pair_count(n),
            [indices, coeffs, n, two_p, k1 = std::size_t{0}, k2 = std::size_t{1},
             a = two_p * u(coeffs[0])](QuadKey& key, std::int64_t& delta) mutable {
                key = {indices[k1], indices[k2]};
                delta = s(u(coeffs[k2]) * a);
                if (++k2 == n) {
                    ++k1;
                    k2 = k1 + 1;
                    a = two_p * u(coeffs[k1]);
                }
            },
            indices[n - 1]);
        return;
    }
    for (std::size_t k1 = 0; k1 < n; ++k1) {
        const std::uint64_t a = two_p * u(coeffs[k1]);
        const std::uint64_t i = indices[k1];
        for (std::size_t k2 = k1 + 1; k2 < n; ++k2) out.quad(i, indices[k2], s(u(coeffs[k2]) * a));
    }
}

template <class Terms>
void expand(Terms& out, const ConstraintRecord& r, std::int64_t weight) {
    const PenaltyForm& form = penalty_form(r.kind);
    const auto& v = r.variables;
    if (!form.squared) {
        for (const PenaltyTerm& t : form.terms) {
            const std::int64_t delta = s(u(t.factor) * u(weight));
            if (t.linear)
                out.linear(v[t.a], delta);
            else
                out.quad(v[t.a], v[t.b], delta);
        }
        return;
    }
    if (r.slack_count == 0) {
        expand_equality(out, v, r.coefficients, r.rhs, weight);
        return;
    }
    // The listed variables, then the slack ones.
    std::vector<std::uint64_t> idx;
    std::vector<std::int64_t> cf;
    idx.reserve(v.size() + r.slack_count);
    cf.reserve(v.size() + r.slack_count);
    idx.assign(v.begin(), v.end());
    cf.assign(r.coefficients.begin(), r.coefficients.end());
    for (std::uint64_t b = 0; b < r.slack_count; ++b) {
        idx.push_back(r.slack_first + b);
        cf.push_back(slack_coefficient(r.sense, b));
    }
    expand_equality(out, idx, cf, r.rhs, weight);
}

}  // namespace

void add_penalty(KrmxModel& model, const ConstraintRecord& r, std::int64_t weight) {
    DeferredTerms out{model};
    expand(out, r, weight);
}

void add_penalty(HeldTerms& terms, const ConstraintRecord& r, std::int64_t weight) { expand(terms, r, weight); }

void add_equality_penalty(KrmxModel& model, std::span<const std::uint64_t> indices,
                          std::span<const std::int64_t> coeffs, std::int64_t target, std::int64_t weight) {
    DeferredTerms out{model};
    expand_equality(out, indices, coeffs, target, weight);
}

namespace {

__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

bool fits_int64(Wide v) { return v >= std::numeric_limits<std::int64_t>::min() && v <= kMax; }

// a * b * c within int64, without wrapping anywhere on the way.
bool product_fits(Wide a, Wide b, Wide c) {
    Wide ab = 0, abc = 0;
    return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, &abc) && fits_int64(abc);
}

UWide magnitude(Wide v) { return v < 0 ? static_cast<UWide>(0) - static_cast<UWide>(v) : static_cast<UWide>(v); }

// Below 2^20 each, P, T and the coefficients make amounts below 3 * 2^60: nothing to count.
constexpr std::uint64_t kSmall = std::uint64_t{1} << 20;

bool all_small(const ConstraintRecord& r, std::int64_t p) {
    std::uint64_t big = 0;  // the bits above kSmall of any magnitude
    const auto mag = [](std::int64_t v) { return v < 0 ? 0 - u(v) : u(v); };
    for (std::int64_t c : r.coefficients) big |= mag(c);
    big |= mag(p) | mag(r.rhs);
    return big < kSmall && r.slack_count <= 20;
}

}  // namespace

bool penalty_fits(const ConstraintRecord& r, std::int64_t p) {
    const PenaltyForm& form = penalty_form(r.kind);
    if (!form.squared)
        return std::all_of(form.terms.begin(), form.terms.end(),
                           [&](const PenaltyTerm& t) { return product_fits(t.factor, p, 1); });
    if (all_small(r, p)) [[likely]]
        return true;
    const Wide t = r.rhs;
    if (!product_fits(p, t, t)) return false;
    // Linear amounts c * P * (c - 2T) for each coefficient; pair amounts 2P * c1 * c2, largest
    // in magnitude for the two largest magnitudes (a pair of exactly 2^63 counts as too large).
    UWide top1 = 0, top2 = 0;
    const auto one = [&](Wide c) {
        if (!product_fits(c, p, c - 2 * t)) return false;
        const UWide m = magnitude(c);
        if (m > top1) {
            top2 = top1;
            top1 = m;
        } else if (m > top2) {
            top2 = m;
        }
        return true;
    };
    for (std::int64_t c : r.coefficients)
        if (!one(c)) return false;
    for (std::uint64_t b = 0; b < r.slack_count; ++b)
        if (!one(slack_coefficient(r.sense, b))) return false;
    if (r.variables.size() + r.slack_count < 2) return true;
    // top1, top2 <= 2^63 each: their product fits an unsigned 128-bit value.
    return product_fits(2, p, 1) && top1 * top2 <= static_cast<UWide>(kMax) &&
           product_fits(2 * static_cast<Wide>(p), static_cast<Wide>(top1 * top2), 1);
}

std::int64_t dropped_constant(const ConstraintRecord& r, std::int64_t weight) {
    if (!penalty_form(r.kind).squared) return 0;
    return s(u(weight) * u(r.rhs) * u(r.rhs));
}

std::uint64_t penalty_at(const ConstraintRecord& r, std::int64_t weight, const std::int64_t* x) {
    const PenaltyForm& form = penalty_form(r.kind);
    const std::uint64_t w = u(weight);
    const auto& v = r.variables;
    if (!form.squared) {
        std::uint64_t e = 0;
        for (const PenaltyTerm& t : form.terms) {
            const std::uint64_t term = t.linear ? u(x[v[t.a]]) : u(x[v[t.a]]) * u(x[v[t.b]]);
            e += u(t.factor) * term;
        }
        return w * e;
    }
    std::uint64_t sum = 0, spread = 0;
    const std::int64_t* c = r.coefficients.data();
    for (std::size_t k = 0; k < v.size(); ++k) {
        const std::uint64_t xk = u(x[v[k]]);
        const std::uint64_t ck = u(c[k]);
        sum += ck * xk;
        spread += ck * ck * (xk - xk * xk);
    }
    for (std::uint64_t b = 0; b < r.slack_count; ++b) {
        const std::uint64_t xk = u(x[r.slack_first + b]);
        const std::uint64_t ck = u(slack_coefficient(r.sense, b));
        sum += ck * xk;
        spread += ck * ck * (xk - xk * xk);
    }
    const std::uint64_t t = u(r.rhs);
    return w * (sum * sum - 2 * t * sum + spread);
}

std::uint64_t pair_count(std::uint64_t n) {
    if (n < 2) return 0;
    std::uint64_t a = n;
    std::uint64_t b = n - 1;
    if (a % 2 == 0) {
        a /= 2;
    } else {
        b /= 2;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return a > kMax / b ? kMax : a * b;
}

}  // namespace rida
