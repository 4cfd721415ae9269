// std::map as the reference for the term maps in randomized tests: the same semantics (no zero
// values, wrapping addition) and a check that a term map holds exactly the same terms in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "rida/terms/term_map.hpp"

namespace termtest {

using Reference = std::map<std::uint64_t, std::int64_t>;

inline void reference_add(Reference& ref, std::uint64_t key, std::int64_t delta) {
    auto it = ref.find(key);
    const std::int64_t v = rida::wrapping_add(it == ref.end() ? 0 : it->second, delta);
    if (v == 0) {
        if (it != ref.end()) ref.erase(it);
    } else {
        ref[key] = v;
    }
}

inline void reference_set(Reference& ref, std::uint64_t key, std::int64_t value) {
    if (value == 0) {
        ref.erase(key);
    } else {
        ref[key] = value;
    }
}

template <class Map>
::testing::AssertionResult same_terms(const Map& tree, const Reference& ref) {
    if (tree.size() != ref.size())
        return ::testing::AssertionFailure() << "size " << tree.size() << ", expected " << ref.size();
    auto it = tree.begin();
    for (const auto& [k, v] : ref) {
        if (it.key() != k || it.value() != v)
            return ::testing::AssertionFailure() << "term " << it.key() << " = " << it.value() << ", expected " << k
                                                 << " = " << v;
        ++it;
    }
    if (!(it == tree.end())) return ::testing::AssertionFailure() << "terms beyond the expected ones";
    return ::testing::AssertionSuccess();
}

}  // namespace termtest
