// Scalar and vector instructions.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vm_code.hpp"

using namespace rida;
using namespace rida::vm;
using vmtest::Code;
using vmtest::run_on;
using vmtest::stack_of;
using O = Opcode;
using I64s = std::vector<std::int64_t>;

namespace {

// The smallest 64-bit value has no positive counterpart, so negating it, taking its absolute value
// or dividing it by -1 wraps back to itself. That makes it the main edge case in these tables.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// The largest 64-bit value. Adding 1 to it is expected to wrap to kMin rather than report an
// error.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One row of a two-operand table. The order of a and b matters: a is pushed first and b ends on
// top, so {DIV, 7, 2, 3} means 7 divided by 2.
struct ArithCase {
    O op;
    // want is the value after wrapping to 64 bits, not the exact mathematical result. For kMin
    // divided by -1 the exact answer is 2^63, but the row holds kMin.
    std::int64_t a, b, want;
};

// Pushes a, then b, runs the operation and checks the one result.
void expect_binary(const ArithCase& c) {
    // A new machine for each row keeps a failed row from leaving operands on the stack of the next
    // one.
    Machine m;
    // run_on returns the error as text, and an empty string means the run succeeded. The row is
    // printed on failure because the loops that call this give no other hint of which case broke.
    EXPECT_EQ(run_on(m, Code().pushes({c.a, c.b}).op(c.op)), "") << rida::mnemonic(c.op) << " " << c.a << " " << c.b;
    // The whole stack is compared, not just its top, so an operation that left one of its operands
    // behind would fail here too.
    EXPECT_EQ(stack_of(m), I64s{c.want}) << rida::mnemonic(c.op) << " " << c.a << " " << c.b;
}

// Generated with Python's own integers: a // b, a % b, (a << n) wrapped to 64 bits, a >> n.
const ArithCase kPythonTable[] = {
    {O::DIV, 0, 1, 0}, {O::MOD, 0, 1, 0}, {O::DIV, 0, -1, 0},
    {O::MOD, 0, -1, 0}, {O::DIV, 0, 2, 0}, {O::MOD, 0, 2, 0},
    {O::DIV, 0, -2, 0}, {O::MOD, 0, -2, 0}, {O::DIV, 0, 7, 0},
    {O::MOD, 0, 7, 0}, {O::DIV, 0, -7, 0}, {O::MOD, 0, -7, 0},
    {O::DIV, 0, kMin, 0}, {O::MOD, 0, kMin, 0}, {O::DIV, 0, kMax, 0},
    {O::MOD, 0, kMax, 0}, {O::DIV, 0, 3, 0}, {O::MOD, 0, 3, 0},
    {O::DIV, 0, -3, 0}, {O::MOD, 0, -3, 0}, {O::DIV, 0, -9223372036854775807, 0},
    {O::MOD, 0, -9223372036854775807, 0}, {O::DIV, 1, 1, 1}, {O::MOD, 1, 1, 0},
    {O::DIV, 1, -1, -1}, {O::MOD, 1, -1, 0}, {O::DIV, 1, 2, 0},
    {O::MOD, 1, 2, 1}, {O::DIV, 1, -2, -1}, {O::MOD, 1, -2, -1},
    {O::DIV, 1, 7, 0}, {O::MOD, 1, 7, 1}, {O::DIV, 1, -7, -1},
    {O::MOD, 1, -7, -6}, {O::DIV, 1, kMin, -1}, {O::MOD, 1, kMin, -9223372036854775807},
    {O::DIV, 1, kMax, 0}, {O::MOD, 1, kMax, 1}, {O::DIV, 1, 3, 0},
    {O::MOD, 1, 3, 1}, {O::DIV, 1, -3, -1}, {O::MOD, 1, -3, -2},
    {O::DIV, 1, -9223372036854775807, -1}, {O::MOD, 1, -9223372036854775807, -9223372036854775806}, {O::DIV, -1, 1, -1},
    {O::MOD, -1, 1, 0}, {O::DIV, -1, -1, 1}, {O::MOD, -1, -1, 0},
    {O::DIV, -1, 2, -1}, {O::MOD, -1, 2, 1}, {O::DIV, -1, -2, 0},
    {O::MOD, -1, -2, -1}, {O::DIV, -1, 7, -1}, {O::MOD, -1, 7, 6},
    {O::DIV, -1, -7, 0}, {O::MOD, -1, -7, -1}, {O::DIV, -1, kMin, 0},
    {O::MOD, -1, kMin, -1}, {O::DIV, -1, kMax, -1}, {O::MOD, -1, kMax, 9223372036854775806},
    {O::DIV, -1, 3, -1}, {O::MOD, -1, 3, 2}, {O::DIV, -1, -3, 0},
    {O::MOD, -1, -3, -1}, {O::DIV, -1, -9223372036854775807, 0}, {O::MOD, -1, -9223372036854775807, -1},
    {O::DIV, 7, 1, 7}, {O::MOD, 7, 1, 0}, {O::DIV, 7, -1, -7},
    {O::MOD, 7, -1, 0}, {O::DIV, 7, 2, 3}, {O::MOD, 7, 2, 1},
    {O::DIV, 7, -2, -4}, {O::MOD, 7, -2, -1}, {O::DIV, 7, 7, 1},
    {O::MOD, 7, 7, 0}, {O::DIV, 7, -7, -1}, {O::MOD, 7, -7, 0},
    {O::DIV, 7, kMin, -1}, {O::MOD, 7, kMin, -9223372036854775801}, {O::DIV, 7, kMax, 0},
    {O::MOD, 7, kMax, 7}, {O::DIV, 7, 3, 2}, {O::MOD, 7, 3, 1},
    {O::DIV, 7, -3, -3}, {O::MOD, 7, -3, -2}, {O::DIV, 7, -9223372036854775807, -1},
    {O::MOD, 7, -9223372036854775807, -9223372036854775800}, {O::DIV, -7, 1, -7}, {O::MOD, -7, 1, 0},
    {O::DIV, -7, -1, 7}, {O::MOD, -7, -1, 0}, {O::DIV, -7, 2, -4},
    {O::MOD, -7, 2, 1}, {O::DIV, -7, -2, 3}, {O::MOD, -7, -2, -1},
    {O::DIV, -7, 7, -1}, {O::MOD, -7, 7, 0}, {O::DIV, -7, -7, 1},
    {O::MOD, -7, -7, 0}, {O::DIV, -7, kMin, 0}, {O::MOD, -7, kMin, -7},
    {O::DIV, -7, kMax, -1}, {O::MOD, -7, kMax, 9223372036854775800}, {O::DIV, -7, 3, -3},
    {O::MOD, -7, 3, 2}, {O::DIV, -7, -3, 2}, {O::MOD, -7, -3, -1},
    {O::DIV, -7, -9223372036854775807, 0}, {O::MOD, -7, -9223372036854775807, -7}, {O::DIV, 2, 1, 2},
    {O::MOD, 2, 1, 0}, {O::DIV, 2, -1, -2}, {O::MOD, 2, -1, 0},
    {O::DIV, 2, 2, 1}, {O::MOD, 2, 2, 0}, {O::DIV, 2, -2, -1},
    {O::MOD, 2, -2, 0}, {O::DIV, 2, 7, 0}, {O::MOD, 2, 7, 2},
    {O::DIV, 2, -7, -1}, {O::MOD, 2, -7, -5}, {O::DIV, 2, kMin, -1},
    {O::MOD, 2, kMin, -9223372036854775806}, {O::DIV, 2, kMax, 0}, {O::MOD, 2, kMax, 2},
    {O::DIV, 2, 3, 0}, {O::MOD, 2, 3, 2}, {O::DIV, 2, -3, -1},
    {O::MOD, 2, -3, -1}, {O::DIV, 2, -9223372036854775807, -1}, {O::MOD, 2, -9223372036854775807, -9223372036854775805},
    {O::DIV, -2, 1, -2}, {O::MOD, -2, 1, 0}, {O::DIV, -2, -1, 2},
    {O::MOD, -2, -1, 0}, {O::DIV, -2, 2, -1}, {O::MOD, -2, 2, 0},
    {O::DIV, -2, -2, 1}, {O::MOD, -2, -2, 0}, {O::DIV, -2, 7, -1},
    {O::MOD, -2, 7, 5}, {O::DIV, -2, -7, 0}, {O::MOD, -2, -7, -2},
    {O::DIV, -2, kMin, 0}, {O::MOD, -2, kMin, -2}, {O::DIV, -2, kMax, -1},
    {O::MOD, -2, kMax, 9223372036854775805}, {O::DIV, -2, 3, -1}, {O::MOD, -2, 3, 1},
    {O::DIV, -2, -3, 0}, {O::MOD, -2, -3, -2}, {O::DIV, -2, -9223372036854775807, 0},
    {O::MOD, -2, -9223372036854775807, -2}, {O::DIV, kMin, 1, kMin}, {O::MOD, kMin, 1, 0},
    {O::DIV, kMin, -1, kMin}, {O::MOD, kMin, -1, 0}, {O::DIV, kMin, 2, -4611686018427387904},
    {O::MOD, kMin, 2, 0}, {O::DIV, kMin, -2, 4611686018427387904}, {O::MOD, kMin, -2, 0},
    {O::DIV, kMin, 7, -1317624576693539402}, {O::MOD, kMin, 7, 6}, {O::DIV, kMin, -7, 1317624576693539401},
    {O::MOD, kMin, -7, -1}, {O::DIV, kMin, kMin, 1}, {O::MOD, kMin, kMin, 0},
    {O::DIV, kMin, kMax, -2}, {O::MOD, kMin, kMax, 9223372036854775806}, {O::DIV, kMin, 3, -3074457345618258603},
    {O::MOD, kMin, 3, 1}, {O::DIV, kMin, -3, 3074457345618258602}, {O::MOD, kMin, -3, -2},
    {O::DIV, kMin, -9223372036854775807, 1}, {O::MOD, kMin, -9223372036854775807, -1}, {O::DIV, kMax, 1, kMax},
    {O::MOD, kMax, 1, 0}, {O::DIV, kMax, -1, -9223372036854775807}, {O::MOD, kMax, -1, 0},
    {O::DIV, kMax, 2, 4611686018427387903}, {O::MOD, kMax, 2, 1}, {O::DIV, kMax, -2, -4611686018427387904},
    {O::MOD, kMax, -2, -1}, {O::DIV, kMax, 7, 1317624576693539401}, {O::MOD, kMax, 7, 0},
    {O::DIV, kMax, -7, -1317624576693539401}, {O::MOD, kMax, -7, 0}, {O::DIV, kMax, kMin, -1},
    {O::MOD, kMax, kMin, -1}, {O::DIV, kMax, kMax, 1}, {O::MOD, kMax, kMax, 0},
    {O::DIV, kMax, 3, 3074457345618258602}, {O::MOD, kMax, 3, 1}, {O::DIV, kMax, -3, -3074457345618258603},
    {O::MOD, kMax, -3, -2}, {O::DIV, kMax, -9223372036854775807, -1}, {O::MOD, kMax, -9223372036854775807, 0},
    {O::DIV, -9223372036854775807, 1, -9223372036854775807}, {O::MOD, -9223372036854775807, 1, 0}, {O::DIV, -9223372036854775807, -1, kMax},
    {O::MOD, -9223372036854775807, -1, 0}, {O::DIV, -9223372036854775807, 2, -4611686018427387904}, {O::MOD, -9223372036854775807, 2, 1},
    {O::DIV, -9223372036854775807, -2, 4611686018427387903}, {O::MOD, -9223372036854775807, -2, -1}, {O::DIV, -9223372036854775807, 7, -1317624576693539401},
    {O::MOD, -9223372036854775807, 7, 0}, {O::DIV, -9223372036854775807, -7, 1317624576693539401}, {O::MOD, -9223372036854775807, -7, 0},
    {O::DIV, -9223372036854775807, kMin, 0}, {O::MOD, -9223372036854775807, kMin, -9223372036854775807}, {O::DIV, -9223372036854775807, kMax, -1},
    {O::MOD, -9223372036854775807, kMax, 0}, {O::DIV, -9223372036854775807, 3, -3074457345618258603}, {O::MOD, -9223372036854775807, 3, 2},
    {O::DIV, -9223372036854775807, -3, 3074457345618258602}, {O::MOD, -9223372036854775807, -3, -1}, {O::DIV, -9223372036854775807, -9223372036854775807, 1},
    {O::MOD, -9223372036854775807, -9223372036854775807, 0}, {O::DIV, 3, 1, 3}, {O::MOD, 3, 1, 0},
    {O::DIV, 3, -1, -3}, {O::MOD, 3, -1, 0}, {O::DIV, 3, 2, 1},
    {O::MOD, 3, 2, 1}, {O::DIV, 3, -2, -2}, {O::MOD, 3, -2, -1},
    {O::DIV, 3, 7, 0}, {O::MOD, 3, 7, 3}, {O::DIV, 3, -7, -1},
    {O::MOD, 3, -7, -4}, {O::DIV, 3, kMin, -1}, {O::MOD, 3, kMin, -9223372036854775805},
    {O::DIV, 3, kMax, 0}, {O::MOD, 3, kMax, 3}, {O::DIV, 3, 3, 1},
    {O::MOD, 3, 3, 0}, {O::DIV, 3, -3, -1}, {O::MOD, 3, -3, 0},
    {O::DIV, 3, -9223372036854775807, -1}, {O::MOD, 3, -9223372036854775807, -9223372036854775804}, {O::DIV, -3, 1, -3},
    {O::MOD, -3, 1, 0}, {O::DIV, -3, -1, 3}, {O::MOD, -3, -1, 0},
    {O::DIV, -3, 2, -2}, {O::MOD, -3, 2, 1}, {O::DIV, -3, -2, 1},
    {O::MOD, -3, -2, -1}, {O::DIV, -3, 7, -1}, {O::MOD, -3, 7, 4},
    {O::DIV, -3, -7, 0}, {O::MOD, -3, -7, -3}, {O::DIV, -3, kMin, 0},
    {O::MOD, -3, kMin, -3}, {O::DIV, -3, kMax, -1}, {O::MOD, -3, kMax, 9223372036854775804},
    {O::DIV, -3, 3, -1}, {O::MOD, -3, 3, 0}, {O::DIV, -3, -3, 1},
    {O::MOD, -3, -3, 0}, {O::DIV, -3, -9223372036854775807, 0}, {O::MOD, -3, -9223372036854775807, -3},
    {O::DIV, 4611686018427387904, 1, 4611686018427387904}, {O::MOD, 4611686018427387904, 1, 0}, {O::DIV, 4611686018427387904, -1, -4611686018427387904},
    {O::MOD, 4611686018427387904, -1, 0}, {O::DIV, 4611686018427387904, 2, 2305843009213693952}, {O::MOD, 4611686018427387904, 2, 0},
    {O::DIV, 4611686018427387904, -2, -2305843009213693952}, {O::MOD, 4611686018427387904, -2, 0}, {O::DIV, 4611686018427387904, 7, 658812288346769700},
    {O::MOD, 4611686018427387904, 7, 4}, {O::DIV, 4611686018427387904, -7, -658812288346769701}, {O::MOD, 4611686018427387904, -7, -3},
    {O::DIV, 4611686018427387904, kMin, -1}, {O::MOD, 4611686018427387904, kMin, -4611686018427387904}, {O::DIV, 4611686018427387904, kMax, 0},
    {O::MOD, 4611686018427387904, kMax, 4611686018427387904}, {O::DIV, 4611686018427387904, 3, 1537228672809129301}, {O::MOD, 4611686018427387904, 3, 1},
    {O::DIV, 4611686018427387904, -3, -1537228672809129302}, {O::MOD, 4611686018427387904, -3, -2}, {O::DIV, 4611686018427387904, -9223372036854775807, -1},
    {O::MOD, 4611686018427387904, -9223372036854775807, -4611686018427387903}, {O::DIV, -4611686018427387899, 1, -4611686018427387899}, {O::MOD, -4611686018427387899, 1, 0},
    {O::DIV, -4611686018427387899, -1, 4611686018427387899}, {O::MOD, -4611686018427387899, -1, 0}, {O::DIV, -4611686018427387899, 2, -2305843009213693950},
    {O::MOD, -4611686018427387899, 2, 1}, {O::DIV, -4611686018427387899, -2, 2305843009213693949}, {O::MOD, -4611686018427387899, -2, -1},
    {O::DIV, -4611686018427387899, 7, -658812288346769700}, {O::MOD, -4611686018427387899, 7, 1}, {O::DIV, -4611686018427387899, -7, 658812288346769699},
    {O::MOD, -4611686018427387899, -7, -6}, {O::DIV, -4611686018427387899, kMin, 0}, {O::MOD, -4611686018427387899, kMin, -4611686018427387899},
    {O::DIV, -4611686018427387899, kMax, -1}, {O::MOD, -4611686018427387899, kMax, 4611686018427387908}, {O::DIV, -4611686018427387899, 3, -1537228672809129300},
    {O::MOD, -4611686018427387899, 3, 1}, {O::DIV, -4611686018427387899, -3, 1537228672809129299}, {O::MOD, -4611686018427387899, -3, -2},
    {O::DIV, -4611686018427387899, -9223372036854775807, 0}, {O::MOD, -4611686018427387899, -9223372036854775807, -4611686018427387899}, {O::SHL, 0, 0, 0},
    {O::SHR, 0, 0, 0}, {O::SHL, 0, 1, 0}, {O::SHR, 0, 1, 0},
    {O::SHL, 0, 2, 0}, {O::SHR, 0, 2, 0}, {O::SHL, 0, 31, 0},
    {O::SHR, 0, 31, 0}, {O::SHL, 0, 62, 0}, {O::SHR, 0, 62, 0},
    {O::SHL, 0, 63, 0}, {O::SHR, 0, 63, 0}, {O::SHL, 1, 0, 1},
    {O::SHR, 1, 0, 1}, {O::SHL, 1, 1, 2}, {O::SHR, 1, 1, 0},
    {O::SHL, 1, 2, 4}, {O::SHR, 1, 2, 0}, {O::SHL, 1, 31, 2147483648},
    {O::SHR, 1, 31, 0}, {O::SHL, 1, 62, 4611686018427387904}, {O::SHR, 1, 62, 0},
    {O::SHL, 1, 63, kMin}, {O::SHR, 1, 63, 0}, {O::SHL, -1, 0, -1},
    {O::SHR, -1, 0, -1}, {O::SHL, -1, 1, -2}, {O::SHR, -1, 1, -1},
    {O::SHL, -1, 2, -4}, {O::SHR, -1, 2, -1}, {O::SHL, -1, 31, -2147483648},
    {O::SHR, -1, 31, -1}, {O::SHL, -1, 62, -4611686018427387904}, {O::SHR, -1, 62, -1},
    {O::SHL, -1, 63, kMin}, {O::SHR, -1, 63, -1}, {O::SHL, 7, 0, 7},
    {O::SHR, 7, 0, 7}, {O::SHL, 7, 1, 14}, {O::SHR, 7, 1, 3},
    {O::SHL, 7, 2, 28}, {O::SHR, 7, 2, 1}, {O::SHL, 7, 31, 15032385536},
    {O::SHR, 7, 31, 0}, {O::SHL, 7, 62, -4611686018427387904}, {O::SHR, 7, 62, 0},
    {O::SHL, 7, 63, kMin}, {O::SHR, 7, 63, 0}, {O::SHL, -7, 0, -7},
    {O::SHR, -7, 0, -7}, {O::SHL, -7, 1, -14}, {O::SHR, -7, 1, -4},
    {O::SHL, -7, 2, -28}, {O::SHR, -7, 2, -2}, {O::SHL, -7, 31, -15032385536},
    {O::SHR, -7, 31, -1}, {O::SHL, -7, 62, 4611686018427387904}, {O::SHR, -7, 62, -1},
    {O::SHL, -7, 63, kMin}, {O::SHR, -7, 63, -1}, {O::SHL, 2, 0, 2},
    {O::SHR, 2, 0, 2}, {O::SHL, 2, 1, 4}, {O::SHR, 2, 1, 1},
    {O::SHL, 2, 2, 8}, {O::SHR, 2, 2, 0}, {O::SHL, 2, 31, 4294967296},
    {O::SHR, 2, 31, 0}, {O::SHL, 2, 62, kMin}, {O::SHR, 2, 62, 0},
    {O::SHL, 2, 63, 0}, {O::SHR, 2, 63, 0}, {O::SHL, -2, 0, -2},
    {O::SHR, -2, 0, -2}, {O::SHL, -2, 1, -4}, {O::SHR, -2, 1, -1},
    {O::SHL, -2, 2, -8}, {O::SHR, -2, 2, -1}, {O::SHL, -2, 31, -4294967296},
    {O::SHR, -2, 31, -1}, {O::SHL, -2, 62, kMin}, {O::SHR, -2, 62, -1},
    {O::SHL, -2, 63, 0}, {O::SHR, -2, 63, -1}, {O::SHL, kMin, 0, kMin},
    {O::SHR, kMin, 0, kMin}, {O::SHL, kMin, 1, 0}, {O::SHR, kMin, 1, -4611686018427387904},
    {O::SHL, kMin, 2, 0}, {O::SHR, kMin, 2, -2305843009213693952}, {O::SHL, kMin, 31, 0},
    {O::SHR, kMin, 31, -4294967296}, {O::SHL, kMin, 62, 0}, {O::SHR, kMin, 62, -2},
    {O::SHL, kMin, 63, 0}, {O::SHR, kMin, 63, -1}, {O::SHL, kMax, 0, kMax},
    {O::SHR, kMax, 0, kMax}, {O::SHL, kMax, 1, -2}, {O::SHR, kMax, 1, 4611686018427387903},
    {O::SHL, kMax, 2, -4}, {O::SHR, kMax, 2, 2305843009213693951}, {O::SHL, kMax, 31, -2147483648},
    {O::SHR, kMax, 31, 4294967295}, {O::SHL, kMax, 62, -4611686018427387904}, {O::SHR, kMax, 62, 1},
    {O::SHL, kMax, 63, kMin}, {O::SHR, kMax, 63, 0}, {O::SHL, -9223372036854775807, 0, -9223372036854775807},
    {O::SHR, -9223372036854775807, 0, -9223372036854775807}, {O::SHL, -9223372036854775807, 1, 2}, {O::SHR, -9223372036854775807, 1, -4611686018427387904},
    {O::SHL, -9223372036854775807, 2, 4}, {O::SHR, -9223372036854775807, 2, -2305843009213693952}, {O::SHL, -9223372036854775807, 31, 2147483648},
    {O::SHR, -9223372036854775807, 31, -4294967296}, {O::SHL, -9223372036854775807, 62, 4611686018427387904}, {O::SHR, -9223372036854775807, 62, -2},
    {O::SHL, -9223372036854775807, 63, kMin}, {O::SHR, -9223372036854775807, 63, -1}, {O::SHL, 3, 0, 3},
    {O::SHR, 3, 0, 3}, {O::SHL, 3, 1, 6}, {O::SHR, 3, 1, 1},
    {O::SHL, 3, 2, 12}, {O::SHR, 3, 2, 0}, {O::SHL, 3, 31, 6442450944},
    {O::SHR, 3, 31, 0}, {O::SHL, 3, 62, -4611686018427387904}, {O::SHR, 3, 62, 0},
    {O::SHL, 3, 63, kMin}, {O::SHR, 3, 63, 0}, {O::SHL, -3, 0, -3},
    {O::SHR, -3, 0, -3}, {O::SHL, -3, 1, -6}, {O::SHR, -3, 1, -2},
    {O::SHL, -3, 2, -12}, {O::SHR, -3, 2, -1}, {O::SHL, -3, 31, -6442450944},
    {O::SHR, -3, 31, -1}, {O::SHL, -3, 62, 4611686018427387904}, {O::SHR, -3, 62, -1},
    {O::SHL, -3, 63, kMin}, {O::SHR, -3, 63, -1}, {O::SHL, 4611686018427387904, 0, 4611686018427387904},
    {O::SHR, 4611686018427387904, 0, 4611686018427387904}, {O::SHL, 4611686018427387904, 1, kMin}, {O::SHR, 4611686018427387904, 1, 2305843009213693952},
    {O::SHL, 4611686018427387904, 2, 0}, {O::SHR, 4611686018427387904, 2, 1152921504606846976}, {O::SHL, 4611686018427387904, 31, 0},
    {O::SHR, 4611686018427387904, 31, 2147483648}, {O::SHL, 4611686018427387904, 62, 0}, {O::SHR, 4611686018427387904, 62, 1},
    {O::SHL, 4611686018427387904, 63, 0}, {O::SHR, 4611686018427387904, 63, 0}, {O::SHL, -4611686018427387899, 0, -4611686018427387899},
    {O::SHR, -4611686018427387899, 0, -4611686018427387899}, {O::SHL, -4611686018427387899, 1, -9223372036854775798}, {O::SHR, -4611686018427387899, 1, -2305843009213693950},
    {O::SHL, -4611686018427387899, 2, 20}, {O::SHR, -4611686018427387899, 2, -1152921504606846975}, {O::SHL, -4611686018427387899, 31, 10737418240},
    {O::SHR, -4611686018427387899, 31, -2147483648}, {O::SHL, -4611686018427387899, 62, 4611686018427387904}, {O::SHR, -4611686018427387899, 62, -1},
    {O::SHL, -4611686018427387899, 63, kMin}, {O::SHR, -4611686018427387899, 63, -1},
};

}  // namespace

