"""Well-formed ESP8266 images for the Python fixtures: the same bytes as firmware_image() in
tests/fixtures.cpp. An image boots from address 0: the magic byte 0xE9, one segment that fills the
file, its checksum (0xEF XOR every segment byte) in the last byte of the 16-byte padding.

With --layout NAME it writes instead one of the files that esptool makes of real programs, laid out
as esptool's documentation of the image format describes them (see LAYOUTS), for the image
check's tests."""

import hashlib
import struct
import zlib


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


def program_bytes(size, seed):
    """Stand-in bytes of a compiled program, `size` of them (a multiple of 4, as esptool pads
    each segment to 4 bytes)."""
    if size % 4:
        raise ValueError(f"{size} bytes is no segment length")
    return bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(size))


def rom_image(segments, entry, extended_header=b"", flash_mode=2, flash_size_freq=0x20):
    """An image as a boot ROM loads it: the 8-byte header (magic 0xE9, the number of segments,
    flash mode, flash size and frequency, entry point), the extended header of the ESP32 family
    when given, each segment as its load address, its length and its bytes, then zeros up to one
    byte short of a multiple of 16 and the checksum, 0xEF XOR every segment byte."""
    image = bytearray(struct.pack("<BBBBI", 0xE9, len(segments), flash_mode, flash_size_freq,
                                  entry))
    image += extended_header
    checksum = 0xEF
    for address, data in segments:
        image += struct.pack("<II", address, len(data)) + data
        for byte in data:
            checksum ^= byte
    image += bytes(15 - len(image) % 16)
    image.append(checksum)
    return bytes(image)


def placed(parts, fill):
    """Parts put at their flash addresses, as esptool's merge_bin joins them: the gaps `fill`."""
    merged = bytearray()
    for address, data in parts:
        merged += bytes([fill]) * (address - len(merged))
        merged += data
    return bytes(merged)


def esp8266_deepsleep():
    """An SDK program with one IRAM segment in its image at 0 and its irom0 part, which runs from
    flash, at 0x10000: the file holds the image, zeros up to 0x10000, then the irom part."""
    image = rom_image([(0x40100000, program_bytes(1204, 1))], entry=0x40100004)
    return placed([(0, image), (0x10000, program_bytes(3072, 2))], fill=0)


def esp8266_merged_v1():
    """`elf2image --version=1`'s two files joined by `merge_bin`: 0x00000.bin (the IRAM code and
    the DRAM data, three segments) at 0 and 0x10000.bin (the irom0 part) at 0x10000, the gap
    filled with 0xFF."""
    image = rom_image([(0x40100000, program_bytes(27412, 3)),
                       (0x3FFE8000, program_bytes(1296, 4)),
                       (0x3FFE8510, program_bytes(740, 5))], entry=0x40100588)
    return placed([(0, image), (0x10000, program_bytes(196608, 6))], fill=0xFF)


def esp32_application(chip_id):
    """An application of the ESP32 family, for the chip that `chip_id` names: after the header,
    the 16-byte extended header (WP pin, SPI pin drive settings, chip id, minimal chip revision,
    minimal and maximal revisions as major * 100 + minor, four reserved bytes, and 1 for the
    SHA-256 appended after the checksum), four segments, and that SHA-256."""
    extended = struct.pack("<B3sHBHH4sB", 0xEE, bytes(3), chip_id, 0, 0, 99, bytes(4), 1)
    image = rom_image([(0x3F000020, program_bytes(2136, 7)),
                       (0x3FFBE150, program_bytes(1120, 8)),
                       (0x40022000, program_bytes(3732, 9)),
                       (0x40080020, program_bytes(4916, 10))],
                      entry=0x40022C94, extended_header=extended, flash_size_freq=0x1F)
    return image + hashlib.sha256(image).digest()


def esp8266_v2():
    """`elf2image --version=2`: the header with the magic 0xEA (four segments, by esptool's
    count), the irom0 part as one segment padded to 16 bytes, then an image of the other
    segments as a boot ROM loads it, and the CRC-32 of all of it; a boot loader at 0 starts it
    from elsewhere in flash."""
    irom = program_bytes(2048, 11)
    head = struct.pack("<BBBBI", 0xEA, 4, 2, 0x20, 0x40100004) + struct.pack("<II", 0, len(irom))
    body = head + irom + rom_image([(0x40100000, program_bytes(1204, 12)),
                                    (0x3FFE8000, program_bytes(128, 13))], entry=0x40100004)
    return body + struct.pack("<I", zlib.crc32(body) & 0xFFFFFFFF)


LAYOUTS = {
    "esp8266_deepsleep.bin": esp8266_deepsleep,
    "esp8266_merged_v1.bin": esp8266_merged_v1,
    "esp32s2_application.bin": lambda: esp32_application(2),
    "esp8266_v2.bin": esp8266_v2,
}


if __name__ == "__main__":
    import sys

    if sys.argv[1] == "--layout":
        sys.stdout.buffer.write(LAYOUTS[sys.argv[2]]())
        sys.exit(0)
    fill = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    for piece in image_pieces(int(sys.argv[1]), fill):
        sys.stdout.buffer.write(piece)
