// Reading shared test vectors from tests/vectors.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_vector_file(const std::string& name) {
  std::ifstream in(std::string(KESTRUM_VECTORS_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
