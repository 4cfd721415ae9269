/*
 * Turns flat int64 layouts into a model's integer and label tables, and reads samples back through
 * the integer table. Building goes from parsing and range checks to cross-checks between entries,
 * then regroups what was parsed into the order the tables use; the first fault found returns an
 * error that names its place where it has one. Decoding repeats none of these checks: it relies on
 * the bit order, coefficients and family offsets that the integer builder established. Rows come
 * from a feed that may run the decoding loop on several threads, which share the tables read-only
 * and write to separate rows.
 */
#include "rida/model/table_layouts.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace rida {

namespace {

// Holds hi - lo for every pair of int64 bounds: the widest, from the smallest int64 to the
// largest, gives 2^64 - 1, which int64 arithmetic would overflow.
__extension__ typedef __int128 Wide;

TableError fault(std::size_t at, const std::string& why) {
    return TableError{"layout[" + std::to_string(at) + "]: " + why};
}

// Whether the coefficients, as an encoding of `range` = hi - lo, are the encoding's own.
std::optional<std::string> coefficients_fault(IntEncoding e, Wide range, std::span<const std::int64_t> c) {
    const Wide m = static_cast<Wide>(c.size());
    switch (e) {
        case IntEncoding::Binary: {
            // Positive, and each at most one more than the sum of the smaller ones: the sums of
            // subsets are then exactly 0 .. their total, which must be the range.
            std::vector<std::int64_t> sorted(c.begin(), c.end());
            // Sorts a copy, so the layout may list its coefficients in any order and their pairing
            // with the bits is untouched.
            std::sort(sorted.begin(), sorted.end());
            Wide reach = 0;
            for (std::int64_t v : sorted) {
                if (v <= 0) return "binary coefficient " + std::to_string(v) + " is not positive";
                // Example: 1, 2, 2 takes reach through 1, 3 and 5, so it fits a range of 5. With
                // 1, 3 the reach is 1 when 3 arrives, 3 > 2, and the value 2 could not be formed.
                if (static_cast<Wide>(v) > reach + 1)
                    return "binary coefficients leave a gap: " + std::to_string(v) + " after a reach of " +
                           std::to_string(static_cast<long long>(reach));
                reach += v;
            }
            // No coefficients at all leave reach at 0, which is accepted just when lo equals hi.
            if (reach != range)
                return "binary coefficients reach " + std::to_string(static_cast<long long>(reach)) +
                       ", not hi - lo = " + std::to_string(static_cast<long long>(range));
            return std::nullopt;
        }
        case IntEncoding::Unary:
        case IntEncoding::DomainWall:
            // With lo = 2 and hi = 5 both encodings take three bits, each adding 1.
            if (m != range)
                return std::string(encoding_name(e)) + " takes hi - lo = " + std::to_string(static_cast<long long>(range)) +
                       " bits, not " + std::to_string(c.size());
            for (std::int64_t v : c)
                if (v != 1) return std::string(encoding_name(e)) + " coefficient " + std::to_string(v) + " is not 1";
            return std::nullopt;
        case IntEncoding::OneHot:
            // One bit per value, lo included: lo = 2 and hi = 5 take four bits with coefficients
            // 0, 1, 2, 3 in that order. Unlike the binary case, the order counts here, because
            // coefficient k must equal k.
            if (m != range + 1)
                return "one_hot takes hi - lo + 1 = " + std::to_string(static_cast<long long>(range + 1)) + " bits, not " +
                       std::to_string(c.size());
            for (std::size_t k = 0; k < c.size(); ++k)
                if (c[k] != static_cast<std::int64_t>(k))
                    return "one_hot coefficient " + std::to_string(k) + " is " + std::to_string(c[k]) + ", not " +
                           std::to_string(k);
            return std::nullopt;
    }
    return "unknown encoding";
}

// Indexes without a check, so callers pass an id already tested against names.size().
std::string name_text(std::span<const std::string> names, std::int64_t id) {
    return "\"" + names[static_cast<std::size_t>(id)] + "\"";
}

}  // namespace