// Division rounds toward minus infinity and the remainder takes the sign of the divisor, unlike
// the C++ operators. For 1 and -7 the quotient is -1, so the remainder is 1 - (-7 * -1) = -6. Left
// shifts drop the high bits: 7 << 62 keeps only bits 62 and 63 and reads as -4611686018427387904.
// Right shifts copy the sign, so -7 >> 1 is -4.
TEST(VmScalar, DivModShiftsAgreeWithPython) {
    for (const ArithCase& c : kPythonTable) expect_binary(c);
}

// Hand-written rows for the operations the generated table does not cover, plus a few division and
// shift rows that are easy to read.
TEST(VmScalar, BinaryOperations) {
    // AND, OR and XOR treat any nonzero operand as true and give 0 or 1, while BAND, BOR and BXOR
    // work on bits. So 2 XOR 3 is 0 because both are true, whereas 12 BXOR 10 is 6. Products wrap
    // as well: 2^32 * 2^32 is 2^64, whose low 64 bits are 0.
    const ArithCase cases[] = {
        {O::ADD, kMax, 1, kMin},     {O::ADD, -3, 5, 2},        {O::SUB, 3, 5, -2},          {O::SUB, kMin, 1, kMax},
        {O::MUL, 1LL << 32, 1LL << 32, 0}, {O::MUL, -3, 4, -12}, {O::MUL, kMin, -1, kMin},
        {O::DIV, 7, 2, 3},           {O::DIV, -7, 2, -4},       {O::DIV, 7, -2, -4},         {O::DIV, -7, -2, 3},
        {O::MOD, 7, 2, 1},           {O::MOD, -7, 2, 1},        {O::MOD, 7, -2, -1},         {O::MOD, -7, -2, -1},
        {O::DIV, kMin, -1, kMin},    {O::MOD, kMin, -1, 0},
        {O::MIN, 3, -4, -4},         {O::MAX, 3, -4, 3},        {O::MIN, kMin, kMax, kMin},
        {O::EQ, 4, 4, 1},            {O::EQ, 4, 5, 0},          {O::LT, -1, 0, 1},           {O::LT, 0, -1, 0},
        {O::GT, 1, 0, 1},            {O::GT, 0, 0, 0},          {O::LTE, 0, 0, 1},           {O::LTE, 1, 0, 0},
        {O::GTE, 0, 0, 1},           {O::GTE, -1, 0, 0},
        {O::AND, 2, 3, 1},           {O::AND, 2, 0, 0},         {O::OR, 0, -5, 1},           {O::OR, 0, 0, 0},
        {O::XOR, 2, 3, 0},           {O::XOR, 0, 3, 1},         {O::XOR, 0, 0, 0},
        {O::BAND, 12, 10, 8},        {O::BOR, 12, 10, 14},      {O::BXOR, 12, 10, 6},        {O::BAND, -1, kMin, kMin},
        {O::SHL, 1, 63, kMin},       {O::SHR, -8, 1, -4},       {O::SHR, -1, 63, -1},        {O::SHL, 3, 0, 3},
    };
    // The same helper as for the generated table, so both sets of rows share one operand order and
    // one check.
    for (const ArithCase& c : cases) expect_binary(c);
}

