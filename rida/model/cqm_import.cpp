/*
 * Rewrites a constrained quadratic model over binary, spin and bounded integer variables as one
 * binary-domain model whose constraints are penalty terms with records. After the arrays are
 * checked, each integer gets a run of bits behind the listed variables and the objective is added
 * over them. The objective's range is measured before any penalty goes in, because safe weights
 * are derived from it. Each constraint then adds its slack bits, penalty and record; the integers'
 * own consistency records and tables come last.
 */
#include "rida/model/cqm_import.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "rida/model/penalty.hpp"
#include "rida/model/penalty_weights.hpp"
#include "rida/model/table_layouts.hpp"
#include "rida/support/wrapping.hpp"

namespace rida {

using namespace bits;

namespace {

__extension__ typedef __int128 int128;

CqmImportError import_fault(std::string message, std::int64_t constraint = -1) { return {std::move(message), constraint}; }

std::string constraint_name(std::size_t n) { return "constraint " + std::to_string(n); }

// Beyond the variables (an integer's bits, the slack) nothing is a spin.
bool spin_at(const CqmArrays& cqm, std::uint64_t v) { return v < cqm.spin.size() && cqm.spin[v] != 0; }

// Each variable as a + sum c_k y_k over the model's bits: a binary x as x, a spin as -1 + 2x,
// an integer as lo + its bits' coefficients.
struct Expansion {
    // Left empty when the model has no integers, which each() and integer() test before they index
    // it.
    std::vector<std::int64_t> integer_of;  // per variable: its integer, or -1
    std::vector<std::uint64_t> first;      // per integer: its first bit
    std::vector<std::vector<std::int64_t>> coefs;  // per integer
    std::span<const std::int64_t> lo;

