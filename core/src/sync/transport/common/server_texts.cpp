/*
 * Turns server error codes into fixed user sentences by scanning a small constant table, and
 * scales byte counts to MB or GB; nothing is kept between calls.
 */
#include "sync/transport/common/server_texts.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quorvel::sync::transport {
namespace {

// Keep the size equal to the rows: a larger one leaves empty pairs, and an empty code would match
// one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kServerErrors = {{
    {"busy", "服务器繁忙,稍后再试"},
    {"bad_slot", "配对码无效或已过期(每个配对码只能用一次)"},
    {"not_first", "该账户已有设备:在老设备上「添加设备」出配对码加入"},
    {"seat_limit", "同步席位已满:请先移除一台不用的设备,再添加新设备"},
    {"not_online", "对方设备不在线"},
    {"auth_failed", "服务器拒绝(账户被封禁,或本设备未注册/已吊销)"},
    {"account_full", "账户设备数已达服务器上限:先在服务端吊销一台不用的设备,再加新设备"},
    {"device_id_taken",
     "设备身份已被服务器占用(上次配对中途失败,或这份数据是整库拷贝):请清除本空间数据后重新配对"},
}};

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

}  // namespace

std::string human_err(std::string_view code, std::string_view detail) {
  for (const auto& [known, text] : kServerErrors) {
    if (code == known) return std::string(text);
  }
  return fmt::format("服务器拒绝:{}", detail);
}

std::string human_bytes(uint64_t bytes) {
  // The unit is picked before rounding: 2^30 - 1 bytes print as "1024.0 MB", 2^30 as "1.0 GB".
  if (bytes < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
}

}  // namespace quorvel::sync::transport
