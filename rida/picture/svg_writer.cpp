/*
 * Builds one SVG document as a single growing string. The constructor writes the root element,
 * title and background, the drawing calls append their elements, and finish closes the root and
 * hands the string over. SVG paints in document order, so a later call covers an earlier one.
 * Titles and text content are escaped, but group classes, group attributes and anchors are written
 * as given and must already be valid markup. Nothing tracks nesting, so each open_group needs its
 * close_group before finish.
 */
#include "rida/picture/svg_writer.hpp"

#include <cmath>
#include <cstdio>

#include "rida/picture/base64.hpp"

namespace rida::picture {
namespace {

void append_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
}

}  // namespace

std::string svg_number(double v) {
    // Whole numbers print without decimals, so 14.0 gives "14". The bound of 1e15 keeps the cast
    // within the range of long long.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // The zero-stripping loop stops at the decimal point at the latest, so 2.5 goes from "2.50" to
    // "2.5", and 2.999 goes from "3.00" to "3." and here to "3".
    if (s.back() == '.') s.pop_back();
    return s;
}

// The buffer holds exactly '#', six digits and the terminator, which fits channels of at most 255.
std::string hex_colour(Rgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
    return buf;
}

SvgWriter::SvgWriter(double width, double height, std::string_view title) {
    const std::string w = svg_number(width), h = svg_number(height);
    out_ = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" + w +
           "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
           "\" font-family=\"sans-serif\">\n<title>";
    append_escaped(out_, title);
    out_ += "</title>\n<rect width=\"" + w + "\" height=\"" + h + "\" fill=\"#ffffff\"/>\n";
}

// Sizes are counted in cells and multiplied by the scale: 5 cells at scale 8 span 40 pixels. The
// frame is written after the image so that it is painted on top.
void SvgWriter::cells(double x, double y, const std::string& png, std::uint32_t width, std::uint32_t height,
                      double scale) {
    const std::string sx = svg_number(x), sy = svg_number(y), w = svg_number(width * scale),
                      h = svg_number(height * scale);
    out_ += "<image class=\"cells\" x=\"" + sx + "\" y=\"" + sy + "\" width=\"" + w + "\" height=\"" + h +
            "\" data-cells=\"" + std::to_string(width) + " " + std::to_string(height) +
            "\" preserveAspectRatio=\"none\" image-rendering=\"pixelated\" style=\"image-rendering:pixelated\""
            " xlink:href=\"data:image/png;base64,";
    append_base64(out_, png);
    out_ += "\"/>\n<rect class=\"frame\" x=\"" + sx + "\" y=\"" + sy + "\" width=\"" + w + "\" height=\"" + h +
            "\" fill=\"none\" stroke=\"#999999\" stroke-width=\"0.5\"/>\n";
}

void SvgWriter::rect(double x, double y, double w, double h, Rgb fill) {
    out_ += "<rect x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" width=\"" + svg_number(w) +
            "\" height=\"" + svg_number(h) + "\" fill=\"" + hex_colour(fill) + "\"/>\n";
}

// Carries no stroke of its own, and SVG's default stroke is none, so a line shows only inside a
// group that sets one, as sample_svg does.
void SvgWriter::line(double x1, double y1, double x2, double y2) {
    out_ += "<line x1=\"" + svg_number(x1) + "\" y1=\"" + svg_number(y1) + "\" x2=\"" + svg_number(x2) +
            "\" y2=\"" + svg_number(y2) + "\"/>\n";
}

void SvgWriter::text(double x, double y, std::string_view content, std::string_view anchor, int size) {
    out_ += "<text x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" font-size=\"" + std::to_string(size) + "\"";
    // "start" is SVG's default anchor, so the attribute is left out for it.
    if (anchor != "start") {
        out_ += " text-anchor=\"";
        out_ += anchor;
        out_ += "\"";
    }
    out_ += ">";
    append_escaped(out_, content);
    out_ += "</text>\n";
}

void SvgWriter::open_group(std::string_view css_class, std::string_view attributes) {
    out_ += "<g class=\"";
    out_ += css_class;
    out_ += "\"";
    if (!attributes.empty()) {
        out_ += " ";
        out_ += attributes;
    }
    out_ += ">\n";
}

void SvgWriter::close_group() { out_ += "</g>\n"; }

// Moves the buffer out, so this must be the last call on the writer.
std::string SvgWriter::finish() {
    out_ += "</svg>\n";
    return std::move(out_);
}

}  // namespace rida::picture
