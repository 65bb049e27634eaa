// Signing with Debian's `minisign` tool for the updater's tests: a key pair
// made by the tool in a temporary directory (no password), and signatures of
// given bytes in either of its forms. Checking our verifier against files
// the tool wrote keeps it honest about the format.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "update/minisign.h"

namespace quorvel::testing {

// Whether the minisign tool can be run; tests that need it skip otherwise.
bool minisign_installed();
inline constexpr const char* MINISIGN_MISSING =
    "the minisign tool is not installed (tools/install-deps.sh installs it)";

class MinisignKeyPair {
 public:
  MinisignKeyPair();  // generates the pair; throws when the tool fails

  // The public-key file's text, and its Base64 (the configured form).
  const std::string& public_key_text() const { return public_key_text_; }
  std::string configured_public_key() const;
  app_lib::update::PublicKey public_key() const;

  // The .minisig text of `content`; `legacy` signs the bytes themselves
  // ("Ed"), otherwise their hash ("ED", the tool's default).
  std::string sign(std::string_view content, bool legacy = false,
                   std::string_view trusted_comment = "test update") const;

 private:
  TempDir dir_;
  std::string public_key_text_;
};

std::string read_text_file(const std::filesystem::path& file);
void write_text_file(const std::filesystem::path& file, std::string_view content);

}  // namespace quorvel::testing
