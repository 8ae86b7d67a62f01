// A real partition for tests of file-system work: an ext4 image file inside a
// board root, attached to a loop device whose node is linked into the root's
// /dev (so the board runner lets mkfs touch it, and nothing else). Detached
// again when the object goes. Needs root; make() says why when it cannot.
#pragma once

#include <filesystem>
#include <string>

#include "command_output.h"

class LoopImage {
 public:
  LoopImage() = default;
  LoopImage(const LoopImage&) = delete;
  LoopImage& operator=(const LoopImage&) = delete;
  ~LoopImage() {
    if (!dev_.empty()) command_output("losetup -d " + dev_ + " 2>/dev/null");
  }

  // Makes `root`/img/<name>.img (32 MiB, ext4) and attaches it. False with
  // the reason in *why when loop devices cannot be used here.
  bool make(const std::string& root, const std::string& name, std::string* why) {
    image_ = root + "/img/" + name + ".img";
    std::filesystem::create_directories(root + "/img");
    int st = 0;
    command_output("truncate -s 32M " + image_ + " && mkfs.ext4 -q -F " + image_ + " 2>&1", &st);
    if (st != 0) {
      *why = "mkfs.ext4 of the image failed";
      return false;
    }
    std::string dev = command_output("losetup --find --show " + image_ + " 2>/dev/null", &st);
    while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) dev.pop_back();
    if (st != 0 || dev.empty()) {
      *why = "no loop device available";
      return false;
    }
    dev_ = dev;
    std::filesystem::create_directories(root + "/dev");
    std::filesystem::create_symlink(dev_, root + dev_);
    return true;
  }
  // Host path of the loop device ("/dev/loop3").
  const std::string& dev() const { return dev_; }
  const std::string& image() const { return image_; }

 private:
  std::string dev_;
  std::string image_;
};
