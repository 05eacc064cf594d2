#!/usr/bin/python3
"""Draws the program icon: icons/icon.png (256 x 256 RGBA) and icons/icon.ico,
the same icon in the hicolor theme's sizes (icons/hicolor/), and the icons of
the two file types (.vl archives and .vle files): a white page with the
program's colour band and its sign, "解" or "密".

A rounded square in the brand gradient (135 degrees, #f97316 to #ea580c) with
a white "解". Drawn with Debian's ImageMagick and the Noto Sans CJK font
(packages imagemagick, fonts-noto-cjk); the ICO file holds the same PNG as its
single 256 x 256 image. The outputs are committed; run this again only to
change the picture:  /usr/bin/python3 tools/gen_icons.py
"""
import pathlib
import struct
import subprocess
import sys
import zlib

SIZE = 256
CONVERT = "/usr/bin/convert"
ICONS = pathlib.Path(__file__).resolve().parent.parent / "icons"


def draw_png(out: pathlib.Path) -> None:
    inset, radius = 8, 52
    subprocess.run(
        [
            CONVERT,
            # The gradient runs from the top-left corner to the bottom-right one,
            # as a 135 degree CSS gradient does.
            "-size", f"{SIZE}x{SIZE}", "-define", "gradient:direction=SouthEast",
            "gradient:#f97316-#ea580c", "-alpha", "set",
            # Cut it to a rounded square: everything outside becomes transparent.
            "(", "-size", f"{SIZE}x{SIZE}", "xc:none", "-fill", "white",
            "-draw", f"roundrectangle {inset},{inset} {SIZE - 1 - inset},{SIZE - 1 - inset} {radius},{radius}", ")",
            "-compose", "DstIn", "-composite",
            "-font", "Noto-Sans-CJK-SC-Bold", "-pointsize", "150", "-fill", "white",
            "-gravity", "center", "-annotate", "+0+0", "解",
            "-compose", "Over",
            # Plain 8-bit RGBA with no time stamps, so a rerun gives the same bytes.
            "-define", "png:color-type=6", "-define", "png:bit-depth=8",
            "-define", "png:exclude-chunks=date,time", "+set", "date:create", "+set", "date:modify",
            f"PNG32:{out}",
        ],
        check=True,
    )


APP_ID = "com.mirelhub.vorla"
THEME_SIZES = (16, 24, 32, 48, 64, 128, 256)
MIME_ICONS = {"application-x-vorla-archive": "解", "application-x-vorla-encrypted": "密"}
PLAIN_PNG = ["-define", "png:color-type=6", "-define", "png:bit-depth=8",
             "-define", "png:exclude-chunks=date,time", "+set", "date:create", "+set", "date:modify"]


def resize(src: pathlib.Path, size: int, out: pathlib.Path) -> None:
    out.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([CONVERT, str(src), "-resize", f"{size}x{size}", *PLAIN_PNG, f"PNG32:{out}"], check=True)


def draw_document(sign: str, out: pathlib.Path) -> None:
    """A page with a folded corner, an orange band at the bottom and `sign` on it."""
    subprocess.run(
        [
            CONVERT, "-size", f"{SIZE}x{SIZE}", "xc:none",
            "-fill", "white", "-stroke", "#c2410c", "-strokewidth", "6",
            "-draw", "polygon 40,12 168,12 216,60 216,244 40,244",
            "-stroke", "none", "-fill", "#fed7aa", "-draw", "polygon 168,12 168,60 216,60",
            "-fill", "#ea580c", "-draw", "roundrectangle 40,150 216,244 10,10",
            "-font", "Noto-Sans-CJK-SC-Bold", "-pointsize", "72", "-fill", "white",
            "-gravity", "south", "-annotate", "+0+18", sign,
            *PLAIN_PNG, f"PNG32:{out}",
        ],
        check=True,
    )


def check_png(data: bytes) -> None:
    """Fails unless `data` is a 256 x 256 PNG with 8-bit RGBA pixels."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit("icon.png: not a PNG")
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    if (width, height, depth, colour) != (SIZE, SIZE, 8, 6):
        sys.exit(f"icon.png: {width}x{height}, depth {depth}, colour type {colour}; want 256x256 RGBA")
    if zlib.crc32(data[12:29]) != struct.unpack(">I", data[29:33])[0]:
        sys.exit("icon.png: damaged header")


def write_ico(png: bytes, out: pathlib.Path) -> None:
    # ICONDIR (reserved, type 1 = icon, one image), then one ICONDIRENTRY whose
    # width and height 0 mean 256, 32 bits per pixel, the PNG right after.
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(png), 6 + 16)
    out.write_bytes(header + entry + png)


def main() -> None:
    png_path = ICONS / "icon.png"
    ICONS.mkdir(exist_ok=True)
    draw_png(png_path)
    png = png_path.read_bytes()
    check_png(png)
    write_ico(png, ICONS / "icon.ico")
    for size in THEME_SIZES:
        resize(png_path, size, ICONS / "hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png")
    for name, sign in MIME_ICONS.items():
        big = ICONS / "hicolor" / "256x256" / "mimetypes" / f"{name}.png"
        big.parent.mkdir(parents=True, exist_ok=True)
        draw_document(sign, big)
        for size in THEME_SIZES[:-1]:
            resize(big, size, ICONS / "hicolor" / f"{size}x{size}" / "mimetypes" / f"{name}.png")


if __name__ == "__main__":
    main()
