// The variable domain of a model or sample: binary, spin, or discrete with k states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rida/support/expected.hpp"

namespace rida {

class Domain {
public:
    enum class Kind : std::uint8_t { Binary, Spin, Discrete };

    static Domain binary() { return Domain(Kind::Binary, 0); }
    static Domain spin() { return Domain(Kind::Spin, 0); }
    // k >= 2 is the caller's duty; parse_domain checks it for outside input.
    static Domain discrete(std::int64_t k) { return Domain(Kind::Discrete, k); }

    Domain() = default;  // binary
    Kind kind() const { return kind_; }
    // "binary", "spin" or "discrete".
    std::string_view name() const;
    // Present only for discrete.
    std::optional<std::int64_t> k() const {
        return kind_ == Kind::Discrete ? std::optional<std::int64_t>(k_) : std::nullopt;
    }
    friend bool operator==(const Domain&, const Domain&) = default;

private:
    Domain(Kind kind, std::int64_t k) : kind_(kind), k_(k) {}
    Kind kind_ = Kind::Binary;
    std::int64_t k_ = 0;  // 0 unless discrete
};

// Compares `name` byte for byte with the three names; the error is the message text.
Expected<Domain, std::string> parse_domain(std::string_view name, std::optional<std::int64_t> k);

}  // namespace rida