// Works in passes: parse every variable, reject shared bits, group the variables into families,
// place each one at its index, then write out the final arrays. Later passes index without checks
// on the strength of the earlier ones, so a new pass must keep this order. An empty variable list
// (a layout of the single entry 0) passes and yields empty tables.
Expected<ModelTables, TableError> build_integers(const KrmxModel& model, std::span<const std::int64_t> layout,
                                                 std::span<const std::string> names) {
    if (model.domain.kind() != Domain::Kind::Binary)
        return unexpected(TableError{"integer variables need a binary model"});
    if (layout.empty()) return unexpected(fault(0, "missing the variable count"));
    const std::int64_t n = layout[0];
    // A variable takes at least six entries.
    if (n < 0 || static_cast<std::uint64_t>(n) > (layout.size() - 1) / 6)
        return unexpected(fault(0, "variable count " + std::to_string(n) + " does not fit the layout's " +
                                       std::to_string(layout.size()) + " entries"));
    {
        // Families are told apart by name index, so the same text at two indices would make two
        // families of one name. The views point into `names`, which outlives this block.
        std::unordered_map<std::string_view, std::size_t> seen;
        for (std::size_t k = 0; k < names.size(); ++k)
            if (!seen.emplace(names[k], k).second)
                return unexpected(TableError{"names[" + std::to_string(k) + "] \"" + names[k] + "\" repeats names[" +
                                             std::to_string(seen[names[k]]) + "]"});
    }
    // The layout offsets are kept so that later passes can point an error at the right entry and
    // copy the bits and coefficients straight from the layout.
    struct Parsed {
        IntegerVar v;
        std::size_t at;  // where the variable starts in the layout
        std::size_t bits_at;
    };
    std::vector<Parsed> parsed;
    parsed.reserve(static_cast<std::size_t>(n));
    std::size_t at = 1;
    for (std::int64_t t = 0; t < n; ++t) {
        // `at` stays at or below layout.size(), because the bit count check below bounds every
        // step, so this subtraction cannot wrap.
        if (layout.size() - at < 6) return unexpected(fault(at, "variable " + std::to_string(t) + " is cut short"));
        const std::int64_t name = layout[at], index = layout[at + 1], lo = layout[at + 2], hi = layout[at + 3];
        const std::int64_t enc = layout[at + 4], m = layout[at + 5];
        if (name < 0 || static_cast<std::uint64_t>(name) >= names.size())
            return unexpected(fault(at, "name " + std::to_string(name) + " is not an index into the " +
                                            std::to_string(names.size()) + " names"));
        if (index < -1) return unexpected(fault(at + 1, "index " + std::to_string(index) + " is below -1"));
        if (lo > hi)
            return unexpected(fault(at + 2, "lo " + std::to_string(lo) + " is above hi " + std::to_string(hi)));
        // Must come before the cast to IntEncoding, which would accept a number that names no
        // encoding.
        if (enc < 0 || enc >= kIntEncodings) return unexpected(fault(at + 4, "unknown encoding " + std::to_string(enc)));
        // Dividing the remaining entries by two avoids computing 2 * m, which could overflow for a
        // huge count. With 5 entries left after the six fixed ones, m may be at most 2.
        if (m < 0 || static_cast<std::uint64_t>(m) > (layout.size() - at - 6) / 2)
            return unexpected(fault(at + 5, "bit count " + std::to_string(m) + " does not fit the layout"));
        Parsed p;
        p.v.family = static_cast<std::uint64_t>(name);
        p.v.index = index;
        p.v.lo = lo;
        p.v.hi = hi;
        p.v.encoding = static_cast<IntEncoding>(enc);
        p.v.count = static_cast<std::uint64_t>(m);
        p.at = at;
        p.bits_at = at + 6;
        const std::span<const std::int64_t> bits = layout.subspan(at + 6, static_cast<std::size_t>(m));
        const std::span<const std::int64_t> coefs = layout.subspan(at + 6 + static_cast<std::size_t>(m), static_cast<std::size_t>(m));
        for (std::size_t k = 0; k < bits.size(); ++k)
            if (bits[k] < 0 || static_cast<std::uint64_t>(bits[k]) >= model.size)
                return unexpected(fault(at + 6 + k, "bit " + std::to_string(bits[k]) + " is not a variable of the model's " +
                                                        std::to_string(model.size)));
        // lo <= hi was checked above, so the range is not negative; widening hi first makes the
        // subtraction 128-bit.
        if (auto why = coefficients_fault(p.v.encoding, static_cast<Wide>(hi) - lo, coefs))
            return unexpected(fault(at, "variable " + std::to_string(t) + " (" + name_text(names, name) + "): " + *why));
        parsed.push_back(p);
        at += 6 + 2 * static_cast<std::size_t>(m);
    }
    if (at != layout.size())
        return unexpected(fault(at, std::to_string(layout.size() - at) + " entries after the last variable"));

    // Each bit in one variable at most.
    {
        // Pairs of bit and layout place. Sorting puts equal bits side by side with the earlier
        // place first, so the error points at the later use. A bit listed twice within one
        // variable is caught as well.
        std::vector<std::pair<std::int64_t, std::size_t>> all;
        for (const Parsed& p : parsed)
            for (std::size_t k = 0; k < p.v.count; ++k) all.emplace_back(layout[p.bits_at + k], p.bits_at + k);
        std::sort(all.begin(), all.end());
        for (std::size_t k = 1; k < all.size(); ++k)
            if (all[k].first == all[k - 1].first)
                return unexpected(fault(all[k].second, "bit " + std::to_string(all[k].first) +
                                                           " is also at layout[" + std::to_string(all[k - 1].second) + "]"));
    }

    // Families in the order of their first variable; within one, by index.
    std::vector<std::int64_t> order(names.size(), -1);
    // `order` maps a name index to its family number, -1 until a variable uses that name; names
    // that no variable uses make no family.
    std::vector<IntegerFamily> families;
    for (const Parsed& p : parsed) {
        std::int64_t& f = order[p.v.family];
        if (f < 0) {
            f = static_cast<std::int64_t>(families.size());
            families.push_back(IntegerFamily{names[p.v.family], p.v.index < 0, 0, 0});
        }
        ++families[static_cast<std::size_t>(f)].count;
    }
    // slot[f][i] is the parsed variable with index i in family f, SIZE_MAX while unfilled. The
    // counts must be complete before this point, as they size the slots.
    std::vector<std::vector<std::size_t>> slot(families.size());
    for (std::size_t f = 0; f < families.size(); ++f) slot[f].assign(families[f].count, SIZE_MAX);
    for (std::size_t t = 0; t < parsed.size(); ++t) {
        const Parsed& p = parsed[t];
        const std::size_t f = static_cast<std::size_t>(order[p.v.family]);
        const IntegerFamily& fam = families[f];
        // The family took its kind from its first variable, so a later one of the other kind fails
        // here, as do two variables of index -1 under one name.
        if (fam.single != (p.v.index < 0) || (fam.single && fam.count != 1))
            return unexpected(fault(p.at, name_text(names, static_cast<std::int64_t>(p.v.family)) +
                                              " is both a single variable (index -1) and a family, or two single variables"));
        if (fam.single) {
            slot[f][0] = t;
            continue;
        }
        if (static_cast<std::uint64_t>(p.v.index) >= fam.count)
            return unexpected(fault(p.at + 1, name_text(names, static_cast<std::int64_t>(p.v.family)) + " has " +
                                                  std::to_string(fam.count) + " variables, but one has index " +
                                                  std::to_string(p.v.index)));
        std::size_t& s = slot[f][static_cast<std::size_t>(p.v.index)];
        // A family of `count` variables, each with an index below `count` and none repeated, fills
        // every slot. That is why the loop below can use the slots without testing for SIZE_MAX.
        if (s != SIZE_MAX)
            return unexpected(fault(p.at + 1, name_text(names, static_cast<std::int64_t>(p.v.family)) + " index " +
                                                  std::to_string(p.v.index) + " appears twice"));
        s = t;
    }
    std::vector<IntegerVar> vars;
    std::vector<std::uint64_t> bits;
    std::vector<std::int64_t> coefs;
    vars.reserve(parsed.size());
    for (std::size_t f = 0; f < families.size(); ++f) {
        // Variables of a family end up consecutive and in index order, so fam.first + index finds
        // one directly, whatever order the layout had.
        families[f].first = vars.size();
        for (std::size_t t : slot[f]) {
            IntegerVar v = parsed[t].v;
            // Replaces the name index held since parsing with the family number. `first` is the
            // offset of the variable's run in both `bits` and `coefs`, which grow in step.
            v.family = f;
            v.first = bits.size();
            for (std::size_t k = 0; k < v.count; ++k) {
                bits.push_back(static_cast<std::uint64_t>(layout[parsed[t].bits_at + k]));
                coefs.push_back(layout[parsed[t].bits_at + v.count + k]);
            }
            vars.push_back(v);
        }
    }
    return model.tables.with_integers(std::move(families), std::move(vars), std::move(bits), std::move(coefs));
}

