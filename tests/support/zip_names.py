"""Zip files whose entry names are flagged as UTF-8 (general-purpose bit 11) whatever their
bytes are, as some writers store them: written by Python's zipfile with the name's raw bytes in
both headers.

    from zip_names import LYING_NAMES, write_flagged_utf8_zip

    write_flagged_utf8_zip(path, [(name_bytes, data), ...])
"""

import zipfile

# Names flagged as UTF-8: a C1 character then a stray byte, a byte that begins nothing, and one
# that is UTF-8 indeed.
LYING_NAMES = (b"./c1\xc2\x85\x9b.png", b"bad\xff.tif", b"ok\xc3\xa9.png")


class _RawName(zipfile.ZipInfo):
    """An entry whose name is written as the given bytes, flagged as UTF-8."""

    def __init__(self, raw):
        super().__init__(raw.decode("latin-1"), date_time=(2020, 1, 1, 0, 0, 0))
        self.raw = raw

    def _encodeFilenameFlags(self):  # zipfile's hook for the name's bytes and flags
        return self.raw, self.flag_bits | 0x800


def write_flagged_utf8_zip(path, members, compression=zipfile.ZIP_DEFLATED):
    """Writes a zip at `path` of `members`, (name as bytes, data) pairs, in that order."""
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        for raw, data in members:
            archive.writestr(_RawName(raw), data)
