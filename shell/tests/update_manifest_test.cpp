// Reading the update manifest: what is offered to a program of version
// 0.2.37 on linux-x86_64, what is not, and which documents are refused.
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/base64.h"

namespace quorvel::app_lib::update {
namespace {

using nlohmann::json;

// A .minisig the minisign tool wrote (prehashed form).
constexpr std::string_view kMinisig =
    "untrusted comment: signature from minisign secret key\n"
    "RUS6+KOLJiSW+AbscI2zQBVV0Zk7avT4kX1bMZepVoP/tflgFTTE9CKdC4kWy4wsmzzuA5/nTwxfjEdqMmH1Su2HaVKaKRp+9gc=\n"
    "trusted comment: timestamp:1797400538\tfile:f\thashed\n"
    "NpYp9S5viojX7A2BVRdF2WFnrWZg5s/b1WgeKMZ18JVRcFCLOQ8EgfQrHvvul1VChacgelId0RrWYYN/cvjtCw==\n";

// Builds manifest documents in memory and checks the three results read_manifest can give: an
// offer, success without an offer, and an error with a message. manifest() makes a valid document
// for a given version, the tests change a part of it, and read() serialises it and passes it on
// with a fixed running version and platform. Where the exact text matters, as for malformed JSON
// or the size limit, read_manifest is called directly. The signature in the document is a minisig
// wrapped once more in Base64; it is parsed here but not verified, as no key or download is
// involved.
std::string encoded(std::string_view text) {
  return base64::encode(std::vector<unsigned char>(text.begin(), text.end()));
}

// Only the version varies; the address stays the same whatever version is passed. The signature
// "x" of the other platform is unusable on purpose: the document is still accepted, so entries for
// other platforms are not checked.
json manifest(std::string version) {
  return json{
      {"version", std::move(version)},
      {"notes", "修复同步"},
      {"pub_date", "2025-06-01T10:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", "https://example.test/quorvel-0.2.38"}, {"signature", encoded(kMinisig)}}},
        {"darwin-aarch64", {{"url", "https://example.test/mac"}, {"signature", "x"}}}}},
  };
}

// Two levels of result: the outer one fails for a refused document, while an empty optional inside
// a success means there is nothing to offer.
Result<std::optional<Offer>> read(const json& document) {
  return read_manifest(document.dump(), "0.2.37", "linux-x86_64");
}

TEST(ManifestTest, OffersANewerVersionForThisPlatform) {
  json document = manifest("0.2.38");
  document["channel"] = "stable";  // unknown members are ignored
  document["platforms"]["linux-x86_64"]["size"] = 12;
  auto offer = read(document);
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  ASSERT_TRUE(offer->has_value());
  const Offer& o = **offer;
  EXPECT_EQ(o.version, "0.2.38");
  EXPECT_EQ(o.notes, "修复同步");
  EXPECT_EQ(o.url, "https://example.test/quorvel-0.2.38");
  // The form and the trusted comment can only come from the unwrapped minisig, so these two checks
  // show that the signature was decoded and parsed, not just copied.
  EXPECT_EQ(o.signature.form, SignedForm::prehashed);
  EXPECT_EQ(o.signature.trusted_comment, "timestamp:1797400538\tfile:f\thashed");
}

