/*
 * Parses minisign key and signature texts and checks content against them. The parsers split the
 * text into lines, demand an exact line count and decoded length, and copy the fields out at fixed
 * offsets. verify and verify_file differ in where the bytes come from: both compare key ids, feed
 * the bytes to a SignedMessage, and pass its finished message to check_signatures. That last step
 * is the cryptographic proof; the parsers show only that the text has the right form.
 */
#include "update/minisign.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "commands/base64.h"

namespace quorvel::app_lib::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kAlgorithmBytes = 2;

void ensure_sodium() {
  // Thread-safe and idempotent; it fails only when no randomness source
  // exists, which signature checks do not need.
  if (sodium_init() < 0) return;
}

// Canonical Base64 (standard alphabet, padded, nothing else); nullopt when
// the text is not that.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  Result<std::vector<unsigned char>> bytes = base64::decode(text);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// The lines of a text that ends with or without a line break; a "\r"
// before a "\n" belongs to the break.
std::vector<std::string_view> lines_of(std::string_view text) {
  // A final break adds no line: two lines that both end in a break give two entries. A blank line
  // or a second break at the end does count, and then the parsers' line counts fail.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads N bytes unchecked, so callers compare the decoded length first.
template <size_t N>
void copy_into(std::array<uint8_t, N>& out, const uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

Error malformed_key(std::string_view why) { return fail(fmt::format("更新公钥格式无效:{}", why)); }
Error malformed_signature(std::string_view why) { return fail(fmt::format("更新签名格式无效:{}", why)); }

// The message the content signature covers: the bytes, or their hash.
class SignedMessage {
 public:
  explicit SignedMessage(SignedForm form) : form_(form) {
    // The maximum is 64 bytes, the 512 bits of BLAKE2b-512, and the null key makes it a plain
    // hash.
    if (form_ == SignedForm::prehashed) crypto_generichash_init(&hash_, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  void add(std::span<const uint8_t> bytes) {
    if (form_ == SignedForm::prehashed) {
      crypto_generichash_update(&hash_, bytes.data(), bytes.size());
    } else {
      // Ed25519 verification takes the message in one piece, so this form holds the whole content
      // in memory.
      content_.insert(content_.end(), bytes.begin(), bytes.end());
    }
  }
  std::vector<uint8_t> finish() {
    // This branch moves the content out and the other closes the hash state, so finish can be
    // called only once.
    if (form_ == SignedForm::file_bytes) return std::move(content_);
    std::vector<uint8_t> digest(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&hash_, digest.data(), digest.size());
    return digest;
  }

 private:
  SignedForm form_;
  crypto_generichash_state hash_{};
  std::vector<uint8_t> content_;
};

// The id is only a label: agreement proves nothing by itself, but a mismatch names both keys
// instead of ending in a bare signature failure.
Status check_key_id(const PublicKey& key, const Signature& signature) {
  if (key.key_id == signature.key_id) return {};
  return fail(fmt::format("更新签名来自另一把密钥({}),不是配置的公钥({})", key_id_text(signature.key_id),
                          key_id_text(key.key_id)));
}

Status check_signatures(const PublicKey& key, const Signature& signature, const std::vector<uint8_t>& message) {
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return fail("更新签名校验失败:下载的文件与签名不符");
  }
  // The second message is the 64 signature bytes followed by the comment, so a trusted comment
  // taken from another signature fails even when the content matches.
  std::vector<uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return fail("更新签名校验失败:受信注释的签名无效");
  }
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& key_id) {
  uint64_t value = 0;
  // Goes from the last byte down, so byte 0 ends up lowest: 01 02 followed by six zeros gives
  // 0x0201, printed as "201".
  for (size_t i = key_id.size(); i-- > 0;) value = (value << 8) | key_id[i];
  return fmt::format("{:X}", value);
}

Result<PublicKey> parse_public_key_text(std::string_view text) {
  std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() != 2) return malformed_key("应为两行");
  if (!lines[0].starts_with(kUntrustedPrefix)) return malformed_key("第一行应是 untrusted comment");
  std::optional<std::vector<uint8_t>> bytes = decode_base64(lines[1]);
  if (!bytes) return malformed_key("第二行不是有效的 Base64");
  // 2 + 8 + 32 = 42 bytes; the exact length makes the fixed offsets below valid.
  if (bytes->size() != kAlgorithmBytes + 8 + 32) return malformed_key("密钥长度不对");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return malformed_key("不是 Ed25519 公钥");
  PublicKey key;
  copy_into(key.key_id, bytes->data() + kAlgorithmBytes);
  copy_into(key.key, bytes->data() + kAlgorithmBytes + 8);
  return key;
}

Result<PublicKey> parse_configured_public_key(std::string_view base64_text) {
  std::optional<std::vector<uint8_t>> text = decode_base64(base64_text);
  if (!text) return malformed_key("不是有效的 Base64");
  return parse_public_key_text(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

Result<Signature> parse_signature(std::string_view minisig_text) {
  std::vector<std::string_view> lines = lines_of(minisig_text);
  if (lines.size() != 4) return malformed_signature("应为四行");
  if (!lines[0].starts_with(kUntrustedPrefix)) return malformed_signature("第一行应是 untrusted comment");
  if (!lines[2].starts_with(kTrustedPrefix)) return malformed_signature("第三行应是 trusted comment");

  std::optional<std::vector<uint8_t>> signed_part = decode_base64(lines[1]);
  if (!signed_part) return malformed_signature("第二行不是有效的 Base64");
  // 2 + 8 + 64 = 74 bytes, settled before the first byte is read.
  if (signed_part->size() != kAlgorithmBytes + 8 + 64) return malformed_signature("签名长度不对");
  Signature signature;
  const uint8_t* bytes = signed_part->data();
  if (bytes[0] == 'E' && bytes[1] == 'D') {
    signature.form = SignedForm::prehashed;
  } else if (bytes[0] == 'E' && bytes[1] == 'd') {
    signature.form = SignedForm::file_bytes;
  } else {
    return malformed_signature("未知的签名算法");
  }
  copy_into(signature.key_id, bytes + kAlgorithmBytes);
  copy_into(signature.signature, bytes + kAlgorithmBytes + 8);
  // Spaces are not trimmed, because the global signature covers this text byte for byte.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  std::optional<std::vector<uint8_t>> global = decode_base64(lines[3]);
  if (!global) return malformed_signature("第四行不是有效的 Base64");
  if (global->size() != 64) return malformed_signature("受信注释的签名长度不对");
  copy_into(signature.global_signature, global->data());
  return signature;
}

Status verify(const PublicKey& key, const Signature& signature, std::span<const uint8_t> content) {
  ensure_sodium();
  QV_TRY(check_key_id(key, signature));
  SignedMessage message(signature.form);
  message.add(content);
  return check_signatures(key, signature, message.finish());
}

Status verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  ensure_sodium();
  // Settled before the file is opened, so a wrong key costs no reading.
  QV_TRY(check_key_id(key, signature));
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("无法读取下载的更新({}):{}", file.string(), std::strerror(errno)));
  SignedMessage message(signature.form);
  std::vector<char> buffer(1 << 16);
  // A short last read sets the fail state, yet gcount still tells how many bytes came, so they are
  // added before the loop tests the stream again. A file of 70000 bytes gives 65536, then 4464.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    if (got > 0) message.add({reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got)});
  }
  // Reaching the end leaves bad unset; a read error sets it, and a partly read file must not go on
  // to the check.
  if (in.bad()) return fail(fmt::format("无法读取下载的更新({})", file.string()));
  return check_signatures(key, signature, message.finish());
}

}  // namespace quorvel::app_lib::update
