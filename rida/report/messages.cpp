/*
 * Joins fixed wording to an error's own text. debug() supplies the variant with its fields and
 * display() the sentence, so swapping one for the other changes what users read.
 */
#include "rida/report/messages.hpp"

namespace rida::messages {

std::string container_error(const ContainerError& e) { return std::string(kDecodeError) + e.debug(); }

std::string container_error_sentence(const ContainerError& e) { return std::string(kDecodeError) + e.display(); }

std::string listing_error(const ListingWriteError& e) { return std::string(kDisassemblyWriteFailed) + e.display(); }

std::string decode_error_at(std::size_t pc, const DecodeError& e) {
    return "decode failed at pc=" + std::to_string(pc) + ": " + e.debug();
}

std::string verify_error(const VerifyError& e) { return std::string(e.name()) + ": " + e.display(); }

std::string vm_error(const vm::VmError& e) { return e.debug(); }

std::string output_slots_error(std::uint64_t n, const vm::VmError& e) {
    return "cannot reserve " + std::to_string(n) + " output slots: " + e.debug();
}

// The type name is inserted as given. The list of expected types is fixed text, so it must be
// changed along with the types callers accept.
std::string unsupported_calldata(std::string_view type_name) {
    return "unsupported calldata element type: " + std::string(type_name) +
           "; expected int, list[int], KrmxModel, KrmxSample, or None";
}

}  // namespace rida::messages
