/*
 * Converts between JSON and the machine's register values in both directions. calldata_from_json
 * reads an array entry by entry through entry_from_json, which takes null, integers, integer lists
 * and objects tagged as model or sample, and stops at the first entry it refuses. value_json goes
 * the other way, with model_json and sample_json writing the same keys the readers look for. The
 * small as_ helpers decide which JSON numbers count as integers, and the choice among them sets
 * how strict each field is.
 */
#include "tools/krelt/values.hpp"

#include <limits>
#include <optional>

#include "rida/report/hints.hpp"
#include "rida/report/messages.hpp"
#include "tools/krelt/json_io.hpp"

namespace krelt {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using rida::vm::RegVal;

// The module's wording, with the JSON type given the name its Python counterpart has.
std::string unsupported(std::string_view type_name) { return rida::messages::unsupported_calldata(type_name); }

std::string_view python_name(const json& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    // is_big_int is asked before the float, string and container tests, so a value it accepts is
    // called int whatever JSON kind holds it.
    if (v.is_number_integer() || is_big_int(v)) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    // Left for the kinds that JSON text cannot produce, such as binary values.
    return "<unknown>";
}

// Gives a null pointer for a missing key, and also when obj is not an object. A key present with
// the value null gives a valid pointer, so callers can tell the two apart. The pointer refers into
// obj and is good only as long as obj is neither changed nor destroyed.
const json* member(const json& obj, const char* name) {
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

// Integers within int64 only (non-negative literals arrive as unsigned).
std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still passes; one more would turn negative in the cast below, so it
        // yields no value.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Takes booleans as 1 and 0 as well, as Python does where bool is a kind of int. Used for values
// and coefficients; k goes through as_i64 and so refuses true.
std::optional<std::int64_t> as_int(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    return as_i64(v);
}

// Goes by the stored kind, not the sign alone: parsed text such as 5 is stored as unsigned and
// passes, while -1 does not. A tree built in C++ from a signed 5 would be refused too.
std::optional<std::uint64_t> as_uint(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    return std::nullopt;
}

// One bad item rejects the whole list, and the message names the list but not the item. An empty
// array gives an empty vector.
rida::Expected<std::vector<std::int64_t>, std::string> int_list(const json& v, std::string_view what) {
    if (!v.is_array()) return rida::unexpected(std::string(what) + " must be an array of integers");
    std::vector<std::int64_t> out;
    out.reserve(v.size());
    for (const json& item : v) {
        auto n = as_int(item);
        if (!n) return rida::unexpected(std::string(what) + " must be an array of integers");
        out.push_back(*n);
    }
    return out;
}

// Reads the fields shared by models and samples: domain (with k), rows, cols.
struct Common {
    rida::Domain domain;
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
};

rida::Expected<Common, std::string> common_fields(const json& obj, std::string_view kind) {
    Common c;
    const json* domain = member(obj, "domain");
    if (domain == nullptr || !domain->is_string())
        return rida::unexpected("calldata " + std::string(kind) + " needs a \"domain\" string");
    std::optional<std::int64_t> k;
    // A missing k and a null k both reach parse_domain as no value, which matches the null that
    // k_json writes.
    if (const json* kv = member(obj, "k"); kv != nullptr && !kv->is_null()) {
        k = as_i64(*kv);
        if (!k) return rida::unexpected("calldata " + std::string(kind) + " \"k\" must be an integer or null");
    }
    auto parsed = rida::parse_domain(domain->get_ref<const std::string&>(), k);
    if (!parsed) return rida::unexpected(parsed.error());
    c.domain = *parsed;
    // Each pass ties a key to the field it fills. An absent key leaves the field at 0, but a null
    // is refused, unlike for k.
    for (auto [name, field] : {std::pair{"rows", &c.rows}, std::pair{"cols", &c.cols}}) {
        if (const json* v = member(obj, name)) {
            auto n = as_uint(*v);
            if (!n) return rida::unexpected("calldata " + std::string(kind) + " \"" + name + "\" must be an unsigned integer");
            *field = *n;
        }
    }
    return c;
}

// Builds the model from its size and shape first and then adds the terms in the order listed.
// "linear", "quadratic" and "offset" may be absent. Keys not looked up here, among them the
// "constraints" that model_json writes, are passed over without an error.
rida::Expected<RegVal, std::string> model_from_json(const json& obj) {
    auto c = common_fields(obj, "model");
    if (!c) return rida::unexpected(c.error());
    const json* size = member(obj, "size");
    // A missing size and one of the wrong kind both end as no value and share the message below.
    auto n = size ? as_uint(*size) : std::nullopt;
    if (!n) return rida::unexpected(std::string("calldata model needs a \"size\" unsigned integer"));
    rida::KrmxModel m(c->domain, *n, c->rows, c->cols);
    if (const json* lin = member(obj, "linear")) {
        const std::string bad = "calldata model \"linear\" must be an array of [index, coefficient]";
        if (!lin->is_array()) return rida::unexpected(bad);
        for (const json& term : *lin) {
            if (!term.is_array() || term.size() != 2) return rida::unexpected(bad);
            // Indices must be unsigned while coefficients may be negative or boolean: [3, -5] is
            // accepted, [-3, 5] is not.
            auto i = as_uint(term[0]);
            auto h = as_int(term[1]);
            if (!i || !h) return rida::unexpected(bad);
            m.set_linear(*i, *h);
        }
    }
    if (const json* quad = member(obj, "quadratic")) {
        const std::string bad = "calldata model \"quadratic\" must be an array of [i, j, coefficient]";
        if (!quad->is_array()) return rida::unexpected(bad);
        for (const json& term : *quad) {
            if (!term.is_array() || term.size() != 3) return rida::unexpected(bad);
            auto i = as_uint(term[0]);
            auto j = as_uint(term[1]);
            auto q = as_int(term[2]);
            if (!i || !j || !q) return rida::unexpected(bad);
            m.set_quad(*i, *j, *q);
        }
    }
    if (const json* offset = member(obj, "offset")) {
        auto v = as_int(*offset);
        if (!v) return rida::unexpected(std::string("calldata model \"offset\" must be a signed integer"));
        // Without the key the model keeps the offset it was constructed with.
        m.offset = *v;
    }
    return RegVal(std::in_place_index<rida::vm::kModel>, std::move(m));
}

rida::Expected<RegVal, std::string> sample_from_json(const json& obj) {
    auto c = common_fields(obj, "sample");
    if (!c) return rida::unexpected(c.error());
    const json* values = member(obj, "values");
    if (values == nullptr) return rida::unexpected(std::string("calldata sample needs \"values\""));
    // The list goes through as_int, so [true, 0] is read as 1 and 0.
    auto list = int_list(*values, "calldata sample \"values\"");
    if (!list) return rida::unexpected(list.error());
    rida::KrmxSample s{c->domain, std::move(*list), c->rows, c->cols};
    return RegVal(std::in_place_index<rida::vm::kSample>, std::move(s));
}

// GCC 12 with the sanitizers and -O2 reports the inactive alternatives of a RegVal moved into
// the result as "maybe uninitialized" (it follows every arm of the variant's move); they are not
// read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// An integer of JSON that does not fit in signed 64 bits.
bool out_of_range(const json& v) { return v.is_number_unsigned() || v.is_number_integer() || is_big_int(v); }

// `why` says what was refused when the error is an unsupported entry, for the note Python adds.
rida::Expected<RegVal, std::string> entry_from_json(const json& v, std::optional<rida::hints::CalldataRefusal>& why) {
    if (v.is_null()) return RegVal(rida::vm::Unset{});
    // Booleans are caught here too, so a plain true becomes the integer 1. Integers beyond int64
    // fall through to the refusal at the end.
    if (auto n = as_int(v)) return RegVal(std::in_place_index<rida::vm::kInt>, *n);
    if (v.is_array()) {
        rida::vm::VecInt items;
        items.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto n = as_int(v[i]);
            if (!n) {
                // as_int has just failed, so an integer seen by out_of_range can only be one too
                // large or too small; asked about 5 it would say true as well. For [1, 2.5] the
                // refusal holds false, index 1 and "float".
                why = rida::hints::CalldataRefusal{out_of_range(v[i]), i, std::string(python_name(v[i]))};
                return rida::unexpected(unsupported("list"));
            }
            items.push_back(*n);
        }
        return RegVal(std::in_place_index<rida::vm::kVecInt>, std::move(items));
    }
    if (v.is_object()) {
        const json* type = member(v, "type");
        // A "type" that is not a string simply compares unequal and ends in the error below.
        // Errors from objects leave why empty, so they reach the user without a note.
        if (type != nullptr && *type == "model") return model_from_json(v);
        if (type != nullptr && *type == "sample") return sample_from_json(v);
        return rida::unexpected(std::string("calldata objects need \"type\": \"model\" or \"sample\""));
    }
    // A refused plain entry has no index, and its type name goes into the message instead.
    // 9223372036854775808 arrives here with the range flag true, 2.5 with it false.
    why = rida::hints::CalldataRefusal{out_of_range(v), std::nullopt, {}};
    return rida::unexpected(unsupported(python_name(v)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Only the optional parameter k may be absent; it is written as null then.
ordered_json k_json(const rida::Domain& d) {
    if (auto k = d.k()) return static_cast<std::int64_t>(*k);
    return nullptr;
}

ordered_json model_json(const rida::KrmxModel& m) {
    ordered_json linear = ordered_json::array();
    // The braces make a two-element array such as [3, -5], because the target is already an array
    // and the first element is no string. The casts fix the JSON number kind: as_uint accepts only
    // unsigned indices when such a tree is read back.
    for (const auto& [i, h] : m.linear_items())
        linear.push_back({static_cast<std::uint64_t>(i), static_cast<std::int64_t>(h)});
    ordered_json quadratic = ordered_json::array();
    for (const auto& [key, q] : m.quadratic_items())
        quadratic.push_back({static_cast<std::uint64_t>(key.first), static_cast<std::uint64_t>(key.second),
                             static_cast<std::int64_t>(q)});
    // ordered_json keeps insertion order, so the order of these assignments is the order of keys
    // in the output.
    ordered_json out = ordered_json::object();
    out["type"] = "model";
    out["domain"] = std::string(m.domain.name());
    out["k"] = k_json(m.domain);
    out["size"] = static_cast<std::uint64_t>(m.size);
    out["rows"] = static_cast<std::uint64_t>(m.rows);
    out["cols"] = static_cast<std::uint64_t>(m.cols);
    out["linear"] = std::move(linear);
    out["quadratic"] = std::move(quadratic);
    out["offset"] = static_cast<std::int64_t>(m.offset);
    ordered_json records = ordered_json::array();
    for (std::size_t n = 0; n < m.constraints.size(); ++n) {
        const rida::ConstraintRecord r = m.constraints[n];
        ordered_json rec = ordered_json::object();
        rec["kind"] = std::string(rida::kind_name(r.kind));
        rec["pos"] = static_cast<std::uint64_t>(r.pos);
        rec["weight"] = static_cast<std::int64_t>(r.weight);
        // Created before the loop so that a record without variables shows an empty array instead
        // of lacking the key; coefficients and slack are handled alike.
        rec["variables"] = ordered_json::array();
        for (std::uint64_t v : r.variables) rec["variables"].push_back(v);
        rec["coefficients"] = ordered_json::array();
        for (std::int64_t c : r.coefficients) rec["coefficients"].push_back(c);
        rec["sense"] = std::string(rida::sense_name(r.sense));
        rec["rhs"] = static_cast<std::int64_t>(r.rhs);
        rec["slack"] = ordered_json::array();
        // The record holds the slack variables as a first index and a count, and they are spelled
        // out here: first 6 and count 3 give [6, 7, 8].
        for (std::uint64_t b = 0; b < r.slack_count; ++b) rec["slack"].push_back(r.slack_first + b);
        rec["offset"] = static_cast<std::int64_t>(r.offset);
        records.push_back(std::move(rec));
    }
    out["constraints"] = std::move(records);
    return out;
}

ordered_json sample_json(const rida::KrmxSample& s) {
    ordered_json out = ordered_json::object();
    out["type"] = "sample";
    out["domain"] = std::string(s.domain.name());
    out["k"] = k_json(s.domain);
    out["values"] = s.values;
    out["rows"] = static_cast<std::uint64_t>(s.rows);
    out["cols"] = static_cast<std::uint64_t>(s.cols);
    return out;
}

}  // namespace

// Entries keep their positions, so element i of the result comes from element i of the document.
// An empty array is valid and gives no values; one refused entry discards those already read.
rida::Expected<std::vector<RegVal>, CalldataError> calldata_from_json(const json& doc) {
    if (!doc.is_array()) return rida::unexpected(CalldataError{"--calldata must be a JSON array", {}});
    std::vector<RegVal> out;
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        // Declared inside the loop so that each entry starts without a refusal and a note can only
        // describe the entry at i.
        std::optional<rida::hints::CalldataRefusal> why;
        auto v = entry_from_json(doc[i], why);
        if (!v) {
            CalldataError e{std::move(v.error()), {}};
            if (why) e.note = rida::hints::calldata_note(i, *why);
            return rida::unexpected(std::move(e));
        }
        out.push_back(std::move(*v));
    }
    return out;
}

// Null stands for an unset slot. Lists become arrays even when empty, so an empty list and an
// unset slot stay distinct in the output.
ordered_json value_json(const RegVal& value) {
    switch (value.index()) {
        case rida::vm::kUnset: return nullptr;
        case rida::vm::kInt: return static_cast<std::int64_t>(std::get<rida::vm::kInt>(value));
        case rida::vm::kVecInt: {
            ordered_json out = ordered_json::array();
            for (auto item : std::get<rida::vm::kVecInt>(value)) out.push_back(static_cast<std::int64_t>(item));
            return out;
        }
        case rida::vm::kVecKrmx: {
            ordered_json out = ordered_json::array();
            for (const auto& m : std::get<rida::vm::kVecKrmx>(value)) out.push_back(model_json(m));
            return out;
        }
        case rida::vm::kModel: return model_json(std::get<rida::vm::kModel>(value));
        case rida::vm::kSample: return sample_json(std::get<rida::vm::kSample>(value));
    }
    // Reached when no case matches, as for a variant left valueless by an exception, whose index
    // is npos.
    return nullptr;
}

}  // namespace krelt
