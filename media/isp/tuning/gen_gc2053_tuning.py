#!/usr/bin/env python3
"""Generates the built-in tuning configuration of the gc2053_mipi sensor
(1920x1080 at 25 fps, linear, no IR) as data files the ISP library compiles
in: one .inc file of 32-bit little-endian words per block (settings, 3A,
tuning in parts, ISO), each a comma-separated list of hex words.

Run from this directory:  python3 gen_gc2053_tuning.py
The numbers are this camera's tuning: a neutral colour pipeline with a
display gamma, flat lens shading, a centre-weighted AE window table and
ISO-dependent denoise and sharpening that rise with gain."""

import math
import struct

CFG_BYTES = 133116
BLOCKS = [("settings", 0, 216), ("3a", 216, 5836), ("tuning", 6052, 118596), ("iso", 124648, 8468)]
MAX_LINES = 1400
WORDS_PER_LINE = 12

cfg = bytearray(CFG_BYTES)


def put_word(n, v):
    struct.pack_into("<i" if v < 0 else "<I", cfg, 4 * n, v)


def put_words(n, values):
    for i, v in enumerate(values):
        put_word(n + i, v)


def put_half(h, v):
    struct.pack_into("<H", cfg, 2 * h, v & 0xFFFF)


def put_halves_at(byte, values):
    for i, v in enumerate(values):
        struct.pack_into("<H", cfg, byte + 2 * i, v & 0xFFFF)


def put_bytes_at(byte, values):
    cfg[byte:byte + len(values)] = bytes(v & 0xFF for v in values)


# Settings block: common word, AE/AWB/AF words, module switches 22..53.
put_word(0, 1)
put_words(1, [256, 4096, 16, 1024, 60])      # AE: target, max gain, min gain, ...
put_words(6, [2, 4, 100, 0, 0])
put_words(11, [0, 0, 0, 0, 0])               # AF off
put_word(16, 0)                               # algorithm log mask
put_words(17, [120, 3])                       # AE target luminance, tolerance (steps of 0.04 EV)
put_word(19, 6500)                            # AWB start temperature
put_words(20, [8, 1])                         # AE speed (0 fastest..31), AE delay (frames)
switches = {
    23: 1,  # anti-flicker
    24: 1,  # sharpening
    25: 1,  # contrast
    26: 1,  # 2D denoise
    28: 1,  # CEM
    29: 1,  # lens shading
    31: 1,  # gamma
    32: 1,  # colour matrix
    33: 1,  # AE
    35: 1,  # AWB
    36: 1,  # histogram
    37: 1,  # black level
    39: 1,  # white-balance gains
    40: 1,  # defect pixels
    41: 1,  # CFA
    42: 1,  # 3D denoise
    43: 1,  # chroma denoise
    46: 1,  # saturation
    49: 1,  # GTM run
    50: 1,  # digital gain
}
for w in range(22, 54):
    put_word(w, switches.get(w, 0))

# 3A block.
put_words(54, [1, 25])                        # AE table mode, frame rate
# AE tables (rows of exposure start/end as 1/x s, total gain start/end x 256,
# f-number start/end x 100): exposure from 1/8000 s to one frame time at 1x,
# then gain up to 64x at one frame time.
for t, (count, base) in enumerate([(2, 59), (2, 101), (2, 143)]):
    put_word(56 + t, count)
    rows = [8000, 25, 256, 256, 266, 266, 25, 25, 256, 16384, 266, 266] + [0] * 30
    put_words(base, rows)
weights = []
for y in range(8):
    for x in range(8):
        d = math.hypot(x - 3.5, y - 3.5)
        weights.append(max(1, 16 - int(d * 3)))
put_words(185, weights)
put_words(258, [1, 4, 40, 64, 8, 4, 0, 1, 2, 3, 12, 15, 8])
put_words(271, [i * 16 for i in range(16)])
put_words(287, [100, 200, 300, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8])
# AWB main light table: ten words per light (grey response R, G, B; R, G, B
# gains; bell zone; colour temperature; weight; percentage). The grey
# response follows this sensor's colour filters: R/G = (6500/T)^0.55 and
# B/G = (6500/T)^-0.75. Three bands: AH below 3500 K, Fluo to 4499 K, Day.
lights = []
for temp in [2300, 2800, 3200, 3600, 4000, 4300, 5000, 5500, 6500, 7500, 8500]:
    t = 6500.0 / temp
    lights += [int(round(128 * t ** 0.55)), 128, int(round(128 * t ** -0.75)), 256, 256, 256, 24, temp, 64, 100]
