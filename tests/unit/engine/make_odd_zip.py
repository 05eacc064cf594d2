"""A ZIP whose entries use methods and levels this program never writes
(bzip2, LZMA, DEFLATE at level 1, stored), so that an edit that recompressed
anything would show."""
import random
import sys
import zipfile

rng = random.Random(7)
text = "".join(rng.choice("abcdefgh \n") for _ in range(20000)).encode()
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("bz.txt", text, compress_type=zipfile.ZIP_BZIP2)
    z.writestr("lz.txt", text, compress_type=zipfile.ZIP_LZMA)
    z.writestr(zipfile.ZipInfo("fast.txt"), text, compress_type=zipfile.ZIP_DEFLATED, compresslevel=1)
    z.writestr("stored.bin", bytes(rng.randrange(256) for _ in range(3000)), compress_type=zipfile.ZIP_STORED)
    z.writestr("gone.txt", b"to be deleted", compress_type=zipfile.ZIP_DEFLATED)
    z.comment = b"archive comment kept"
