"""The screen judge on small drawn pictures: what the kiosk's screen can show
(the page, a text console, an error page, a prompt on top, a pointer)."""

import os
import tempfile
import unittest

import screen

W, H = 320, 200
BG = (0x03, 0x06, 0x0C)
PANEL = (0x0A, 0x13, 0x22)
TEXT = (0xF1, 0xF5, 0xFB)
GOOD = (0x4B, 0xE0, 0x8A)


def canvas(colour):
    return bytearray(bytes(colour) * (W * H))


def fill(rgb, x0, y0, x1, y1, colour):
    for y in range(y0, y1):
        for x in range(x0, x1):
            rgb[3 * (y * W + x):3 * (y * W + x) + 3] = bytes(colour)


def page(marker=True, link=(0, 255, 0), clock=(0, 255, 255), blend_edges=False, dsn=False):
    """The page: background, a panel, a title, and the three corner squares;
    with dsn, the green pills of the spacecraft in contact."""
    rgb = canvas(BG)
    fill(rgb, 10, 60, 150, 180, PANEL)
    fill(rgb, 10, 5, 120, 18, TEXT)  # the title's text, as a block
    fill(rgb, 160, 150, 164, 154, GOOD)  # the "live" dot
    if dsn:
        for x in range(160, 300, 35):
            fill(rgb, x, 160, x + 30, 168, GOOD)
    squares = [(255, 0, 255) if marker else None, link, clock]
    for i, colour in enumerate(squares):
        if colour is None:
            continue
        x0 = W - 8 * (i + 1)
        fill(rgb, x0, H - 8, x0 + 8, H, colour)
        if blend_edges:  # a square's outer pixels mixed with its neighbour
            mixed = tuple((c + b) // 2 for c, b in zip(colour, BG))
            fill(rgb, x0, H - 8, x0 + 8, H - 7, mixed)
            fill(rgb, x0, H - 8, x0 + 1, H, mixed)
    return rgb


class JudgeTest(unittest.TestCase):
    def judge(self, rgb):
        return screen.judge(screen.Picture(W, H, bytes(rgb)))

    def test_what_the_screen_shows(self):
        console = canvas((0, 0, 0))
        fill(console, 0, 0, 200, 8, (170, 170, 170))  # a line of console text
        sad_tab = canvas((0x20, 0x21, 0x24))  # Chromium's dark error page
        fill(sad_tab, 120, 80, 200, 100, (232, 234, 237))
        bubble = page()
        fill(bubble, W - 110, 10, W - 10, 45, (255, 255, 255))  # a prompt at the top right
        untitled = page()
        fill(untitled, 10, 5, 120, 18, BG)
        cases = [
            # name, picture, shows the page, link, clock
            ("page, live, clock set", page(), True, "live", "synchronised"),
            ("page, squares with blended edges", page(blend_edges=True), True, "live", "synchronised"),
            ("page, link lost", page(link=(255, 0, 0)), True, "lost", "synchronised"),
            ("page, connecting, clock not set", page(link=(255, 255, 0), clock=(0, 0, 255)), True,
             "connecting", "not set"),
            ("page before the catalogue rendered", page(marker=False), False, "live", "synchronised"),
            ("page with a prompt on top", bubble, False, "live", "synchronised"),
            ("page without its title", untitled, False, "live", "synchronised"),
            ("text console", console, False, None, None),
            ("browser error page", sad_tab, False, None, None),
        ]
        for name, rgb, shows, link, clock in cases:
            with self.subTest(name):
                j = self.judge(rgb)
                self.assertEqual(screen.shows_page(j), shows, screen.describe(j))
                self.assertEqual(j["link"], link)
                self.assertEqual(j["clock"], clock)

    def test_dsn_data_on_the_page(self):
        self.assertFalse(self.judge(page())["dsn_shown"])
        self.assertTrue(self.judge(page(dsn=True))["dsn_shown"])

    def test_a_square_of_another_colour_is_not_read_as_one_of_the_table(self):
        j = self.judge(page(link=(255, 128, 0)))  # orange: neither red nor yellow
        self.assertIsNone(j["link"])
        self.assertTrue(j["rendered"])

    def test_pointer(self):
        rgb = page()
        # An arrow: white outline, black inside, at (100, 100).
        fill(rgb, 100, 100, 112, 120, (255, 255, 255))
        fill(rgb, 101, 101, 110, 118, (0, 0, 0))
        with_arrow = screen.Picture(W, H, bytes(rgb))
        self.assertTrue(screen.has_pointer(with_arrow, 100, 100))
        self.assertFalse(screen.has_pointer(with_arrow, 200, 40))
        self.assertFalse(screen.has_pointer(screen.Picture(W, H, bytes(page())), 100, 100))


class FileTest(unittest.TestCase):
    def test_ppm_in_png_out_and_back(self):
        rgb = page(link=(255, 0, 0))
        with tempfile.TemporaryDirectory() as d:
            ppm = os.path.join(d, "shot.ppm")
            with open(ppm, "wb") as f:
                f.write(b"P6\n# QEMU\n%d %d\n255\n" % (W, H) + bytes(rgb))
            picture = screen.read(ppm)
            self.assertEqual((picture.width, picture.height, picture.rgb), (W, H, bytes(rgb)))
            png = os.path.join(d, "shot.png")
            screen.write_png(picture, png)
            self.assertEqual(screen.read(png).rgb, bytes(rgb))

    def test_not_a_picture(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x")
            with open(path, "wb") as f:
                f.write(b"GIF89a")
            with self.assertRaises(ValueError):
                screen.read(path)
            with open(path, "wb") as f:
                f.write(b"P6 4 4 255\n" + b"\0" * 10)
            with self.assertRaises(ValueError):
                screen.read(path)


if __name__ == "__main__":
    unittest.main()
