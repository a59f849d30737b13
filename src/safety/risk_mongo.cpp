// The MongoDB rule of the risk check: shell calls cut at ";" with JavaScript quoting.
#include <re2/set.h>

#include <algorithm>

#include "safety/risk_internal.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace {

// ---- MongoDB: JavaScript quoting over the statements cut at ";". ----

// Calls piece(raw, blanked) for each ";"-separated piece of shell text: strings ('…', "…",
// `…`) with backslash escapes and comments ("//", "/* */") blanked byte for byte.
template <class Piece>
void mongo_pieces(std::string_view text, Piece&& piece) {
  std::string blanked;
  size_t start = 0;
  const size_t n = text.size();
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) blanked += text[k] == '\n' ? '\n' : ' ';
  };
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      const size_t nl = text.find('\n', i);
      const size_t e = nl == std::string_view::npos ? n : nl;
      blank(i, e);
      i = e;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      const size_t e = close == std::string_view::npos ? n : close + 2;
      blank(i, e);
      i = e;
    } else if (c == '\'' || c == '"' || c == '`') {
      size_t e = i + 1;
      while (e < n && text[e] != c) e += text[e] == '\\' ? 2 : 1;
      e = std::min(n, e + 1);
      blank(i, e);
      i = e;
    } else if (c == ';') {
      piece(text.substr(start, i - start), std::string_view(blanked));
      blanked.clear();
      start = ++i;
    } else {
      blanked += c;
      ++i;
    }
  }
  piece(text.substr(start), std::string_view(blanked));
}

// The MongoDB method names as one set of whole-word patterns, built once.
struct MongoPatterns {
  RE2::Set set{RE2::DefaultOptions, RE2::UNANCHORED};
  std::vector<std::shared_ptr<const RE2>> one_by_one;
  bool ok = false;
  MongoPatterns() {
    bool added = true;
    for (auto m : MUTATING_MONGO_METHODS) {
      one_by_one.push_back(keyword_regex(m));
      added = added && set.Add("(?i)\\b" + RE2::QuoteMeta(m) + "\\b", nullptr) >= 0;
    }
    ok = added && set.Compile();
  }
};

const MongoPatterns& mongo_patterns() {
  static const MongoPatterns p;
  return p;
}

}  // namespace

RiskAssessment assess_mongo_shell(std::string_view text) {
  const auto& p = mongo_patterns();
  // An aggregate with a $out or $merge stage writes. The stage name sits inside a quoted key,
  // which the blanking hides, so it is looked for in the piece's raw text; a mention in a
  // comment counts too (when unsure, writing).
  static const RE2 out_stage(R"(\$out\b)"), merge_stage(R"(\$merge\b)");
  static const auto aggregate = keyword_regex("aggregate");
  RiskAssessment a;
  mongo_pieces(text, [&](std::string_view raw, std::string_view blanked) {
    if (text::trim(blanked).empty()) return;
    std::vector<int> hits;
    RE2::Set::ErrorInfo info{};
    const bool matched = p.ok && p.set.Match(blanked, &hits, &info);
    if (!p.ok || (!matched && info.kind != RE2::Set::kNoError)) {
      // The set's automaton ran out of memory on this input: test the patterns one by one.
      hits.clear();
      for (size_t i = 0; i < p.one_by_one.size(); ++i)
        if (RE2::PartialMatch(blanked, *p.one_by_one[i])) hits.push_back(static_cast<int>(i));
    }
    std::sort(hits.begin(), hits.end());
    StatementRisk s;
    for (int h : hits)
      s.matched_keywords.emplace_back(MUTATING_MONGO_METHODS[static_cast<size_t>(h)]);
    if (RE2::PartialMatch(blanked, *aggregate)) {
      const re2::StringPiece piece(raw.data(), raw.size());
      if (RE2::PartialMatch(piece, out_stage)) s.matched_keywords.emplace_back("$out");
      if (RE2::PartialMatch(piece, merge_stage)) s.matched_keywords.emplace_back("$merge");
    }
    s.is_mutating = !s.matched_keywords.empty();
    s.statement = excerpt(raw);
    a.statements.push_back(std::move(s));
  });
  return detail::finish(std::move(a));
}

}  // namespace quorvane::safety
