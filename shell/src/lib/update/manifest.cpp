/*
 * Turns the manifest text into an Offer or a reason for refusing it. read_manifest parses the
 * JSON, compares versions, then picks the platform's entry and hands it to read_platform_entry,
 * which checks the address and decodes the signature. Three outcomes stay apart: a failed Result
 * for a malformed document, an empty optional when there is nothing to install, and a filled
 * Offer. The signature is only parsed here, not checked against a key or a download.
 */
#include "update/manifest.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bug.h"
#include "commands/base64.h"
#include "update/version.h"

namespace quorvel::app_lib::update {
namespace {

using nlohmann::json;

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return url[scheme.size()] != '/';  // a host must follow
}

std::optional<std::string> decode_base64_text(std::string_view text) {
  Result<std::vector<unsigned char>> bytes = base64::decode(text);
  if (!bytes.ok() || bytes->empty()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A null member counts as missing. The pointer leads into `object`, which must outlive its use.
const json* member(const json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

Error invalid(std::string_view why) { return fail(fmt::format("更新清单无效:{}", why)); }

Result<Offer> read_platform_entry(const json& entry, std::string version, std::string notes) {
  if (!entry.is_object()) return invalid("平台条目不是对象");
  const json* url = member(entry, "url");
  if (url == nullptr || !url->is_string()) return invalid("缺少下载地址 url");
  if (!is_https_url(url->get_ref<const std::string&>())) {
    return invalid(fmt::format("下载地址必须是 https:{}", url->get_ref<const std::string&>()));
  }
  const json* encoded = member(entry, "signature");
  if (encoded == nullptr || !encoded->is_string()) return invalid("缺少签名 signature");
  std::optional<std::string> minisig = decode_base64_text(encoded->get_ref<const std::string&>());
  if (!minisig) return invalid("签名不是有效的 Base64");
  QV_ASSIGN(Signature signature, parse_signature(*minisig));
  return Offer{std::move(version), std::move(notes), url->get<std::string>(), std::move(signature)};
}

}  // namespace

std::string_view current_platform() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no update platform key for this build"
#endif
}

Result<std::optional<Offer>> read_manifest(std::string_view body, std::string_view running_version,
                                           std::string_view platform) {
  std::optional<Version> running = parse_version(running_version);
  // A bad running version is the caller's error, so it does not come back as a faulty manifest.
  if (!running) raise_bug(fmt::format("程序自己的版本号 {} 无法解析,必是 bug", running_version));
  if (body.size() > MAX_MANIFEST_BYTES) {
    return invalid(fmt::format("超过 {} 字节", MAX_MANIFEST_BYTES));
  }
  // With exceptions off, a syntax error yields a discarded value, tested next.
  json manifest = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) return invalid("不是有效的 JSON");
  if (!manifest.is_object()) return invalid("顶层不是对象");

  const json* version_member = member(manifest, "version");
  if (version_member == nullptr || !version_member->is_string()) return invalid("缺少版本号 version");
  const std::string& version_text = version_member->get_ref<const std::string&>();
  std::optional<Version> offered = parse_version(version_text);
  if (!offered) return invalid(fmt::format("版本号无法识别:{}", version_text));
  // Equal versions end here too: 0.2.38 offered to 0.2.38 is no update. The test comes before
  // notes and platforms are read, so a manifest that offers nothing newer is not refused for
  // faults in them.
  if (compare_versions(*offered, *running) <= 0) return std::optional<Offer>();

  std::string notes;
  if (const json* notes_member = member(manifest, "notes")) {
    if (!notes_member->is_string()) return invalid("更新说明 notes 不是文本");
    notes = notes_member->get<std::string>();
  }
  const json* platforms = member(manifest, "platforms");
  if (platforms == nullptr) return std::optional<Offer>();
  if (!platforms->is_object()) return invalid("platforms 不是对象");
  // Only this platform's entry is looked at, so a faulty entry for another one does not block the
  // update.
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || entry->is_null()) return std::optional<Offer>();
  QV_ASSIGN(Offer offer, read_platform_entry(*entry, version_text, std::move(notes)));
  return std::optional<Offer>(std::move(offer));
}

}  // namespace quorvel::app_lib::update
