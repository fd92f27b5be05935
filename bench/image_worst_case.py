"""Time and peak memory of the costliest records the image limits let through
(and of those they refuse), each in a fresh process: the record's images are
made here as small compressed files declaring large sizes, or declaring a
small size over data that inflates far past it, a progressive JPEG whose
last scan is repeated, GIFs whose codes walk the longest chains, or PNGs
whose data is as many empty deflate blocks as their rows let them hold. Then
the seconds from SIGINT to KeyboardInterrupt during the longest of them.

    PYTHONPATH=<installed package> python3 bench/image_worst_case.py [words of the cases to run]
"""
import argparse
import json
import os
import struct
import subprocess
import sys
import zlib

CHILD = r'''
import json, resource, sys, time
from kolvane_bindings import pellary, tarvel
args = json.loads(sys.stdin.read())
model = tarvel.create_model_from_config(args["config"], args["layout"])
r = pellary.InputData()
r.images = [bytes.fromhex(i) for i in args["images"]] + [open(f, "rb").read() for f in args.get("files", [])]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
try:
    getattr(model, args["method"])(r)
    outcome = "done"
except Exception as e:
    outcome = type(e).__name__
print(json.dumps([outcome, time.perf_counter() - start,
                  (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024]))
'''


def png(width, height, colour_type=0, depth=8):
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    row = b"\0" + bytes(width * channels * depth // 8)
    packer = zlib.compressobj(9)
    data = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def png_bomb(inflated, chunk=1 << 20):
    """A grey PNG whose header declares 1 x 1 pixels and whose data inflates
    to `inflated` zero bytes."""
    packer = zlib.compressobj(9)
    zeros = bytes(chunk)
    data = b"".join(packer.compress(zeros) for _ in range(inflated // chunk)) + packer.flush()

    def piece(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + piece(b"IHDR", header) + piece(b"IDAT", data) + piece(b"IEND", b"")


def progressive_jpeg(width, height, repeats):
    """A valid progressive grey JPEG of a flat image: a DC scan, a first AC
    scan of the upper bits, then the AC refinement scan `repeats` times. Each
    refinement scan is some 40 bytes (runs of empty blocks) and passes over
    every block of the image, the last of its data coding the last block."""
    def segment(marker, body):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body

    def entropy(bits):
        bits += "1" * (-len(bits) % 8)
        out = bytearray()
        for k in range(0, len(bits), 8):
            out.append(int(bits[k:k + 8], 2))
            if out[-1] == 0xFF:
                out.append(0)
        return bytes(out)

    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    assert blocks % (1 << 14) == 0, "sides whose blocks come in runs of 2^14"
    # The one AC symbol 0xE0 and 14 extra bits of zeros: a run of 2^14 empty
    # blocks (with ones, 2^15 - 1).
    runs = ("0" + "0" * 14) * (blocks >> 14)

    def scan(ss, se, ah_al, data):
        return segment(0xDA, bytes([1, 1, 0x00, ss, se, ah_al])) + data

    out = b"\xff\xd8" + segment(0xDB, b"\0" + bytes([1] * 64))
    out += segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + bytes([1, 0x11, 0]))
    out += segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
    out += segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\xe0")
    out += scan(0, 0, 0x00, entropy("0" * blocks))
    ac = entropy(runs)
    out += scan(1, 63, 0x01, ac)
    out += scan(1, 63, 0x10, ac) * repeats
    return out + b"\xff\xd9"


def gif_chains(width, height, size=None):
    """A grey GIF of `width` x `height` pixels whose LZW codes (12 bits at
    most) build the longest chains the table holds and then emit the longest
    one, again and again; after a clear code, the same. It goes on until its
    data is `size` bytes, or, without a size, until it has coded the pixels."""
    clear, end = 4, 5
    bits = bytearray()
    pending, count = 0, 0
    pixels = 0

    def put(code, size_bits):
        nonlocal pending, count
        pending |= code << count
        count += size_bits
        while count >= 8:
            bits.append(pending & 0xFF)
            pending >>= 8
            count -= 8

    def full():
        return len(bits) >= size if size else pixels >= width * height

    code_size = 3
    while not full():
        # A clear code (of the size codes have now), then the decoder's
        # table: 6 entries, codes of 3 bits.
        put(clear, code_size)
        avail, code_size, old = clear + 2, 3, None
        chain = {}
        while not full():
            if old is None:
                code, length = 0, 1
            elif avail <= 4095:
                code, length = avail, chain[old] + 1  # the entry made by this very code
            else:
                code, length = 4095, chain[4095]
            if old is not None:
                if avail >= 8192:
                    break
                chain[avail] = chain[old] + 1 if old in chain else 2
                avail += 1
            chain.setdefault(code, length)
            put(code, code_size)
            pixels += chain[code]
            old = code
            if (avail & ((1 << code_size) - 1)) == 0 and avail <= 0x0FFF:
                code_size += 1
    put(end, code_size)
    if count:
        bits.append(pending & 0xFF)
    blocks = b"".join(bytes([len(bits[k:k + 255])]) + bits[k:k + 255] for k in range(0, len(bits), 255))
    return (b"GIF89a" + struct.pack("<HH", width, height) + b"\x81\0\0" + bytes(range(12)) +
            b"," + struct.pack("<HHHH", 0, 0, width, height) + b"\0\x02" + blocks + b"\0;")


class Bits:
    """Deflate's bit order: values first bit first, Huffman codes first bit
    of the code first."""
    def __init__(self):
        self.out, self.pending, self.count = bytearray(), 0, 0

    def put(self, value, count):
        self.pending |= value << self.count
        self.count += count
        while self.count >= 8:
            self.out.append(self.pending & 0xFF)
            self.pending >>= 8
            self.count -= 8

    def code(self, code, length):
        self.put(int(format(code, f"0{length}b")[::-1], 2), length)

    def flush(self):
        if self.count:
            self.out.append(self.pending & 0xFF)
        self.pending = self.count = 0
        return bytes(self.out)


def empty_blocks(kind, count):
    """`count` empty deflate blocks (a multiple of 4, which ends on a byte):
    "fixed" (10 bits: the fixed code's end) or "dynamic" (58 bits: code
    lengths that give the end code alone its 8-bit code, each block's tables
    built anew)."""
    bits = Bits()
    for _ in range(4):
        if kind == "fixed":
            bits.put(0, 1), bits.put(1, 2), bits.code(0, 7)
        else:
            bits.put(0, 1), bits.put(2, 2), bits.put(0, 5), bits.put(0, 5), bits.put(1, 4)
            for length in (0, 0, 1, 0, 1):  # of the code length codes 16, 17, 18, 0, 8
                bits.put(length, 3)
            # 138 and 118 zeros (code 18), then 8 and 8 (code 8): the end code and one distance.
            bits.code(1, 1), bits.put(127, 7), bits.code(1, 1), bits.put(107, 7), bits.code(0, 1), bits.code(0, 1)
            bits.code(0, 8)
    assert bits.count == 0
    return bits.flush() * (count // 4)


def zero_rows(size):
    """The final fixed block of `size` zero bytes: a literal 0, then copies
    of 258 bytes at distance 1."""
    bits = Bits()
    bits.put(1, 1), bits.put(1, 2)
    bits.code(0x30, 8)
    copies, rest = divmod(size - 1, 258)
    for _ in range(copies):
        bits.code(0b11000101, 8), bits.code(0, 5)  # length 258, distance 1
    for _ in range(rest):
        bits.code(0x30, 8)
    bits.code(0, 7)
    return bits.flush()


def png_of_blocks(width, height, depth, kind, size=None, blocks=0):
    """A grey PNG whose rows are zeros, with empty blocks of `kind` before
    them: as many as its rows let it hold (their bytes / 64 + 64, the block
    that codes the rows included) and `blocks` more, or, with a `size`, up
    to that many bytes of data."""
    rows = height * (1 + (width * depth + 7) // 8)
    tail = zero_rows(rows) + struct.pack(">I", zlib.adler32(bytes(rows)))
    if size:
        count = (size - 2 - len(tail)) // (29 if kind == "dynamic" else 5) * 4
    else:
        count = (rows // 64 + 64 - 1 + blocks + 3) // 4 * 4
        count -= 0 if blocks else 4
    data = b"\x78\x01" + empty_blocks(kind, count) + tail

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    header = struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def bmp(width, height):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0)
    return b"BM" + struct.pack("<IHHI", 0, 0, 0, 54) + info + bytes(64)


def reader(sizes, fields):
    config = {"modelConfigs": [
        {"algorithm": "PreProcessor", "preprocessorConfig": {"preprocessorName": "ImageToNumeric",
                                                             "imageSizes": sizes}},
        {"algorithm": "HST", "hstConfig": {"nTrees": 2, "height": 2, "windowSize": 4}}]}
    return json.dumps(config), json.dumps({"imaginal": [f"i{k}" for k in range(fields)]}), "learn_one"


CASES = [
    ("64 BMPs of 16777216 x 2, 4 channels (refused)", reader([8, 8, 4], 64), [bmp(16777216, 2)] * 64),
    ("2 grey PNGs of 4096 x 4096 to 224 x 224, 1 channel", reader([224, 224, 1], 2), [png(4096, 4096)] * 2),
    ("16-bit RGBA PNG of 2048 x 2048, 1 channel", reader([224, 224, 1], 1), [png(2048, 2048, 6, 16)]),
    ("RGBA PNG of 4096 x 2048 to 224 x 224, 4 channels", reader([224, 224, 4], 1), [png(4096, 2048, 6)]),
    ("RGB PNG of 3344 x 3344 to 224 x 224, 3 channels", reader([224, 224, 3], 1), [png(3344, 3344, 2)]),
    ("grey PNG of 65535 x 1 to 4096 x 1 (resize set-up)", reader([4096, 1, 1], 1), [png(65535, 1)]),
    ("1 x 1 PNG of 1.0 MB inflating to 1 GB, 1 channel", reader([1, 1, 1], 1), [png_bomb(1 << 30)]),
    ("8 fields of 1 x 1 PNGs of 0.25 MB inflating to 256 MB", reader([1, 1, 1], 8), [png_bomb(1 << 28)] * 8),
    ("progressive JPEG 4096 x 8192 grey, 10 refinement scans", reader([224, 224, 1], 1),
     [progressive_jpeg(4096, 8192, 10)]),
    ("progressive JPEG 4096 x 8192 grey, 14 refinement scans (16 scans: the block limit)", reader([224, 224, 1], 1),
     [progressive_jpeg(4096, 8192, 14)]),
    ("progressive JPEG 4096 x 8192 grey, 30 refinement scans (32 scans)", reader([224, 224, 1], 1),
     [progressive_jpeg(4096, 8192, 30)]),
    ("progressive JPEG 4096 x 8192 grey, 98 refinement scans (100 scans)", reader([224, 224, 1], 1),
     [progressive_jpeg(4096, 8192, 98)]),
    ("progressive JPEG 4096 x 8192 grey, 1,000 refinement scans", reader([224, 224, 1], 1),
     [progressive_jpeg(4096, 8192, 1000)]),
    ("progressive JPEG 4096 x 8192 grey, 5,000 refinement scans", reader([224, 224, 1], 1),
     [progressive_jpeg(4096, 8192, 5000)]),
    ("GIF 1 x 1 of 1.01 MB of the longest chains", reader([1, 1, 1], 1), [gif_chains(1, 1, 1_010_000)]),
    ("4 fields of GIFs 1 x 1 of 1.01 MB of the longest chains", reader([1, 1, 1], 4),
     [gif_chains(1, 1, 1_010_000)] * 4),
    ("GIF 1 x 1 of 4 MB of the longest chains", reader([1, 1, 1], 1), [gif_chains(1, 1, 4_000_000)]),
    ("GIF 4096 x 2048 of the longest chains (2^23 pixels x 4: the record limit)", reader([224, 224, 1], 1),
     [gif_chains(4096, 2048)]),
    # Made when run (functions), then handed over in a file.
    ("1 x 1 PNG of 8 MB of empty fixed blocks (refused)", reader([1, 1, 1], 1),
     [lambda: png_of_blocks(1, 1, 8, "fixed", 8 << 20)]),
    ("grey PNG of 5792 x 5792 (32 MB of rows), empty fixed blocks", reader([224, 224, 1], 1),
     [lambda: png_of_blocks(5792, 5792, 8, "fixed")]),
    ("grey PNG of 5792 x 5792 (32 MB of rows), empty dynamic blocks", reader([224, 224, 1], 1),
     [lambda: png_of_blocks(5792, 5792, 8, "dynamic")]),
    ("grey PNG of 5792 x 5792 (32 MB of rows), one block past its bound (refused)", reader([224, 224, 1], 1),
     [lambda: png_of_blocks(5792, 5792, 8, "dynamic", blocks=1)]),
]


def made(images):
    """The images given as bytes, hex; those made when run, in files."""
    import tempfile
    given = [i.hex() for i in images if isinstance(i, bytes)]
    files = []
    for make in (i for i in images if not isinstance(i, bytes)):
        with tempfile.NamedTemporaryFile(prefix="kolvane-image-", delete=False) as out:
            out.write(make())
            files.append(out.name)
    return given, files

# The seconds from SIGINT (sent by a thread of the process once the call has
# run for `after` seconds) to KeyboardInterrupt, and the call's seconds when
# no signal comes.
SIGNAL_CHILD = r'''
import json, os, signal, sys, threading, time
from kolvane_bindings import pellary, tarvel
args = json.loads(sys.stdin.read())
model = tarvel.create_model_from_config(args["config"], args["layout"])
r = pellary.InputData()
r.images = [bytes.fromhex(i) for i in args["images"]] + [open(f, "rb").read() for f in args.get("files", [])]
call = getattr(model, args["method"])
start = time.perf_counter()
try:
    call(r)
except Exception as e:
    print(json.dumps(["alone", type(e).__name__, time.perf_counter() - start]))
    sys.exit()
alone = time.perf_counter() - start
sent = []
def send():
    time.sleep(args["after"])
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=send, daemon=True).start()
start = time.perf_counter()
try:
    call(r)
    outcome = "done"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
ended = time.perf_counter()
print(json.dumps([outcome, alone, ended - sent[0] if sent else None]))
'''

SIGNALLED = [
    ("progressive JPEG 4096 x 8192 grey, 16 scans", [224, 224, 1], [progressive_jpeg(4096, 8192, 14)]),
    ("GIF 4096 x 2048 of the longest chains", [224, 224, 1], [gif_chains(4096, 2048)]),
    ("4 fields of GIFs 1 x 1 of 1.01 MB of the longest chains", [1, 1, 1], [gif_chains(1, 1, 1_010_000)] * 4),
    ("grey PNG of 5792 x 5792, empty dynamic blocks", [224, 224, 1],
     [lambda: png_of_blocks(5792, 5792, 8, "dynamic")]),
]

parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
parser.add_argument("words", nargs="*", metavar="WORD", help="run only the cases whose names contain one of these")
only = parser.parse_args().words
for what, (config, layout, method), images in CASES:
    if only and not any(word in what for word in only):
        continue
    given, files = made(images)
    try:
        done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, input=json.dumps(
            {"config": config, "layout": layout, "method": method, "images": given, "files": files}))
        size = (sum(len(i) // 2 for i in given) + sum(os.path.getsize(f) for f in files)) / 1e6
    finally:
        for f in files:
            os.remove(f)
    if done.returncode != 0:
        print(f"{what}: exit {done.returncode} {done.stderr[-500:]}")
        continue
    outcome, seconds, megabytes = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"{what} ({size:.2f} MB): {outcome}, {seconds:.2f} s, +{megabytes:.0f} MB peak")

for what, sizes, images in SIGNALLED:
    if only and not any(word in what for word in only):
        continue
    for method in ("learn_one", "predict_one"):
        config, layout, _ = reader(sizes, len(images))
        given, files = made(images)
        try:
            done = subprocess.run([sys.executable, "-c", SIGNAL_CHILD], capture_output=True, text=True,
                                  input=json.dumps({"config": config, "layout": layout, "method": method,
                                                    "images": given, "files": files, "after": 0.3}))
        finally:
            for f in files:
                os.remove(f)
        if done.returncode != 0:
            print(f"{what}, {method}, SIGINT: exit {done.returncode} {done.stderr[-500:]}")
            continue
        result = json.loads(done.stdout.strip().splitlines()[-1])
        if result[0] == "alone":
            print(f"{what}, {method}: {result[1]} in {result[2]:.2f} s")
            continue
        outcome, alone, after_signal = result
        late = "no signal sent (the call ended first)" if after_signal is None else \
            f"{after_signal:.2f} s from SIGINT to {outcome}"
        print(f"{what}, {method}: {alone:.2f} s whole; SIGINT at 0.3 s: {late}")
