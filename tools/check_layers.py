#!/usr/bin/env python3
"""Checks that the source folders form layers: a file includes headers of its
own folder or of a folder below it, never of one above it or beside it, and
each outside library is included only in the folder that wraps it.

    app -> engine -> vl, zip, arc -> crypto, pack, unpack -> base/io -> base

Prints every offending include and exits 1 when there is one."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent / "src"

# Folder (relative to src/, "" for src/ itself) -> layer. Equal layers in
# different folders are siblings and may not include each other.
LAYERS = {"base": 0, "base/io": 1, "crypto": 2, "pack": 2, "unpack": 2, "vl": 3, "zip": 3, "arc": 3, "sevenz": 3, "sevenz/helper": 4, "": 4, "app": 5}

# Outside headers and the one folder allowed to include each.
LIBRARIES = {
    "zip.h": {"zip"},
    "archive.h": {"arc", "zip"},  # zip decodes the methods libzip lacks (LZMA, zstd, xz, PPMd) through it
    "archive_entry.h": {"arc"},
    "zlib.h": {"arc", "pack"},  # pack streams DEFLATE of entries too large for one buffer
    "openssl/": {"crypto"},
    "uchardet/": {"base"},  # guessing the code page of archive entry names
    "nlohmann/": {"app"},
    "seccomp.h": {"sevenz/helper"},  # the 7z helper confines itself; nothing else loads decoders of others'
    "linux/landlock.h": {"sevenz/helper"},
    "dlfcn.h": {"sevenz/helper"},
    "gtk/": {"app"},
    "webkit2/": {"app"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def folder_of(rel: pathlib.PurePosixPath) -> str:
    folder = str(rel.parent) if str(rel.parent) != "." else ""
    return "base" if folder == "base/compat" else folder  # the standard-library stand-in is part of base


def check() -> list[str]:
    problems = []
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in {".cpp", ".hpp", ".h", ".c"}:
            continue
        rel = pathlib.PurePosixPath(path.relative_to(ROOT).as_posix())
        here = folder_of(rel)
        if here not in LAYERS:
            problems.append(f"{rel}: folder {here!r} has no layer in tools/check_layers.py")
            continue
        for m in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            kind, target = m.group(1), m.group(2)
            line = path.read_text(encoding="utf-8")[: m.start()].count("\n") + 1
            if kind == "<":
                for prefix, allowed in LIBRARIES.items():
                    if target.startswith(prefix) and here not in allowed:
                        problems.append(f"src/{rel}:{line}: <{target}> belongs in {', '.join(sorted(allowed))}/ only")
                continue
            there = folder_of(pathlib.PurePosixPath(target))
            if not (ROOT / target).is_file():
                problems.append(f"src/{rel}:{line}: \"{target}\" is not a path below src/")
            elif there not in LAYERS:
                problems.append(f"src/{rel}:{line}: \"{target}\" is in a folder without a layer")
            elif there != here and LAYERS[there] >= LAYERS[here]:
                problems.append(f"src/{rel}:{line}: {here or 'src'}/ includes \"{target}\" from a layer above or beside it")
    return problems


if __name__ == "__main__":
    found = check()
    for p in found:
        print(p)
    print(f"{len(found)} layer violation(s)" if found else "layers: ok")
    sys.exit(1 if found else 0)
