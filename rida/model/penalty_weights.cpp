#include "rida/model/penalty_weights.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include "rida/model/constraint_eval.hpp"
#include "rida/model/penalty.hpp"
#include "rida/support/wrapping.hpp"

namespace rida {
namespace {

__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::uint64_t magnitude(std::int64_t v) { return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); }
std::int64_t saturate(UWide v) { return v > static_cast<UWide>(kMax) ? kMax : static_cast<std::int64_t>(v); }
UWide magnitude(Wide v) { return v < 0 ? static_cast<UWide>(0) - static_cast<UWide>(v) : static_cast<UWide>(v); }

// Kinds whose penalty is P * (sum c_k x_k - slack - T)^2 over the record's list.
bool equality_form(ConstraintKind k) {
    return k == ConstraintKind::OneHot || k == ConstraintKind::Equality || k == ConstraintKind::AtLeast ||
           k == ConstraintKind::AtLeastW;
}

// The record's list with its slack variables appended (coefficients -1, -2, -4, ...), as the
// instruction expanded it.
void extended_list(const ConstraintRecord& r, std::vector<std::uint64_t>& idx, std::vector<std::int64_t>& cf) {
    idx.assign(r.variables.begin(), r.variables.end());
    cf.assign(r.coefficients.begin(), r.coefficients.end());
    for (std::uint64_t b = 0; b < r.slack_count; ++b) {
        idx.push_back(r.slack_first + b);
        cf.push_back(wrapping_neg(static_cast<std::int64_t>(std::uint64_t{1} << b)));
    }
}

// Adds the record's penalty expansion at weight p (wrapping), deferred.
void add_expansion(KrmxModel& out, const ConstraintRecord& r, std::int64_t p, std::vector<std::uint64_t>& idx,
                   std::vector<std::int64_t>& cf) {
    const auto& v = r.variables;
    switch (r.kind) {
        case ConstraintKind::Exclude: out.add_quad_deferred(v[0], v[1], p); return;
        case ConstraintKind::Implies:
            out.add_linear_deferred(v[0], p);
            out.add_quad_deferred(v[0], v[1], wrapping_neg(p));
            return;
        case ConstraintKind::Product:
            out.add_quad_deferred(v[0], v[1], p);
            out.add_quad_deferred(v[0], v[2], wrapping_mul(-2, p));
            out.add_quad_deferred(v[1], v[2], wrapping_mul(-2, p));
            out.add_linear_deferred(v[2], wrapping_mul(3, p));
            return;
        default: break;
    }
    extended_list(r, idx, cf);
    add_equality_penalty(out, idx, cf, r.rhs, p);
}

// The constant the record's penalty drops at weight p: P * T^2 for the equality forms.
std::int64_t dropped_at(const ConstraintRecord& r, std::int64_t p) {
    return equality_form(r.kind) ? wrapping_mul(wrapping_mul(p, r.rhs), r.rhs) : 0;
}

bool fits_int64(Wide v) { return v >= std::numeric_limits<std::int64_t>::min() && v <= kMax; }

// a * b * c within int64, without wrapping anywhere on the way.
bool product_fits(Wide a, Wide b, Wide c) {
    Wide ab = 0, abc = 0;
    return !__builtin_mul_overflow(a, b, &ab) && !__builtin_mul_overflow(ab, c, &abc) && fits_int64(abc);
}

// Whether every amount the record's expansion adds at weight p, and its dropped constant, fits
// int64 as an exact integer.
bool expansion_fits(const ConstraintRecord& r, std::int64_t p) {
    switch (r.kind) {
        case ConstraintKind::Exclude:
        case ConstraintKind::Implies: return p != std::numeric_limits<std::int64_t>::min();
        case ConstraintKind::Product: return product_fits(3, p, 1) && product_fits(-2, p, 1);
        default: break;
    }
    const Wide t = r.rhs;
    if (!product_fits(p, t, t)) return false;
    // Linear amounts c * P * (c - 2T) for each coefficient; pair amounts 2P * c1 * c2, largest
    // for the two largest magnitudes.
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
        if (!one(-(static_cast<Wide>(1) << b))) return false;
    if (r.variables.size() + r.slack_count < 2) return true;
    // top1, top2 <= 2^63 each: their product fits an unsigned 128-bit value.
    return product_fits(2, p, 1) && top1 * top2 <= static_cast<UWide>(kMax) &&
           product_fits(2 * static_cast<Wide>(p), static_cast<Wide>(top1 * top2), 1);
}

// The least positive value of the record's penalty expression at 0/1 values (a lower bound).
UWide least_positive(const ConstraintRecord& r) {
    if (!equality_form(r.kind) || r.slack_count > 0) return 1;
    std::uint64_t d = 0;
    for (std::int64_t c : r.coefficients) d = std::gcd(d, magnitude(c));
    // sum c_k x_k is a multiple of d: when d divides T too, a non-zero difference is at least d.
    if (d == 0 || magnitude(r.rhs) % d != 0) return 1;
    return static_cast<UWide>(d) * d;
}

}  // namespace

