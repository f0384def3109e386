#!/usr/bin/env python3
"""Writes the seed corpus of one fuzz target into a folder: a few inputs at the hard places of
its format, from which libFuzzer's mutations start.
    fuzz/make-seeds.py TARGET DIR"""
import os
import struct
import sys

MAGIC = 0x19810202
STAGE = 0x10000


def frame(length, magic=MAGIC, seed=0):
    body = bytes(((i * 7 + seed) % 251) + 1 for i in range(length))
    return struct.pack('<II', magic, length) + body


def frame_reader_input(stream, schedule=(), header_only=False, keep=7):
    setup = (1 if header_only else 0) | (keep << 1)
    return bytes([setup, len(schedule)]) + b''.join(struct.pack('<H', s) for s in schedule) + stream


def frame_reader_seeds():
    around = [STAGE - 8, STAGE, STAGE + 8]  # a frame of exactly the block, the message, a bit more
    for n in around:
        stream = frame(100) + frame(n, seed=1) + frame(20, seed=2)
        yield f'around-{n}', frame_reader_input(stream)
        yield f'around-{n}-split', frame_reader_input(stream, (65535, 3, 7, 0))
        yield f'around-{n}-small-keep', frame_reader_input(stream, (0,), keep=2)
    yield 'block-filled-then-more', frame_reader_input(frame(STAGE - 8) + frame(STAGE - 8) + frame(8))
    yield 'header-at-block-end', frame_reader_input(frame(STAGE - 19) + frame(40) + frame(12))
    yield 'zero-lengths', frame_reader_input(frame(12) + frame(0) + frame(0) + frame(24), (28,))
    yield 'zero-length-at-block-end', frame_reader_input(frame(STAGE - 16) + frame(0) + frame(24))
    yield 'bad-magic-mid-block', frame_reader_input(frame(20) + frame(30) + frame(12, magic=0x19810203) + frame(8))
    yield 'too-long-mid-block', frame_reader_input(frame(20) + struct.pack('<II', MAGIC, 0xFFFFFFFF) + frame(8))
    yield 'too-long-rounded', frame_reader_input(frame(20) + struct.pack('<II', MAGIC, 0x7FF00001))
    yield 'out-of-memory', frame_reader_input(frame(20) + struct.pack('<II', MAGIC, 0x7FF00000) + frame(8))
    yield 'rest-of-a-block-and-more', frame_reader_input(frame(100) + frame(200000) + frame(16), (4096,))
    yield 'header-only-stage', frame_reader_input(frame(5) + frame(9) + frame(0) + frame(300), (5, 1, 0), True)
    yield 'byte-by-byte', frame_reader_input(frame(3) + frame(17), (1,))


def main():
    target, folder = sys.argv[1], sys.argv[2]
    seeds = {'frame_reader': frame_reader_seeds}[target]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
