/*
 * Turns arbitrary bytes into a double-quoted literal for messages. Text is decoded one code point
 * at a time, and each is either escaped or encoded back to UTF-8, with a binary search over a
 * range table deciding what is printable. Decoding advances by at least one byte even on invalid
 * input, so the loop ends for any text. The backtick form shares none of this and copies its text
 * unescaped.
 */
#include "rida/support/quoted.hpp"

#include <algorithm>
#include <cstdint>

#include "rida/support/nonprintable_ranges.hpp"

namespace rida {
namespace {

// Lies above 0x10FFFF, the highest value decode accepts, so it cannot be mistaken for a decoded
// code point.
constexpr char32_t kBad = 0xFFFFFFFF;

// Decodes one sequence at `s[i]`, advancing `i`. Returns kBad for an invalid byte (consumed
// alone). Surrogates are accepted so that lone surrogates from Python survive as themselves.
char32_t decode(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0Fu;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07u;
    } else {
        ++i;
        return kBad;
    }
    // A sequence cut off by the end gives up its lead byte only, and the rest is decoded afresh: a
    // final E2 82 yields two kBad results.
    if (i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return kBad;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + static_cast<std::size_t>(k)]);
        // Skipping just the lead byte keeps the character that interrupted the sequence: C3 41
        // gives kBad, then 'A'.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kBad;
        }
        // E2 82 AC builds up as 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Smallest code point for each length, indexed by len. It rejects overlong forms: C0 AF would
    // decode to 0x2F, below the 0x80 that two bytes require.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF) {
        ++i;
        return kBad;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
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

void append_hex_escape(std::string& out, char32_t cp) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buf[8];
    int n = 0;
    do {
        buf[n++] = kDigits[cp & 0xF];
        cp >>= 4;
    } while (cp != 0);
    out += "\\u{";
    while (n > 0) out += buf[--n];
    out += '}';
}

}  // namespace

bool is_printable(char32_t cp) {
    const auto& t = detail::kNonPrintable;
    // Finds the first range starting beyond cp; only the range before it can contain cp. This
    // relies on the table being sorted by `first` with no overlaps.
    auto it = std::upper_bound(t.begin(), t.end(), static_cast<std::uint32_t>(cp),
                               [](std::uint32_t v, const detail::CodePointRange& r) { return v < r.first; });
    if (it == t.begin()) return true;
    --it;
    return static_cast<std::uint32_t>(cp) > it->last;
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = decode(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            // Each invalid byte gets its own escape and its value is lost, so the literal cannot
            // restore the original bytes.
            case kBad: append_hex_escape(out, 0xFFFD); break;
            default:
                if (is_printable(cp)) {
                    append_utf8(out, cp);
                } else {
                    append_hex_escape(out, cp);
                }
        }
    }
    out += '"';
}

std::string quoted(std::string_view text) {
    std::string out;
    // Room for the text and two quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "`" + std::string(s) + "`".
std::string backticked(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '`';
    out.append(text);
    out += '`';
    return out;
}

}  // namespace rida
