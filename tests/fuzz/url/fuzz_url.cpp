// Fuzz target of URL and query handling: splits the input as a request URL
// (the parts must come from inside it) and builds a query from pieces of it
// (every parameter must stay inside the builder's text block).
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "http_inf.h"
#include "httpc_internal.h"

namespace {

void split_url(const std::string& url, int room) {
  http_url_parts parts;
  if (http_parse_URL(url.c_str(), room, &parts) != 0) return;
  const char* begin = url.c_str();
  if (parts.resource != nullptr &&
      (parts.resource < begin || parts.resource > begin + url.size() || *parts.resource != '/'))
    std::abort();
  if (std::strlen(parts.host) == 0 || std::strlen(parts.host) >= sizeof parts.host) std::abort();
  if (parts.port == 0) std::abort();
}

void build_query(fuzz::Cursor& in) {
  uint16_t size = static_cast<uint16_t>(in.byte() | (in.byte() & 0x07) << 8);
  uint8_t max = in.byte() % 16;
  HttpUrlBuilder* b = create_http_url_h(size, max);
  if (b == nullptr) return;
  std::string base = in.text(255);
  set_http_url_base(b, base.c_str());
  while (in.left() > 0) {
    std::string key = in.text(64);
    std::string value = in.text(255);
    add_http_url_param(b, key.c_str(), value.c_str());
  }
  const char* end = b->text + b->size;
  if (b->write_pos > end || b->len > b->size) std::abort();
  for (int i = 0; i < b->param_tbl->count; ++i) {
    const char* p = b->param_tbl->params[i];
    if (p < b->text || p + std::strlen(p) >= end) std::abort();
  }
  delete_http_url_h(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  int room = static_cast<int>(in.u32() % 8192);
  std::string url = in.text(255);
  url = url.c_str();  // a C string ends at its first NUL
  split_url(url, room);
  split_url(url, static_cast<int>(url.size()) + 10);
  build_query(in);
  return 0;
}
