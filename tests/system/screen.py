"""Judges a screenshot of the kiosk's screen from its pixels.

The page, opened with ?marker=1, draws three 8x8 squares in the bottom-right
corner, right to left: magenta once it has rendered the catalogue, then the
link state (green live, red lost, yellow connecting), then the clock (cyan
synchronised, blue not set). Around them the page is dark blue; a text
console is black, a browser error page or prompt is light.

Pictures come from QEMU's screendump as binary PPM (P6); kept copies are
written as PNG. Only the standard library is used.

    python3 screen.py SHOT.ppm|SHOT.png ...   prints what each picture shows
"""

import struct
import sys
import zlib

SQUARE = 8  # CSS pixels; the guest's screen has a device scale factor of 1
TOLERANCE = 24  # per channel, for a marker square's colour

MARKER = {"rendered": (0xFF, 0x00, 0xFF)}
LINK = {"live": (0x00, 0xFF, 0x00), "lost": (0xFF, 0x00, 0x00), "connecting": (0xFF, 0xFF, 0x00)}
CLOCK = {"synchronised": (0x00, 0xFF, 0xFF), "not set": (0x00, 0x00, 0xFF)}

# How much of a screen showing the page must be its dark blue background and
# panels (the rest is text, the orrery's drawing, the DSN dishes).
PAGE_BACKGROUND_SHARE = 0.55
# The page's "good" green (#4be08a): the DSN band's "in contact" pills and the
# names of the spacecraft in contact. Without DSN data only the small "live"
# dot and word have it.
GOOD = (0x4B, 0xE0, 0x8A)
DSN_SHOWN_SHARE = 0.002


class Picture:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def samples(self, x0, y0, x1, y1, step):
        for y in range(max(0, y0), min(self.height, y1), step):
            for x in range(max(0, x0), min(self.width, x1), step):
                yield self.pixel(x, y)


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return _read_png(data)
    if data.startswith(b"P6"):
        return _read_ppm(data)
    raise ValueError(f"{path}: neither a binary PPM nor a PNG file")


def _read_ppm(data):
    fields, pos = [], 2
    while len(fields) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[pos:end]))
        pos = end
    width, height, maxval = fields
    if maxval != 255:
        raise ValueError(f"PPM with maxval {maxval}: only 8-bit pictures are read")
    pos += 1  # the single blank after maxval
    rgb = data[pos:pos + 3 * width * height]
    if len(rgb) != 3 * width * height:
        raise ValueError("PPM shorter than its header says")
    return Picture(width, height, rgb)


def _read_png(data):
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError("PNG: only 8-bit RGB or RGBA without interlacing is read")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        _unfilter(kind, line, prev, channels)
        rows.append(line)
        prev = line
    rgb = bytearray()
    for line in rows:
        if channels == 3:
            rgb += line
        else:
            for x in range(width):
                rgb += line[4 * x:4 * x + 3]
    return Picture(width, height, bytes(rgb))


def _unfilter(kind, line, prev, bpp):
    if kind == 0:
        return
    for i in range(len(line)):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if kind == 1:
            p = a
        elif kind == 2:
            p = b
        elif kind == 3:
            p = (a + b) // 2
        elif kind == 4:
            pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
            p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
        else:
            raise ValueError(f"PNG: unknown filter {kind}")
        line[i] = (line[i] + p) & 0xFF


def write_png(picture, path):
    rows = b"".join(b"\x00" + picture.rgb[3 * picture.width * y:3 * picture.width * (y + 1)]
                    for y in range(picture.height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", picture.width, picture.height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def square(picture, index, table):
    """The name of the colour of the index-th corner square (0: rightmost),
    or None when its middle is not one flat colour of the table."""
    x0 = picture.width - SQUARE * (index + 1)
    y0 = picture.height - SQUARE
    # The middle 4x4 pixels: the edges may be blended with what is next to it.
    seen = set(picture.samples(x0 + 2, y0 + 2, x0 + SQUARE - 2, y0 + SQUARE - 2, 1))
    for name, want in table.items():
        if all(all(abs(c - w) <= TOLERANCE for c, w in zip(px, want)) for px in seen):
            return name
    return None


def is_page_background(px):
    """The page's near-black blue (#03060c) and its panels and gradients
    (#060b15, #0a1322, #0b1628); not the console's pure black."""
    r, g, b = px
    return r <= 24 and g <= 40 and b <= 60 and b > r + 2 and b >= g


def is_light(px):
    return sum(px) >= 3 * 200


def has_pointer(picture, x, y, size=32):
    """A pointer drawn at (x, y): an arrow cursor is pure black with a pure
    white outline; the page uses neither colour."""
    black = white = 0
    for px in picture.samples(x, y, x + size, y + size, 1):
        black += px == (0, 0, 0)
        white += px == (255, 255, 255)
    return black >= 8 and white >= 8


def judge(picture):
    """What the screen shows, as a dict of plain values."""
    w, h = picture.width, picture.height
    step = 4
    total = background = good = 0
    for px in picture.samples(0, 0, w, h, step):
        total += 1
        background += is_page_background(px)
        good += all(abs(c - g) <= 12 for c, g in zip(px, GOOD))
    # A prompt or a restore bubble sits at the top right, below the edge.
    corner = list(picture.samples(w * 2 // 3, 0, w, h // 4, 2))
    light_corner = sum(map(is_light, corner)) / max(1, len(corner))
    # The header's title: light text in the top band.
    band = list(picture.samples(0, 0, w, h // 8, 2))
    title = sum(map(is_light, band)) / max(1, len(band))
    return {
        "size": (w, h),
        "rendered": square(picture, 0, MARKER) == "rendered",
        "link": square(picture, 1, LINK),
        "clock": square(picture, 2, CLOCK),
        "background": background / max(1, total),
        "dsn_shown": good / max(1, total) >= DSN_SHOWN_SHARE,
        "light_top_right": light_corner,
        "title_text": title,
    }


def shows_page(j):
    """The display's own page, rendered, over most of the screen, with
    nothing light on top at the top right, and a title."""
    return (j["rendered"] and j["background"] >= PAGE_BACKGROUND_SHARE
            and j["light_top_right"] < 0.15 and j["title_text"] > 0.002)


def describe(j):
    if not j["rendered"]:
        what = "no page marker"
    else:
        what = (f"page marker, link {j['link'] or '?'}, clock {j['clock'] or '?'}, "
                f"{'DSN data' if j['dsn_shown'] else 'no DSN data'}")
    return (f"{what}; page background {j['background']:.0%} of the screen, "
            f"light top right {j['light_top_right']:.0%}, title band {j['title_text']:.1%}")


def main(paths):
    for path in paths:
        j = judge(read(path))
        print(f"{path}: {'page' if shows_page(j) else 'not the page'}: {describe(j)}")


if __name__ == "__main__":
    main(sys.argv[1:])
