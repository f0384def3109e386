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


def manager_command_seeds():
    def msg(cmd, args=b'', hidden_not_zero=False):
        return bytes([1 if hidden_not_zero else 0]) + struct.pack('<II', 10000, cmd) + args
    words = lambda n: b''.join(struct.pack('<I', 0x01010101 * (i + 1)) for i in range(n))
    required = {1: 8, 2: 28, 6: 32, 8: 16, 10: 12, 14: 12, 15: 12}
    for cmd, length in required.items():
        yield f'cmd{cmd}-exact', msg(cmd, words((length - 8) // 4))
        yield f'cmd{cmd}-short', msg(cmd, words((length - 8) // 4)[:-1])
    yield 'init-push-full', msg(1, words(14))
    yield 'init-push-cut', msg(1, words(7) + b'\x01\x02')
    for cmd in (7, 11, 18):
        yield f'cmd{cmd}-text', msg(cmd, b'com.example.app\x00')
        yield f'cmd{cmd}-text-at-end', msg(cmd, b'no terminator in the message')
        yield f'cmd{cmd}-unterminated', msg(cmd, b'no terminator at all', True)
        yield f'cmd{cmd}-empty', msg(cmd)
    yield 'host-buffer', msg(3, bytes(range(40)))
    yield 'flag-app', msg(12)
    yield 'unknown', msg(42, words(2))
    yield 'no-header', bytes([0, 0x10, 0x27, 0, 0, 1])


def gpu_info_seeds():
    def texts(*items):
        head = bytes(0xFF if t is None else len(t) for t in items)
        return head + b''.join(t for t in items if t is not None)
    yield 'plain', texts(b'Vendor', b'Renderer 3000', b'4.5 build 7')
    yield 'edges', texts(b'v' * 126, b'r' * 127, b'x' * 128)
    yield 'long', texts(b'a' * 255, b'b' * 200, b'')
    yield 'nulls', texts(None, b'only the renderer', None)
    yield 'inner-zero', texts(b'ab\x00cd', b'\x00', b'z' * 130 + b'\x00')


def main():
    target, folder = sys.argv[1], sys.argv[2]
    seeds = {'frame_reader': frame_reader_seeds, 'manager_command': manager_command_seeds,
             'gpu_info': gpu_info_seeds}[target]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
