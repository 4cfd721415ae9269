/*
 * Turns assembly text into a program, or into the first error met. The parser yields a flat list
 * of items, which Assembler walks once, finding each mnemonic in a sorted table and feeding a
 * bytecode builder. Labels may be used before they are defined: jumps and definitions share one
 * mapping from source numbers to builder labels, and only the builder's final step can tell which
 * labels stayed undefined or unused. Errors tied to an item or a label carry a source offset.
 */
#include "krasm/assembler.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "krasm/parser.hpp"
#include "rida/bytecode/builder.hpp"
#include "rida/bytecode/opcodes.hpp"
#include "rida/support/fault.hpp"

namespace krasm {

// Each kind reads just the fields that belong to it; the last three carry a finished message.
std::string AsmError::display() const {
    switch (kind) {
        case Kind::UnknownMnemonic: return "unknown mnemonic `" + mnemonic + "`";
        case Kind::OperandCount:
            return "'" + mnemonic + "' expects " + std::to_string(expected) + " operand(s), got " + std::to_string(actual);
        case Kind::OperandKind:
            return "operand '" + std::string(field) + "' of '" + mnemonic + "' must be a " + std::string(description);
        case Kind::UndefinedLabel: return "undefined label '." + std::to_string(label) + "'";
        case Kind::LabelDefinedTwice: return "label '." + std::to_string(label) + "' is defined more than once";
        case Kind::LabelNeverUsed: return "label '." + std::to_string(label) + "' is defined but never used";
        case Kind::Build:
        case Kind::Parse:
        case Kind::CodeTooLong: return message;
    }
    return {};
}

// Walks from the start of the text, so the cost grows with the offset; an offset past the end is
// clamped to it. In "ab\ncd", offset 4 passes the newline and `c`, giving column 2 of the next
// line.
SourcePosition position_of(std::string_view source, std::size_t offset) {
    SourcePosition at;
    const std::size_t end = std::min(offset, source.size());
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(source[i]);
        if (c == '\n') {
            ++at.line;
            at.column = 1;
        } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character before
            ++at.column;
        }
    }
    return at;
}

