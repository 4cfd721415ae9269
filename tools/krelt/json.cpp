/*
 * Parses one JSON text into a tree of Json values by recursive descent, and quotes strings for
 * output. parse_json runs a Reader over the text; its value step looks at the next character and
 * hands over to the array, object, string or number step, and the first two call value again for
 * what they hold. These steps share one cursor and one error text: a step that fails records the
 * message and returns false, and its callers pass that false up to document, which turns it into
 * the error result. write_string works without the reader.
 */
#include "tools/krelt/json.hpp"

#include <cstdio>

namespace krelt {
namespace {

// Nesting deeper than this is refused rather than risking the native stack.
constexpr int kMaxDepth = 256;

class Reader {
public:
    // Only the view is kept, so the text has to outlive the call to document. A Reader is good for
    // one text, since the cursor is never set back to the start.
    explicit Reader(std::string_view text) : s_(text) {}

    rida::Expected<Json, std::string> document() {
        Json v;
        skip();
        if (!value(v, 0)) return rida::unexpected(error_);
        skip();
        // Without this check `[1] x` would pass as `[1]`. The second skip stops on the x, and the
        // message names offset 4.
        if (p_ != s_.size()) return rida::unexpected(where("unexpected text after the value"));
        return v;
    }

private:
    // The offset is the cursor's, counted in bytes from 0, so the message has to be built before
    // the cursor moves on.
    std::string where(std::string_view what) const {
        return "invalid JSON at offset " + std::to_string(p_) + ": " + std::string(what);
    }
    bool fail(std::string_view what) {
        error_ = where(what);
        return false;
    }
    void skip() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    // The cursor moves only on a match, so callers can try one word after another. What follows
    // the word is not looked at: `nullx` is read as null, and document then refuses the x.
    bool literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool value(Json& v, int depth) {
        // The outermost value has depth 0 and each enclosing array or object adds 1, so a value at
        // depth 256 is still read and one at 257 is refused.
        if (depth > kMaxDepth) return fail("nested too deeply");
        if (p_ >= s_.size()) return fail("unexpected end of input");
        const char c = s_[p_];
        if (c == '{') return object(v, depth);
        if (c == '[') return array(v, depth);
        if (c == '"') {
            v.kind = Json::Kind::String;
            return string(v.text);
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        if (literal("null")) {
            v.kind = Json::Kind::Null;
            return true;
        }
        if (literal("true") || literal("false")) {
            v.kind = Json::Kind::Bool;
            // literal has already stepped past the word, so the two characters behind the cursor
            // tell the cases apart: `true` ends in ue, `false` in se.
            v.boolean = s_[p_ - 1] == 'e' && s_[p_ - 2] == 'u';
            return true;
        }
        return fail("expected a value");
    }

    bool array(Json& v, int depth) {
        v.kind = Json::Kind::Array;
        ++p_;
        skip();
        // The empty array is settled before the loop, because the loop demands a value at the
        // start of each round. That is also why `[1,]` fails at the bracket.
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            Json item;
            skip();
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skip();
            if (p_ < s_.size() && s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (p_ < s_.size() && s_[p_] == ']') {
                ++p_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

    bool object(Json& v, int depth) {
        v.kind = Json::Kind::Object;
        ++p_;
        skip();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            skip();
            std::string key;
            if (p_ >= s_.size() || s_[p_] != '"') return fail("expected a member name");
            if (!string(key)) return false;
            skip();
            if (p_ >= s_.size() || s_[p_] != ':') return fail("expected ':'");
            ++p_;
            skip();
            Json item;
            if (!value(item, depth + 1)) return false;
            // Name and value are appended together, and only once the value is complete, so
            // keys[i] belongs to values[i]. A repeated name is stored again, and Json::member
            // finds the first.
            v.keys.push_back(std::move(key));
            v.values.push_back(std::move(item));
            skip();
            if (p_ < s_.size() && s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (p_ < s_.size() && s_[p_] == '}') {
                ++p_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    bool number(Json& v) {
        const std::size_t start = p_;
        const bool negative = s_[p_] == '-';
        if (negative) ++p_;
        if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') return fail("expected a digit");
        // A lone 0 and forms such as 0.5 get through; 01 and -01 do not.
        if (s_[p_] == '0' && p_ + 1 < s_.size() && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9')
            return fail("leading zeros are not allowed");
        // Magnitude as unsigned, saturating into "too big".
        std::uint64_t mag = 0;
        bool big = false;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') {
            const auto d = static_cast<std::uint64_t>(s_[p_] - '0');
            // Tests whether mag * 10 + d would pass UINT64_MAX, arranged so that the test itself
            // cannot overflow. Once big is set it stays set, while the loop goes on consuming
            // digits.
            if (mag > (UINT64_MAX - d) / 10) big = true;
            else mag = mag * 10 + d;
            ++p_;
        }
        bool fractional = false;
        if (p_ < s_.size() && s_[p_] == '.') {
            fractional = true;
            ++p_;
            if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') return fail("expected a digit after '.'");
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            fractional = true;
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (p_ >= s_.size() || s_[p_] < '0' || s_[p_] > '9') return fail("expected an exponent");
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
        }
        // Numbers keep their spelling too. For Float and BigInt it is the only record of the
        // value, as integer is not set.
        v.text = std::string(s_.substr(start, p_ - start));
        if (fractional) {
            v.kind = Json::Kind::Float;
            return true;
        }
        // The negative side reaches one further: -9223372036854775808 is an Int,
        // 9223372036854775808 a BigInt.
        const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
        if (big || mag > limit) {
            v.kind = Json::Kind::BigInt;
            return true;
        }
        v.kind = Json::Kind::Int;
        // Subtracting in unsigned arithmetic avoids overflow at the lowest value: for mag = 2^63,
        // 0 - mag is 2^63 again, which converts to INT64_MIN.
        v.integer = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads four hex digits, most significant first: 00e9 gives 0xE, then 0xE * 16 + 9 = 233. The
    // length is checked up front, so the loop needs no end test.
    bool hex4(std::uint32_t& cp) {
        if (p_ + 4 > s_.size()) return fail("truncated \\u escape");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(s_[p_++]);
            if (h < 0) return fail("bad \\u escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
        }
        return true;
    }

    // Each following byte carries six bits under the mark 0x80; the first carries the rest under a
    // mark for the length. 0xE9 becomes C3 A9, since 0xE9 >> 6 is 3 and its low six bits are 0x29.
    static void utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Expects the cursor on the opening quote and leaves it after the closing one. It appends to
    // `out`, so callers pass an empty string.
    bool string(std::string& out) {
        ++p_;  // opening quote
        for (;;) {
            if (p_ >= s_.size()) return fail("unterminated string");
            const char c = s_[p_++];
            if (c == '"') return true;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused here.
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p_ >= s_.size()) return fail("unterminated string");
            const char e = s_[p_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(p_, 2) == "\\u") {
                        p_ += 2;
                        std::uint32_t low = 0;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low >= 0xE000) return fail("bad surrogate pair");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    utf8(out, cp);
                    break;
                }
                default: return fail("bad escape");
            }
        }
    }

    std::string_view s_;
    // Never beyond s_.size(). The substr calls in literal and string rely on that, as substr
    // throws for a start past the end.
    std::size_t p_ = 0;
    std::string error_;
};

}  // namespace

rida::Expected<Json, std::string> parse_json(std::string_view text) { return Reader(text).document(); }

void write_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The escape and its final zero take seven bytes of buf. Bytes from 0x80 up are
                // copied as they are, so UTF-8 text stays UTF-8.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace krelt
