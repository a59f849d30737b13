/*
 * Identifies the database behind an opened stream with one short exchange per engine, answering a
 * detail text or nullopt. sniff picks the exchange by engine. Each exchange fails on any I/O
 * error, cancellation included, and on an answer it does not recognise. Every read is bounded, and
 * every detail returned is valid UTF-8.
 */
#include "discovery/sniff.h"

#include <bson/bson.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "text/unicode_text.h"

namespace quorvane::discovery {
namespace {

// Reads four bytes little-endian: 01 02 00 00 gives 513.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// substr clamps to the text, so a text shorter than the prefix never matches.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

std::string http_host(const std::string& host) {
  // An IPv6 literal carries colons, which the Host header would read as a port.
  if (host.find(':') != std::string::npos && !starts_with(host, "[")) return "[" + host + "]";
  return host;
}

}  // namespace

std::optional<std::string> sniff_postgres(ProbeIo& io) {
  static constexpr std::array<uint8_t, 8> kSslRequest{0x00, 0x00, 0x00, 0x08,
                                                      0x04, 0xD2, 0x16, 0x2F};
  // The server answers the fixed request with a single byte; any byte but 'S' or 'N' is not
  // recognised.
  if (!io.write_all(kSslRequest)) return std::nullopt;
  std::array<uint8_t, 1> answer{};
  if (!io.read_exact(answer)) return std::nullopt;
  if (answer[0] == 'S') return "PostgreSQL (SSL supported)";
  if (answer[0] == 'N') return "PostgreSQL (SSL not offered)";
  return std::nullopt;
}

std::optional<std::string> sniff_mysql(ProbeIo& io) {
  std::array<uint8_t, 4> header{};
  // The server speaks first: a three-byte little-endian length and one more header byte, then the
  // payload, of which at most 256 bytes are read; header 4A 00 00 00 reads 74 bytes.
  if (!io.read_exact(header)) return std::nullopt;
  const size_t length = size_t(header[0]) | size_t(header[1]) << 8 | size_t(header[2]) << 16;
  std::vector<uint8_t> payload(std::min<size_t>(length, 256));
  if (!io.read_exact(payload)) return std::nullopt;
  if (payload.empty() || payload[0] != 0x0A) return std::nullopt;
  std::string version;
  // The version is the text after the first byte, up to a NUL or the end of what was read.
  for (size_t i = 1; i < payload.size() && payload[i] != 0; ++i) {
    text::append_utf8(version, static_cast<char32_t>(payload[i]));  // each byte as U+0000..U+00FF
  }
  if (version.empty()) return "MySQL/MariaDB";
  return "MySQL/MariaDB " + version;
}

std::optional<std::string> sniff_redis(ProbeIo& io) {
  static constexpr std::string_view kPing = "PING\r\n";
  if (!io.write_all({reinterpret_cast<const uint8_t*>(kPing.data()), kPing.size()})) {
    return std::nullopt;
  }
  std::array<uint8_t, 128> buf{};
  // A single read: a reply split across reads is judged by its first piece, and an empty read
  // matches nothing.
  auto n = io.read_some(buf);
  if (!n) return std::nullopt;
  const std::string reply = text::to_valid_utf8(as_text(std::span(buf).first(*n)));
  if (starts_with(reply, "+PONG")) return "Redis/Valkey";
  if (starts_with(reply, "-NOAUTH")) return "Redis/Valkey (auth required)";
  return std::nullopt;
}

std::optional<std::string> sniff_mongodb(ProbeIo& io) {
  constexpr uint32_t kOpMsg = 2013;
  std::vector<uint8_t> message;
  {
    bson_t hello = BSON_INITIALIZER;
    BSON_APPEND_INT32(&hello, "hello", 1);
    BSON_APPEND_UTF8(&hello, "$db", "admin");
    const uint8_t* doc = bson_get_data(&hello);
    const uint32_t doc_len = hello.len;
    // The length counts the whole message: the 16-byte header, flagBits, the section kind byte and
    // the document, so a 30-byte document gives 51.
    put_le32(message, 16 + 4 + 1 + doc_len);
    put_le32(message, 1);       // requestID
    put_le32(message, 0);       // responseTo
    put_le32(message, kOpMsg);  // opCode
    put_le32(message, 0);       // flagBits
    message.push_back(0);       // section kind: body
    message.insert(message.end(), doc, doc + doc_len);
    bson_destroy(&hello);
  }
  if (!io.write_all(message)) return std::nullopt;

  std::array<uint8_t, 16> header{};
  if (!io.read_exact(header)) return std::nullopt;
  if (le32(header.data() + 12) != kOpMsg) return std::nullopt;
  const uint32_t total = le32(header.data());
  // The header's total includes the header itself; a total below 16 yields an empty body, which
  // the size check below rejects.
  const size_t body_len = std::min<size_t>(total < 16 ? 0 : total - 16, 4096);
  std::vector<uint8_t> body(body_len);
  if (!io.read_exact(body)) return std::nullopt;

  // flagBits and the section kind precede the document.
  constexpr size_t kDocAt = 5;
  // Ten bytes are the least: the five-byte prefix and the smallest five-byte document.
  if (body.size() < kDocAt + 5) return std::nullopt;
  const uint8_t* doc = body.data() + kDocAt;
  const size_t available = body.size() - kDocAt;
  // The document's own length decides how much is read, and it never reaches past the bytes
  // received: a length cut off by the 4096-byte limit fails here.
  const uint32_t doc_len = le32(doc);
  if (doc_len < 5 || doc_len > available) return std::nullopt;
  bson_t reply;
  if (!bson_init_static(&reply, doc, doc_len)) return std::nullopt;
  size_t bad_offset = 0;
  if (!bson_validate(&reply, BSON_VALIDATE_NONE, &bad_offset)) return std::nullopt;
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, "version") && BSON_ITER_HOLDS_UTF8(&it)) {
    uint32_t len = 0;
    const char* v = bson_iter_utf8(&it, &len);
    std::string_view version(v, len);
    // The third argument allows embedded NUL characters; other invalid bytes are replaced through
    // to_valid_utf8.
    if (bson_utf8_validate(v, len, true)) return "MongoDB " + std::string(version);
    return "MongoDB " + text::to_valid_utf8(version);
  }
  return "MongoDB";
}

