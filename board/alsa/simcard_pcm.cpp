// Simulated sound card PCM (alsa-lib ioplug plugin "simcard").
//
// One stream per (card, device, direction), configured by the settings file
// "<dir>/c<card>d<device>-<capture|playback>.conf"; a stream without a file
// does not exist (open fails with ENOENT). Keys:
//   file=PATH        capture: WAV (data chunk) or raw input; playback: WAV output
//   loop=1           capture: start the file again at its end (else silence)
//   speed=F          pacing: F x real time on CLOCK_MONOTONIC; 0 = unpaced
//   period_bytes=N   grant only this period size (bytes)
//   buffer_bytes=N   grant only this buffer size (bytes)
//   rates=R          only this rate (default 8000..48000)
//   xrun_at=N        capture: the N-th period read (1-based) meets an overrun;
//                    playback: after the N-th period written the stream meets
//                    an underrun (once per open)
//   end=N            capture: after N periods every read fails with EIO (the
//                    card went away), so a test knows how many were read
//   live_count=1     capture: the status file is rewritten with every period
//                    read, so a test can read the count while the stream
//                    runs (without it the status changes only at open, close
//                    and injected events: an idle station's board root
//                    stays unwritten)
//   suspend_after=N  playback: the stream is suspended after the N-th period
//   eio_at=N         playback: the write of the N-th period fails with EIO
//                    (once per open, unless eio_count or eio_ms is given)
//   eio_count=K      playback: from that write on, K write attempts in a row
//                    fail, counted over reopens of the stream (the PCM user
//                    reopens after a hard error); then the stream works on
//   eio_ms=T         playback: from that write on, every write attempt fails
//                    for T ms of CLOCK_MONOTONIC, also over reopens
//   open_fail=1      opening fails (ENODEV)
//   apply_volume=1   playback: scale samples by "LINEOUT volume"/31 of card 0
//   record=played    playback (paced): samples reach the WAV as the clock
//                    plays them, as from a real card: a drop or a close
//                    discards what the buffer still held unplayed, a drain
//                    plays it out first (and takes that long). Without it a
//                    sample reaches the WAV when it is written.
//   header_every=N   playback: rewrite the WAV header every N periods (8)
// The stream writes "<dir>/c<card>d<device>-<dir>.status" with lines
// "open=", "opens=", "periods=" (as of the status write), "xruns=",
// "resumes=", "eio=", and for an injected run of write errors "eio_run="
// (attempts failed in it), "eio_since=" / "eio_last=" (CLOCK_MONOTONIC ns
// of its first and latest failure) and "eio_done=" (1 once the run is
// over).
//
// All capture streams of the process share one clock: a capture stream
// that starts while another one runs begins in its file at the frame that
// corresponds to the time elapsed since the first one started, rounded to a
// period, so microphone and reference stay sample-aligned.
//
// The WAV of a playback stream is flushed with every sample that reaches
// it, so its size is what reached the speaker so far.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim_conf.h"

