"""Time and peak memory of the costliest records the image limits let through
(and of one they refuse), each in a fresh process: the record's images are
made here as small compressed files declaring large sizes.

    PYTHONPATH=<installed package> python3 bench/image_worst_case.py
"""
import json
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
r.images = [bytes.fromhex(i) for i in args["images"]]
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
]

for what, (config, layout, method), images in CASES:
    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, input=json.dumps(
        {"config": config, "layout": layout, "method": method, "images": [i.hex() for i in images]}))
    if done.returncode != 0:
        print(f"{what}: exit {done.returncode} {done.stderr[-500:]}")
        continue
    outcome, seconds, megabytes = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"{what}: {outcome}, {seconds:.2f} s, +{megabytes:.0f} MB peak")
