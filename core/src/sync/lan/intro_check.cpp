/*
 * Matches an Intro to a space by recomputing its MAC under each candidate's account key, and
 * remembers nonces already used. Resolving changes no state; registration is a separate step, for
 * the caller to take once the MAC has matched.
 */
#include "sync/lan/intro_check.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "sync/lan/handshake_bytes.h"

namespace quorvel::sync::lan {

bool intro_mac_matches(const LanAdmit& admit, const IntroFacts& intro) {
  const crypto::SubKey key = intro_mac_key(admit.k_acc);
  // `to` is this space's own device id, so an Intro made for another device of the same account
  // does not match.
  const Bytes32 expected =
      intro_mac(key.bytes, admit.account_id, intro.from, admit.device_id, intro.nonce_d);
  return ct_equal(expected, intro.mac);
}

OrError<ResolvedIntro, LanError> resolve_intro(std::span<const LanAdmit> admits,
                                               const IntroFacts& intro) {
  size_t matches = 0;
  std::optional<size_t> last;
  // Every space is tried, also after a match, so the time taken does not
  // tell which space (or whether any) matched.
  for (size_t i = 0; i < admits.size(); ++i) {
    if (intro_mac_matches(admits[i], intro)) {
      matches += 1;
      last = i;
    }
  }
  if (matches == 0) return lan_error(LanErrorKind::IntroNoMatch);
  if (matches > 1) return lan_error(LanErrorKind::IntroAmbiguous);
  // The sender's fields are copied, but `admit` still holds views into the admission table, so the
  // result must be used while that table's lock is held.
  return ResolvedIntro{admits[*last], *last, std::string(intro.from),
                       std::vector<uint8_t>(intro.nonce_d.begin(), intro.nonce_d.end()),
                       std::vector<uint8_t>(intro.mac.begin(), intro.mac.end())};
}

OrError<void, LanError> DupCache::check_and_register(std::string_view from,
                                                     std::span<const uint8_t> nonce_d,
                                                     uint64_t now_ms) {
  // An entry registered at 1,000 expires at 601,000: the pair is refused at 600,999 and accepted
  // again at 601,000.
  std::erase_if(expiry, [now_ms](const auto& entry) { return entry.second <= now_ms; });
  Nonce nonce{};
  std::copy_n(nonce_d.begin(), std::min(nonce_d.size(), nonce.size()), nonce.begin());
  auto key = std::make_pair(std::string(from), nonce);
  // Looked up before the size test, so a repeat is reported as such even when the cache is full. A
  // refused repeat does not extend the entry's time.
  if (expiry.contains(key)) return lan_error(LanErrorKind::IntroReplayed);
  if (expiry.size() >= kMaxEntries) return lan_error(LanErrorKind::ReplayCacheFull);
  // The limit is compared by subtraction because the sum could wrap to a small time, and the next
  // call would then drop the entry as expired.
  const uint64_t until = now_ms > std::numeric_limits<uint64_t>::max() - kLifetimeMs
                             ? std::numeric_limits<uint64_t>::max()
                             : now_ms + kLifetimeMs;
  expiry.emplace(std::move(key), until);
  return {};
}

}  // namespace quorvel::sync::lan
