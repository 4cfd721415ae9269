#include "rida/model/penalty_weights.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>

#include "rida/model/constraint_eval.hpp"
#include "rida/model/held_terms.hpp"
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
bool squared(ConstraintKind k) { return penalty_form(k).squared; }

// The least positive value of the record's penalty expression at 0/1 values (a lower bound).
UWide least_positive(const ConstraintRecord& r) {
    if (!squared(r.kind) || r.slack_count > 0) return 1;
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
        if (!penalty_fits(recs[n], weights[n])) return unexpected(WeightOverflow{n, weights[n]});
    KrmxModel out = model;
    ConstraintRecords records;
    const std::span<const RecordHead> heads = recs.heads();
    // The new weights change values of terms the model has: in place, no sort, no new tree.
    HeldTerms terms(out);
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        const std::int64_t w = weights[n];
        // The penalty is linear in its weight: adding it at w - P turns weight P into w.
        const std::int64_t delta = wrapping_sub(w, r.weight);
        if (delta != 0) add_penalty(terms, r, delta);
        RecordHead head = heads[n];
        head.weight = w;
        head.offset = dropped_constant(r, w);
        out.offset = wrapping_add(out.offset, wrapping_sub(head.offset, r.offset));
        records.append(head, r.variables, r.coefficients);
    }
    terms.finish();
    out.constraints = std::move(records);
    return out;
}

CoefficientSum objective_range(const KrmxModel& objective) {
    UWide range = 0;  // sum of |coefficient|: at most 2^64 terms of at most 2^63 each
    objective.linear.for_each_run([&](const std::uint64_t*, const std::int64_t* vals, int count) {
        for (int k = 0; k < count; ++k) range += magnitude(vals[k]);
    });
    objective.quadratic.for_each([&](std::uint64_t, std::uint64_t, std::int64_t v) { range += magnitude(v); });
    return range;
}

std::int64_t safe_weight(const ConstraintRecord& r, CoefficientSum range) {
    const UWide need = range + 1;
    const UWide m = least_positive(r);
    return saturate((need + m - 1) / m);
}

