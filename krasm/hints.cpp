/*
 * Builds the note that goes with an assembler error: what was found in the source and what to
 * write instead. hints() picks a builder by the error's kind, and most builders read the source
 * again around the error's byte offset or look the mnemonic up in the instruction table. The
 * scanning helpers are looser than the grammar, because they must also describe text that did not
 * parse. Nothing is kept between calls, and an error gets at most one note.
 */
#include "krasm/hints.hpp"

#include <algorithm>
#include <optional>

#include "krasm/char_class.hpp"
#include "krasm/parser.hpp"
#include "rida/bytecode/opcodes.hpp"
#include "rida/bytecode/opdocs.hpp"
#include "rida/support/quoted.hpp"

namespace krasm {
namespace {

using rida::backticked;

// Tells the two sorts of parse error apart in hints(): a message that starts with this is a syntax
// failure, and one that does not is treated as a failed token conversion.
constexpr std::string_view kParsePrefix = "parsing error: ";
constexpr std::size_t kShownToken = 24;  // longer tokens are cut in notes

// Changes ASCII letters only, so the bytes of multi-byte characters pass through as they are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line holding `offset`, without its line end, and where it starts.
struct Line {
    // Points into the caller's source, as do the tokens and words cut from it below, so none of
    // them may outlive that text.
    std::string_view text;
    std::size_t start = 0;
};
Line line_at(std::string_view source, std::size_t offset) {
    offset = std::min(offset, source.size());
    std::size_t start = source.rfind('\n', offset == 0 ? std::string_view::npos : offset - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    std::string_view text = source.substr(start, end - start);
    // Takes off the first half of a `\r\n` line end, so callers see the same text with either kind
    // of line end.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return {text, start};
}

// The line without its comment and surrounding blanks.
std::string_view code_of(std::string_view line) {
    // The language has no string literals, so the first semicolon always begins the comment.
    // Without one, find() gives npos and substr() keeps the whole line.
    line = line.substr(0, line.find(';'));
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    return line;
}

// The text from `offset` up to the next blank, comma, comment or line end.
std::string_view token_at(std::string_view source, std::size_t offset) {
    if (offset >= source.size()) return {};
    std::size_t end = offset;
    // A comma ends the token only after its first character. In `r1,r2` the token at the r is
    // `r1`, while the one at the comma is `,r2` and not empty.
    while (end < source.size() && !is_blank(source[end]) && source[end] != '\n' && source[end] != '\r' &&
           source[end] != ';' && (end == offset || source[end] != ','))
        ++end;
    std::string_view t = source.substr(offset, end - offset);
    return t.size() > kShownToken ? t.substr(0, kShownToken) : t;
}

// The operand texts of the instruction at `offset` (its mnemonic first): the words of its line
// after the mnemonic, split at blanks and commas.
std::vector<std::string_view> operand_words(std::string_view source, std::size_t offset) {
    std::vector<std::string_view> words;
    if (offset >= source.size()) return words;
    const Line line = line_at(source, offset);
    std::string_view rest = code_of(source.substr(offset, line.text.size() - (offset - line.start)));
    std::size_t i = 0;
    while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]))) ++i;  // the mnemonic
    // Splits more coarsely than the grammar does: `1.5` stays one word here, although it parses as
    // two operands. count_hint() depends on that to recognise it.
    while (i < rest.size()) {
        while (i < rest.size() && (is_blank(rest[i]) || rest[i] == ',')) ++i;
        const std::size_t start = i;
        while (i < rest.size() && !is_blank(rest[i]) && rest[i] != ',') ++i;
        if (i > start) words.push_back(rest.substr(start, i - start));
    }
    return words;
}

// What a word of source is, for "found ..." texts.
std::string describe(std::string_view word) {
    // An empty word stands for an operand or token that is not there.
    if (word.empty()) return "nothing";
    const char c = word.front();
    // The first one or two characters decide, not the whole word. `r999` is still called a
    // register, which conversion_hint() needs when the number is out of range.
    if (c == 'r' && word.size() > 1 && is_digit(word[1])) return "the register " + backticked(word);
    if (c == '.' && word.size() > 1 && is_digit(word[1])) return "the label " + backticked(word);
    if (is_digit(c) || ((c == '-' || c == '+') && word.size() > 1 && is_digit(word[1])))
        return "the integer " + backticked(word);
    return backticked(word);
}

