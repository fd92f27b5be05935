"""The image reader's ordinary path: microseconds per learn_one of
ImageToNumeric (in front of a small HST) on records of ordinary images,
the median of rounds of calls, for an A/B of two builds (run it with the
Python of each, alternately).

    PYTHONPATH=<installed package> python3 bench/image_ordinary_path.py [rounds]
"""
import argparse
import json
import statistics
import struct
import sys
import time
import zlib

from kolvane_bindings import pellary, tarvel


def png(width, height, channels):
    colour = {1: 0, 3: 2, 4: 6}[channels]
    rows = b"".join(b"\0" + bytes((x * 7 + y * 13) & 0xFF for x in range(width * channels)) for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def flat_jpeg(side, components, progressive):
    """Flat blocks coded with tables of one 1-bit code: every block decodes
    and passes through the transform and the colour conversion."""
    one_code = bytes([1] + [0] * 15) + b"\0"
    frame = struct.pack(">BHHB", 8, side, side, components) + b"".join(bytes([k, 0x11, 0])
                                                                     for k in range(1, components + 1))
    ids = bytes(range(1, components + 1))
    blocks = (side // 8) ** 2

    def scan(which, first, last, size):
        return segment(0xDA, bytes([len(which)]) + b"".join(bytes([i, 0]) for i in which) +
                       bytes([first, last, 0])) + bytes(size)

    out = (b"\xff\xd8" + segment(0xDB, b"\0" + bytes([1] * 64)) + segment(0xC2 if progressive else 0xC0, frame) +
           segment(0xC4, b"\x00" + one_code) + segment(0xC4, b"\x10" + one_code))
    if progressive:
        out += scan(ids, 0, 0, blocks * components // 8)
        out += b"".join(scan(bytes([i]), 1, 63, blocks // 8) for i in ids)
    else:
        out += scan(ids, 0, 63, blocks * components // 4)
    return out + b"\xff\xd9"


def gif(width, height):
    """One code per pixel (4-bit indexes, 5-bit codes), a clear code before
    the table would grow."""
    codes, since = [16], 0
    for p in range(width * height):
        if since == 14:
            codes.append(16)
            since = 0
        codes.append((p * 5) & 15)
        since += 1
    codes.append(17)
    data, pending, count = bytearray(), 0, 0
    for code in codes:
        pending |= code << count
        count += 5
        while count >= 8:
            data.append(pending & 0xFF)
            pending >>= 8
            count -= 8
    if count:
        data.append(pending & 0xFF)
    blocks = b"".join(bytes([len(data[k:k + 255])]) + data[k:k + 255] for k in range(0, len(data), 255))
    return (b"GIF89a" + struct.pack("<HH", width, height) + b"\xf3\0\0" + bytes(range(48)) + b"," +
            struct.pack("<HHHH", 0, 0, width, height) + b"\0\x04" + blocks + b"\0;")


def model(sizes, fields):
    config = {"modelConfigs": [
        {"algorithm": "PreProcessor", "preprocessorConfig": {"preprocessorName": "ImageToNumeric",
                                                             "imageSizes": sizes}},
        {"algorithm": "HST", "hstConfig": {"nTrees": 2, "height": 2, "windowSize": 4}}]}
    return tarvel.create_model_from_config(json.dumps(config),
                                           json.dumps({"imaginal": [f"i{k}" for k in range(fields)]}))


CASES = [
    ("PNG 224 x 224 colour, 3 channels, to 64 x 64", [64, 64, 3], [png(224, 224, 3)], 200),
    ("8 PNGs 16 x 16 grey, 1 channel", [16, 16, 1], [png(16, 16, 1)] * 8, 2000),
    ("baseline JPEG 1024 x 1024 grey, 1 channel, to 64 x 64", [64, 64, 1], [flat_jpeg(1024, 1, False)], 20),
    ("progressive JPEG 1024 x 1024 colour, 3 channels, to 64 x 64", [64, 64, 3], [flat_jpeg(1024, 3, True)], 10),
    ("8 baseline JPEGs 16 x 16 colour, 3 channels", [16, 16, 3], [flat_jpeg(16, 3, False)] * 8, 2000),
    ("GIF 256 x 256, 3 channels, to 64 x 64", [64, 64, 3], [gif(256, 256)], 100),
    ("8 GIFs 16 x 16, 3 channels", [16, 16, 3], [gif(16, 16)] * 8, 2000),
]

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("rounds", type=int, nargs="?", default=7, help="rounds of calls per case (default 7)")
rounds = parser.parse_args().rounds
for what, sizes, images, calls in CASES:
    m = model(sizes, len(images))
    r = pellary.InputData()
    r.images = images
    m.learn_one(r)
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(calls):
            m.learn_one(r)
        times.append((time.perf_counter() - start) / calls * 1e6)
    print(f"{what}: {statistics.median(times):.1f} us per learn_one (min {min(times):.1f})")
