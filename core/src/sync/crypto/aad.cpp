#include "sync/crypto/aad.h"

#include "cbor/writer.h"

namespace quorvel::sync::crypto {

std::vector<uint8_t> frame_aad(const FrameCtx& ctx) {
  const std::string_view label = label_of(ctx.domain);
  std::vector<uint8_t> out;
  // Five heads of at most nine bytes each, plus the texts.
  out.reserve(45 + ctx.account_id.size() + ctx.from.size() + ctx.to.size() + label.size());
  cbor::write_array_head(out, 5);
  cbor::write_unsigned(out, kAadVersion);
  cbor::write_text(out, ctx.account_id);
  cbor::write_text(out, ctx.from);
  cbor::write_text(out, ctx.to);
  cbor::write_text(out, label);
  return out;
}

}  // namespace quorvel::sync::crypto
