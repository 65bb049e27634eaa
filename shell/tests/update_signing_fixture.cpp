/*
 * Runs the command-line signer through the shell and hands its files back as text. The constructor
 * generates the pair and caches the public half, which `configured_public_key` and `public_key`
 * then encode or parse without touching the disk. `sign` goes through files each time: content
 * out, tool run, signature read back. A command that exits nonzero surfaces as
 * `std::runtime_error`.
 */
#include "update_signing_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "commands/base64.h"

namespace quorvel::testing {
namespace {

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The tool's output is discarded, so the exception carries the command line as the only clue.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

}  // namespace

bool minisign_installed() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

std::string read_text_file(const std::filesystem::path& file) {
  // A file that cannot be opened gives an empty string, not an exception.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text_file(const std::filesystem::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

MinisignKeyPair::MinisignKeyPair() {
  run(fmt::format("minisign -G -W -p {} -s {}", quoted(dir_.file("key.pub")), quoted(dir_.file("key.sec"))));
  public_key_text_ = read_text_file(dir_.file("key.pub"));
}

std::string MinisignKeyPair::configured_public_key() const {
  return app_lib::base64::encode(std::vector<unsigned char>(public_key_text_.begin(), public_key_text_.end()));
}

app_lib::update::PublicKey MinisignKeyPair::public_key() const {
  auto key = app_lib::update::parse_public_key_text(public_key_text_);
  if (!key.ok()) throw std::runtime_error(key.error().message);
  return *key;
}

std::string MinisignKeyPair::sign(std::string_view content, bool legacy, std::string_view trusted_comment) const {
  // The names are fixed, so each call overwrites the previous content and signature, and calls on
  // one pair must not overlap.
  std::filesystem::path file = dir_.file("content.bin");
  std::filesystem::path signature = dir_.file("content.minisig");
  write_text_file(file, content);
  run(fmt::format("minisign -S {} -s {} -t '{}' -m {} -x {}", legacy ? "-l" : "", quoted(dir_.file("key.sec")),
                  trusted_comment, quoted(file), quoted(signature)));
  return read_text_file(signature);
}

}  // namespace quorvel::testing
