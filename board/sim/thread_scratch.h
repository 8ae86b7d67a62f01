// A thread's scratch object, kept between calls.
#pragma once

namespace board {

// This thread's T, made on first use and kept (buffers that each picture
// refills in place, so that a frame does not fault in fresh pages). Tag
// keeps two users of one type apart. It is reached through one call that is
// never inlined: inside a shared library each use of a thread_local is a
// call to the TLS lookup, which the compiler otherwise repeats at every use,
// inside pixel loops too (and a sanitizer's runtime intercepts each).
template <class T, class Tag = T>
[[gnu::noinline]] T& thread_scratch() {
  static thread_local T scratch;
  return scratch;
}

}  // namespace board
