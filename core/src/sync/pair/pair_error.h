// PairError: why a pairing step failed, with the sentence the user is
// shown unchanged; and PairCodeError: why a typed pairing code was refused.
// Plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::sync::pair {

struct PairError {
  enum class Kind : uint8_t { Decode, OutOfOrder, KeyExchange, BadCode, Decrypt, BadMaterial };

  Kind kind = Kind::Decode;
  // OutOfOrder and BadMaterial: the fixed reason text; empty otherwise.
  std::string_view reason;

  static PairError decode() { return {Kind::Decode, {}}; }
  static PairError out_of_order(std::string_view why) { return {Kind::OutOfOrder, why}; }
  static PairError key_exchange() { return {Kind::KeyExchange, {}}; }
  static PairError bad_code() { return {Kind::BadCode, {}}; }
  static PairError decrypt() { return {Kind::Decrypt, {}}; }
  static PairError bad_material(std::string_view why) { return {Kind::BadMaterial, why}; }

  bool operator==(const PairError& other) const {
    return kind == other.kind && reason == other.reason;
  }
};

// The user's sentence: "配对消息无法解码(两端版本不一致?)",
// "配对协议乱序:" + reason, "配对密钥交换失败", "配对码校验不过(对端输入的配对码不对?)",
// "配对材料解密失败", "配对材料不合法:" + reason.
std::string text_of(const PairError& error);

struct PairCodeError {
  enum class Kind : uint8_t { BadSlot, BadSecretLength, BadSecretChar };

  Kind kind = Kind::BadSlot;
  size_t count = 0;       // BadSecretLength: secret symbols read, at most 9
  std::string character;  // BadSecretChar: the character as typed, UTF-8

  bool operator==(const PairCodeError&) const = default;
};

// The user's sentence: "配对码开头应是 9 位数字槽号(形如 123456789-XXXX-XXXX)",
// "配对码长度不对(槽号后应有 8 个字符,读到 n 个)", "配对码含无效字符「c」".
std::string text_of(const PairCodeError& error);

}  // namespace quorvel::sync::pair
