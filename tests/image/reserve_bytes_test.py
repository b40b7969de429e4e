#!/usr/bin/env python3
"""The reserve_bytes formula (tools/image_reserve.py): one row per term, each
row's inputs chosen so that this term alone decides the result."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from image_reserve import RESERVE_ALIGNMENT, reserve_bytes, reserve_terms  # noqa: E402

# A 64 MiB kernel compressed to 16 MiB, in an image of 17 MiB.
LARGE = dict(decompressed_bytes=0x4000000, decompression_margin=0x20079, frame_bytes=0x1000000,
             kernel_region_bytes=0x4000000, payload_start=0x300, payload_end=0x1000400,
             image_end=0x1100000)

ROWS = [
    # (row, inputs, the deciding term, reserve_bytes)
    ("in-place margin", LARGE, "in-place decompression margin", 0x4120000),
    ("large zero data", dict(LARGE, kernel_region_bytes=0x8000000),
     "kernel region below the copy's code", 0x8100000),
    ("small kernel, large image",
     dict(decompressed_bytes=0x100000, decompression_margin=0x20000, frame_bytes=0x400000,
          kernel_region_bytes=0x200000, payload_start=0x300, payload_end=0x400304,
          image_end=0x1230000),
     "image extent", 0x1230000),
]


def aligned(value):
    return (value + RESERVE_ALIGNMENT - 1) // RESERVE_ALIGNMENT * RESERVE_ALIGNMENT


class ReserveBytes(unittest.TestCase):
    def test_each_term_decides_one_row(self):
        for row, inputs, term, expected in ROWS:
            with self.subTest(row):
                self.assertEqual(reserve_bytes(**inputs), expected)
                terms = reserve_terms(**inputs)
                others = max(v for k, v in terms.items() if k != term)
                # Without this term the result would differ.
                self.assertLess(aligned(others), expected)

    def test_rounds_up_to_64_kib(self):
        # The in-place bound one byte past a 64 KiB multiple, and exactly on it.
        past = dict(LARGE, decompression_margin=0x20301)
        self.assertEqual(reserve_terms(**past)["in-place decompression margin"], 0x4120001)
        self.assertEqual(reserve_bytes(**past), 0x4130000)  # 4 KiB rounding would give 0x4121000
        on = dict(LARGE, decompression_margin=0x20300)
        self.assertEqual(reserve_bytes(**on), 0x4120000)


if __name__ == "__main__":
    unittest.main()
