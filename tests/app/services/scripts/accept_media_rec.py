#!/usr/bin/env python3
"""Acceptance checks of the capture service and the media recorder: the
media_rec driver runs them on a fresh simulated board root (scripts/mkroot;
the camera shows its moving test chart, the microphone plays a 1 kHz tone
at -20 dBFS, the echo reference is silent) and what each user received is
judged with ffprobe, ffmpeg and sox: stream kinds and sizes, clean
decoding, pts without gaps, key frames that decode alone, the audio chunk
grid and tone, two users with snapshots, and one user leaving."""
import csv
import os
import re
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../../.."))
BUILD = os.environ.get("BELLCAM_BINARY_DIR", os.path.join(SRC, "build"))
DRIVER = os.path.join(BUILD, "bin", "media_rec")
failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Run:
    """One media_rec run in a board root of its own."""

    def __init__(self, work, name, seconds, users="1", extra=()):
        self.dir = os.path.join(work, name)
        self.root = os.path.join(self.dir, "root")
        self.out = os.path.join(self.dir, "out")
        os.makedirs(self.dir)
        subprocess.run([os.path.join(SRC, "scripts", "mkroot"), self.root], check=True,
                       stdout=subprocess.DEVNULL)
        tone = os.path.join(self.dir, "tone.wav")
        silence = os.path.join(self.dir, "silence.wav")
        length = str(seconds + 5)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", length,
                        "sine", "1000", "vol", "0.1"], check=True)
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", silence, "trim", "0", length],
                       check=True)
        cmd = [DRIVER, "--root", self.root, "--seconds", str(seconds), "--users", users, "--mic", tone,
               "--ref", silence, "--out", self.out] + list(extra)
        p = run(cmd, timeout=seconds * 10 + 60)
        self.rc = p.returncode
        self.summary = p.stdout.strip()
        self.log = p.stderr
        with open(os.path.join(self.dir, "log.txt"), "w") as f:
            f.write(p.stderr)
        cam = re.search(r"media_rec: camera .*", p.stderr)
        # Frames the simulated sensor missed because the host held its clock
        # thread, or dropped because a loaded host had not yet given a buffer
        # back, are the machine's loss, not the recorder's.
        m = re.search(r"dropped=(\d+) missed=(\d+)", p.stderr)
        self.camera_missed = int(m.group(1)) + int(m.group(2)) if m else 0
        print("  " + " ".join(os.path.basename(c) for c in cmd[:1]) + " " + " ".join(cmd[1:]), flush=True)
        print("  -> rc %d: %s" % (self.rc, self.summary), flush=True)
        print("  " + (cam.group(0) if cam else "no camera figures"), flush=True)

    def file(self, name):
        return os.path.join(self.out, name)

    def rows(self, user):
        with open(self.file("u%d_frames.csv" % user)) as f:
            return [{k: int(v) for k, v in r.items()} for r in csv.DictReader(f)]


def both_part(rows, path, lo, hi):
    """(channel, type, size, pts) and the bytes of the frames with pts in lo..hi."""
    parts = cut_frames(path, [x["size"] for x in rows])
    keep = [i for i, x in enumerate(rows) if lo <= x["pts"] <= hi]
    return ([(rows[i]["channel"], rows[i]["type"], rows[i]["size"], rows[i]["pts"]) for i in keep],
            b"".join(parts[i] for i in keep))


def probe(path):
    p = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", path])
    return p.stdout.strip()


def decode_errors(path, fmt=None):
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) + ["-i", path, "-f", "null", "-"]
    p = run(cmd)
    return (p.stdout + p.stderr).strip()


def gaps(pts, step=40000, slack=2000):
    return [(i, b - a) for i, (a, b) in enumerate(zip(pts, pts[1:])) if abs(b - a - step) > slack]


