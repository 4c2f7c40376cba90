#!/usr/bin/env python3
"""Writes the small seed archives of the fuzz corpus into fuzz/seeds/."""
import os
import sys
import zipfile

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
os.makedirs(here, exist_ok=True)
text = b"".join(b"line %d of a package file\n" % i for i in range(40))


def write(name, entries):
    path = os.path.join(here, name)
    with zipfile.ZipFile(path, "w") as z:
        for entry_name, data, method in entries:
            info = zipfile.ZipInfo(entry_name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = method
            if entry_name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, data)


write("stored.zip", [("a.txt", b"alpha\n", zipfile.ZIP_STORED)])
write("deflated.zip", [("big.txt", text, zipfile.ZIP_DEFLATED)])
write("nested.zip", [("bin/", b"", zipfile.ZIP_STORED), ("bin/run.exe", b"MZ", zipfile.ZIP_DEFLATED),
                     ("data\\sql\\t.sql", text[:200], zipfile.ZIP_DEFLATED), ("empty.txt", b"", zipfile.ZIP_STORED)])
write("mixed.zip", [("f%d.txt" % i, text[: 20 * i], zipfile.ZIP_DEFLATED if i % 2 else zipfile.ZIP_STORED)
                    for i in range(6)])
# Over a megabyte unpacked, a few kilobytes packed: inflated piece by piece.
write("large.zip", [("large.txt", text * 2000, zipfile.ZIP_DEFLATED)])

# The unusual but sound shapes other writers produce: stubs, descriptors, zip64 records, padding,
# names in a Unicode Path record.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import unusual_zips  # noqa: E402

for kind in ("sfx-stub", "data-descriptor", "zip64-zero-sizes", "padded-extra", "unicode-path",
             "extra-remainder-after-record"):
    with open(os.path.join(here, kind + ".zip"), "wb") as f:
        f.write(unusual_zips.KINDS[kind]())
