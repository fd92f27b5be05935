"""Images from outside the process: the formats the decoder does not read are
refused before decoding, one record's images cost a bounded amount, what an
image decodes to is bounded by its header, and they are decoded without the
interpreter lock. The runs that could crash the process or exhaust its memory
go in a child process under an address-space limit."""
import json
import re
import shutil
import struct
import subprocess
import sys
import threading
import time
import zlib

from model_configs import configs, layout, node, preprocessor
from test_limits import HT, bmp_declaring, png_declaring, run_limited

XI = layout(["x"], imaginal=["i"])
CLIP = [configs(node("ClipEmbedding", "clipEmbeddingConfig", ggufModelId="tiny-clip.gguf")), XI, "predict_one"]


def image_reader(channels, fields=XI):
    return [configs(preprocessor("ImageToNumeric", imageSizes=[4, 4, channels]), HT), fields, "learn_one"]


def clip_preprocessor(fields=XI):
    return [configs(preprocessor("ClipEmbeddingPreprocessor", ggufModelId="tiny-clip.gguf"), HT), fields,
            "learn_one"]


def outcomes(rows, records, margin=512 << 20):
    """[row][record] outcomes ([exception type, text] or ["done", ""]) of
    `method` of each row's model on each record, a list of image bytes, with
    `margin` bytes of address space to spare."""
    body = (
        "records = [[bytes.fromhex(i) for i in images] for images in args['records']]\n"
        "models = [(tarvel.create_model_from_config(c, l), method) for c, l, method in args['rows']]\n"
        f"limit_memory({margin})\n"
        "print(json.dumps([[outcome(lambda: getattr(m, method)(record(images=r))) for r in records]\n"
        "                  for m, method in models]))\n")
    return run_limited(body, {"rows": rows, "records": [[i.hex() for i in images] for images in records]})


def test_formats_not_read_are_refused_before_decoding():
    """A Softimage PIC of 97 bytes, a valid header then a packet cut short,
    stopped the process in the image reader (1 to 3 channels) and the CLIP
    rows; 16-bit PNM was read with its bytes swapped. Both are refused with
    the documented errors, and a PNG still reads."""
    pic = b"\x53\x80\xF6\x34" + bytes(84) + b"PICT" + struct.pack(">HH", 4, 4) + b"\0"
    assert len(pic) == 97
    pnm16 = b"P5\n2 1\n65535\n" + struct.pack(">HH", 256, 65280)
    rows = [image_reader(c) for c in (1, 2, 3)] + [CLIP, clip_preprocessor()]
    results = outcomes(rows, [[pic], [pnm16], [png_declaring(8, 8)]])
    for row, (pic_result, pnm_result, png_result) in zip(rows, results):
        clip = "Clip" in json.dumps(row[0])
        for (kind, text), reason in ((pic_result, "not an image in a format read here"),
                                     (pnm_result, "PNM with a largest value other than 255")):
            assert kind == "RuntimeError", text
            assert text.startswith(("Failed to process image: " if clip else "Failed to load image: ") + reason)
        assert png_result == ["done", ""]


def test_the_images_of_a_record_are_bounded_together():
    """64 image fields of 118-byte BMPs declaring 16,777,216 x 2 pixels each,
    within the pixel limit one by one, took minutes and gigabytes at 4
    channels: the record is refused before any is decoded, with 512 MB to
    spare, naming the limit."""
    fields = layout(["x"], imaginal=[f"i{k}" for k in range(64)])
    bomb = bmp_declaring(16777216, 2)
    assert len(bomb) == 118
    rows = [image_reader(4, fields), clip_preprocessor(fields)]
    for (kind, text), in outcomes(rows, [[bomb] * 64]):
        assert kind == "ValueError", text
        assert "the images of one record declare" in text and "more than the 33554432 a record may have" in text


def png_inflating_to(size):
    """A grey PNG whose header declares 1 x 1 pixels, and whose data inflates
    to `size` zero bytes."""
    data = zlib.compressobj(9)
    block = bytes(1 << 20)
    body = b"".join(data.compress(block) for _ in range(size >> 20)) + data.flush()
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)) +
            png_chunk(b"IDAT", body) + png_chunk(b"IEND", b""))


