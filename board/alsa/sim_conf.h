// Small helpers shared by the simulated sound card's PCM and control
// plugins: "key=value" settings files in the sim directory and the mixer's
// state file ("<dir>/mixer<card>.state", one "name=value" line per element),
// which the PCM plugin reads to apply the line-out volume.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace simcard {

using Settings = std::map<std::string, std::string>;

// Reads "key=value" lines; false when the file cannot be opened.
inline bool read_settings(const std::string& path, Settings* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    (*out)[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

inline long setting_long(const Settings& s, const std::string& key, long fallback) {
  auto it = s.find(key);
  if (it == s.end()) return fallback;
  try {
    return std::stol(it->second);
  } catch (...) {
    return fallback;
  }
}

inline double setting_double(const Settings& s, const std::string& key, double fallback) {
  auto it = s.find(key);
  if (it == s.end()) return fallback;
  try {
    return std::stod(it->second);
  } catch (...) {
    return fallback;
  }
}

inline std::string setting_str(const Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

inline std::string mixer_state_path(const std::string& dir, int card) {
  return dir + "/mixer" + std::to_string(card) + ".state";
}

// Writes the whole file through a temporary and a rename, so that a reader
// never sees half a file.
inline void write_file_atomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace simcard