put_words(300, [len(lights) // 10, 0, 0, 0])
put_words(304, lights)
# AWB tuning: interval (0 = every frame), speed, base temperature, green-zone
# and blue-sky distance thresholds, eight preset pairs (0 = clamp windows),
# final R/B scale (0 = off).
put_words(1424, [0, 8, 6500, 40, 40] + [0] * 16 + [0])
put_words(1446, [4, 2, 1, 3000, 7000, 256, 256, 10, 20, 30, 1, 2, 3, 4])
put_words(1460, [0] * 53)

# Tuning block.
put_words(1513, [1, 0, 30, 1, 1, 0, 0])       # anti-flicker: detection on, -, row share 30 %, 50 Hz preferred
put_word(1520, 1)                             # gamma: one curve set in use
put_word(1521, 512)
put_words(1522, [1, 128, 256, 512, 1024, 2048])
put_bytes_at(6112, [min(255, i * 2) for i in range(162)])
put_words(1569, [2047, 1, 5])
put_halves_at(6288, [1, 2, 3, 4, 5])
put_words(1575, [1024, 1024, 1024, 1024])     # Bayer gains (1024 = 1x)
put_words(1579, [0, 1, 64 | 256 << 12, 2048 | 2048 << 16])  # LSC: shift, mode 1 (COMP), gain limits 4x..16x, centre
lsc = []
for table in range(12):
    for i in range(768):
        ch, pos = divmod(i, 256)
        r = pos / 255.0
        lsc.append(1024 + int(64 * r * r))
put_halves_at(6332, lsc)
put_words(6191, [0, 0, 0])                    # LSC temperatures: the defaults
put_words(6194, [16, 16] + [180] * 11 + [100] * 11 + [0] * 24 + [0] * 3)
put_halves_at(24980, [1024] * (34848 // 2))    # mesh shading: flat
gamma = []
for s in range(5):
    for ch in range(3):
        for i in range(1024):
            x = i / 1023.0
            y = 12.92 * x if x < 0.0031308 else 1.055 * x ** (1 / 2.4) - 0.055
            gamma.append(min(4095, int(4095 * y + 0.5)))
put_halves_at(59828, gamma)
put_words(22637, [0, 0])                     # gamma light-value triggers: the defaults
put_half(45278, 0)
put_halves_at(90558, [i * 4 for i in range(768)])        # contrast curve
put_halves_at(92094, [min(4095, i * 8) for i in range(512)])
# Colour matrices (nine coefficients and three offsets, 1/256) for 2700 K,
# 4000 K and 6500 K; every row sums to 256 so that grey stays grey.
ccms = [
    [310, -40, -14, -50, 330, -24, -8, -80, 344, 0, 0, 0],
    [300, -30, -14, -40, 320, -24, -6, -60, 322, 0, 0, 0],
    [290, -20, -14, -30, 310, -24, -4, -50, 310, 0, 0, 0],
]
for k, temp in enumerate([2700, 4000, 6500]):
    put_halves_at(93118 + 24 * k, ccms[k])
    put_half(46595 + k, temp)
put_words(23299, [0, 1, 2, 3, 4, 5, 6])
put_halves_at(93224, [i * 8 for i in range(66)])
put_words(23339, [i for i in range(19)])
put_halves_at(93432, [min(1023, i * 32) for i in range(33)])
put_halves_at(93498, [256] * 338)
put_halves_at(94174, [256] * 194)
put_halves_at(94562, [256] * 195)
cem = []
for i in range(5888):
    cem.append(i & 0xFF)
put_bytes_at(94952, cem)
put_bytes_at(100840, cem)
put_halves_at(106728, [min(4095, i * 5) for i in range(768)])  # PLTM
put_halves_at(108264, [min(65535, i * 8) for i in range(8192)])  # WDR

# ISO block: 17 switches, the ISO gain table, the light table, 14 rows.
base = 124648 // 4
put_words(base, [1] * 17)
put_words(base + 17, [100 * (1 << min(k, 13)) for k in range(14)])
put_words(base + 31, [100 * k for k in range(14)])
for k in range(14):
    row = []
    for w in range(148):
        row.append(16 + 4 * k + (w % 8))
    put_words(base + 45 + 148 * k, row)

assert len(cfg) == CFG_BYTES


def emit(name, data):
    words = struct.unpack("<%dI" % (len(data) // 4), bytes(data))
    lines = [", ".join("0x%08x" % w for w in words[i:i + WORDS_PER_LINE]) + ","
             for i in range(0, len(words), WORDS_PER_LINE)]
    parts = [lines[i:i + MAX_LINES] for i in range(0, len(lines), MAX_LINES)]
    names = []
    for p, chunk in enumerate(parts):
        fname = "gc2053_mipi_25fps_%s%s.inc" % (name, "" if len(parts) == 1 else "_%d" % p)
        with open(fname, "w") as f:
            f.write("\n".join(chunk) + "\n")
        names.append(fname)
    return names


for name, off, size in BLOCKS:
    print(" ".join(emit(name, cfg[off:off + size])))


# Golden module of the mesh-shading OTP: 1,452 readings (three colour planes
# of a 22 x 22 grid, row by row) of the reference module the OTP values are
# compared with. Brightness falls off towards the corners; the first row of
# the first plane starts with the reference module's measured corner values.
def msc_golden():
    values = []
    for plane, (base, amp) in enumerate(((1024, 1015), (1040, 990), (1010, 1030))):
        for r in range(22):
            for q in range(22):
                d2 = ((r - 10.5) ** 2 + (q - 10.5) ** 2) / (2 * 10.5 ** 2)
                values.append(float(round(base + amp * d2)))
    values[0:4] = [2039.0, 1844.0, 1635.0, 1426.0]
    return values


with open("gc2053_mipi_msc_golden.inc", "w") as f:
    g = msc_golden()
    for i in range(0, len(g), 12):
        f.write(", ".join("%.1ff" % v for v in g[i:i + 12]) + ",\n")
print("gc2053_mipi_msc_golden.inc")