TEST(ManifestTest, OffersNothingOlderEqualOrForOtherPlatforms) {
  json without_ours = manifest("0.2.38");
  without_ours["platforms"].erase("linux-x86_64");
  json no_platforms = manifest("0.2.38");
  no_platforms.erase("platforms");
  json null_entry = manifest("0.2.38");
  null_entry["platforms"]["linux-x86_64"] = nullptr;
  // An old version is not offered even when the rest of it is unusable.
  json old_and_broken = manifest("0.2.36");
  // In a newer manifest an http address is an error, as RefusesBrokenDocuments shows, so the
  // version has to be compared before the entry is checked.
  old_and_broken["platforms"]["linux-x86_64"]["url"] = "http://example.test/x";
  // Versions compare part by part as numbers: 0.1.99 is older than 0.2.37 because 1 < 2 decides
  // before 99 is looked at. Build metadata does not count, so 0.2.37+rebuild is equal, and a
  // pre-release comes before its release, so 0.2.37-rc.1 is older.
  const struct {
    const char* name;
    json document;
  } cases[] = {
      {"older", manifest("0.2.36")},
      {"much older", manifest("0.1.99")},
      {"equal", manifest("0.2.37")},
      {"equal with build metadata", manifest("0.2.37+rebuild")},
      {"a pre-release of this version", manifest("0.2.37-rc.1")},
      {"no entry for this platform", without_ours},
      {"no platforms at all", no_platforms},
      {"a null entry", null_entry},
      {"older with an http address", old_and_broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = read(c.document);
    // Having nothing to offer is a normal answer, not an error.
    ASSERT_TRUE(offer.ok()) << offer.error().message;
    EXPECT_FALSE(offer->has_value());
  }
  // Here 38 > 37 decides before the pre-release part matters.
  auto pre_release = read(manifest("0.2.38-rc.1"));
  ASSERT_TRUE(pre_release.ok()) << pre_release.error().message;
  EXPECT_TRUE(pre_release->has_value()) << "a pre-release of a newer version is newer";
}

TEST(ManifestTest, NotesMayBeMissing) {
  json document = manifest("0.3.0");
  document.erase("notes");
  auto offer = read(document);
  ASSERT_TRUE(offer.ok() && offer->has_value());
  // A missing member reads as empty text, whereas notes of the wrong type are refused below.
  EXPECT_EQ((*offer)->notes, "");
}

TEST(ManifestTest, RefusesBrokenDocuments) {
  // with_entry changes one member of this platform's entry and `with` one at the top level. Both
  // start from a new valid document, so the changed member is the only thing that can be refused.
  auto with_entry = [](const char* key, json value) {
    json document = manifest("0.2.38");
    document["platforms"]["linux-x86_64"][key] = std::move(value);
    return document.dump();
  };
  auto with = [](const char* key, json value) {
    json document = manifest("0.2.38");
    document[key] = std::move(value);
    return document.dump();
  };
  json no_url = manifest("0.2.38");
  no_url["platforms"]["linux-x86_64"].erase("url");
  json no_signature = manifest("0.2.38");
  no_signature["platforms"]["linux-x86_64"].erase("signature");
  json no_version = manifest("0.2.38");
  no_version.erase("version");
  std::string oversize = manifest("0.2.38").dump();
  // Inserted just before the closing brace, so the text stays valid JSON and only its size is
  // wrong. The padding alone is as long as the limit, which puts the total above it.
  oversize.insert(oversize.size() - 1, ",\"pad\":\"" + std::string(MAX_MANIFEST_BYTES, 'x') + "\"");

  const struct {
    const char* name;
    std::string body;
    // A part of the message that tells this refusal from the others, so a case cannot pass by
    // failing for another reason.
    const char* refusal;
  } cases[] = {
      {"malformed JSON", "{\"version\": \"0.2.38\",", "不是有效的 JSON"},
      {"empty", "", "不是有效的 JSON"},
      {"an array", "[1, 2]", "顶层不是对象"},
      {"oversize", oversize, "超过 65536 字节"},
      {"no version", no_version.dump(), "缺少版本号"},
      {"a numeric version", with("version", 38), "缺少版本号"},
      {"a version that is none", with("version", "v0.2.38"), "版本号无法识别:v0.2.38"},
      {"notes that are no text", with("notes", json::array()), "notes 不是文本"},
      {"platforms that are no object", with("platforms", "linux-x86_64"), "platforms 不是对象"},
      {"no url", no_url.dump(), "缺少下载地址"},
      {"an http url", with_entry("url", "http://example.test/quorvel"), "下载地址必须是 https:http://"},
      {"an ftp url", with_entry("url", "ftp://example.test/quorvel"), "必须是 https"},
      {"https without a host", with_entry("url", "https:///quorvel"), "必须是 https"},
      {"no signature", no_signature.dump(), "缺少签名"},
      {"a signature that is not Base64", with_entry("signature", "not base64"), "签名不是有效的 Base64"},
      {"a signature that is no minisig", with_entry("signature", encoded("hello\n")), "更新签名格式无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = read_manifest(c.body, "0.2.37", "linux-x86_64");
    ASSERT_FALSE(offer.ok());
    EXPECT_NE(offer.error().message.find(c.refusal), std::string::npos) << offer.error().message;
  }

  // A null entry counts as no entry and gives no offer; any text in its place is an error.
  json entry_not_object = manifest("0.2.38");
  entry_not_object["platforms"]["linux-x86_64"] = "https://example.test/x";
  auto offer = read(entry_not_object);
  ASSERT_FALSE(offer.ok());
  EXPECT_NE(offer.error().message.find("平台条目不是对象"), std::string::npos) << offer.error().message;
}

// Exactly the limit is accepted; the oversize case above covers what lies beyond it.
TEST(ManifestTest, TheSizeLimitIsInclusive) {
  std::string body = manifest("0.2.38").dump();
  // The subtraction needs a document shorter than the limit, since an unsigned size would wrap
  // round.
  body.append(MAX_MANIFEST_BYTES - body.size(), ' ');  // trailing blanks are valid JSON
  ASSERT_EQ(body.size(), MAX_MANIFEST_BYTES);
  auto offer = read_manifest(body, "0.2.37", "linux-x86_64");
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  EXPECT_TRUE(offer->has_value());
}

}  // namespace
}  // namespace quorvel::app_lib::update