struct Known {
    std::string_view mnemonic;
    const rida::OpInfo* info = nullptr;  // null for the assembler's own mnemonics
};

std::vector<Known> known_mnemonics() {
    std::vector<Known> all;
    for (const rida::OpInfo& inf : rida::kOpTable) all.push_back({inf.mnemonic, &inf});
    // The null pointer also tells closest_mnemonics() that there is no operand shape to look at.
    for (std::string_view m : kPseudoMnemonics) all.push_back({m, nullptr});
    return all;
}

// Compares the spelling as it stands, so the name must already have the table's letter case. Null
// means the table has no such row.
const rida::OpInfo* table_row(std::string_view mnemonic) {
    for (const rida::OpInfo& inf : rida::kOpTable)
        if (inf.mnemonic == mnemonic) return &inf;
    return nullptr;
}

// The operand field names a mnemonic takes, as the assembler checks them.
std::vector<std::string_view> fields_of(std::string_view mnemonic) {
    // Answered before the table is asked, so a row under one of these names has no say. TARGET
    // takes a label here even though it is not in kPseudoMnemonics.
    if (mnemonic == "JUMP" || mnemonic == "JUMPI" || mnemonic == "TARGET") return {"label"};
    if (mnemonic == "PUSH" || mnemonic == "PUSHC") return {"imm"};
    std::vector<std::string_view> out;
    if (const rida::OpInfo* inf = table_row(mnemonic))
        for (std::string_view f : inf->fields)
            if (!f.empty()) out.push_back(f);
    return out;
}

// A correct line for `mnemonic`: registers r0, r1, ..., a label .0 or a constant 5.
std::string example_of(std::string_view mnemonic) {
    // Only register fields advance the number: fields a, imm, b would give `r0 5 r1` after the
    // mnemonic.
    std::string out(mnemonic);
    std::size_t reg = 0;
    for (std::string_view f : fields_of(mnemonic)) {
        out += ' ';
        if (f == "label") out += ".0";
        else if (f == "imm") out += "5";
        else {
            out += 'r';
            out += std::to_string(reg++);
        }
    }
    return out;
}

std::string joined_fields(const std::vector<std::string_view>& fields) {
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + std::string(fields[i]);
    return out;
}

// Optimal string alignment distance (edits, with swaps of neighbours counted once).
std::size_t distance(std::string_view a, std::string_view b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row 0 and
    // column 0 are pure insertions and deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters are each other's swap, so both are settled for one edit on
            // top of the state before them. `PSUH` is thus 1 away from `PUSH`, where two
            // substitutions would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string one_of(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() ? " or " : ", ";
        out += backticked(names[i]);
    }
    return out;
}

// ---- parse errors ---------------------------------------------------------------------------

