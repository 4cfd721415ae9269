/*
 * Turns source text into items and operands by two routes that feed the same Emitter: a quick
 * hand-written scan first, then a walk over the grammar matcher's nodes if the scan does not
 * accept. The Emitter gathers the output and holds back the first conversion failure until
 * finish(), so a bad token is reported only once the whole text has been accepted. Its calls must
 * come in source order, an instruction before its operands. parse() then expands the flat result
 * into items that own their text.
 */
#include "krasm/parser.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "krasm/char_class.hpp"
#include "krasm/convert.hpp"
#include "krasm/grammar.hpp"
#include "rida/support/fault.hpp"

namespace krasm {

namespace {

// Collects items and converts tokens in source order; after the first conversion failure it
// only remembers that failure, since a later syntax error would still take precedence.
class Emitter {
public:
    explicit Emitter(std::string_view source) { out_.source = source; }

    void label_def(std::size_t offset, std::string_view token) {
        if (failure_) return;
        auto n = short_label(token);
        if (!n) return fail(std::move(n.error()), token);
        FlatItem item;
        item.kind = ParsedItem::Kind::Label;
        item.offset = offset;
        item.label = *n;
        // An empty range at the current end of the shared array; for an instruction, add() later
        // moves the end.
        item.operands_begin = item.operands_end = out_.operands.size();
        out_.items.push_back(item);
    }
    // Opens the item that the following operands attach to, so it has to be called before them.
    void instruction(std::size_t offset, std::size_t mnemonic_length) {
        if (failure_) return;
        FlatItem item;
        item.kind = ParsedItem::Kind::Instruction;
        item.offset = offset;
        item.mnemonic_length = mnemonic_length;
        item.operands_begin = item.operands_end = out_.operands.size();
        out_.items.push_back(item);
    }
    void reg(std::string_view token) {
        if (failure_) return;
        // "r7" gives 7 and is done here; "r256" gives 256, which no std::uint8_t holds, and goes
        // to convert_register for the verdict.
        if (const auto v = small_decimal(token.substr(1)); v <= 255) return add(Operand::reg(static_cast<std::uint8_t>(v)));
        auto r = convert_register(token);
        if (!r) return fail(std::move(r.error()), token);
        add(Operand::reg(*r));
    }
    void integer(std::string_view token) {
        if (failure_) return;
        // Short decimal literals, the common case, cannot fail to convert.
        const bool negative = token[0] == '-';
        // The sign is cut off first, so "-12" is measured and read as "12" and negated afterwards.
        const std::string_view digits = token.substr(negative || token[0] == '+' ? 1 : 0);
        // Eighteen digits stay below 10^18, which fits std::int64_t with either sign, so neither
        // the cast nor the negation can overflow. Hex such as "0x1F" is told by its second
        // character and takes the full conversion.
        if (digits.size() <= 18 && (digits.size() < 2 || digits[1] != 'x')) {
            const auto magnitude = static_cast<std::int64_t>(small_decimal(digits));
            return add(Operand::integer(negative ? -magnitude : magnitude));
        }
        auto v = convert_integer(token);
        if (!v) return fail(std::move(v.error()), token);
        add(Operand::integer(*v));
    }
    void label(std::string_view token) {
        if (failure_) return;
        if (const auto v = small_decimal(token.substr(1)); v <= 65535) return add(Operand::label(static_cast<std::uint16_t>(v)));
        auto n = convert_label(token);
        if (!n) return fail(std::move(n.error()), token);
        add(Operand::label(*n));
    }

    // Only a hint: blank lines make it an overestimate, so a refusal is no failure.
    void reserve(std::size_t lines) {
        try {
            out_.items.reserve(lines);
            out_.operands.reserve(lines);
        } catch (const std::bad_alloc&) {
        }
    }

    // Moves the result out, so it is meant to be called once. A recorded failure wins over the
    // items gathered before it.
    rida::Expected<FlatProgram, ParseError> finish() {
        if (failure_) return rida::unexpected(std::move(*failure_));
        return std::move(out_);
    }

private:
    // Value of at most 18 decimal digits (the grammar guarantees digits), or a value above any
    // limit checked here when there are more, so the full conversion words the failure.
    static std::uint64_t small_decimal(std::string_view digits) {
        // All ones is above both 255 and 65535, so the callers' range tests fail and they fall
        // through to the full conversion.
        if (digits.size() > 18) return ~std::uint64_t{0};
        std::uint64_t v = 0;
        for (char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
        return v;
    }
    static rida::Expected<std::uint16_t, ParseError> short_label(std::string_view token) {
        if (const auto v = small_decimal(token.substr(1)); v <= 65535) return static_cast<std::uint16_t>(v);
        return convert_label(token);
    }

    // Needs an open item, since back() on an empty vector is undefined; both routes emit the
    // instruction first.
    void add(Operand op) {
        out_.operands.push_back(op);
        out_.items.back().operands_end = out_.operands.size();
    }
    // `token` is a view of the source: the failure is about where it starts.
    void fail(ParseError e, std::string_view token) {
        // The pointer difference is meaningful only while the token is cut from the same buffer as
        // out_.source, so never pass a copy. It replaces whatever offset the conversion set.
        e.offset = static_cast<std::size_t>(token.data() - out_.source.data());
        failure_ = std::move(e);
    }

    FlatProgram out_;
    std::optional<ParseError> failure_;
};

// A deterministic one-pass scan of the grammar. It accepts exactly the language of the grammar
// matcher (repetitions never give back and every choice is decided by its first characters),
// but records no failures: when it does not accept, the matcher runs to word the error.
class FastScan {
public:
    FastScan(std::string_view source, Emitter& emit) : s_(source), n_(source.size()), emit_(emit) {}

