// The firmware upgrade road on a board root with a card directory, driven
// through its callbacks as the SDK's download thread calls them: an image
// is staged only when it came complete, its MD5 matches over all 32 digits
// (either case) and the release signature over it verifies; every outcome
// reboots, also a download the SDK refuses to start.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/bell_state.h"
#include "app/utils.h"
#include "boot_test_support.h"
#include "command_output.h"
#include "kavo_upgrade.h"
#include "services/kavo_server.h"

namespace {

using boottest::BootTest;
using coretest::LogCapture;
using coretest::read_file;

constexpr const char* kDownload = "/mnt/sdcard/upgrade.file";
constexpr uint32_t kChunk = 15360;

std::string q(const std::string& s) { return "'" + s + "'"; }

class Upgrade : public BootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BootTest::SetUp());
    ASSERT_STRNE(FW_TEST_PRIVATE_KEY, "") << "the upgrade tests need the build's test signing key "
                                             "(configure without BELLCAM_FW_PUBLIC_KEY)";
    root_.mkdir("/mnt/sdcard");
    Bell_tfMount_set(1);
    std::strcpy(s_mgr_info.upgrade_file_path, kDownload);
    image_.resize(3 * kChunk + 1234);
    for (size_t i = 0; i < image_.size(); ++i) image_[i] = uint8_t(i * 131 + (i >> 9));
  }
  void TearDown() override {
    Bell_tfMount_set(0);
    BootTest::TearDown();
  }

  // Base64 of the test key's signature over `bytes`.
  std::string sign(const std::vector<uint8_t>& bytes) const {
    const std::string f = root_("/sim/signed.bin");
    std::filesystem::create_directories(root_("/sim"));
    coretest::write_file(f, std::string(bytes.begin(), bytes.end()));
    return command_output("openssl dgst -sha256 -sign " + q(FW_TEST_PRIVATE_KEY) + " " + q(f) +
                          " | openssl base64 -A");
  }
  std::string md5_of(const std::vector<uint8_t>& bytes) const {
    char out[33] = {};
    md5_buffer(bytes.data(), bytes.size(), out);
    return out;
  }

  // The download as the SDK's thread runs it: every chunk, then the end.
  // The data callback's results, in order.
  std::vector<int> download(const fw_info_t& fw, int result, uint32_t* remain_out = nullptr) {
    std::vector<int> rets;
    UpgradeImage* img = kavo_upgrade_image_open(kDownload);
    EXPECT_NE(img, nullptr);
    const uint32_t total = uint32_t(image_.size());
    uint32_t remain = 1;
    for (uint32_t off = 0; off < total; off += kChunk) {
      const uint32_t n = std::min(kChunk, total - off);
      rets.push_back(__IPC_APP_get_file_data_cb(&fw, total, off, image_.data() + off, n, &remain, img));
      if (rets.back() != 0) break;
    }
    if (remain_out != nullptr) *remain_out = remain;
    __IPC_APP_upgrade_notify_cb(&fw, result, img);
    return rets;
  }
  fw_info_t announced(const std::string& md5, const std::string& sig) const {
    fw_info_t fw{};
    std::snprintf(fw.fw_url, sizeof fw.fw_url, "https://files.cloud.test/files/fw.bin?sig=secret");
    std::snprintf(fw.sw_ver, sizeof fw.sw_ver, "1.6.0");
    fw.file_size = uint32_t(image_.size());
    std::snprintf(fw.fw_md5, sizeof fw.fw_md5, "%s", md5.c_str());
    std::snprintf(fw.fw_sign, sizeof fw.fw_sign, "%s", sig.c_str());
    return fw;
  }
  bool staged() const {
    return key("Doorbell") == "update" && key("OtaUpdate") == "/mnt/sdcard/update.img" &&
           read_file(root_("/mnt/sdcard/update.img")) == std::string(image_.begin(), image_.end());
  }
  bool rebooted() const { return reboots_ == 1 && read_file(root_("/run/reboot")).find("reboot") != std::string::npos; }

  std::vector<uint8_t> image_;
};

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

enum class Md5 { kLower, kUpper, kShort, kOther };
enum class Sig { kGood, kOtherBytes, kNone };

struct RoadCase {
  const char* name;
  Md5 md5;
  Sig sig;
  int result;         // the SDK's download result
  bool rename_fails;  // the image's name is taken by a directory
  bool staged;
};

class UpgradeRoad : public Upgrade, public testing::WithParamInterface<RoadCase> {};

