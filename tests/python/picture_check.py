"""Reading the pictures back: the SVG's parts and the cells of its embedded palette PNG."""

import base64
import re
import struct
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
XLINK_HREF = "{http://www.w3.org/1999/xlink}href"


def parse(svg):
    return ET.fromstring(svg)


def caption(root):
    group = next(g for g in root.iter(SVG + "g") if g.get("class") == "caption")
    return [t.text for t in group.iter(SVG + "text")]


def legend_labels(root):
    group = next(g for g in root.iter(SVG + "g") if g.get("class") == "legend")
    return [t.text for t in group.iter(SVG + "text")]


def grid_lines(root):
    return [line for g in root.iter(SVG + "g") if g.get("class") == "grid" for line in g.iter(SVG + "line")]


def cells_image(root):
    return next((i for i in root.iter(SVG + "image") if i.get("class") == "cells"), None)


def decode_png(data):
    """(width, height, rows of palette indices, palette) of a non-interlaced palette PNG; checks
    every chunk's CRC."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        (n,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + n]
        (crc,) = struct.unpack(">I", data[at + 8 + n : at + 12 + n])
        assert zlib.crc32(kind + body) == crc, kind
        chunks[kind] = chunks.get(kind, b"") + body
        at += 12 + n
    width, height, depth, colour_type = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert colour_type == 3 and depth in (4, 8)
    raw = zlib.decompress(chunks[b"IDAT"])
    row_bytes = (width * depth + 7) // 8
    rows = []
    for r in range(height):
        line = raw[r * (row_bytes + 1) : (r + 1) * (row_bytes + 1)]
        assert line[0] == 0  # no filter
        if depth == 8:
            rows.append(list(line[1:]))
        else:
            rows.append([(b >> s) & 15 for b in line[1:] for s in (4, 0)][:width])
    plte = chunks[b"PLTE"]
    palette = [tuple(plte[k : k + 3]) for k in range(0, len(plte), 3)]
    return width, height, rows, palette


def cells(root):
    """The picture's cells as rows of palette indices (0: empty), and the palette."""
    image = cells_image(root)
    href = image.get(XLINK_HREF)
    assert href.startswith("data:image/png;base64,")
    width, height, rows, palette = decode_png(base64.b64decode(href.split(",", 1)[1]))
    assert image.get("data-cells") == f"{width} {height}"
    return rows, palette


def numbers(text):
    return [int(n) for n in re.findall(r"-?\d+", text)]


def read_rgb_png(data):
    """(width, height, pixel(x, y) -> (r, g, b)) of an 8-bit RGB or RGBA PNG such as a browser's
    screenshot: all five row filters undone."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, header, idat = 8, None, []
    while at < len(data):
        (n,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + n]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        at += 12 + n
    width, height, depth, colour_type, _, _, interlace = header
    assert depth == 8 and colour_type in (2, 6) and interlace == 0
    bpp = 3 if colour_type == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    out = bytearray(height * stride)
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            line = bytearray((a + b) & 255 for a, b in zip(line, prev))
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out[y * stride : (y + 1) * stride] = line
        prev = line

    def pixel(x, y):
        k = y * stride + x * bpp
        return out[k], out[k + 1], out[k + 2]

    return width, height, pixel