    // Each round takes one line, possibly empty, and then demands a line break or the end of the
    // text. On false the Emitter may already hold items from earlier lines, so the caller must
    // discard it.
    bool run() {
        for (;;) {
            skip();
            line();
            skip();
            if (pos_ < n_ && s_[pos_] == '\n') {
                ++pos_;
            } else if (pos_ + 1 < n_ && s_[pos_] == '\r' && s_[pos_ + 1] == '\n') {
                pos_ += 2;
            } else {
                // Anything left here is text that line() could not take, such as a lone '\r'
                // outside a comment, and means the scan does not accept.
                return pos_ == n_;
            }
        }
    }

private:
    // Past the end it yields '\0', which matches none of the characters tested, so lookahead needs
    // no bounds checks.
    char at(std::size_t p) const { return p < n_ ? s_[p] : '\0'; }

    // Skips blanks and a comment but stops before the line break, which run() must still see. A
    // '\r' without '\n' does not end a comment.
    void skip() {
        for (;;) {
            while (pos_ < n_ && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
            if (pos_ >= n_ || s_[pos_] != ';') return;
            while (pos_ < n_ && s_[pos_] != '\n' && !(s_[pos_] == '\r' && at(pos_ + 1) == '\n')) ++pos_;
        }
    }

    // End of a label_id token starting at p, or p when there is none.
    std::size_t label_id_end(std::size_t p) const {
        // At least one digit must follow the dot, so a real token never ends at p and returning p
        // can stand for "none".
        if (at(p) != '.' || !is_digit(at(p + 1))) return p;
        p += 2;
        while (p < n_ && is_digit(s_[p])) ++p;
        return p;
    }

    // A line is an optional label definition followed by an optional instruction, so ".5: ADD r1"
    // yields two items. Blanks or a comment may stand before the colon.
    void line() {
        const std::size_t start = pos_;
        const std::size_t end = label_id_end(start);
        if (end != start) {
            pos_ = end;
            skip();
            if (at(pos_) != ':') {  // no label_def, and "." cannot start an instruction
                // Going back to the dot makes run() refuse the text. Without it, a line holding
                // just ".5" would pass as blank.
                pos_ = start;
                return;
            }
            ++pos_;
            emit_.label_def(start, s_.substr(start, end - start));
            skip();
        }
        instruction();
    }

    // Takes the longest run of letters and digits as the mnemonic, then operands until one does
    // not match. Blanks between tokens are optional here.
    void instruction() {
        const std::size_t start = pos_;
        if (!is_alpha(at(start))) return;
        ++pos_;
        while (pos_ < n_ && (is_alpha(s_[pos_]) || is_digit(s_[pos_]))) ++pos_;
        emit_.instruction(start, pos_ - start);
        for (;;) {
            const std::size_t save = pos_;
            skip();
            if (!operand()) {
                // operand() leaves pos_ alone when it returns false, so this undoes just the skip;
                // run() judges what follows.
                pos_ = save;
                return;
            }
        }
    }

    bool operand() {
        const std::size_t start = pos_;
        const char c = at(start);
        if (c == 'r' && is_digit(at(start + 1))) {
            std::size_t p = start + 2;
            // A register takes at most three digits, so "r1234" reads as r123 followed by the
            // integer 4.
            if (is_digit(at(p))) ++p;
            if (is_digit(at(p))) ++p;
            pos_ = p;
            emit_.reg(s_.substr(start, p - start));
            return true;
        }
        std::size_t p = start;
        if (c == '-' || c == '+') ++p;
        // Hex needs a digit after the 'x'. "0xg" therefore falls to the decimal branch, which
        // takes "0" and leaves "xg" for run() to refuse.
        if (at(p) == '0' && at(p + 1) == 'x' && is_hex(at(p + 2))) {
            p += 3;
            while (p < n_ && is_hex(s_[p])) ++p;
        } else if (is_digit(at(p))) {
            while (p < n_ && is_digit(s_[p])) ++p;
        } else {
            // Looks from start, not p, so a signed label such as "-.5" is no operand.
            const std::size_t end = label_id_end(start);
            if (end == start) return false;
            pos_ = end;
            emit_.label(s_.substr(start, end - start));
            return true;
        }
        pos_ = p;
        emit_.integer(s_.substr(start, p - start));
        return true;
    }

    std::string_view s_;
    std::size_t n_;
    // The first byte not yet taken.
    std::size_t pos_ = 0;
    Emitter& emit_;
};

}  // namespace

// Changes ASCII letters only, independent of the locale. The item must belong to this program, as
// its text is cut from `source`.
std::string FlatProgram::upper_mnemonic(const FlatItem& item) const {
    std::string m(mnemonic(item));
    for (char& c : m)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return m;
}

// Copies one item out; a label keeps an empty mnemonic and no operands. The index is not checked.
ParsedItem FlatProgram::item(std::size_t index) const {
    const FlatItem& f = items[index];
    ParsedItem out;
    out.kind = f.kind;
    out.offset = f.offset;
    out.label = f.label;
    if (f.kind == ParsedItem::Kind::Instruction) {
        out.mnemonic = upper_mnemonic(f);
        out.operands.assign(operands.begin() + static_cast<std::ptrdiff_t>(f.operands_begin),
                            operands.begin() + static_cast<std::ptrdiff_t>(f.operands_end));
    }
    return out;
}

// The result holds a view of `source`, so the text must outlive it.
rida::Expected<FlatProgram, ParseError> parse_flat(std::string_view source) {
    Emitter emit(source);
    // About one item and one operand per line: growing by doubling would copy them all again.
    emit.reserve(static_cast<std::size_t>(std::count(source.begin(), source.end(), '\n')) + 1);
    // A refused scan leaves its Emitter behind, along with any conversion failure in it, and the
    // reference path starts with a fresh one.
    if (FastScan(source, emit).run()) return emit.finish();
    return parse_flat_reference(source);
}

// The matcher's nodes form a flat list with each parent directly before its children, so one index
// walks the whole tree. A syntax error returns before any token is converted.
rida::Expected<FlatProgram, ParseError> parse_flat_reference(std::string_view source) {
    using grammar::NodeKind;
    auto matched = grammar::match(source);
    if (!matched) return rida::unexpected(ParseError{"parsing error: " + matched.error().expected, matched.error().offset});
    const std::vector<grammar::Node>& nodes = *matched;
    auto text = [&](const grammar::Node& n) { return source.substr(n.start, n.end - n.start); };
    // The node shapes are the grammar's promise; anything else is our bug.
    auto child = [&](std::size_t i, const char* what) -> const grammar::Node& {
        if (i >= nodes.size()) rida::fault(std::string("parse tree: missing ") + what);
        return nodes[i];
    };

    Emitter emit(source);
    std::size_t i = 0;
    while (i < nodes.size()) {
        const grammar::Node& n = nodes[i++];
        if (n.kind == NodeKind::LabelDef) {
            const grammar::Node& id = child(i++, "label_id of label_def");
            if (id.kind != NodeKind::LabelId) rida::fault("parse tree: label_def without label_id");
            emit.label_def(n.start, text(id));
        } else if (n.kind == NodeKind::Instruction) {
            const grammar::Node& m = child(i++, "mnemonic of instruction");
            if (m.kind != NodeKind::Mnemonic) rida::fault("parse tree: instruction without mnemonic");
            // The mnemonic is later cut from the item's offset, so this relies on its node
            // starting where the instruction does.
            emit.instruction(n.start, m.end - m.start);
            // The first node of another kind ends the operand list and is handled by the outer
            // loop.
            while (i < nodes.size() && nodes[i].kind == NodeKind::Operand) {
                const grammar::Node& op = nodes[i++];
                const grammar::Node& v = child(i++, "value of operand");
                if (v.start != op.start || v.end != op.end) rida::fault("parse tree: operand with a stray child");
                switch (v.kind) {
                    case NodeKind::Register: emit.reg(text(v)); break;
                    case NodeKind::Integer: emit.integer(text(v)); break;
                    case NodeKind::LabelId: emit.label(text(v)); break;
                    default: rida::fault("parse tree: operand of an unknown kind");
                }
            }
        } else {
            rida::fault("parse tree: unexpected node outside a line");
        }
    }
    return emit.finish();
}

// The items own their mnemonics and operands, so they stay valid after `source` is gone.
rida::Expected<std::vector<ParsedItem>, ParseError> parse(std::string_view source) {
    auto flat = parse_flat(source);
    if (!flat) return rida::unexpected(std::move(flat.error()));
    std::vector<ParsedItem> items;
    items.reserve(flat->items.size());
    for (std::size_t i = 0; i < flat->items.size(); ++i) items.push_back(flat->item(i));
    return items;
}

}  // namespace krasm
