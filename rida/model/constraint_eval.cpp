#include "rida/model/constraint_eval.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <vector>

#include "rida/model/penalty.hpp"
#include "rida/support/wrapping.hpp"

namespace rida {

using namespace bits;

namespace {

bool is_product(const ConstraintRecord& r) { return lhs_of(r.kind) == ConstraintLhs::Product; }

// A record prepared for reading many samples: unit coefficients and evenly spaced variables (a
// grid line) are summed without the coefficient and index loads.
struct Plan {
    ConstraintRecord r;
    bool unit = false;
    bool spaced = false;
    std::uint64_t first = 0;
    std::uint64_t step = 0;
};

// Evenly spaced unit records of one length and spacing whose first variables are evenly spaced
// too (the rows, or the columns, of a grid): their sums come out of one pass over the cells,
// contiguous loads either way round.
struct Group {
    std::uint64_t first = 0;   // of the first member
    std::uint64_t stride = 0;  // between members' first variables
    std::uint64_t step = 0;    // within a member
    std::size_t count = 0;     // variables a member
    std::vector<std::size_t> members;  // record numbers
};

struct Plans {
    std::vector<Plan> plans;
    std::vector<Group> groups;
    std::vector<std::size_t> single;  // records summed on their own (not products)
};

Plans plans_of(const KrmxModel& model) {
    const ConstraintRecords& recs = model.constraints;
    Plans out;
    out.plans.reserve(recs.size());
    for (std::size_t n = 0; n < recs.size(); ++n) {
        Plan p{recs[n]};
        const auto& v = p.r.variables;
        const auto& c = p.r.coefficients;
        p.unit = !c.empty() && std::all_of(c.begin(), c.end(), [](std::int64_t k) { return k == 1; });
        // Ascending only: the cells then lie between the first and the last variable, which the
        // record check bounded by the size.
        if (v.size() >= 2 && v[1] > v[0]) {
            p.first = v[0];
            p.step = v[1] - v[0];
            p.spaced = true;
            for (std::size_t k = 2; k < v.size() && p.spaced; ++k) p.spaced = v[k] > v[k - 1] && v[k] - v[k - 1] == p.step;
        }
        out.plans.push_back(p);
    }
    // Candidates by (length, step, first): runs of evenly spaced firsts become groups.
    std::vector<std::size_t> cand;
    for (std::size_t n = 0; n < out.plans.size(); ++n) {
        const Plan& p = out.plans[n];
        if (is_product(p.r)) continue;
        if (p.unit && p.spaced && (p.step == 1 || p.r.variables.size() <= 64))
            cand.push_back(n);
        else
            out.single.push_back(n);
    }
    std::sort(cand.begin(), cand.end(), [&](std::size_t a, std::size_t b) {
        const Plan &x = out.plans[a], &y = out.plans[b];
        const auto kx = std::make_tuple(x.r.variables.size(), x.step, x.first, a);
        const auto ky = std::make_tuple(y.r.variables.size(), y.step, y.first, b);
        return kx < ky;
    });
    for (std::size_t k = 0; k < cand.size();) {
        const Plan& p0 = out.plans[cand[k]];
        Group g{p0.first, 0, p0.step, p0.r.variables.size(), {cand[k]}};
        std::size_t e = k + 1;
        while (e < cand.size()) {
            const Plan& q = out.plans[cand[e]];
            if (q.r.variables.size() != g.count || q.step != g.step) break;
            const std::uint64_t gap = q.first - out.plans[g.members.back()].first;
            if (g.members.size() == 1) {
                if (gap == 0) break;
                g.stride = gap;
            } else if (gap != g.stride) {
                break;
            }
            g.members.push_back(cand[e]);
            ++e;
        }
        // A group reads cells first + m*stride + k*step: contiguous in m (columns) or in k (rows).
        if (g.members.size() >= 2 && (g.stride == 1 || g.step == 1)) {
            out.groups.push_back(std::move(g));
        } else {
            for (std::size_t t = k; t < e; ++t) out.single.push_back(cand[t]);
        }
        k = e;
    }
    return out;
}

// The lhs of every record of a group at one sample, into lhs[record]. Built twice, for the
// processor's widest vectors and for any x86-64, where the processor's features are known.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void group_sums(const Group& g, const std::int64_t* x, std::uint64_t* lhs, std::uint64_t* acc) {
    const std::size_t m = g.members.size();
    const std::int64_t* base = x + g.first;
    if (g.stride == 1) {
        for (std::size_t t = 0; t < m; ++t) acc[t] = 0;
        for (std::size_t k = 0; k < g.count; ++k) {
            const std::int64_t* at = base + k * g.step;
            for (std::size_t t = 0; t < m; ++t) acc[t] += static_cast<std::uint64_t>(at[t]);
        }
        for (std::size_t t = 0; t < m; ++t) lhs[g.members[t]] = acc[t];
        return;
    }
    for (std::size_t t = 0; t < m; ++t) {
        const std::int64_t* at = base + t * g.stride;
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < g.count; ++k) sum += static_cast<std::uint64_t>(at[k]);
        lhs[g.members[t]] = sum;
    }
}

