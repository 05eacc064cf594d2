/*
 * Turns an open descriptor into a sequence of emitted pieces, plus the size and CRC-32 of the
 * bytes read. stream_file picks one of two loops, and both stop at the first read that falls short
 * of a full piece. Checksum and size cover the file's own bytes, never the compressed output, and
 * are updated just before the matching emit call. A failure or cancellation returns no totals,
 * though earlier pieces have already been emitted.
 */
#include "pack/stream.hpp"

#include <cstring>
#include <new>

#include "base/io/read.hpp"
#include "base/messages.hpp"
#include "base/worker_thread.hpp"
#include "pack/deflate.hpp"

namespace vl {
namespace {

constexpr std::size_t kWindow = 32 * 1024;  // what DEFLATE may look back at

Result<StreamedFile> store(int fd, const OpContext& ctx,
                           const std::function<Result<void>(std::span<std::uint8_t>, std::uint64_t)>& emit) {
    StreamedFile r;
    Bytes piece(kStreamChunk);
    for (;;) {
        if (ctx.cancelled()) return cancelled_failure();
        auto got = read_full(fd, piece, -1);
        if (!got) return fail(std::move(got).error());
        const std::span<std::uint8_t> in = std::span(piece).first(*got);
        // Must come before emit, which may change the same buffer in place.
        r.crc = crc32_update(r.crc, in);
        r.size += in.size();
        if (auto e = emit(in, r.size); !e) return fail(std::move(e).error());
        // A file of exactly two chunks takes a third round that reads 0 bytes, so emit also sees
        // an empty piece.
        if (*got < piece.size()) return r;
    }
}

Result<StreamedFile> compress(int fd, int level, const OpContext& ctx,
                              const std::function<Result<void>(std::span<std::uint8_t>, std::uint64_t)>& emit) {
    StreamedFile r;
    // [the last kWindow bytes of the previous round][piece 0][piece 1]
    Bytes buf(kWindow + 2 * kStreamChunk);
    std::uint8_t* const pieces = buf.data() + kWindow;
    std::size_t carried = 0;  // bytes in front of piece 0 that belong to the file
    PieceDeflater deflater[2] = {PieceDeflater(level), PieceDeflater(level)};
    Bytes out[2];
    std::span<std::uint8_t> in[2];
    std::span<const std::uint8_t> before[2];
    bool last[2] = {false, false};
    Result<void> done[2];
    const auto run = [&](int k) {
        out[k].clear();
        done[k] = deflater[k].piece(before[k], in[k], last[k], out[k], ctx);
    };
    // Piece 1 of every round. Declared after all it uses: leaving early
    // waits for a piece still being compressed before any of that goes.
    WorkerThread helper;
    for (;;) {
        if (ctx.cancelled()) return cancelled_failure();
        last[0] = last[1] = false;
        int count = 0;
        for (; count < 2; ++count) {
            auto got = read_full(fd, std::span(pieces + count * kStreamChunk, kStreamChunk), -1);
            if (!got) return fail(std::move(got).error());
            in[count] = std::span(pieces + count * kStreamChunk, *got);
            // Only a short read marks the end. With exactly two chunks, round one marks neither
            // piece last; round two reads 0 bytes and compresses an empty piece 0 as the last.
            last[count] = *got < kStreamChunk;
            if (last[count]) {
                ++count;
                break;
            }
        }
        // Piece 1 follows piece 0, which is whole when there is a piece 1.
        before[0] = std::span(pieces - carried, carried);
        before[1] = in[0];
        // Both pieces may run at once because each touches only its own deflater, output and
        // result; in[0] is shared but only read, as piece 1's look-back.
        if (count == 2) helper.run([&run] { run(1); });
        run(0);
        if (count == 2) helper.wait();
        // Checked before the results, so a cancelled piece is reported as cancelled and not as a
        // compression failure.
        if (ctx.cancelled()) return cancelled_failure();
        for (int k = 0; k < count; ++k) {
            if (!done[k]) return fail(prefixed(msg::kCompressFailed, done[k].error()));
            r.crc = crc32_update(r.crc, in[k]);
            r.size += in[k].size();
            if (auto e = emit(out[k], r.size); !e) return fail(std::move(e).error());
        }
        if (last[count - 1]) return r;
        // Both pieces are full here, so this is the end of piece 1. It must be saved before the
        // next read overwrites it.
        std::memcpy(buf.data(), pieces + 2 * kStreamChunk - kWindow, kWindow);
        carried = kWindow;
    }
}

}  // namespace

Result<StreamedFile> stream_file(int fd, std::optional<int> level, const OpContext& ctx,
                                 const std::function<Result<void>(std::span<std::uint8_t>, std::uint64_t)>& emit) {
    try {
        // Tests presence, not value: level 0 still goes through compress.
        return level ? compress(fd, *level, ctx, emit) : store(fd, ctx, emit);
    } catch (const std::bad_alloc&) {
        return fail(FailureKind::out_of_memory, std::string(msg::kCompressFailed) + "out of memory");
    }
}

}  // namespace vl