// Covers the operations that replace one operand with one result. Overflow wraps here as well: INC
// of kMax gives kMin and SQR of 2^32 gives 0.
TEST(VmScalar, UnaryOperations) {
    // ArithCase does not fit here because its helper pushes two operands, and the spare one would
    // stay on the stack and fail the comparison.
    struct Case {
        O op;
        // BITLEN counts the bits up to the highest set one, so 255 gives 8 and 256 gives 9. Zero
        // and negative inputs give 0 instead of the width of their two's complement form. NOT is
        // logical (5 becomes 0), while BNOT flips the bits (5 becomes -6).
        std::int64_t a, want;
    } const cases[] = {
        {O::SQR, -3, 9},     {O::SQR, 1LL << 32, 0},  {O::ABS, -5, 5},       {O::ABS, kMin, kMin}, {O::ABS, 7, 7},
        {O::NEG, 5, -5},     {O::NEG, kMin, kMin},    {O::INC, kMax, kMin},  {O::DEC, kMin, kMax},
        {O::BITLEN, 0, 0},   {O::BITLEN, 1, 1},       {O::BITLEN, 255, 8},   {O::BITLEN, 256, 9},
        {O::BITLEN, kMax, 63}, {O::BITLEN, -5, 0},    {O::BITLEN, kMin, 0},
        {O::NOT, 5, 0},      {O::NOT, 0, 1},          {O::BNOT, 5, -6},      {O::BNOT, kMin, kMax},
    };
    for (const Case& c : cases) {
        Machine m;
        // A single push comes before the operation, so one that tried to pop two values would
        // report an underflow instead of the expected empty string.
        EXPECT_EQ(run_on(m, Code().push(c.a).op(c.op)), "");
        EXPECT_EQ(stack_of(m), I64s{c.want}) << rida::mnemonic(c.op) << " " << c.a;
    }
}

