"""Well-formed ESP8266 images for the Python fixtures: the same bytes as firmware_image() in
tests/fixtures.cpp. An image boots from address 0: the magic byte 0xE9, one segment that fills the
file, its checksum (0xEF XOR every segment byte) in the last byte of the 16-byte padding."""

import struct


def is_image_size(size):
    return size >= 32 and size % 16 == 0


def image_pieces(size, fill=0):
    """The image in pieces of at most 64 KiB, so that a large one is never held whole."""
    if not is_image_size(size):
        raise ValueError(f"{size} bytes is no image size")
    length = size - 32
    # The bytes repeat every 256; a whole period holds each value once, so it XORs to zero.
    period = bytes((i * 31 + 7 + fill) & 0xFF for i in range(256))
    yield b"\xe9\x01\x02\x20" + struct.pack("<III", 0x40100000, 0x40100000, length)
    block = period * 256
    left = length
    while left > 0:
        piece = block[:min(left, len(block))]
        left -= len(piece)
        yield piece
    checksum = 0xEF
    for byte in period[:length % 256]:
        checksum ^= byte
    yield bytes(15) + bytes([checksum])


def firmware_image(size, fill=0):
    return b"".join(image_pieces(size, fill))


if __name__ == "__main__":
    import sys

    fill = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    for piece in image_pieces(int(sys.argv[1]), fill):
        sys.stdout.buffer.write(piece)
