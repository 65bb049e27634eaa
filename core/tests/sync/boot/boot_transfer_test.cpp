// The snapshot transfer: BootSender's messages, BootReceiver's checks of
// order, chunk lengths, size and digest, the files they leave, and whole
// files through real sealing.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "sync/boot/boot_receiver.h"
#include "sync/boot/boot_sender.h"
#include "sync/crypto/seal.h"
#include "sync/boot/boot_seal.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "support/test_space.h"

namespace quorvel::sync::boot {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr std::string_view kFrom = "01HZZZZZZZZZZZZZZZZZZZZZZA";
constexpr std::string_view kTransfer = "01HZY3V6K8Q2M4N5P7R9S0T1W3";
// As size_t it can be mixed with container sizes and offsets without signed arithmetic.
constexpr size_t kChunk = static_cast<size_t>(kChunkBytes);

// std::mt19937 gives the same sequence for a seed on every platform, so a failure can be repeated
// with the same content.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Returned as Bytes because an offer's digest may have any length until start checks it, as the
// 31- and 33-byte cases show.
Bytes digest_of(const Bytes& bytes) {
  Sha256Stream s;
  s.update(bytes);
  auto d = s.finish();
  return Bytes(d.begin(), d.end());
}

// A file that can't be opened reads as empty, so a match with non-empty content also proves that
// the file exists.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A receiver that has accepted the offer for content. Member order matters: content is built
// before the constructor body hashes it, and the receiver is destroyed before dir, so it can still
// delete a partial file in a directory that exists. It is optional so that a test can end its life
// early with reset().
struct Receiving {
  testing::TempDir dir;
  Bytes content;
  std::optional<BootReceiver> receiver;

