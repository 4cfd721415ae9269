/*
 * Turns a code position into its target index, or nothing when no target sits exactly there.
 */
#include "rida/bytecode/cursor.hpp"

#include <algorithm>

namespace rida {

std::optional<std::size_t> LabelMap::find(std::size_t pos) const {
    auto it = std::lower_bound(targets_.begin(), targets_.end(), pos);
    if (it == targets_.end() || *it != pos) return std::nullopt;
    return static_cast<std::size_t>(it - targets_.begin());
}

}  // namespace rida
