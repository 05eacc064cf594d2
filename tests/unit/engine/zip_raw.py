"""Prints, as JSON, each ZIP entry's stored bytes (after its local header,
through its compressed size) as a SHA-256, by name: what an edit that copies
entries as stored must leave unchanged."""
import hashlib
import json
import struct
import sys
import zipfile

out = {}
with open(sys.argv[1], "rb") as f, zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        f.seek(i.header_offset)
        head = f.read(30)
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        f.seek(i.header_offset + 30 + name_len + extra_len)
        out[i.filename] = [hashlib.sha256(f.read(i.compress_size)).hexdigest(), i.compress_type]
print(json.dumps(out, ensure_ascii=False, sort_keys=True))