  explicit Receiving(size_t size, uint32_t seed = 7) : content(random_bytes(size, seed)) {
    receiver.emplace(testing::must(BootReceiver::start(dir.path(), kFrom, kTransfer,
                                                       static_cast<int64_t>(size),
                                                       digest_of(content))));
  }
  // A view into content, valid as long as this object. from + n must not pass content.size(),
  // because subspan does not check it.
  std::span<const uint8_t> piece(size_t from, size_t n) const {
    return std::span<const uint8_t>(content).subspan(from, n);
  }
  // Uses the sender and transfer the receiver was started with, so a refusal comes from the chunk
  // itself and not from its origin.
  Result<ChunkOutcome> chunk(uint32_t idx, bool last, std::span<const uint8_t> data) {
    return receiver->on_chunk(kFrom, kTransfer, idx, last, data);
  }
  // Asks the receiver for the path, so it can't be used after reset().
  bool file_exists() const { return fs::exists(receiver->path()); }
};

// An accepted chunk gives an empty string, which fails the comparison with the expected sentence
// instead of reading an error that isn't there.
std::string error_of(const Result<ChunkOutcome>& r) { return r.ok() ? "" : r.error().message; }

TEST(BootReceiverStart, RefusesBadOffersWithTheirSentenceAndNoFile) {
  struct Case {
    std::string transfer;
    int64_t bytes;
    size_t digest;
    std::string expected;
  };
  // 8,589,934,593 is 2^33 + 1, one byte more than 8 GiB. The digest length is tried one below and
  // one above 32, and the shortened transfer has 25 characters.
  const std::vector<Case> cases = {
      {std::string(kTransfer), 8'589'934'593, 32, "快照声明大小不合理(8589934593 字节),拒收"},
      {std::string(kTransfer), 0, 32, "快照声明大小不合理(0 字节),拒收"},
      {std::string(kTransfer), -1, 32, "快照声明大小不合理(-1 字节),拒收"},
      {std::string(kTransfer), 10, 31, "快照 sha256 长度不是 32B,拒收"},
      {std::string(kTransfer), 10, 33, "快照 sha256 长度不是 32B,拒收"},
      {std::string(kTransfer.substr(1)), 10, 32,
       fmt::format("快照 transfer 不是合法 ULID,拒收:{}", kTransfer.substr(1))},
  };
  std::vector<Case> all = cases;
  // Crockford's base32, which ULIDs use, leaves out these four letters. Each replaces a single
  // character, so the length stays right and only the alphabet can cause the refusal.
  for (char bad : {'I', 'L', 'O', 'U'}) {
    std::string t(kTransfer);
    t[5] = bad;
    all.push_back({t, 10, 32, fmt::format("快照 transfer 不是合法 ULID,拒收:{}", t)});
  }
  for (const Case& c : all) {
    // A directory per case, so a file left behind is traced to the offer that made it.
    testing::TempDir dir;
    auto started = BootReceiver::start(dir.path(), kFrom, c.transfer, c.bytes, Bytes(c.digest));
    ASSERT_FALSE(started.ok()) << c.transfer << " " << c.bytes;
    EXPECT_EQ(started.error().message, c.expected);
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.expected;
  }
}

TEST(BootReceiverStart, TakesTheLargestSizeAndLowerCaseIdsInAPrivateFile) {
  testing::TempDir dir;
  std::string lower = "01hzy3v6k8q2m4n5p7r9s0t1w3";
  // The size is only announced here, so no data of that length is needed, and the digest is not
  // compared before the last chunk.
  auto started = BootReceiver::start(dir.path(), kFrom, lower, kMaxSnapshotBytes, Bytes(32));
  ASSERT_TRUE(started.ok()) << started.error().message;
  // The file name keeps the id as it came, without changing its case.
  EXPECT_EQ(started->path(), dir.path() / ("boot-recv-" + lower + ".sqlite3"));
  struct stat st {};
  ASSERT_EQ(::stat(started->path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first receiver must still be alive here: dropping an incomplete one deletes its file, and
  // this second Offer would find the name free.
  auto again = BootReceiver::start(dir.path(), kFrom, lower, 10, Bytes(32));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().message.starts_with("建快照落地文件失败(重复 transfer?):"))
      << again.error().message;
  EXPECT_TRUE(fs::exists(started->path())) << "the refused Offer must not touch the first file";
}

TEST(BootReceiverChunks, EachRefusalEndsTheTransferAndDeletesTheFile) {
  // from and n pick bytes out of content independently of idx, so a case can send good bytes under
  // a wrong index.
  struct Step {
    uint32_t idx;
    bool last;
    size_t from, n;
  };
  struct Case {
    std::string name;
    size_t size;
    std::vector<Step> steps;  // all but the final one are accepted
    std::string expected;
  };
  // Most limits are tried with the others satisfied. kChunk + 1 bytes in a single last chunk match
  // the announced total, so the per-chunk limit has to refuse them; a second full chunk for a size
  // of kChunk is in order and of the right length, so the total has to. Indexes rise by one from
  // 0, and a repeated chunk 0 is an error, not a harmless resend.
  const std::vector<Case> cases = {
      {"first chunk with idx 1", 2 * kChunk, {{1, false, 0, kChunk}}, "快照块错序(期待 0,到达 1),传输作废"},
      {"chunk 0 twice", 3 * kChunk, {{0, false, 0, kChunk}, {0, false, 0, kChunk}},
       "快照块错序(期待 1,到达 0),传输作废"},
      {"last before the size", kChunk + 1, {{0, true, 0, kChunk}},
       fmt::format("快照长度不符(声明 {},实收 {}),传输作废", kChunk + 1, kChunk)},
      {"more than announced", kChunk, {{0, false, 0, kChunk}, {1, false, 0, kChunk}},
       "快照块超出声明大小,传输作废"},
      {"empty chunk before the last", kChunk + 1, {{0, false, 0, 0}},
       fmt::format("快照块 0 长 0 字节,末块之前每块须恰为 {} 字节,传输作废", kChunk)},
      {"short middle chunk", 3 * kChunk, {{0, false, 0, kChunk}, {1, false, kChunk, kChunk - 1}},
       fmt::format("快照块 1 长 {} 字节,末块之前每块须恰为 {} 字节,传输作废", kChunk - 1, kChunk)},
      {"last chunk above the chunk size", kChunk + 1, {{0, true, 0, kChunk + 1}},
       fmt::format("快照末块长 {} 字节,超过每块上限 {} 字节,传输作废", kChunk + 1, kChunk)},
  };
  for (const Case& c : cases) {
    Receiving r(c.size);
    // i + 1 < size() leaves out the final step without subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      ASSERT_EQ(testing::must(r.chunk(s.idx, s.last, r.piece(s.from, s.n))), ChunkOutcome::Accepted)
          << c.name;
    }
    const Step& s = c.steps.back();
    EXPECT_EQ(error_of(r.chunk(s.idx, s.last, r.piece(s.from, s.n))), c.expected) << c.name;
    EXPECT_FALSE(r.file_exists()) << c.name;
    EXPECT_TRUE(r.receiver->finished()) << c.name;
    // The very chunk that was refused now returns Ignored instead of an error, so a failed
    // transfer reports its failure once.
    EXPECT_EQ(testing::must(r.chunk(s.idx, s.last, r.piece(s.from, s.n))), ChunkOutcome::Ignored)
        << c.name << ": an aborted receiver ignores every later chunk";
  }
}

TEST(BootReceiverChunks, AFlippedByteFailsTheDigestOnTheLastChunk) {
  Receiving r(kChunk + 5);
  // The last 5 bytes are copied because piece gives read-only views. Index 2 here is offset kChunk
  // + 2 of the content; lengths and order stay right, so only the digest can tell.
  Bytes damaged(r.content.begin() + kChunk, r.content.end());
  damaged[2] ^= 0x01;
  ASSERT_EQ(testing::must(r.chunk(0, false, r.piece(0, kChunk))), ChunkOutcome::Accepted);
  EXPECT_EQ(error_of(r.chunk(1, true, damaged)), "快照 sha256 校验不过,传输作废");
  EXPECT_FALSE(r.file_exists());
}

// Reaching the announced size does not finish a transfer; the last flag does. Chunk 0 brings all
// the bytes and is merely accepted, and chunk 1 may be empty because it is the last.
TEST(BootReceiverChunks, AnEmptyLastChunkAfterAFullOneThatReachesTheSizeCompletes) {
  Receiving r(kChunk);
  EXPECT_EQ(testing::must(r.chunk(0, false, r.piece(0, kChunk))), ChunkOutcome::Accepted);
  EXPECT_EQ(testing::must(r.chunk(1, true, {})), ChunkOutcome::Complete);
  EXPECT_EQ(read_file(r.receiver->path()), r.content);
}

TEST(BootReceiverChunks, OtherDevicesTransfersAndFinishedReceiversAreIgnored) {
  Receiving r(kChunk + 1);
  // The sender differs in its final letter here, the transfer in its final digit below. Neither
  // chunk may count or move the expected index, so chunk 0 from the right sender is still accepted
  // afterwards.
  EXPECT_EQ(testing::must(r.receiver->on_chunk("01HZZZZZZZZZZZZZZZZZZZZZZC", kTransfer, 0, false,
                                               r.piece(0, kChunk))),
            ChunkOutcome::Ignored);
  EXPECT_EQ(testing::must(r.receiver->on_chunk(kFrom, "01HZY3V6K8Q2M4N5P7R9S0T1W4", 0, false,
                                               r.piece(0, kChunk))),
            ChunkOutcome::Ignored);
  EXPECT_EQ(r.receiver->received_bytes(), 0);
  EXPECT_EQ(testing::must(r.chunk(0, false, r.piece(0, kChunk))), ChunkOutcome::Accepted);
  EXPECT_EQ(testing::must(r.chunk(1, true, r.piece(kChunk, 1))), ChunkOutcome::Complete);
  // Index 2 would be next in order, yet after completion it is ignored and not treated as surplus
  // data.
  EXPECT_EQ(testing::must(r.chunk(2, true, r.piece(kChunk, 1))), ChunkOutcome::Ignored);
}

TEST(BootReceiverChunks, DroppingDeletesAPartialFileAndKeepsACompleteOne) {
  fs::path partial;
  {
    Receiving r(4 * kChunk);
    for (uint32_t i = 0; i < 3; ++i) {
      ASSERT_EQ(testing::must(r.chunk(i, false, r.piece(i * kChunk, kChunk))), ChunkOutcome::Accepted);
    }
    // Copied, because the receiver that knows the path is about to go.
    partial = r.receiver->path();
    ASSERT_TRUE(fs::exists(partial));
    r.receiver.reset();
    // Checked inside the block, while dir still exists, so the deletion can only be the
    // receiver's.
    EXPECT_FALSE(fs::exists(partial));
  }
  Receiving r(10);
  ASSERT_EQ(testing::must(r.chunk(0, true, r.piece(0, 10))), ChunkOutcome::Complete);
  fs::path complete = r.receiver->path();
  // Once complete, the file outlives its receiver, and the code that took the path has to look
  // after it.
  r.receiver.reset();
  EXPECT_TRUE(fs::exists(complete));
}

// A file written to disk and announced as make_snapshot would.
SnapshotFile write_snapshot(const testing::TempDir& dir, const Bytes& content) {
  fs::path path = dir.file("boot-snapshot-test.sqlite3");
  // The stream is a temporary, flushed and closed at the end of this statement, so the file is
  // whole before a sender opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  SnapshotFile file{path, static_cast<int64_t>(content.size()), {}};
  Bytes d = digest_of(content);
  std::copy(d.begin(), d.end(), file.sha256.begin());
  return file;
}

TEST(BootSender, SendsAnOfferThenFullChunksWithLastOnTheFinalOne) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  // A file of exactly kChunk bytes gives one chunk marked last and no empty one after it, although
  // the receiver would accept that form too.
  for (const Case& c : std::vector<Case>{{1, {1}}, {kChunk, {kChunk}}, {kChunk + 1, {kChunk, 1}}}) {
    testing::TempDir dir;
    Bytes content = random_bytes(c.size, 3);
    BootSender sender = testing::must(BootSender::create(write_snapshot(dir, content)));
    auto offer = testing::must(sender.next_msg());
    ASSERT_TRUE(offer);
    auto* o = std::get_if<BootMsg::Offer>(&offer->body);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->bytes, static_cast<int64_t>(c.size));
    EXPECT_EQ(o->sha256, digest_of(content));
    EXPECT_EQ(o->transfer, sender.transfer());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      auto msg = testing::must(sender.next_msg());
      ASSERT_TRUE(msg);
      // std::get throws if the message is not a Chunk, which fails the test.
      auto& chunk = std::get<BootMsg::Chunk>(msg->body);
      EXPECT_EQ(chunk.idx, i);
      EXPECT_EQ(chunk.data.size(), c.chunks[i]);
      EXPECT_EQ(chunk.last, i + 1 == c.chunks.size());
    }
    // The end is an empty optional inside a successful result, distinct from a read error.
    EXPECT_FALSE(testing::must(sender.next_msg())) << c.size;
  }
}

