// The instruction set: one row per opcode, in opcode order.
//
// Every fact about an opcode lives in RIDA_OPCODES below and nowhere else: the wire byte,
// the operand shape, the stack effect the verifier assumes, the register kinds the verifier
// expects for each operand and the kind an instruction writes, and the operand field names the
// assembler uses in its messages. Decoding, encoding, mnemonic lookup, text forms, the assembler's
// table and the verifier's effect tables are all derived from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rida {

// The layout of the bytes after the opcode byte. operand_bytes and operand_count derive sizes from
// it, decode_label picks the index width by it, and write_text chooses the printed form. A new
// shape needs a case in each of them: without one, operand_bytes would answer 0 and operand_count
// 1, and the instruction would be decoded with the wrong length.
enum class Shape : std::uint8_t {
    // The opcode byte is the whole instruction, so it can't be cut short: a range that holds the
    // byte holds all of it.
    None,     // no operand
    // The byte is the register number itself, 0 to 255, and prints as r0 to r255.
    Reg,      // one register byte
    // The operand is an index into the list of targets, not a byte offset or a distance, so
    // inserting code between a jump and its target leaves the operand valid as long as no TARGET
    // is added or removed before it. Indices above 255 need the Label16 form.
    Label8,   // 8-bit target index
    // The one shape for which decode_label reads two bytes and Instruction::jump writes two; both
    // treat any other shape as one byte wide.
    Label16,  // 16-bit target index, big-endian
    // The one shape whose size is not fixed by the shape alone: it comes from the row's imm_bytes,
    // so PUSH3 has three operand bytes and is four bytes long.
    Imm,      // PUSHn: n immediate bytes, big-endian two's complement
    // As many bytes as Label16, but two operands instead of one.
    Reg2,     // two register bytes
    // The longest register list; the three-element arrays reads and fields in OpInfo are sized for
    // it.
    Reg3,     // three register bytes
};

// What the verifier expects a register operand to hold when the instruction reads it.
enum class RegRead : std::uint8_t { None, Vec, Int, Written, VecInt, Model, ModelOrSample, Sample };

// The kind of value an instruction leaves in its (first) register operand, for the verifier.
enum class RegWrite : std::uint8_t { None, Unset, Int, VecInt, VecKrmx, Model, Sample, Untyped };

// Stack effect marker for SCLR, which empties the stack instead of moving its depth.
inline constexpr std::int8_t kResetsStack = -128;