TEST_P(UpgradeRoad, StagesOnlyACheckedImageAndAlwaysReboots) {
  const RoadCase& c = GetParam();
  const std::string md5 = md5_of(image_);
  std::string announced_md5 = c.md5 == Md5::kUpper ? upper(md5) : md5;
  if (c.md5 == Md5::kShort) announced_md5 = md5.substr(0, 31);
  if (c.md5 == Md5::kOther) announced_md5[5] = announced_md5[5] == '0' ? '1' : '0';
  std::vector<uint8_t> other = image_;
  other[77] ^= 1;
  const std::string sig = c.sig == Sig::kGood ? sign(image_) : c.sig == Sig::kOtherBytes ? sign(other) : "";
  ASSERT_TRUE(c.sig == Sig::kNone || !sig.empty()) << "openssl could not sign";
  if (c.rename_fails) root_.mkdir("/mnt/sdcard/update.img/taken");

  LogCapture logs;
  uint32_t remain = 1;
  const std::vector<int> rets = download(announced(announced_md5, sig), c.result, &remain);
  EXPECT_EQ(rets, std::vector<int>(4, 0));
  EXPECT_EQ(remain, 0u) << "the last chunk completes the file";
  EXPECT_TRUE(logs.contains("Download update image success!"));
  EXPECT_EQ(staged(), c.staged);
  if (!c.staged) {
    EXPECT_NE(key("Doorbell"), "update");
    EXPECT_FALSE(std::filesystem::exists(root_("/keystore/OtaUpdate")));
  }
  if (c.rename_fails) {
    EXPECT_TRUE(logs.contains("rename failed:"));
  }
  EXPECT_TRUE(rebooted());
  EXPECT_FALSE(logs.contains("secret")) << "the download URL reached the log";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, UpgradeRoad,
    testing::Values(RoadCase{"md5_lower", Md5::kLower, Sig::kGood, 0, false, true},
                    RoadCase{"md5_upper", Md5::kUpper, Sig::kGood, 0, false, true},
                    RoadCase{"md5_mismatch", Md5::kOther, Sig::kGood, 0, false, false},
                    RoadCase{"md5_31_digits", Md5::kShort, Sig::kGood, 0, false, false},
                    RoadCase{"signature_over_other_bytes", Md5::kLower, Sig::kOtherBytes, 0, false, false},
                    RoadCase{"no_signature", Md5::kLower, Sig::kNone, 0, false, false},
                    RoadCase{"download_failed", Md5::kLower, Sig::kGood, -1, false, false},
                    RoadCase{"rename_fails", Md5::kLower, Sig::kGood, 0, true, false}),
    [](const testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

// The card takes only part of a chunk: the file is closed, -2 goes back to
// the SDK, whose failed download then reboots without a staged image.
TEST_F(Upgrade, ShortWriteClosesTheFileAndReturnsMinusTwo) {
  LogCapture logs;
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = kChunk + 100;
  auto* prev = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::vector<int> rets = download(announced(md5_of(image_), sign(image_)), -2);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_EQ(rets, (std::vector<int>{0, -2}));
  EXPECT_TRUE(logs.contains("fwrite error!"));
  EXPECT_FALSE(staged());
  EXPECT_TRUE(rebooted());
}

// The SDK refuses the download (here: its services are not running) after
// sessions and media were stopped for it: the door station reboots.
TEST_F(Upgrade, RefusedDownloadStartReboots) {
  LogCapture logs;
  IPC_APP_Upgrade_Inform_cb(nullptr);
  const fw_info_t fw = announced(md5_of(image_), sign(image_));
  IPC_APP_Upgrade_Inform_cb(&fw);
  EXPECT_TRUE(logs.contains("Rev Upgrade Info"));
  EXPECT_TRUE(logs.contains("fw->sw_ver:1.6.0"));
  EXPECT_TRUE(logs.contains("upgrade start failed"));
  EXPECT_TRUE(rebooted());
  EXPECT_FALSE(staged());
  EXPECT_FALSE(logs.contains("secret")) << "the download URL reached the log";
}

TEST_F(Upgrade, WithoutACardNothingStartsOrStops) {
  Bell_tfMount_set(0);
  LogCapture logs;
  const fw_info_t fw = announced(md5_of(image_), sign(image_));
  IPC_APP_Upgrade_Inform_cb(&fw);
  EXPECT_TRUE(logs.contains("Please insert TF card"));
  EXPECT_FALSE(std::filesystem::exists(root_(kDownload)));
  EXPECT_EQ(reboots_, 0);
  EXPECT_FALSE(logs.contains("reboot start"));
}

}  // namespace
