#!/usr/bin/env python3
"""Writes small archives, one per kind, into the folder given: unusual but sound ones, and a few whose
headers contradict each other or name a file outside the folder.

Each is made with zipfile and then patched byte by byte into the shape that other writers produce.
Every archive holds the same files (FILES below), so one unpacked tree ("expected") serves as the
answer for all; an archive that names one of them otherwise has its own ("expected-" and its kind).
"""
import io
import os
import struct
import sys
import zipfile
import zlib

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


MARKS = lambda c, size, offset: (0xffff, 0xffffffff, 0xffffffff)


def zip64_end(classic, disks=0, extensible=b""):
    """A zip64 end record and its locator before the end record, as writers add them for large
    archives; classic gives the end record's own count, directory size and offset from the true ones
    (the marks that send readers to the zip64 record, the true values, or others), disks its disk
    numbers, extensible the data the zip64 record carries after its fixed fields."""
    data = plain()
    end = data.rindex(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    record = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44 + len(extensible), 45, 45, 0, 0, count, count,
                         cd_size, cd_offset) + extensible
    locator = struct.pack("<IIQI", 0x07064b50, 0, end, 1)
    tail = bytearray(data[end:])
    c, size, offset = classic(count, cd_size, cd_offset)
    struct.pack_into("<HHHHII", tail, 4, disks, disks, c, c, size, offset)
    return data[:end] + record + locator + bytes(tail)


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


def with_extra(record, extra, name_len_at, name_at):
    """The record with extra appended to its extra field."""
    name_len, extra_len = struct.unpack_from("<HH", record, name_len_at)
    end = name_at + name_len + extra_len
    record[end:end] = extra
    struct.pack_into("<H", record, name_len_at + 2, extra_len + len(extra))


def renamed(p, index, names):
    """Entry index stored under other names without the UTF-8 flag: names holds, for its local and
    then its central header, the stored name and what to add to the extra field."""
    headers = ((p.locals[index], 6, 26, 30), (p.centrals[index], 8, 28, 46))
    for (record, flags_at, name_len_at, name_at), (stored, extra) in zip(headers, names):
        name_len = struct.unpack_from("<H", record, name_len_at)[0]
        record[name_at:name_at + name_len] = stored
        struct.pack_into("<H", record, name_len_at, len(stored))
        struct.pack_into("<H", record, flags_at, struct.unpack_from("<H", record, flags_at)[0] & ~0x0800)
        with_extra(record, extra, name_len_at, name_at)


def unicode_path_record(name, crc_of):
    """Info-ZIP Unicode Path: version 1, CRC-32 of the stored name, the name in UTF-8."""
    utf8 = name.encode("utf-8")
    return struct.pack("<HHBI", 0x7075, 5 + len(utf8), 1, zlib.crc32(crc_of) & 0xFFFFFFFF) + utf8


def dos(name, code_page="cp852"):
    """A name as Windows zippers store it without the UTF-8 flag: in the DOS code page (852 for
    Serbian), with '?' for the letters it lacks."""
    return name.encode(code_page, "replace")


# The second file, under other names.
RENAMED = 1
UNICODE_NAME = "Računi-šđčćž-Ђ.txt"
OTHER_UNICODE_NAME = "Računi-drugi.txt"
STALE_STORED_NAME = "Racuni.txt"


def unicode_path(local=True, central=True, name=UNICODE_NAME, stored=None):
    """As Windows zippers store a name outside ASCII: in the DOS code page, and in UTF-8 in a Unicode
    Path record of the headers asked for."""
    p = Parsed(plain())
    stored = dos(name) if stored is None else stored
    record = unicode_path_record(name, stored)
    renamed(p, RENAMED, [(stored, record if local else b""), (stored, record if central else b"")])
    return p.build()


def unicode_path_stale():
    """The entry renamed since by a tool that does not know the record: its CRC no longer matches."""
    p = Parsed(plain())
    record = unicode_path_record(UNICODE_NAME, dos(UNICODE_NAME))
    renamed(p, RENAMED, [(dos(STALE_STORED_NAME), record)] * 2)
    return p.build()


def unicode_paths_apart(local_name, local_stored):
    """A Unicode Path in both headers, each matching its own header's stored name: the local header's
    names the file local_name and stores local_stored, the central one's is UNICODE_NAME."""
    p = Parsed(plain())
    central = dos(UNICODE_NAME)
    renamed(p, RENAMED, [(local_stored, unicode_path_record(local_name, local_stored)),
                         (central, unicode_path_record(UNICODE_NAME, central))])
    return p.build()


TIMESTAMP = struct.pack("<HHBI", 0x5455, 5, 1, 1622548800)


def extra_remainder():
    """Extra fields of both headers: a whole timestamp record, then two bytes too few for a header."""
    p = Parsed(plain())
    extra = TIMESTAMP + b"\xab\xcd"
    for local, central in zip(p.locals, p.centrals):
        with_extra(local, extra, 26, 30)
        with_extra(central, extra, 28, 46)
    return p.build()


def extra_overrun(local):
    """A whole timestamp record, then one that announces more bytes than the field has left, in the
    local headers or in the central ones."""
    p = Parsed(plain())
    extra = TIMESTAMP + struct.pack("<HHI", 0x5455, 9, 1622548800)
    for record, name_len_at, name_at in ([(r, 26, 30) for r in p.locals] if local else
                                         [(r, 28, 46) for r in p.centrals]):
        with_extra(record, extra, name_len_at, name_at)
    return p.build()


# Kinds whose files are named otherwise than in FILES: the file's name in each.
RENAMES = {
    "unicode-path": UNICODE_NAME,
    "unicode-path-central-only": UNICODE_NAME,
    "unicode-path-stale": STALE_STORED_NAME,
    "unicode-path-stored-apart": UNICODE_NAME,
}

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
    "zip64-end-marks": lambda: zip64_end(MARKS),
    "zip64-end-disk-marks": lambda: zip64_end(MARKS, disks=0xffff),
    "zip64-end-extensible": lambda: zip64_end(MARKS, extensible=b"\x01\x00\x04\x00abcd"),
    "zip64-end-true-values": lambda: zip64_end(lambda c, size, offset: (c, size, offset)),
    "zip64-end-wrong-values": lambda: zip64_end(lambda c, size, offset: (c + 5, size + 77, offset + 3)),
    "unicode-path": unicode_path,
    "unicode-path-stale": unicode_path_stale,
    "unicode-path-central-only": lambda: unicode_path(local=False),
    "unicode-path-local-only": lambda: unicode_path(central=False),
    "unicode-path-stored-apart": lambda: unicode_paths_apart(UNICODE_NAME, dos(UNICODE_NAME, "cp1250")),
    "unicode-path-names-apart": lambda: unicode_paths_apart(OTHER_UNICODE_NAME, dos(UNICODE_NAME)),
    "unicode-path-traversal": lambda: unicode_path(name="../x", stored=b"Racuni.txt"),
    "extra-remainder-after-record": extra_remainder,
    "extra-record-past-local-end": lambda: extra_overrun(True),
    "extra-record-past-central-end": lambda: extra_overrun(False),
}


def write_expected(folder, files):
    for name, data in files:
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

if __name__ == "__main__":
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for kind, make in KINDS.items():
        with open(os.path.join(folder, kind + ".zip"), "wb") as f:
            f.write(make())
    files = [(name, data) for name, data, _ in FILES]
    write_expected(os.path.join(folder, "expected"), files)
    for kind, name in RENAMES.items():
        write_expected(os.path.join(folder, "expected-" + kind),
                       [(name if i == RENAMED else n, d) for i, (n, d) in enumerate(files)])