namespace {

using simcard::Settings;

std::mutex g_clock_mutex;
int g_running_captures = 0;
int64_t g_epoch_ns = 0;
std::set<std::string> g_truncated_outputs;  // playback files begun by this process

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct SimStream {
  snd_pcm_ioplug_t io{};
  std::string dir;
  std::string name;  // "c0d0-capture"
  int card = 0;
  Settings conf;
  double speed = 1.0;
  int fd = -1;  // timerfd (paced) or eventfd (unpaced)
  // input
  std::vector<uint8_t> input;
  size_t in_pos = 0;
  bool loop = false;
  bool live_count = false;
  // output
  FILE* out = nullptr;
  std::string out_path;
  uint64_t out_bytes = 0;
  long header_every = 8;
  bool record_played = false;     // record=played (paced streams only)
  std::vector<uint8_t> unplayed;  // then: the appl - hw frames written, not yet played
  // clock
  bool running = false;
  int64_t last_ns = 0;
  double frac = 0;  // frames elapsed and not yet reported
  snd_pcm_uframes_t hw = 0;     // frames produced (capture) or consumed (playback)
  snd_pcm_uframes_t appl = 0;   // frames transferred since prepare
  uint64_t total_frames = 0;    // frames transferred since open
  // faults
  long xrun_at = 0, suspend_after = 0, eio_at = 0, end_after = 0;
  bool xrun_pending = false;
  // injected run of write errors (eio_count / eio_ms), kept over reopens
  long eio_count = 0, eio_ms = 0;
  bool eio_active = false, eio_done = false;
  long eio_run = 0;
  int64_t eio_since_ns = 0, eio_last_ns = 0;
  // status
  long opens = 0, periods = 0, xruns = 0, resumes = 0, eios = 0;
  bool is_open = false;

  bool capture() const { return io.stream == SND_PCM_STREAM_CAPTURE; }
  size_t frame_bytes() const {
    return size_t(snd_pcm_format_physical_width(io.format)) / 8 * io.channels;
  }
};

void write_status(SimStream* s) {
  char text[512];
  std::snprintf(text, sizeof(text),
                "open=%d\nopens=%ld\nperiods=%ld\nxruns=%ld\nresumes=%ld\neio=%ld\neio_run=%ld\n"
                "eio_since=%lld\neio_last=%lld\neio_done=%d\n",
                s->is_open ? 1 : 0, s->opens, s->periods, s->xruns, s->resumes, s->eios, s->eio_run,
                static_cast<long long>(s->eio_since_ns), static_cast<long long>(s->eio_last_ns),
                s->eio_done ? 1 : 0);
  simcard::write_file_atomic(s->dir + "/" + s->name + ".status", text);
}

// Whether this playback write attempt meets an injected error. Without
// eio_count and eio_ms the period eio_at fails once per open; with them a
// run of failures starts there and lasts over reopens until it is over.
bool inject_write_error(SimStream* s) {
  const bool at_period =
      s->eio_at > 0 && s->total_frames / s->io.period_size + 1 == uint64_t(s->eio_at);
  if (s->eio_count <= 0 && s->eio_ms <= 0) {
    if (!at_period) return false;
    s->eio_at = 0;
    return true;
  }
  if (s->eio_done) return false;
  const int64_t now = now_ns();
  if (!s->eio_active) {
    if (!at_period) return false;
    s->eio_active = true;
    s->eio_since_ns = now;
    s->eio_run = 0;
  }
  const bool over = (s->eio_count > 0 && s->eio_run >= s->eio_count) ||
                    (s->eio_ms > 0 && now - s->eio_since_ns >= int64_t(s->eio_ms) * 1000000);
  if (over) {
    s->eio_active = false;
    s->eio_done = true;
    write_status(s);
    return false;
  }
  ++s->eio_run;
  s->eio_last_ns = now;
  return true;
}

// Reads one whole file; an input that is a RIFF/WAVE file gives its data chunk.
bool load_input(const std::string& path, std::vector<uint8_t>* data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> all;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) all.insert(all.end(), buf, buf + n);
  std::fclose(f);
  if (all.size() >= 12 && std::memcmp(all.data(), "RIFF", 4) == 0 &&
      std::memcmp(all.data() + 8, "WAVE", 4) == 0) {
    size_t pos = 12;
    while (pos + 8 <= all.size()) {
      uint32_t len;
      std::memcpy(&len, all.data() + pos + 4, 4);
      if (std::memcmp(all.data() + pos, "data", 4) == 0) {
        size_t end = std::min(all.size(), pos + 8 + size_t(len));
        data->assign(all.begin() + long(pos + 8), all.begin() + long(end));
        return true;
      }
      pos += 8 + len + (len & 1);
    }
    data->clear();
    return true;
  }
  *data = std::move(all);
  return true;
}

void apply_volume(SimStream* s, uint8_t* data, size_t bytes) {
  if (s->io.format != SND_PCM_FORMAT_S16_LE) return;
  Settings mixer;
  simcard::read_settings(simcard::mixer_state_path(s->dir, 0), &mixer);
  long raw = simcard::setting_long(mixer, "LINEOUT volume", 31);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    int16_t v;
    std::memcpy(&v, data + i, 2);
    v = int16_t(long(v) * raw / 31);
    std::memcpy(data + i, &v, 2);
  }
}

// Whether written samples wait in the card's buffer until the clock plays
// them (record=played on a paced playback stream).
bool buffers_output(const SimStream* s) { return !s->capture() && s->record_played && s->speed > 0; }

