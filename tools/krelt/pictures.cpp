/*
 * Turns the boxed output slots of a run into SVG files in one directory. write_pictures walks the
 * slots in order, chooses the drawing by the variant index, and hands the drawn text or its error
 * to write_file, which passes an error on or writes the text. The first failure ends the walk, and
 * files written before it stay on disk.
 */
#include "tools/krelt/pictures.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "rida/picture/picture.hpp"

namespace krelt {
namespace {

rida::Expected<rida::Ok, std::string> write_file(const std::filesystem::path& path,
                                                 const rida::Expected<std::string, std::string>& svg) {
    if (!svg) return rida::unexpected(svg.error());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << *svg;
    // Closing flushes what is still buffered, so a late failure such as a full disk shows in the
    // stream state tested next; the destructor would drop it.
    out.close();
    if (!out) return rida::unexpected("cannot write '" + path.string() + "'");
    return rida::Ok{};
}

}  // namespace

rida::Expected<rida::Ok, std::string> write_pictures(const std::string& dir, const std::vector<rida::vm::Slot>& outputs) {
    const std::filesystem::path base(dir);
    std::error_code ec;
    // A directory that already exists leaves ec clear, so repeated runs into one directory work.
    std::filesystem::create_directories(base, ec);
    if (ec) return rida::unexpected("cannot make directory '" + dir + "': " + ec.message());
    for (std::size_t slot = 0; slot < outputs.size(); ++slot) {
        const rida::vm::RegVal* boxed = outputs[slot].boxed();
        if (boxed == nullptr) continue;  // unset or an integer
        const rida::vm::RegVal& value = *boxed;
        // The number is the slot's own, so skipped slots leave gaps: an integer in slot 0 and a
        // model in slot 1 give only output-1.svg.
        const std::string stem = "output-" + std::to_string(slot);
        rida::Expected<rida::Ok, std::string> done = rida::Ok{};
        switch (value.index()) {
            case rida::vm::kModel:
                done = write_file(base / (stem + ".svg"), rida::picture::model_svg(std::get<rida::vm::kModel>(value)));
                break;
            case rida::vm::kSample:
                done = write_file(base / (stem + ".svg"), rida::picture::sample_svg(std::get<rida::vm::kSample>(value)));
                break;
            case rida::vm::kVecKrmx: {
                const auto& models = std::get<rida::vm::kVecKrmx>(value);
                // Testing done stops the loop at the first failure; otherwise the next success
                // would overwrite the error.
                for (std::size_t k = 0; k < models.size() && done; ++k)
                    done = write_file(base / (stem + "-" + std::to_string(k) + ".svg"), rida::picture::model_svg(models[k]));
                break;
            }
            default:
                break;
        }
        if (!done) return done;
    }
    return rida::Ok{};
}

}  // namespace krelt
