#include "rida/model/cqm_import.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "rida/model/penalty.hpp"
#include "rida/model/penalty_weights.hpp"
#include "rida/support/wrapping.hpp"

namespace rida {

using namespace bits;

namespace {

__extension__ typedef __int128 int128;

CqmImportError import_fault(std::string message, std::int64_t constraint = -1) { return {std::move(message), constraint}; }

std::string constraint_name(std::size_t n) { return "constraint " + std::to_string(n); }

bool spin_at(const CqmArrays& cqm, std::uint64_t v) { return !cqm.spin.empty() && cqm.spin[v] != 0; }

// The objective's terms over the binary variables, a spin s written as 2x - 1: h s = 2h x - h,
// J s t = 4J x y - 2J x - 2J y + J, J s y = 2J x y - J y, J s s = J (s * s = 1).
void add_objective(const CqmArrays& cqm, KrmxModel& model) {
    std::uint64_t constant = u(cqm.offset);
    for (std::size_t k = 0; k < cqm.linear_index.size(); ++k) {
        const std::uint64_t i = cqm.linear_index[k];
        const std::uint64_t h = u(cqm.linear_bias[k]);
        if (spin_at(cqm, i)) {
            model.add_linear_deferred(i, s(2 * h));
            constant -= h;
        } else {
            model.add_linear_deferred(i, s(h));
        }
    }
    for (std::size_t k = 0; k < cqm.quad_row.size(); ++k) {
        const std::uint64_t i = cqm.quad_row[k], j = cqm.quad_col[k];
        const std::uint64_t b = u(cqm.quad_bias[k]);
        const bool si = spin_at(cqm, i), sj = spin_at(cqm, j);
        if (i == j) {
            if (si)
                constant += b;
            else
                model.add_quad_deferred(i, j, s(b));
            continue;
        }
        if (si && sj) {
            model.add_quad_deferred(i, j, s(4 * b));
            model.add_linear_deferred(i, s(0 - 2 * b));
            model.add_linear_deferred(j, s(0 - 2 * b));
            constant += b;
        } else if (si || sj) {
            model.add_quad_deferred(i, j, s(2 * b));
            model.add_linear_deferred(si ? j : i, s(0 - b));
        } else {
            model.add_quad_deferred(i, j, s(b));
        }
    }
    model.offset = s(constant);
}

}  // namespace

std::uint64_t cqm_slack_bits(ConstraintSense sense, std::span<const std::int64_t> coefficients, std::int64_t rhs) {
    if (sense == ConstraintSense::Eq) return 0;
    int128 least = 0, most = 0;  // true amounts, no wrap
    for (std::int64_t c : coefficients) (c < 0 ? least : most) += c;
    const int128 amount = sense == ConstraintSense::Le ? int128{rhs} - least : most - int128{rhs};
    if (amount <= 0) return 0;
    std::uint64_t bits = 0;
    for (int128 a = amount; a > 0; a >>= 1) ++bits;
    return bits;
}

Expected<KrmxModel, CqmImportError> import_cqm(const CqmArrays& cqm) {
    const std::uint64_t n = cqm.variables;
    if (!cqm.spin.empty() && cqm.spin.size() != n) return unexpected(import_fault("spin flags do not match the variables"));
    if (cqm.linear_index.size() != cqm.linear_bias.size())
        return unexpected(import_fault("linear indices and biases differ in length"));
    if (cqm.quad_row.size() != cqm.quad_col.size() || cqm.quad_row.size() != cqm.quad_bias.size())
        return unexpected(import_fault("quadratic rows, columns and biases differ in length"));
    for (std::uint64_t i : cqm.linear_index)
        if (i >= n) return unexpected(import_fault("objective variable " + std::to_string(i) + " beyond the variables"));
    for (std::size_t k = 0; k < cqm.quad_row.size(); ++k)
        if (cqm.quad_row[k] >= n || cqm.quad_col[k] >= n)
            return unexpected(import_fault("objective pair beyond the variables"));
    const std::size_t m = cqm.sense.size();
    if (cqm.starts.size() != m + 1 || cqm.rhs.size() != m || cqm.weight.size() != m ||
        (!cqm.form.empty() && cqm.form.size() != m) || (!cqm.safe.empty() && cqm.safe.size() != m))
        return unexpected(import_fault("constraint arrays differ in length"));
    if (cqm.index.size() != cqm.coefficient.size() || cqm.starts[0] != 0 || cqm.starts[m] != cqm.index.size())
        return unexpected(import_fault("constraint entries do not match their starts"));
    for (std::size_t c = 0; c < m; ++c)
        if (cqm.starts[c] > cqm.starts[c + 1]) return unexpected(import_fault("constraint starts descend", std::int64_t(c)));
    for (std::uint64_t i : cqm.index)
        if (i >= n) return unexpected(import_fault("constraint variable " + std::to_string(i) + " beyond the variables"));

    KrmxModel model(Domain::binary(), n);
    add_objective(cqm, model);
    model.settle();
    // What weight_bounds() would see as the objective: exactly these terms.
    const CoefficientSum range = cqm.safe.empty() ? 0 : objective_range(model);
    std::vector<std::int64_t> coefs;
    std::vector<std::uint64_t> sorted_vars;
    std::vector<std::size_t> order;
    for (std::size_t c = 0; c < m; ++c) {
        if (cqm.sense[c] >= kConstraintSenses) return unexpected(import_fault(constraint_name(c) + ": unknown sense", std::int64_t(c)));
        const auto sense = static_cast<ConstraintSense>(cqm.sense[c]);
        const auto listed = cqm.index.subspan(cqm.starts[c], cqm.starts[c + 1] - cqm.starts[c]);
        const auto given = cqm.coefficient.subspan(cqm.starts[c], listed.size());
        // The terms by ascending index (the slack comes after them all), the order in which the
        // penalty's pairs go into the term map in runs.
        order.resize(listed.size());
        for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
        if (!std::is_sorted(listed.begin(), listed.end()))
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return listed[a] < listed[b]; });
        sorted_vars.resize(listed.size());
        coefs.resize(listed.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            sorted_vars[k] = listed[order[k]];
            coefs[k] = given[order[k]];
        }
        const std::span<const std::uint64_t> vars(sorted_vars);
        // Spins as 2x - 1: the coefficient doubles and its amount moves to the rhs.
        std::uint64_t rhs = u(cqm.rhs[c]);
        for (std::size_t k = 0; k < vars.size(); ++k) {
            if (!spin_at(cqm, vars[k])) continue;
            rhs += u(coefs[k]);
            coefs[k] = s(2 * u(coefs[k]));
        }
        const bool one_hot = !cqm.form.empty() && cqm.form[c] == static_cast<std::uint8_t>(CqmConstraintForm::OneHot);
        RecordHead h;
        h.pos = c;
        h.weight = cqm.weight[c];
        h.rhs = s(rhs);
        h.sense = sense;
        if (one_hot) {
            for (std::size_t k = 0; k < vars.size(); ++k)
                if (coefs[k] != 1 || spin_at(cqm, vars[k]))
                    return unexpected(import_fault(constraint_name(c) + ": a one-hot constraint is a sum of binary variables",
                                            std::int64_t(c)));
            if (sense != ConstraintSense::Eq || cqm.rhs[c] != 1)
                return unexpected(import_fault(constraint_name(c) + ": a one-hot constraint is sum == 1", std::int64_t(c)));
            h.kind = ConstraintKind::OneHot;
        } else {
            h.kind = sense == ConstraintSense::Ge ? ConstraintKind::AtLeastW : ConstraintKind::Equality;
            h.slack_count = cqm_slack_bits(sense, coefs, h.rhs);
            if (h.slack_count > 62)
                return unexpected(import_fault(constraint_name(c) + ": its slack needs more than 62 bits", std::int64_t(c)));
            if (sense != ConstraintSense::Eq) h.slack_first = model.size;  // as ATLEASTW places it
            model.size += h.slack_count;
        }
        ConstraintRecord r{h.kind, h.sense, h.pos, h.weight, h.rhs, 0, vars, coefs, h.slack_first, h.slack_count};
        if (!cqm.safe.empty() && cqm.safe[c] != 0) r.weight = h.weight = safe_weight(r, range);
        h.offset = r.offset = dropped_constant(r, h.weight);
        add_penalty(model, r, h.weight);
        model.offset = s(u(model.offset) + u(r.offset));
        model.constraints.append(h, vars, coefs);
    }
    model.settle();
    return model;
}

}  // namespace rida
