// Image blob transfer inside one engine: the want batches and their pace,
// the answers to BlobWant and BlobPull, pulls started by BlobHave and fed by
// BlobChunk until replay stores the bytes, and everything that ends a pull
// early (deny, wrong chunk, bad bytes, silence, route change, tombstone);
// also the chunk reads of the serving side.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "clock/ulid.h"
#include "oplog/append.h"
#include "replay/image_fixture.h"
#include "replay/replay_expect.h"
#include "sync/engine/blob_read.h"
#include "sync/engine/engine_space.h"
#include "sync/engine/missing_blobs.h"

namespace quorvel::testing {
namespace {

using engine::Msg;
using engine::Output;
using engine::Outputs;
using engine::Route;
namespace ev = engine::event;
namespace out = engine::output;

// 256 KiB. Each chunk of an image has exactly this length except the final one, which holds what
// is left.
constexpr int64_t kChunk = 262'144;
const std::string kHolderP = device_id('P');  // holds the images
const std::string kHolderQ = device_id('Q');  // holds them too
const std::string kItem = id_of('E');
const std::string kOtherItem = id_of('H');
// Compared word for word with the refusal the engine emits for a malformed id in a BlobPull, so
// rewording it there breaks the test here.
constexpr const char* kNotUlid = "BlobPull 的 image_id / transfer 不是合法 ULID";

// Distinct image ids that ascend with i.
std::string image_id(int i) { return numbered_device(512 + i); }

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, so a char goes through unsigned char
  // first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Addressed to all devices and bound to no leg. The tests compare whole outputs, so a want with
// another recipient or a route set does not pass for this one.
Output blob_want(const std::string& image) {
  return out::Send{"*", Msg{Msg::BlobWant{image}}, false, std::nullopt};
}

// What a re-wanted image becomes: a BlobWant to every device, by mail.
Outputs wants_by_mail(const std::vector<std::string>& images) {
  Outputs outputs;
  for (const auto& image : images) outputs.push_back(blob_want(image));
  return outputs;
}

// The images of the BlobWants among `outputs`, in order.
std::vector<std::string> wanted_in(const Outputs& outputs) {
  std::vector<std::string> images;
  for (const auto& output : outputs) {
    const auto* send = std::get_if<out::Send>(&output);
    // Other outputs are skipped, so callers can look for wants in a mixed list.
    if (send == nullptr) continue;
    if (const auto* want = std::get_if<Msg::BlobWant>(&send->msg.body)) {
      // Checks the whole output as well, so a test that compares only ids still notices a want
      // with the wrong recipient or route.
      EXPECT_EQ(output, blob_want(want->image_id));
      images.push_back(want->image_id);
    }
  }
  return images;
}

// Bytes [from, from + len) of `data`, clipped to its end.
std::vector<uint8_t> bytes_at(const std::vector<uint8_t>& data, int64_t from, int64_t len) {
  // A start beyond the end is pulled back to the end, which gives an empty range and no invalid
  // iterator. from must not be negative.
  const auto begin = std::min<int64_t>(from, static_cast<int64_t>(data.size()));
  const auto end = std::min<int64_t>(begin + len, static_cast<int64_t>(data.size()));
  return std::vector<uint8_t>(data.begin() + begin, data.begin() + end);
}

// For an image of kChunk + 1 bytes, index 0 gives kChunk bytes, index 1 gives one byte and index 2
// gives none.
std::vector<uint8_t> chunk_of(const std::vector<uint8_t>& data, int64_t idx) {
  return bytes_at(data, idx * kChunk, kChunk);
}

// The stored row of an image: (item id, data, mime), none without a row.
struct StoredImage {
  std::string item_id;
  std::vector<uint8_t> data;
  std::string mime;
  bool operator==(const StoredImage&) const = default;
};
// The bytes are copied out of the statement, because the view into the column does not outlive it.
// Columns count from 0, the bound parameter from 1.
std::optional<StoredImage> stored(db::Connection& conn, const std::string& image) {
  auto stmt = must(conn.prepare("SELECT item_id, data, mime FROM item_image WHERE id = ?1"));
  must_ok(stmt.bind(1, image));
  if (!must(stmt.step())) return std::nullopt;
  auto view = stmt.column_blob_view(1);
  return StoredImage{stmt.column_text(0), std::vector<uint8_t>(view.begin(), view.end()),
                     stmt.column_text(2)};
}

// Gives -1 when the image has no row.
int64_t rowid_of(db::Connection& conn, const std::string& image) {
  return must(conn.query_int("SELECT rowid FROM item_image WHERE id = ?1", image)).value_or(-1);
}

// A device whose engine wants images that peer A announced for its items;
// the images' holders are P and Q.
struct Receiver {
  // Both items are created first, so the images announced later have an item to belong to. With
  // blobs_off the engine is set up not to want images.
  explicit Receiver(bool blobs_off = false) : s(blobs_off) {
    s.frame({a.op("item", kItem, "create", item_create()),
             a.op("item", kOtherItem, "create", item_create())});
  }

  EngineSpace s;
  // Refers into s and so must be declared after it: members are initialised in the order of their
  // declaration.
  engine::Engine& e = s.engine;
  Peer a{'A'};
  Peer z{'Z'};  // writes the adds that replay would refuse
  // Shared by the helpers that announce images and by tests that build their own payload, so each
  // image gets a new sequence number in its payload.
  int64_t seq = 0;
  int images = 0;

  // Announces an image of `item` whose add declares `data`; returns its id.
  std::string announce(const std::vector<uint8_t>& data, const std::string& item = kItem) {
    // Comes in as an op from peer A through the engine, which thereby learns of the image and,
    // with blobs on, wants it. The payload is built from the data, so its size and digest fit.
    return announce_payload(image_add_payload(item, ++seq, data));
  }
  std::string announce_payload(json payload) {
    std::string id = image_id(images++);
    s.frame({a.op("image", id, "image_add", std::move(payload))});
    return id;
  }
  // An add that replay would refuse (a size out of range), straight into
  // the log, and the image wanted.
  std::string log_declaring(int64_t bytes) {
    std::string id = image_id(images++);
    replay::RemoteOp op = z.op("image", id, "image_add",
                               {{"item_id", kItem}, {"seq", ++seq}, {"mime", "image/png"},
                                {"bytes", bytes}, {"sha256", std::string(64, '0')}});
    // Writes only the log and runs no replay, so the size isn't judged at this point.
    must_ok(oplog::append_remote(s.space.conn, op.op_id, op.hlc, op.entity, op.entity_id, op.kind,
                                 op.payload, op.origin_seq));
    // The engine has not seen this op, so the image is put among the wanted ones by hand.
    e.missing_images.insert(id);
    return id;
  }
  // The bytes of an announced image arrive here by other means.
  void store(const std::string& image, const std::vector<uint8_t>& data) {
    // Goes to the database directly. The engine isn't told, so its wanted set is not updated by
    // this call.
    must(replay::apply_image_bytes(s.space.conn, image, data));
  }

  // Both legs to `peer` up: the relay in session 1, LAN under link 5.
  void legs_up(const std::string& peer) {
    // The numbers come back in the tests as generations: a pull over the relay records 1, one over
    // LAN records 5, and closing LAN link 5 ends it while link 4 is too old to matter.
    e.relay_sessions = 1;
    e.relay_session = 1;
    e.mark_route_up(peer, Route::Relay, 1);
    e.mark_route_up(peer, Route::Lan, 5);
  }

