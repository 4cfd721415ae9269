// krelt's inputs: whole files or standard input, read so that every failure is a file error and
// no input is read without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rida/bytecode/container.hpp"
#include "rida/support/expected.hpp"

namespace krelt {

// The largest valid input: a container whose code takes all its 32-bit length field. A source
// that long could only assemble to code that does not fit one; nothing longer is read to the end.
inline constexpr std::uint64_t kMaxInput = rida::kHeaderSize + std::uint64_t{0xFFFFFFFF};

// What a command needs of an input, decided from its first bytes (the header's worth, or all
// of it when shorter).
enum class Need : std::uint8_t {
    All,        // source text: every byte
    Container,  // a container: only as much as its header says it holds (the rest is counted)
};

struct Input {
    std::string data;     // the input, or the part of it a container can use
    std::uint64_t size = 0;  // bytes the input held
};

// Reads FILE, or standard input for "-". `need` gets the first bytes. The error is the message.
rida::Expected<Input, std::string> read_input(const std::string& path, Need (*need)(const std::string& path, std::string_view head));

// The container an input holds, with the errors read_container gives for the whole input.
rida::Expected<rida::Program, rida::ContainerError> container_of(const Input& input);

// Need::Container for every input.
Need always_container(const std::string& path, std::string_view head);
// Need::All for every input.
Need always_source(const std::string& path, std::string_view head);

}  // namespace krelt