// Notes which entry names each record, then walks the records, so labels come out in ascending
// record order whatever the layout's order. Entries are checked in full, name and group included,
// before a position without records is passed over.
Expected<ModelTables, TableError> build_labels(const KrmxModel& model, std::span<const std::int64_t> layout,
                                               std::span<const std::string> names, bool by_pos) {
    if (layout.empty()) return unexpected(fault(0, "missing the entry count"));
    const std::int64_t n = layout[0];
    // The remainder test is needed because the division rounds down: 8 entries would otherwise
    // pass for n = 2, which takes exactly 7.
    if (n < 0 || static_cast<std::uint64_t>(n) != (layout.size() - 1) / 3 || (layout.size() - 1) % 3 != 0)
        return unexpected(fault(0, "entry count " + std::to_string(n) + " does not match the layout's " +
                                       std::to_string(layout.size()) + " entries (1 + 3 an entry)"));
    const std::span<const RecordHead> heads = model.constraints.heads();
    std::vector<std::int64_t> entry_of(heads.size(), -1);  // the entry that names each record
    std::unordered_map<std::int64_t, std::size_t> keys;
    // One instruction position can own several records, and an entry for that position labels all
    // of them.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> at_pos;
    if (by_pos)
        for (std::size_t r = 0; r < heads.size(); ++r) at_pos[heads[r].pos].push_back(r);
    for (std::int64_t t = 0; t < n; ++t) {
        const std::size_t at = 1 + 3 * static_cast<std::size_t>(t);
        const std::int64_t key = layout[at], name = layout[at + 1], group = layout[at + 2];
        // A failed emplace leaves the earlier value in place, so keys[key] in the message is where
        // the key first appeared.
        if (!keys.emplace(key, at).second)
            return unexpected(fault(at, (by_pos ? "position " : "record ") + std::to_string(key) + " is also at layout[" +
                                            std::to_string(keys[key]) + "]"));
        if (name < -1 || (name >= 0 && static_cast<std::uint64_t>(name) >= names.size()))
            return unexpected(fault(at + 1, "name " + std::to_string(name) + " is neither -1 nor an index into the " +
                                                std::to_string(names.size()) + " names"));
        if (group < 0 || group >= kRecordGroups)
            return unexpected(fault(at + 2, "unknown group " + std::to_string(group)));
        if (by_pos) {
            if (key < 0) return unexpected(fault(at, "position " + std::to_string(key) + " is negative"));
            auto it = at_pos.find(static_cast<std::uint64_t>(key));
            if (it == at_pos.end()) continue;  // an instruction that ran no time, or over no variables
            for (std::size_t r : it->second) entry_of[r] = t;
        } else {
            if (key < 0 || static_cast<std::uint64_t>(key) >= heads.size())
                return unexpected(fault(at, "record " + std::to_string(key) + " is not one of the model's " +
                                                std::to_string(heads.size()) + " records"));
            entry_of[static_cast<std::size_t>(key)] = t;
        }
    }
    std::vector<RecordLabel> labels;
    for (std::size_t r = 0; r < heads.size(); ++r) {
        // Records that no entry names get no label.
        if (entry_of[r] < 0) continue;
        const std::size_t at = 1 + 3 * static_cast<std::size_t>(entry_of[r]);
        RecordLabel l;
        l.record = r;
        l.group = static_cast<RecordGroup>(layout[at + 2]);
        // A name of -1 gives the record a group without a label text.
        l.has_label = layout[at + 1] >= 0;
        if (l.has_label) l.label = names[static_cast<std::size_t>(layout[at + 1])];
        labels.push_back(std::move(l));
    }
    return model.tables.with_labels(std::move(labels));
}