// sum c_k * x[v_k], wrapping.
std::uint64_t lhs_of(const Plan& p, const std::int64_t* x) {
    const std::size_t n = p.r.variables.size();
    std::uint64_t sum = 0;
    if (p.unit && p.spaced) {
        const std::int64_t* at = x + p.first;
        for (std::size_t k = 0; k < n; ++k) sum += u(at[k * p.step]);
        return sum;
    }
    const std::uint64_t* v = p.r.variables.data();
    if (p.unit) {
        for (std::size_t k = 0; k < n; ++k) sum += u(x[v[k]]);
        return sum;
    }
    const std::int64_t* c = p.r.coefficients.data();
    for (std::size_t k = 0; k < n; ++k) sum += u(c[k]) * u(x[v[k]]);
    return sum;
}

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Wide enough for a difference of two int64 values and a product of two.
__extension__ typedef __int128 Wide;

std::int64_t saturate(Wide d) { return d > kMax ? kMax : static_cast<std::int64_t>(d); }

// How far the record is from holding at x, its lhs (unused for a product) given.
std::int64_t violation(const Plan& p, const std::int64_t* x, std::uint64_t lhs) {
    if (is_product(p.r)) {
        const auto& v = p.r.variables;
        const Wide d = static_cast<Wide>(x[v[2]]) - static_cast<Wide>(x[v[0]]) * x[v[1]];
        return saturate(d < 0 ? -d : d);
    }
    std::int64_t narrow = 0;
    if (!__builtin_sub_overflow(s(lhs), p.r.rhs, &narrow) && narrow != std::numeric_limits<std::int64_t>::min()) {
        switch (p.r.sense) {  // the common case: the difference fits
            case ConstraintSense::Eq: return narrow < 0 ? -narrow : narrow;
            case ConstraintSense::Le: return narrow > 0 ? narrow : 0;
            case ConstraintSense::Ge: return narrow < 0 ? -narrow : 0;
        }
    }
    const Wide d = static_cast<Wide>(s(lhs)) - p.r.rhs;
    switch (p.r.sense) {
        case ConstraintSense::Eq: return saturate(d < 0 ? -d : d);
        case ConstraintSense::Le: return d > 0 ? saturate(d) : 0;
        case ConstraintSense::Ge: return d < 0 ? saturate(-d) : 0;
    }
    return 0;
}

// Whether the record holds at x (its lhs given): comparisons only.
bool holds(const Plan& p, const std::int64_t* x, std::uint64_t lhs) {
    if (is_product(p.r)) return violation(p, x, lhs) == 0;
    switch (p.r.sense) {
        case ConstraintSense::Eq: return s(lhs) == p.r.rhs;
        case ConstraintSense::Le: return s(lhs) <= p.r.rhs;
        case ConstraintSense::Ge: return s(lhs) >= p.r.rhs;
    }
    return false;
}

// Every record's lhs at one sample, into lhs[record].
void all_lhs(const Plans& plans, const std::int64_t* x, std::uint64_t* lhs, std::uint64_t* acc) {
    for (const Group& g : plans.groups) group_sums(g, x, lhs, acc);
    for (std::size_t n : plans.single) lhs[n] = lhs_of(plans.plans[n], x);
}

std::size_t largest_group(const Plans& plans) {
    std::size_t m = 0;
    for (const Group& g : plans.groups) m = std::max(m, g.members.size());
    return m;
}

}  // namespace

Expected<void, RecordRangeError> check_records(const KrmxModel& model) {
    const ConstraintRecords& recs = model.constraints;
    const std::uint64_t size = model.size;
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        for (std::uint64_t v : r.variables)
            if (v >= size) return unexpected(RecordRangeError{n, v, size});
        if (r.slack_count > 0 && (r.slack_first >= size || r.slack_count > size - r.slack_first))
            return unexpected(RecordRangeError{n, r.slack_first >= size ? r.slack_first : size, size});
    }
    return {};
}

