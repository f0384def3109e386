#!/usr/bin/env python3
"""Writes the seed corpus of one fuzz target into a folder: a few inputs at the hard places of
its format, from which libFuzzer's mutations start.
    fuzz/make-seeds.py TARGET DIR"""
import os
import struct
import sys

MAGIC = 0x19810202
STAGE = 0x10000


# The frame reader's input describes its frames by a base length and an offset from it (the
# target's table of bases, in this order).
BASES = [0, 100, 16384, STAGE - 8, STAGE, 0x20000, 0x80000, 0x90000,
         0x100000, 0x200000, 0x400000, 0x800000, 0x7FF00000, 0xFFF00000, 0xFFFFFFFF, 1000]
READ_ALL = 0xFFFF
BAD_MAGIC = 0x40
JUNK_AFTER = 0x80


def frame_spec(base, offset=0, shift=0, flags=0):
    return bytes([BASES.index(base) | (shift << 4) | flags]) + struct.pack('<h', offset)


def frame_reader_input(frames, schedule=(), header_only=False, keep=7):
    setup = (1 if header_only else 0) | (keep << 1)
    return bytes([setup, len(schedule)]) + b''.join(struct.pack('<H', s) for s in schedule) + b''.join(frames)


def frame_reader_seeds():
    small = frame_spec(100)
    for offset in (-8, 0, 8):  # a frame of exactly the block, the message, a bit more
        frames = [small, frame_spec(STAGE, offset), frame_spec(100, -80)]
        yield f'around-block{offset:+d}', frame_reader_input(frames)
        yield f'around-block{offset:+d}-split', frame_reader_input(frames, (65535, 3, 0, 7, READ_ALL))
        yield f'around-block{offset:+d}-small-keep', frame_reader_input(frames, (READ_ALL,), keep=2)
    yield 'block-filled-then-more', frame_reader_input([frame_spec(STAGE - 8, -8)] * 2 + [frame_spec(0, 8)])
    yield 'header-at-block-end', frame_reader_input([frame_spec(STAGE - 8, -19), frame_spec(0, 40), frame_spec(0, 12)])
    yield 'zero-lengths', frame_reader_input([frame_spec(0, 12), frame_spec(0), frame_spec(0), frame_spec(0, 24)], (28, 0))
    yield 'keep-size-edges', frame_reader_input([frame_spec(0x90000), frame_spec(0x90000, 1), frame_spec(100),
                                                 frame_spec(0x90000, 1), frame_spec(0x90000, -1)], (40000, 0))
    yield 'megabytes', frame_reader_input([frame_spec(0x200000, 1), frame_spec(100), frame_spec(0x400000, 1)],
                                          (READ_ALL, 1000), keep=4)
    yield 'bad-magic-then-more', frame_reader_input([frame_spec(0, 20), frame_spec(0, 12, flags=BAD_MAGIC | JUNK_AFTER),
                                                     frame_spec(0, 8)])
    yield 'too-long-then-more', frame_reader_input([frame_spec(0, 20), frame_spec(0xFFFFFFFF, flags=JUNK_AFTER),
                                                    frame_spec(0, 8)])
    yield 'too-long-rounded', frame_reader_input([frame_spec(0, 20), frame_spec(0x7FF00000, 1), frame_spec(0, 8)])
    yield 'wide-rounding', frame_reader_input([frame_spec(0, 20), frame_spec(0xFFF00000, 1, flags=JUNK_AFTER),
                                               frame_spec(0, 8)])
    yield 'out-of-memory-then-more', frame_reader_input([frame_spec(0x90000, 1), frame_spec(0x7FF00000),
                                                         frame_spec(0, 8)], (READ_ALL,))
    yield 'rest-of-a-block-and-more', frame_reader_input([frame_spec(100), frame_spec(0x20000, 3000), frame_spec(0, 16)],
                                                         (4096,))
    yield 'header-only-stage', frame_reader_input([frame_spec(0, 5), frame_spec(0, 9), frame_spec(0), frame_spec(0, 300)],
                                                  (5, 1, 0), True)
    yield 'byte-by-byte', frame_reader_input([frame_spec(0, 3), frame_spec(0, 17)], (1, 0))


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


def manager_dispatch_seeds():
    def msg(cmd, args=b''):
        body = struct.pack('<II', 10000, cmd) + args
        return struct.pack('<H', len(body)) + body
    word = lambda n: struct.pack('<I', n)
    def setup(host_size_index, info_pairs=20, null_host=False, null_info=False):
        return bytes([host_size_index | (8 if null_host else 0) | (16 if null_info else 0), info_pairs])
    init = b''.join(word(0x01010101 * (i + 1)) for i in range(14))
    yield 'names', setup(4) + msg(11, b'n' * 300 + b'\x00') + msg(12) + msg(11, b'\x00') + msg(12) + msg(11, b'x' * 255)
    yield 'select', setup(4, 200) + msg(10, word(1)) + msg(10, word(0)) + msg(12) + msg(10, word(0xFFFFFFFF))
    yield 'select-null-info', setup(4, 0, null_info=True) + msg(10, word(7)) + msg(12)
    for index, size in enumerate([0, 1, 7, 64, 100, 256, 4096]):
        writes = b''.join(msg(3, bytes((i * 3 + n) % 256 for i in range(n))) for n in (0, size - 1, size, size + 1, 5000)
                          if n >= 0)
        yield f'host-buffer-{size}', setup(index) + writes
    yield 'host-buffer-null', setup(3, null_host=True) + msg(3, bytes(80))
    yield 'host-buffer-negative', setup(7) + msg(3, bytes(80))
    yield 'flags', setup(4) + msg(14, word(0x1FF)) + msg(15, word(0x100)) + msg(14, word(2)) + msg(15, word(0xFFFFFFFF))
    yield 'init-push', setup(4) + msg(1, init) + msg(1, init[:52]) + msg(1, init[:56]) + msg(1, init + word(9))
    yield 'render-window', setup(4) + b''.join(msg(2, word(1) * 4 + word(v)) for v in
                                               (0, 1, 0x00FFFFFF, 0x01000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF))
    yield 'others', setup(4) + msg(6, word(1) * 6) + msg(8, word(2) * 2) + msg(7, b'info\x00') + msg(18, b'extr\x00') + \
        msg(42, word(1)) + msg(10, b'\x01')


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
             'manager_dispatch': manager_dispatch_seeds, 'gpu_info': gpu_info_seeds}[target]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(folder, 'seed-' + name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
