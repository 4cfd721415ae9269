// The texts users see for each error, in one place: the Python module and krelt both print
// these, so the two can never drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rida/bytecode/instruction.hpp"
#include "rida/bytecode/container.hpp"
#include "rida/disasm/listing.hpp"
#include "rida/verifier/verify_error.hpp"
#include "rida/vm/vm_error.hpp"

namespace rida::messages {

inline constexpr std::string_view kDecodeError = "decode error: ";
inline constexpr std::string_view kDisassemblyWriteFailed = "disassembly write failed: ";

// "decode error: TruncatedHeader": the variant form, as verify, instruction_count and Vm.run say.
std::string container_error(const ContainerError& e);
// "decode error: KRBC header is truncated": the sentence form, as disassemble says.
std::string container_error_sentence(const ContainerError& e);
// "disassembly write failed: <reason>".
std::string listing_error(const ListingWriteError& e);
// "decode failed at pc=3: UnknownOpcode { byte: 13 }".
std::string decode_error_at(std::size_t pc, const DecodeError& e);
// "StackUnderflow: stack underflow at byte 0x0004": the variant, then the sentence.
std::string verify_error(const VerifyError& e);
// "StackUnderflow { pos: 4 }": the machine error's debug form.
std::string vm_error(const vm::VmError& e);
// "unsupported calldata element type: str; expected int, list[int], ...": a calldata entry of a
// type the machine takes no value from (krelt names a JSON value by its Python type).
std::string unsupported_calldata(std::string_view type_name);
// "cannot reserve 5 output slots: MemoryLimitExceeded { ... }".
std::string output_slots_error(std::uint64_t n, const vm::VmError& e);

}  // namespace rida::messages
