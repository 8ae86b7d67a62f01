#!/usr/bin/env python3
"""Acceptance checks of the capture service and the media recorder: the
media_rec driver runs them on a fresh simulated board root (scripts/mkroot;
the camera shows its moving test chart, the microphone plays a 1 kHz tone
at -20 dBFS, the echo reference is silent) and what each user received is
judged with ffprobe, ffmpeg and sox: stream kinds and sizes, clean
decoding, pts without gaps, key frames that decode alone, the audio chunk
grid, tone and level (against the audio input channel's own output through
mpp_audio), two users with snapshots judged against the camera's picture,
and one user leaving."""
import csv
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

SRC = os.environ.get("BELLCAM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../../../.."))
BUILD = os.environ.get("BELLCAM_BINARY_DIR", os.path.join(SRC, "build"))
DRIVER = os.path.join(BUILD, "bin", "media_rec")
MPP_AUDIO = os.path.join(BUILD, "bin", "mpp_audio")
failures = []
# The share of a run its frames must span on the camera's clock: the last
# ones may still be in the encoders when the run ends (on two loaded cores
# they lag by a second or more).
COVER = 0.7


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Run:
    """One media_rec run in a board root of its own."""

    def __init__(self, work, name, seconds, users="1", extra=(), camera=None):
        self.dir = os.path.join(work, name)
        self.root = os.path.join(self.dir, "root")
        self.out = os.path.join(self.dir, "out")
        os.makedirs(self.dir)
        subprocess.run([os.path.join(SRC, "scripts", "mkroot"), self.root], check=True,
                       stdout=subprocess.DEVNULL)
        if camera is not None:
            camera(self.root)
        self.tone, self.silence = tone_files(self.dir, seconds + 5)
        cmd = [DRIVER, "--root", self.root, "--seconds", str(seconds), "--users", users, "--mic", self.tone,
               "--ref", self.silence, "--out", self.out] + list(extra)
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


def tone_files(where, seconds):
    """The microphone's 1 kHz tone at -20 dBFS and the silent echo reference."""
    tone = os.path.join(where, "tone.wav")
    silence = os.path.join(where, "silence.wav")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", tone, "synth", str(seconds),
                    "sine", "1000", "vol", "0.1"], check=True)
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", silence, "trim", "0", str(seconds)],
                   check=True)
    return tone, silence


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
        # The frames cover most of the run; how many there are depends on
        # how many pictures the host let the camera keep, which the gap
        # check above holds to the camera's own count.
        span = (pts[-1] - pts[0]) / 1e6 if pts else 0
        check(span >= COVER * seconds, "user %d %s: %d frames over %.2f s of the camera's clock in a %d s run"
              % (user, name, len(frames), span, seconds))
        check(bool(frames) and frames[0]["type"] == 2, "user %d %s: first frame is a key frame" % (user, name))
        # A group of 25 pictures (a second of the camera's) from each key frame.
        keys = [i for i, x in enumerate(frames) if x["type"] == 2]
        spacing = [b - a for a, b in zip(keys, keys[1:])]
        check(len(keys) >= 2 and all(d == 25 for d in spacing) and len(frames) - keys[-1] <= 25,
              "user %d %s: a key frame every 25 pictures (at %s)" % (user, name, keys[:8]))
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
    pcm = os.path.join(r.dir, "u%d_audio.wav" % user)
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", path, pcm])
    length = wav_seconds(pcm)
    # The decoded audio is every chunk delivered (40 ms each), and the
    # driver keeps the run's length of it.
    check(abs(length - 0.04 * len(rows)) < 0.001, "user %d audio: %.3f s decoded from %d chunks" % (user, length, len(rows)))
    check(abs(length - seconds) <= 0.1, "user %d audio: %.3f s of audio for %d s" % (user, length, seconds))
    freq = sox_stat(pcm, r"Rough\s+frequency")
    check(abs(freq - 1000) <= 50, "user %d audio: dominant frequency 1 kHz (%d Hz)" % (user, freq))
    # The audio input channel's own output for the same tone and attributes
    # (echo cancelling without delay, noise suppression, gain stage level 2).
    ref = os.path.join(r.dir, "ai_ref.wav")
    p = run([MPP_AUDIO, "--root", os.path.join(r.dir, "ai_root"), "--mic", r.tone, "--ref", r.silence,
             "--seconds", str(seconds), "--aec", "--ns", "--delay", "0", "--gain", "2", "--output", ref],
            timeout=seconds * 10 + 60)
    check(p.returncode == 0, "mpp_audio captures the reference (rc %d)" % p.returncode)
    if p.returncode == 0:
        # Steady parts only: one second in, one second before the end.
        got, want = steady_rms(pcm, seconds), steady_rms(ref, seconds)
        db = 20 * math.log10(got / want) if got > 0 and want > 0 else 0
        check(abs(db - 5.7) <= 1.0, "user %d audio: level %.2f dB above the audio input's own (rms %.4f, %.4f)"
              % (user, db, got, want))


def wav_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / float(w.getframerate())


def sox_stat(path, name, trim=()):
    """A figure of sox's stat effect, `name` a pattern of its label."""
    stat = run(["sox", path, "-n"] + list(trim) + ["stat"]).stderr
    m = re.search(name + r"[^:]*:\s*([-0-9.e]+)", stat)
    return float(m.group(1)) if m else 0


