#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Seeds are the small real photos of tests/fixtures plus byte-built inputs
that reach the corners of each reading: fields that straddle the 4,096-byte
window, counts and offsets at their limits, the failure paths. Run it again
after changing it (python3 fuzz/make_seeds.py, from anywhere); its output
is the same on every run. Inputs the fuzzer finds later are not kept here
but, when they show a fault, in fuzz/regressions/<target>/.
"""

import os
import shutil
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")

ASCII, SHORT, LONG, UNDEFINED = 2, 3, 4, 7
TYPE_SIZE = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8,
             240: 1, 241: 4}


def entry(tag, kind, value, count=None):
    """An entry; value is bytes (or an int for a LONG/SHORT taken at once)."""
    if isinstance(value, int):
        value = struct.pack("<I" if kind == LONG else "<H", value)
        return (tag, kind, 1 if count is None else count, value, True)
    if count is None:
        count = len(value) // TYPE_SIZE.get(kind, 1)
    return (tag, kind, count, value, False)


def tiff_block(order, ifd0, exif=None, ifd0_count=None, exif_at=None):
    """An EXIF block: the TIFF header, IFD0 at offset 8, the Exif directory
    (when given) behind it, then the values that do not fit in 4 bytes.
    Numbers taken at once are written in the block's order."""
    e = "<" if order == "II" else ">"

    def fix(entries):
        out = []
        for tag, kind, count, value, at_once in entries:
            if at_once:
                number = struct.unpack("<I" if kind == LONG else "<H", value)[0]
                value = struct.pack(e + ("I" if kind == LONG else "H"), number)
            out.append((tag, kind, count, value))
        return out

    ifd0 = fix(ifd0)
    exif = fix(exif) if exif is not None else None
    n0 = len(ifd0) + (1 if exif is not None else 0)
    ifd0_size = 2 + 12 * n0 + 4
    exif_offset = 8 + ifd0_size if exif_at is None else exif_at
    exif_size = 2 + 12 * len(exif) + 4 if exif is not None else 0
    data_offset = 8 + ifd0_size + exif_size
    data = bytearray()

    def table(entries, count):
        nonlocal data
        out = bytearray(struct.pack(e + "H", len(entries) if count is None else count))
        for tag, kind, n, value in entries:
            size = n * TYPE_SIZE.get(kind, 1)
            if len(value) <= 4 and size <= 4:
                field = value.ljust(4, b"\0")
            else:
                field = struct.pack(e + "I", data_offset + len(data))
                data += value
                if len(data) % 2:
                    data += b"\0"
            out += struct.pack(e + "HHI", tag, kind, n) + field
        return out + b"\0\0\0\0"

    entries0 = list(ifd0)
    if exif is not None:
        entries0.append((0x8769, LONG, 1, struct.pack(e + "I", exif_offset)))
    entries0.sort(key=lambda t: t[0])
    head = (b"II*\0" if order == "II" else b"MM\0*") + struct.pack(e + "I", 8)
    ifd0_bytes = table(entries0, ifd0_count)
    exif_bytes = table(exif, None) if exif is not None else b""
    return bytes(head + ifd0_bytes + exif_bytes + data)


def dto(text=b"2023:05:01 23:59:59"):
    return entry(0x9003, ASCII, text + b"\0")


def subsec(text=b"123"):
    return entry(0x9291, ASCII, text + b"\0")


def offset(text=b"+08:00"):
    return entry(0x9011, ASCII, text + b"\0")


ALL_THREE = [dto(), subsec(), offset()]


def pointers_block():
    """GPS and SubIFDs pointers in IFD0 and a Nikon maker note."""
    return tiff_block(
        "MM", [entry(0x8825, LONG, 0x20), entry(0x014A, LONG, struct.pack(">II", 8, 8))],
        ALL_THREE + [entry(0x927C, UNDEFINED, b"Nikon\0\x02\x10\0\0MM\0*\0\0\0\x08\0\0")])


def canon_block():
    """Canon's maker note: a directory in the block's own terms."""
    return tiff_block(
        "II", [entry(0x010F, ASCII, b"Canon\0")],
        [entry(0x927C, UNDEFINED, struct.pack("<HHHII", 2, 0x0001, SHORT, 1, 7) +
               struct.pack("<HHII", 0x0006, ASCII, 32, 0xFFFFFFF0) + bytes(4)),
         dto(), subsec(b"5")])

# --- JPEG --------------------------------------------------------------------

SOI = b"\xff\xd8"
DQT = b"\xff\xdb\x00\x43\x00" + bytes(range(64))
EOI = b"\xff\xd9"
TAIL = DQT + b"\xff\xc0\x00\x0b\x08\x00\x10\x00\x10\x01\x01\x11\x00" + b"\xff\xda" + bytes(40) + EOI


