// What packing adds to the ordered window: the compressor each thread keeps,
// and appending a packed entry in steps that progress and cancelling see.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/ordered_window.hpp"
#include "base/progress.hpp"
#include "pack/deflate.hpp"

namespace vl {

template <class Slot, class Tools = Compressor>
using Packer = OrderedWindow<Slot, Tools>;

// Hands a packed entry's `data` to append(piece) in pieces of the cancel
// interval, moving the meter through the file's share [base, base + file_size]
// on the way; false when cancelled between two pieces. Consecutive pieces
// land exactly as the whole would.
template <class Append>
bool append_in_steps(std::span<const std::uint8_t> data, std::uint64_t file_size, std::uint64_t base,
                     const std::string& name, ProgressMeter& meter, OpContext& ctx, Append&& append) {
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - at, OpContext::kCancelCheckBytes));
        append(data.subspan(at, step));
        at += step;
        const auto share = static_cast<unsigned __int128>(file_size) * at / data.size();
        meter.at(base + static_cast<std::uint64_t>(share), name);
        if (at < data.size() && ctx.cancelled()) return false;
    }
    return true;
}

}  // namespace vl