  // The arrival leg is the one the answer came in on. It need not be the one the pull will use.
  Outputs have(const std::string& image, const std::string& from = kHolderP,
               Route arrival = Route::Relay) {
    return s.receive(from, Msg{Msg::BlobHave{image}}, arrival);
  }
  // Starts the pull of `image` from `from`; returns its transfer id.
  std::string start_pull(const std::string& image, const std::string& from = kHolderP) {
    Outputs outputs = have(image, from);
    auto found = e.pulls.find(image);
    // Throws because a gtest ASSERT can't be used in a function that returns a value. The outputs
    // in the text show what the engine did instead.
    if (found == e.pulls.end()) throw std::runtime_error("no pull started:\n" + describe(outputs));
    return found->second.transfer;
  }
  // LAN is the default because a pull prefers it when both legs are up. A chunk on the other leg
  // would be ignored.
  Outputs chunk(const std::string& image, const std::string& transfer, uint32_t idx, bool last,
                std::vector<uint8_t> data, const std::string& from = kHolderP, Route route = Route::Lan) {
    return s.receive(from, Msg{Msg::BlobChunk{image, transfer, idx, last, std::move(data)}}, route);
  }
  Outputs deny(const std::string& image, const std::string& transfer, const std::string& from,
               Route route) {
    return s.receive(from, Msg{Msg::BlobDeny{image, transfer}}, route);
  }
  // Here the roles are turned round: P asks and this device serves.
  Outputs pull_msg(const std::string& image, const std::string& transfer, Route arrival) {
    return s.receive(kHolderP, Msg{Msg::BlobPull{image, transfer}}, arrival);
  }
};

// ----- want batches

TEST(EngineBlobWants, BatchesWalkTheWantedImagesInByteOrderThirtyTwoAtATime) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  // With nothing wanted, a tick sends nothing.
  EXPECT_TRUE(e.on_tick().empty());

  // Byte order puts "Z..." before "a..."; an order that ignored case would
  // not.
  std::vector<std::string> ids;
  // Together 33 ids, one more than a batch holds, so the second batch must wrap round. Index 31 is
  // the "Z" id and index 32 the "a" id.
  for (int i = 0; i < 31; ++i) ids.push_back(image_id(i));
  ids.push_back(std::string(26, 'Z'));
  ids.push_back(std::string(26, 'a'));
  // Inserted backwards, so the expected order can't come from the order of insertion.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) e.missing_images.insert(*it);
  // Joins half-open index ranges, which lets a batch that wraps round be written as {32, 33}, {0,
  // 31}.
  auto slice = [&ids](std::initializer_list<std::pair<size_t, size_t>> ranges) {
    std::vector<std::string> picked;
    for (auto [from, to] : ranges) {
      for (size_t i = from; i < to; ++i) picked.push_back(ids[i]);
    }
    return picked;
  };

  Outputs first = e.on_tick();
  EXPECT_EQ(first, wants_by_mail(slice({{0, 32}}))) << describe(first);
  Outputs second = e.on_tick();
  // The walk resumes at index 32 and goes on from the start: 1 + 31 makes 32 wants.
  EXPECT_EQ(second, wants_by_mail(slice({{32, 33}, {0, 31}}))) << describe(second);

  // Nothing while a pull runs, and the walk doesn't move meanwhile.
  e.pulls[image_id(99)] = engine::Pull{kHolderP, "T", {}, 1, 3, 0, 0, Route::Relay};
  // Taken while the made-up pull is in place, to show that neither want_batch nor on_tick moves
  // the walk on.
  const uint64_t cursor = e.want_cursor;
  EXPECT_TRUE(e.want_batch().empty());
  Outputs during = e.on_tick();
  // The made-up pull is removed after one tick. A second tick without a chunk would time it out
  // and add effects of its own.
  e.pulls.clear();
  EXPECT_EQ(wanted_in(during), std::vector<std::string>{}) << describe(during);
  EXPECT_EQ(e.want_cursor, cursor);
  Outputs after = e.on_tick();
  // Continues where the second batch stopped: indexes 31 and 32, then 0 to 29, again 32 in all.
  EXPECT_EQ(after, wants_by_mail(slice({{31, 33}, {0, 30}}))) << describe(after);
}

// append_want_batch looks through the outputs already queued and adds only wanted images without a
// BlobWant among them. Ids 1 and 3 have one; ids 0 and 2 appear only in other kinds of output, so
// their wants are added.
TEST(EngineBlobWants, AppendingLeavesOutImagesWhoseWantIsAlreadyThere) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  const std::vector<std::string> ids = {image_id(0), image_id(1), image_id(2), image_id(3)};
  e.missing_images.insert(ids.begin(), ids.end());
  Outputs outputs = {
      out::Send{kHolderP, Msg{Msg::BlobWant{ids[1]}}, true, Route::Lan},  // any recipient counts
      blob_want(ids[3]),
      out::Send{kHolderP, Msg{Msg::BlobHave{ids[2]}}, false, std::nullopt},  // not a want
      out::ServeBlob{engine::BlobServe{kHolderP, ids[0], "T", 1, 3, Route::Relay}},
  };
  // Starts as a copy of the queue: what was there must stay unchanged and in front of the new
  // wants.
  Outputs expected = outputs;
  expected.push_back(blob_want(ids[0]));
  expected.push_back(blob_want(ids[2]));
  e.append_want_batch(outputs);
  EXPECT_EQ(outputs, expected) << describe(outputs);
}

// Leaves the exact schedule open and checks its bounds over 200 ticks: two requests at once, gaps
// that never shrink, no stretch of 64 ticks without a request, and at most 16 requests in all.
TEST(EngineBlobWants, AnImageNobodyAnswersIsAskedForLessAndLessOften) {
  EngineSpace s;
  engine::Engine& e = s.engine;
  const std::string image = image_id(0);
  e.missing_images.insert(image);
  std::vector<uint64_t> asked;  // the ticks that asked for the image
  for (int i = 0; i < 200; ++i) {
    Outputs outputs = e.on_tick();
    if (outputs.empty()) continue;
    EXPECT_EQ(outputs, wants_by_mail({image})) << describe(outputs);
    asked.push_back(e.tick);
  }
  ASSERT_GE(asked.size(), 2u);
  EXPECT_LE(asked.size(), 16u);
  // The first two rounds go out at once.
  EXPECT_EQ(asked[0], 1u);
  EXPECT_EQ(asked[1], 2u);
  // A gap needs two requests and comparing two gaps needs three, so the loop starts at the third.
  for (size_t i = 2; i < asked.size(); ++i) {
    EXPECT_GE(asked[i] - asked[i - 1], asked[i - 1] - asked[i - 2]) << "round " << i;
  }
  // Never silent for a whole 64-tick window.
  for (uint64_t start = 1; start + 63 <= 200; ++start) {
    // The windows run from ticks 1 to 64 up to ticks 137 to 200, the last that fits.
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(),
                            [start](uint64_t t) { return t >= start && t < start + 64; }))
        << "nothing in ticks " << start << ".." << start + 63;
  }
}