WeightBounds weight_bounds(const KrmxModel& model) {
    const ConstraintRecords& recs = model.constraints;
    WeightBounds out;
    out.safe.resize(recs.size());
    out.local.resize(recs.size());
    if (recs.empty()) return out;
    const KrmxModel objective = without_penalties(model);

    // The variables the records name.
    std::vector<std::uint64_t> vars;
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        vars.insert(vars.end(), r.variables.begin(), r.variables.end());
        for (std::uint64_t b = 0; b < r.slack_count; ++b) vars.push_back(r.slack_first + b);
    }
    std::sort(vars.begin(), vars.end());
    vars.erase(std::unique(vars.begin(), vars.end()), vars.end());
    const auto slot = [&](std::uint64_t i) -> std::ptrdiff_t {
        const auto it = std::lower_bound(vars.begin(), vars.end(), i);
        return it != vars.end() && *it == i ? it - vars.begin() : -1;
    };
    // The one-hot lines (records stating sum x == 1 over unit coefficients) through each
    // variable: where every line holds, a line has at most one 1.
    std::vector<std::vector<std::uint32_t>> lines(vars.size());
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        const bool one_hot = squared(r.kind) && r.sense == ConstraintSense::Eq && r.rhs == 1 &&
                             r.slack_count == 0 &&
                             std::all_of(r.coefficients.begin(), r.coefficients.end(), [](std::int64_t c) { return c == 1; });
        if (!one_hot) continue;
        for (std::uint64_t v : r.variables) {
            auto& through = lines[static_cast<std::size_t>(slot(v))];
            if (through.empty() || through.back() != n) through.push_back(static_cast<std::uint32_t>(n));
        }
    }

    // For each variable: its own coefficient (linear plus diagonal), and its couplings to others.
    struct Coupling {
        std::size_t var;
        std::ptrdiff_t other;  // -1: a variable no record names
        std::int64_t value;
    };
    std::vector<Wide> own(vars.size(), 0);
    std::vector<Coupling> couplings;
    const UWide range = objective_range(objective);
    for (const auto& [i, h] : objective.linear_items()) {
        if (const std::ptrdiff_t k = slot(i); k >= 0) own[static_cast<std::size_t>(k)] += h;
    }
    for (const auto& [key, j] : objective.quadratic_items()) {
        const auto [a, b] = key;
        const std::ptrdiff_t ka = slot(a), kb = slot(b);
        if (a == b) {
            if (ka >= 0) own[static_cast<std::size_t>(ka)] += j;
            continue;
        }
        if (ka >= 0) couplings.push_back({static_cast<std::size_t>(ka), kb, j});
        if (kb >= 0) couplings.push_back({static_cast<std::size_t>(kb), ka, j});
    }
    // The couplings of a variable i, grouped: a partner on one-hot lines joins the line through
    // it that holds most of i's partners (the rows of a grid, say, rather than its columns); a
    // group on a line adds at most its largest positive coupling and at least its most negative
    // one, a partner on no line is a group of its own. up / down: the largest and least sum.
    std::vector<Wide> up(vars.size(), 0), down(vars.size(), 0);
    std::sort(couplings.begin(), couplings.end(), [](const Coupling& x, const Coupling& y) { return x.var < y.var; });
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;  // (line, partners of i on it)
    std::vector<std::tuple<std::uint32_t, std::int64_t>> grouped;  // (line, coupling)
    for (std::size_t k = 0; k < couplings.size();) {
        const std::size_t i = couplings[k].var;
        std::size_t e = k;
        while (e < couplings.size() && couplings[e].var == i) ++e;
        counts.clear();
        for (std::size_t c = k; c < e; ++c)
            if (couplings[c].other >= 0)
                for (std::uint32_t l : lines[static_cast<std::size_t>(couplings[c].other)]) counts.emplace_back(l, 0);
        std::sort(counts.begin(), counts.end());
        std::vector<std::pair<std::uint32_t, std::uint32_t>> tally;
        for (const auto& [l, unused] : counts) {
            if (tally.empty() || tally.back().first != l) tally.emplace_back(l, 0);
            ++tally.back().second;
        }
        const auto partners_on = [&](std::uint32_t l) {
            return std::lower_bound(tally.begin(), tally.end(), std::pair{l, std::uint32_t{0}})->second;
        };
        grouped.clear();
        for (std::size_t c = k; c < e; ++c) {
            const Coupling& cp = couplings[c];
            const auto* through = cp.other >= 0 ? &lines[static_cast<std::size_t>(cp.other)] : nullptr;
            if (through == nullptr || through->empty()) {
                (cp.value > 0 ? up[i] : down[i]) += cp.value;
                continue;
            }
            std::uint32_t best = through->front();
            for (std::uint32_t l : *through)
                if (partners_on(l) > partners_on(best)) best = l;
            grouped.emplace_back(best, cp.value);
        }
        std::sort(grouped.begin(), grouped.end());
        for (std::size_t g = 0; g < grouped.size();) {
            const std::uint32_t l = std::get<0>(grouped[g]);
            std::int64_t hi = 0, lo = 0;
            for (; g < grouped.size() && std::get<0>(grouped[g]) == l; ++g) {
                hi = std::max(hi, std::get<1>(grouped[g]));
                lo = std::min(lo, std::get<1>(grouped[g]));
            }
            up[i] += hi;
            down[i] += lo;
        }
        k = e;
    }

    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        out.safe[n] = safe_weight(r, range);
        UWide local = 1;
        const auto consider = [&](std::uint64_t v) {
            const auto i = static_cast<std::size_t>(slot(v));
            local = std::max({local, magnitude(own[i] + up[i]), magnitude(own[i] + down[i])});
        };
        for (std::uint64_t i : r.variables) consider(i);
        for (std::uint64_t b = 0; b < r.slack_count; ++b) consider(r.slack_first + b);
        out.local[n] = saturate(local);
    }
    return out;
}

}  // namespace rida
