/*
 * Matches a whole source text by recursive descent with backtracking, and yields either a flat
 * list of nodes or a text naming what was expected at the furthest failure. Each grammar rule runs
 * its body through rule(), which opens and closes the node, undoes position and nodes on failure
 * and hands the failure to record_failure(). The rules share one cursor, one node vector and one
 * attempt list; the attempts survive backtracking, which is what makes the error text possible. A
 * Matcher serves a single program() call, since nothing resets it.
 */
#include "krasm/grammar.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "krasm/char_class.hpp"

namespace krasm::grammar {

std::string_view rule_name(Rule rule) {
    // Indexed by the enum's value, so the order must be that of Rule's declaration. The names
    // reach users through expected_text().
    static constexpr std::array<std::string_view, 13> kNames = {
        "EOI",      "WHITESPACE", "COMMENT",   "NEWLINE",     "integer", "register", "label_id",
        "mnemonic", "operand",    "label_def", "instruction", "line",    "program"};
    return kNames[static_cast<std::size_t>(rule)];
}

namespace {

class Matcher {
public:
    explicit Matcher(std::string_view source) : s_(source) {}

    bool program() {
        return rule(Rule::program, std::nullopt, false, [&] {
            // SOI holds trivially: matching starts at offset 0.
            skip();
            // A line can match without consuming anything, so the newline is what guarantees
            // progress in the loop below. When it is missing, the line is undone and matched again
            // as the optional last line.
            auto line_then_newline = [&] {
                const std::size_t save = pos_, mark = nodes_.size();
                if (line()) {
                    skip();
                    if (newline()) return true;
                }
                restore(save, mark);
                return false;
            };
            if (line_then_newline()) {
                for (;;) {
                    const std::size_t save = pos_;
                    skip();
                    if (!line_then_newline()) {
                        pos_ = save;
                        break;
                    }
                }
            }
            skip();
            {
                const std::size_t save = pos_, mark = nodes_.size();
                if (!line()) restore(save, mark);
            }
            skip();
            return eoi();
        });
    }

    std::vector<Node> take_nodes() { return std::move(nodes_); }

    // The furthest failure's expected rules: declaration order, no duplicates, joined with
    // ", " and a final "or".
    std::string expected_text() {
        std::vector<Rule> rules = attempts_;
        std::stable_sort(rules.begin(), rules.end());
        rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
        std::string out = "expected ";
        for (std::size_t i = 0; i < rules.size(); ++i) {
            // Two rules read "expected EOI or operand"; three or more also take a comma before the
            // "or".
            if (i > 0) {
                if (rules.size() == 2) out += " or ";
                else if (i + 1 == rules.size()) out += ", or ";
                else out += ", ";
            }
            out += rule_name(rules[i]);
        }
        return out;
    }

    std::size_t furthest() const { return furthest_; }

private:
    int peek(std::size_t ahead = 0) const {
        // The cast keeps bytes from 0x80 up positive, so -1 can only mean the end of the source.
        return pos_ + ahead < s_.size() ? static_cast<unsigned char>(s_[pos_ + ahead]) : -1;
    }
    void restore(std::size_t pos, std::size_t mark) {
        pos_ = pos;
        nodes_.resize(mark);
    }

    // Runs `body` as rule `r`. A rule that produces a node gets it (unless inside an atomic
    // rule); a failing rule goes through the recorder.
    template <class Body>
    bool rule(Rule r, std::optional<NodeKind> node, bool atomic, Body&& body) {
        const std::size_t start = pos_;
        // Counted on entry, so that record_failure() can tell attempts added by this rule's body
        // from those that earlier alternatives left at the same position.
        const std::size_t before = start == furthest_ ? attempts_.size() : 0;
        const std::size_t mark = nodes_.size();
        // Tested before the counter is raised, so an atomic rule keeps its own node and only the
        // rules nested inside it lose theirs.
        const bool keeps_node = node && atomic_ == 0;
        if (keeps_node) nodes_.push_back(Node{*node, start, start});
        if (atomic) ++atomic_;
        const bool ok = body();
        // Lowered before a failure is recorded: the atomic rule itself is then listed by name,
        // while rules inside it stay silent.
        if (atomic) --atomic_;
        if (ok) {
            // Reached by index, because nodes pushed by the body may have moved the vector's
            // storage.
            if (keeps_node) nodes_[mark].end = pos_;
            return true;
        }
        restore(start, mark);
        record_failure(r, start, before);
        return false;
    }

    // `before` is how many attempts were listed at `at` when the rule was entered (0 if the
    // furthest position was elsewhere then).
    void record_failure(Rule r, std::size_t at, std::size_t before) {
        if (atomic_ > 0) return;  // nothing inside an atomic rule records
        const std::size_t now = at == furthest_ ? attempts_.size() : 0;
        // Exactly one entry from the rule's own attempt says more than the rule's name.
        if (now > before && now - before == 1) return;
        if (at == furthest_) {
            // Replaces what the body added with this one rule and keeps the older entries. When no
            // operand fits, the entries for register, integer and label_id collapse into "operand"
            // this way.
            attempts_.resize(before);
        } else if (at > furthest_) {
            attempts_.clear();
            furthest_ = at;
        } else {
            // A failure further right is already known, and it says more than this one.
            return;
        }
        attempts_.push_back(r);
    }

