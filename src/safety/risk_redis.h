#pragma once
// Redis command text as the connector sends it, and the server's own word on what each
// command does. The Redis connector and the risk check read a text through the same
// read_redis_commands(), so the words judged are the words sent; a command is judged by the
// flags the server gives it in its COMMAND reply (the connector reads them at connect), or,
// where no server can be asked, by the same flags as Redis 7.0 gives them.
//
// Pure; any thread. A table is immutable once built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "safety/risk.h"

namespace quorvane::safety {

// One command of a text: its piece (trimmed, as written) and its words.
struct RedisCommandLine {
  std::string text;
  // Where `text` lies in the whole text: the byte range [begin, end).
  size_t begin = 0;
  size_t end = 0;
  std::vector<std::string> words;  // at least one unless `error` is set
  // Why the piece has no words: "unterminated quote in command: {piece}".
  std::optional<std::string> error;
};

// Cuts `text` into commands and each into words, in one pass. Outside quotes a line feed or
// a ";" ends a command, Unicode white space ends a word, and a piece whose first character
// (after blanks) is "#" is a comment up to the next line feed or ";". A single or double
// quote, also in the middle of a word, runs to the next quote of its kind (";", line feeds and
// blanks inside are the word's); inside it a backslash before that quote gives the quote, any
// other backslash stays. A quote left open takes the rest of the text into its command.
std::vector<RedisCommandLine> read_redis_commands(std::string_view text);

// The flags of one command or sub-command (lower-case "container|sub") that the judgement
// reads, as the server's COMMAND reply gives them (a flag or the ACL category of that name).
enum RedisCommandFlag : uint8_t {
  kRedisWrite = 1,
  kRedisAdmin = 2,
  kRedisDangerous = 4,
  kRedisReadonly = 8,
  // Some key spec of the command changes its key (RW, OW, RM, INSERT, UPDATE,
  // DELETE), as PFCOUNT's does, though the command is flagged readonly.
  kRedisKeyWrite = 16,
};

class RedisCommandTable {
 public:
  // `name` in lower case, a sub-command as "container|sub"; `flags` of RedisCommandFlag.
  void add(std::string name, uint8_t flags);
  // A command whose meaning depends on its sub-command (CONFIG, CLIENT, XINFO, ...).
  void add_container(std::string name);
  size_t size() const { return flags_.size(); }

  std::optional<uint8_t> flags(const std::string& name) const;
  bool is_container(const std::string& name) const;

  // Redis 7.0's flags of the commands that read (and of its containers); every other command
  // is unknown to it, which the judgement counts as writing.
  static const RedisCommandTable& builtin();

 private:
  std::unordered_map<std::string, uint8_t> flags_;
  std::unordered_set<std::string> containers_;
};

// The upper-cased command word when `words` (as sent, words[0] the command) may write, by the
// table: a command or sub-command the table does not know; one flagged write or admin, or with
// a key spec that changes its key; one in the dangerous category that is not flagged
// readonly (KEYS and SORT_RO are both). The sub-commands that only read (CONFIG GET, CLIENT
// LIST|GETNAME|INFO|ID, SLOWLOG GET|LEN, SCRIPT EXISTS, FUNCTION LIST|DUMP|STATS, ACL
// LIST|WHOAMI|CAT|GETUSER|USERS, MEMORY USAGE|STATS|DOCTOR, LATENCY HISTORY|LATEST|DOCTOR|GRAPH,
// CLUSTER INFO|NODES|SLOTS|SHARDS|MYID|LINKS, OBJECT ENCODING|FREQ|IDLETIME|REFCOUNT|HELP,
// XINFO STREAM|GROUPS|CONSUMERS, MODULE LIST, ACL LOG without RESET, LATENCY HISTOGRAM, ACL
// DRYRUN, CLUSTER COUNT-FAILURE-REPORTS, COMMAND alone), INFO,
// LASTSAVE and ROLE read though the server puts them among its admin or dangerous commands,
// unless flagged write. SORT without a STORE word is judged as SORT_RO, BITFIELD without a SET
// or INCRBY operation as BITFIELD_RO.
// Scripts (EVAL, EVALSHA, FCALL: a script runs whatever commands it holds; their _RO forms
// cannot write), PUBLISH and SPUBLISH (a message reaches every subscriber) and the sub-commands
// that change the server's script cache or stop another client's script (SCRIPT LOAD, FLUSH,
// KILL and FUNCTION KILL) count as writing whatever their flags. nullopt when the command only
// reads.
std::optional<std::string> redis_command_writes(const std::vector<std::string>& words,
                                                const RedisCommandTable& table);

// The Redis rule with the flags of `table`: one statement per command of
// read_redis_commands(); a piece with an open quote is mutating (kUnterminatedQuote).
RiskAssessment assess_redis(std::string_view text, const RedisCommandTable& table);

}  // namespace quorvane::safety
