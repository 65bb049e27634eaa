/*
 * Turns the two pairing error types into the Chinese sentences a user reads, with a single switch
 * over each error's kind.
 */
#include "sync/pair/pair_error.h"

#include <fmt/format.h>

namespace quorvel::sync::pair {

std::string text_of(const PairError& error) {
  switch (error.kind) {
    case PairError::Kind::Decode: return "配对消息无法解码(两端版本不一致?)";
    case PairError::Kind::OutOfOrder: return fmt::format("配对协议乱序:{}", error.reason);
    case PairError::Kind::KeyExchange: return "配对密钥交换失败";
    case PairError::Kind::BadCode: return "配对码校验不过(对端输入的配对码不对?)";
    case PairError::Kind::Decrypt: return "配对材料解密失败";
    case PairError::Kind::BadMaterial: return fmt::format("配对材料不合法:{}", error.reason);
  }
  // Reached only if kind holds none of the listed values; the result is then an empty string.
  return {};
}

std::string text_of(const PairCodeError& error) {
  switch (error.kind) {
    case PairCodeError::Kind::BadSlot: return "配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)";
    case PairCodeError::Kind::BadSecretLength:
      // With 5 symbols read, the sentence ends 应有 8 个字符,读到 5 个.
      return fmt::format("配对码长度不对(槽号后应有 {} 个字符,读到 {} 个)", 8, error.count);
    case PairCodeError::Kind::BadSecretChar:
      return fmt::format("配对码含无效字符「{}」", error.character);
  }
  return {};
}

}  // namespace quorvel::sync::pair
