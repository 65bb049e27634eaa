// The main of the test programs that watch for plaintext outside the data
// directory: the initial sync's (in the core and through the relay) and the
// backups'. Before the first connection it points SQLite's temporary files
// at a private directory, as the application's set-up does, and gives
// SQLite a stand-in for the system's temporary directory (SQLITE_TMPDIR,
// read once when SQLite initialises) that only this process uses, so that
// a test can watch it for plaintext that escaped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "db/private_temp_dir.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string root_template = (fs::temp_directory_path() / "quorvel-private-tmp-tests-XXXXXX").string();
  if (::mkdtemp(root_template.data()) == nullptr) {
    std::cerr << "mkdtemp failed" << std::endl;
    return 2;
  }
  const fs::path root = root_template;
  const fs::path system_tmp = root / "system-tmp";
  fs::create_directory(system_tmp);
  ::setenv("SQLITE_TMPDIR", system_tmp.c_str(), 1);
  auto temp = quorvel::db::use_private_temp_dir(root / std::string(quorvel::db::kPrivateTempDirName));
  if (!temp.ok()) {
    std::cerr << temp.error().message << std::endl;
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return rc;
}