    bool any() const { return !first.empty(); }
    template <class F>
    std::uint64_t each(const CqmArrays& cqm, std::uint64_t v, F&& f) const {  // f(bit, c); returns a
        // The constant comes back as a wrapped unsigned value: a spin returns 2^64 - 1, which acts
        // as -1 in the callers' sums.
        const std::int64_t t = integer_of.empty() ? -1 : integer_of[v];
        if (t < 0) {
            const bool spin = spin_at(cqm, v);
            f(v, std::uint64_t{spin ? 2u : 1u});
            return spin ? u(std::int64_t{-1}) : 0;
        }
        const auto& c = coefs[static_cast<std::size_t>(t)];
        // Zero coefficients are skipped but still hold their index. With lo = 3 and coefficients
        // 0, 1, 2 the calls are (first + 1, 1) and (first + 2, 2), and 3 is returned.
        for (std::size_t k = 0; k < c.size(); ++k)
            if (c[k] != 0) f(first[static_cast<std::size_t>(t)] + k, u(c[k]));
        return u(lo[static_cast<std::size_t>(t)]);
    }
    bool integer(std::uint64_t v) const { return !integer_of.empty() && integer_of[v] >= 0; }
};

struct BitTerm {
    std::uint64_t bit;
    std::uint64_t c;
};

// b * x_i * x_j with an integer among them, expanded over the bits (y * y = y: a square's own
// bits give c^2 y, its pairs 2 c_k c_l y_k y_l). Returns the constant.
std::uint64_t add_integer_pair(const CqmArrays& cqm, const Expansion& e, KrmxModel& model, std::uint64_t i,
                               std::uint64_t j, std::uint64_t b, std::vector<BitTerm>& ti, std::vector<BitTerm>& tj) {
    ti.clear();
    tj.clear();
    const std::uint64_t ai = e.each(cqm, i, [&](std::uint64_t y, std::uint64_t c) { ti.push_back({y, c}); });
    // The square of 1 + y0 + 2 y1 with b = 1 comes out as 3 y0 + 8 y1 + 4 y0 y1 + 1, which is 16 =
    // 4 * 4 when both bits are set.
    if (i == j) {
        for (std::size_t k = 0; k < ti.size(); ++k) {
            model.add_linear_deferred(ti[k].bit, s(b * (2 * ai * ti[k].c + ti[k].c * ti[k].c)));
            for (std::size_t l = k + 1; l < ti.size(); ++l)
                model.add_quad_deferred(ti[k].bit, ti[l].bit, s(2 * b * ti[k].c * ti[l].c));
        }
        return b * ai * ai;
    }
    const std::uint64_t aj = e.each(cqm, j, [&](std::uint64_t y, std::uint64_t c) { tj.push_back({y, c}); });
    // Two different variables share no bit, so no y * y arises here. The one that is not an
    // integer, if any, arrives from each() as a single term.
    for (const BitTerm& y : ti) model.add_linear_deferred(y.bit, s(b * y.c * aj));
    for (const BitTerm& z : tj) model.add_linear_deferred(z.bit, s(b * z.c * ai));
    for (const BitTerm& y : ti)
        for (const BitTerm& z : tj) model.add_quad_deferred(y.bit, z.bit, s(b * y.c * z.c));
    return b * ai * aj;
}

// The objective's terms over the binary variables, a spin s written as 2x - 1: h s = 2h x - h,
// J s t = 4J x y - 2J x - 2J y + J, J s y = 2J x y - J y, J s s = J (s * s = 1).
void add_objective(const CqmArrays& cqm, const Expansion& e, KrmxModel& model) {
    std::uint64_t constant = u(cqm.offset);
    std::vector<BitTerm> ti, tj;
    for (std::size_t k = 0; k < cqm.linear_index.size(); ++k) {
        const std::uint64_t i = cqm.linear_index[k];
        const std::uint64_t h = u(cqm.linear_bias[k]);
        if (e.integer(i)) {
            constant += h * e.each(cqm, i, [&](std::uint64_t y, std::uint64_t c) { model.add_linear_deferred(y, s(h * c)); });
        } else if (spin_at(cqm, i)) {
            model.add_linear_deferred(i, s(2 * h));
            constant -= h;
        } else {
            model.add_linear_deferred(i, s(h));
        }
    }
    for (std::size_t k = 0; k < cqm.quad_row.size(); ++k) {
        const std::uint64_t i = cqm.quad_row[k], j = cqm.quad_col[k];
        const std::uint64_t b = u(cqm.quad_bias[k]);
        if (e.integer(i) || e.integer(j)) {
            constant += add_integer_pair(cqm, e, model, i, j, b, ti, tj);
            continue;
        }
        const bool si = spin_at(cqm, i), sj = spin_at(cqm, j);
        if (i == j) {
            if (si)
                constant += b;
            else
                model.add_quad_deferred(i, j, s(b));
            continue;
        }
        // Check with b = 1: both bits set give 4 - 2 - 2 + 1 = 1, one bit set gives -2 + 1 = -1,
        // the products of the spins.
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
    // Assigned, not added to, so this has to run before the penalties put their constants into the
    // offset.
    model.offset = s(constant);
}

}  // namespace

// The weights of an integer's bits above its lower bound, for range = hi - lo, which import_cqm
// has checked to be non-negative. Unary and domain-wall take one bit per step; one-hot takes one
// per value, so range + 1 of them, the first weighing 0.
std::vector<std::int64_t> cqm_integer_coefficients(std::uint8_t encoding, std::int64_t range) {
    std::vector<std::int64_t> c;
    switch (static_cast<IntEncoding>(encoding)) {
        case IntEncoding::Binary:
            // Powers of two, with the last weight cut so that they add up to range: 10 gives 1, 2,
            // 4, 3. No bit pattern can exceed the range, though some values have several patterns
            // (3 is 1 + 2 or 3). A range of 0 gives no bits.
            for (std::int64_t sum = 0, p = 1; sum < range; p *= 2) {
                c.push_back(std::min(p, range - sum));
                sum += c.back();
            }
            break;
        case IntEncoding::Unary:
        case IntEncoding::DomainWall:
            c.assign(static_cast<std::size_t>(range), 1);
            break;
        case IntEncoding::OneHot:
            for (std::int64_t k = 0; k <= range; ++k) c.push_back(k);
            break;
    }
    return c;
}

// Enough bits for the slack to reach the largest gap between the left-hand side and rhs. The
// coefficients must already belong to 0/1 variables, since the extremes are the sums of the
// negative and of the positive ones. 2x + 3y <= 4 has a gap of 4 and takes 3 bits; with ">=" the
// gap is 5 - 4 = 1, one bit.
std::uint64_t cqm_slack_bits(ConstraintSense sense, std::span<const std::int64_t> coefficients, std::int64_t rhs) {
    if (sense == ConstraintSense::Eq) return 0;
    int128 least = 0, most = 0;  // true amounts, no wrap
    for (std::int64_t c : coefficients) (c < 0 ? least : most) += c;
    const int128 amount = sense == ConstraintSense::Le ? int128{rhs} - least : most - int128{rhs};
    // At 0 the constraint can hold only with equality and below 0 it cannot hold at all, so a
    // slack would have nothing to take up.
    if (amount <= 0) return 0;
    std::uint64_t bits = 0;
    for (int128 a = amount; a > 0; a >>= 1) ++bits;
    return bits;
}

// Returns the first fault found; the model is local, so a failure part way through the constraints
// leaves nothing behind.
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
    // With the ends pinned to 0 and index.size(), starts that never descend keep each constraint's
    // slice inside index and coefficient.
    for (std::size_t c = 0; c < m; ++c)
        if (cqm.starts[c] > cqm.starts[c + 1]) return unexpected(import_fault("constraint starts descend", std::int64_t(c)));
    for (std::uint64_t i : cqm.index)
        if (i >= n) return unexpected(import_fault("constraint variable " + std::to_string(i) + " beyond the variables"));

