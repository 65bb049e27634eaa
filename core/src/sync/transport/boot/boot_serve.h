// The serving side of an initial sync inside a server session: a joining
// device's request is answered with a snapshot, made on the blocking pool,
// then streamed as an Offer and its chunks, each a sealed envelope of the
// snapshot domain on the Direct lane.
//
// Flow control: one snapshot envelope awaits the server's answer at a time.
// The relay refuses past its queue with "busy"; with two in flight a
// refused chunk would be overtaken by the next and the joiner would see a
// gap. So the next message goes out on the Ack of the last; a busy answer
// sends the same message again after a pause (1 s, doubled each time); past
// 8 s the stream is given up; "not_online" discards it.
//
// Per session, on the runtime's task only. Whatever way the session ends,
// dropping BootServe discards what is being sent and its file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sync/boot/boot_sender.h"
#include "sync/transport/boot/boot_jobs.h"
#include "sync/transport/common/time_source.h"

namespace quorvel::sync::transport {

namespace deck {
struct Deck;
}

inline constexpr std::chrono::milliseconds kBootBusyFirstPause{1'000};
inline constexpr std::chrono::milliseconds kBootBusyMostPause{8'000};
inline constexpr std::string_view kBootBusyGiveUpText = "中转站持续繁忙,8 秒退避后仍拒收快照块";

// The snapshot being sent to one joining device.
struct BootOut {
  std::string target;
  boot::BootSender sender;
  OwnedFile file;
  // The sealed message sent last and its envelope, while unanswered.
  std::vector<uint8_t> sealed;
  std::optional<uint64_t> awaiting;
  // The pause before the next resend of a refused message (0: none yet);
  // when the resend is due.
  std::chrono::milliseconds pause{0};
  std::optional<SteadyTime> resend_at;
};

// Closes the snapshot of `out` and deletes its file; never fails.
void discard_boot_out(std::optional<BootOut>& out);

struct BootServe {
  std::optional<BootOut> out;
  // Set while a snapshot is being made on the blocking pool, for this peer.
  std::optional<std::string> making_for;

  // A Req from `from`. True when a snapshot is to be made now (the caller
  // starts make_snapshot_job); false when the request is dropped (no
  // engine, not serving, a snapshot already under way) or refused for now
  // (images still missing their bytes), or the check failed (its text is
  // in the status).
  bool on_req(deck::Deck& deck, bool serves, const std::string& from);
  // The snapshot job ended: the stream starts, or the failure is shown.
  Status on_made(deck::Deck& deck, MadeSnapshot made);
  // The server answered envelope `n` (an Ack when `code` is empty); only
  // the snapshot's own envelope counts.
  Status on_answer(deck::Deck& deck, uint64_t n, const std::string& code);
  // The resend is due.
  Status on_deadline(deck::Deck& deck);
  std::optional<SteadyTime> deadline() const { return out ? out->resend_at : std::nullopt; }

 private:
  // Sends the next message when none awaits its answer.
  Status pump(deck::Deck& deck);
  Status send(deck::Deck& deck);
  void give_up(deck::Deck& deck, const std::string& why);
};

}  // namespace quorvel::sync::transport