// Samples that reach the speaker: into the WAV, at the line-out volume.
void sound(SimStream* s, const uint8_t* data, size_t bytes) {
  if (s->out == nullptr || bytes == 0) return;
  std::vector<uint8_t> copy(data, data + bytes);
  if (simcard::setting_long(s->conf, "apply_volume", 0) != 0) apply_volume(s, copy.data(), bytes);
  std::fwrite(copy.data(), 1, bytes, s->out);
  std::fflush(s->out);
  s->out_bytes += bytes;
}

// The oldest `frames` of the card's buffer were played.
void play_frames(SimStream* s, snd_pcm_uframes_t frames) {
  const size_t bytes = std::min(s->unplayed.size(), size_t(frames) * s->frame_bytes());
  sound(s, s->unplayed.data(), bytes);
  s->unplayed.erase(s->unplayed.begin(), s->unplayed.begin() + long(bytes));
}

void put_le(uint8_t* p, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

void write_wav_header(SimStream* s) {
  if (s->out == nullptr) return;
  uint8_t h[44];
  const uint32_t bits = uint32_t(snd_pcm_format_physical_width(s->io.format));
  const uint32_t block = bits / 8 * s->io.channels;
  std::memcpy(h, "RIFF", 4);
  put_le(h + 4, uint32_t(36 + s->out_bytes), 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_le(h + 16, 16, 4);
  put_le(h + 20, 1, 2);
  put_le(h + 22, s->io.channels, 2);
  put_le(h + 24, s->io.rate, 4);
  put_le(h + 28, s->io.rate * block, 4);
  put_le(h + 32, block, 2);
  put_le(h + 34, bits, 2);
  std::memcpy(h + 36, "data", 4);
  put_le(h + 40, uint32_t(s->out_bytes), 4);
  long here = std::max(std::ftell(s->out), 44L);
  std::fseek(s->out, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof(h), s->out);
  std::fseek(s->out, here, SEEK_SET);
  std::fflush(s->out);
}

// Moves the simulated hardware pointer on by the time elapsed. The card
// reports its position in whole periods (as a DMA engine interrupting once
// per period does): alsa-lib pulls every reported frame of a capture
// stream into its own buffer, so a position between periods would leave a
// few frames there and make every later wake-up come one period late.
void advance_clock(SimStream* s) {
  if (!s->running) return;
  const snd_pcm_uframes_t limit = s->capture() ? s->appl + s->io.buffer_size : s->appl;
  if (s->speed <= 0) {
    s->hw = limit;
    return;
  }
  const snd_pcm_uframes_t before = s->hw;
  int64_t now = now_ns();
  s->frac += double(now - s->last_ns) * 1e-9 * s->io.rate * s->speed;
  s->last_ns = now;
  const double period = double(s->io.period_size);
  const snd_pcm_uframes_t whole = snd_pcm_uframes_t(std::floor(s->frac / period)) * s->io.period_size;
  s->frac -= double(whole);
  snd_pcm_uframes_t next = s->hw + whole;
  // The simulated card never loses data: a late reader or writer makes the
  // clock slip instead of overrunning.
  if (next > limit) next = limit - (limit - s->hw) % s->io.period_size;
  s->hw = next;
  if (buffers_output(s)) play_frames(s, s->hw - before);
}

int sim_start(snd_pcm_ioplug_t* io) {
  auto* s = static_cast<SimStream*>(io->private_data);
  s->running = true;
  s->last_ns = now_ns();
  s->frac = 0;
  if (s->capture()) {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    if (g_running_captures == 0) {
      g_epoch_ns = s->last_ns;
    } else if (s->speed > 0) {
      // Join the shared clock: position = elapsed frames, whole periods.
      double elapsed = double(s->last_ns - g_epoch_ns) * 1e-9 * io->rate * s->speed;
      uint64_t periods = uint64_t(std::llround(elapsed / double(io->period_size)));
      uint64_t pos = periods * io->period_size * s->frame_bytes();
      if (!s->input.empty()) {
        s->in_pos = s->loop ? pos % s->input.size() : std::min<uint64_t>(pos, s->input.size());
      }
    }
    ++g_running_captures;
  }
  if (s->speed > 0) {
    double period_s = double(io->period_size) / io->rate / s->speed;
    itimerspec its{};
    int64_t first = int64_t(period_s * 1e9) + 200000;
    its.it_value.tv_sec = first / 1000000000;
    its.it_value.tv_nsec = first % 1000000000;
    int64_t iv = int64_t(period_s * 1e9);
    its.it_interval.tv_sec = iv / 1000000000;
    its.it_interval.tv_nsec = iv % 1000000000;
    timerfd_settime(s->fd, 0, &its, nullptr);
  }
  return 0;
}

int sim_stop(snd_pcm_ioplug_t* io) {
  auto* s = static_cast<SimStream*>(io->private_data);
  if (s->running && buffers_output(s)) {
    // Played up to this moment (also the part of a period the position
    // does not show yet); the rest of the buffer is dropped.
    advance_clock(s);
    const snd_pcm_uframes_t more = std::min<snd_pcm_uframes_t>(snd_pcm_uframes_t(std::floor(s->frac)),
                                                               s->appl - s->hw);
    play_frames(s, more);
    s->hw += more;
  }
  if (buffers_output(s)) s->unplayed.clear();
  if (s->running && s->capture()) {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    --g_running_captures;
  }
  s->running = false;
  if (s->speed > 0) {
    itimerspec its{};
    timerfd_settime(s->fd, 0, &its, nullptr);
  }
  return 0;
}

snd_pcm_sframes_t sim_pointer(snd_pcm_ioplug_t* io) {
  auto* s = static_cast<SimStream*>(io->private_data);
  if (s->xrun_pending) {
    s->xrun_pending = false;
    ++s->xruns;
    write_status(s);
    return -EPIPE;
  }
  advance_clock(s);
  return snd_pcm_sframes_t(s->hw);
}

snd_pcm_sframes_t sim_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                               snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  auto* s = static_cast<SimStream*>(io->private_data);
  const size_t fb = s->frame_bytes();
  auto* base = static_cast<uint8_t*>(areas[0].addr) + (areas[0].first + areas[0].step * offset) / 8;
  size_t bytes = size * fb;
  if (!s->capture() && inject_write_error(s)) {
    ++s->eios;
    write_status(s);
    return -EIO;
  }
  if (s->capture() && s->end_after > 0) {
    const uint64_t left = uint64_t(s->end_after) * io->period_size - std::min<uint64_t>(
        s->total_frames, uint64_t(s->end_after) * io->period_size);
    if (left == 0) return -EIO;
    size = std::min<snd_pcm_uframes_t>(size, snd_pcm_uframes_t(left));
    bytes = size * fb;
  }
  if (s->capture()) {
    size_t done = 0;
    while (done < bytes) {
      if (s->in_pos >= s->input.size()) {
        if (s->loop && !s->input.empty()) {
          s->in_pos = 0;
        } else {
          std::memset(base + done, 0, bytes - done);
          break;
        }
      }
      size_t n = std::min(bytes - done, s->input.size() - s->in_pos);
      std::memcpy(base + done, s->input.data() + s->in_pos, n);
      s->in_pos += n;
      done += n;
    }
  } else if (buffers_output(s)) {
    s->unplayed.insert(s->unplayed.end(), base, base + bytes);
  } else {
    sound(s, base, bytes);
  }
  const uint64_t before = s->total_frames / io->period_size;
  s->appl += size;
  s->total_frames += size;
  const uint64_t after = s->total_frames / io->period_size;
  s->periods = long(after);
  if (after != before) {
    if (s->capture() && s->live_count) write_status(s);
    if (!s->capture() && s->header_every > 0 && after % uint64_t(s->header_every) == 0) {
      write_wav_header(s);
    }
    if (s->capture() && s->xrun_at > 0 && after + 1 == uint64_t(s->xrun_at)) {
      s->xrun_at = 0;
      s->xrun_pending = true;
    }
    if (!s->capture() && s->xrun_at > 0 && after == uint64_t(s->xrun_at)) {
      s->xrun_at = 0;
      s->xrun_pending = true;
    }
    if (!s->capture() && s->suspend_after > 0 && after == uint64_t(s->suspend_after)) {
      s->suspend_after = 0;
      snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    }
  }
  return snd_pcm_sframes_t(size);
}

int sim_prepare(snd_pcm_ioplug_t* io) {
  auto* s = static_cast<SimStream*>(io->private_data);
  if (s->running) sim_stop(io);
  s->unplayed.clear();
  s->hw = 0;
  s->appl = 0;
  s->xrun_pending = false;
  if (s->xrun_at == 1 && s->capture()) {
    s->xrun_at = 0;
    s->xrun_pending = true;
  }
  return 0;
}

int sim_resume(snd_pcm_ioplug_t* io) {
  auto* s = static_cast<SimStream*>(io->private_data);
  ++s->resumes;
  write_status(s);
  snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED);
  return 0;
}