std::string syntax_hint(std::string_view source, std::size_t o) {
    const Line line = line_at(source, o);
    // NUL stands for the end of the source here and in the two characters below.
    const char c = o < source.size() ? source[o] : '\0';
    const char next = o + 1 < source.size() ? source[o + 1] : '\0';
    const char prev = o > line.start ? source[o - 1] : '\0';
    const std::string_view word = token_at(source, o);
    const std::string_view before = code_of(line.text.substr(0, o - line.start));
    // An instruction may follow a label's colon, so the place after `.0:` counts as the start of a
    // line too.
    const bool line_start = before.empty() || before.back() == ':';

    if (c == ',') {
        // Repairs the whole line and not just this comma: each comma becomes a space unless one
        // was just written, and repeated spaces are merged. `r1, r2` comes out as `r1 r2`.
        std::string fixed;
        for (char ch : code_of(line.text)) {
            if (ch == ',') {
                if (!fixed.empty() && fixed.back() != ' ') fixed += ' ';
            } else if (!(ch == ' ' && !fixed.empty() && fixed.back() == ' ')) {
                fixed += ch;
            }
        }
        return "found a comma: operands are separated by blanks, not commas: write " + backticked(fixed);
    }
    if (c == '\r') return "found a carriage return alone: lines end with \\n or \\r\\n";
    // Has to stand above the test for letters, which would call `R1` an unsupported name.
    if (c == 'R' && is_digit(next))
        return "found " + backticked(word) + ": registers are written with a lower-case r, " + backticked("r" + std::string(word.substr(1)));
    if (c == '.' && (is_alpha(next) || next == '_'))
        return "found " + backticked(word) +
               ": labels are numbers, .0 to .65535, not names: define one with a line `.0:` and jump to it with `JUMP .0`";
    if (c == ':')
        return "found a colon after " + backticked(before.empty() ? std::string_view("the line's start") : before) +
               ": a label definition is a number after a dot, such as `.0:`";
    if ((c == '-' || c == '+') && (is_blank(next) || next == '\0'))
        return "found a sign apart from its digits: write the number as one word, such as `-5`";
    // The grammar takes the 0 as a complete integer and fails on the x, so the offset points at
    // the x and the 0 is the character before it.
    if ((c == 'X' || c == 'x') && prev == '0')
        return c == 'X' ? "found `0X`: hexadecimal constants start with a lower-case `0x`, such as `0x1f`"
                        : "found `0x` without hex digits after it: write them right after it, such as `0x1f`";
    if (c == '#' || (c == '/' && next == '/')) return "found " + backticked(word) + ": comments start with `;`";
    if (line_start && (is_digit(c) || c == '-' || c == '+'))
        return "found " + describe(word) +
               " at the start of a line: a line holds a label definition `.N:`, an instruction or a comment; "
               "constants go after PUSH, such as `PUSH " + std::string(word) + "`";
    // A missing colon is reported at the dot and not behind the number, because the failing rule
    // is label_def and a rule is recorded at the position where it starts.
    if (c == '.' && is_digit(next) && line_start)
        return "found " + describe(word) + " without a colon: a label definition is written `" + std::string(word) + ":`";
    if (is_alpha(c) && !line_start) {
        // Scans the name anew, since `word` may be cut to kShownToken or run on into characters
        // that no mnemonic has.
        std::size_t end = o;
        while (end < source.size() && (is_alpha(source[end]) || is_digit(source[end]))) ++end;
        const std::string name = upper(source.substr(o, end - o));
        const auto known = known_mnemonics();
        // Both sides are in upper case, so a second instruction written in small letters is
        // recognised too; the note quotes it as it was typed.
        if (std::any_of(known.begin(), known.end(), [&](const Known& k) { return k.mnemonic == name; }))
            return "found the instruction " + backticked(source.substr(o, end - o)) +
                   " where an operand belongs: write one instruction per line";
        return "found " + backticked(word) +
               ": an operand is a register (r0 to r255), an integer or a label (.0 to .65535); names are not supported";
    }
    // At the end of a line or of the source there is no token to quote.
    if (c == '\0' || c == '\n') return {};
    return "found " + backticked(word) + ", which does not begin " +
           (line_start ? "a label definition or an instruction" : "an operand");
}

// Chooses by the opening words of the message, so these must stay in step with the texts in
// convert.cpp. A message that matches neither is taken to be about an integer.
std::string conversion_hint(std::string_view message, std::string_view source, std::size_t o) {
    const std::string found = "found " + describe(token_at(source, o));
    if (message.starts_with("register index"))
        return found + ": there are 256 registers, r0 to r255";
    if (message.starts_with("label index")) return found + ": labels are numbered .0 to .65535";
    return found + ": constants are signed 64-bit integers, from -9223372036854775808 (-0x8000000000000000) to "
                   "9223372036854775807 (0x7fffffffffffffff)";
}

// ---- assembly errors ------------------------------------------------------------------------

std::string unknown_hint(const AsmError& e) {
    const std::string_view m = e.mnemonic;
    // Handled before the search for similar names, because closest_mnemonics() leaves out the rows
    // with an immediate operand.
    if (m.size() == 5 && m.starts_with("PUSH") && m[4] >= '1' && m[4] <= '8')
        return backticked(m) + " is an encoding the assembler picks: write `PUSH 5` (or PUSHC) and it chooses the narrowest";
    const auto near = closest_mnemonics(m);
    if (near.empty())
        return backticked(m) + " is no instruction; the instruction reference (docs/krasm.md) lists them all";
    return backticked(m) + " is no instruction: did you mean " + one_of(near) + "?";
}

