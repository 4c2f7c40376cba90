#!/usr/bin/env python3
"""Writes small archives that are unusual but sound, one per kind, into the folder given.

Each is made with zipfile and then patched byte by byte into the shape that other writers produce.
Every archive holds the same files (FILES below), so one unpacked tree serves as the answer for all.
"""
import io
import os
import struct
import sys
import zipfile

TEXT = b"".join(b"line %d of a package file\n" % i for i in range(400))
FILES = [("bin/run.exe", b"MZ" + TEXT[:300], zipfile.ZIP_DEFLATED),
         ("readme.txt", b"stored text\n", zipfile.ZIP_STORED),
         ("data/big.txt", TEXT, zipfile.ZIP_DEFLATED),
         ("empty.txt", b"", zipfile.ZIP_STORED)]


def plain():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method in FILES:
            info = zipfile.ZipInfo(name, date_time=(2021, 6, 1, 12, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return out.getvalue()


class Parsed:
    """The pieces of an archive without data descriptors: local records, central records, the end."""

    def __init__(self, data):
        end = data.rindex(b"PK\x05\x06")
        count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
        self.end = bytearray(data[end:])
        self.locals, self.centrals = [], []
        at = cd_offset
        for _ in range(count):
            name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
            central = bytearray(data[at:at + 46 + name_len + extra_len + comment_len])
            self.centrals.append(central)
            offset = struct.unpack_from("<I", central, 42)[0]
            lname, lextra = struct.unpack_from("<HH", data, offset + 26)
            packed = struct.unpack_from("<I", central, 20)[0]
            self.locals.append(bytearray(data[offset:offset + 30 + lname + lextra + packed]))
            at += len(central)

    def build(self, prefix=b""):
        """Lays the records out again with fresh offsets, relative to the start of the archive proper."""
        out = bytearray()
        for local, central in zip(self.locals, self.centrals):
            struct.pack_into("<I", central, 42, len(out))
            out += local
        cd_offset = len(out)
        for central in self.centrals:
            out += central
        end = bytearray(self.end)
        struct.pack_into("<II", end, 12, len(out) - cd_offset, cd_offset)
        return prefix + bytes(out + end)


def padded(filler_too=False):
    """Local extra fields padded for alignment, the ways aligners do it: bare zeros and an alignment
    record; with filler_too, one entry has 1 to 3 bytes of filler, too short to be a record."""
    p = Parsed(plain())
    at = 0
    for i, local in enumerate(p.locals):
        name_len, extra_len = struct.unpack_from("<HH", local, 26)
        start = 30 + name_len + extra_len
        pad = (4 - (at + start) % 4) % 4
        if filler_too and i == 2:
            filler = b"\xff" * (pad or 3)
        elif i % 2 == 0:
            filler = b"\0" * (pad or 4)
        else:
            filler = struct.pack("<HHH", 0xD935, 2 + (pad + 2) % 4, 4) + b"\0" * ((pad + 2) % 4)
        local[start:start] = filler
        struct.pack_into("<H", local, 28, extra_len + len(filler))
        at += len(local)
    return p.build()


def dates():
    p = Parsed(plain())
    for central in p.centrals:
        struct.pack_into("<HH", central, 12, 0x6000, 0x5021)
    return p.build()


def comment():
    """The end record claims a longer comment than the file holds."""
    p = Parsed(plain())
    p.end[20:22] = struct.pack("<H", 40)
    p.end += b"cut short"
    return p.build()


def stub():
    """A self-extracting stub before the archive; offsets count from the archive's own start."""
    return Parsed(plain()).build(prefix=b"MZ" + bytes(range(256)) * 8)


def stub_adjusted():
    """A stub before the archive, offsets counted from the start of the file (zip -A)."""
    prefix = b"MZ" + b"\x90" * 1000
    p = Parsed(plain())
    data = bytearray(p.build(prefix=prefix))
    end = data.rindex(b"PK\x05\x06")
    cd_offset = struct.unpack_from("<I", data, end + 16)[0] + len(prefix)
    struct.pack_into("<I", data, end + 16, cd_offset)
    at = cd_offset
    for _ in p.centrals:
        offset = struct.unpack_from("<I", data, at + 42)[0]
        struct.pack_into("<I", data, at + 42, offset + len(prefix))
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        at += 46 + name_len + extra_len + comment_len
    return bytes(data)


def trailing():
    return plain() + b"\0" * 100 + b"signature block that is not part of the archive\n"


class Unseekable(io.RawIOBase):
    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def streamed(force_zip64):
    """As a streaming writer makes it: sizes and CRC after the data, in data descriptors."""
    sink = Unseekable()
    with zipfile.ZipFile(sink, "w") as z:
        for name, data, method in FILES:
            info = zipfile.ZipInfo(name, date_time=(2021, 6, 1, 12, 0, 0))
            info.compress_type = method
            with z.open(info, "w", force_zip64=force_zip64) as f:
                f.write(data)
    return bytes(sink.data)


KINDS = {
    "padded-extra": padded,
    "padded-extra-short-filler": lambda: padded(True),
    "date-mismatch": dates,
    "comment-length": comment,
    "sfx-stub": stub,
    "sfx-stub-adjusted": stub_adjusted,
    "trailing-bytes": trailing,
    "data-descriptor": lambda: streamed(False),
    "zip64-zero-sizes": lambda: streamed(True),
}

if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for kind, make in KINDS.items():
        with open(os.path.join(folder, kind + ".zip"), "wb") as f:
            f.write(make())
    for name, data, _ in FILES:
        path = os.path.join(folder, "expected", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