TEST(BootSender, AFileThatShrankWhileSentIsAReadErrorAndAMissingOneCantOpen) {
  testing::TempDir dir;
  SnapshotFile file = write_snapshot(dir, random_bytes(2 * kChunk, 4));
  BootSender sender = testing::must(BootSender::create(file));
  // The sender was created with a size of 2 * kChunk, so chunk 0 can still be read whole but chunk
  // 1 finds only 3 bytes. That must be an error and not a shorter chunk.
  fs::resize_file(file.path, kChunk + 3);
  ASSERT_TRUE(testing::must(sender.next_msg()));  // the Offer
  ASSERT_TRUE(testing::must(sender.next_msg()));  // chunk 0
  auto short_read = sender.next_msg();
  ASSERT_FALSE(short_read.ok());
  EXPECT_TRUE(short_read.error().message.starts_with("读快照块失败(文件在发送中被动过?):"));

  file.path = dir.file("gone.sqlite3");
  // The missing file shows in create already, before an Offer could go out.
  auto missing = BootSender::create(file);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("打开快照失败:")) << missing.error().message;
}

// Sender to receiver through seal_msg and open_msg of the snapshot domain;
// `tamper` may change a chunk on the way.
template <class Tamper>
Result<ChunkOutcome> transfer_sealed(const SnapshotFile& file, const fs::path& recv_dir,
                                     std::optional<BootReceiver>& receiver, Tamper&& tamper) {
  const auto k_acc = testing::key_of(9);
  const crypto::FrameCtx ctx{"01HZZZZZZZZZZZZZZZZZZZZZZQ", kFrom, "01HZZZZZZZZZZZZZZZZZZZZZZR",
                             crypto::Domain::Snapshot};
  QV_ASSIGN(BootSender sender, BootSender::create(file));
  // Stands until the first chunk is answered, so a sender that stops after its Offer yields a
  // failure.
  Result<ChunkOutcome> outcome = fail("nothing arrived");
  for (;;) {
    QV_ASSIGN(auto msg, sender.next_msg());
    if (!msg) return outcome;
    // Applied before sealing, so the message still opens and the receiver has to notice the change
    // itself.
    if (auto* chunk = std::get_if<BootMsg::Chunk>(&msg->body)) tamper(*chunk);
    auto opened = crypto::open_msg<BootMsg>(k_acc, ctx, crypto::seal_msg(k_acc, ctx, *msg));
    if (!opened.ok()) return fail("open_msg failed");
    // The Offer has to come first: it creates the receiver that the chunk path below dereferences.
    if (auto* offer = std::get_if<BootMsg::Offer>(&opened->body)) {
      QV_ASSIGN(BootReceiver started, BootReceiver::start(recv_dir, kFrom, offer->transfer,
                                                          offer->bytes, offer->sha256));
      receiver.emplace(std::move(started));
      continue;
    }
    auto& chunk = std::get<BootMsg::Chunk>(opened->body);
    outcome = receiver->on_chunk(kFrom, chunk.transfer, chunk.idx, chunk.last, chunk.data);
    // Stops at the first refusal and leaves the receiver with the caller, who can still ask for
    // its path.
    if (!outcome.ok()) return outcome;
  }
}