def test_what_an_image_decodes_to_is_bounded_by_its_header():
    """A 1 MB PNG declaring 1 x 1 pixels inflated to 1 GB, and was learned (a
    32 KB one inflating to 32 MB is refused as it inflates past its row, the 1
    MB one before inflating, for more data than its row can need); a
    BMP of 64 bytes declaring 64 x 64 pixels was learned as a black image; a
    GIF without an image was refused with no reason. Each is refused, with 256
    MB to spare, by the image reader at every channel count and by the CLIP
    rows."""
    bomb = png_inflating_to(32 << 20)
    assert len(bomb) < 65_000
    short_bmp = b"BM" + struct.pack("<IHHI", 0, 0, 0, 54) + struct.pack(
        "<IiiHHIIiiII", 40, 64, 64, 1, 24, 0, 0, 0, 0, 0, 0)
    short_bmp += bytes(64 - len(short_bmp))
    no_image = b"GIF89a" + struct.pack("<HH", 1, 1) + b"\x80\0\0" + bytes(6) + b";"
    big_bomb = png_inflating_to(1 << 30)
    assert len(big_bomb) < 1_100_000
    cases = {"PNG data that inflates past the 2 bytes its header declares": bomb,
             f"PNG of {len(big_bomb) - 57} bytes of compressed data, more than the 65538 its 2 bytes of rows can need":
             big_bomb,
             "BMP data ends at byte 64, before its pixels do (at byte 12342, cut short)": short_bmp,
             "GIF without an image (its trailer comes first)": no_image}
    rows = [image_reader(c) for c in (1, 2, 3, 4)] + [CLIP, clip_preprocessor()]
    for row, results in zip(rows, outcomes(rows, [[image] for image in cases.values()], margin=256 << 20)):
        clip = "Clip" in json.dumps(row[0])
        for reason, (kind, text) in zip(cases, results):
            assert kind == "RuntimeError", text
            assert text == ("Failed to process image: " if clip else "Failed to load image: ") + reason


def test_a_jpeg_of_too_many_scans_is_refused_before_decoding():
    """Each scan of a JPEG passes over the whole image: a progressive JPEG of
    4096 x 8192 pixels whose last scan was repeated 1,000 times (252 KB)
    decoded for half a minute. Its scans are counted from its markers before
    any is decoded, by the image reader and the CLIP rows."""
    def segment(marker, body):
        return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body

    # A grey 8 x 8 baseline JPEG of one flat block, its one scan repeated.
    one_code = bytes([1] + [0] * 15) + b"\0"  # a code table of one 1-bit code, for symbol 0
    head = (b"\xff\xd8" + segment(0xDB, bytes(65)) + segment(0xC0, struct.pack(">BHHB", 8, 8, 8, 1) + b"\x01\x11\0") +
            segment(0xC4, b"\x00" + one_code) + segment(0xC4, b"\x10" + one_code))
    scan = segment(0xDA, bytes([1, 1, 0, 0, 63, 0])) + b"\x3f"
    jpeg = head + scan * 101 + b"\xff\xd9"
    rows = [image_reader(1), CLIP, clip_preprocessor()]
    for (kind, text), in outcomes(rows, [[jpeg]]):
        assert kind == "ValueError", text
        assert "a JPEG of 101 scans has more than the 100 scans a JPEG may have" in text


def jpeg_segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body


def flat_jpeg_head(side, progressive):
    """A grey JPEG of `side` x `side` pixels up to its first scan, whose
    tables hold one 1-bit code each: zero bytes of scan data code flat
    blocks."""
    one_code = bytes([1] + [0] * 15) + b"\0"
    return (b"\xff\xd8" + jpeg_segment(0xDB, b"\0" + bytes([1] * 64)) +
            jpeg_segment(0xC2 if progressive else 0xC0, struct.pack(">BHHB", 8, side, side, 1) + b"\x01\x11\0") +
            jpeg_segment(0xC4, b"\x00" + one_code) + jpeg_segment(0xC4, b"\x10" + one_code))