// The pace of requests backs off while nobody answers. Each event here gives a new reason to
// expect an answer, so it must start the pace over. The first row shows the silence that would
// otherwise follow.
TEST(EngineBlobWants, ALegComingUpOrAStartedPullAsksAfreshAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Receiver&, const std::string& image)> event;
    bool asked_at_once;
  };
  const Case cases[] = {
      {"nothing happens", [](Receiver&, const std::string&) {}, false},
      {"a LAN leg comes up",
       [](Receiver& r, const std::string&) { r.e.mark_route_up(kHolderP, Route::Lan, 5); }, true},
      {"the relay reports a device online",
       [](Receiver& r, const std::string&) {
         // on_relay_peer_up takes only the device, so the session that its leg belongs to has to
         // be set before the call.
         r.e.relay_session = 1;
         r.e.on_relay_peer_up(kHolderP);
       },
       true},
      {"a leg's cool-down ends on the next tick",
       [](Receiver& r, const std::string&) {
         // The end of the cool-down falls on tick 41, so the leg becomes usable in the very tick
         // that should ask again.
         r.e.route_mut(kHolderQ, Route::Relay).deadline = r.e.tick + 1;
       },
       true},
      {"a pull starts and is denied",
       [](Receiver& r, const std::string& image) {
         // Written straight into the map, because mark_route_up would itself start the pace over
         // and hide whether the pull does.
         r.e.routes[{kHolderP, Route::Lan}] = engine::RouteState{true, 5, std::nullopt};
         const std::string transfer = r.start_pull(image);
         // The deny sends its own want right away, at tick 40. It is checked here and is not among
         // the ticks collected below.
         EXPECT_EQ(r.deny(image, transfer, kHolderP, Route::Lan), wants_by_mail({image}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    const std::string image = r.announce(image_data(1));
    // Asked at ticks 0, 1, 2, 4, ..., 32; next at 64.
    for (int i = 0; i < 40; ++i) r.e.on_tick();
    c.event(r, image);
    std::vector<uint64_t> asked;
    // These are ticks 41 to 50. On the old schedule the next request is due at 64, so any request
    // in this span comes from the event.
    for (int i = 0; i < 10; ++i) {
      Outputs outputs = r.e.on_tick();
      if (outputs.empty()) continue;
      EXPECT_EQ(outputs, wants_by_mail({image})) << describe(outputs);
      asked.push_back(r.e.tick);
    }
    if (!c.asked_at_once) {
      EXPECT_TRUE(asked.empty()) << asked.size();
      continue;
    }
    // Two rounds at once, then the gap grows again.
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0], 41u);
    EXPECT_EQ(asked[1], 42u);
    // Asking in all ten ticks would mean that the gap had stopped growing.
    EXPECT_LT(asked.size(), 10u);
  }
}

// ----- answering other devices

TEST(EngineBlobServing, ABlobWantIsAnsweredOnlyWhenTheImageRowIsHere) {
  // Turning blobs off stops a device from fetching images, not from answering for those it has, so
  // both settings must give the same answers.
  for (bool blobs_off : {false, true}) {
    SCOPED_TRACE(blobs_off ? "blobs off" : "blobs on");
    Receiver r(blobs_off);
    const auto data = image_data(1);
    const std::string here = r.announce(data);
    r.store(here, data);
    // Announced but never stored: the log knows the image, yet there is no row to offer.
    const std::string missing = r.announce(image_data(2));
    struct Case {
      const char* name;
      std::string image;
      Route arrival;
      Outputs expected;
    };
    // The answer goes back the way the question came. A want over LAN is answered on LAN, one over
    // the relay without naming a leg. An image without a row gets silence, not a denial.
    const Case cases[] = {
        {"row here, asked over the relay", here, Route::Relay,
         {out::Send{kHolderP, Msg{Msg::BlobHave{here}}, false, std::nullopt}}},
        {"row here, asked over LAN", here, Route::Lan,
         {out::Send{kHolderP, Msg{Msg::BlobHave{here}}, false, Route::Lan}}},
        {"announced, bytes not here", missing, Route::Relay, {}},
        {"never announced", image_id(99), Route::Lan, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Outputs outputs = r.s.receive(kHolderP, Msg{Msg::BlobWant{c.image}}, c.arrival);
      EXPECT_EQ(outputs, c.expected) << describe(outputs);
    }
  }
}

// The form of both ids is checked before the image is looked up. A malformed id is refused with an
// event and no answer to the peer, a well-formed id without a row is denied, and the rest are
// served. Form means 26 characters of the ULID alphabet in either case, and a first letter Z is
// accepted. The lookup is exact, so an image id in lower case passes the check and is then denied.
TEST(EngineBlobServing, ABlobPullIsServedDeniedOrRefusedByItsIds) {
  const std::string transfer = clock::new_ulid();
  enum class Answer { Serve, Deny, Refuse };
  for (bool blobs_off : {false, true}) {
    SCOPED_TRACE(blobs_off ? "blobs off" : "blobs on");
    Receiver r(blobs_off);
    const auto data = image_data(3, 1000);
    const std::string served = r.announce(data);
    r.store(served, data);
    // The serving job names the row by its rowid, so the expected value must be read from the
    // database.
    const int64_t rowid = rowid_of(r.s.space.conn, served);
    struct Case {
      const char* name;
      std::string image;
      std::string transfer;
      Answer answer;
    };
    const Case cases[] = {
        {"both ids well formed", served, transfer, Answer::Serve},
        {"transfer in lower case", served, lower(transfer), Answer::Serve},
        {"transfer beginning with Z", served, "Z" + transfer.substr(1), Answer::Serve},
        {"no such image", image_id(99), transfer, Answer::Deny},
        {"image id in lower case names no row", lower(served), transfer, Answer::Deny},
        {"transfer of 25 characters", served, transfer.substr(0, 25), Answer::Refuse},
        {"transfer of 27 characters", served, transfer + "0", Answer::Refuse},
        {"transfer containing I", served, transfer.substr(0, 25) + "I", Answer::Refuse},
        {"transfer containing u", served, "u" + transfer.substr(1), Answer::Refuse},
        {"empty transfer", served, "", Answer::Refuse},
        {"image id of 25 characters", served.substr(0, 25), transfer, Answer::Refuse},
        {"image id containing L", "L" + served.substr(1), transfer, Answer::Refuse},
    };
    for (const auto& c : cases) {
      // A deny and a serving job both carry the leg the request came in on. A refusal is the same
      // for either.
      for (Route arrival : {Route::Relay, Route::Lan}) {
        SCOPED_TRACE(fmt::format("{} over {}", c.name, engine::route_name(arrival)));
        Outputs outputs = r.pull_msg(c.image, c.transfer, arrival);
        Output expected;
        switch (c.answer) {
          case Answer::Serve:
            expected = out::ServeBlob{
                engine::BlobServe{kHolderP, c.image, c.transfer, rowid, 1000, arrival}};
            break;
          case Answer::Deny:
            expected = out::Send{kHolderP, Msg{Msg::BlobDeny{c.image, c.transfer}}, true, arrival};
            break;
          case Answer::Refuse:
            expected = engine::event_output(ev::MessageRefused{kHolderP, kNotUlid});
            break;
        }
        EXPECT_EQ(outputs, Outputs{expected}) << describe(outputs);
      }
    }
  }
}

// ----- pulls

TEST(EngineBlobPulls, TheFirstBlobHaveStartsAPullOverLanTheNextAreIgnored) {
  // Only one pull runs at a time in these tests. The first BlobHave for a wanted image takes it
  // out of the wanted set and into pulls; later ones start nothing while that pull lasts.
  Receiver r;
  r.legs_up(kHolderP);
  r.legs_up(kHolderQ);
  const std::string image = r.announce(image_data(4, 300));
  const std::string other = r.announce(image_data(5));
  // Makes sure there is a pace entry to lose, so that its absence after the start of the pull
  // means something.
  ASSERT_TRUE(r.e.want_pace.contains(image));

  Outputs first = r.have(image, kHolderP, Route::Relay);
  ASSERT_EQ(r.e.pulls.size(), 1u);
  ASSERT_TRUE(r.e.pulls.contains(image));
  // A copy, so the values at the start can be compared after further messages have been handled.
  const engine::Pull pull = r.e.pulls.at(image);
  EXPECT_TRUE(clock::is_ulid_text(pull.transfer)) << pull.transfer;
  // The BlobHave came over the relay, but the BlobPull leaves over LAN: the leg is chosen by
  // preference, not by arrival.
  EXPECT_EQ(first,
            (Outputs{out::Send{kHolderP, Msg{Msg::BlobPull{image, pull.transfer}}, true, Route::Lan}}))
      << describe(first);
  EXPECT_EQ(pull.peer, kHolderP);
  EXPECT_EQ(pull.route, Route::Lan);
  EXPECT_EQ(pull.generation, 5u);
  EXPECT_EQ(pull.expected, 300);
  EXPECT_EQ(pull.next_idx, 0u);
  EXPECT_EQ(pull.idle_ticks, 0u);
  EXPECT_TRUE(pull.received.empty());
  // The pulled image is no longer wanted while its pull runs. Were it in both places, it would be
  // asked for again.
  EXPECT_EQ(r.e.missing_images, std::set<std::string>{other});
  EXPECT_FALSE(r.e.want_pace.contains(image));

  // Another holder, the same one again, another wanted image: a pull runs.
  const std::pair<std::string, std::string> later[] = {{kHolderQ, image}, {kHolderP, image}, {kHolderQ, other}};
  for (const auto& [from, which] : later) {
    Outputs outputs = r.have(which, from, Route::Lan);
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
  }
  ASSERT_EQ(r.e.pulls.size(), 1u);
  // The same transfer id shows that the pull was left alone and not restarted with the same
  // device.
  EXPECT_EQ(r.e.pulls.at(image).transfer, pull.transfer);
  EXPECT_EQ(r.e.pulls.at(image).peer, kHolderP);
  EXPECT_EQ(r.e.missing_images, std::set<std::string>{other});
}

TEST(EngineBlobPulls, OnlyADeclaredSizeFromOneByteTo32MiBStartsAPull) {
  struct Case {
    int64_t bytes;
    bool starts;
  };
  // 33'554'432 is 32 * 1024 * 1024 and is still allowed; one byte more is not.
  const Case cases[] = {{0, false}, {-1, false}, {1, true}, {33'554'432, true}, {33'554'433, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Receiver r;
    r.legs_up(kHolderP);
    // Replay would refuse some of these sizes, so the op goes into the log by another way than
    // announce.
    const std::string image = r.log_declaring(c.bytes);
    Outputs outputs = r.have(image);
    if (c.starts) {
      ASSERT_TRUE(r.e.pulls.contains(image)) << describe(outputs);
      EXPECT_EQ(r.e.pulls.at(image).expected, c.bytes);
      EXPECT_FALSE(r.e.missing_images.contains(image));
    } else {
      EXPECT_TRUE(outputs.empty()) << describe(outputs);
      EXPECT_TRUE(r.e.pulls.empty());
      // An image with an unusable size stays wanted; the BlobHave is simply passed over.
      EXPECT_TRUE(r.e.missing_images.contains(image));
    }
  }
  // Wanted, but no add in the log says how large it is.
  Receiver r;
  r.legs_up(kHolderP);
  r.e.missing_images.insert(image_id(99));
  EXPECT_TRUE(r.have(image_id(99)).empty());
  EXPECT_TRUE(r.e.pulls.empty());
  EXPECT_TRUE(r.e.missing_images.contains(image_id(99)));
}

// A leg serves an image if it is up, has no cool-down beyond the current tick, and is not listed
// with that device as failed for that image. LAN is taken first and the relay if LAN does not
// qualify. Without a usable leg nothing is sent and the image stays wanted.
TEST(EngineBlobPulls, ALegIsUsableWhenUpNotCoolingAndNotFailedForTheImage) {
  using Setup = std::function<void(engine::Engine&, const std::string& image)>;
  struct Case {
    const char* name;
    Setup setup;
    std::optional<Route> route;  // none: no pull
    uint64_t generation = 0;
  };
  // The two legs get different generations, so the recorded number also shows which leg was taken.
  auto lan_up = [](engine::Engine& e) { e.mark_route_up(kHolderP, Route::Lan, 5); };
  auto relay_up = [](engine::Engine& e) { e.mark_route_up(kHolderP, Route::Relay, 1); };
  const Case cases[] = {
      {"legs to another device only",
       [](engine::Engine& e, const std::string&) {
         e.mark_route_up(kHolderQ, Route::Relay, 1);
         e.mark_route_up(kHolderQ, Route::Lan, 5);
       },
       std::nullopt},
      {"both legs up", [&](engine::Engine& e, const std::string&) { relay_up(e); lan_up(e); },
       Route::Lan, 5},
      {"the relay only", [&](engine::Engine& e, const std::string&) { relay_up(e); },
       Route::Relay, 1},
      {"LAN up but cooling down",
       [&](engine::Engine& e, const std::string&) {
         lan_up(e);
         e.route_mut(kHolderP, Route::Lan).deadline = e.tick + 1;
       },
       std::nullopt},
      {"LAN cooling down, the relay up",
       [&](engine::Engine& e, const std::string&) {
         lan_up(e);
         relay_up(e);
         e.route_mut(kHolderP, Route::Lan).deadline = e.tick + 1;
       },
       Route::Relay, 1},
      {"LAN cool-down ending at this tick",
       [&](engine::Engine& e, const std::string&) {
         lan_up(e);
         // A deadline equal to the current tick is already over. One tick later, as in the rows
         // above, it still blocks the leg.
         e.route_mut(kHolderP, Route::Lan).deadline = e.tick;
       },
       Route::Lan, 5},
      {"LAN down and cooling down",
       [](engine::Engine& e, const std::string&) {
         e.route_mut(kHolderP, Route::Lan).deadline = e.tick + 1;
       },
       std::nullopt},
      {"LAN failed this image",
       [&](engine::Engine& e, const std::string& image) {
         lan_up(e);
         // Failures are kept by image, then by device and leg together. The rows below change one
         // of these at a time, and the leg is usable again.
         e.failed_sources[image] = {{kHolderP, Route::Lan}};
       },
       std::nullopt},
      {"LAN failed this image from another device",
       [&](engine::Engine& e, const std::string& image) {
         lan_up(e);
         e.failed_sources[image] = {{kHolderQ, Route::Lan}};
       },
       Route::Lan, 5},
      {"LAN failed another image",
       [&](engine::Engine& e, const std::string&) {
         lan_up(e);
         e.failed_sources[image_id(99)] = {{kHolderP, Route::Lan}};
       },
       Route::Lan, 5},
      {"both legs failed this image",
       [&](engine::Engine& e, const std::string& image) {
         lan_up(e);
         relay_up(e);
         e.failed_sources[image] = {{kHolderP, Route::Lan}, {kHolderP, Route::Relay}};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    const std::string image = r.announce(image_data(6));
    // Moves the tick off zero, so deadlines are set and compared against tick 3.
    for (int i = 0; i < 3; ++i) r.e.on_tick();
    c.setup(r.e, image);
    Outputs outputs = r.have(image);
    if (!c.route) {
      EXPECT_TRUE(outputs.empty()) << describe(outputs);
      EXPECT_TRUE(r.e.pulls.empty());
      EXPECT_TRUE(r.e.missing_images.contains(image));
      continue;
    }
    ASSERT_TRUE(r.e.pulls.contains(image)) << describe(outputs);
    const engine::Pull& pull = r.e.pulls.at(image);
    EXPECT_EQ(outputs,
              (Outputs{out::Send{kHolderP, Msg{Msg::BlobPull{image, pull.transfer}}, true, *c.route}}))
        << describe(outputs);
    EXPECT_EQ(pull.route, *c.route);
    EXPECT_EQ(pull.generation, c.generation);
  }
}

// A failure at tick 3 puts the LAN leg in a cool-down of ten ticks, to tick 13. The loop starts
// one pull per tick: the relay must serve ticks 3 to 12, and LAN takes over again at tick 13.
TEST(EngineBlobPulls, AfterAFailedLanPullTheRelayServesUntilTheCoolDownEnds) {
  Receiver r;
  r.legs_up(kHolderP);
  const auto data = image_data(6, 100);
  const std::string image = r.announce(data);
  for (int i = 0; i < 3; ++i) r.e.on_tick();
  const std::string lan = r.start_pull(image);
  ASSERT_EQ(r.e.pulls.at(image).route, Route::Lan);
  // The first chunk expected has index 0, so index 1 fails the pull and puts the image back among
  // the wanted.
  EXPECT_EQ(r.chunk(image, lan, 1, true, data), wants_by_mail({image}));  // out of order
  ASSERT_TRUE(r.e.pulls.empty());
  ASSERT_EQ(r.e.routes.at({kHolderP, Route::Lan}).deadline, std::optional<uint64_t>(13));

  for (;;) {
    Outputs outputs = r.have(image);
    ASSERT_TRUE(r.e.pulls.contains(image)) << "tick " << r.e.tick;
    const Route expected = r.e.tick < 13 ? Route::Relay : Route::Lan;
    const std::string transfer = r.e.pulls.at(image).transfer;
    EXPECT_EQ(outputs, (Outputs{out::Send{kHolderP, Msg{Msg::BlobPull{image, transfer}}, true, expected}}))
        << "tick " << r.e.tick << "\n" << describe(outputs);
    if (r.e.tick == 13) break;
    // Denied: no penalty for the relay, and the image is wanted again.
    r.deny(image, transfer, kHolderP, Route::Relay);
    ASSERT_TRUE(r.e.pulls.empty());
    r.e.on_tick();
  }
  // The record of the failed LAN source must be gone together with the cool-down. If it stayed,
  // LAN would remain unusable for this image after tick 13.
  EXPECT_TRUE(r.e.failed_sources.empty());
  EXPECT_EQ(r.e.routes.at({kHolderP, Route::Lan}).deadline, std::nullopt);
}

// A deny counts only if device, leg, image and transfer all match the running pull. Each of the
// first rows changes one of the four and must leave the pull untouched.
TEST(EngineBlobPulls, AMatchingDenyWantsTheImageAgainWithoutPenalty) {
  Receiver r;
  r.legs_up(kHolderP);
  r.legs_up(kHolderQ);
  const std::string image = r.announce(image_data(7));
  const std::string transfer = r.start_pull(image);

  struct Case {
    const char* name;
    std::string from;
    Route route;
    std::string image;
    std::string transfer;
  };
  const Case strangers[] = {
      {"another device", kHolderQ, Route::Lan, image, transfer},
      {"the other leg", kHolderP, Route::Relay, image, transfer},
      {"another transfer", kHolderP, Route::Lan, image, clock::new_ulid()},
      {"another image", kHolderP, Route::Lan, image_id(99), transfer},
  };
  for (const auto& c : strangers) {
    SCOPED_TRACE(c.name);
    Outputs outputs = r.deny(c.image, c.transfer, c.from, c.route);
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
    ASSERT_TRUE(r.e.pulls.contains(image));
    EXPECT_EQ(r.e.pulls.at(image).transfer, transfer);
    // The image is being pulled, so it must not be back in the wanted set.
    EXPECT_TRUE(r.e.missing_images.empty());
  }

  Outputs denied = r.deny(image, transfer, kHolderP, Route::Lan);
  EXPECT_EQ(denied, wants_by_mail({image})) << describe(denied);
  EXPECT_TRUE(r.e.pulls.empty());
  EXPECT_EQ(r.e.missing_images, std::set<std::string>{image});
  // A deny only says that the device can't serve the image now. It leaves no failed source and no
  // cool-down, so the next BlobHave may use the same leg at once.
  EXPECT_TRUE(r.e.failed_sources.empty());
  EXPECT_EQ(r.e.routes.at({kHolderP, Route::Lan}).deadline, std::nullopt);
  // The same device over the same leg may be asked at once.
  r.start_pull(image);
  EXPECT_EQ(r.e.pulls.at(image).route, Route::Lan);
  EXPECT_EQ(r.e.pulls.at(image).peer, kHolderP);
}

// Sizes around the chunk length. An exact multiple ends with a full chunk and no empty one after
// it: 3 * kChunk makes three chunks, and kChunk + 1 makes two, the second of one byte.
TEST(EngineBlobPulls, ChunksInOrderAreStoredThroughReplay) {
  struct Case {
    int64_t size;
    std::vector<int64_t> chunk_lens;
  };
  const Case cases[] = {
      {1, {1}},
      {kChunk, {kChunk}},
      {kChunk + 1, {kChunk, 1}},
      {3 * kChunk, {kChunk, kChunk, kChunk}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Receiver r;
    r.legs_up(kHolderP);
    const auto data = image_data(8, static_cast<size_t>(c.size));
    const std::string image = r.announce(data);
    const std::string transfer = r.start_pull(image);
    int64_t offset = 0;
    for (size_t i = 0; i < c.chunk_lens.size(); ++i) {
      const bool last = i + 1 == c.chunk_lens.size();
      Outputs outputs = r.chunk(image, transfer, static_cast<uint32_t>(i), last,
                                bytes_at(data, offset, c.chunk_lens[i]));
      offset += c.chunk_lens[i];
      EXPECT_TRUE(outputs.empty()) << "chunk " << i << "\n" << describe(outputs);
      // The last chunk ends the pull, so there is no entry left to look at.
      if (last) break;
      ASSERT_TRUE(r.e.pulls.contains(image)) << "chunk " << i;
      EXPECT_EQ(r.e.pulls.at(image).next_idx, i + 1);
      // Chunks are gathered in memory in the order they arrive. Nothing is acknowledged: an
      // accepted chunk gives no output.
      EXPECT_EQ(static_cast<int64_t>(r.e.pulls.at(image).received.size()), offset);
    }
    EXPECT_EQ(offset, c.size);
    EXPECT_TRUE(r.e.pulls.empty());
    EXPECT_TRUE(r.e.missing_images.empty());
    EXPECT_TRUE(r.e.failed_sources.empty());
    // The item and the type come from the announcing op. The chunks carry only bytes.
    EXPECT_EQ(stored(r.s.space.conn, image), (StoredImage{kItem, data, "image/png"}));
    EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 0);
  }
}

// Index, last flag and length must each be what the declared size implies. For kChunk + 1 bytes,
// chunk 0 has kChunk bytes and is not last, and chunk 1 has one byte and is last. One wrong value
// ends the pull, even after good chunks.
TEST(EngineBlobPulls, AChunkOutOfStepFailsThePull) {
  struct Case {
    const char* name;
    int64_t size;
    uint32_t good_before;  // chunks delivered correctly first
    uint32_t idx;
    bool last;
    int64_t len;
  };
  const Case cases[] = {
      {"idx 1 while 0 is expected", kChunk + 1, 0, 1, true, 1},
      {"a chunk again", kChunk + 1, 1, 0, false, kChunk},
      {"idx beyond a one-chunk image", kChunk, 0, 1, true, 1},
      {"idx beyond a two-chunk image", kChunk + 1, 1, 2, true, 1},
      {"last on the first of two", kChunk + 1, 0, 0, true, kChunk},
      {"not last on the only chunk", kChunk, 0, 0, false, kChunk},
      {"not last on the second of two", kChunk + 1, 1, 1, false, 1},
      {"first chunk a byte short", kChunk + 1, 0, 0, false, kChunk - 1},
      {"first chunk a byte long", kChunk + 1, 0, 0, false, kChunk + 1},
      {"final chunk a byte long", kChunk + 1, 1, 1, true, 2},
      {"an empty chunk", 64, 0, 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.legs_up(kHolderP);
    const auto data = image_data(9, static_cast<size_t>(c.size));
    const std::string image = r.announce(data);
    // The failure falls on tick 3, which gives the deadline of 13 checked below.
    for (int i = 0; i < 3; ++i) r.e.on_tick();
    const std::string transfer = r.start_pull(image);
    for (uint32_t g = 0; g < c.good_before; ++g) {
      ASSERT_TRUE(r.chunk(image, transfer, g, false, chunk_of(data, g)).empty());
    }
    std::vector<uint8_t> bytes = bytes_at(data, int64_t{c.idx} * kChunk, c.len);
    // Fills up with 0xEE where the row asks for more than the image holds. For index 1 of a
    // one-chunk image nothing is left to copy, so the single byte is filler.
    bytes.resize(static_cast<size_t>(c.len), 0xEE);

    Outputs outputs = r.chunk(image, transfer, c.idx, c.last, bytes);
    EXPECT_EQ(outputs, wants_by_mail({image})) << describe(outputs);
    EXPECT_TRUE(r.e.pulls.empty());
    EXPECT_EQ(r.e.missing_images, std::set<std::string>{image});
    // Exactly the device and leg that sent the bad chunk are recorded, and only for this image.
    EXPECT_EQ(r.e.failed_sources, (std::map<std::string, std::set<engine::PeerRoute>>{
                                      {image, {{kHolderP, Route::Lan}}}}));
    EXPECT_EQ(r.e.routes.at({kHolderP, Route::Lan}).deadline, std::optional<uint64_t>(13));
    // The leg cools down but stays up: the link itself is not taken for broken.
    EXPECT_TRUE(r.e.routes.at({kHolderP, Route::Lan}).up);
    EXPECT_FALSE(stored(r.s.space.conn, image).has_value());
  }
}

// A chunk that belongs to no running pull is dropped without blame. Treating it as out of step
// would let a late chunk of an earlier transfer end a good pull.
TEST(EngineBlobPulls, ChunksOfAnotherTransferDeviceOrLegAreIgnored) {
  struct Case {
    const char* name;
    std::string from;
    Route route;
    bool other_transfer;
    bool other_image;
  };
  const Case cases[] = {
      {"another transfer", kHolderP, Route::Lan, true, false},
      {"another device", kHolderQ, Route::Lan, false, false},
      {"the other leg", kHolderP, Route::Relay, false, false},
      {"an image not being pulled", kHolderP, Route::Lan, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.legs_up(kHolderP);
    r.legs_up(kHolderQ);
    const auto data = image_data(10, kChunk + 1);
    const std::string image = r.announce(data);
    // A second wanted image serves as the target of the last row, and its want shows below that
    // the queue moves on.
    const std::string spare = r.announce(image_data(11));
    const std::string transfer = r.start_pull(image);

    Outputs outputs = r.chunk(c.other_image ? spare : image,
                              c.other_transfer ? clock::new_ulid() : transfer, 0, false,
                              chunk_of(data, 0), c.from, c.route);
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
    ASSERT_TRUE(r.e.pulls.contains(image));
    EXPECT_EQ(r.e.pulls.at(image).next_idx, 0u);
    EXPECT_TRUE(r.e.pulls.at(image).received.empty());
    EXPECT_FALSE(r.e.pulls.contains(spare));
    EXPECT_TRUE(r.e.failed_sources.empty());

    // The pull goes on as if nothing had come; once it is done the next
    // wants go out at once.
    EXPECT_TRUE(r.chunk(image, transfer, 0, false, chunk_of(data, 0)).empty());
    // Storing the last chunk ends the pull, and the same call asks for the images still wanted.
    Outputs done = r.chunk(image, transfer, 1, true, chunk_of(data, 1));
    EXPECT_EQ(wanted_in(done), std::vector<std::string>{spare}) << describe(done);
    EXPECT_EQ(stored(r.s.space.conn, image), (StoredImage{kItem, data, "image/png"}));
  }
}

// A device that answers BlobHave while another pull runs is pulled from as
// soon as that pull ends, without a round of BlobWants first: on the relay
// the BlobPull would wait behind them and their answers, past its time-out.
TEST(EngineBlobPulls, AHolderHeardDuringAPullIsPulledFromWhenItEnds) {
  const struct {
    const char* name;
    bool holder_up;
    bool denied;  // the running pull ends by a deny, not by its last chunk
  } cases[] = {
      {"the pull stored its image", true, false},
      {"the pull was denied", true, true},
      {"the holder's legs are down", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.legs_up(kHolderP);
    if (c.holder_up) r.legs_up(kHolderQ);
    // 300 bytes fit in one chunk, so a single message completes the running pull.
    const auto data = image_data(12, 300);
    const std::string image = r.announce(data);
    const std::string spare = r.announce(image_data(13));
    const std::string transfer = r.start_pull(image);
    // Gives no output while the other pull runs, but the engine keeps Q in mind as a holder of the
    // spare image.
    EXPECT_TRUE(r.have(spare, kHolderQ).empty());

    Outputs done = c.denied ? r.deny(image, transfer, kHolderP, Route::Lan)
                            : r.chunk(image, transfer, 0, true, data);
    // A remembered holder without a usable leg is no help, so the spare is asked for from all
    // devices again.
    if (!c.holder_up) {
      EXPECT_TRUE(r.e.pulls.empty());
      EXPECT_EQ(wanted_in(done), std::vector<std::string>{spare}) << describe(done);
      continue;
    }
    ASSERT_TRUE(r.e.pulls.contains(spare)) << describe(done);
    const engine::Pull& next = r.e.pulls.at(spare);
    EXPECT_EQ(next.peer, kHolderQ);
    EXPECT_EQ(next.route, Route::Lan);
    // A denied image is asked for again; the spare is not.
    EXPECT_EQ(wanted_in(done), c.denied ? std::vector<std::string>{image} : std::vector<std::string>{})
        << describe(done);
    const out::Send pull{kHolderQ, Msg{Msg::BlobPull{spare, next.transfer}}, true, Route::Lan};
    // Counted and not compared by position: the BlobPull must occur once, wherever it stands among
    // the outputs.
    EXPECT_EQ(std::count(done.begin(), done.end(), Output{pull}), 1) << describe(done);
  }
}

TEST(EngineBlobPulls, BytesThatDoNotMatchTheirDigestFailThePullAndAreNotStored) {
  Receiver r;
  r.legs_up(kHolderP);
  const auto data = image_data(12, 500);
  json payload = image_add_payload(kItem, ++r.seq, data);
  // The digest of another image of the same length. The single chunk passes the checks of index,
  // flag and size, so only the digest can fail.
  payload["sha256"] = sha256_hex(image_data(13, 500));
  const std::string image = r.announce_payload(payload);
  const std::string transfer = r.start_pull(image);

  Outputs outputs = r.chunk(image, transfer, 0, true, data);
  // The order matters in this comparison: first the new want, then the event that reports the
  // refusal.
  Outputs expected = wants_by_mail({image});
  expected.push_back(engine::event_output(
      ev::MessageRefused{kHolderP, fmt::format("图字节验货失败({}):sha256 不符", image)}));
  EXPECT_EQ(outputs, expected) << describe(outputs);
  EXPECT_TRUE(r.e.pulls.empty());
  EXPECT_EQ(r.e.missing_images, std::set<std::string>{image});
  EXPECT_EQ(r.e.failed_sources, (std::map<std::string, std::set<engine::PeerRoute>>{
                                    {image, {{kHolderP, Route::Lan}}}}));
  // No tick has passed, so the cool-down of ten ticks ends at tick 10.
  EXPECT_EQ(r.e.routes.at({kHolderP, Route::Lan}).deadline, std::optional<uint64_t>(10));
  EXPECT_FALSE(stored(r.s.space.conn, image).has_value());
  // The rejected bytes leave the image counted as still lacking its data.
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 1);
}

TEST(EngineBlobPulls, WithBlobsOffHavesAndChunksChangeNothing) {
  Receiver r(true);
  r.legs_up(kHolderP);
  const auto data = image_data(14, 100);
  const std::string image = r.announce(data);
  // With blobs off, an announced image isn't put among the wanted ones.
  EXPECT_TRUE(r.e.missing_images.empty());

  r.e.missing_images.insert(image);  // wanted all the same
  EXPECT_TRUE(r.have(image).empty());
  EXPECT_TRUE(r.e.pulls.empty());
  EXPECT_EQ(r.e.missing_images, std::set<std::string>{image});

  r.e.missing_images.clear();
  const std::string transfer = clock::new_ulid();
  // Planted by hand, because a BlobHave starts no pull with blobs off. Its fields fit the chunk
  // with index 0, so that chunk would be accepted if blobs were on.
  r.e.pulls[image] = engine::Pull{kHolderP, transfer, {}, 5, 100, 0, 0, Route::Lan};
  for (uint32_t idx : {0u, 7u}) {  // a right one and a wrong one
    SCOPED_TRACE(idx);
    Outputs outputs = r.chunk(image, transfer, idx, true, data);
    EXPECT_TRUE(outputs.empty()) << describe(outputs);
    ASSERT_TRUE(r.e.pulls.contains(image));
    // Neither the fitting chunk nor the wrong one may have an effect: the first isn't gathered and
    // the second doesn't fail the pull.
    EXPECT_EQ(r.e.pulls.at(image).next_idx, 0u);
    EXPECT_TRUE(r.e.failed_sources.empty());
    EXPECT_FALSE(stored(r.s.space.conn, image).has_value());
  }
}

// Each tick without an accepted chunk raises idle_ticks, and the second in a row fails the pull.
// Silence counts as a failure of the source, with a record and a cool-down, unlike a deny.
TEST(EngineBlobPulls, APullFailsAfterTwoTicksWithoutAnAcceptedChunk) {
  {
    SCOPED_TRACE("silence");
    Receiver r;
    r.legs_up(kHolderP);
    const std::string image = r.announce(image_data(15));
    r.start_pull(image);
    Outputs first = r.e.on_tick();
    EXPECT_TRUE(first.empty()) << describe(first);
    ASSERT_TRUE(r.e.pulls.contains(image));
    EXPECT_EQ(r.e.pulls.at(image).idle_ticks, 1u);
    Outputs second = r.e.on_tick();
    EXPECT_EQ(second, wants_by_mail({image})) << describe(second);
    EXPECT_TRUE(r.e.pulls.empty());
    EXPECT_EQ(r.e.failed_sources, (std::map<std::string, std::set<engine::PeerRoute>>{
                                      {image, {{kHolderP, Route::Lan}}}}));
    // Failed at tick 2, so the ten ticks end at 12.
    EXPECT_EQ(r.e.routes.at({kHolderP, Route::Lan}).deadline, std::optional<uint64_t>(12));
  }
  {
    SCOPED_TRACE("one chunk per tick");
    Receiver r;
    r.legs_up(kHolderP);
    const auto data = image_data(16, 4 * kChunk);
    const std::string image = r.announce(data);
    const std::string transfer = r.start_pull(image);
    // The four ticks in all exceed the limit of two, but each accepted chunk sets the count back,
    // so the pull survives.
    for (uint32_t idx = 0; idx < 4; ++idx) {
      Outputs ticked = r.e.on_tick();
      EXPECT_TRUE(ticked.empty()) << "before chunk " << idx << "\n" << describe(ticked);
      ASSERT_TRUE(r.e.pulls.contains(image)) << "before chunk " << idx;
      EXPECT_TRUE(r.chunk(image, transfer, idx, idx == 3, chunk_of(data, idx)).empty());
    }
    EXPECT_EQ(stored(r.s.space.conn, image), (StoredImage{kItem, data, "image/png"}));
  }
  {
    SCOPED_TRACE("an ignored chunk is no sign of life");
    Receiver r;
    r.legs_up(kHolderP);
    const auto data = image_data(17, kChunk + 1);
    const std::string image = r.announce(data);
    const std::string transfer = r.start_pull(image);
    EXPECT_TRUE(r.chunk(image, transfer, 0, false, chunk_of(data, 0)).empty());
    EXPECT_TRUE(r.e.on_tick().empty());
    // Right in all but its transfer id. The count stands at 1 from the tick before and is not set
    // back, so the next tick fails the pull.
    EXPECT_TRUE(r.chunk(image, clock::new_ulid(), 1, true, chunk_of(data, 1)).empty());
    EXPECT_EQ(r.e.on_tick(), wants_by_mail({image}));
    EXPECT_TRUE(r.e.pulls.empty());
  }
}

// Losing the link ends the pull without blaming the device: the image is wanted again at once and
// no failed source is recorded. Only the link the pull runs on counts, here number 5.
TEST(EngineBlobPulls, ALanLinkGoingDownUnderAPullWantsTheImageAgain) {
  Receiver r;
  r.legs_up(kHolderP);
  const auto data = image_data(18, 100);
  const std::string image = r.announce(data);
  const std::string old_transfer = r.start_pull(image);
  ASSERT_EQ(r.e.pulls.at(image).route, Route::Lan);

  EXPECT_TRUE(r.e.on_lan_link_down(kHolderP, 4).empty());  // an older link
  EXPECT_TRUE(r.e.pulls.contains(image));
  EXPECT_EQ(r.e.on_lan_link_down(kHolderP, 5), wants_by_mail({image}));
  EXPECT_TRUE(r.e.pulls.empty());
  EXPECT_EQ(r.e.missing_images, std::set<std::string>{image});
  EXPECT_TRUE(r.e.failed_sources.empty());

  // The relay is the leg left; a late chunk of the old pull is ignored.
  const std::string transfer = r.start_pull(image);
  // With the LAN leg gone, the new pull has only the relay to use.
  EXPECT_EQ(r.e.pulls.at(image).route, Route::Relay);
  // Would complete the image by its content, but it carries the old transfer id and comes over the
  // leg of the old pull.
  EXPECT_TRUE(r.chunk(image, old_transfer, 0, true, data, kHolderP, Route::Lan).empty());
  EXPECT_EQ(r.e.pulls.at(image).next_idx, 0u);
  EXPECT_TRUE(r.chunk(image, transfer, 0, true, data, kHolderP, Route::Relay).empty());
  EXPECT_EQ(stored(r.s.space.conn, image), (StoredImage{kItem, data, "image/png"}));
}

TEST(EngineBlobPulls, ARelaySessionStartDropsRelayPullsAndSendsAFreshWantBatch) {
  Receiver r;
  r.e.relay_sessions = 1;
  r.e.relay_session = 1;
  // Only the relay leg is raised, so the pull below has to use it.
  r.e.mark_route_up(kHolderP, Route::Relay, 1);
  const std::string first = r.announce(image_data(19));
  const std::string second = r.announce(image_data(20));
  r.start_pull(first);
  ASSERT_EQ(r.e.pulls.at(first).route, Route::Relay);
  // Both were asked for lately; the new session asks again all the same.
  for (int i = 0; i < 3; ++i) r.e.on_tick();

  Outputs outputs = must(r.e.on_relay_session_up(r.s.space.conn, r.e.announced_seq));
  std::vector<std::string> wanted = wanted_in(outputs);
  // A batch begins wherever the walk stands, so the two ids are sorted before they are compared.
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(wanted, (std::vector<std::string>{first, second})) << describe(outputs);
  EXPECT_TRUE(r.e.pulls.empty());
  EXPECT_EQ(r.e.missing_images, (std::set<std::string>{first, second}));
}

// An image that is deleted must vanish from pulls, wanted images, failed sources and paces alike.
// The tombstone of an item does this for its own images only, here pulled and failed, and the
// tombstone of an image for that image alone.
TEST(EngineBlobPulls, TombstonesFromAPeerForgetTheirImages) {
  Receiver r;
  r.legs_up(kHolderP);
  const auto pulled_data = image_data(21);
  const std::string pulled = r.announce(pulled_data, kItem);
  const std::string failed = r.announce(image_data(22), kItem);
  const std::string dropped = r.announce(image_data(23), kOtherItem);
  const std::string kept = r.announce(image_data(24), kOtherItem);
  const std::string transfer = r.start_pull(pulled);
  // Set by hand for one image of each item, so the two tombstones can be told apart by what they
  // clear.
  r.e.failed_sources[failed] = {{kHolderQ, Route::Relay}};
  r.e.failed_sources[dropped] = {{kHolderQ, Route::Lan}};
  // Confirms that the entries exist, so that their absence further down is due to the tombstones.
  ASSERT_TRUE(r.e.want_pace.contains(failed));
  ASSERT_TRUE(r.e.want_pace.contains(dropped));

  r.s.frame({r.a.op("item", kItem, "tombstone", json::object())});
  EXPECT_TRUE(r.e.pulls.empty());
  EXPECT_EQ(r.e.missing_images, (std::set<std::string>{dropped, kept}));
  EXPECT_EQ(r.e.failed_sources.size(), 1u);
  EXPECT_TRUE(r.e.failed_sources.contains(dropped));
  EXPECT_FALSE(r.e.want_pace.contains(pulled));
  EXPECT_FALSE(r.e.want_pace.contains(failed));

  r.s.frame({r.a.op("image", dropped, "image_tombstone", {{"item_id", kOtherItem}})});
  EXPECT_EQ(r.e.missing_images, std::set<std::string>{kept});
  EXPECT_TRUE(r.e.failed_sources.empty());
  EXPECT_FALSE(r.e.want_pace.contains(dropped));
  // Of the four announced images only kept is left without its bytes.
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 1);

  // What was under way for the forgotten images comes to nothing.
  EXPECT_TRUE(r.chunk(pulled, transfer, 0, true, pulled_data).empty());
  EXPECT_FALSE(stored(r.s.space.conn, pulled).has_value());
  // A BlobHave for an image no longer wanted starts nothing, even though the log still holds the
  // op that announced it.
  EXPECT_TRUE(r.have(dropped).empty());
  EXPECT_TRUE(r.e.pulls.empty());
}

// ----- reading chunks to serve

TEST(EngineBlobRead, ChunksCoverTheImageAndTheLastIsMarked) {
  struct Case {
    int64_t size;
    std::vector<int64_t> chunk_lens;
  };
  const Case cases[] = {
      {1, {1}},
      {kChunk - 1, {kChunk - 1}},
      {kChunk, {kChunk}},
      {kChunk + 1, {kChunk, 1}},
      {2 * kChunk + 5, {kChunk, kChunk, 5}},
  };
  Receiver r;
  uint8_t fill = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The fill value changes with each case, so the images differ although they share one
    // database.
    const auto data = image_data(fill++, static_cast<size_t>(c.size));
    const std::string image = r.announce(data);
    r.store(image, data);
    Outputs served = r.pull_msg(image, clock::new_ulid(), Route::Lan);
    ASSERT_EQ(served.size(), 1u) << describe(served);
    // The job comes from the engine's own answer to a BlobPull, so the test also covers that the
    // answer fits what the reader needs.
    const engine::BlobServe job = std::get<out::ServeBlob>(served[0]).job;
    EXPECT_EQ(job.size, c.size);

    int64_t offset = 0;
    const auto n = static_cast<int64_t>(c.chunk_lens.size());
    for (int64_t idx = 0; idx < n; ++idx) {
      SCOPED_TRACE(idx);
      // The result has two layers: an error for an index outside the image, and an empty optional
      // for an image that is no longer there. must deals with the first, the next line with the
      // second.
      auto chunk = must(engine::read_blob_chunk(r.s.space.conn, job, idx));
      ASSERT_TRUE(chunk.has_value());
      EXPECT_EQ(static_cast<int64_t>(chunk->size()), c.chunk_lens[static_cast<size_t>(idx)]);
      // Compared as a bool, so a failure doesn't print up to 262144 bytes.
      EXPECT_TRUE(*chunk == bytes_at(data, offset, c.chunk_lens[static_cast<size_t>(idx)]));
      EXPECT_EQ(job.is_last(idx), idx + 1 == n);
      offset += c.chunk_lens[static_cast<size_t>(idx)];
    }
    EXPECT_EQ(offset, c.size);
    // With n chunks the valid indexes are 0 to n - 1. The first one past the end, the one after it
    // and a negative one must each give an error, not an empty chunk.
    for (int64_t idx : {n, n + 1, int64_t{-1}}) {
      auto past = engine::read_blob_chunk(r.s.space.conn, job, idx);
      ASSERT_FALSE(past.ok()) << idx;
      EXPECT_EQ(past.error().message, fmt::format("内部错:块序号 {} 越过 {} 的总块数", idx, image));
    }
  }
}

// A job is answered before its chunks are read, and the row may change in between. A rowid alone
// doesn't identify the image, since SQLite can give it to another row, so the id and the length
// must still agree as well. If they don't, the reader reports no chunk instead of an error.
TEST(EngineBlobRead, AnImageDeletedOrReplacedSinceThePullGivesNoChunk) {
  struct Case {
    const char* name;
    // SQL run after the pull was answered; {rowid} and {id} name the row.
    const char* change;
  };
  const Case cases[] = {
      {"deleted", "DELETE FROM item_image WHERE id = '{id}'"},
      {"another image at its rowid",
       "DELETE FROM item_image WHERE id = '{id}'; "
       "INSERT INTO item_image (rowid, id, item_id, seq, data, mime, created_at) VALUES "
       "({rowid}, '{other}', '{item}', 99, zeroblob({size}), 'image/png', "
       "'2026-01-01T00:00:00.000Z')"},
      {"the same image with another length",
       "DELETE FROM item_image WHERE id = '{id}'; "
       "INSERT INTO item_image (rowid, id, item_id, seq, data, mime, created_at) VALUES "
       "({rowid}, '{id}', '{item}', 99, zeroblob({size} - 1), 'image/png', "
       "'2026-01-01T00:00:00.000Z')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    // Two chunks, of kChunk and 10 bytes.
    const auto data = image_data(40, kChunk + 10);
    const std::string image = r.announce(data);
    r.store(image, data);
    Outputs served = r.pull_msg(image, clock::new_ulid(), Route::Relay);
    ASSERT_EQ(served.size(), 1u) << describe(served);
    const engine::BlobServe job = std::get<out::ServeBlob>(served[0]).job;
    // The read works before the change, so the empty results afterwards are due to it.
    ASSERT_TRUE(must(engine::read_blob_chunk(r.s.space.conn, job, 1)).has_value());

    // The format text comes from the table and is not known at compile time, hence fmt::runtime.
    // Arguments that a row doesn't mention are ignored.
    must_exec(r.s.space.conn,
              fmt::format(fmt::runtime(c.change), fmt::arg("id", image), fmt::arg("rowid", job.rowid),
                          fmt::arg("other", image_id(99)), fmt::arg("item", kItem),
                          fmt::arg("size", job.size)));
    // In the row with another length, chunk 0 would still be complete. It is withheld too, because
    // the image as a whole is not the one that was promised.
    for (int64_t idx : {0, 1}) {
      auto chunk = engine::read_blob_chunk(r.s.space.conn, job, idx);
      ASSERT_TRUE(chunk.ok()) << chunk.error().message;
      EXPECT_FALSE(chunk->has_value()) << idx;
    }
  }
}

// The count comes from the database: images announced, not deleted, and without stored bytes. It
// goes from 4 to 3 when one is stored, to 2 when one is deleted, and to 0 when the item of the
// other two is deleted.
TEST(EngineBlobRead, PendingBlobCountIsTheWholeSpacesImagesWithoutBytes) {
  Receiver r;
  r.legs_up(kHolderP);
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 0);
  const auto data = image_data(50, 20);
  const std::string pulled = r.announce(data);
  const std::string tombstoned = r.announce(image_data(51));
  r.announce(image_data(52), kOtherItem);
  r.announce(image_data(53), kOtherItem);
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 4);
  // Not the engine's wanted set.
  r.e.missing_images.clear();
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 4);

  // Put back because a BlobHave starts a pull only for a wanted image.
  r.e.missing_images.insert(pulled);
  const std::string transfer = r.start_pull(pulled);
  r.chunk(pulled, transfer, 0, true, data);
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 3);
  r.s.frame({r.a.op("image", tombstoned, "image_tombstone", {{"item_id", kItem}})});
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 2);
  r.s.frame({r.a.op("item", kOtherItem, "tombstone", json::object())});
  EXPECT_EQ(must(engine::pending_blob_count(r.s.space.conn)), 0);
}

// ----- errors

TEST(EngineBlobMessages, NothingABlobMessageCarriesIsAnErrorOfTheCall) {
  using Make = std::function<Msg(const std::string& image, const std::string& transfer)>;
  struct Case {
    const char* name;
    Make msg;
  };
  // The literal is split so that the digits after the NUL are not read as part of an octal escape.
  // The length is given because the string would otherwise end at the NUL.
  const std::string nul_id("0\0" "123456789ABCDEFGHJKMNPQRS", 26);
  const Case cases[] = {
      {"BlobWant of an empty id", [](auto&, auto&) { return Msg{Msg::BlobWant{""}}; }},
      {"BlobWant of a long id",
       [](auto&, auto&) { return Msg{Msg::BlobWant{std::string(100'000, 'x')}}; }},
      {"BlobWant of an id holding a NUL", [&](auto&, auto&) { return Msg{Msg::BlobWant{nul_id}}; }},
      {"BlobHave of an unknown image",
       [](auto&, auto&) { return Msg{Msg::BlobHave{image_id(99)}}; }},
      {"BlobHave of the image being pulled",
       [](auto& image, auto&) { return Msg{Msg::BlobHave{image}}; }},
      {"BlobPull with empty ids", [](auto&, auto&) { return Msg{Msg::BlobPull{"", ""}}; }},
      {"BlobPull of an id holding a NUL",
       [&](auto&, auto& transfer) { return Msg{Msg::BlobPull{nul_id, transfer}}; }},
      {"BlobPull of the image being pulled here",
       [](auto& image, auto& transfer) { return Msg{Msg::BlobPull{image, transfer}}; }},
      {"BlobDeny of an unknown image",
       [](auto&, auto& transfer) { return Msg{Msg::BlobDeny{image_id(99), transfer}}; }},
      {"BlobDeny of another transfer",
       [](auto& image, auto&) { return Msg{Msg::BlobDeny{image, ""}}; }},
      {"BlobChunk of an unknown image",
       [](auto&, auto& transfer) {
         return Msg{Msg::BlobChunk{image_id(99), transfer, 0, true, {1}}};
       }},
      {"BlobChunk at the largest index",
       [](auto& image, auto& transfer) {
         // The largest value of the index type, where adding 1 in 32 bits would wrap to 0.
         return Msg{Msg::BlobChunk{image, transfer, UINT32_MAX, true, {1}}};
       }},
      {"BlobChunk larger than any chunk",
       [](auto& image, auto& transfer) {
         return Msg{Msg::BlobChunk{image, transfer, 0, true,
                                   std::vector<uint8_t>(static_cast<size_t>(2 * kChunk))}};
       }},
      {"BlobChunk of bytes with another digest",
       [](auto& image, auto& transfer) {
         // 200 bytes is the declared size, so this chunk passes the size check and fails only at
         // its digest.
         return Msg{Msg::BlobChunk{image, transfer, 0, true, std::vector<uint8_t>(200, 0)}};
       }},
  };
  // Each message meets a new engine with a pull already running, so rows that reuse its image and
  // transfer reach the handling of a live pull.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    r.legs_up(kHolderP);
    const std::string image = r.announce(image_data(60, 200));
    const std::string transfer = r.start_pull(image);
    Outputs outputs;
    // Calls on_msg directly to get at its status. What a peer sends may lead to a refusal among
    // the outputs, but must not come back as an error of the call. The outputs themselves are not
    // checked here.
    Status status =
        r.e.on_msg(r.s.space.conn, r.s.space.clock, kHolderP, Route::Lan, c.msg(image, transfer), outputs);
    EXPECT_TRUE(status.ok()) << status.error().message;
  }
}

}  // namespace
}  // namespace quorvel::testing
