"""Well-formed ESP8266 images for the Python fixtures: the same bytes as firmware_image() in
tests/fixtures.cpp. An image boots from address 0: the magic byte 0xE9, one segment that fills the
file, its checksum (0xEF XOR every segment byte) in the last byte of the 16-byte padding."""

import struct


def firmware_image(size, fill=0):
    if size < 32 or size % 16:
        raise ValueError(f"{size} bytes is no image size")
    length = size - 32
    # The bytes repeat every 256; a whole period holds each value once, so it XORs to zero.
    period = bytes((i * 31 + 7 + fill) & 0xFF for i in range(256))
    data = (period * (length // 256 + 1))[:length]
    checksum = 0xEF
    for byte in data[length - length % 256:]:
        checksum ^= byte
    return (b"\xe9\x01\x02\x20" + struct.pack("<III", 0x40100000, 0x40100000, length) + data
            + bytes(15) + bytes([checksum]))


if __name__ == "__main__":
    import sys

    fill = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    sys.stdout.buffer.write(firmware_image(int(sys.argv[1]), fill))