// In these rows the low digit of the opcode gives the number of immediate bytes: 0x11 is followed
// by one, 0x15 by five and 0x18 by eight. The bytes are big-endian and the first one carries the
// sign, so FF 7F is -129, while 01 00 is 256.
TEST(VmScalar, PushImmediates) {
    struct Case {
        // Raw bytes rather than builder calls. The builder's push takes 9 bytes even for small
        // numbers, as the error positions in the other tests show, so it would not reach the
        // shorter forms.
        std::vector<std::uint8_t> code;
        // The value after sign extension to 64 bits. The three bytes 80 00 00 become -8388608, not
        // 8388608.
        std::int64_t want;
    } const cases[] = {
        {{0x11, 0xFF}, -1},
        {{0x12, 0x01, 0x00}, 256},
        {{0x12, 0xFF, 0x7F}, -129},
        {{0x13, 0x80, 0x00, 0x00}, -8388608},
        {{0x18, 0x80, 0, 0, 0, 0, 0, 0, 0}, kMin},
        {{0x18, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kMax},
        {{0x15, 0x01, 0x02, 0x03, 0x04, 0x05}, 0x0102030405},
    };
    for (const Case& c : cases) {
        Machine m;
        Code code;
        // Replaces the builder's byte buffer outright, so the machine runs exactly the bytes of
        // the row.
        code.bytes = c.code;
        EXPECT_EQ(run_on(m, code), "");
        EXPECT_EQ(stack_of(m), I64s{c.want});
    }
}

// Pins down how much of the stack is gone when an instruction fails. DIV and the shifts have
// already popped what they could when they report the error, while SWAP with a single value leaves
// that value in place.
TEST(VmScalar, FailuresLeaveWhatWasNotPopped) {
    struct Case {
        // The program is built when the table is, and run once on an empty machine.
        Code code;
        // An empty string marks a row that must succeed. These rows sit beside the failing ones to
        // show the boundary, such as SWAP with two values against SWAP with one.
        const char* error;
        // What must remain, bottom first. For the pushes 9, 7, 0 followed by DIV, the 7 and the 0
        // are consumed and only 9 is left.
        I64s stack;
    };
    // pos is the byte offset of the failing instruction. A push takes 9 bytes, so after three
    // pushes DIV sits at 27, and after two pushes SHL sits at 18. Shift amounts must lie in 0 to
    // 63, which is why 64 and -1 are both refused.
    const Case cases[] = {
        {Code().pushes({9, 7, 0}).op(O::DIV), "DivisionByZero { pos: 27 }", {9}},
        {Code().pushes({7, 0}).op(O::MOD), "DivisionByZero { pos: 18 }", {}},
        {Code().pushes({1, 64}).op(O::SHL), "InvalidShift { pos: 18, amount: 64 }", {}},
        {Code().pushes({1, -1}).op(O::SHR), "InvalidShift { pos: 18, amount: -1 }", {}},
        {Code().pushes({kMin}).op(O::SHL), "StackUnderflow { pos: 9 }", {}},
        {Code().pushes({5}).op(O::SWAP), "StackUnderflow { pos: 9 }", {5}},
        {Code().pushes({5, 6}).op(O::SWAP), "", {6, 5}},
        {Code().pushes({5}).op(O::POP), "", {}},
        {Code().op(O::POP), "StackUnderflow { pos: 0 }", {}},
        {Code().op(O::COPY), "StackUnderflow { pos: 0 }", {}},
        {Code().pushes({5}).op(O::COPY), "", {5, 5}},
        {Code().pushes({1, 2, 3}).op(O::SCLR).op(O::SCLR), "", {}},
        {Code().op(O::NOP).op(O::NEG), "StackUnderflow { pos: 1 }", {}},
        {Code().op(O::STOW), "StackUnderflow { pos: 0 }", {}},
    };
    for (const Case& c : cases) {
        Machine m;
        EXPECT_EQ(run_on(m, c.code), c.error);
        // Checked for failing and succeeding rows alike, since the state after an error is part of
        // what callers can see.
        EXPECT_EQ(stack_of(m), c.stack) << c.error;
    }
}

// COPY, LOAD and VECLEN each add a value without removing one, so each has to notice a full stack
// by itself.
TEST(VmScalar, FullStack) {
    // The register numbers match the values stored below: LOAD needs an integer in register 0 and
    // VECLEN a vector in register 1. With either missing, a register error could be reported in
    // place of the overflow.
    for (const Code& c : {Code().op(O::COPY), Code().r(O::LOAD, 0), Code().r(O::VECLEN, 1)}) {
        Machine m;
        m.store(0, std::int64_t{1});
        m.store(1, VecInt{});
        // Setting the stack pointer directly fills the stack without running any pushes. It also
        // relies on run_on keeping the machine's stack as it finds it.
        m.sp = kStackCapacity;
        EXPECT_EQ(run_on(m, c), "StackOverflow { pos: 0 }");
        // The refused push must not move the stack pointer past the end.
        EXPECT_EQ(m.stack_size(), kStackCapacity);
    }
}

// The runs share one machine, so registers carry over from one program to the next and the order
// of the steps matters.
TEST(VmRegisters, LoadStowDrop) {
    Machine m;
    EXPECT_EQ(run_on(m, Code().r(O::LOAD, 4)), "UnsetRegister { pos: 0, reg: 4 }");
    // A model in the register lets the next run tell a register of the wrong type from an unset
    // one. The two cases report different errors, and the type error carries no position.
    m.store(4, KrmxModel(Domain::binary(), 2));
    EXPECT_EQ(run_on(m, Code().op(O::NOP).r(O::LOAD, 4)), "RegisterType { reg: 4, expected: \"int\", got: \"model\" }");
    // STOW replaces whatever the register held, here a model, without checking its type. LOAD
    // copies the value, which is why loading twice gives it twice.
    EXPECT_EQ(run_on(m, Code().push(-9).r(O::STOW, 4).r(O::LOAD, 4).r(O::LOAD, 4)), "");
    EXPECT_EQ(stack_of(m), (I64s{-9, -9}));
    // Dropping a register that is already unset is allowed, so the failure comes from the LOAD.
    // Register instructions take two bytes, which puts the third one at offset 4.
    EXPECT_EQ(run_on(m, Code().r(O::DROP, 4).r(O::DROP, 4).r(O::LOAD, 4)), "UnsetRegister { pos: 4, reg: 4 }");
    // The model's charge must have been given back when STOW replaced it. A charge that outlived
    // its value would slowly eat into the memory limit.
    EXPECT_EQ(m.memory_used, 0u);
}

// INPUT takes the calldata index from the stack and the target register from the instruction, so
// the index is checked at run time against the calldata length.
TEST(VmRegisters, InputCopiesCalldata) {
    Machine m;
    // A new machine has no calldata, so even index 0 is out of range.
    EXPECT_EQ(run_on(m, Code().push(0).r(O::INPUT, 0)), "CallDataIndex { index: 0, len: 0 }");
    KrmxModel model(Domain::spin(), 3);
    // A nonzero coefficient makes the later comparison of the copied model meaningful, as an empty
    // model would match even if the terms were lost.
    model.set_quad(0, 2, 5);
    // One entry of each of four kinds, including an unset one, to show that INPUT takes any of
    // them without a type check.
    m.set_calldata({RegVal(std::int64_t{5}), RegVal(VecInt{1, 2}), RegVal(Unset{}), RegVal(model)});
    // The index is signed and a negative one is refused as it stands. It does not count from the
    // end and is not reported as a huge unsigned number.
    EXPECT_EQ(run_on(m, Code().push(-1).r(O::INPUT, 0)), "CallDataIndex { index: -1, len: 4 }");
    EXPECT_EQ(run_on(m, Code().push(4).r(O::INPUT, 0)), "CallDataIndex { index: 4, len: 4 }");
    // Register 2 is filled beforehand so that copying the unset entry has something to clear.
    // Otherwise the check for an unset register would pass even if INPUT did nothing.
    m.store(2, std::int64_t{1});
    EXPECT_EQ(run_on(m, Code().push(0).r(O::INPUT, 0).push(1).r(O::INPUT, 1).push(2).r(O::INPUT, 2).push(3).r(O::INPUT, 3)), "");
    EXPECT_EQ(std::get<kInt>(m.regs[0]), 5);
    EXPECT_EQ(std::get<kVecInt>(m.regs[1]), (VecInt{1, 2}));
    EXPECT_EQ(m.regs[2].index(), kUnset);
    EXPECT_EQ(std::get<kModel>(m.regs[3]), model);
    // The register is a copy: changing it leaves the calldata alone.
    EXPECT_EQ(run_on(m, Code().pushes({7}).r(O::VECPUSH, 1)), "");
    EXPECT_EQ(std::get<kVecInt>(m.calldata[1].value()), (VecInt{1, 2}));
}

// OUTPUT mirrors INPUT: the slot index comes from the stack and the source register from the
// instruction.
TEST(VmRegisters, OutputCopiesRegisters) {
    Machine m;
    m.store(0, VecInt{1});
    // Without a call to set_output_slots there are no slots, so any index is out of range, and the
    // valid register 0 does not help.
    EXPECT_EQ(run_on(m, Code().push(3).r(O::OUTPUT, 0)), "OutputIndex { index: 3, len: 0 }");
    // The later runs depend on these slots, so the test stops here if they cannot be set up.
    ASSERT_TRUE(m.set_output_slots(3));
    // The slot check comes before the register check.
    EXPECT_EQ(run_on(m, Code().push(-1).r(O::OUTPUT, 9)), "OutputIndex { index: -1, len: 3 }");
    // Slot 1 exists, so the check moves on to register 9, which was never set. The position is 9
    // because one push comes first.
    EXPECT_EQ(run_on(m, Code().push(1).r(O::OUTPUT, 9)), "UnsetRegister { pos: 9, reg: 9 }");
    // The push into the register comes after OUTPUT. If the slot shared storage with the register,
    // the 2 would show up in the slot as well.
    EXPECT_EQ(run_on(m, Code().push(1).r(O::OUTPUT, 0).push(2).r(O::VECPUSH, 0)), "");
    EXPECT_EQ(std::get<kVecInt>(m.outputs[1].value()), (VecInt{1}));
    EXPECT_EQ(std::get<kVecInt>(m.regs[0]), (VecInt{1, 2}));
    // Writing slot 1 must leave its neighbour unset.
    EXPECT_EQ(m.outputs[0].index(), kUnset);
    // Overwriting a slot drops what it held.
    EXPECT_EQ(run_on(m, Code().push(7).r(O::STOW, 0).push(1).r(O::OUTPUT, 0)), "");
    EXPECT_EQ(std::get<kInt>(m.outputs[1].value()), 7);
}

// ---- vectors -----------------------------------------------------------------------------

TEST(VmVector, BuildAndIndex) {
    // One program runs through the whole life of a vector, and its results pile up on the stack to
    // be compared together at the end.
    Machine m;
    // The register starts out holding a model, so that VEC has to discard a value of another type.
    m.store(0, KrmxModel(Domain::binary(), 4));
    Code c;
    c.r(O::VEC, 0).r(O::VECLEN, 0);                          // replaces the model; length 0
    c.push(10).r(O::VECPUSH, 0).push(20).r(O::VECPUSH, 0);  // [10, 20]
    // VECSET expects the index below the value, so the pushes 1 and -5 write -5 at index 1.
    c.pushes({1, -5}).r(O::VECSET, 0);                       // [10, -5]
    // Index 1 is read before index 0, so a VECGET that ignored its operand would give the wrong
    // order on the stack.
    c.push(1).r(O::VECGET, 0).push(0).r(O::VECGET, 0).r(O::VECLEN, 0);
    // VECX and VECI make empty vectors of two different kinds, and VECLEN accepts both.
    c.r(O::VECX, 1).r(O::VECLEN, 1).r(O::VECI, 2).r(O::VECLEN, 2);
    EXPECT_EQ(run_on(m, c), "");
    // Read bottom first: the length 0 after VEC, then elements 1 and 0, then the length 2, then
    // the two empty lengths.
    EXPECT_EQ(stack_of(m), (I64s{0, -5, 10, 2, 0, 0}));
    EXPECT_EQ(std::get<kVecInt>(m.regs[0]), (VecInt{10, -5}));
    // Both new vectors report length 0, so only the stored type shows that VECX made a vector of
    // models.
    EXPECT_EQ(m.regs[1].index(), kVecKrmx);
}

// Failing vector instructions must leave the vector as it was. The expected stacks also show that
// operands are popped before the register's type or the index is checked, since nothing is left
// after those errors.
TEST(VmVector, Errors) {
    struct Case {
        // Rows that reach VECSET with one operand, or VECPUSH with none, fail with an underflow
        // even though the register itself is fine.
        Code code;
        // The expected type in the message depends on the instruction. VECLEN works on any vector
        // and asks for "vec", while the element operations ask for "vec<int>".
        const char* error;
        I64s stack;
    };
    // r0: [1, 2, 3]; r1: vec<krmx> of one model; r2: int; r3: unset.
    const Case cases[] = {
        {Code().push(-1).r(O::VECGET, 0), "IndexOutOfBounds { pos: 9, index: -1, len: 3 }", {}},
        {Code().push(3).r(O::VECGET, 0), "IndexOutOfBounds { pos: 9, index: 3, len: 3 }", {}},
        {Code().pushes({3, 1}).r(O::VECSET, 0), "IndexOutOfBounds { pos: 18, index: 3, len: 3 }", {}},
        {Code().push(1).r(O::VECSET, 0), "StackUnderflow { pos: 9 }", {}},
        {Code().r(O::VECPUSH, 0), "StackUnderflow { pos: 0 }", {}},
        {Code().push(1).r(O::VECPUSH, 1), "RegisterType { reg: 1, expected: \"vec<int>\", got: \"vec<krmx>\" }", {}},
        {Code().push(1).r(O::VECGET, 1), "RegisterType { reg: 1, expected: \"vec<int>\", got: \"vec<krmx>\" }", {}},
        {Code().pushes({0, 1}).r(O::VECSET, 2), "RegisterType { reg: 2, expected: \"vec<int>\", got: \"int\" }", {}},
        {Code().r(O::VECLEN, 3), "RegisterType { reg: 3, expected: \"vec\", got: \"unset\" }", {}},
        {Code().r(O::VECLEN, 1), "", {1}},
        {Code().pushes({1, 2}).op(O::IDXGRID), "StackUnderflow { pos: 18 }", {}},
    };
    for (const Case& c : cases) {
        Machine m;
        // Three elements make index 3 the first one out of range, which tests the upper bound
        // exactly.
        m.store(0, VecInt{1, 2, 3});
        m.store(1, VecKrmx{KrmxModel()});
        m.store(2, std::int64_t{0});
        EXPECT_EQ(run_on(m, c.code), c.error);
        EXPECT_EQ(stack_of(m), c.stack) << c.error;
        // Register 0 is compared after the rows that use other registers too, so a write to the
        // wrong register would be caught.
        EXPECT_EQ(std::get<kVecInt>(m.regs[0]), (VecInt{1, 2, 3})) << c.error;
    }
}

// SLACK takes a start index and a bound a. It appends consecutive indices to the first register
// and the weights 1, 2, 4 and so on to the second, one pair for each bit of a. For a = 5, which
// needs three bits, start 10 gives the indices 10, 11, 12 and the weights 1, 2, 4.
TEST(VmVector, Slack) {
    struct Case {
        // The number of pairs depends only on the bit length of a, so 4 and 5 give the same lists,
        // 3 gives two pairs and 1 gives one. Zero and negative values give none.
        std::int64_t a;
        VecInt indices, weights;
    } const cases[] = {
        {5, {10, 11, 12}, {1, 2, 4}},
        {4, {10, 11, 12}, {1, 2, 4}},
        {3, {10, 11}, {1, 2}},
        {1, {10}, {1}},
        {0, {}, {}},
        {-7, {}, {}},
    };
    for (const Case& c : cases) {
        Machine m;
        m.store(0, VecInt{});
        m.store(1, VecInt{});
        // The start index goes below a on the stack. Both are consumed even when nothing is
        // appended, as the stack check below confirms.
        EXPECT_EQ(run_on(m, Code().pushes({10, c.a}).r(O::SLACK, 0, 1)), "");
        EXPECT_EQ(std::get<kVecInt>(m.regs[0]), c.indices);
        EXPECT_EQ(std::get<kVecInt>(m.regs[1]), c.weights);
        EXPECT_EQ(m.stack_size(), 0u);
    }
    // This machine is kept for the remaining runs, because they check what earlier runs left in
    // register 0.
    Machine m;
    // The 7 already in the vector shows that SLACK appends rather than replaces.
    m.store(0, VecInt{7});
    m.store(1, std::int64_t{3});
    // Non-positive a: nothing is looked at, not even the registers.
    EXPECT_EQ(run_on(m, Code().pushes({10, 0}).r(O::SLACK, 5, 6)), "");
    // The index register is checked first. Register 1 holds an integer, so the run fails before
    // anything is added to register 0.
    EXPECT_EQ(run_on(m, Code().pushes({10, 5}).r(O::SLACK, 1, 0)), "RegisterType { reg: 1, expected: \"vec<int>\", got: \"int\" }");
    // With the registers the other way round, the index register is fine and the weight register
    // is not. The error text is the same, but this time the indices have been written by then.
    EXPECT_EQ(run_on(m, Code().pushes({10, 5}).r(O::SLACK, 0, 1)), "RegisterType { reg: 1, expected: \"vec<int>\", got: \"int\" }");
    // The 10, 11, 12 come from the failed run just above. They appear only once, so the run before
    // it added nothing.
    EXPECT_EQ(std::get<kVecInt>(m.regs[0]), (VecInt{7, 10, 11, 12}));
    // One register for both: indices, then weights.
    EXPECT_EQ(run_on(m, Code().pushes({kMax, kMax}).r(O::SLACK, 0, 0)), "");
    const VecInt& v = std::get<kVecInt>(m.regs[0]);
    // Four elements were there before. kMax has 63 bits, so 63 indices and 63 weights follow. The
    // size is asserted because the fixed positions read below depend on it.
    ASSERT_EQ(v.size(), 4u + 63u + 63u);
    EXPECT_EQ(v[4], kMax);
    EXPECT_EQ(v[5], kMin);  // s + 1 wraps
    // The weights start right after the 63 indices, at position 67, and the first weight is 1.
    EXPECT_EQ(v[4 + 63], 1);
    // The last of 63 weights is 2^62, the largest power of two that a signed 64-bit integer can
    // hold.
    EXPECT_EQ(v.back(), std::int64_t{1} << 62);
}

// IDXGRID takes a row, a column and a width and gives row * width + column, so 2, 3, 5 gives 13.
// IDXTRIU takes i and j and gives j * (j - 1) / 2 + i, so 1, 4 gives 6 + 1 = 7. Neither checks its
// operands for range. Overflow wraps: kMax * 2 + 1 is -1.
TEST(VmVector, IndexArithmetic) {
    struct Case {
        Code code;
        std::int64_t want;
    } const cases[] = {
        {Code().pushes({2, 3, 5}).op(O::IDXGRID), 13},
        {Code().pushes({kMax, 1, 2}).op(O::IDXGRID), -1},
        {Code().pushes({1, 4}).op(O::IDXTRIU), 7},
        {Code().pushes({0, 1}).op(O::IDXTRIU), 0},
        {Code().pushes({0, 2}).op(O::IDXTRIU), 1},
        {Code().pushes({1, 2}).op(O::IDXTRIU), 2},
        {Code().pushes({0, 3}).op(O::IDXTRIU), 3},
        {Code().pushes({0, -3}).op(O::IDXTRIU), 6},  // (-3 * -4) / 2
        {Code().pushes({0, 0}).op(O::IDXTRIU), 0},
        // (2^32 + 1) * 2^32 wraps to 2^32; halved toward zero.
        {Code().pushes({0, (1LL << 32) + 1}).op(O::IDXTRIU), 1LL << 31},
        // kMin * (kMin - 1) = kMin * kMax wraps to kMin; halving rounds toward zero.
        {Code().pushes({0, kMin}).op(O::IDXTRIU), kMin / 2},
    };
    // All rows must succeed, including those with negative or huge operands, since the arithmetic
    // has no error case here.
    for (const Case& c : cases) {
        Machine m;
        EXPECT_EQ(run_on(m, c.code), "");
        EXPECT_EQ(stack_of(m), I64s{c.want});
    }
}

// Two ways of using up memory bit by bit, a vector that grows and a pile of loop frames, must both
// end in an error rather than in unbounded growth.
TEST(VmVector, GrowthStaysWithinTheMemoryBudget) {
    Machine m;
    m.memory_limit = 1024;
    m.store(0, VecInt{});
    // 200 pushes need 1600 bytes; the budget stops the vector first.
    const Code c = Code().pushes({0, 200}).op(O::RANGE).push(1).r(O::VECPUSH, 0).op(O::NEXT);
    // Two pushes, RANGE and one more push take 9 + 9 + 1 + 9 bytes, so the failing VECPUSH sits at
    // offset 28.
    const std::string err = run_on(m, c);
    // Only the start of the message is compared, because the byte count depends on how far the
    // vector asks to grow in one step. rfind with position 0 acts as a test for a prefix.
    EXPECT_EQ(err.rfind("MemoryLimitExceeded { pos: 28, bytes: ", 0), 0u) << err;
    // The charge that was refused must not have been added to the total.
    EXPECT_LE(m.memory_used, 1024u);
    // Frames count too: an endless chain of RANGEs stops at the budget.
    Machine f;
    f.memory_limit = 1000;
    // The loop has no end of its own, so the step limit must not stop it before memory runs out.
    f.set_step_limit(0);
    // Jumping back to the start without NEXT leaves the frame open, so each lap adds another.
    // RANGE takes its two operands off again, which keeps the value stack from filling up first.
    const std::string ferr = run_on(f, Code().op(O::TARGET).pushes({0, 1}).op(O::RANGE).jump(O::JUMP1, 0));
    // The 14th frame is the first that does not fit. That holds for frames of 72 to 76 bytes: at
    // 72, thirteen take 936 and fourteen take 1008. If LoopFrame changes size, the 14 has to be
    // worked out again.
    EXPECT_EQ(ferr, "MemoryLimitExceeded { pos: 19, bytes: " + std::to_string(14 * sizeof(LoopFrame)) + ", limit: 1000 }");
}

// Each copying instruction must compare the total it would reach with the limit before it
// allocates. The error therefore names the size after the copy, although the copy never happened.
TEST(VmMemory, CopiesAreChargedBeforeTheyAreMade) {
    // 400 elements of 8 bytes are 3200 bytes, large enough that the small fixed costs cannot
    // decide the outcome.
    const std::uint64_t vec = 400 * sizeof(std::int64_t);
    struct Case {
        Code code;
        std::uint64_t bytes;  // what the machine would hold after the copy
    } const cases[] = {
        // INPUT copies the 400-element calldata vector next to register 0's own.
        {Code().push(0).r(O::INPUT, 1), vec + sizeof(Slot) + vec},
        // OUTPUT copies register 0 into the slot, in a box of its own.
        {Code().push(0).r(O::OUTPUT, 0), vec + sizeof(Slot) + sizeof(RegVal) + vec},
        // ITER copies the whole slice into its frame.
        {Code().pushes({0, 400}).r(O::ITER, 0), vec + sizeof(Slot) + sizeof(LoopFrame) + vec},
    };
    for (const Case& c : cases) {
        Machine m;
        // Room for two vectors and nothing more. Register 0 alone fits, but a second vector plus
        // the fixed costs goes just over 6400 bytes.
        m.memory_limit = 2 * vec;
        // The calldata vector has the same length as register 0 but other contents. The expected
        // totals count only two vectors, so its elements are not charged to the machine.
        m.set_calldata({RegVal(VecInt(400, 1))});
        ASSERT_TRUE(m.set_output_slots(1));
        m.store(0, VecInt(400, 2));
        // Taken after the setup, so it already contains register 0 and the fixed costs.
        const std::uint64_t before = m.memory_used;
        const std::string err = run_on(m, c.code);
        // The copying instruction comes last and is two bytes long, so its offset is the program
        // size minus 2. That gives 9 after one push and 18 after the two that ITER needs.
        const std::size_t pos = c.code.bytes.size() - 2;
        EXPECT_EQ(err, "MemoryLimitExceeded { pos: " + std::to_string(pos) + ", bytes: " + std::to_string(c.bytes) +
                           ", limit: " + std::to_string(2 * vec) + " }");
        // A refused copy must not leave its charge behind, or later copies would fail too early.
        EXPECT_EQ(m.memory_used, before);
        // The three possible targets are checked for each row: the register for INPUT, the slot
        // for OUTPUT and the loop frame for ITER. None may exist after the failure.
        EXPECT_EQ(m.regs[1].index(), kUnset);
        EXPECT_EQ(m.outputs[0].index(), kUnset);
        EXPECT_TRUE(m.loops.empty());
        // With room for four vectors the same program now succeeds on the same machine. This shows
        // that the limit was the only obstacle and that the failed run left the machine usable.
        m.memory_limit = 4 * vec;
        EXPECT_EQ(run_on(m, c.code), "");
    }
}