// `x` is one full sample row, indexed by the model's variable numbers held in `bits`; coefs[k]
// belongs to bits[k].
std::int64_t decode_value(IntEncoding e, std::int64_t lo, std::span<const std::uint64_t> bits,
                          std::span<const std::int64_t> coefs, const std::int64_t* x) {
    const std::size_t m = bits.size();
    // Unsigned: lo + the coefficients never passes hi, but the arithmetic stays defined anyway.
    std::uint64_t v = static_cast<std::uint64_t>(lo);
    switch (e) {
        case IntEncoding::Binary:
        case IntEncoding::Unary:
            // Without a branch a bit: random samples would mispredict every other one.
            for (std::size_t k = 0; k < m; ++k)
                v += static_cast<std::uint64_t>(coefs[k]) & (0 - static_cast<std::uint64_t>(x[bits[k]] != 0));
            break;
        case IntEncoding::OneHot:
            for (std::size_t k = 0; k < m; ++k)
                if (x[bits[k]] != 0) {
                    v += static_cast<std::uint64_t>(coefs[k]);
                    break;
                }
            break;
        case IntEncoding::DomainWall:
            // Leaves `coefs` unread, since the layout check requires every one to be 1.
            for (std::size_t k = 0; k < m; ++k) v += static_cast<std::uint64_t>(x[bits[k]] != 0);
            break;
    }
    return static_cast<std::int64_t>(v);
}

