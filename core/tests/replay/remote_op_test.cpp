/*
 * Checks the CBOR and JSON forms of RemoteOp: the exact bytes written, which inputs the readers
 * take or refuse, and that random records come back unchanged. Small builders put records together
 * entry by entry as raw bytes, so a case can bend one key or value and leave the rest valid;
 * decode_list or from_json_bytes then reads the result. The tables expect either the records or a
 * refusal. The replaced operator new stands for the whole program, and the malformed-input test
 * switches its counting on around each decode.
 */
#include "replay/remote_op.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/bug.h"
#include "cbor/payload.h"
#include "cbor/reader.h"
#include "cbor/strict_json.h"
#include "cbor/writer.h"

// Counts the largest single allocation while a test arms it, so that a
// reservation made from a declared count shows without allocating it.
namespace {
// Armed only around the decode under test, so what the test framework and the case tables allocate
// is left out.
std::atomic<bool> g_counting{false};
// A maximum, not a sum: many small allocations leave it low, while one reservation made for a huge
// declared count raises it at once.
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// Replaces the global allocator of the whole test program. It must not allocate anything itself,
// or it would call itself again, and since the memory comes from malloc, the delete forms below
// have to hand it to free.
void* operator new(size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak loads the current maximum into seen, so the loop ends
    // either when size is stored or when another thread has stored something at least as large.
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would be taken for exhaustion here; operator new has to
  // return a non-null pointer for size 0 too.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace quorvel::replay {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Building inputs by hand

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) {
  Bytes out;
  cbor::write_text(out, s);
  return out;
}

Bytes integer(int64_t v) {
  Bytes out;
  cbor::write_int(out, v);
  return out;
}

Bytes payload_item(const json& value) {
  Bytes out;
  // EXPECT, since a failing ASSERT returns without a value and does not compile in a function that
  // has one to return. A refused payload is reported as a failure, and whatever is in out is still
  // returned.
  EXPECT_TRUE(cbor::write_payload(value, out).ok());
  return out;
}

// One map entry of a record as it stands on the wire.
struct Entry {
  // Encoded bytes rather than a string, so that a test can also use an integer, a byte string, a
  // tagged or a chunked text as a key.
  Bytes key;
  Bytes value;
};
using Entries = std::vector<Entry>;

json sample_payload() {
  return json::parse(R"({"content":"买牛奶","n":[1,2.5,-3],"nested":{"k":null,"t":true}})");
}

RemoteOp sample_op() {
  return RemoteOp{"01J8Z3K4M5N6P7Q8R9S0T1V2X4",
                  "0191f3a2b4c5d-00000000-01J8Z3K4M5N6P7Q8R9S0T1V2W3",
                  "item",
                  "01J8Z3K4M5N6P7Q8R9S0T1V2Y5",
                  "create",
                  sample_payload(),
                  7};
}

RemoteOp sample_with(const std::function<void(RemoteOp&)>& change) {
  RemoteOp op = sample_op();
  change(op);
  return op;
}

// The sample's entries in the writer's order.
Entries sample_entries() {
  RemoteOp op = sample_op();
  return {{text("op_id"), text(op.op_id)},
          {text("hlc"), text(op.hlc)},
          {text("entity"), text(op.entity)},
          {text("entity_id"), text(op.entity_id)},
          {text("kind"), text(op.kind)},
          {text("payload"), payload_item(op.payload)},
          {text("origin_seq"), integer(op.origin_seq)}};
}

Entries with_value(Entries entries, std::string_view key, Bytes value) {
  for (auto& e : entries) {
    // Keys are compared in encoded form. A key that is not there changes nothing and gives no
    // error, so a misspelt one would leave the entries intact; value is moved into the match, so
    // the key may stand only once.
    if (e.key == text(key)) e.value = std::move(value);
  }
  return entries;
}

Entries without(Entries entries, std::string_view key) {
  std::erase_if(entries, [&](const Entry& e) { return e.key == text(key); });
  return entries;
}

Entries plus(Entries entries, Bytes key, Bytes value) {
  // No check for a key that is already there: this is how the repeated-key cases are built.
  entries.push_back({std::move(key), std::move(value)});
  return entries;
}

Entries reversed(Entries entries) { return Entries(entries.rbegin(), entries.rend()); }

Bytes map_of(const Entries& entries) {
  Bytes out;
  // The count comes from the entries, so the head agrees with the body; cases that need a wrong
  // count write the head by hand.
  cbor::write_map_head(out, entries.size());
  for (const auto& e : entries) out = out + e.key + e.value;
  return out;
}

Bytes indefinite_map_of(const Entries& entries) {
  Bytes out{0xBF};
  for (const auto& e : entries) out = out + e.key + e.value;
  out.push_back(0xFF);
  return out;
}

Bytes list_of(const std::vector<Bytes>& records) {
  Bytes out;
  cbor::write_array_head(out, records.size());
  for (const auto& r : records) out = out + r;
  return out;
}

Bytes written(const std::vector<RemoteOp>& ops) {
  Bytes out;
  cbor::write_array_head(out, ops.size());
  for (const auto& op : ops) write_cbor(op, out);
  return out;
}

// `depth` nested arrays around an empty innermost one: [[[...]]].
json nested_arrays(size_t depth) {
  json value = json::array();
  // Depth 3 runs this twice and gives [[[]]]. Depth 0 and depth 1 both give [].
  for (size_t i = 1; i < depth; ++i) value = json::array({std::move(value)});
  return value;
}

// The list that `bytes` holds, which must be all of them.
cbor::Decoded<std::vector<RemoteOp>> decode_list(const Bytes& bytes) {
  cbor::Reader reader(bytes);
  auto ops = read_cbor_list(reader);
  // The list reader need not reach the end of the input, so leftover bytes would go unnoticed
  // without this check.
  if (ops && !reader.at_end()) return cbor::refuse("bytes after the list");
  return ops;
}

std::string hex(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02X} ", b);
  return out;
}

