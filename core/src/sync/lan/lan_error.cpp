/*
 * Turns a LanError into its display text by a switch over the kind; four kinds format number or
 * detail into it, the others return a fixed string.
 */
#include "sync/lan/lan_error.h"

#include <fmt/format.h>

namespace quorvel::sync::lan {

std::string LanError::text() const {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind without a text.
  switch (kind) {
    case LanErrorKind::Undecodable: return "局域网帧无法解码";
    case LanErrorKind::FrameTooLarge: return fmt::format("局域网帧超上限({} 字节)", number);
    case LanErrorKind::VersionMismatch: return fmt::format("局域网协议版本不符(对端 {})", number);
    // detail is only a view, so its characters must still exist at this call; the returned string
    // holds its own copy.
    case LanErrorKind::OutOfOrder: return fmt::format("局域网握手乱序:{}", detail);
    case LanErrorKind::IntroNoMatch: return "局域网 Intro 无匹配空间";
    case LanErrorKind::IntroAmbiguous: return "局域网 Intro 多空间命中(拒)";
    case LanErrorKind::IntroReplayed: return "局域网 Intro 重复(已抑制)";
    case LanErrorKind::ReplayCacheFull: return "局域网重复抑制缓存已满";
    case LanErrorKind::PeerKeyUnknown: return "尚未从服务器鉴权路学得该设备的验证钥";
    case LanErrorKind::LinkExists: return "该对端已有活跃直连链路";
    case LanErrorKind::SealedUnreadable: return "局域网握手密文解不开";
    case LanErrorKind::NonceMismatch: return "局域网握手 nonce 回显不符";
    case LanErrorKind::BadSignature: return "局域网握手签名验证不过";
    case LanErrorKind::BadMaterial: return fmt::format("局域网握手材料不合法:{}", detail);
  }
  return "局域网帧无法解码";  // unreachable: every kind is handled above
}

}  // namespace quorvel::sync::lan
