/*
 * Reads JSON text into nlohmann::json and writes ordered_json on one line with a blank after each
 * comma and colon. parse_json feeds the library's parser events to Reader, which builds the
 * document and stores an integer too large for 64 bits as NaN, the mark is_big_int looks for.
 * to_text walks a value with append, which lays out arrays and objects itself and leaves scalars
 * to the library's dump.
 */
#include "tools/krelt/json_io.hpp"

#include <cmath>
#include <limits>

namespace krelt {
namespace {

// The library turns integers that overflow 64 bits into doubles; this keeps them apart.
class Reader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    bool number_float(double value, const std::string& text) {
        // `text` is the literal as written: 18446744073709551616 has neither point nor exponent,
        // so it is here only because it overflowed, whereas 1e30 keeps its value.
        if (text.find_first_of(".eE") == std::string::npos) value = std::numeric_limits<double>::quiet_NaN();
        return json_sax_dom_parser::number_float(value, text);
    }
};

void append(std::string& out, const nlohmann::ordered_json& v) {
    if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            append(out, item);
        }
        out += ']';
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            out += nlohmann::ordered_json(key).dump();
            out += ": ";
            append(out, item);
        }
        out += '}';
    } else {
        // A message with bytes that are not UTF-8 loses those bytes rather than the whole result.
        out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::ignore);
    }
}

}  // namespace

rida::Expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    nlohmann::json doc;
    Reader reader(doc, true);
    try {
        nlohmann::json::sax_parse(text, &reader);
    } catch (const nlohmann::json::parse_error& e) {
        // Drop the library's "[json.exception.parse_error.N] " prefix.
        std::string what = e.what();
        if (auto cut = what.find("] "); cut != std::string::npos) what.erase(0, cut + 2);
        return rida::unexpected("invalid JSON: " + what);
    }
    return doc;
}

bool is_big_int(const nlohmann::json& v) {
    // JSON has no literal for NaN, so in a document from parse_json only Reader can have put one
    // there.
    return v.is_number_float() && std::isnan(v.get<double>());
}

std::string to_text(const nlohmann::ordered_json& v) {
    std::string out;
    append(out, v);
    return out;
}

}  // namespace krelt
