// A 32-byte secret of the sync configuration (the account key, the device's
// signing seed) held so that it cannot be printed by accident: the type has
// no stream operator, no fmt formatter and no begin()/end(), so neither
// `std::cout << key`, nor fmt's range support, nor a test framework's byte
// dump can show it (gtest meets the redacting PrintTo below). The bytes are
// wiped when a copy goes away. Code that needs them asks for view() on
// purpose. A plain value; not shared between threads by itself.
#pragma once

#include <array>
#include <cstddef>
#include <iosfwd>
#include <span>

namespace quorvel::sync::crypto {

struct SecretKey32 {
  SecretKey32() = default;
  explicit SecretKey32(const std::array<unsigned char, 32>& bytes) : bytes_(bytes) {}
  SecretKey32(const SecretKey32& other) = default;
  SecretKey32& operator=(const SecretKey32& other) = default;
  ~SecretKey32();

  std::span<const unsigned char, 32> view() const { return bytes_; }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return 32; }

  // Byte for byte, in time independent of where the keys differ.
  friend bool operator==(const SecretKey32& a, const SecretKey32& b);

 private:
  std::array<unsigned char, 32> bytes_{};
};

bool same_key(const SecretKey32& a, std::span<const unsigned char, 32> b);

// What a test framework prints for a key: a placeholder, never the bytes.
void PrintTo(const SecretKey32& key, std::ostream* out);

}  // namespace quorvel::sync::crypto
