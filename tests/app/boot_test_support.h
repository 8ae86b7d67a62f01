// Fixture of the start-up, door-bell, message-loop and work-thread tests: a
// board root laid out by scripts/mkroot (shims, key store, factory
// configuration), sound files, a loaded configuration, a fresh door-bell
// state, reset service placeholders and readers of the sim logs.
#pragma once

#include <gtest/gtest.h>

#include <board/system.h>
#include <services/fake.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/ring.h"
#include "app/wndproc.h"
#include "core_test_support.h"
#include "speaker_support.h"

namespace boottest {

using namespace std::chrono_literals;

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Door-controller log lines without their time stamps ("power 1 0").
inline std::vector<std::string> door_ops(const std::string& root) {
  std::vector<std::string> ops;
  for (const std::string& l : lines_of(coretest::read_file(root + "/run/door.log"))) {
    size_t sp = l.find(' ');
    ops.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
  }
  return ops;
}

inline bool contains(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// Args of the recorded calls of one service, joined by blanks.
inline std::vector<std::string> calls_of(const std::string& name) {
  std::vector<std::string> out;
  for (const ServicesFakeCall& c : services_fake_calls(name)) {
    std::string a;
    for (const std::string& s : c.args) a += (a.empty() ? "" : " ") + s;
    out.push_back(a);
  }
  return out;
}

template <typename F>
bool wait_for(F pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ASSERT_EQ(coretest::sh(coretest::source_dir() + "/scripts/mkroot '" + root_.path() + "' >/dev/null"), 0);
    for (const char* f : kSounds) speakertest::write_tone(root_("/usr/res/sounds/") + f, 500);
    ASSERT_NO_FATAL_FAILURE(speakertest::wire(root_.path(), false));
    services_fake_reset();
    ASSERT_EQ(Config_para_init(), 0);
    ASSERT_NE(Bell_data_create(), nullptr);
    Ring_call_timeout_hook_set([](int s) { Bell_callTimeout_set(s); });
    Chimex_win_reset();
    board::set_reboot_handler([this](int) { ++reboots_; });
  }
  void TearDown() override {
    Ring_play_stop();
    Ring_thread_join();
    Ring_call_timeout_hook_set(nullptr);
    Chimex_win_reset();
    Chimex_wifi_state_hook_set(nullptr);
    board::set_reboot_handler(nullptr);
    Bell_data_destroy();
    services_fake_reset();
  }
  std::string host(const std::string& board) const { return root_(board); }
  // True once the sound file's tone reached the speaker (waiting up to
  // `wait_ms`).
  bool played(const std::string& file, int wait_ms = 4000) const {
    return speakertest::wait_heard(root_.path(), file, tones(), 0.1, wait_ms);
  }
  // The level of the last stretch of the file's tone.
  double level_of(const std::string& file) const {
    double level = -1;
    for (const auto& h : speakertest::heard(root_.path(), tones()))
      if (h.hz == speakertest::tone_of(file)) level = h.level;
    return level;
  }
  static std::vector<int> tones() {
    std::vector<int> t;
    for (const char* f : kSounds) t.push_back(speakertest::tone_of(f));
    return t;
  }
  static constexpr const char* kSounds[] = {"boot.mp3",       "di.mp3",          "Rings_01.mp3",
                                            "factory_eng.mp3", "unlock_eng.mp3", "cloud_fail_eng.mp3",
                                            "cloud_cfg_eng.mp3"};
  std::vector<std::string> door() const { return door_ops(root_.path()); }
  void clear_door_log() const { coretest::write_file(root_("/run/door.log"), ""); }
  std::string key(const std::string& name) const { return coretest::read_file(root_("/keystore/") + name); }
  void set_key(const std::string& name, const std::string& v) const {
    coretest::write_file(root_("/keystore/") + name, v);
  }

  coretest::TempRoot root_;
  std::atomic<int> reboots_{0};
};

}  // namespace boottest
