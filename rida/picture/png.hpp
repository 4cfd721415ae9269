// A palette PNG of a CellImage: one pixel per cell, 4 bits per pixel for up to 16 colours
// (8 otherwise), so a 512 x 512 picture is at most 128 KiB before compression (deflate.hpp).
#pragma once

#include <span>
#include <string>

#include "rida/picture/cell_image.hpp"

namespace rida::picture {

// The PNG file's bytes. `palette` covers every index the image uses (at most 256 entries); the
// image is at least 1 x 1.
std::string indexed_png(const CellImage& image, std::span<const Rgb> palette);

}  // namespace rida::picture