// Plays out what the buffer holds; with record=played that takes as long as
// the clock needs for it.
int sim_drain(snd_pcm_ioplug_t* io) {
  auto* s = static_cast<SimStream*>(io->private_data);
  if (!s->running && buffers_output(s) && s->appl > s->hw) {
    // Less than the start threshold was written (a sound shorter than the
    // buffer): alsa-lib leaves the start of a drained stream to the plug-in,
    // and the card plays what it holds from now.
    s->running = true;
    s->last_ns = now_ns();
    s->frac = 0;
  }
  if (s->running && buffers_output(s)) {
    advance_clock(s);
    const double frames = double(s->appl - s->hw) - s->frac;
    if (frames > 0) {
      const int64_t ns = int64_t(frames / io->rate / s->speed * 1e9);
      timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    }
    play_frames(s, s->appl - s->hw);
    s->hw = s->appl;
    s->frac = 0;
    s->last_ns = now_ns();
  }
  if (s->out != nullptr) write_wav_header(s);
  return 0;
}

int sim_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                     unsigned short* revents) {
  auto* s = static_cast<SimStream*>(io->private_data);
  if (nfds >= 1 && s->speed > 0 && (pfd[0].revents & POLLIN)) {
    uint64_t ticks;
    ssize_t r = read(s->fd, &ticks, sizeof(ticks));
    (void)r;
  }
  advance_clock(s);
  snd_pcm_uframes_t avail = s->capture() ? s->hw - s->appl
                                         : s->io.buffer_size - (s->appl - s->hw);
  *revents = avail >= io->period_size || s->speed <= 0 || !s->running
                 ? (s->capture() ? POLLIN : POLLOUT)
                 : 0;
  return 0;
}

