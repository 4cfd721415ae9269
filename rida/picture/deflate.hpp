// A small zlib stream writer for the pictures' PNG data: deflate with the fixed Huffman codes,
// and at each position the longest of three matches: a run of the byte before, a repeat of the
// row above, and the latest earlier place with the same next three bytes. Pictures of models
// are mostly runs and repeated rows, which this shrinks many times over in one linear pass;
// anything it would enlarge is stored as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rida::picture {

// `row` is the distance to the same byte of the row above (0: no such matches).
std::string zlib_compress(std::string_view raw, std::size_t row);

}  // namespace rida::picture
