#include "temp_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

TempDirectory::TempDirectory(const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    ADD_FAILURE() << "no temporary directory: " << error.message();
    return;
  }
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make " << pattern << ": " << std::strerror(errno);
    return;
  }
  directory_ = pattern;
}

TempDirectory::~TempDirectory() {
  if (directory_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(directory_, error);
  if (error) ADD_FAILURE() << "cannot remove " << directory_ << ": " << error.message();
}

std::string TempDirectory::Write(const std::string& name, const fixtures::Bytes& bytes) const {
  const std::string path = Path(name);
  if (!Made()) {
    ADD_FAILURE() << "no temporary directory to write " << name << " into";
    return path;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (out.fail()) ADD_FAILURE() << "cannot write " << path;
  return path;
}