Expected<KrmxModel, WeightOverflow> with_weights(const KrmxModel& model, std::span<const std::int64_t> weights) {
    const ConstraintRecords& recs = model.constraints;
    for (std::size_t n = 0; n < recs.size(); ++n)
        if (!expansion_fits(recs[n], weights[n])) return unexpected(WeightOverflow{n, weights[n]});
    KrmxModel out = model;
    ConstraintRecords records;
    std::vector<std::uint64_t> idx;
    std::vector<std::int64_t> cf;
    const std::span<const RecordHead> heads = recs.heads();
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        const std::int64_t w = weights[n];
        const std::int64_t delta = wrapping_sub(w, r.weight);
        if (delta != 0) add_expansion(out, r, delta, idx, cf);
        RecordHead head = heads[n];
        head.weight = w;
        head.offset = dropped_at(r, w);
        out.offset = wrapping_add(out.offset, wrapping_sub(head.offset, r.offset));
        records.append(head, r.variables, r.coefficients);
    }
    out.constraints = std::move(records);
    out.settle();
    return out;
}

WeightBounds weight_bounds(const KrmxModel& model) {
    const ConstraintRecords& recs = model.constraints;
    WeightBounds out;
    out.safe.resize(recs.size());
    out.local.resize(recs.size());
    if (recs.empty()) return out;
    const KrmxModel objective = without_penalties(model);

    // The variables the records name, and for each: its own coefficient (linear plus diagonal)
    // and the sums of its positive and of its negative couplings to others.
    std::vector<std::uint64_t> vars;
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        vars.insert(vars.end(), r.variables.begin(), r.variables.end());
        for (std::uint64_t b = 0; b < r.slack_count; ++b) vars.push_back(r.slack_first + b);
    }
    std::sort(vars.begin(), vars.end());
    vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
    struct Flip {
        Wide own = 0, up = 0, down = 0;
    };
    std::vector<Flip> flips(vars.size());
    const auto at = [&](std::uint64_t i) -> Flip* {
        const auto it = std::lower_bound(vars.begin(), vars.end(), i);
        return it != vars.end() && *it == i ? &flips[static_cast<std::size_t>(it - vars.begin())] : nullptr;
    };

    UWide range = 0;  // sum of |coefficient|: at most 2^64 terms of at most 2^63 each
    for (const auto& [i, h] : objective.linear_items()) {
        range += magnitude(h);
        if (Flip* f = at(i)) f->own += h;
    }
    for (const auto& [key, j] : objective.quadratic_items()) {
        range += magnitude(j);
        const auto [a, b] = key;
        if (a == b) {
            if (Flip* f = at(a)) f->own += j;
            continue;
        }
        for (std::uint64_t e : {a, b}) {
            if (Flip* f = at(e)) (j > 0 ? f->up : f->down) += j;
        }
    }
    const UWide need = range + 1;
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        const UWide m = least_positive(r);
        out.safe[n] = saturate((need + m - 1) / m);
        UWide local = 1;
        const auto consider = [&](std::uint64_t i) {
            const Flip& f = *at(i);
            local = std::max({local, magnitude(f.own + f.up), magnitude(f.own + f.down)});
        };
        for (std::uint64_t i : r.variables) consider(i);
        for (std::uint64_t b = 0; b < r.slack_count; ++b) consider(r.slack_first + b);
        out.local[n] = saturate(local);
    }
    return out;
}

}  // namespace rida
