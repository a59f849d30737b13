#pragma once
// The short exchange that identifies each engine: the first message or two of its own wire
// protocol, chosen so that a server answers without a login. Each answers the detail text of a
// recognised server, or nullopt for an unrecognised answer, an I/O error or an early end of
// the stream. Details are always valid UTF-8.

#include <optional>
#include <string>

#include "core/engine_kind.h"
#include "discovery/probe_io.h"

namespace quorvane::discovery {

// SSL negotiation request; "S" or "N" identify the server.
std::optional<std::string> sniff_postgres(ProbeIo& io);
// The greeting the server sends first; only its first 256 payload bytes are read.
std::optional<std::string> sniff_mysql(ProbeIo& io);
// PING; "+PONG" or "-NOAUTH" identify the server.
std::optional<std::string> sniff_redis(ProbeIo& io);
// A hello command in an OP_MSG; the reply is read up to 16 + 4096 bytes.
std::optional<std::string> sniff_mongodb(ProbeIo& io);
// GET / with `host` in the Host header (an IPv6 literal in brackets); judged at the end of the
// stream on at most 4608 bytes. `host` must hold no control characters or spaces.
std::optional<std::string> sniff_clickhouse_http(ProbeIo& io, const std::string& host);

// Dispatches on the engine; SQLite has no port and answers nullopt without an exchange.
std::optional<std::string> sniff(ProbeIo& io, EngineKind engine, const std::string& host);

}  // namespace quorvane::discovery
