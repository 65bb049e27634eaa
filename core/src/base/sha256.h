// SHA-256: the one-shot digest written as 64 lower-case hex digits, two per
// byte in digest order (the form image ops and move fingerprints carry), and
// a running digest over bytes that arrive in pieces (snapshot files). The
// function is pure and safe from any thread; a Sha256Stream is used by one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace quorvel {

std::string sha256_hex(std::span<const unsigned char> bytes);

// The digest of everything fed so far. Movable, not copyable.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::span<const uint8_t> bytes);
  // The digest; the stream may not be fed or finished again afterwards.
  std::array<uint8_t, 32> finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace quorvel
