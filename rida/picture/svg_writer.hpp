// Writes the elements the pictures are made of into one SVG document.
#pragma once

#include <string>
#include <string_view>

#include "rida/picture/cell_image.hpp"

namespace rida::picture {

class SvgWriter {
public:
    // Opens the document: its size in pixels, a <title> and a white background (pictures stay
    // readable on a notebook's dark theme).
    SvgWriter(double width, double height, std::string_view title);

    // Cells drawn as one pixelated image at `scale` pixels per cell, with a thin frame.
    void cells(double x, double y, const std::string& png, std::uint32_t width, std::uint32_t height, double scale);
    void rect(double x, double y, double w, double h, Rgb fill);
    void line(double x1, double y1, double x2, double y2);
    void text(double x, double y, std::string_view content, std::string_view anchor = "start", int size = 12);
    // <g class="..." attributes> ... </g> around what is written in between.
    void open_group(std::string_view css_class, std::string_view attributes = "");
    void close_group();
    std::string finish();

private:
    std::string out_;
};

std::string svg_number(double v);
std::string hex_colour(Rgb c);

}  // namespace rida::picture