def steady_rms(path, seconds):
    return sox_stat(path, r"RMS\s+amplitude", ["trim", "1", str(max(seconds - 2, 1))])


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def psnr(a, b):
    if len(a) != len(b) or not a:
        return -1
    sse = sum((x - y) * (x - y) for x, y in zip(a, b))
    return 100.0 if sse == 0 else 10 * math.log10(255.0 * 255.0 * len(a) / sse)


def still_camera(picture):
    """A camera setting that plays one still 640x480 NV21 picture on the sub
    capture channel: the file holds it three times, which the 1280x720 main
    channel reads as one picture of its own."""
    def setup(root):
        sim = os.path.join(root, "sim")
        os.makedirs(sim, exist_ok=True)
        one = os.path.join(sim, "one.yuv")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x480",
                        "-frames:v", "1", "-pix_fmt", "nv21", "-f", "rawvideo", one], check=True)
        data = read_bytes(one)
        with open(os.path.join(sim, "still.yuv"), "wb") as f:
            f.write(data * 3)
        with open(os.path.join(sim, "camera"), "a") as f:
            f.write("source=still.yuv\n")
        # The camera's picture scaled to the snapshot size by ffmpeg.
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "nv21", "-s",
                        "640x480", "-i", one, "-vf", "scale=640:360:flags=bicubic", "-f", "rawvideo", "-pix_fmt",
                        "yuv420p", picture], check=True)
    return setup


def snapshot_psnr(path, ref, work):
    dec = os.path.join(work, "snap_dec.yuv")
    p = run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-noautorotate", "-i", path, "-f", "rawvideo", "-pix_fmt",
             "yuvj420p", dec])
    return psnr(read_bytes(dec), read_bytes(ref)) if p.returncode == 0 else -1


def main():
    for tool in ("ffmpeg", "ffprobe", "sox"):
        if shutil.which(tool) is None:
            print("missing %s: scripts/setup installs it" % tool)
            return 1
    for tool, target in ((DRIVER, "media_rec"), (MPP_AUDIO, "mpp_audio")):
        if not os.access(tool, os.X_OK):
            print("missing %s: build the %s target" % (tool, target))
            return 1
    work = tempfile.mkdtemp(prefix="bellcam-media-rec-")
    try:
        seconds = 10
        r = Run(work, "one", seconds)
        check(r.rc == 0, "one user: driver exits 0")
        video_checks(r, 1, seconds)
        audio_checks(r, 1, seconds)

        seconds = 20
        picture = os.path.join(work, "camera_640x360.yuv")
        r = Run(work, "two", seconds, users="0,1", extra=("--snapshot-every", "1000"), camera=still_camera(picture))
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
            check(bool(sa) and hi - lo >= COVER * seconds * 1e6 and sa == sb and ba == bb,
                  "two users: byte-identical %s frames while both are enabled (%d, %d over %.2f s)"
                  % (name, len(sa), len(sb), (hi - lo) / 1e6))
        for user, rows in ((0, a), (1, b)):
            for ch in (0, 1):
                pts = [x["pts"] for x in rows if x["channel"] == ch]
                g = lost(pts, r.camera_missed)
                check(not g, "two users with snapshots: user %d channel %d without pts gaps %s (camera missed or dropped %d)"
                      % (user, ch, gaps(pts)[:5], r.camera_missed))
        snaps = sorted(f for f in os.listdir(r.out) if f.startswith("snap_"))
        # One asked for every second; each waits up to 1.2 s for a fresh
        # picture of the sub channel, which a loaded host can starve for
        # longer, so the count is judged loosely: at least three, and at
        # least two of every three asked for.
        m = re.search(r"snapshots=(\d+) snapshot_failures=(\d+)", r.summary)
        taken, failed = (int(m.group(1)), int(m.group(2))) if m else (-1, -1)
        check(len(snaps) == taken and taken >= 3 and 2 * failed <= taken,
              "snapshots taken: %d files, %d reported, %d failed in %d s" % (len(snaps), taken, failed, seconds))
        kinds = {probe(r.file(s)).rsplit(",", 1)[0] for s in snaps}
        check(kinds == {"mjpeg,640,360"}, "snapshots are 640x360 JPEG pictures %s" % kinds)
        scores = [snapshot_psnr(r.file(s), picture, r.dir) for s in snaps]
        check(scores and min(scores) >= 30.0, "snapshots score at least 30 dB against the camera's picture "
              "(lowest %.2f dB)" % (min(scores) if scores else -1))

        r = Run(work, "leave", 4, users="0,1", extra=("--stop-user", "0@2"))
        check(r.rc == 0, "user 0 leaves: driver exits 0")
        a, b = r.rows(0), r.rows(1)
        last0 = max(x["recv_us"] for x in a) if a else 0
        after = [x for x in b if x["recv_us"] > last0 + 200000 and x["channel"] < 2]
        # Two seconds of the run are left after the stop; the frames received
        # then span most of them on the camera's clock, however many pictures
        # a loaded host let the camera keep.
        after_span = max((x["pts"] for x in after), default=0) - min((x["pts"] for x in after), default=0)
        check(len(after) >= 10 and after_span >= 1000000,
              "user 1 keeps receiving after user 0 left (%d frames over %.2f s)" % (len(after), after_span / 1e6))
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