void decode_integers(const ModelTables& tables, const RowFeed& feed, std::span<std::int64_t* const> out) {
    const std::span<const IntegerFamily> fams = tables.families();
    const std::span<const IntegerVar> vars = tables.variables();
    // Returns before vars[0] is touched, and without asking the feed for a row.
    if (vars.empty()) return;
    // The first variable starts at offset 0, so its spans also give the base of the shared arrays,
    // and v.first can be added to them for every variable.
    const std::uint64_t* bits = tables.bits(vars[0]).data();
    const std::int64_t* coefs = tables.coefficients(vars[0]).data();
    feed.spread([&] {
        // The piece lives across calls on its thread, so the feed gets back the mark it left
        // there.
        for (RowPiece p; feed(p);) {
            for (std::size_t r = 0; r < p.count; ++r) {
                const std::int64_t* x = p.x + r * p.stride;
                // The row's number in the whole feed, not in the piece: threads handling different
                // pieces write different rows of `out` and need no lock. out[f] must have room for
                // fam.count values per row.
                const std::size_t row = p.first + r;
                for (std::size_t f = 0; f < fams.size(); ++f) {
                    const IntegerFamily& fam = fams[f];
                    std::int64_t* o = out[f] + row * fam.count;
                    for (std::uint64_t t = 0; t < fam.count; ++t) {
                        const IntegerVar& v = vars[fam.first + t];
                        o[t] = decode_value(v.encoding, v.lo, {bits + v.first, v.count}, {coefs + v.first, v.count}, x);
                    }
                }
            }
        }
    });
}

}  // namespace rida