std::string describe(const RemoteOp& op) { return to_json_bytes(op); }

// ---------------------------------------------------------------------------
// The written forms

TEST(RemoteOpTest, CborRecordBeginsWithMapHeadAndOpIdKey) {
  Bytes out;
  write_cbor(sample_op(), out);
  // A7 (map of seven), "op_id", then the 26-byte text head of the op id.
  Bytes prefix{0xA7, 0x65, 0x6F, 0x70, 0x5F, 0x69, 0x64, 0x78, 0x1A};
  ASSERT_GE(out.size(), prefix.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + prefix.size()), prefix) << hex(out);
  EXPECT_EQ(written({}), Bytes{0x80});
}

TEST(RemoteOpTest, CborRecordOfEmptyFieldsIsTheMinimalForm) {
  Bytes out{0x01};  // appends behind what the buffer holds
  write_cbor(RemoteOp{"", "", "", "", "", json::object(), 1}, out);
  // 60 is an empty text, A0 an empty map and 01 the integer 1, each a single byte, so the record
  // is little more than its seven keys.
  Bytes expected = Bytes{0x01, 0xA7} + text("op_id") + Bytes{0x60} + text("hlc") + Bytes{0x60} +
                   text("entity") + Bytes{0x60} + text("entity_id") + Bytes{0x60} + text("kind") +
                   Bytes{0x60} + text("payload") + Bytes{0xA0} + text("origin_seq") + Bytes{0x01};
  EXPECT_EQ(out, expected) << hex(out);
}

TEST(RemoteOpTest, JsonFormIsCompactInFieldOrderWithPayloadInline) {
  RemoteOp op = sample_op();
  op.entity_id = "a\"b\\c\n";
  op.origin_seq = -1;
  EXPECT_EQ(to_json_bytes(op),
            R"({"op_id":"01J8Z3K4M5N6P7Q8R9S0T1V2X4",)"
            R"("hlc":"0191f3a2b4c5d-00000000-01J8Z3K4M5N6P7Q8R9S0T1V2W3",)"
            R"("entity":"item","entity_id":"a\"b\\c\n","kind":"create",)"
            R"("payload":{"content":"买牛奶","n":[1,2.5,-3],"nested":{"k":null,"t":true}},)"
            R"("origin_seq":-1})");
}

TEST(RemoteOpTest, PayloadKeysComeOutInByteOrderWhateverTheLoggedOrder) {
  // Byte order puts B (42) before a (61), and z (7A) before é (C3 A9); neither is the order of the
  // logged text.
  auto logged = cbor::parse_strict_json(R"({"b":1,"a":{"é":2,"z":3},"B":4})");
  ASSERT_TRUE(logged.ok()) << logged.reason();
  RemoteOp op = sample_with([&](RemoteOp& o) { o.payload = *logged; });

  // The commas around the payload member are part of the search, so the match covers the whole
  // member and not a fragment of it.
  EXPECT_NE(to_json_bytes(op).find(R"(,"payload":{"B":4,"a":{"z":3,"é":2},"b":1},)"),
            std::string::npos)
      << to_json_bytes(op);
  Bytes out;
  write_cbor(op, out);
  Bytes payload = payload_item(*logged);
  Bytes in_order = Bytes{0xA3} + text("B") + integer(4) + text("a") + Bytes{0xA2} + text("z") +
                   integer(3) + text("é") + integer(2) + text("b") + integer(1);
  EXPECT_EQ(payload, in_order) << hex(payload);
  EXPECT_NE(std::search(out.begin(), out.end(), in_order.begin(), in_order.end()), out.end());
}