std::string count_hint(const AsmError& e, std::string_view source, std::size_t o) {
    const std::string_view m = e.mnemonic;
    const auto fields = fields_of(m);
    const auto words = operand_words(source, o);
    // Has its own wording because there is no field to list and no operand to show in an example.
    if (e.expected == 0) {
        std::string out = backticked(m) + " takes no operands: it works on the stack";
        // The stack effect is added only when the mnemonic has a table row and its documentation
        // gives one.
        if (const rida::OpInfo* inf = table_row(m); inf != nullptr && !rida::doc(inf->op).stack.empty())
            out += " (" + std::string(rida::doc(inf->op).stack) + ")";
        return out + ", so push its values first (PUSH 5, LOAD r1) and write " + backticked(m) + " alone";
    }
    const std::string takes = backticked(m) + " takes " + std::to_string(e.expected) + " operand" +
                              (e.expected == 1 ? "" : "s") + " (" + joined_fields(fields) + "): write " +
                              backticked(example_of(m));
    // Once this is ruled out, the rest of the function deals with surplus operands.
    if (e.actual < e.expected) return "missing operand: " + takes;
    // "1.5" reads as the integer 1 and the label .5.
    for (std::string_view w : words) {
        // For `-1.5`, i starts at 1 behind the sign and stops at 2, on a dot with a digit after
        // it. The word is then shown as the integer -1 and the label .5.
        std::size_t i = (w.starts_with('-') || w.starts_with('+')) ? 1 : 0;
        const std::size_t digits = i;
        while (i < w.size() && is_digit(w[i])) ++i;
        if (i > digits && i + 1 < w.size() && w[i] == '.' && is_digit(w[i + 1]))
            return "found " + backticked(w) + ": constants are integers; " + backticked(w) + " reads as the integer " +
                   std::string(w.substr(0, i)) + " followed by the label " + std::string(w.substr(i));
    }
    return "too many operands: " + takes;
}

std::string kind_hint(const AsmError& e, std::string_view source, std::size_t o) {
    const std::string_view m = e.mnemonic;
    const auto fields = fields_of(m);
    const auto words = operand_words(source, o);
    // The field's position in the mnemonic's list is also the position of the offending word on
    // the line. If the line has fewer words, `word` stays empty and is described as "nothing".
    std::size_t index = 0;
    while (index < fields.size() && fields[index] != e.field) ++index;
    const std::string_view word = index < words.size() ? words[index] : std::string_view();
    const std::string found = "found " + describe(word);
    const std::string_view d = e.description;
    // The description's first word selects the branch, so the prefixes tested here must follow the
    // texts the assembler puts into the error.
    if (d.starts_with("register")) {
        std::string out = found + " where " + backticked(m) + " needs a register (r0 to r255)";
        // `LOAD 5` gets the offer to write `PUSH 5`. Words that begin like a register or a label
        // do not, since PUSH takes neither.
        if (m == "LOAD" && !word.empty() && word.front() != 'r' && word.front() != '.')
            out += "; to push the number itself write " + backticked("PUSH " + std::string(word));
        return out;
    }
    if (d.starts_with("u8"))
        return found + ": " + backticked(m) + " takes a target index below 256; write " +
               backticked(std::string(m.starts_with("JUMPI") ? "JUMPI " : "JUMP ") + std::string(word)) +
               " and the assembler picks the width";
    if (d.starts_with("label"))
        return found + " where " + backticked(m) + " needs a label: write " + backticked(std::string(m) + " .0") +
               ", with a line `.0:` where it lands";
    // An integer literal: PUSH or PUSHC.
    std::string out = found + " where " + backticked(m) + " needs a constant, such as " + backticked(std::string(m) + " 5");
    // For `PUSH r3` the note goes on to offer `LOAD r3`.
    if (word.starts_with('r')) out += "; to push the integer a register holds write " + backticked("LOAD " + std::string(word));
    return out;
}

