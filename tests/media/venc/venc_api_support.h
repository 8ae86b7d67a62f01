// Helpers of the encoder API tests: an H.264 encoder created over the
// simulated engine with a given IC, the parameter record of a channel, and
// the ffmpeg header judge.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "venc/vencoder.h"
#include "venc_fixture.h"

struct EncoderDeleter {
  void operator()(VideoEncoder* e) const { VideoEncDestroy(e); }
};
using EncoderPtr = std::unique_ptr<VideoEncoder, EncoderDeleter>;

inline VencH264Param main_profile_param() {
  VencH264Param p{};
  p.nProfile = 77;
  p.nLevel = 41;
  p.bEntropyCodingCABAC = 1;
  p.nMaxqp = 45;
  p.nMinqp = 10;
  p.nFramerate = 25;
  p.nSrcFramerate = 25;
  p.nBitrate = 2000000;
  p.nMaxKeyInterval = 25;
  return p;
}

inline VencInitConfig config_of(uint32_t w, uint32_t h, int format = VENC_PIXEL_YUV420SP) {
  VencInitConfig c{};
  c.nInputWidth = w;
  c.nInputHeight = h;
  c.nDstWidth = w;
  c.nDstHeight = h;
  c.nStride = w;
  c.eInputFormat = format;
  return c;
}

inline std::string header_bytes(VideoEncoder* enc) {
  VencHeaderData h{};
  if (VideoEncGetParameter(enc, VENC_IndexParamH264SPSPPS, &h) != 0 || h.pBuffer == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(h.pBuffer), h.nLength);
}

// Runs ffmpeg's header tracer over an Annex B stream of `format` ("h264"
// or "hevc"); returns the traced syntax elements (last value of each name)
// or fails the test when ffmpeg is missing.
inline std::multimap<std::string, long> trace_headers(const std::string& dir, const std::string& stream,
                                                      const std::string& format = "h264") {
  std::multimap<std::string, long> out;
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "ffmpeg is not installed (scripts/setup installs it); cannot judge the headers";
    return out;
  }
  std::string in = dir + "/headers." + format, log = dir + "/trace.txt";
  std::ofstream(in, std::ios::binary) << stream;
  std::string cmd = "ffmpeg -hide_banner -loglevel verbose -f " + format + " -i " + in +
                    " -c:v copy -bsf:v trace_headers -f null - > " + log + " 2>&1";
  int rc = std::system(cmd.c_str());
  (void)rc;
  std::ifstream f(log);
  std::string line;
  std::regex re(R"(\]\s+\d+\s+([A-Za-z0-9_\[\]]+)\s+[01]+\s+=\s+(-?\d+))");
  std::smatch m;
  while (std::getline(f, line)) {
    if (std::regex_search(line, m, re)) out.emplace(m[1].str(), std::stol(m[2].str()));
  }
  return out;
}

inline long traced(const std::multimap<std::string, long>& t, const std::string& name) {
  auto it = t.find(name);
  return it == t.end() ? -999 : it->second;
}