    const std::size_t ints = cqm.int_var.size();
    if (cqm.int_lo.size() != ints || cqm.int_hi.size() != ints || cqm.int_encoding.size() != ints ||
        cqm.int_names.size() != ints)
        return unexpected(import_fault("integer arrays differ in length"));
    Expansion e;
    e.lo = cqm.int_lo;
    KrmxModel model(Domain::binary(), n);
    if (ints != 0) {
        e.integer_of.assign(n, -1);
        for (std::size_t t = 0; t < ints; ++t) {
            const std::uint64_t v = cqm.int_var[t];
            const std::string who = "integer " + cqm.int_names[t];
            // The size test comes first because it guards the lookup in integer_of. An entry
            // already set means the variable was declared an integer twice.
            if (v >= n || e.integer_of[v] >= 0 || spin_at(cqm, v))
                return unexpected(import_fault(who + ": not a distinct binary-held variable"));
            if (cqm.int_encoding[t] >= kIntEncodings) return unexpected(import_fault(who + ": unknown encoding"));
            // Taken in 128 bits since hi - lo of two 64-bit bounds can overflow 64.
            const int128 range = int128{cqm.int_hi[t]} - cqm.int_lo[t];
            if (range < 0) return unexpected(import_fault(who + ": upper bound below its lower bound"));
            const bool one_bit = static_cast<IntEncoding>(cqm.int_encoding[t]) != IntEncoding::Binary;
            if (range > (one_bit ? int128{kCqmMaxOneBitRange} : int128{std::int64_t{1} << 62}))
                return unexpected(import_fault(who + ": its range " + std::to_string(static_cast<long long>(range)) +
                                               " is too wide for its encoding (" +
                                               std::string(encoding_name(static_cast<IntEncoding>(cqm.int_encoding[t]))) + ")"));
            e.integer_of[v] = static_cast<std::int64_t>(t);
            // The bits start at the present end of the model, so this is read before the size
            // grows. Index v keeps its place, but its terms go to the bits.
            e.first.push_back(model.size);
            e.coefs.push_back(cqm_integer_coefficients(cqm.int_encoding[t], static_cast<std::int64_t>(range)));
            model.size += e.coefs.back().size();
        }
    }
    add_objective(cqm, e, model);
    // Settled before objective_range reads the terms, while they are still the objective's alone.
    model.settle();
    // One-hot and domain-wall integers get penalties of their own below, weighted from range, so
    // it is needed even when no constraint asks for a safe weight. Where neither applies, its 0
    // goes unread.
    bool consistency = false;
    for (std::uint8_t enc : cqm.int_encoding)
        consistency |= enc == static_cast<std::uint8_t>(IntEncoding::OneHot) ||
                       enc == static_cast<std::uint8_t>(IntEncoding::DomainWall);
    // What weight_bounds() would see as the objective: exactly these terms.
    const CoefficientSum range = cqm.safe.empty() && !consistency ? 0 : objective_range(model);
    std::vector<std::pair<std::uint64_t, std::int64_t>> expanded;
    std::vector<std::int64_t> coefs;
    std::vector<std::uint64_t> sorted_vars;
    std::vector<std::size_t> order;
    std::vector<std::uint64_t> listed_buf;
    std::vector<std::int64_t> given_buf;
    for (std::size_t c = 0; c < m; ++c) {
        if (cqm.sense[c] >= kConstraintSenses) return unexpected(import_fault(constraint_name(c) + ": unknown sense", std::int64_t(c)));
        const auto sense = static_cast<ConstraintSense>(cqm.sense[c]);
        const auto listed_given = cqm.index.subspan(cqm.starts[c], cqm.starts[c + 1] - cqm.starts[c]);
        const auto given_given = cqm.coefficient.subspan(cqm.starts[c], listed_given.size());
        std::uint64_t rhs = u(cqm.rhs[c]);
        std::span<const std::uint64_t> listed = listed_given;
        std::span<const std::int64_t> given = given_given;
        if (e.any()) {
            // An integer's c x = c lo + sum c c_k y_k: the lo part moves to the rhs.
            expanded.clear();
            bool integer = false;
            // Take 2x + z <= 9 with x = 3 + y0 + 2 y1: rhs becomes 9 - 2 * 3 = 3 and the terms 2
            // y0, 4 y1 and z.
            for (std::size_t k = 0; k < listed.size(); ++k) {
                if (!e.integer(listed[k])) {
                    expanded.emplace_back(listed[k], given[k]);
                    continue;
                }
                if (!cqm.form.empty() && cqm.form[c] == static_cast<std::uint8_t>(CqmConstraintForm::OneHot))
                    return unexpected(import_fault(constraint_name(c) + ": a one-hot constraint is a sum of binary variables",
                                                   std::int64_t(c)));
                integer = true;
                const std::uint64_t g = u(given[k]);
                rhs -= g * e.each(cqm, listed[k], [&](std::uint64_t y, std::uint64_t cy) { expanded.emplace_back(y, s(g * cy)); });
            }
            // Only a constraint that lists an integer switches to the buffers, and only once the
            // loop above has finished with the old spans.
            if (integer) {
                listed_buf.resize(expanded.size());
                given_buf.resize(expanded.size());
                for (std::size_t k = 0; k < expanded.size(); ++k) {
                    listed_buf[k] = expanded[k].first;
                    given_buf[k] = expanded[k].second;
                }
                listed = listed_buf;
                given = given_buf;
            }
        }
        // The terms by ascending index (the slack comes after them all), the order in which the
        // penalty's pairs go into the term map in runs.
        order.resize(listed.size());
        // Sorting positions rather than the indices lets the coefficients follow their variables.
        // An integer's bits lie at n or above, so a plain variable listed after one breaks the
        // order.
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
        for (std::size_t k = 0; k < vars.size(); ++k) {
            if (!spin_at(cqm, vars[k])) continue;
            // The rhs takes the coefficient before it is doubled. s0 + s1 == 0 becomes 2 x0 + 2 x1
            // == 2, which holds when exactly one bit is set.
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
        // The weight has to be final before dropped_constant and add_penalty use it, and the
        // stored head must carry the one the terms were made with, hence r and h together.
        if (!cqm.safe.empty() && cqm.safe[c] != 0) r.weight = h.weight = safe_weight(r, range);
        h.offset = r.offset = dropped_constant(r, h.weight);
        add_penalty(model, r, h.weight);
        // The record keeps the constant that went into the offset, which is what lets
        // without_penalties take it off again.
        model.offset = s(u(model.offset) + u(r.offset));
        model.constraints.append(h, vars, coefs);
    }
    if (ints != 0) {
        // The encodings' own records: one_hot's bits sum to 1, domain_wall's wall never rises.
        std::vector<std::int64_t> label_layout{0};
        std::uint64_t records = m;
        // Adds a consistency constraint much like a listed one, but without slack and with a safe
        // weight in every case. Each record puts three numbers in the label layout, the first its
        // index among the constraints.
        auto impose = [&](ConstraintKind kind, std::uint64_t pos, std::int64_t rhs, std::span<const std::uint64_t> vars,
                          std::span<const std::int64_t> cs) {
            ConstraintRecord r{kind, penalty_form(kind).sense, pos, 0, rhs, 0, vars, cs, 0, 0};
            r.weight = safe_weight(r, range);
            r.offset = dropped_constant(r, r.weight);
            add_penalty(model, r, r.weight);
            model.offset = s(u(model.offset) + u(r.offset));
            model.constraints.append(head_of(r), vars, cs);
            label_layout.insert(label_layout.end(), {std::int64_t(records++), -1, 1});
        };
        std::vector<std::uint64_t> bits;
        const std::int64_t pair[2] = {1, -1};
        std::vector<std::int64_t> ones;
        for (std::size_t t = 0; t < ints; ++t) {
            const auto enc = static_cast<IntEncoding>(cqm.int_encoding[t]);
            const std::size_t count = e.coefs[t].size();
            bits.resize(count);
            for (std::size_t k = 0; k < count; ++k) bits[k] = e.first[t] + k;
            if (enc == IntEncoding::OneHot) {
                // The sum counts every bit once, the one for the lowest value included, so it
                // takes ones instead of the encoding's coefficients, where that bit weighs 0.
                ones.assign(count, 1);
                impose(ConstraintKind::Equality, m + t, 1, bits, ones);
            } else if (enc == IntEncoding::DomainWall) {
                // Written k + 1 < count because count is unsigned and may be 0. Each record lets
                // bit k + 1 be set only when bit k is; a range of 3 gives two records and leaves
                // 000, 100, 110 and 111.
                for (std::size_t k = 0; k + 1 < count; ++k) {
                    const std::uint64_t wall[2] = {bits[k + 1], bits[k]};
                    impose(ConstraintKind::Implies, m + t, 0, wall, pair);
                }
            }
        }
        model.settle();
        // After the number of integers, each one takes six numbers, then its bit indices and as
        // many coefficients: 3 bits fill 6 + 3 + 3 = 12 entries.
        std::vector<std::int64_t> layout{std::int64_t(ints)};
        for (std::size_t t = 0; t < ints; ++t) {
            const auto& cf = e.coefs[t];
            layout.insert(layout.end(), {std::int64_t(t), -1, cqm.int_lo[t], cqm.int_hi[t], std::int64_t(cqm.int_encoding[t]),
                                         std::int64_t(cf.size())});
            for (std::size_t k = 0; k < cf.size(); ++k) layout.push_back(std::int64_t(e.first[t] + k));
            layout.insert(layout.end(), cf.begin(), cf.end());
        }
        // The integer table goes into the model first, as build_labels is given the model and its
        // result replaces the tables as a whole.
        auto tables = build_integers(model, layout, cqm.int_names);
        if (!tables) return unexpected(import_fault("the integer table: " + tables.error().message));
        model.tables = std::move(*tables);
        // Three records make a layout of 10 entries, and (10 - 1) / 3 = 3. Binary and unary
        // integers add none, so the label step may be skipped.
        label_layout[0] = std::int64_t((label_layout.size() - 1) / 3);
        if (label_layout[0] != 0) {
            auto labelled = build_labels(model, label_layout, {}, false);
            if (!labelled) return unexpected(import_fault("the encoding records: " + labelled.error().message));
            model.tables = std::move(*labelled);
        }
        return model;
    }
    model.settle();
    return model;
}

}  // namespace rida
