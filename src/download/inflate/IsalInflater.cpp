#include "download/Inflater.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdint>

namespace vela {

// ISA-L inflates about three times as fast as zlib here, and its CRC runs fused
// with the inflating.
struct Inflater::State {
    inflate_state stream;
};

Inflater::Inflater() : d(new State) {}
Inflater::~Inflater() = default;

void Inflater::start(bool withCrc) {
    isal_inflate_init(&d->stream);
    // Raw deflate; with the CRC-32 of the output kept in stream.crc.
    d->stream.crc_flag = withCrc ? ISAL_GZIP_NO_HDR : ISAL_DEFLATE;
}

Inflater::Step Inflater::step(const char **in, size_t *inLength, char **out, size_t *outLength) {
    inflate_state &s = d->stream;
    // The lengths are 32-bit; larger ones go in over several calls.
    const uint32_t inGiven = uint32_t(std::min<size_t>(*inLength, UINT32_MAX));
    const uint32_t outGiven = uint32_t(std::min<size_t>(*outLength, UINT32_MAX));
    s.next_in = reinterpret_cast<uint8_t *>(const_cast<char *>(*in));
    s.avail_in = inGiven;
    s.next_out = reinterpret_cast<uint8_t *>(*out);
    s.avail_out = outGiven;
    const int result = isal_inflate(&s);
    *in += inGiven - s.avail_in;
    *inLength -= inGiven - s.avail_in;
    *out += outGiven - s.avail_out;
    *outLength -= outGiven - s.avail_out;
    if (result != ISAL_DECOMP_OK)
        return Step::Error;
    return s.block_state == ISAL_BLOCK_FINISH ? Step::End : Step::More;
}

quint32 Inflater::crc() const {
    return d->stream.crc;
}

bool Inflater::inflateWhole(const char *in, size_t inLength, char *out, size_t outLength, quint32 crc) {
    start();
    char *end = out;
    size_t room = outLength;
    return step(&in, &inLength, &end, &room) == Step::End && room == 0 && d->stream.crc == crc;
}

quint32 Inflater::crc32(quint32 crc, const char *data, size_t length) {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char *>(data), uint64_t(length));
}

const char *Inflater::name() {
    return "ISA-L";
}

} // namespace vela