std::optional<std::string> sniff_clickhouse_http(ProbeIo& io, const std::string& host) {
  const std::string request =
      "GET / HTTP/1.1\r\nHost: " + http_host(host) + "\r\nConnection: close\r\n\r\n";
  if (!io.write_all({reinterpret_cast<const uint8_t*>(request.data()), request.size()})) {
    return std::nullopt;
  }
  std::string collected;
  std::array<uint8_t, 512> chunk{};
  for (;;) {
    auto n = io.read_some(chunk);
    if (!n) return std::nullopt;
    // Reads until the server closes, which Connection: close asks for, or until more than 4096
    // bytes are collected, which the last chunk can take up to 4608. A failed or cancelled read
    // discards the whole answer.
    if (*n == 0 || collected.size() > 4096) break;
    collected.append(as_text(std::span(chunk).first(*n)));
  }
  const std::string response = text::to_valid_utf8(collected);
  if (response.find("X-ClickHouse-Server-Display-Name") != std::string::npos) {
    return "ClickHouse (HTTP interface)";
  }
  if (text::trim(response).ends_with("Ok.")) return "ClickHouse (HTTP interface)";
  return std::nullopt;
}

std::optional<std::string> sniff(ProbeIo& io, EngineKind engine, const std::string& host) {
  switch (engine) {
    case EngineKind::Postgres:
      return sniff_postgres(io);
    case EngineKind::MySql:
      return sniff_mysql(io);
    case EngineKind::Redis:
      return sniff_redis(io);
    case EngineKind::MongoDb:
      return sniff_mongodb(io);
    case EngineKind::ClickHouse:
      return sniff_clickhouse_http(io, host);
    case EngineKind::Sqlite:
      // Sqlite has no exchange here and gives nothing.
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quorvane::discovery
