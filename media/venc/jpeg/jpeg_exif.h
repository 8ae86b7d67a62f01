// EXIF block builder of the JPEG device: the APP1 segment with its
// little-endian TIFF structure (IFD0, Exif IFD, optional GPS IFD and, with
// a thumbnail, IFD1) built from an `EXIFInfo` record. Pure: it writes into
// a caller's buffer and never touches the engine, so the thumbnail pass
// (jpeg_encode.cpp) fills the thumbnail between JpegExifBuildHeader and
// JpegExifFinish, and tests drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "venc/vencoder.h"

// Where the pieces of a built header lie, in bytes from the block start.
struct JpegExifLayout {
  bool thumbnail = false;
  uint32_t header_length = 0;   // bytes written by JpegExifBuildHeader
  uint32_t thumb_offset = 0;    // first byte of the thumbnail (a multiple of 64)
  uint32_t thumb_len_pos = 0;   // value field of tag 514
};

// Offsets inside the block are counted from the TIFF header, 12 bytes in.
constexpr uint32_t kJpegExifTiffStart = 12;
// The APP1 length field is 16 bits: a padded block may hold at most this.
constexpr uint32_t kJpegExifMaxBlock = 65536;

// Orientation tag value of an angle: 1, 6, 3, 8 for 0, 90, 180, 270; any
// other angle gives 1 with a warning.
uint16_t JpegExifOrientation(int angle);

// Writes SOI, the APP1 header and the IFDs for a picture of enc_w x enc_h
// whose main picture took `main_bytes` bytes. With `thumbnail`, IFD1 names
// the thumbnail at layout->thumb_offset. Returns 0, or -1 when `cap` is too
// small.
int JpegExifBuildHeader(const EXIFInfo& info, int enc_w, int enc_h, uint32_t main_bytes, bool thumbnail,
                        uint8_t* buf, size_t cap, JpegExifLayout* layout);

// Completes the block: with a thumbnail of `thumb_len` bytes (EOI
// included) stored at layout.thumb_offset, sets tag 514; zero-pads the
// block to a multiple of 4096 and sets the APP1 length to the padded
// length minus 2. Returns the padded length, or -1 when the block would
// not fit `cap` or pass kJpegExifMaxBlock.
int JpegExifFinish(uint8_t* buf, size_t cap, const JpegExifLayout& layout, uint32_t thumb_len);