namespace {

constexpr std::string_view kRegisterKind = "register (e.g. r0)";
constexpr std::string_view kLabelKind = "label reference (e.g. .0)";
constexpr std::string_view kShortLabelKind = "u8 label reference (id < 256, e.g. .0)";
constexpr std::string_view kIntegerKind = "integer literal";

// What a mnemonic means to the assembler: a pseudo-form or an instruction of the table.
enum class Form : std::uint8_t { Raw, Jump, JumpIf, Push };

// The key is the packed mnemonic the table is sorted by; `op` has meaning for Raw entries alone,
// and the others hold NOP as a filler.
struct Entry {
    std::uint64_t key;
    Form form;
    rida::Opcode op;  // Raw
};

// Mnemonics are at most eight characters, so the upper-cased text packs into one word.
std::optional<std::uint64_t> pack_upper(std::string_view text) {
    // A ninth character would push the first one out of the word and let different names collide.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint64_t key = 0;
    for (char c : text) {
        // Folds ASCII letters only, independent of the locale: `add` and `ADD` both pack to
        // 0x414444.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        key = key << 8 | static_cast<unsigned char>(c);
    }
    return key;
}

using MnemonicTable = std::array<Entry, rida::kOpcodeCount + kPseudoMnemonics.size()>;

// Built on the first call and shared afterwards. Every name must fit pack_upper's eight
// characters, because its result is dereferenced without a test.
const MnemonicTable& mnemonic_table() {
    static const MnemonicTable table = [] {
        MnemonicTable t{};
        std::size_t i = 0;
        for (const rida::OpInfo& inf : rida::kOpTable) t[i++] = Entry{*pack_upper(inf.mnemonic), Form::Raw, inf.op};
        // Must follow the order of kPseudoMnemonics; the assertion below compares only the
        // lengths.
        constexpr Form kPseudoForms[] = {Form::Jump, Form::JumpIf, Form::Push, Form::Push};
        static_assert(std::size(kPseudoForms) == kPseudoMnemonics.size());
        for (std::size_t k = 0; k < kPseudoMnemonics.size(); ++k)
            t[i++] = Entry{*pack_upper(kPseudoMnemonics[k]), kPseudoForms[k], rida::Opcode::NOP};
        std::sort(t.begin(), t.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
        return t;
    }();
    return table;
}

// Returns null for unknown, empty or overlong text; otherwise a pointer into the static table,
// which stays valid.
const Entry* find_mnemonic(std::string_view text) {
    const auto key = pack_upper(text);
    if (!key) return nullptr;
    const MnemonicTable& t = mnemonic_table();
    auto it = std::lower_bound(t.begin(), t.end(), *key, [](const Entry& e, std::uint64_t k) { return e.key < k; });
    // lower_bound stops at the first key not below the wanted one, which may belong to another
    // mnemonic.
    return it != t.end() && it->key == *key ? &*it : nullptr;
}

// Good for one run, since `run` moves the builder and the error out. It keeps a reference to the
// parsed program, which must outlive it.
class Assembler {
public:
    explicit Assembler(const FlatProgram& parsed) : p_(parsed) {}

    rida::Expected<rida::Program, AsmError> run() {
        builder_.reserve(2 * p_.items.size() + p_.operands.size());
        for (const FlatItem& item : p_.items) {
            const bool ok = item.kind == ParsedItem::Kind::Label ? define(item.label, item) : instruction(item);
            if (!ok) return rida::unexpected(std::move(error_));
        }
        // Forward references are settled here, after every item has had its chance to place a
        // label.
        auto program = std::move(builder_).finish();
        if (!program) {
            const rida::BuildError& e = program.error();
            AsmError out;
            if (e.kind == rida::BuildError::Kind::UnresolvedLabel) {
                // The builder reports its own label number, so the tables translate it back to the
                // number written in the source.
                out = AsmError::undefined_label(source_number_.at(e.value));
                out.offset = first_mention_.at(e.value);
            } else if (e.kind == rida::BuildError::Kind::UnreferencedLabel) {
                out = AsmError::label_never_used(source_number_.at(e.value));
                out.offset = first_mention_.at(e.value);
            } else {
                out = AsmError::build(e.display());
            }
            return rida::unexpected(std::move(out));
        }
        return std::move(*program);
    }

private:
    static constexpr std::uint32_t kNoLabel = std::numeric_limits<std::uint32_t>::max();

    bool instruction(const FlatItem& item) {
        const std::string_view text = p_.mnemonic(item);
        // May point past the last operand when the item has none, so the counts are checked before
        // any `ops[0]` is read.
        const Operand* ops = p_.operands.data() + item.operands_begin;
        const std::size_t count = item.operands_end - item.operands_begin;
        const Entry* entry = find_mnemonic(text);
        if (entry == nullptr) return fail_unknown(item);

        switch (entry->form) {
            case Form::Jump:
            case Form::JumpIf:
                if (count != 1) return fail_count(item, 1, count);
                if (ops[0].kind != Operand::Kind::Label) return fail_kind(item, "label", kLabelKind);
                builder_.emit_jump(entry->form == Form::JumpIf, label_for(ops[0].label_number(), item));
                return true;
            case Form::Push:
                if (count != 1) return fail_count(item, 1, count);
                if (ops[0].kind != Operand::Kind::Integer) return fail_kind(item, "imm", kIntegerKind);
                builder_.push_int(ops[0].value);
                return true;
            case Form::Raw: break;
        }

        const rida::OpInfo& inf = rida::info(entry->op);
        // TARGET with a label operand defines that label just as a label line does; without
        // operands it continues as an ordinary instruction.
        if (entry->op == rida::Opcode::TARGET && count > 0) {
            if (count != 1) return fail_count(item, 1, count);
            if (ops[0].kind != Operand::Kind::Label) return fail_kind(item, "label", kLabelKind);
            return define(ops[0].label_number(), item);
        }
        // From here `count` equals the table's figure, which keeps the operand loop within the
        // instruction's fields.
        if (count != inf.operand_count()) return fail_count(item, inf.operand_count(), count);

        rida::Instruction out = rida::Instruction::plain(entry->op);
        switch (inf.shape) {
            case rida::Shape::None: break;
            case rida::Shape::Imm:
                // Constants enter programs only through PUSH and PUSHC.
                return fail_unknown(item);
            case rida::Shape::Reg:
            case rida::Shape::Reg2:
            case rida::Shape::Reg3:
                for (std::size_t i = 0; i < count; ++i) {
                    if (ops[i].kind != Operand::Kind::Register) return fail_kind(item, inf.fields[i], kRegisterKind);
                    out.operand[i] = ops[i].reg_index();
                }
                break;
            case rida::Shape::Label8:
            case rida::Shape::Label16: {
                if (ops[0].kind != Operand::Kind::Label) return fail_kind(item, inf.fields[0], kLabelKind);
                // The source number itself becomes the operand. This path does not go through
                // label_for, so it neither creates a builder label nor records a mention.
                const std::uint16_t n = ops[0].label_number();
                if (inf.shape == rida::Shape::Label8 && n > rida::BytecodeBuilder::kShortJumpMax)
                    return fail_kind(item, inf.fields[0], kShortLabelKind);
                out = rida::Instruction::jump(entry->op, n);
                break;
            }
        }
        builder_.emit(out);
        return true;
    }

    // The builder label bound to source label `n`, created on first mention (by `item`).
    rida::Label label_for(std::uint16_t n, const FlatItem& item) {
        // Allocated at the first mention, so programs without labels skip the cost. With 65536
        // slots, any 16-bit number is a valid index.
        if (builder_label_.empty()) {
            builder_label_.assign(std::size_t{1} << 16, kNoLabel);
            defined_.assign(std::size_t{1} << 16, 0);
        }
        // The two push_backs must stay paired with new_label, as both vectors are indexed by
        // builder label. If a source mentions .7 and then .3, source_number_ holds 7, 3.
        if (builder_label_[n] == kNoLabel) {
            builder_label_[n] = static_cast<std::uint32_t>(builder_.new_label());
            source_number_.push_back(n);
            first_mention_.push_back(item.offset);
        }
        return builder_label_[n];
    }

    bool define(std::uint16_t n, const FlatItem& item) {
        // Has to precede the test below, because label_for is what allocates `defined_`.
        const rida::Label label = label_for(n, item);
        if (defined_[n]) return fail(AsmError::label_defined_twice(n), item);
        defined_[n] = 1;
        // Duplicates were turned away above, so a refusal here is an internal fault, not a source
        // error.
        if (!builder_.place(label)) rida::fault("assembler: a fresh label could not be placed");
        return true;
    }

    // Stores the error with the item's offset and returns false, so callers can return its result
    // directly; `run` then hands the error out.
    bool fail(AsmError e, const FlatItem& item) {
        error_ = std::move(e);
        error_.offset = item.offset;
        return false;
    }
    bool fail_unknown(const FlatItem& item) { return fail(AsmError::unknown_mnemonic(p_.upper_mnemonic(item)), item); }
    bool fail_count(const FlatItem& item, std::size_t expected, std::size_t actual) {
        return fail(AsmError::operand_count(p_.upper_mnemonic(item), expected, actual), item);
    }
    bool fail_kind(const FlatItem& item, std::string_view field, std::string_view description) {
        return fail(AsmError::operand_kind(p_.upper_mnemonic(item), field, description), item);
    }

    const FlatProgram& p_;
    rida::BytecodeBuilder builder_;
    std::vector<std::uint32_t> builder_label_;  // by source number; kNoLabel until mentioned
    std::vector<std::uint8_t> defined_;         // by source number
    std::vector<std::uint16_t> source_number_;  // by builder label
    std::vector<std::size_t> first_mention_;    // by builder label: offset of the first item naming it
    AsmError error_;
};

}  // namespace

rida::Expected<rida::Program, AsmError> assemble(std::string_view source) {
    auto parsed = parse_flat(source);
    if (!parsed) {
        AsmError e = AsmError::parse(std::move(parsed.error().message));
        // Only the message was moved from, so the offset is still readable.
        e.offset = parsed.error().offset;
        return rida::unexpected(std::move(e));
    }
    return Assembler(*parsed).run();
}

// Any failure to write the container is reported as code_too_long with the writer's own text, and
// no offset is set for it here.
rida::Expected<std::vector<std::uint8_t>, AsmError> assemble_container(std::string_view source) {
    auto program = assemble(source);
    if (!program) return rida::unexpected(std::move(program.error()));
    auto bytes = rida::write_container(*program);
    if (!bytes) return rida::unexpected(AsmError::code_too_long(bytes.error().display()));
    return std::move(*bytes);
}

}  // namespace krasm