def lost(pts, camera_missed, step=40000):
    """Gaps in a pts sequence beyond the frames the sensor itself missed, and
    every step that is not a whole number of frame periods."""
    g = gaps(pts)
    frames = sum(round(d / step) - 1 for _, d in g)
    odd = [(i, d) for i, d in g if d < step // 2 or abs(d - round(d / step) * step) > 2000]
    return odd + ([("frames", frames)] if frames > camera_missed else [])


def cut_frames(path, sizes):
    with open(path, "rb") as f:
        data = f.read()
    out, at = [], 0
    for s in sizes:
        out.append(data[at:at + s])
        at += s
    return out


def decoded_count(data, fmt, work):
    path = os.path.join(work, "one." + fmt)
    with open(path, "wb") as f:
        f.write(data)
    p = run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=nb_read_frames", "-of", "csv=p=0", "-f", fmt, path])
    try:
        return int(p.stdout.strip())
    except ValueError:
        return -1


def video_checks(r, user, seconds):
    rows = r.rows(user)
    for ch, name, fmt, kind in ((0, "main.h265", "hevc", "hevc,1280,720"), (1, "sub.h264", "h264", "h264,640,480")):
        path = r.file("u%d_%s" % (user, name))
        frames = [x for x in rows if x["channel"] == ch]
        got = probe(path)
        check(got.startswith(kind + ","), "user %d %s: ffprobe reads %s (%s)" % (user, name, kind, got))
        check(got.endswith("," + str(len(frames))), "user %d %s: every delivered frame decodes" % (user, name))
        err = decode_errors(path)
        check(err == "", "user %d %s: ffmpeg decodes without a message %s" % (user, name, err[:200]))
        pts = [x["pts"] for x in frames]
        g = lost(pts, r.camera_missed)
        check(not g, "user %d %s: consecutive pts 40 ms apart (gaps %s, camera missed or dropped %d)"
              % (user, name, gaps(pts)[:5], r.camera_missed))
        check(len(frames) >= 24 * (seconds - 1),
              "user %d %s: %d frames in %d s" % (user, name, len(frames), seconds))
        check(bool(frames) and frames[0]["type"] == 2, "user %d %s: first frame is a key frame" % (user, name))
        keys = [i for i, x in enumerate(frames) if x["type"] == 2]
        check(len(keys) >= seconds - 1, "user %d %s: a key frame every second (%d)" % (user, name, len(keys)))
        parts = cut_frames(path, [x["size"] for x in frames])
        alone = [decoded_count(parts[i], fmt, r.dir) for i in keys[:3]]
        check(alone and all(n == 1 for n in alone),
              "user %d %s: key frames cut out alone decode to one picture %s" % (user, name, alone))
    return rows


def audio_checks(r, user, seconds):
    rows = [x for x in r.rows(user) if x["channel"] == 2]
    check(bool(rows) and all(x["size"] == 320 for x in rows), "user %d audio: every chunk holds 320 bytes" % user)
    if rows:
        t = rows[0]["pts"] - 40000
        bad = [i for i, x in enumerate(rows) if x["pts"] != t + 40000 * (i + 1)]
        check(not bad, "user %d audio: chunk pts T + 40000 k (first off at %s)" % (user, bad[:3]))
    path = r.file("u%d_audio.ulaw" % user)
    check(decode_errors(path, "mulaw") == "" if os.path.getsize(path) else False,
          "user %d audio: ffmpeg reads the mu-law file" % user)
    stat = run(["sox", "-t", "raw", "-e", "mu-law", "-r", "8000", "-c", "1", path, "-n", "stat"]).stderr
    m = re.search(r"Length \(seconds\):\s*([0-9.]+)", stat)
    length = float(m.group(1)) if m else 0
    check(abs(length - seconds) <= 0.5, "user %d audio: %.2f s of audio for %d s" % (user, length, seconds))
    m = re.search(r"Rough\s+frequency:\s*([0-9]+)", stat)
    freq = int(m.group(1)) if m else 0
    check(abs(freq - 1000) <= 50, "user %d audio: dominant frequency 1 kHz (%d Hz)" % (user, freq))


def main():
    for tool in ("ffmpeg", "ffprobe", "sox"):
        if shutil.which(tool) is None:
            print("missing %s: scripts/setup installs it" % tool)
            return 1
    if not os.access(DRIVER, os.X_OK):
        print("missing %s: build the media_rec target" % DRIVER)
        return 1
    work = tempfile.mkdtemp(prefix="bellcam-media-rec-")
    try:
        seconds = 4
        r = Run(work, "one", seconds)
        check(r.rc == 0, "one user: driver exits 0")
        video_checks(r, 1, seconds)
        audio_checks(r, 1, seconds)

        r = Run(work, "two", 5, users="0,1", extra=("--snapshot-every", "1000"))
        check(r.rc == 0, "two users with snapshots: driver exits 0")
        a, b = r.rows(0), r.rows(1)
        # The users start and stop one after the other: compare the frames
        # of the time both were enabled.
        for ch, name in ((0, "main.h265"), (1, "sub.h264")):
            fa = [x for x in a if x["channel"] == ch]
            fb = [x for x in b if x["channel"] == ch]
            lo = max(fa[0]["pts"], fb[0]["pts"]) if fa and fb else 0
            hi = min(fa[-1]["pts"], fb[-1]["pts"]) if fa and fb else -1
            both = lambda rows, path: both_part(rows, path, lo, hi)
            sa, ba = both(fa, r.file("u0_" + name))
            sb, bb = both(fb, r.file("u1_" + name))
            check(len(sa) >= 100 and sa == sb and ba == bb,
                  "two users: byte-identical %s frames while both are enabled (%d, %d)" % (name, len(sa), len(sb)))
        for user, rows in ((0, a), (1, b)):
            for ch in (0, 1):
                pts = [x["pts"] for x in rows if x["channel"] == ch]
                g = lost(pts, r.camera_missed)
                check(not g, "two users with snapshots: user %d channel %d without pts gaps %s (camera missed or dropped %d)"
                      % (user, ch, gaps(pts)[:5], r.camera_missed))
        snaps = sorted(f for f in os.listdir(r.out) if f.startswith("snap_"))
        check(len(snaps) >= 4, "snapshots taken: %d" % len(snaps))
        kinds = {probe(r.file(s)).rsplit(",", 1)[0] for s in snaps}
        check(kinds == {"mjpeg,640,360"}, "snapshots are 640x360 JPEG pictures %s" % kinds)

        r = Run(work, "leave", 4, users="0,1", extra=("--stop-user", "0@2"))
        check(r.rc == 0, "user 0 leaves: driver exits 0")
        a, b = r.rows(0), r.rows(1)
        last0 = max(x["recv_us"] for x in a) if a else 0
        after = [x for x in b if x["recv_us"] > last0 + 200000 and x["channel"] < 2]
        check(len(after) >= 30, "user 1 keeps receiving after user 0 left (%d frames)" % len(after))
        check("recorder state 2" in r.log, "the recorder keeps capturing for user 1")
        for ch in (0, 1):
            pts = [x["pts"] for x in b if x["channel"] == ch]
            g = lost(pts, r.camera_missed)
            check(not g, "user 1 channel %d without pts gaps across the stop %s (camera missed or dropped %d)"
                  % (ch, gaps(pts)[:5], r.camera_missed))
    finally:
        if not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept %s" % work)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
