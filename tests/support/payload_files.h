// Reading the payload tool's output files in host tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "types.h"

inline std::vector<u8> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The key=value constants file that mkpayload writes.
inline std::map<std::string, u64> read_constants(const std::string& path) {
  std::map<std::string, u64> values;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    values[line.substr(0, eq)] = std::stoull(line.substr(eq + 1), nullptr, 0);
  }
  return values;
}