void constraint_violations(const KrmxModel& model, const RowFeed& feed, std::int64_t* out) {
    const Plans plans = plans_of(model);
    const std::size_t m = plans.plans.size();
    // The records' senses and right-hand sides side by side, for a tight loop over them; a
    // product, or a difference beyond int64, takes the full path.
    std::vector<std::int64_t> rhs(m);
    std::vector<std::uint8_t> sense(m);
    for (std::size_t n = 0; n < m; ++n) {
        const ConstraintRecord& rec = plans.plans[n].r;
        rhs[n] = rec.rhs;
        sense[n] = is_product(rec) ? 3 : static_cast<std::uint8_t>(rec.sense);
    }
    feed.spread([&] {
        std::vector<std::uint64_t> lhs(m), acc(largest_group(plans));
        for (RowPiece p; feed(p);) {
            for (std::size_t r = 0; r < p.count; ++r) {
                const std::int64_t* row = p.x + r * p.stride;
                all_lhs(plans, row, lhs.data(), acc.data());
                std::int64_t* o = out + (p.first + r) * m;
                for (std::size_t n = 0; n < m; ++n) {
                    std::int64_t d = 0;
                    if (sense[n] == 3 || __builtin_sub_overflow(s(lhs[n]), rhs[n], &d) ||
                        d == std::numeric_limits<std::int64_t>::min()) {
                        o[n] = violation(plans.plans[n], row, lhs[n]);
                        continue;
                    }
                    const std::int64_t a = d < 0 ? -d : d;
                    o[n] = sense[n] == 0 ? a : sense[n] == 1 ? (d > 0 ? d : 0) : (d < 0 ? -d : 0);
                }
            }
        }
    });
}

void constraint_feasible(const KrmxModel& model, const RowFeed& feed, std::uint8_t* out) {
    const Plans plans = plans_of(model);
    const std::size_t m = plans.plans.size();
    feed.spread([&] {
        std::vector<std::uint64_t> lhs(m), acc(largest_group(plans));
        for (RowPiece p; feed(p);) {
            for (std::size_t r = 0; r < p.count; ++r) {
                const std::int64_t* row = p.x + r * p.stride;
                all_lhs(plans, row, lhs.data(), acc.data());
                std::uint8_t ok = 1;
                for (std::size_t n = 0; n < m && ok; ++n) ok = holds(plans.plans[n], row, lhs[n]);
                out[p.first + r] = ok;
            }
        }
    });
}

void penalty_energies(const KrmxModel& model, const RowFeed& feed, std::int64_t* out) {
    const Plans plans = plans_of(model);
    feed.spread([&] {
        for (RowPiece p; feed(p);) {
            for (std::size_t r = 0; r < p.count; ++r) {
                const std::int64_t* row = p.x + r * p.stride;
                std::uint64_t e = 0;
                for (const Plan& q : plans.plans) e += penalty_at(q.r, q.r.weight, row);
                out[p.first + r] = s(e);
            }
        }
    });
}

void constraint_violations(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                           std::int64_t* out) {
    OnePiece one(x, count, row_stride);
    constraint_violations(model, one.feed(), out);
}

void constraint_feasible(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                         std::uint8_t* out) {
    OnePiece one(x, count, row_stride);
    constraint_feasible(model, one.feed(), out);
}

void penalty_energies(const KrmxModel& model, const std::int64_t* x, std::size_t count, std::size_t row_stride,
                      std::int64_t* out) {
    OnePiece one(x, count, row_stride);
    penalty_energies(model, one.feed(), out);
}

std::uint64_t record_updates(const RecordHead& h) {
    const std::uint64_t n = h.count + h.slack_count;
    const std::uint64_t more = n + pair_count(n);
    return more < n ? std::numeric_limits<std::uint64_t>::max() : more;
}

std::uint64_t penalty_updates(const KrmxModel& model) {
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const RecordHead& h : model.constraints.heads()) {
        const std::uint64_t more = record_updates(h);
        total = more > kAll - total ? kAll : total + more;
    }
    return total;
}

KrmxModel without_penalties(const KrmxModel& model) {
    KrmxModel out = model;
    out.constraints.clear();
    out.tables = out.tables.with_labels({});  // the labels go with their records
    const ConstraintRecords& recs = model.constraints;
    for (std::size_t n = 0; n < recs.size(); ++n) {
        const ConstraintRecord r = recs[n];
        // Every penalty is linear in its weight: at -P it adds its exact negation.
        out.offset = s(u(out.offset) - u(r.offset));
        add_penalty(out, r, s(0 - u(r.weight)));
    }
    out.settle();
    return out;
}

}  // namespace rida
