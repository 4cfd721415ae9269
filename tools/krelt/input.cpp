#include "tools/krelt/input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace krelt {

namespace {

constexpr std::string_view kMagic = "KRBC";

std::uint32_t declared_length(std::string_view head) {
    std::uint32_t n = 0;
    for (std::size_t i = 7; i < 11; ++i) n = n << 8 | static_cast<unsigned char>(head[i]);
    return n;
}

// A header read_container would get past: magic and version right.
bool header_passes(std::string_view head) {
    return head.size() >= rida::kHeaderSize && head.substr(0, 4) == kMagic &&
           static_cast<unsigned char>(head[4]) == rida::kContainerVersion;
}

// How many bytes of an input a container reader can use: beyond the header's length, only the
// count matters (a length mismatch), and a header that fails does so on its own bytes.
std::uint64_t usable(std::string_view head) {
    if (head.size() < rida::kHeaderSize) return std::numeric_limits<std::uint64_t>::max();
    if (!header_passes(head)) return rida::kHeaderSize;
    return rida::kHeaderSize + std::uint64_t{declared_length(head)};
}

}  // namespace

Need always_container(const std::string&, std::string_view) { return Need::Container; }
Need always_source(const std::string&, std::string_view) { return Need::All; }

rida::Expected<Input, std::string> read_input(const std::string& path,
                                              Need (*need)(const std::string& path, std::string_view head)) {
    const bool stdin_input = path == "-";
    const std::string name = stdin_input ? "standard input" : "'" + path + "'";
    const int fd = stdin_input ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return rida::unexpected("cannot read " + name + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        bool owned;
        ~Closer() {
            if (owned) ::close(fd);
        }
    } closer{fd, !stdin_input};

    Input in;
    std::uint64_t keep = std::numeric_limits<std::uint64_t>::max();
    bool decided = false;
    auto decide = [&] {
        decided = true;
        if (need(path, in.data) == Need::Container) keep = usable(in.data);
    };
    std::string chunk(1 << 16, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return rida::unexpected("cannot read " + name + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        const auto n = static_cast<std::uint64_t>(got);
        in.size += n;
        if (in.size > kMaxInput)
            return rida::unexpected(name + " is longer than any valid input (" + std::to_string(kMaxInput) +
                                    " bytes at most)");
        if (in.data.size() < keep) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, keep - in.data.size()));
            in.data.append(chunk.data(), take);
        }
        if (!decided && in.data.size() >= rida::kHeaderSize) decide();
    }
    if (!decided) decide();
    return in;
}

rida::Expected<rida::Program, rida::ContainerError> container_of(const Input& input) {
    if (input.size == input.data.size()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(input.data.data());
        return rida::read_container({p, input.data.size()});
    }
    // Only part was kept: a failing header is all read_container would look at, and otherwise
    // the input is longer than its header says.
    if (!header_passes(input.data)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(input.data.data());
        return rida::read_container({p, input.data.size()});
    }
    return rida::unexpected(rida::ContainerError::length_mismatch(declared_length(input.data), input.size - rida::kHeaderSize));
}

}  // namespace krelt
