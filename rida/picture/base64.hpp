// Base64 (RFC 4648, with padding), for data embedded in an SVG as a data: URL.
#pragma once

#include <string>
#include <string_view>

namespace rida::picture {

void append_base64(std::string& out, std::string_view data);

}  // namespace rida::picture
