#include "tools/krelt/values.hpp"

#include <optional>

namespace krelt {
namespace {

using rida::vm::RegVal;

// The module's wording, with the JSON type given the name its Python counterpart has.
std::string unsupported(std::string_view type_name) {
    return "unsupported calldata element type: " + std::string(type_name) +
           "; expected int, list[int], KrmxModel, KrmxSample, or None";
}

std::string_view python_name(const Json& v) {
    switch (v.kind) {
        case Json::Kind::Null: return "NoneType";
        case Json::Kind::Bool: return "bool";
        case Json::Kind::Int:
        case Json::Kind::BigInt: return "int";
        case Json::Kind::Float: return "float";
        case Json::Kind::String: return "str";
        case Json::Kind::Array: return "list";
        case Json::Kind::Object: return "dict";
    }
    return "<unknown>";
}

std::optional<std::int64_t> as_int(const Json& v) {
    if (v.kind == Json::Kind::Int) return v.integer;
    if (v.kind == Json::Kind::Bool) return v.boolean ? 1 : 0;
    return std::nullopt;
}

std::optional<std::uint64_t> as_uint(const Json& v) {
    if (v.kind == Json::Kind::Int && v.integer >= 0) return static_cast<std::uint64_t>(v.integer);
    if (v.kind == Json::Kind::BigInt && v.text.front() != '-') {
        // Up to 2^64 - 1: the reader only kept the text.
        std::uint64_t mag = 0;
        for (char c : v.text) {
            const auto d = static_cast<std::uint64_t>(c - '0');
            if (mag > (UINT64_MAX - d) / 10) return std::nullopt;
            mag = mag * 10 + d;
        }
        return mag;
    }
    return std::nullopt;
}

rida::Expected<std::vector<std::int64_t>, std::string> int_list(const Json& v, std::string_view what) {
    if (v.kind != Json::Kind::Array) return rida::unexpected(std::string(what) + " must be an array of integers");
    std::vector<std::int64_t> out;
    out.reserve(v.items.size());
    for (const Json& item : v.items) {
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

rida::Expected<Common, std::string> common_fields(const Json& obj, std::string_view kind) {
    Common c;
    const Json* domain = obj.member("domain");
    if (domain == nullptr || domain->kind != Json::Kind::String)
        return rida::unexpected("calldata " + std::string(kind) + " needs a \"domain\" string");
    std::optional<std::int64_t> k;
    if (const Json* kv = obj.member("k"); kv != nullptr && kv->kind != Json::Kind::Null) {
        if (kv->kind != Json::Kind::Int) return rida::unexpected("calldata " + std::string(kind) + " \"k\" must be an integer or null");
        k = kv->integer;
    }
    auto parsed = rida::parse_domain(domain->text, k);
    if (!parsed) return rida::unexpected(parsed.error());
    c.domain = *parsed;
    for (auto [name, field] : {std::pair{"rows", &c.rows}, std::pair{"cols", &c.cols}}) {
        if (const Json* v = obj.member(name)) {
            auto n = as_uint(*v);
            if (!n) return rida::unexpected("calldata " + std::string(kind) + " \"" + name + "\" must be an unsigned integer");
            *field = *n;
        }
    }
    return c;
}

rida::Expected<RegVal, std::string> model_from_json(const Json& obj) {
    auto c = common_fields(obj, "model");
    if (!c) return rida::unexpected(c.error());
    const Json* size = obj.member("size");
    auto n = size ? as_uint(*size) : std::nullopt;
    if (!n) return rida::unexpected(std::string("calldata model needs a \"size\" unsigned integer"));
    rida::KrmxModel m(c->domain, *n, c->rows, c->cols);
    if (const Json* lin = obj.member("linear")) {
        const std::string bad = "calldata model \"linear\" must be an array of [index, coefficient]";
        if (lin->kind != Json::Kind::Array) return rida::unexpected(bad);
        for (const Json& term : lin->items) {
            if (term.kind != Json::Kind::Array || term.items.size() != 2) return rida::unexpected(bad);
            auto i = as_uint(term.items[0]);
            auto h = as_int(term.items[1]);
            if (!i || !h) return rida::unexpected(bad);
            m.set_linear(*i, *h);
        }
    }
    if (const Json* quad = obj.member("quadratic")) {
        const std::string bad = "calldata model \"quadratic\" must be an array of [i, j, coefficient]";
        if (quad->kind != Json::Kind::Array) return rida::unexpected(bad);
        for (const Json& term : quad->items) {
            if (term.kind != Json::Kind::Array || term.items.size() != 3) return rida::unexpected(bad);
            auto i = as_uint(term.items[0]);
            auto j = as_uint(term.items[1]);
            auto q = as_int(term.items[2]);
            if (!i || !j || !q) return rida::unexpected(bad);
            m.set_quad(*i, *j, *q);
        }
    }
    return RegVal(std::in_place_index<rida::vm::kModel>, std::move(m));
}

rida::Expected<RegVal, std::string> sample_from_json(const Json& obj) {
    auto c = common_fields(obj, "sample");
    if (!c) return rida::unexpected(c.error());
    const Json* values = obj.member("values");
    if (values == nullptr) return rida::unexpected(std::string("calldata sample needs \"values\""));
    auto list = int_list(*values, "calldata sample \"values\"");
    if (!list) return rida::unexpected(list.error());
    rida::KrmxSample s{c->domain, std::move(*list), c->rows, c->cols};
    return RegVal(std::in_place_index<rida::vm::kSample>, std::move(s));
}

rida::Expected<RegVal, std::string> entry_from_json(const Json& v) {
    switch (v.kind) {
        case Json::Kind::Null: return RegVal(rida::vm::Unset{});
        case Json::Kind::Int:
        case Json::Kind::Bool: return RegVal(std::in_place_index<rida::vm::kInt>, *as_int(v));
        case Json::Kind::Array: {
            rida::vm::VecInt items;
            items.reserve(v.items.size());
            for (const Json& item : v.items) {
                auto n = as_int(item);
                if (!n) return rida::unexpected(unsupported("list"));
                items.push_back(*n);
            }
            return RegVal(std::in_place_index<rida::vm::kVecInt>, std::move(items));
        }
        case Json::Kind::Object: {
            const Json* type = v.member("type");
            if (type != nullptr && type->kind == Json::Kind::String && type->text == "model") return model_from_json(v);
            if (type != nullptr && type->kind == Json::Kind::String && type->text == "sample") return sample_from_json(v);
            return rida::unexpected(std::string("calldata objects need \"type\": \"model\" or \"sample\""));
        }
        default: return rida::unexpected(unsupported(python_name(v)));
    }
}

void write_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void write_int(std::string& out, std::int64_t v) { out += std::to_string(v); }

void write_domain(std::string& out, const rida::Domain& d) {
    out += "\"domain\": ";
    write_string(out, d.name());
    out += ", \"k\": ";
    if (auto k = d.k()) write_int(out, *k);
    else out += "null";
}

void write_model(std::string& out, const rida::KrmxModel& m) {
    out += "{\"type\": \"model\", ";
    write_domain(out, m.domain);
    out += ", \"size\": ";
    write_uint(out, m.size);
    out += ", \"rows\": ";
    write_uint(out, m.rows);
    out += ", \"cols\": ";
    write_uint(out, m.cols);
    out += ", \"linear\": [";
    bool first = true;
    for (const auto& [i, h] : m.linear_items()) {
        if (!first) out += ", ";
        first = false;
        out += '[';
        write_uint(out, i);
        out += ", ";
        write_int(out, h);
        out += ']';
    }
    out += "], \"quadratic\": [";
    first = true;
    for (const auto& [key, q] : m.quadratic_items()) {
        if (!first) out += ", ";
        first = false;
        out += '[';
        write_uint(out, key.first);
        out += ", ";
        write_uint(out, key.second);
        out += ", ";
        write_int(out, q);
        out += ']';
    }
    out += "]}";
}

void write_sample(std::string& out, const rida::KrmxSample& s) {
    out += "{\"type\": \"sample\", ";
    write_domain(out, s.domain);
    out += ", \"values\": [";
    for (std::size_t i = 0; i < s.values.size(); ++i) {
        if (i) out += ", ";
        write_int(out, s.values[i]);
    }
    out += "], \"rows\": ";
    write_uint(out, s.rows);
    out += ", \"cols\": ";
    write_uint(out, s.cols);
    out += '}';
}

}  // namespace

rida::Expected<std::vector<RegVal>, std::string> calldata_from_json(const Json& doc) {
    if (doc.kind != Json::Kind::Array) return rida::unexpected(std::string("--calldata must be a JSON array"));
    std::vector<RegVal> out;
    out.reserve(doc.items.size());
    for (const Json& entry : doc.items) {
        auto v = entry_from_json(entry);
        if (!v) return rida::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

void write_value(std::string& out, const RegVal& value) {
    switch (value.index()) {
        case rida::vm::kUnset: out += "null"; break;
        case rida::vm::kInt: write_int(out, std::get<rida::vm::kInt>(value)); break;
        case rida::vm::kVecInt: {
            out += '[';
            const auto& items = std::get<rida::vm::kVecInt>(value);
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                write_int(out, items[i]);
            }
            out += ']';
            break;
        }
        case rida::vm::kVecKrmx: {
            out += '[';
            const auto& items = std::get<rida::vm::kVecKrmx>(value);
            for (std::size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                write_model(out, items[i]);
            }
            out += ']';
            break;
        }
        case rida::vm::kModel: write_model(out, std::get<rida::vm::kModel>(value)); break;
        case rida::vm::kSample: write_sample(out, std::get<rida::vm::kSample>(value)); break;
    }
}

}  // namespace krelt