// X(NAME, byte, shape, imm bytes, stack effect, read1, read2, read3, write, field1, field2, field3,
//   stack picture, summary)
// The last two columns are documentation only (the generated instruction reference): the stack
// picture lists the values consumed, lowest first (the rightmost is the top), then "→" and what
// is pushed; operands are named by their field names.
#define RIDA_OPCODES(X)                                                                    \
    X(TARGET, 0x00, None, 0, 0, None, None, None, None, "", "", "", "", "marks a jump target: the k-th TARGET in code order is label .k; does nothing when run") \
    X(JUMP1, 0x01, Label8, 0, 0, None, None, None, None, "label", "", "", "", "jump to target k (k < 256)") \
    X(JUMPI1, 0x02, Label8, 0, -1, None, None, None, None, "label", "", "", "c →", "pop c; jump to target k (k < 256) when c is not 0") \
    X(JUMP2, 0x03, Label16, 0, 0, None, None, None, None, "label", "", "", "", "jump to target k") \
    X(JUMPI2, 0x04, Label16, 0, -1, None, None, None, None, "label", "", "", "c →", "pop c; jump to target k when c is not 0") \
    X(LIDX, 0x05, Reg, 0, 0, None, None, None, Int, "reg", "", "", "", "reg ← index of the innermost loop: the current value of a RANGE, the element's position in the vector of an ITER") \
    X(LVAL, 0x06, Reg, 0, 0, None, None, None, Untyped, "reg", "", "", "", "reg ← value of the innermost loop: the current value of a RANGE, the current element (integer or model) of an ITER") \
    X(NEXT, 0x07, None, 0, 0, None, None, None, None, "", "", "", "", "end of a loop body: next iteration, or leave the innermost loop after its last one") \
    X(RANGE, 0x08, None, 0, -2, None, None, None, None, "", "", "", "start count →", "open a counted loop over start … start + count − 1; when count ≤ 0 the body up to its NEXT is skipped") \
    X(ITER, 0x09, Reg, 0, -2, Vec, None, None, None, "reg", "", "", "start end →", "open a loop over the elements start … end − 1 of the vector in reg (a copy: later changes to reg do not matter)") \
    X(LOAD, 0x0A, Reg, 0, 1, Int, None, None, None, "reg", "", "", "→ v", "push the integer held in reg") \
    X(STOW, 0x0B, Reg, 0, -1, None, None, None, Int, "reg", "", "", "v →", "reg ← v") \
    X(DROP, 0x0C, Reg, 0, 0, None, None, None, Unset, "reg", "", "", "", "reg ← unset") \
    X(INPUT, 0x0E, Reg, 0, -1, None, None, None, Untyped, "reg", "", "", "slot →", "reg ← a copy of calldata slot `slot`") \
    X(OUTPUT, 0x0F, Reg, 0, -1, Written, None, None, None, "reg", "", "", "slot →", "output slot `slot` ← a copy of reg (which must be set)") \
    X(POP, 0x10, None, 0, -1, None, None, None, None, "", "", "", "a →", "discard the top value") \
    X(PUSH1, 0x11, Imm, 1, 1, None, None, None, None, "imm", "", "", "→ v", "push the 1-byte signed immediate") \
    X(PUSH2, 0x12, Imm, 2, 1, None, None, None, None, "imm", "", "", "→ v", "push the 2-byte big-endian signed immediate") \
    X(PUSH3, 0x13, Imm, 3, 1, None, None, None, None, "imm", "", "", "→ v", "push the 3-byte big-endian signed immediate") \
    X(PUSH4, 0x14, Imm, 4, 1, None, None, None, None, "imm", "", "", "→ v", "push the 4-byte big-endian signed immediate") \
    X(PUSH5, 0x15, Imm, 5, 1, None, None, None, None, "imm", "", "", "→ v", "push the 5-byte big-endian signed immediate") \
    X(PUSH6, 0x16, Imm, 6, 1, None, None, None, None, "imm", "", "", "→ v", "push the 6-byte big-endian signed immediate") \
    X(PUSH7, 0x17, Imm, 7, 1, None, None, None, None, "imm", "", "", "→ v", "push the 7-byte big-endian signed immediate") \
    X(PUSH8, 0x18, Imm, 8, 1, None, None, None, None, "imm", "", "", "→ v", "push the 8-byte big-endian signed immediate") \
    X(SCLR, 0x1A, None, 0, kResetsStack, None, None, None, None, "", "", "", "… →", "empty the stack") \
    X(SWAP, 0x1B, None, 0, 0, None, None, None, None, "", "", "", "a b → b a", "exchange the two top values") \
    X(COPY, 0x1C, None, 0, 1, None, None, None, None, "", "", "", "a → a a", "duplicate the top value") \
    X(ADD, 0x20, None, 0, -1, None, None, None, None, "", "", "", "a b → a+b", "addition, wrapping") \
    X(SUB, 0x21, None, 0, -1, None, None, None, None, "", "", "", "a b → a−b", "subtraction, wrapping") \
    X(MUL, 0x22, None, 0, -1, None, None, None, None, "", "", "", "a b → a×b", "multiplication, wrapping") \
    X(DIV, 0x23, None, 0, -1, None, None, None, None, "", "", "", "a b → q", "q = floor(a / b), rounding toward negative infinity; fails when b is 0") \
    X(MOD, 0x24, None, 0, -1, None, None, None, None, "", "", "", "a b → m", "m = a − b × floor(a / b): 0 or the sign of b; fails when b is 0") \
    X(SQR, 0x25, None, 0, 0, None, None, None, None, "", "", "", "a → a×a", "square, wrapping") \
    X(ABS, 0x26, None, 0, 0, None, None, None, None, "", "", "", "a → abs(a)", "absolute value, wrapping (the smallest value stays itself)") \
    X(NEG, 0x27, None, 0, 0, None, None, None, None, "", "", "", "a → −a", "negation, wrapping") \
    X(MIN, 0x28, None, 0, -1, None, None, None, None, "", "", "", "a b → min", "the smaller of a and b") \
    X(MAX, 0x29, None, 0, -1, None, None, None, None, "", "", "", "a b → max", "the larger of a and b") \
    X(INC, 0x2A, None, 0, 0, None, None, None, None, "", "", "", "a → a+1", "add one, wrapping") \
    X(DEC, 0x2B, None, 0, 0, None, None, None, None, "", "", "", "a → a−1", "subtract one, wrapping") \
    X(BITLEN, 0x2C, None, 0, 0, None, None, None, None, "", "", "", "a → n", "number of binary digits of a; 0 for a ≤ 0") \
    X(EQ, 0x30, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when a = b, else 0") \
    X(LT, 0x31, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when a < b, else 0") \
    X(GT, 0x32, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when a > b, else 0") \
    X(LTE, 0x33, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when a ≤ b, else 0") \
    X(GTE, 0x34, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when a ≥ b, else 0") \
    X(NOT, 0x36, None, 0, 0, None, None, None, None, "", "", "", "a → t", "1 when a is 0, else 0") \
    X(AND, 0x37, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when a and b are both non-zero, else 0") \
    X(OR, 0x38, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when a or b is non-zero, else 0") \
    X(XOR, 0x39, None, 0, -1, None, None, None, None, "", "", "", "a b → t", "1 when exactly one of a and b is non-zero, else 0") \
    X(BAND, 0x3A, None, 0, -1, None, None, None, None, "", "", "", "a b → c", "bitwise and") \
    X(BOR, 0x3B, None, 0, -1, None, None, None, None, "", "", "", "a b → c", "bitwise or") \
    X(BXOR, 0x3C, None, 0, -1, None, None, None, None, "", "", "", "a b → c", "bitwise exclusive or") \
    X(BNOT, 0x3D, None, 0, 0, None, None, None, None, "", "", "", "a → c", "bitwise complement (−a − 1)") \
    X(SHL, 0x3E, None, 0, -1, None, None, None, None, "", "", "", "a n → c", "a shifted left by n bits; fails unless 0 ≤ n ≤ 63") \
    X(SHR, 0x3F, None, 0, -1, None, None, None, None, "", "", "", "a n → c", "a shifted right by n bits, copying the sign bit; fails unless 0 ≤ n ≤ 63") \
    X(BQMX, 0x40, Reg, 0, -1, None, None, None, Model, "reg", "", "", "n →", "reg ← a binary model of size max(n, 0), no terms, no grid") \
    X(SQMX, 0x41, Reg, 0, -1, None, None, None, Model, "reg", "", "", "n →", "reg ← a spin model of size max(n, 0)") \
    X(KRMX, 0x42, Reg, 0, -2, None, None, None, Model, "reg", "", "", "n k →", "reg ← a discrete model with k ≥ 2 states and size max(n, 0)") \
    X(BSMX, 0x43, Reg, 0, -1, None, None, None, Sample, "reg", "", "", "n →", "reg ← a binary sample of max(n, 0) values 0") \
    X(SSMX, 0x44, Reg, 0, -1, None, None, None, Sample, "reg", "", "", "n →", "reg ← a spin sample of max(n, 0) values −1") \
    X(XSMX, 0x45, Reg, 0, -2, None, None, None, Sample, "reg", "", "", "n k →", "reg ← a discrete sample with k ≥ 2 states and max(n, 0) values 0") \
    X(VEC, 0x4A, Reg, 0, 0, None, None, None, VecInt, "reg", "", "", "", "reg ← an empty integer vector (as VECI)") \
    X(VECI, 0x4B, Reg, 0, 0, None, None, None, VecInt, "reg", "", "", "", "reg ← an empty integer vector") \
    X(VECX, 0x4C, Reg, 0, 0, None, None, None, VecKrmx, "reg", "", "", "", "reg ← an empty vector of models") \
    X(VECPUSH, 0x50, Reg, 0, -1, VecInt, None, None, None, "reg", "", "", "v →", "append v to the integer vector in reg") \
    X(VECGET, 0x51, Reg, 0, 0, VecInt, None, None, None, "reg", "", "", "i → v", "push element i of the integer vector in reg") \
    X(VECSET, 0x52, Reg, 0, -2, VecInt, None, None, None, "reg", "", "", "i v →", "element i of the integer vector in reg ← v") \
    X(VECLEN, 0x53, Reg, 0, 1, Vec, None, None, None, "reg", "", "", "→ n", "push the length of the vector (of integers or models) in reg") \
    X(SLACK, 0x54, Reg2, 0, -2, VecInt, VecInt, None, None, "indices", "coeffs", "", "s a →", "for the BITLEN(a) binary slack variables that can sum to any value 0 … a: append their indices s, s+1, … to indices and their weights 1, 2, 4, … to coeffs; nothing when a ≤ 0") \
    X(IDXGRID, 0x5A, None, 0, -2, None, None, None, None, "", "", "", "row col cols → i", "row-major cell index row × cols + col") \
    X(IDXTRIU, 0x5B, None, 0, -1, None, None, None, None, "", "", "", "i j → t", "number of the pair (i, j), i < j, in the upper triangle: i + j(j − 1)/2") \
    X(GETLINE, 0x60, Reg, 0, 0, Model, None, None, None, "reg", "", "", "i → v", "push the linear coefficient of variable i (model) or the value at i (sample); 0 ≤ i < size") \
    X(SETLINE, 0x61, Reg, 0, -2, Model, None, None, None, "reg", "", "", "i v →", "set the linear coefficient (model) or the value (sample) at i to v; 0 removes a term") \
    X(ADDLINE, 0x62, Reg, 0, -2, Model, None, None, None, "reg", "", "", "i d →", "add d to the linear coefficient (model) or the value (sample) at i") \
    X(GETQUAD, 0x63, Reg, 0, -1, Model, None, None, None, "reg", "", "", "i j → v", "push the quadratic coefficient of the pair (i, j)") \
    X(SETQUAD, 0x64, Reg, 0, -3, Model, None, None, None, "reg", "", "", "i j v →", "set the quadratic coefficient of (i, j) to v; 0 removes the term") \
    X(ADDQUAD, 0x65, Reg, 0, -3, Model, None, None, None, "reg", "", "", "i j d →", "add d to the quadratic coefficient of (i, j)") \
    X(RESIZE, 0x66, Reg, 0, -2, ModelOrSample, None, None, None, "reg", "", "", "rows cols →", "set the grid of the model or sample in reg; both must be ≥ 1") \
    X(ROWFIND, 0x67, Reg, 0, -1, ModelOrSample, None, None, None, "reg", "", "", "row x → c", "first column whose cell in the row holds x, or −1") \
    X(COLFIND, 0x68, Reg, 0, -1, ModelOrSample, None, None, None, "reg", "", "", "col x → w", "first row whose cell in the column holds x, or −1") \
    X(ROWSUM, 0x69, Reg, 0, 0, ModelOrSample, None, None, None, "reg", "", "", "row → s", "sum of the cells of the row") \
    X(COLSUM, 0x6A, Reg, 0, 0, ModelOrSample, None, None, None, "reg", "", "", "col → s", "sum of the cells of the column") \
    X(ONEHOTR, 0x70, Reg, 0, -2, Model, None, None, None, "reg", "", "", "row P →", "penalty P × (sum of the row's cells − 1)²: exactly one cell of the row is 1") \
    X(ONEHOTC, 0x71, Reg, 0, -2, Model, None, None, None, "reg", "", "", "col P →", "penalty P × (sum of the column's cells − 1)²: exactly one cell of the column is 1") \
    X(EXCLUDE, 0x72, Reg, 0, -3, Model, None, None, None, "reg", "", "", "i j P →", "penalty P × x[i] × x[j]: not both 1") \
    X(IMPLIES, 0x73, Reg, 0, -3, Model, None, None, None, "reg", "", "", "i j P →", "penalty P × x[i] × (1 − x[j]): x[i] = 1 forces x[j] = 1") \
    X(EQUALITY, 0x74, Reg3, 0, -2, Model, VecInt, VecInt, None, "model", "indices", "coeffs", "T P →", "penalty P × (Σ coeffs[k] × x[indices[k]] − T)²; grows the model to cover the indices") \
    X(ATLEAST, 0x75, Reg2, 0, -2, Model, VecInt, None, None, "model", "indices", "", "N P →", "at least N of the variables listed in indices are 1; adds binary slack variables to the model") \
    X(ATLEASTW, 0x76, Reg3, 0, -2, Model, VecInt, VecInt, None, "model", "indices", "coeffs", "W P →", "Σ coeffs[k] × x[indices[k]] ≥ W; adds binary slack variables to the model") \
    X(REDUCE, 0x77, Reg, 0, -2, Model, None, None, None, "model", "", "", "i j P → y", "new variable y with penalty P × (x[i]x[j] − 2x[i]y − 2x[j]y + 3y), which is 0 exactly when y = x[i]x[j]") \
    X(ENERGY, 0x7F, Reg2, 0, 1, Model, Sample, None, None, "model", "sample", "", "→ E", "push the energy of the sample under the model") \
    X(NOP, 0xF0, None, 0, 0, None, None, None, None, "", "", "", "", "does nothing") \
    X(HALT, 0xFF, None, 0, 0, None, None, None, None, "", "", "", "", "ends the run successfully")

// Enumerators are numbered by row position, not by wire byte. The byte column has gaps: no row
// uses 0x0D, so INPUT has the value 13 but the byte 0x0E. Go between the two with opcode_byte and
// opcode_from_byte, not with a cast. Moving a row changes these values while the encoding stays
// the same, but PUSH1 to PUSH8 must stay together and in order because Instruction::push counts up
// from PUSH1.
enum class Opcode : std::uint8_t {
// Keeps the name column and swallows the rest; the comma left after the last name is allowed in an
// enum.
#define RIDA_X(name, ...) name,
    RIDA_OPCODES(RIDA_X)
#undef RIDA_X
};

// One row of the instruction table. The rows are filled by position in kOpTable, so the order of
// the members here and the order of the initialisers there must change together.
struct OpInfo {
    // Equal to the row's own index in kOpTable, which lets a lookup by wire byte get back to the
    // enumerator.
    Opcode op;
    // Views a string literal made from the row's name, so it stays valid for the whole run and
    // needs no owner.
    std::string_view mnemonic;
    // The byte encode_into writes first and the index of this row in kRowOfByte; no two rows may
    // share it.
    std::uint8_t byte;
    Shape shape;
    // 1 to 8 there and 0 in the other rows. Instruction::operand holds eight bytes and imm builds
    // a 64-bit value, so a wider immediate would not fit either.
    std::uint8_t imm_bytes;      // PUSHn only
    // Values pushed minus values popped: ADD takes two and pushes one, so -1; IDXGRID takes three
    // and pushes one, so -2. It does not say how deep the stack must be: SWAP has 0 yet needs two
    // values. Test for kResetsStack before adding this to a depth, since -128 is a marker and not
    // a movement.
    std::int8_t stack_effect;    // kResetsStack for SCLR
    // Indexed by operand position. None stands both for an operand that does not exist and for a
    // register whose old content does not matter: STOW has None because it overwrites its
    // register, while EQUALITY has Model, VecInt, VecInt.
    std::array<RegRead, 3> reads;
    // None means the row gives the register no new kind, not that its content is untouched:
    // VECPUSH appends to its vector and still has None here.
    RegWrite write;
    std::array<std::string_view, 3> fields;  // assembler operand field names, "" past the last

    // Operand bytes after the opcode byte.
    constexpr std::size_t operand_bytes() const {
        // The cases name every shape and there is no default, so a compiler that warns about
        // unhandled enumerators will point here when a shape is added.
        switch (shape) {
            case Shape::None: return 0;
            case Shape::Reg:
            case Shape::Label8: return 1;
            case Shape::Label16:
            case Shape::Reg2: return 2;
            case Shape::Reg3: return 3;
            // The width is per row: 1 for PUSH1, 8 for PUSH8.
            case Shape::Imm: return imm_bytes;
        }
        // Reached only when shape holds none of the listed values; the function still needs a
        // result on that path.
        return 0;
    }
    // Number of operands the assembler writes for the instruction.
    constexpr std::size_t operand_count() const {
        // Counts operands rather than bytes: JUMP2 carries two bytes and PUSH8 eight, yet each has
        // one operand. For the register shapes the two counts agree, which lets write_text use
        // this as the bound when it reads registers.
        switch (shape) {
            case Shape::None: return 0;
            case Shape::Reg2: return 2;
            case Shape::Reg3: return 3;
            // Stands for Reg, Label8, Label16 and Imm. A new shape with another count needs its
            // own case, and this default hides the compiler warning that would ask for it.
            default: return 1;
        }
    }
    // From 1 for NOP to 9 for PUSH8. It is at least 1 for every row, which leaves 0 free to mean
    // "no opcode" in ByteRow.
    constexpr std::size_t length() const { return 1 + operand_bytes(); }
};

namespace detail {
// Turns each row into +1, so the list expands to 0 +1 +1 and so on.
#define RIDA_X(...) +1
// The array type below needs its size before the rows are written. Counting the same list keeps
// the size in step when a row is added or removed.
inline constexpr std::size_t kRowCount = 0 RIDA_OPCODES(RIDA_X);
#undef RIDA_X
}  // namespace detail

// Expands the same list in the same order as Opcode, which is what makes an enumerator a valid
// index here. The macro adds the Shape::, RegRead:: and RegWrite:: prefixes, so a bare None in a
// row means a different enumerator depending on its column. The mnemonic is the row's name turned
// into a string. The trailing "..." takes the stack picture and the summary, which therefore never
// reach the table.
inline constexpr std::array<OpInfo, detail::kRowCount> kOpTable = {{
#define RIDA_X(name, byte, shape, imm, effect, r1, r2, r3, w, f1, f2, f3, ...)             \
    OpInfo{Opcode::name, #name, byte, Shape::shape, imm, effect,                           \
           {RegRead::r1, RegRead::r2, RegRead::r3}, RegWrite::w, {f1, f2, f3}},
    RIDA_OPCODES(RIDA_X)
#undef RIDA_X
}};

// One more than the largest Opcode value, so an array of this size can be indexed by opcode.
inline constexpr std::size_t kOpcodeCount = kOpTable.size();

namespace detail {
// Two rows sharing a wire byte or a mnemonic would make decoding or assembling ambiguous.
constexpr bool rows_are_distinct() {
    // Starting b at a + 1 compares each pair once and no row with itself. The quadratic cost falls
    // on the compiler, as the only call shown is in the static_assert below.
    for (std::size_t a = 0; a < kOpTable.size(); ++a)
        for (std::size_t b = a + 1; b < kOpTable.size(); ++b)
            if (kOpTable[a].byte == kOpTable[b].byte || kOpTable[a].mnemonic == kOpTable[b].mnemonic) return false;
    return true;
}
// Stops the build on a clash. Without it a repeated byte would go unnoticed: kRowOfByte is filled
// in table order, so the later row would replace the earlier one and the earlier opcode would
// encode but decode as the other.
static_assert(rows_are_distinct(), "two opcodes share a wire byte or a mnemonic");
}  // namespace detail

// Plain indexing without a range check, so op must be a real enumerator. A wire byte cast to
// Opcode picks the wrong row: 0x11 is the byte of PUSH1, but position 17 is PUSH2, and 0xFF lies
// past the end of the table.
constexpr const OpInfo& info(Opcode op) { return kOpTable[static_cast<std::size_t>(op)]; }
constexpr std::string_view mnemonic(Opcode op) { return info(op).mnemonic; }
// From enumerator to wire byte: INPUT gives 0x0E. Every opcode has a byte, so unlike
// opcode_from_byte this has no empty result.
constexpr std::uint8_t opcode_byte(Opcode op) { return info(op).byte; }

// What a wire byte stands for: its row of the table and its encoded length, or no row and
// length 0 for a byte that is no opcode. Every decoder of the system reads this one map.
struct ByteRow {
    // Points into kOpTable, which lives for the whole run, so rows can be copied and kept freely.
    const OpInfo* info = nullptr;
    // Held beside the pointer so that step_at can reject an unknown byte or a short range without
    // reading the table row. The longest instruction is 9 bytes, well within eight bits.
    std::uint8_t length = 0;
};

// Built by the compiler from kOpTable, so it cannot disagree with the table and costs nothing at
// start-up. With 256 entries every std::uint8_t is a valid index, and lookups need no range check.
inline constexpr std::array<ByteRow, 256> kRowOfByte = [] {
    // The braces give each entry a null row and length 0; bytes that no row claims, such as 0x0D,
    // keep those values.
    std::array<ByteRow, 256> rows{};
    // The loop variable must stay a reference: its address is stored, and a copy would be gone
    // after each pass, leaving the entry pointing at nothing.
    for (const OpInfo& inf : kOpTable) rows[inf.byte] = ByteRow{&inf, static_cast<std::uint8_t>(inf.length())};
    return rows;
}();

// The opcode a wire byte stands for, if any.
constexpr std::optional<Opcode> opcode_from_byte(std::uint8_t byte) {
    const OpInfo* row = kRowOfByte[byte].info;
    // Testing length for 0 would give the same answer, since both are set together.
    if (row == nullptr) return std::nullopt;
    // Read from the row because the byte's own value is not the enumerator's: 0x0E comes back as
    // INPUT, whose value is 13.
    return row->op;
}

// A jump's target index from its operand bytes: one byte (JUMP1, JUMPI1) or two, big-endian.
constexpr std::uint16_t decode_label(Shape shape, const std::uint8_t* operands) {
    // The bytes 01 2C give 1 × 256 + 44 = 300 for Label16; for Label8 the byte 2C alone gives 44.
    // The shift and the or work on int, hence the cast back to 16 bits. The bytes must be present,
    // which step_at has checked for a decoded jump. The result means something only for the two
    // label shapes: for any other, the first byte is read and returned as it is.
    return shape == Shape::Label16 ? static_cast<std::uint16_t>(operands[0] << 8 | operands[1]) : operands[0];
}

}  // namespace rida