int sim_close(snd_pcm_ioplug_t* io) {
  auto* s = static_cast<SimStream*>(io->private_data);
  if (s->running) sim_stop(io);
  if (s->out != nullptr) {
    write_wav_header(s);
    std::fclose(s->out);
  }
  if (s->fd >= 0) close(s->fd);
  s->is_open = false;
  write_status(s);
  delete s;
  return 0;
}

int sim_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  auto* s = static_cast<SimStream*>(io->private_data);
  if (!s->capture() && s->out_path.size() && s->out == nullptr) {
    // The first stream of this process on an output file starts it afresh;
    // a stream reopened later (after a hard error) appends to it.
    bool fresh = g_truncated_outputs.insert(s->out_path).second;
    s->out = std::fopen(s->out_path.c_str(), fresh ? "w+b" : "r+b");
    if (s->out == nullptr) s->out = std::fopen(s->out_path.c_str(), "w+b");
    if (s->out == nullptr) return -errno;
    std::fseek(s->out, 0, SEEK_END);
    long size = std::ftell(s->out);
    s->out_bytes = size > 44 ? uint64_t(size - 44) : 0;
    if (size < 44) write_wav_header(s);
  }
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t cb{};
  cb.start = sim_start;
  cb.stop = sim_stop;
  cb.pointer = sim_pointer;
  cb.transfer = sim_transfer;
  cb.close = sim_close;
  cb.hw_params = sim_hw_params;
  cb.prepare = sim_prepare;
  cb.drain = sim_drain;
  cb.resume = sim_resume;
  cb.poll_revents = sim_poll_revents;
  return cb;
}();

