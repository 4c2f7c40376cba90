/*
 * Inflates raw deflate data along two separate paths. For streaming, start() resets the zlib
 * stream and the running CRC, then repeated step() calls move the caller's pointers forward until
 * End. inflateWhole() leaves that state alone: libdeflate unpacks a complete entry in one call,
 * and its length and CRC must match.
 */
#include "download/Inflater.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace vela {

// Where ISA-L is missing: zlib streams, libdeflate inflates whole entries
// (faster than zlib there).
struct Inflater::State {
    State() {
        // Negative window bits select raw deflate, which carries no checksum, so step() computes
        // the CRC itself.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            throw std::bad_alloc();
    }
    ~State() {
        inflateEnd(&stream);
        if (whole)
            libdeflate_free_decompressor(whole);
    }
    z_stream stream{};
    libdeflate_decompressor *whole = nullptr;
    quint32 crc = 0;
    bool withCrc = true;
};

Inflater::Inflater() : d(new State) {}
Inflater::~Inflater() = default;

void Inflater::start(bool withCrc) {
    inflateReset(&d->stream);
    d->crc = 0;
    d->withCrc = withCrc;
}

Inflater::Step Inflater::step(const char **in, size_t *inLength, char **out, size_t *outLength) {
    z_stream &s = d->stream;
    const uInt inGiven = uInt(std::min<size_t>(*inLength, UINT_MAX));
    const uInt outGiven = uInt(std::min<size_t>(*outLength, UINT_MAX));
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(*in));
    s.avail_in = inGiven;
    s.next_out = reinterpret_cast<Bytef *>(*out);
    s.avail_out = outGiven;
    const int result = ::inflate(&s, Z_NO_FLUSH);
    const size_t produced = outGiven - s.avail_out;
    // *out still points at this call's first output byte; the CRC must be taken before the pointer
    // advances.
    if (d->withCrc)
        d->crc = quint32(::crc32(d->crc, reinterpret_cast<const Bytef *>(*out), uInt(produced)));
    *in += inGiven - s.avail_in;
    *inLength -= inGiven - s.avail_in;
    *out += produced;
    *outLength -= produced;
    if (result == Z_STREAM_END)
        return Step::End;
    // Z_BUF_ERROR means no progress was possible, with input used up or output full; the stream
    // can continue with more of either.
    return result == Z_OK || result == Z_BUF_ERROR ? Step::More : Step::Error;
}

quint32 Inflater::crc() const {
    return d->crc;
}

bool Inflater::inflateWhole(const char *in, size_t inLength, char *out, size_t outLength, quint32 crc) {
    if (!d->whole && !(d->whole = libdeflate_alloc_decompressor()))
        throw std::bad_alloc();
    size_t length = 0;
    // Given a length pointer, libdeflate reports success for short output too, hence the
    // comparison with outLength.
    return libdeflate_deflate_decompress(d->whole, in, inLength, out, outLength, &length) ==
               LIBDEFLATE_SUCCESS &&
           length == outLength && libdeflate_crc32(0, out, length) == crc;
}

quint32 Inflater::crc32(quint32 crc, const char *data, size_t length) {
    return libdeflate_crc32(crc, data, length);
}

const char *Inflater::name() {
    return "zlib";
}

} // namespace vela
