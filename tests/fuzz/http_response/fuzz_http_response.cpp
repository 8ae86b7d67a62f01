// Fuzz target of the HTTP response reader (status line, headers, chunked
// and length-delimited bodies): a loopback listener of this process answers
// one GET with the input and closes its side; the client reads the header,
// looks up headers and reads the body to its end in pieces whose sizes the
// first input byte sets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "httpc.h"
#include "uni_log.h"

namespace {

int g_listener = -1;
std::string g_url;

void quiet(const char*) {}

// All bytes to the socket; the input is kept below the socket buffer, so
// this never blocks on a client that has not read yet.
void send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::signal(SIGPIPE, SIG_IGN);
  LogInit(LOG_LEVEL_ERR, 1024, quiet);
  g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(g_listener, 4) != 0 ||
      ::getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  g_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/fuzz";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  const uint32_t piece = 1u + data[0] * 37u;
  http_session_t s = nullptr;
  if (http_open_session(&s, g_url.c_str(), 0, 0) != 0) return 0;  // the host, not the reader
  int peer = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) std::abort();
  int buf = 1 << 18;
  ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // The listener's side closes first: reset instead of TIME_WAIT, so the
  // hundreds of thousands of runs never use up the loopback's ports.
  linger no_wait {1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  send_all(peer, data + 1, size - 1);
  ::shutdown(peer, SHUT_WR);

  HttpInfRequest req {};
  req.type = HTTP_GET;
  req.resource = "/fuzz";
  req.version = HTTP_VER_1_1;
  if (http_prepare_req(s, &req, 0) == 0 && http_send_request(s, &req) == 0) {
    http_resp_t* resp = nullptr;
    if (http_get_response_hdr(s, &resp) == 0) {
      char* value = nullptr;
      for (const char* name : {"Content-Length", "Transfer-Encoding", "Location", "Date"})
        if (http_get_response_hdr_value(s, name, &value) == 0 && value != nullptr) (void)std::strlen(value);
      http_header_pair_t pairs[16];
      int count = 16;
      if (http_get_response_hdr_all(s, pairs, &count) == 0) {
        if (count < 0 || count > 16) std::abort();
        for (int i = 0; i < count; ++i) (void)(std::strlen(pairs[i].name) + std::strlen(pairs[i].value));
      }
      std::string body(piece, '\0');
      uint64_t total = 0;
      for (int i = 0; i < 100000; ++i) {
        int n = http_read_content(s, reinterpret_cast<uint8_t*>(&body[0]), piece);
        if (n <= 0) break;
        if (static_cast<uint32_t>(n) > piece) std::abort();
        total += static_cast<uint32_t>(n);
        if (total > size) std::abort();  // no byte is made up
      }
    }
  }
  ::close(peer);  // first, while the client still holds its side
  http_close_session(&s);
  return 0;
}
