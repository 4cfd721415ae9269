/*
 * Turns a domain into its name and a name with optional k into a domain, reporting bad
 * combinations as message text.
 */
#include "rida/model/domain.hpp"

#include "rida/support/quoted.hpp"

namespace rida {

std::string_view Domain::name() const {
    switch (kind_) {
        case Kind::Binary: return "binary";
        case Kind::Spin: return "spin";
        case Kind::Discrete: return "discrete";
    }
    return "binary";
}

Expected<Domain, std::string> parse_domain(std::string_view name, std::optional<std::int64_t> k) {
    if (name == "binary" || name == "spin") {
        // A k is refused rather than ignored, whatever its value.
        if (k) return unexpected("domain=" + quoted(name) + " does not take k");
        return name == "binary" ? Domain::binary() : Domain::spin();
    }
    if (name == "discrete") {
        if (!k) return unexpected(std::string("discrete domain requires k argument"));
        // Domain::discrete does not check its argument, so k of 1, 0 or below must be stopped
        // here.
        if (*k < 2) return unexpected("discrete domain requires k >= 2, got k=" + std::to_string(*k));
        return Domain::discrete(*k);
    }
    return unexpected("unknown domain " + quoted(name) + "; expected \"binary\", \"spin\", or \"discrete\"");
}

}  // namespace rida
