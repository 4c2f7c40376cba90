#pragma once

#include <QtGlobal>

#include <cstddef>
#include <memory>

namespace vela {

// Inflates raw deflate streams (the ZIP entries' format) and computes the
// CRC-32 of the output on the way, so that no second pass over the data is
// needed. Built on ISA-L where the platform has it, on zlib and libdeflate
// elsewhere (download/inflate/). One per thread; reused from entry to entry.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // A whole stream in one call; true only when it inflates to exactly outLength
    // bytes with that CRC.
    bool inflateWhole(const char *in, size_t inLength, char *out, size_t outLength, quint32 crc);

    // Piece by piece: start(), then step() until it returns End or Error. Without withCrc the
    // caller computes the CRC itself (on another thread, say) and crc() means nothing.
    enum class Step { More, End, Error };
    void start(bool withCrc = true);
    // Inflates from *in (*inLength bytes) into *out (*outLength bytes), advancing
    // both. More means that the input ran out or the output is full.
    Step step(const char **in, size_t *inLength, char **out, size_t *outLength);
    // Of everything step() produced since start().
    quint32 crc() const;

    static quint32 crc32(quint32 crc, const char *data, size_t length);
    // The library in use, for the benchmark's report.
    static const char *name();

private:
    struct State;
    std::unique_ptr<State> d;
};

} // namespace vela