TEST(RemoteOpTest, PayloadThatNoReaderAcceptsIsABugAndWritesNothing) {
  for (const json& payload :
       {json{{"x", std::nan("")}}, json{{"x", INFINITY}}, json{{"x", json::binary({1, 2})}}}) {
    RemoteOp op = sample_with([&](RemoteOp& o) { o.payload = payload; });
    // The payload comes after five text fields, so a writer that finds the bad value late must
    // still leave the buffer with only this first byte.
    Bytes out{0x80};
    EXPECT_THROW(write_cbor(op, out), Bug);
    EXPECT_EQ(out, Bytes{0x80});
    EXPECT_THROW((void)to_json_bytes(op), Bug);
  }
}

TEST(RemoteOpTest, EqualityTellsIntegerFromFloatInPayloads) {
  // The JSON library's own comparison treats 1 and 1.0 as equal, so RemoteOp equality has to look
  // at the kind of number too. Signed 1 and unsigned 1u remain equal, though the library stores
  // them as different types.
  RemoteOp one = sample_with([](RemoteOp& o) { o.payload = json{{"v", 1}}; });
  RemoteOp one_point_zero = sample_with([](RemoteOp& o) { o.payload = json{{"v", 1.0}}; });
  EXPECT_FALSE(one == one_point_zero);
  EXPECT_TRUE(one == sample_with([](RemoteOp& o) { o.payload = json{{"v", 1u}}; }));
}

// ---------------------------------------------------------------------------
// What the readers accept and refuse

struct ReadCase {
  const char* name;
  // CBOR bytes for the list reader, or JSON text for the record reader.
  std::variant<Bytes, std::string> input;
  // The records read; nullopt when the input is refused.
  std::optional<std::vector<RemoteOp>> expected;
};

// Runs each case through the reader its input type selects and brings both results to one form. A
// failed EXPECT lets the table go on; a failed ASSERT leaves this function and skips the remaining
// cases.
void run_read_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cbor::Decoded<std::vector<RemoteOp>> got = cbor::refuse("unset");
    if (const auto* bytes = std::get_if<Bytes>(&c.input)) {
      SCOPED_TRACE(hex(*bytes));
      got = decode_list(*bytes);
    } else {
      const auto& json_text = std::get<std::string>(c.input);
      SCOPED_TRACE(json_text);
      auto op = from_json_bytes(json_text);
      // A single JSON record becomes a list of one, so the comparison below serves both forms; a
      // failure is carried over as it is.
      got = op ? cbor::Decoded<std::vector<RemoteOp>>(std::vector<RemoteOp>{*op})
               : cbor::Decoded<std::vector<RemoteOp>>(op.failure());
    }
    if (!c.expected) {
      // The message is evaluated only if the expectation fails, which is when got does hold
      // records, so got->size() is not reached on a refusal.
      EXPECT_FALSE(got.ok()) << "read " << got->size() << " records";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.reason();
    ASSERT_EQ(got->size(), c.expected->size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_TRUE((*got)[i] == (*c.expected)[i])
          << "got " << describe((*got)[i]) << "\nwant " << describe((*c.expected)[i]);
    }
  }
}