// Where label `n` was first defined, if before `offset`.
std::optional<std::size_t> first_definition(std::string_view source, std::uint16_t n, std::size_t offset) {
    // The error holds the label's number and one offset only, so the earlier definition has to be
    // found by parsing again. A source that does not parse gives no answer.
    auto parsed = parse_flat(source);
    if (!parsed) return std::nullopt;
    for (const FlatItem& item : parsed->items) {
        // Relies on the items being in source order. Stopping at the error's own offset keeps the
        // repeated definition from being returned as the first one.
        if (item.offset >= offset) break;
        if (item.kind == ParsedItem::Kind::Label && item.label == n) return item.offset;
        // `TARGET .N` defines a label just as `.N:` does, in either letter case. The operand count
        // is checked before the operand is read, so the index is valid.
        if (item.kind == ParsedItem::Kind::Instruction && parsed->upper_mnemonic(item) == "TARGET" &&
            item.operands_end == item.operands_begin + 1 &&
            parsed->operands[item.operands_begin].kind == Operand::Kind::Label &&
            parsed->operands[item.operands_begin].label_number() == n)
            return item.offset;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string_view> closest_mnemonics(std::string_view text, std::size_t limit) {
    const std::string want = upper(text);
    // Near enough to be a slip: one edit in a short name, two in a longer one.
    const std::size_t most = want.size() <= 3 ? 1 : 2;
    std::vector<std::pair<std::size_t, std::string_view>> scored;
    for (const Known& k : known_mnemonics()) {
        // PUSH1 ... PUSH8 cannot be written; PUSH stands for them.
        if (k.info != nullptr && k.info->shape == rida::Shape::Imm) continue;
        // `JMP` has three letters and so allows one edit: JUMP is one insertion away and is kept,
        // JUMPI is two away and is dropped.
        const std::size_t d = distance(want, k.mnemonic);
        if (d <= most) scored.emplace_back(d, k.mnemonic);
    }
    // Pairs compare by distance first and by name second, so equally near names come out in
    // alphabetical order whatever their place in the table.
    std::sort(scored.begin(), scored.end());
    std::vector<std::string_view> out;
    for (const auto& [d, name] : scored) {
        // Tested before adding, so a limit of 0 gives an empty list.
        if (out.size() == limit) break;
        out.push_back(name);
    }
    return out;
}

std::vector<std::string> hints(const AsmError& e, std::string_view source) {
    std::vector<std::string> out;
    // Without an offset the end of the source is used, where token_at() and operand_words() come
    // back empty.
    const std::size_t o = e.offset.value_or(source.size());
    std::string note;
    switch (e.kind) {
        case AsmError::Kind::Parse:
            // Both parse builders describe the text at the offset, so without one there is no
            // note.
            if (!e.offset) break;
            note = e.message.starts_with(kParsePrefix) ? syntax_hint(source, o) : conversion_hint(e.message, source, o);
            break;
        case AsmError::Kind::UnknownMnemonic: note = unknown_hint(e); break;
        case AsmError::Kind::OperandCount: note = count_hint(e, source, o); break;
        case AsmError::Kind::OperandKind: note = kind_hint(e, source, o); break;
        case AsmError::Kind::UndefinedLabel:
            note = "no line defines `." + std::to_string(e.label) + ":`; add one where the jump should land";
            break;
        case AsmError::Kind::LabelDefinedTwice: {
            note = "a label is defined once; give this one a number not used yet";
            // The line is named only when the search finds an earlier definition; otherwise the
            // advice stands alone.
            if (const auto first = first_definition(source, e.label, o))
                note += " (`." + std::to_string(e.label) + "` is first defined at line " +
                        std::to_string(position_of(source, *first).line) + ")";
            break;
        }
        case AsmError::Kind::LabelNeverUsed:
            note = "no JUMP or JUMPI names `." + std::to_string(e.label) +
                   "`: jump to it, or remove the definition (raw JUMP1 and JUMP2 take target indices, not labels)";
            break;
        // These errors bring a finished message of their own and get no note.
        case AsmError::Kind::Build:
        case AsmError::Kind::CodeTooLong: break;
    }
    // A builder with nothing to say leaves the list empty, so callers never receive an empty
    // string.
    if (!note.empty()) out.push_back(std::move(note));
    return out;
}

}  // namespace krasm
