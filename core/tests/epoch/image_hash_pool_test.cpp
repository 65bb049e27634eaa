// The images of a compaction hashed on a few threads: the digests come
// back in order and equal to hashing each image alone, whatever their
// sizes and however many threads; and a row that fails to read in the
// middle of a run ends the reading with its error while images are still
// being hashed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "epoch/fingerprints.h"
#include "epoch/image_digests.h"
#include "epoch/image_hash_pool.h"
#include "images/images.h"
#include "notes/ideas.h"
#include "support/test_space.h"

namespace quorvel::epoch {
namespace {

using testing::must;
using testing::must_exec;
using testing::TestSpace;

std::vector<unsigned char> random_bytes(std::size_t size, std::mt19937_64& random) {
  std::vector<unsigned char> bytes(size);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

TEST(ImageHashPool, GivesTheDigestsOfOneThreadInTheOrderTheImagesCame) {
  // Empty, tiny, around SHA-256's 64-byte block, and larger than every
  // image before it, so that a slot holding a large image then takes a
  // small one and a small one a large one.
  const std::size_t sizes[] = {0, 1, 55, 64, 65, 4096, 1 << 20, 3 << 20, 2, 0, 777'777, 63};
  std::mt19937_64 random(7);
  std::vector<std::vector<unsigned char>> images;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) images.push_back(random_bytes(size, random));
  }
  for (std::size_t threads : {std::size_t{1}, std::size_t{3}, ImageHashPool::default_threads()}) {
    SCOPED_TRACE(threads);
    ImageHashPool pool(threads);
    ASSERT_EQ(pool.capacity(), 2 * threads);
    std::vector<std::string> digests;
    for (const auto& image : images) {
      if (pool.full()) digests.push_back(pool.take());
      pool.submit(image);
    }
    while (pool.held() > 0) digests.push_back(pool.take());
    ASSERT_EQ(digests.size(), images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(digests[i], sha256_hex(images[i])) << "image " << i << " of " << images[i].size() << " bytes";
    }
  }
}

TEST(ImageHashPool, AnImageReusedAtOnceByTheCallerIsHashedAsItWasHandedOver) {
  ImageHashPool pool(2);
  std::vector<unsigned char> buffer(100'000, 0xAB);
  const std::string expected = sha256_hex(buffer);
  pool.submit(buffer);
  std::fill(buffer.begin(), buffer.end(), 0x00);
  EXPECT_EQ(pool.take(), expected);
}

// A space with `count` images of different sizes under one idea.
void attach_images(TestSpace& space, std::size_t count) {
  std::mt19937_64 random(11);
  const std::string idea = must(notes::capture(space.conn, space.clock, "图"));
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<unsigned char> image = random_bytes(1000 + (i % 5) * 70'000, random);
    image[0] = 0x89, image[1] = 'P', image[2] = 'N', image[3] = 'G';
    must(images::attach(space.conn, space.clock, idea, image, "image/png"));
  }
}

// The image rows' digests, as "id|digest", read with one digest per row
// worked out here; rows whose bytes are not bytes are left out.
std::vector<std::string> digests_alone(db::Connection& conn) {
  auto stmt = must(conn.prepare("SELECT id, data FROM item_image WHERE typeof(data) = 'blob' ORDER BY id"));
  std::vector<std::string> rows;
  while (must(stmt.step())) rows.push_back(must(stmt.text_at(0)) + "|" + sha256_hex(must(stmt.blob_at(1))));
  return rows;
}

std::vector<std::string> ids_and_digests(const std::vector<std::string>& image_rows) {
  std::vector<std::string> out;
  for (const std::string& row : image_rows) out.push_back(row.substr(0, row.find('|')) + row.substr(row.rfind('|')));
  return out;
}

TEST(ImageHashPool, TheFingerprintsAndTheMemoCarryEachImagesOwnDigest) {
  TestSpace space;
  attach_images(space, 23);  // several times what the pool holds at once
  const std::vector<std::string> alone = digests_alone(space.conn);
  ASSERT_EQ(alone.size(), 23u);

  auto memo = must(ImageDigests::watch(space.conn));
  const Fingerprint first = must(table_fingerprints(space.conn, memo.get()));
  EXPECT_EQ(ids_and_digests(first.back()), alone);
  // Read again, every digest comes from the memo, and is the same.
  const Fingerprint again = must(table_fingerprints(space.conn, memo.get()));
  EXPECT_EQ(again, first);
  const Fingerprint without_memo = must(table_fingerprints(space.conn));
  EXPECT_EQ(without_memo, first);
}

TEST(ImageHashPool, ARowThatFailsInTheMiddleEndsTheReadingWithItsError) {
  TestSpace space;
  attach_images(space, 20);
  // A row whose bytes are text, sorted among the others while images
  // before it are still being hashed.
  const std::string middle = must(space.conn.query_text("SELECT id FROM item_image ORDER BY id LIMIT 1 OFFSET 10")).value();
  must_exec(space.conn, "PRAGMA ignore_check_constraints = ON");
  must(space.conn.execute("INSERT INTO item_image (id, item_id, seq, data, mime, created_at) "
                          "SELECT ?1 || '0', item_id, 1000, 'not bytes', mime, created_at FROM item_image WHERE id = ?1",
                          middle));
  must_exec(space.conn, "PRAGMA ignore_check_constraints = OFF");

  auto memo = must(ImageDigests::watch(space.conn));
  auto fingerprint = table_fingerprints(space.conn, memo.get());
  ASSERT_FALSE(fingerprint.ok());
  EXPECT_EQ(fingerprint.error().message, "Invalid column type Text at index: 5, name: data");
  // The rows taken back before the failure were remembered, each with its
  // own digest; none after it.
  const std::vector<std::string> alone = digests_alone(space.conn);
  auto id_and_size = [&](const std::string& row) {
    const std::string id = row.substr(0, row.find('|'));
    return std::pair{id, static_cast<std::size_t>(
                             must(space.conn.query_int("SELECT length(data) FROM item_image WHERE id = ?1", id)).value())};
  };
  const auto [first, first_size] = id_and_size(alone.front());
  const std::string* remembered = memo->known(first, first_size);
  ASSERT_NE(remembered, nullptr);
  EXPECT_EQ(first + "|" + *remembered, alone.front());
  const auto [last, last_size] = id_and_size(alone.back());
  EXPECT_EQ(memo->known(last, last_size), nullptr);
}

}  // namespace
}  // namespace quorvel::epoch
