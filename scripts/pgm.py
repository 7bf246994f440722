"""Binary Netpbm files for the project's Python scripts: one reader and one
writer, so that every script takes the same files the same way.

    import pgm                      # with scripts/ on sys.path
    image = pgm.read_pgm(path)      # uint8 array, rows x columns
    pgm.write_pgm(path, image)

The header is the magic, the width, the height and the maximum value,
separated by whitespace, with comments ("#" to the end of the line)
allowed between them; a single whitespace byte follows the maximum value.
Samples are one byte (maximum 1 to 255); a maximum other than 255 is
scaled to 0..255 and rounded, so that every script sees the same scale.
Needs python3-numpy.
"""
import numpy as np

# The largest maximum value of a one-byte sample.
MAX_BYTE_SAMPLE = 255


def parse_header(data, name):
    """(magic, width, height, maxval, offset of the raster) of a Netpbm
    file's bytes."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while pos < len(data) and data[pos:pos + 1] not in (b"\n", b"\r"):
                pos += 1
            continue
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace() and data[pos:pos + 1] != b"#":
            pos += 1
        if start == pos:
            raise ValueError("%s: truncated header" % name)
        fields.append(data[start:pos])
    try:
        width, height, maxval = (int(x) for x in fields[1:])
    except ValueError:
        raise ValueError("%s: the header's sizes are not numbers" % name) from None
    return fields[0], width, height, maxval, pos + 1


def decode(data, name, magic=b"P5"):
    """The samples of a P5 (grey, rows x columns) or P6 (colour, rows x
    columns x 3) file's bytes as uint8, on the 0..255 scale."""
    found, width, height, maxval, pos = parse_header(data, name)
    if found != magic:
        raise ValueError("%s: not a %s file (magic %r)" % (name, magic.decode(), found))
    if not 0 < maxval <= MAX_BYTE_SAMPLE:
        raise ValueError("%s: maximum value %d is not one byte" % (name, maxval))
    channels = 3 if magic == b"P6" else 1
    count = width * height * channels
    raster = data[pos:pos + count]
    if len(raster) != count:
        raise ValueError("%s: raster is %d bytes, expected %d" % (name, len(raster), count))
    samples = np.frombuffer(raster, dtype=np.uint8)
    samples = samples.reshape((height, width, 3) if channels == 3 else (height, width))
    if maxval != MAX_BYTE_SAMPLE:
        samples = np.rint(samples.astype(np.float64) * (255.0 / maxval)).astype(np.uint8)
    return samples


def read_pgm(path):
    """A binary PGM (P5) file as a uint8 array, rows x columns."""
    with open(path, "rb") as f:
        return decode(f.read(), path)


def encode(image):
    """The bytes of a binary PGM (maximum 255) holding a uint8 array."""
    image = np.ascontiguousarray(image, dtype=np.uint8)
    return b"P5\n%d %d\n255\n" % (image.shape[1], image.shape[0]) + image.tobytes()


def write_pgm(path, image):
    with open(path, "wb") as f:
        f.write(encode(image))
