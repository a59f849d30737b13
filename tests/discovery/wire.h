#pragma once
// Server answers of the probed engines, built byte by byte for the fakes.

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::discovery::testing {

inline std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A MySQL packet: 3-byte little-endian length (`announced`, default the payload's), sequence 0.
inline std::string mysql_packet(const std::string& payload, std::optional<size_t> announced = {}) {
  const size_t n = announced.value_or(payload.size());
  std::string s;
  s += static_cast<char>(n & 0xFF);
  s += static_cast<char>((n >> 8) & 0xFF);
  s += static_cast<char>((n >> 16) & 0xFF);
  s += '\0';
  return s + payload;
}

// A protocol-10 greeting with this version text and the usual fields after it.
inline std::string mysql_greeting(const std::string& version) {
  std::string p = "\x0A" + version + std::string(1, '\0');
  p += le32(42);                           // connection id
  p += "abcdefgh" + std::string(1, '\0');  // auth data, part 1
  p += std::string("\xFE\xF7\x21\x02\x00\xFF\x81", 7);
  p += std::string(10, '\0');
  return mysql_packet(p);
}

// A BSON document {ok: 1.0[, version: <version>]} (the version's bytes as given).
inline std::string hello_document(const std::optional<std::string>& version = {}) {
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&doc, "isWritablePrimary", true);
  if (version)
    bson_append_utf8(&doc, "version", -1, version->data(), static_cast<int>(version->size()));
  BSON_APPEND_DOUBLE(&doc, "ok", 1.0);
  std::string s(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
  bson_destroy(&doc);
  return s;
}

// An OP_MSG reply around `document`; `message_length` overrides the header's length field.
inline std::string mongo_reply(const std::string& document, uint32_t op_code = 2013,
                               std::optional<uint32_t> message_length = {}) {
  const std::string body = le32(0) + std::string(1, '\0') + document;
  const uint32_t len = message_length.value_or(static_cast<uint32_t>(16 + body.size()));
  return le32(len) + le32(7) + le32(1) + le32(op_code) + body;
}

}  // namespace quorvane::discovery::testing