def flat_jpeg_scans(blocks, progressive):
    def scan(first, last, data):
        return jpeg_segment(0xDA, bytes([1, 1, 0, first, last, 0])) + bytes(data)
    if progressive:
        return scan(0, 0, blocks // 8) + scan(1, 63, blocks // 8)
    return scan(0, 63, blocks // 4)


def test_images_not_read_to_their_end_are_refused():
    """64 x 64 JPEGs with a marker segment after the frame that the decoder
    refuses (an APP segment of length 1, a DQT of table type 2, a DRI of
    length 5) were learned as a success, their pixels whatever the heap held;
    a JPEG whose scan data is cut to half then given its end marker, and a
    35-byte GIF declaring 8 x 8 whose codes give one pixel, decoded with the
    missing pixels filled in. Each is refused by the image reader at every
    channel count and by the CLIP rows; the same JPEG whole is read."""
    cases = {}
    for progressive in (False, True):
        head, scans = flat_jpeg_head(64, progressive), flat_jpeg_scans(64, progressive)
        for reason, inserted in (("bad APP len", b"\xff\xe1\x00\x01"),
                                 ("bad DQT type", jpeg_segment(0xDB, b"\x20" + bytes(64))),
                                 ("bad DRI len", b"\xff\xdd\x00\x05\x00\x01\x00")):
            cases[(progressive, reason)] = (head + inserted + scans + b"\xff\xd9", reason)
    whole = flat_jpeg_head(64, False) + flat_jpeg_scans(64, False)
    cases["cut"] = (whole[:-8] + b"\xff\xd9", "scan data ends before its last block")
    gif = (b"GIF89a" + struct.pack("<HH", 8, 8) + b"\x80\0\0" + b"\xff" * 6 + b"," + struct.pack("<HHHH", 0, 0, 8, 8) +
           b"\0\x02\x02\x44\x01\0;")
    assert len(gif) == 35
    cases["gif"] = (gif, "raster ends before its pixels do")
    images = [[image] for image, _ in cases.values()] + [[whole + b"\xff\xd9"]]
    rows = [image_reader(c) for c in (1, 2, 3, 4)] + [CLIP, clip_preprocessor()]
    for row, results in zip(rows, outcomes(rows, images)):
        clip = "Clip" in json.dumps(row[0])
        for (_, reason), (kind, text) in zip(cases.values(), results):
            assert kind == "RuntimeError", text
            assert text == ("Failed to process image: " if clip else "Failed to load image: ") + reason
        assert results[-1] == ["done", ""]


def test_a_jpeg_whose_scans_code_too_many_blocks_is_refused_before_decoding():
    """A progressive JPEG of 4096 x 8192 grey pixels with 100 scans decoded
    for 5 to 7 times as long as the same image with its 6: the blocks its
    scans code are counted before decoding (2^23 at most: 16 scans of it)."""
    one_code = bytes([1] + [0] * 15) + b"\0"
    head = (b"\xff\xd8" + jpeg_segment(0xDB, b"\0" + bytes([1] * 64)) +
            jpeg_segment(0xC2, struct.pack(">BHHB", 8, 8192, 4096, 1) + b"\x01\x11\0") +
            jpeg_segment(0xC4, b"\x00" + one_code) + jpeg_segment(0xC4, b"\x10" + one_code))
    scans = jpeg_segment(0xDA, bytes([1, 1, 0, 0, 0, 0])) + bytes(4)
    scans += (jpeg_segment(0xDA, bytes([1, 1, 0, 1, 63, 0])) + bytes(4)) * 16
    rows = [image_reader(1), CLIP, clip_preprocessor()]
    for (kind, text), in outcomes(rows, [[head + scans + b"\xff\xd9"]]):
        assert kind == "ValueError", text
        assert "a JPEG of 17 scans over 4096 x 8192 pixels codes 8912896 blocks, more than the 8388608" in text


def test_no_image_library_name_is_exported(tarvel):
    """tarvel's dynamic symbol table exported the resizer's ten stbir_*
    functions, which another extension in the process may carry in its own
    version. The decoder and the resizer are private to the engine."""
    nm = shutil.which("nm")
    assert nm, "binutils' nm is needed to read the symbol table"
    for library in (tarvel.__file__,):
        names = subprocess.run([nm, "-D", "--defined-only", library], capture_output=True, text=True,
                               check=True).stdout.split()
        assert names, library
        assert [n for n in names if n.startswith("stb")] == []


def test_the_statically_linked_libraries_are_private(tarvel):
    """tarvel exported some 870 ggml_*, 250 llama_*, 97 LGBM_*, 59 mtmd_* and
    61 gguf_* functions (and the engine's own), which the libraries users
    load beside it (llama-cpp-python, lightgbm) carry in their own versions:
    what it links statically is private to it. It exports its module's entry,
    the linker's own names, the C++ standard library's templates its own
    code instantiates (which the standard library's headers keep public),
    and the type information of plain function types that the compiler
    emits as shared (weak) objects."""
    nm = shutil.which("nm")
    assert nm, "binutils' nm is needed to read the symbol table"
    lines = subprocess.run([nm, "-D", "--defined-only", tarvel.__file__], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    names = [line.split()[-1] for line in lines]
    assert "PyInit_tarvel" in names
    standard = re.compile(r"_Z(N|NK|ZN|TI|TS)?St|_ZT[IS]P?F")
    others = [n for n in names if n not in ("PyInit_tarvel", "__bss_start", "_edata", "_end")
              and not standard.match(n)]
    assert others == [], others[:40]


def test_images_decode_without_the_interpreter_lock(tarvel, pellary):
    """While a record's large image decodes, another Python thread runs: with
    thread switches left to the threads themselves, the counting thread
    counts only while the calling thread gives the interpreter lock away."""
    side = 2048
    rows = b"".join(b"\0" + bytes(range(256)) * (side // 256) for _ in range(side))
    image = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)) +
             png_chunk(b"IDAT", zlib.compress(rows, 9)) + png_chunk(b"IEND", b""))
    model = tarvel.create_model_from_config(
        json.dumps({"modelConfigs": [{"algorithm": "PreProcessor", "preprocessorConfig": {
            "preprocessorName": "ImageToNumeric", "imageSizes": [8, 8, 1]}},
            {"algorithm": "HST", "hstConfig": {"nTrees": 2, "height": 2, "windowSize": 4}}]}),
        json.dumps({"imaginal": ["i"]}))
    r = pellary.InputData()
    r.images = [image]
    count, stop = [0], threading.Event()

    def counting():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    thread = threading.Thread(target=counting)
    thread.start()
    try:
        # Decodes until the counting thread has run inside one: a busy machine
        # may not schedule it during the first few (the bound guards a hang).
        counted = []
        while len(counted) < 200 and not any(counted):
            before = count[0]
            model.learn_one(r)
            counted.append(count[0] - before)
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        thread.join()
    assert any(counted), counted


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def grey_png(side, data=None):
    """A grey PNG of `side` x `side` pixels, or its IHDR over `data`."""
    rows = b"".join(b"\0" + bytes((x * 37 + y) & 0xFF for x in range(side)) for y in range(side))
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0)) +
            png_chunk(b"IDAT", zlib.compress(rows) if data is None else data) + png_chunk(b"IEND", b""))