    // Implicit WHITESPACE and COMMENT between the elements of normal rules.
    void skip() {
        // Newlines are not skipped, so operands cannot continue on the next line.
        while (whitespace()) {
        }
        while (comment()) {
            while (whitespace()) {
            }
        }
    }
    bool whitespace() {
        if (peek() == ' ' || peek() == '\t') {
            ++pos_;
            return true;
        }
        return false;
    }
    // A carriage return counts only with a line feed right after it; a lone one is swallowed
    // inside a comment and stops the match elsewhere.
    bool newline_ahead() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
    bool comment() {
        if (peek() != ';') return false;
        ++pos_;
        // Bytewise is the same as characterwise here: no byte of a multi-byte UTF-8 sequence
        // is a line feed or a carriage return.
        while (peek() >= 0 && !newline_ahead()) ++pos_;
        return true;
    }
    bool newline() {
        if (peek() == '\r' && peek(1) == '\n') {
            pos_ += 2;
            return true;
        }
        if (peek() == '\n') {
            ++pos_;
            return true;
        }
        return false;
    }

    bool eoi() {
        // Run as a named rule although it keeps no node, so that leftover text is reported with
        // "EOI" among the expected rules.
        return rule(Rule::EOI, std::nullopt, false, [&] { return pos_ == s_.size(); });
    }

    bool integer() {
        return rule(Rule::integer, NodeKind::Integer, true, [&] {
            if (peek() == '-' || peek() == '+') ++pos_;
            // The prefix is taken only when a hex digit follows. `0x` alone therefore matches as
            // the integer 0 and leaves the x behind.
            if (peek() == '0' && peek(1) == 'x' && is_hex(peek(2))) {
                pos_ += 2;
                while (is_hex(peek())) ++pos_;
                return true;
            }
            if (!is_digit(peek())) return false;
            while (is_digit(peek())) ++pos_;
            return true;
        });
    }
    bool register_() {
        return rule(Rule::register_, NodeKind::Register, true, [&] {
            if (peek() != 'r' || !is_digit(peek(1))) return false;
            pos_ += 2;
            // At most three digits in all. No blank is required between operands, so `r1234` reads
            // as register r123 followed by the integer 4.
            for (int k = 0; k < 2 && is_digit(peek()); ++k) ++pos_;
            return true;
        });
    }
    bool label_id() {
        return rule(Rule::label_id, NodeKind::LabelId, true, [&] {
            if (peek() != '.' || !is_digit(peek(1))) return false;
            pos_ += 2;
            while (is_digit(peek())) ++pos_;
            return true;
        });
    }
    bool mnemonic() {
        return rule(Rule::mnemonic, NodeKind::Mnemonic, true, [&] {
            if (!is_alpha(peek())) return false;
            ++pos_;
            while (is_alpha(peek()) || is_digit(peek())) ++pos_;
            return true;
        });
    }
    bool operand() {
        // The alternatives begin with different characters, so their order does not change what
        // matches.
        return rule(Rule::operand, NodeKind::Operand, false, [&] { return register_() || integer() || label_id(); });
    }
    bool label_def() {
        return rule(Rule::label_def, NodeKind::LabelDef, false, [&] {
            if (!label_id()) return false;
            // Blanks may stand before the colon: `.0 :` is a definition too.
            skip();
            if (peek() != ':') return false;
            ++pos_;
            return true;
        });
    }
    bool instruction() {
        return rule(Rule::instruction, NodeKind::Instruction, false, [&] {
            if (!mnemonic()) return false;
            skip();
            if (operand()) {
                for (;;) {
                    const std::size_t save = pos_;
                    skip();
                    if (!operand()) {
                        // Blanks skipped in search of a further operand are given back, so the
                        // node ends right after the last operand.
                        pos_ = save;
                        break;
                    }
                }
            }
            return true;
        });
    }
    bool line() {
        // Each part is optional, so this rule always succeeds, on an empty line without consuming
        // anything. Text that fits no part is left for newline() or eoi() to reject.
        return rule(Rule::line, std::nullopt, false, [&] {
            const std::size_t save = pos_, mark = nodes_.size();
            bool matched = false;
            if (label_def()) {
                skip();
                const std::size_t after = pos_, after_mark = nodes_.size();
                if (!instruction()) restore(after, after_mark);
                matched = true;
            }
            if (!matched) {
                restore(save, mark);
                matched = instruction();
            }
            if (!matched) restore(save, mark);
            skip();
            comment();
            return true;
        });
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int atomic_ = 0;
    std::size_t furthest_ = 0;
    std::vector<Rule> attempts_;
    std::vector<Node> nodes_;
};

}  // namespace

rida::Expected<std::vector<Node>, Failure> match(std::string_view source) {
    Matcher m(source);
    if (!m.program()) return rida::unexpected(Failure{m.expected_text(), m.furthest()});
    return m.take_nodes();
}

}  // namespace krasm::grammar