int set_constraints(SimStream* s) {
  snd_pcm_ioplug_t* io = &s->io;
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_S16_LE,
                                         SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S32_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 4, formats)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0) return err;
  long rate = simcard::setting_long(s->conf, "rates", 0);
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate > 0 ? rate : 8000,
                                             rate > 0 ? rate : 48000)) < 0)
    return err;
  long pb = simcard::setting_long(s->conf, "period_bytes", 0);
  long bb = simcard::setting_long(s->conf, "buffer_bytes", 0);
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, pb > 0 ? pb : 64,
                                             pb > 0 ? pb : 256 * 1024)) < 0)
    return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, bb > 0 ? bb : 128,
                                             bb > 0 ? bb : 4 * 1024 * 1024)) < 0)
    return err;
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 1, 1024);
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(simcard) {
  (void)root;
  std::string dir;
  long card = 0, device = 0;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    std::string key = id;
    if (key == "comment" || key == "type" || key == "hint") continue;
    char* ascii = nullptr;
    if (snd_config_get_ascii(n, &ascii) < 0) {
      SNDERR("simcard: bad value of %s", id);
      return -EINVAL;
    }
    std::string val = ascii;
    free(ascii);
    if (key == "dir") {
      dir = val;
    } else if (key == "card") {
      card = std::strtol(val.c_str(), nullptr, 10);
    } else if (key == "device") {
      device = std::strtol(val.c_str(), nullptr, 10);
    } else if (key != "subdevice") {
      SNDERR("simcard: unknown field %s", id);
      return -EINVAL;
    }
  }
  if (dir.empty()) {
    SNDERR("simcard: no dir");
    return -EINVAL;
  }
  auto* s = new SimStream;
  s->dir = dir;
  s->card = int(card);
  s->name = "c" + std::to_string(card) + "d" + std::to_string(device) +
            (stream == SND_PCM_STREAM_CAPTURE ? "-capture" : "-playback");
  if (!simcard::read_settings(dir + "/" + s->name + ".conf", &s->conf)) {
    delete s;
    return -ENOENT;
  }
  if (simcard::setting_long(s->conf, "open_fail", 0) != 0) {
    delete s;
    return -ENODEV;
  }
  // Status counters survive reopening of the same stream.
  Settings old;
  if (simcard::read_settings(dir + "/" + s->name + ".status", &old)) {
    s->opens = simcard::setting_long(old, "opens", 0);
    s->resumes = simcard::setting_long(old, "resumes", 0);
    s->eios = simcard::setting_long(old, "eio", 0);
    s->xruns = simcard::setting_long(old, "xruns", 0);
    s->eio_run = simcard::setting_long(old, "eio_run", 0);
    s->eio_since_ns = std::strtoll(simcard::setting_str(old, "eio_since").c_str(), nullptr, 10);
    s->eio_last_ns = std::strtoll(simcard::setting_str(old, "eio_last").c_str(), nullptr, 10);
    s->eio_done = simcard::setting_long(old, "eio_done", 0) != 0;
    s->eio_active = s->eio_since_ns != 0 && !s->eio_done;
  }
  s->speed = simcard::setting_double(s->conf, "speed", 1.0);
  s->loop = simcard::setting_long(s->conf, "loop", 0) != 0;
  s->live_count = simcard::setting_long(s->conf, "live_count", 0) != 0;
  s->xrun_at = simcard::setting_long(s->conf, "xrun_at", 0);
  s->suspend_after = simcard::setting_long(s->conf, "suspend_after", 0);
  s->eio_at = simcard::setting_long(s->conf, "eio_at", 0);
  s->eio_count = simcard::setting_long(s->conf, "eio_count", 0);
  s->eio_ms = simcard::setting_long(s->conf, "eio_ms", 0);
  s->end_after = simcard::setting_long(s->conf, "end", 0);
  s->header_every = simcard::setting_long(s->conf, "header_every", 8);
  s->record_played = simcard::setting_str(s->conf, "record") == "played";
  std::string file = simcard::setting_str(s->conf, "file");
  if (stream == SND_PCM_STREAM_CAPTURE) {
    if (!file.empty() && !load_input(file, &s->input)) {
      SNDERR("simcard: cannot read %s", file.c_str());
      delete s;
      return -ENOENT;
    }
  } else {
    s->out_path = file;
  }
  s->fd = s->speed > 0 ? timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)
                       : eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->fd < 0) {
    int err = -errno;
    delete s;
    return err;
  }
  s->io.version = SND_PCM_IOPLUG_VERSION;
  s->io.name = "bellcam simulated sound card";
  s->io.callback = &kCallbacks;
  s->io.private_data = s;
  s->io.poll_fd = s->fd;
  // Timers and event counters only become readable; poll_revents maps that
  // to POLLOUT for playback.
  s->io.poll_events = POLLIN;
  s->io.mmap_rw = 0;
  s->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
  if (err < 0) {
    close(s->fd);
    delete s;
    return err;
  }
  if ((err = set_constraints(s)) < 0) {
    snd_pcm_ioplug_delete(&s->io);
    return err;
  }
  ++s->opens;
  s->is_open = true;
  write_status(s);
  *pcmp = s->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(simcard);

}  // extern "C"