TEST(BootTransferSealed, WholeFilesArriveWithTheirDigest) {
  // The last size makes four chunks, three full ones and one of 7 bytes.
  for (size_t size : {size_t{1}, kChunk, kChunk + 1, 3 * kChunk + 7}) {
    testing::TempDir dir;
    Bytes content = random_bytes(size, static_cast<uint32_t>(size));
    std::optional<BootReceiver> receiver;
    // Both ends share one directory; the boot-snapshot- and boot-recv- file names keep them apart.
    auto outcome = transfer_sealed(write_snapshot(dir, content), dir.path(), receiver,
                                   [](BootMsg::Chunk&) {});
    ASSERT_TRUE(outcome.ok()) << size << ": " << outcome.error().message;
    EXPECT_EQ(*outcome, ChunkOutcome::Complete) << size;
    EXPECT_EQ(receiver->received_bytes(), static_cast<int64_t>(size));
    EXPECT_EQ(read_file(receiver->path()), content) << size;
  }
}

TEST(BootTransferSealed, AShortMiddleChunkEndsTheTransfer) {
  testing::TempDir dir;
  std::optional<BootReceiver> receiver;
  auto outcome = transfer_sealed(write_snapshot(dir, random_bytes(3 * kChunk + 7, 5)), dir.path(),
                                 receiver, [](BootMsg::Chunk& chunk) {
                                   // Chunk 1 of four is not the last, so the exact-length rule
                                   // applies to it; its idx and flag stay as sent.
                                   if (chunk.idx == 1) chunk.data.resize(100);
                                 });
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            fmt::format("快照块 1 长 100 字节,末块之前每块须恰为 {} 字节,传输作废", kChunk));
  EXPECT_FALSE(fs::exists(receiver->path()));
}

}  // namespace
}  // namespace quorvel::sync::boot