def test_a_record_refused_for_its_image_leaves_the_whole_chain_as_before(tarvel, pellary):
    """In [MinMax, ImageToNumeric, tree] a record whose image did not decode
    was refused after MinMax had learned its values. The images of the
    readers down a chain are read before the first preprocessor learns: the
    chain's bytes stay as they were, with the reader right behind the scaler,
    two preprocessors behind, and the chain under a composite."""
    reader = preprocessor("ImageToNumeric", imageSizes=[4, 4, 1])
    chains = {
        "behind MinMax": configs(preprocessor("MinMax"), reader, HT),
        "behind MinMax and Normal": configs(preprocessor("MinMax"), preprocessor("Normal"), reader, HT),
        "under OVR": configs(node("OVR", "ovrModelSelectionConfig", nClasses=2), preprocessor("MinMax"), reader, HT),
    }
    good = grey_png(8)
    refused = {"cut short": good[:-12], "data that does not inflate": grey_png(8, b"\x78\x01\xff" + bytes(40))}
    for what, config in chains.items():
        model = tarvel.create_model_from_config(config, XI)
        for x, label in ((1.0, 0), (3.0, 1)):
            r = pellary.InputData()
            r.numeric, r.images, r.label = [x], [good], label
            model.learn_one(r)
        before = model.serialize()
        for why, image in refused.items():
            r = pellary.InputData()
            r.numeric, r.images, r.label = [1000.0], [image], 1
            try:
                model.learn_one(r)
                raise AssertionError(f"{what}, {why}: learned")
            except RuntimeError as e:
                assert str(e).startswith("Failed to load image: "), (what, why, str(e))
            assert model.serialize() == before, (what, why)