def segment(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


def app1_exif(block):
    return segment(0xE1, b"Exif\0\0" + block)


JFIF = segment(0xE0, b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0")
XMP_ID = b"http://ns.adobe.com/xap/1.0/\0"


def jpeg_seeds():
    le = tiff_block("II", [entry(0x0132, ASCII, b"2021:07:04 10:00:00\0")], ALL_THREE)
    be = tiff_block("MM", [], [dto(b"2023:05:31 23:59:59"), entry(0x9291, ASCII, b"9999"),
                               offset(b"-05:30")])
    seeds = {
        "le-three-tags": SOI + app1_exif(le) + TAIL,
        "be-subsec-at-once": SOI + JFIF + app1_exif(be) + TAIL,
        # APP0 padding puts the EXIF block across the first window boundary.
        "window-straddle": SOI + segment(0xE0, bytes(4000)) + app1_exif(le) + TAIL,
        # The length field says 30 but the namespace identifier is all there.
        "xmp-length-30": SOI + b"\xff\xe1\x00\x1e" + XMP_ID + bytes(8) + TAIL,
        "xmp-then-exif": SOI + segment(0xE1, XMP_ID + b"<x:xmpmeta/>") + app1_exif(le) + TAIL,
        "two-soi-eoi": SOI + SOI + EOI + app1_exif(le) + TAIL,
        "eoi-at-count-1": SOI + EOI + app1_exif(le) + TAIL,
        "fill-bytes": SOI + b"\xff\xff\x00\x04\x00\x00" + app1_exif(le) + TAIL,
        "dri-com": SOI + b"\xff\xdd\x00\x04\x00\x10" + segment(0xFE, b"comment") + app1_exif(le) + TAIL,
        "jpeg2000": b"\x00\x00\x00\x0cjP  \r\n\x87\n" + b"\xff\x4f\xff\x51\x00\x2f" + bytes(80),
        "cut-before-dqt": SOI + app1_exif(le) + DQT[:20],
        "second-exif": SOI + app1_exif(le) + app1_exif(be) + TAIL,
        "ifd0-129-entries": SOI + app1_exif(tiff_block("II", [], ALL_THREE, ifd0_count=129)) + TAIL,
        "ifd0-count-ffff": SOI + app1_exif(tiff_block("MM", [], ALL_THREE, ifd0_count=0xFFFF)) + TAIL,
        "huge-value-count": SOI + app1_exif(tiff_block(
            "II", [], [entry(0x9003, ASCII, b"2023:05:01 23:59:59\0", count=0xFFFFFFFF)])) + TAIL,
        # The Exif pointer points back at IFD0 itself.
        "exif-pointer-back": SOI + app1_exif(tiff_block("II", [], ALL_THREE, exif_at=8)) + TAIL,
        "pointers-and-maker-note": SOI + app1_exif(pointers_block()) + TAIL,
        "canon-maker-note": SOI + app1_exif(canon_block()) + TAIL,
        "short-values": SOI + app1_exif(tiff_block(
            "II", [], [dto(b"2023:05"), entry(0x9011, ASCII, b"+08:"), entry(0x9291, 240, b"12")])) + TAIL,
        "all-zero-date": SOI + app1_exif(tiff_block("II", [], [dto(b"0000:00:00 00:00:00")])) + TAIL,
    }
    return seeds


# --- PNG ---------------------------------------------------------------------

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
IHDR = b"\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0" + bytes(4)
IEND = b"\0\0\0\0IEND" + bytes(4)


def chunk(kind, data, length=None):
    return struct.pack(">I", len(data) if length is None else length) + kind + data + bytes(4)


def png_seeds():
    le = tiff_block("II", [], ALL_THREE)
    be = tiff_block("MM", [], [dto(b"2024:02:29 12:00:00")])
    return {
        "exif-le": PNG_SIGNATURE + IHDR + chunk(b"eXIf", le) + IEND,
        "exif-be-after-iend": PNG_SIGNATURE + IHDR + IEND + chunk(b"eXIf", be),
        "window-straddle": PNG_SIGNATURE + IHDR + chunk(b"tEXt", bytes(4000)) + chunk(b"eXIf", le) + IEND,
        "length-fffffff8": PNG_SIGNATURE + IHDR + chunk(b"tEXt", b"", length=0xFFFFFFF8) + chunk(b"eXIf", le),
        "exif-cut-in-header": PNG_SIGNATURE + IHDR + b"\0\0\0\x08eXIfII*\0",
        "first-ifd-past-end": PNG_SIGNATURE + chunk(b"eXIf", b"MM\0*\0\x40\0\0"),
        "five-bytes": PNG_SIGNATURE[:5],
        "pointers-and-maker-note": PNG_SIGNATURE + IHDR + chunk(b"eXIf", pointers_block()) + IEND,
    }


# --- TIFF scan (HEIC) ----------------------------------------------------------

def ftyp(brand, compatible=b"mif1heic"):
    body = brand + b"\0\0\0\0" + compatible
    return struct.pack(">I", len(body) + 8) + b"ftyp" + body


def tiff_scan_seeds():
    block = tiff_block("MM", [], ALL_THREE)
    little = tiff_block("II", [], [dto(b"2023:12:31 22:15:00"), offset(b"-05:30")])
    # A box of padding so the TIFF header begins just before the window's end.
    pad = 4090 - len(ftyp(b"heic")) - 8
    return {
        "heic-straddle": ftyp(b"heic") + struct.pack(">I", pad + 8) + b"free" + bytes(pad) + block,
        "mif1-heic-at-16": ftyp(b"mif1", b"heicmif1") + bytes(8) + little,
        "msf1-hevc": ftyp(b"msf1", b"iso8hevc") + bytes(8) + block,
        "heim-unknown-brand": ftyp(b"heim") + bytes(8) + block,
        # The only TIFF header sits 31 bytes before the end: too short to count.
        "header-31-from-end": ftyp(b"heic") + bytes(16) + b"MM\0*\0\0\0\x08" + bytes(23),
        "size-28": ftyp(b"heic")[:24] + b"II*\0",
        "tiff-file": tiff_block("II", [], ALL_THREE),
        "canon-maker-note": ftyp(b"heic") + bytes(8) + canon_block(),
        "offset-past-4mib": ftyp(b"heic") + bytes(8) + b"II*\0\x00\x00\x40\x00" + bytes(40),
    }


# --- option parser ---------------------------------------------------------------

def options_seeds():
    args = lambda *a: b"\0".join(a)
    return {
        "src-out": args(b"mondra", b"-src", b"DCIM", b"-out", b"/sdcard/out"),
        "equals": args(b"mondra", b"--src=a b", b"-out="),
        "help-yes": args(b"mondra", b"-help=yes"),
        "help-false": args(b"mondra", b"-help=False", b"-src", b"x"),
        "h": args(b"./mondra", b"-h"),
        "stop-at-argument": args(b"mondra", b"-src", b"a", b"b", b"-out", b"c"),
        "double-dash": args(b"mondra", b"--", b"-src", b"x"),
        "bad-syntax": args(b"mondra", b"---src"),
        "undefined": args(b"mondra", b"-x=1"),
        "needs-argument": args(b"mondra", b"-out"),
        "quoting": args(b"mondra", b"-help=\xff\"\\\n\x7f\xe2\x80\x8b\xee\x80\x80\xf0\x9f\x93\xb7\xc0\xaf"),
    }


# --- paths -------------------------------------------------------------------------

def paths_seeds():
    return {
        "join-month": b"./out\x002023/05",
        "join-three": b"\0out/\x00IMG_1.JPG",
        "clean-dots": b"/../a/./b//c/..//",
        "relative-dotdot": b"../a/../../b/./",
        "image-names": b"DCIM/IMG_1.JPG\0a.Jpeg\0x.jpg/",
        "dotted-i": b"a.HE\xc4\xb0C",
        "kelvin": b"notes.\xe2\x84\xaaEY",
        "no-extension": b"a.\0.jpg\0a",
        "slashes": b"///",
    }


def write_target(target, seeds, fixture_globs=()):
    directory = os.path.join(CORPUS, target)
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    for name in fixture_globs:
        shutil.copyfile(os.path.join(FIXTURES, name), os.path.join(directory, "fixture-" + name))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def fixtures_ending(*suffixes):
    return sorted(f for f in os.listdir(FIXTURES) if f.endswith(suffixes))


def main():
    jpegs = jpeg_seeds()
    pngs = png_seeds()
    write_target("fuzz_jpeg", jpegs, fixtures_ending(".jpg"))
    write_target("fuzz_png", pngs, fixtures_ending(".png"))
    # The scan also meets the EXIF block of a JPEG or PNG named .heic.
    scans = tiff_scan_seeds()
    scans["jpeg-le-three-tags"] = jpegs["le-three-tags"]
    scans["png-window-straddle"] = pngs["window-straddle"]
    write_target("fuzz_tiff_scan", scans, fixtures_ending(".heic"))
    write_target("fuzz_options", options_seeds())
    write_target("fuzz_paths", paths_seeds())


if __name__ == "__main__":
    main()
