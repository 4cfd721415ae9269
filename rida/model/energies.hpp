// The energies of many samples of one model at once, each as ENERGY computes it (wrapping
// arithmetic over the raw values, whatever the domain).
#pragma once

#include <cstddef>
#include <cstdint>

#include "rida/model/model.hpp"
#include "rida/model/row_feed.hpp"
#include "rida/support/expected.hpp"

namespace rida {

// Row r of the samples is x[r * row_stride .. + model.size) (int64 elements). Writes count
// energies to out. Fails as energy() does for a sample of model.size values (a term beyond the
// size), whether or not there are any rows.
// Each value of x is read once, so an array that another thread writes meanwhile gives each row
// the energy of one set of values.
Expected<void, SizeMismatch> energies(const KrmxModel& model, const std::int64_t* x, std::size_t count,
                                      std::size_t row_stride, std::int64_t* out);
// The same over rows handed in pieces: the energies of each piece follow the previous ones in
// out. Fails before asking for any piece.
Expected<void, SizeMismatch> energies(const KrmxModel& model, const RowFeed& feed, std::int64_t* out);

}  // namespace rida
