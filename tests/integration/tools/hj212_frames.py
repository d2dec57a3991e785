"""HJ 212 frames for the tool tests' scripted peers: the CRC and the envelope."""


def crc16(data: bytes) -> int:
    r = 0xFFFF
    for b in data:
        r = (r >> 8) ^ b
        for _ in range(8):
            r = (r >> 1) ^ 0xA001 if r & 1 else r >> 1
    return r


def frame(segment: str) -> bytes:
    seg = segment.encode()
    return b"##%04d%s%04X\r\n" % (len(seg), seg, crc16(seg))
