/*
 * Checks AssetCatalog against small hand-built tables and against the embedded table. FakeTable
 * Brotli-compresses each body onto the end of one shared blob and records an AssetEntry for it.
 * The entry's path, mime type and hash come from strings the table keeps, so a catalog it hands
 * out reads from that table. The tests cover how a request path is resolved to an entry, and that
 * serve returns decompressed bytes with a Content-Security-Policy on the HTML shell only. They
 * also cover that nothing answers without a shell or from a damaged stream, and that every
 * embedded script's hash matches its bytes and appears in the policy.
 */
#include "platform/assets/asset_catalog.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <deque>
#include <vector>

namespace quorvane::platform {
namespace {

// Compresses at quality 5 with a 22-bit window. The buffer is the encoder's worst-case bound plus
// slack, and size goes in as the capacity and comes back as the bytes written, so the string is
// trimmed to that length.
std::string brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Builds the policy's hash source for a script: the SHA-256 of its bytes in Base64, where 32 bytes
// give 44 characters so 64 is room enough, wrapped as 'sha256-…' with the single quotes a policy
// needs.
std::string sha256_expression(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// A small table built the way the embedding tool builds it.
class FakeTable {
 public:
  // Each body's stream starts at the blob's current end, so offsets run in the order entries are
  // added. Only script entries get a hash; the others get an empty one.
  void add(std::string path, std::string mime, std::string body, bool script = false) {
    // A deque keeps earlier elements in place when it grows, so the references taken here stay
    // valid for the entries built from them.
    auto& p = keep_.emplace_back(std::move(path));
    auto& m = keep_.emplace_back(std::move(mime));
    auto& h = keep_.emplace_back(script ? sha256_expression(body) : "");
    std::string packed = brotli(body);
    // Offset of this stream in the blob, its compressed length, then the body's raw length (read
    // back as raw_size) and the hash.
    entries_.push_back({p, m, blob_.size(), packed.size(), body.size(), h});
    blob_ += packed;
  }
  // Each call builds a new catalog over the same entries and blob.
  AssetCatalog catalog() const { return AssetCatalog(entries_, blob_); }
  // Mutable access lets a test damage the blob after the entries were added.
  std::string& blob() { return blob_; }

 private:
  std::deque<std::string> keep_;
  std::vector<AssetEntry> entries_;
  std::string blob_;
};

// Every request resolves to some entry while a shell exists. "/docs" is answered by "/docs.html"
// and "/guide" by "/guide/index.html", and anything unmatched, including a query-less unknown
// route or a path climbing with "..", lands on "/index.html".
TEST(AssetCatalog, LookupRules) {
  FakeTable t;
  t.add("/index.html", "text/html", "<html>shell</html>");
  t.add("/assets/index-Ab12.js", "text/javascript", "console.log(1)", true);
  t.add("/docs.html", "text/html", "docs");
  t.add("/guide/index.html", "text/html", "guide");
  t.add("/quorvane-mark.svg", "image/svg+xml", "<svg/>");
  auto catalog = t.catalog();
  struct Case {
    const char* name;
    const char* request;
    const char* answered_by;
  } cases[] = {
      {"root", "/", "/index.html"},
      {"empty", "", "/index.html"},
      {"unknown route falls back to the shell", "/settings", "/index.html"},
      {"hashed asset", "/assets/index-Ab12.js", "/assets/index-Ab12.js"},
      {"query string ignored", "/assets/index-Ab12.js?v=1", "/assets/index-Ab12.js"},
      {"path plus .html", "/docs", "/docs.html"},
      {"path plus /index.html", "/guide", "/guide/index.html"},
      {"missing asset falls back", "/assets/missing-0000.js", "/index.html"},
      {"no traversal out of the table", "/../../etc/passwd", "/index.html"},
  };
  for (const auto& c : cases) {
    const AssetEntry* e = catalog.resolve(c.request);
    // ASSERT ends the loop at the first null, so e is never read through a null pointer.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->path, c.answered_by) << c.name;
  }
}

// The shell's policy lists both script hashes in the order the scripts were added, while the CSS
// answer carries no policy at all.
TEST(AssetCatalog, ServesDecompressedBytesWithPolicyOnlyOnHtml) {
  FakeTable t;
  t.add("/index.html", "text/html", "<html>shell</html>");
  t.add("/assets/a.js", "text/javascript", "let a = 1;", true);
  t.add("/assets/b.js", "text/javascript", "let b = 2;", true);
  t.add("/assets/a.css", "text/css", "body{}");
  auto catalog = t.catalog();

  // "/settings" has no entry, so this is the shell served as the fallback, and it still carries
  // the policy.
  auto html = catalog.serve("/settings");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->body, "<html>shell</html>");
  EXPECT_EQ(html->mime, "text/html");
  ASSERT_TRUE(html->content_security_policy);
  EXPECT_EQ(*html->content_security_policy,
            "default-src 'self'; script-src 'self' " + sha256_expression("let a = 1;") + " " +
                sha256_expression("let b = 2;") +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
                "worker-src 'self' blob:; connect-src 'self'");

  auto css = catalog.serve("/assets/a.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->mime, "text/css");
  EXPECT_FALSE(css->content_security_policy);
}

// Without "/index.html" there is no fallback, so resolve gives null and serve gives an empty
// result.
TEST(AssetCatalog, NothingAnswersWithoutAShellOrWithADamagedStream) {
  FakeTable none;
  none.add("/assets/a.js", "text/javascript", "x", true);
  EXPECT_EQ(none.catalog().resolve("/missing"), nullptr);
  EXPECT_FALSE(none.catalog().serve("/missing"));

  FakeTable damaged;
  // 200 repeated bytes make a short stream. Flipping a middle byte and cutting the last two must
  // make serve fail rather than answer with partial bytes.
  damaged.add("/index.html", "text/html", std::string(200, 'x'));
  damaged.blob()[damaged.blob().size() / 2] ^= 0x5a;
  damaged.blob().resize(damaged.blob().size() - 2);
  EXPECT_FALSE(damaged.catalog().serve("/"));
}

// Walks every entry of the real embedded table. Each entry must decompress to exactly raw_size
// bytes, and only .js entries may carry a hash, which must equal the hash of those bytes and occur
// in the shell's policy.
TEST(EmbeddedAssets, EveryScriptHashMatchesItsBytesAndStandsInThePolicy) {
  auto catalog = AssetCatalog::embedded();
  auto shell = catalog.serve("/");
  ASSERT_TRUE(shell);
  ASSERT_EQ(shell->path, "/index.html");
  ASSERT_TRUE(shell->content_security_policy);
  const std::string& policy = *shell->content_security_policy;

  int scripts = 0;
  for (const auto& e : catalog.entries()) {
    auto bytes = catalog.decompress(e);
    ASSERT_TRUE(bytes) << e.path;
    EXPECT_EQ(bytes->size(), e.raw_size) << e.path;
    if (e.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(e.mime, "text/javascript") << e.path;
      EXPECT_EQ(e.script_hash, sha256_expression(*bytes)) << e.path;
      EXPECT_NE(policy.find(std::string(e.script_hash)), std::string::npos) << e.path;
    } else {
      EXPECT_TRUE(e.script_hash.empty()) << e.path;
    }
  }
  EXPECT_GT(scripts, 0);
  EXPECT_NE(shell->body.find("id=\"root\""), std::string::npos);
  // Cuts the policy down to the script-src directive, up to the next ';', so the 'unsafe' check
  // does not trip over style-src's 'unsafe-inline'.
  auto script_src = policy.substr(policy.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  EXPECT_EQ(script_src.find("unsafe"), std::string::npos);
  // Neither an http(s) source nor a wildcard may appear anywhere in the policy.
  EXPECT_EQ(policy.find("http"), std::string::npos);
  EXPECT_EQ(policy.find('*'), std::string::npos);
}

}  // namespace
}  // namespace quorvane::platform
