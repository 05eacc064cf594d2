"""A ZIP of many small entries whose central directory lists them in another
order than their local headers lie in the file, with a few bytes of nothing
between two of them: an edit that copies neighbouring entries as one range
must place each one where the directory says."""
import random
import sys
import zipfile

rng = random.Random(3)
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(300):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
        method = zipfile.ZIP_DEFLATED if i % 3 else zipfile.ZIP_STORED
        z.writestr("f%03d.bin" % i, data, compress_type=method)
        if i == 150:
            z.fp.write(b"thirteen byte")  # a gap, covered by no entry
    rng.shuffle(z.filelist)
