// aenc_encode: encodes a raw PCM file through an audio encoder channel
// (ZQ_MPI_AENC_ API) and writes the packets one after the other.
//   aenc_encode --input IN.raw --payload ul|al|g726|pcm --output OUT
//               [--rate HZ] [--channels N] [--bits B] [--ring BYTES] [--pts FILE]
// IN.raw holds interleaved native-endian samples (8000 Hz mono 16-bit by
// default); a last frame shorter than 1024 samples per channel is not
// encoded. --pts writes "<time stamp us> <bytes>" for each packet to FILE
// (standard output carries the encoder library's own lines).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/mpi_aenc.h"
#include "drive_args.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: aenc_encode --input IN.raw --payload ul|al|g726|pcm --output OUT [--rate HZ] "
               "[--channels N] [--bits B] [--ring BYTES] [--pts FILE]\n");
  return 2;
}

bool payload_of(const std::string& name, int* pt) {
  const struct {
    const char* name;
    int pt;
  } kNames[] = {{"ul", PT_G711U}, {"al", PT_G711A}, {"g726", PT_G726}, {"pcm", PT_LPCM}};
  for (const auto& n : kNames) {
    if (name == n.name) {
      *pt = n.pt;
      return true;
    }
  }
  return false;
}

// Sends every whole frame and writes the packet of each; 0 or 1.
int run(const std::vector<uint8_t>& pcm, size_t frameBytes, std::ofstream& out, std::FILE* pts) {
  for (size_t at = 0; at + frameBytes <= pcm.size(); at += frameBytes) {
    AUDIO_FRAME_S f{};
    f.mpAddr = const_cast<uint8_t*>(pcm.data() + at);
    f.mLen = static_cast<uint32_t>(frameBytes);
    if (ZQ_MPI_AENC_SendFrame(0, &f) != 0) {
      std::fprintf(stderr, "aenc_encode: frame at byte %zu refused\n", at);
      return 1;
    }
    AUDIO_STREAM_S s{};
    if (ZQ_MPI_AENC_GetStream(0, &s, 5000) != 0) {
      std::fprintf(stderr, "aenc_encode: no packet for the frame at byte %zu\n", at);
      return 1;
    }
    out.write(reinterpret_cast<const char*>(s.pStream), s.mLen);
    if (pts != nullptr) std::fprintf(pts, "%llu %u\n", static_cast<unsigned long long>(s.mTimeStamp), s.mLen);
    ZQ_MPI_AENC_ReleaseStream(0, &s);
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, payload, ptsPath;
  int rate = 8000, channels = 1, bits = 16, ring = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    bool ok = true;
    if (a == "--input") input = v;
    else if (a == "--pts") ptsPath = v;
    else if (a == "--output") output = v;
    else if (a == "--payload") payload = v;
    else if (a == "--rate") ok = drive::parse_int_as(v, 1, 192000, &rate);
    else if (a == "--channels") ok = drive::parse_int_as(v, 1, 8, &channels);
    else if (a == "--bits") ok = drive::parse_int_as(v, 8, 32, &bits);
    else if (a == "--ring") ok = drive::parse_int_as(v, 4096, 1 << 28, &ring);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "aenc_encode: bad option %s %s\n", a.c_str(), v);
      return usage();
    }
    ++i;
  }
  int pt = 0;
  if (input.empty() || output.empty() || !payload_of(payload, &pt)) return usage();
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "aenc_encode: cannot read %s\n", input.c_str());
    return 1;
  }
  const std::vector<uint8_t> pcm((std::istreambuf_iterator<char>(in)), {});
  std::ofstream out(output, std::ios::binary);
  if (!out) {
    std::fprintf(stderr, "aenc_encode: cannot write %s\n", output.c_str());
    return 1;
  }
  std::FILE* pts = nullptr;
  if (!ptsPath.empty() && (pts = std::fopen(ptsPath.c_str(), "w")) == nullptr) {
    std::fprintf(stderr, "aenc_encode: cannot write %s\n", ptsPath.c_str());
    return 1;
  }
  AENC_RegisterSysModule();
  AENC_Construct();
  const AENC_CHN_ATTR_S attr{pt, rate, channels, 0, bits, 0, ring, 0};
  const ERRORTYPE r = ZQ_MPI_AENC_CreateChn(0, &attr);
  if (r != 0) {
    std::fprintf(stderr, "aenc_encode: channel refused the format (0x%x)\n", static_cast<unsigned>(r));
    AENC_Destruct();
    if (pts != nullptr) std::fclose(pts);
    return 1;
  }
  ZQ_MPI_AENC_StartRecvPcm(0);
  const size_t frameBytes = size_t(1024) * channels * (bits / 8);
  const int rc = run(pcm, frameBytes, out, pts);
  ZQ_MPI_AENC_StopRecvPcm(0);
  ZQ_MPI_AENC_DestroyChn(0);
  AENC_Destruct();
  if (pts != nullptr && std::fclose(pts) != 0) return 1;
  return rc;
}
