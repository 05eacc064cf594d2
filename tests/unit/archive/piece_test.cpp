// The pieces of a streamed file: handing zlib a piece in slices (so that a
// cancel is seen inside one) must give the bytes one call gives, and a cancel
// ends a piece early.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <random>

#include "pack/deflate.hpp"

namespace {

// Text with runs of noise: matches that cross the 1 MiB slice boundaries.
vl::Bytes sample(std::size_t n) {
    std::mt19937 rng(7);
    static const char* words[] = {"piece ", "slice ", "压缩 ", "window\n", "0xBEEF "};
    vl::Bytes b;
    while (b.size() < n) {
        if (rng() % 8 == 0) {
            for (int i = 0; i < 3000; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
        } else {
            for (const char* w = words[rng() % 5]; *w; ++w) b.push_back(static_cast<std::uint8_t>(*w));
        }
    }
    b.resize(n);
    return b;
}

// The whole piece in one deflate call, as the pieces were always made.
vl::Bytes one_call(int level, std::span<const std::uint8_t> before, std::span<const std::uint8_t> in, bool last) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    if (!before.empty()) {
        EXPECT_EQ(deflateSetDictionary(&z, before.data(), static_cast<uInt>(before.size())), Z_OK);
    }
    vl::Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

TEST(PieceDeflater, SlicesGiveTheBytesOfOneCall) {
    const vl::Bytes data = sample(3 * (1 << 20) + 12345);
    const auto before = std::span(data).first(40000);
    const auto in = std::span(data).subspan(40000);
    for (int level : {1, 6, 9}) {
        for (bool last : {false, true}) {
            SCOPED_TRACE(testing::Message() << "level " << level << (last ? " last" : " middle"));
            vl::PieceDeflater d(level);
            vl::Bytes out;
            ASSERT_TRUE(d.piece(before, in, last, out, vl::OpContext()));
            EXPECT_TRUE(out == one_call(level, before.last(32 * 1024), in, last));
        }
    }
}

TEST(PieceDeflater, CancelEndsAPieceEarly) {
    const vl::Bytes data = sample(4 << 20);
    std::atomic<bool> cancel{true};
    vl::PieceDeflater d(6);
    vl::Bytes out;
    auto r = d.piece({}, data, false, out, vl::OpContext(nullptr, &cancel));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "操作已取消");
    // The same deflater still makes whole pieces afterwards.
    cancel = false;
    out.clear();
    ASSERT_TRUE(d.piece({}, data, true, out, vl::OpContext(nullptr, &cancel)));
    EXPECT_TRUE(out == one_call(6, {}, data, true));
}

}  // namespace