TEST(RemoteOpTest, ReadersTakeEveryWellFormedRecordOfTheRightShape) {
  const RemoteOp sample = sample_op();
  const std::vector<RemoteOp> one{sample};
  // Several JSON cases cut this text at a key and add a new tail or head. That works because op_id
  // is written first, payload second to last and origin_seq last; a change in field order would
  // break them.
  const std::string sample_json = to_json_bytes(sample);
  const auto refused = std::nullopt;
  auto with_seq = [](int64_t seq) {
    return std::vector<RemoteOp>{sample_with([&](RemoteOp& o) { o.origin_seq = seq; })};
  };
  // Chunks of an indefinite text: "it" + "em".
  const Bytes chunked_item{0x7F, 0x62, 'i', 't', 0x62, 'e', 'm', 0xFF};
  const Bytes tag_1{0xC1}, tag_24{0xD8, 0x18};

  // A head of 3B means -1 - n, so 3B 7F FF ... FF gives -1 - (2^63 - 1) = -2^63. Big numbers work
  // alike: C2 42 00 07 is 7 and C3 41 00 is -1 - 0 = -1. F9 47 00 is 7.0, refused for being a
  // float. The list and the record take two nesting levels, so 254 arrays in the payload reach
  // level 256. The text and byte-string forms of one key name count as the same key, hence the
  // refusal when x is given both ways.
  run_read_cases({
      // The writer's own forms.
      {"record written by the writer", written(one), one},
      {"two records keep their order", written({sample, with_seq(8)[0]}),
       std::vector<RemoteOp>{sample, with_seq(8)[0]}},
      {"empty list is the one byte 80", Bytes{0x80}, std::vector<RemoteOp>{}},
      {"JSON written by the writer", sample_json, one},

      // Keys in any order, unknown keys skipped, each known one exactly once.
      {"keys in reverse order", list_of({map_of(reversed(sample_entries()))}), one},
      {"eighth key with a nested map",
       list_of({map_of(plus(sample_entries(), text("nonce"),
                            Bytes{0xA1, 0x61, 'a', 0xA1, 0x61, 'b', 0x82, 0x01, 0xF7}))}),
       one},
      {"unknown key with a byte string, a tag and undefined",
       list_of({map_of(plus(sample_entries(), text("x"), Bytes{0x82, 0x42, 1, 2, 0xC1, 0xF7}))}),
       one},
      {"hlc twice", list_of({map_of(plus(sample_entries(), text("hlc"), text(sample.hlc)))}),
       refused},
      {"unknown key twice",
       list_of({map_of(plus(plus(sample_entries(), text("x"), integer(1)), text("x"), integer(2)))}),
       refused},
      {"unknown key as text and as bytes",
       list_of({map_of(plus(plus(sample_entries(), text("x"), integer(1)), Bytes{0x41, 'x'},
                            integer(2)))}),
       refused},
      {"origin_seq missing", list_of({map_of(without(sample_entries(), "origin_seq"))}), refused},
      {"payload missing", list_of({map_of(without(sample_entries(), "payload"))}), refused},
      {"key differing in case only",
       list_of({map_of(plus(without(sample_entries(), "kind"), text("Kind"), text("create")))}),
       refused},
      {"integer key", list_of({map_of(plus(sample_entries(), integer(1), integer(1)))}), refused},
      {"byte-string keys, known and unknown",
       list_of({map_of(plus(
           plus(without(sample_entries(), "kind"), Bytes{0x44, 'k', 'i', 'n', 'd'}, text("create")),
           Bytes{0x41, 'x'}, integer(1)))}),
       one},
      {"unknown key of 4096 bytes",
       list_of({map_of(plus(sample_entries(), text(std::string(4096, 'k')), integer(1)))}), one},
      {"unknown key of 4097 bytes",
       list_of({map_of(plus(sample_entries(), text(std::string(4097, 'k')), integer(1)))}),
       refused},

      // Indefinite lengths and tags where the record allows them.
      {"indefinite list and record",
       Bytes{0x9F} + indefinite_map_of(sample_entries()) + Bytes{0xFF}, one},
      {"indefinite text field",
       list_of({map_of(with_value(sample_entries(), "entity", chunked_item))}), one},
      {"indefinite key",
       list_of({map_of(plus(without(sample_entries(), "kind"),
                            Bytes{0x7F, 0x62, 'k', 'i', 0x62, 'n', 'd', 0xFF}, text("create")))}),
       refused},
      {"tags in front of list, record, text field and origin_seq",
       tag_24 + Bytes{0x81} + tag_1 + tag_1 +
           map_of(with_value(with_value(sample_entries(), "hlc", tag_1 + text(sample.hlc)),
                             "origin_seq", tag_24 + integer(7))),
       one},
      {"tag in front of the payload",
       list_of(
           {map_of(with_value(sample_entries(), "payload", tag_1 + payload_item(sample.payload)))}),
       refused},
      {"tag in front of a key",
       list_of(
           {map_of(plus(without(sample_entries(), "kind"), tag_1 + text("kind"), text("create")))}),
       refused},

      // origin_seq: any integer that fits 64 signed bits.
      {"origin_seq -1 reads as -1",
       list_of({map_of(with_value(sample_entries(), "origin_seq", Bytes{0x20}))}), with_seq(-1)},
      {"origin_seq 0", list_of({map_of(with_value(sample_entries(), "origin_seq", Bytes{0x00}))}),
       with_seq(0)},
      {"origin_seq 2^63-1",
       list_of({map_of(with_value(sample_entries(), "origin_seq",
                                  Bytes{0x1B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))}),
       with_seq(std::numeric_limits<int64_t>::max())},
      {"origin_seq 2^63 refused",
       list_of({map_of(
           with_value(sample_entries(), "origin_seq", Bytes{0x1B, 0x80, 0, 0, 0, 0, 0, 0, 0}))}),
       refused},
      {"origin_seq -2^63",
       list_of({map_of(with_value(sample_entries(), "origin_seq",
                                  Bytes{0x3B, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))}),
       with_seq(std::numeric_limits<int64_t>::min())},
      {"origin_seq in a wider head than needed",
       list_of({map_of(with_value(sample_entries(), "origin_seq", Bytes{0x1A, 0, 0, 0, 7}))}), one},
      {"origin_seq as a big number that fits",
       list_of({map_of(with_value(sample_entries(), "origin_seq", Bytes{0xC2, 0x42, 0x00, 0x07}))}),
       one},
      {"origin_seq as a negative big number that fits",
       list_of({map_of(with_value(sample_entries(), "origin_seq", Bytes{0xC3, 0x41, 0x00}))}),
       with_seq(-1)},
      {"origin_seq as the float 7.0",
       list_of({map_of(with_value(sample_entries(), "origin_seq", Bytes{0xF9, 0x47, 0x00}))}),
       refused},
      {"origin_seq as text",
       list_of({map_of(with_value(sample_entries(), "origin_seq", text("7")))}), refused},

      // The text fields and the payload.
      {"empty text fields",
       list_of(
           {map_of(with_value(with_value(sample_entries(), "op_id", text("")), "kind", text("")))}),
       std::vector<RemoteOp>{sample_with([](RemoteOp& o) { o.op_id = o.kind = ""; })}},
      {"text field as a byte string",
       list_of({map_of(with_value(sample_entries(), "entity", Bytes{0x44, 'i', 't', 'e', 'm'}))}),
       refused},
      {"text field as null", list_of({map_of(with_value(sample_entries(), "kind", {0xF6}))}),
       refused},
      {"payload given as a text string reads as a string",
       list_of({map_of(with_value(sample_entries(), "payload", text(R"({"a":1})")))}),
       std::vector<RemoteOp>{sample_with([](RemoteOp& o) { o.payload = R"({"a":1})"; })}},
      {"payload as a byte string",
       list_of({map_of(with_value(sample_entries(), "payload", Bytes{0x41, '{'}))}), refused},
      {"payload as undefined",
       list_of({map_of(with_value(sample_entries(), "payload", Bytes{0xF7}))}), refused},
      {"payload with a half float",
       list_of({map_of(
           with_value(sample_entries(), "payload", Bytes{0xA1, 0x61, 'h', 0xF9, 0x3E, 0x00}))}),
       std::vector<RemoteOp>{sample_with([](RemoteOp& o) {
         // 3E 00 is a half float with exponent 15 - 15 = 0 and fraction 512/1024, so it reads as
         // 1.5, an ordinary double here.
         o.payload = json{{"h", 1.5}};
       })}},
      {"payload nested to the 256th level",
       list_of({map_of(with_value(sample_entries(), "payload", payload_item(nested_arrays(254))))}),
       std::vector<RemoteOp>{sample_with([](RemoteOp& o) { o.payload = nested_arrays(254); })}},

      // The list's own shape.
      {"empty byte string in place of the list", Bytes{0x40}, std::vector<RemoteOp>{}},
      {"empty indefinite byte string in place of the list", Bytes{0x5F, 0xFF},
       std::vector<RemoteOp>{}},
      {"byte string of one byte in place of the list", Bytes{0x41, 0x00}, refused},
      {"a record in place of the list", map_of(sample_entries()), refused},
      {"a text in place of the list", text("ops"), refused},
      {"a record given as an array", list_of({list_of({text("x")})}), refused},

      // The JSON form.
      {"JSON with a trailing line feed", sample_json + "\n", one},
      {"JSON between white space", " \t\r\n" + sample_json + "\r\n\t ", one},
      {"JSON with a second record", sample_json + sample_json, refused},
      {"JSON with a trailing comma", sample_json + ",", refused},
      {"JSON with a trailing form feed", sample_json + "\f", refused},
      {"JSON array form in key order",
       R"(["01J8Z3K4M5N6P7Q8R9S0T1V2X4","0191f3a2b4c5d-00000000-01J8Z3K4M5N6P7Q8R9S0T1V2W3",)"
       R"("item","01J8Z3K4M5N6P7Q8R9S0T1V2Y5","create",)"
       R"({"nested":{"t":true,"k":null},"n":[1,2.5,-3],"content":"买牛奶"},7])",
       one},
      {"JSON array form of six values", R"(["a","b","c","d","e",{}])", refused},
      {"JSON array form of eight values", R"(["a","b","c","d","e",{},1,2])", refused},
      {"JSON keys in another order with an unknown key",
       R"({"origin_seq":7,"x":{"y":[1]},"payload":{"content":"买牛奶","n":[1,2.5,-3],)"
       R"("nested":{"k":null,"t":true}},"kind":"create","entity_id":"01J8Z3K4M5N6P7Q8R9S0T1V2Y5",)"
       R"("entity":"item","hlc":"0191f3a2b4c5d-00000000-01J8Z3K4M5N6P7Q8R9S0T1V2W3",)"
       R"("op_id":"01J8Z3K4M5N6P7Q8R9S0T1V2X4"})",
       one},
      {"JSON hlc twice", R"({"hlc":"x",)" + sample_json.substr(1), refused},
      {"JSON without origin_seq", sample_json.substr(0, sample_json.find(R"(,"origin_seq")")) + "}",
       refused},
      {"JSON origin_seq 2^63",
       sample_json.substr(0, sample_json.find(R"("origin_seq")")) +
           R"("origin_seq":9223372036854775808})",
       refused},
      {"JSON origin_seq -2^63",
       sample_json.substr(0, sample_json.find(R"("origin_seq")")) +
           R"("origin_seq":-9223372036854775808})",
       with_seq(std::numeric_limits<int64_t>::min())},
      {"JSON origin_seq with a fraction",
       sample_json.substr(0, sample_json.find(R"("origin_seq")")) + R"("origin_seq":7.0})",
       refused},
      {"JSON origin_seq with an exponent",
       sample_json.substr(0, sample_json.find(R"("origin_seq")")) + R"("origin_seq":7e0})",
       refused},
      {"JSON payload as a string",
       sample_json.substr(0, sample_json.find(R"("payload")")) +
           R"("payload":"{\"a\":1}","origin_seq":7})",
       std::vector<RemoteOp>{sample_with([](RemoteOp& o) { o.payload = R"({"a":1})"; })}},
      {"JSON text field as a number",
       R"({"op_id":1,)" + sample_json.substr(sample_json.find(R"("hlc")")), refused},
      {"JSON scalar", "7", refused},
      {"JSON empty input", "", refused},
  });
}

// Inputs that are not well-formed, or break a rule of the codec, inside an
// otherwise valid list of records.
TEST(RemoteOpTest, MalformedRecordsAreRefused) {
  // The three lambdas bend one value in an otherwise valid record, so a refusal comes from that
  // value and not from the frame around it.
  auto with_seq = [](Bytes value) {
    return list_of({map_of(with_value(sample_entries(), "origin_seq", std::move(value)))});
  };
  auto with_payload = [](Bytes value) {
    return list_of({map_of(with_value(sample_entries(), "payload", std::move(value)))});
  };
  auto with_entity = [](Bytes value) {
    return list_of({map_of(with_value(sample_entries(), "entity", std::move(value)))});
  };
  const Bytes record = map_of(sample_entries());
  struct Case {
    const char* name;
    Bytes input;
  };
  // C3 means -1 - n, so C3 48 80 00 ... is -1 - 2^63, one below the int64 range, and 3B with eight
  // FF bytes is -1 - (2^64 - 1) = -2^64. With the list and the record at levels 1 and 2, 255
  // arrays end at level 257. F8 14 spells the simple value 20, false, in two bytes, where the
  // one-byte F4 is the only valid form. A7 FF puts the break where the first of seven keys
  // belongs. 9B 00 00 00 01 00 00 00 00 declares 2^32 records.
  const std::vector<Case> cases = {
      {"reserved head as the list", Bytes{0x9C}},
      {"reserved head as origin_seq", with_seq(Bytes{0x1C})},
      {"reserved head as the payload", with_payload(Bytes{0xFE})},
      {"stray break in a definite record", Bytes{0x81} + Bytes{0xA7, 0xFF} + record},
      {"stray break for a value", with_seq(Bytes{0xFF})},
      {"indefinite text with a byte-string chunk", with_entity(Bytes{0x7F, 0x41, 'a', 0xFF})},
      {"indefinite text with an indefinite chunk",
       with_entity(Bytes{0x7F, 0x7F, 0x61, 'a', 0xFF, 0xFF})},
      {"invalid UTF-8 in a text field", with_entity(Bytes{0x62, 0xC3, 0x28})},
      {"overlong UTF-8 in a text field", with_entity(Bytes{0x62, 0xC0, 0xAF})},
      {"encoded surrogate in a payload string",
       with_payload(Bytes{0xA1, 0x61, 'a', 0x63, 0xED, 0xA0, 0x80})},
      {"invalid UTF-8 in a key",
       list_of({map_of(plus(sample_entries(), Bytes{0x62, 0xC0, 0xAF}, integer(1)))})},
      {"payload nested to the 257th level", with_payload(payload_item(nested_arrays(255)))},
      {"unknown key nested to the 257th level",
       list_of({map_of(plus(sample_entries(), text("x"), payload_item(nested_arrays(255))))})},
      {"repeated key in the payload", with_payload(Bytes{0xA2, 0x61, 'a', 0x01, 0x61, 'a', 0x02})},
      {"NaN in the payload", with_payload(Bytes{0xA1, 0x61, 'a', 0xF9, 0x7E, 0x00})},
      {"infinity in the payload",
       with_payload(Bytes{0xA1, 0x61, 'a', 0xFB, 0x7F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"-2^64 in the payload",
       with_payload(Bytes{0xA1, 0x61, 'a', 0x3B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"-2^64 as origin_seq",
       with_seq(Bytes{0x3B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"big number 2^64 as origin_seq", with_seq(Bytes{0xC2, 0x49, 1, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"big number 2^63 as origin_seq", with_seq(Bytes{0xC2, 0x48, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"negative big number -2^63-1 as origin_seq",
       with_seq(Bytes{0xC3, 0x48, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"big number in the payload", with_payload(Bytes{0xA1, 0x61, 'a', 0xC2, 0x41, 0x01})},
      {"simple value 16 in the payload", with_payload(Bytes{0xA1, 0x61, 'a', 0xF0})},
      {"two-byte simple value below 32", with_payload(Bytes{0xF8, 0x14})},
      {"text length past the end", with_entity(Bytes{0x7A, 0xFF, 0xFF, 0xFF, 0xF0, 'a'})},
      {"list declaring 2^32 records with ten bytes left",
       Bytes{0x9B, 0, 0, 0, 1, 0, 0, 0, 0} + Bytes(10, 0x00)},
      {"list declaring 2^32-1 records before one record",
       Bytes{0x9A, 0xFF, 0xFF, 0xFF, 0xFF} + record},
      {"definite list one record short", Bytes{0x82} + record},
      {"indefinite list without its break", Bytes{0x9F} + record},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The maximum is cleared before counting starts, and counting stops before the expectations,
    // so building the hex text for a failure is not measured.
    g_largest_allocation = 0;
    g_counting = true;
    auto got = decode_list(c.input);
    g_counting = false;
    EXPECT_FALSE(got.ok()) << hex(c.input);
    // Nothing is reserved for what the input cannot hold.
    EXPECT_LT(g_largest_allocation.load(), size_t{64} << 10);
  }
}

TEST(RemoteOpTest, RecordCutAtEveryByteIsRefused) {
  const Bytes whole = written({sample_op(), sample_with([](RemoteOp& o) { o.origin_seq = 8; })});
  // If the full list were refused, the refusals below would prove nothing.
  ASSERT_TRUE(decode_list(whole).ok());
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    Bytes prefix(whole.begin(), whole.begin() + cut);
    // read_cbor_list is called directly, so the refusal cannot come from the leftover check in
    // decode_list. The list head promises two records, which is why a cut exactly between them is
    // refused as well.
    cbor::Reader reader(prefix);
    EXPECT_FALSE(read_cbor_list(reader).ok()) << "cut at " << cut;
  }
  const std::string json_text = to_json_bytes(sample_op());
  for (size_t cut = 0; cut < json_text.size(); ++cut) {
    EXPECT_FALSE(from_json_bytes(json_text.substr(0, cut)).ok()) << "cut at " << cut;
  }
}

TEST(RemoteOpTest, ReaderStopsBehindTheRecord) {
  Bytes input;
  write_cbor(sample_op(), input);
  // Taken before more bytes follow: the reader must stop exactly here and leave the text "next"
  // unread.
  const size_t record_end = input.size();
  input = input + text("next");
  cbor::Reader reader(input);
  auto op = read_cbor(reader);
  ASSERT_TRUE(op.ok()) << op.reason();
  EXPECT_EQ(reader.position(), record_end);
}

TEST(RemoteOpTest, JsonNestingStopsAtTheStrictReadersLimit) {
  // The record object is the first of the 256 levels.
  auto with_payload = [](const json& payload) {
    return to_json_bytes(sample_with([&](RemoteOp& o) { o.payload = payload; }));
  };
  // 1 + 255 levels reach the limit of 256, and 1 + 256 pass it. In the CBOR cases the enclosing
  // list takes one more level, which is why the payload there stops at 254 arrays.
  EXPECT_TRUE(from_json_bytes(with_payload(nested_arrays(255))).ok());
  EXPECT_FALSE(from_json_bytes(with_payload(nested_arrays(256))).ok());
}

// ---------------------------------------------------------------------------
// Property: random records survive both forms

uint32_t property_seed() {
  // Setting the variable repeats a failed run with the seed from its trace. The text is read as
  // decimal, and text without a leading number gives 0.
  if (const char* env = std::getenv("QUORVEL_PROPERTY_SEED")) {
    return static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
  }
  return std::random_device{}();
}

// Draws random records that the writers accept: no non-finite doubles, no broken UTF-8 and no
// repeated keys. With one generator behind it, the same seed gives the same records only while the
// order of draws stays the same, so a new draw anywhere changes what an earlier seed reproduces.
class RandomOps {
 public:
  explicit RandomOps(uint32_t seed) : rng_(seed) {}

  RemoteOp op() {
    // Braced initializers are evaluated from left to right, so the draws happen in a fixed order;
    // as function arguments they need not.
    return RemoteOp{some_text(), some_text(),   some_text(), some_text(),
                    some_text(), some_value(0), some_int64()};
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps around for 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string some_text() {
    // Characters that need escaping in JSON, control characters, and UTF-8 of one to four bytes.
    // Only whole pieces are joined, so the text stays valid UTF-8, which the readers insist on.
    static const char* const pieces[] = {
        "a", "Z", "0", " ", "\"", "\\", "\n", "\x01", "\x7f", "é", "买", "€", "\xF0\x9F\x98\x80",
        "-", "{", "}"};
    std::string out;
    // One text in five is empty outright; the others take 0 to 29 pieces, so a few more come out
    // empty by chance.
    size_t n = below(5) == 0 ? 0 : below(30);
    for (size_t i = 0; i < n; ++i) out += pieces[below(std::size(pieces))];
    return out;
  }

  int64_t some_int64() {
    switch (below(4)) {
      case 0:
        // Gives -5 to 24, around the points where the sign changes and where CBOR needs a second
        // byte: 23 fits in the head, 24 does not.
        return static_cast<int64_t>(below(30)) - 5;
      case 1:
        return std::numeric_limits<int64_t>::min() + static_cast<int64_t>(below(3));
      case 2:
        return std::numeric_limits<int64_t>::max() - static_cast<int64_t>(below(3));
      default:
        return static_cast<int64_t>(rng_());
    }
  }

  double some_double() {
    for (;;) {
      uint64_t bits = (uint64_t{rng_()} << 32) | rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // About a third of the draws become eighths from -125 to 125, such as 1 / 8 = 0.125. Whole
      // ones like 2.0 occur too and have to come back as floats.
      if (below(3) == 0) d = static_cast<double>(static_cast<int>(below(2001)) - 1000) / 8;
      // Random bits can also form NaN or infinity, which write_cbor answers with Bug, so those are
      // drawn again.
      if (std::isfinite(d)) return d;
    }
  }

  json some_value(int depth) {
    // From depth 4 on the two container kinds are out of reach, which ends the recursion:
    // containers nest at most four deep, at depths 0 to 3.
    size_t kinds = depth >= 4 ? 7 : 9;
    switch (below(kinds)) {
      case 0:
        return nullptr;
      case 1:
        return below(2) == 0;
      case 2:
        return some_int64();
      case 3:
        // Beyond int64, so the value exists only as an unsigned number; a payload may hold it,
        // while origin_seq may not.
        return std::numeric_limits<uint64_t>::max() - below(3);
      case 4:
        return some_double();
      case 5:
      case 6:
        return some_text();
      case 7: {
        json array = json::array();
        for (size_t i = below(5); i > 0; --i) array.push_back(some_value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        // A key drawn twice overwrites the earlier value, so the object can end up with fewer
        // entries than were drawn but not with a repeated key, which the readers would refuse.
        for (size_t i = below(7); i > 0; --i) object[some_text()] = some_value(depth + 1);
        return object;
      }
    }
  }

  std::mt19937 rng_;
};

TEST(RemoteOpTest, RandomRecordsSurviveBothForms) {
  const uint32_t seed = property_seed();
  SCOPED_TRACE(fmt::format("QUORVEL_PROPERTY_SEED={}", seed));
  RandomOps random(seed);
  for (int round = 0; round < 200; ++round) {
    std::vector<RemoteOp> ops;
    // round % 4 gives 0 to 3 records, so empty lists are covered; over 200 rounds that makes 50 *
    // 6 = 300 records.
    for (int i = round % 4; i > 0; --i) ops.push_back(random.op());

    const Bytes bytes = written(ops);
    auto back = decode_list(bytes);
    ASSERT_TRUE(back.ok()) << back.reason() << "\n" << hex(bytes);
    ASSERT_EQ(back->size(), ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      // This equality tells 2 from 2.0, so a float that came back as an integer would fail here.
      ASSERT_TRUE((*back)[i] == ops[i]) << describe((*back)[i]) << "\n" << describe(ops[i]);
    }
    // What was read writes the same bytes again.
    ASSERT_EQ(written(*back), bytes);

    for (const auto& op : ops) {
      const std::string json_text = to_json_bytes(op);
      auto from_json = from_json_bytes(json_text);
      ASSERT_TRUE(from_json.ok()) << from_json.reason() << "\n" << json_text;
      ASSERT_TRUE(*from_json == op) << describe(*from_json) << "\n" << json_text;
      ASSERT_EQ(to_json_bytes(*from_json), json_text);
    }
  }
}

}  // namespace
}  // namespace quorvel::replay
