// check_structure: a bracket, string and comment balance check of source files.

#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "morvaine/platform/text.hpp"
#include "morvaine/tool_host/structure.hpp"

namespace morvaine::tool_host {
namespace {

namespace text = morvaine::platform;

// The last component of a path, with `.` components dropped as a path reader drops
// them ("a/." names "a"); nothing for "..", "." or an empty path.
std::string_view file_name(std::string_view path) {
  const bool relative = path.empty() || path.front() != '/';
  std::string_view last;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    const bool keep = part != "." || (relative && first);
    first = false;
    if (keep) last = part;
  }
  if (last == "." || last == "..") return {};
  return last;
}

bool is_ident(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

struct Open {
  std::uint64_t line;
  char32_t bracket;
  bool interpolation;
};

std::string to_utf8(char32_t c) {
  std::string out;
  text::append_utf8(out, c);
  return out;
}

// One forward pass over the characters; the first problem found ends it.
//
// In script files a quote or a `/` that finds no closing partner on its line is ordinary
// after all, and scanning resumes right behind it: a second quote on that line would
// scan the same stretch again, which makes a long line of unclosed quotes or slashes
// quadratic. A scan's outcome depends only on where it stands and in which state (in a
// character class or not), so every point a scan passes is marked, and a later scan
// that reaches a marked point fails at once. Marks left by a scan that succeeded are
// never read: scanning resumes behind its end and only moves forward. Each point is
// passed at most once per state.
class Scanner {
 public:
  Scanner(SyntaxFamily family, std::u32string chars) : family_(family), cs_(std::move(chars)) {}

  std::optional<std::string> run() {
    const std::size_t n = cs_.size();
    while (i_ < n) {
      const char32_t c = cs_[i_];
      if (in_template_) {
        template_step(c);
        continue;
      }
      if (c == U'\n') {
        ++line_;
        ++i_;
        continue;
      }
      if (family_ == SyntaxFamily::PyFamily) {
        if ((c == U'"' || c == U'\'') && i_ + 2 < n && cs_[i_ + 1] == c && cs_[i_ + 2] == c) {
          if (auto problem = triple_quoted(c)) return problem;
          continue;
        }
        if (c == U'#') {
          skip_to_line_end();
          continue;
        }
      } else if (c == U'/') {
        if (i_ + 1 < n && cs_[i_ + 1] == U'*') {
          if (auto problem = block_comment()) return problem;
          continue;
        }
        if (i_ + 1 < n && cs_[i_ + 1] == U'/') {
          skip_to_line_end();
          continue;
        }
        if (family_ == SyntaxFamily::ScriptFamily && regex_starts_here() && regex_literal()) continue;
        ++i_;
        continue;
      }
      if (family_ == SyntaxFamily::ScriptFamily && c == U'`') {
        in_template_ = true;
        ++i_;
        continue;
      }
      if (family_ == SyntaxFamily::RsFamily) {
        if ((c == U'b' || c == U'r') && !(i_ > 0 && is_ident(cs_[i_ - 1]))) {
          std::optional<std::string> problem;
          if (raw_string(problem)) {
            if (problem) return problem;
            continue;
          }
        }
        if (c == U'\'') {
          if (auto problem = rust_quote()) return problem;
          continue;
        }
      }
      if (c == U'"' || (c == U'\'' && family_ != SyntaxFamily::RsFamily)) {
        if (auto problem = string_literal(c)) return problem;
        continue;
      }
      if (c == U'(' || c == U'[' || c == U'{') {
        stack_.push_back({line_, c, false});
        ++i_;
        continue;
      }
      if (c == U')' || c == U']' || c == U'}') {
        if (stack_.empty()) {
          return fmt::format("line {}: unexpected `{}` — nothing is open here", line_, to_utf8(c));
        }
        const Open top = stack_.back();
        stack_.pop_back();
        const char32_t partner = c == U')' ? U'(' : c == U']' ? U'[' : U'{';
        if (top.bracket != partner) {
          return fmt::format("line {}: `{}` closes a `{}` that was opened on line {}", line_, to_utf8(c),
                             to_utf8(top.bracket), top.line);
        }
        in_template_ = top.interpolation;  // the `}` of a `${` returns into the template
        ++i_;
        continue;
      }
      ++i_;
    }
    if (in_template_) return std::nullopt;
    if (!stack_.empty()) {
      const Open& top = stack_.back();
      return fmt::format("`{}` opened on line {} is never closed", to_utf8(top.bracket), top.line);
    }
    return std::nullopt;
  }

 private:
  void template_step(char32_t c) {
    const std::size_t n = cs_.size();
    if (c == U'\n') {
      ++line_;
      ++i_;
    } else if (c == U'\\') {
      if (i_ + 1 < n && cs_[i_ + 1] == U'\n') ++line_;
      i_ += 2;
    } else if (c == U'`') {
      in_template_ = false;
      ++i_;
    } else if (c == U'$' && i_ + 1 < n && cs_[i_ + 1] == U'{') {
      stack_.push_back({line_, U'{', true});
      in_template_ = false;
      i_ += 2;
    } else {
      ++i_;
    }
  }

  void skip_to_line_end() {
    while (i_ < cs_.size() && cs_[i_] != U'\n') ++i_;
  }

  std::optional<std::string> triple_quoted(char32_t q) {
    const std::size_t n = cs_.size();
    const std::uint64_t opened = line_;
    for (std::size_t j = i_ + 3; j < n; ++j) {
      if (cs_[j] == q && j + 2 < n && cs_[j + 1] == q && cs_[j + 2] == q) {
        i_ = j + 3;
        return std::nullopt;
      }
      if (cs_[j] == U'\n') ++line_;
    }
    return fmt::format("unterminated triple-quoted string opened on line {}", opened);
  }

  std::optional<std::string> block_comment() {
    const std::size_t n = cs_.size();
    const std::uint64_t opened = line_;
    std::size_t depth = 1;
    std::size_t j = i_ + 2;
    while (j < n) {
      if (cs_[j] == U'*' && j + 1 < n && cs_[j + 1] == U'/') {
        j += 2;
        if (--depth == 0) {
          i_ = j;
          return std::nullopt;
        }
        continue;
      }
      if (family_ == SyntaxFamily::RsFamily && cs_[j] == U'/' && j + 1 < n && cs_[j + 1] == U'*') {
        ++depth;
        j += 2;
        continue;
      }
      if (cs_[j] == U'\n') ++line_;
      ++j;
    }
    return fmt::format("unterminated block comment opened on line {}", opened);
  }

  // Whether the `/` at the current position starts a regular-expression literal rather
  // than a division, judged by what comes before it.
  bool regex_starts_here() const {
    std::size_t k = i_;
    while (k > 0 && text::is_whitespace(cs_[k - 1])) --k;
    if (k == 0) return true;
    const char32_t p = cs_[k - 1];
    if (p == U'<') return false;  // the `/` of a closing markup tag
    const bool ends_operand = text::is_alphanumeric(p) || p == U'_' || p == U'$' || p == U')' ||
                              p == U']' || p == U'}' || p == U'"' || p == U'\'' || p == U'`';
    if (!ends_operand) return true;
    std::size_t b = k;
    while (b > 0 && (is_ident(cs_[b - 1]) || cs_[b - 1] == U'$')) --b;
    static constexpr std::array<std::u32string_view, 13> kKeywords = {
        U"in",   U"of",    U"do",    U"new",    U"case",   U"else",      U"void",
        U"yield", U"await", U"return", U"typeof", U"delete", U"instanceof"};
    const std::u32string_view run(cs_.data() + b, k - b);
    for (auto keyword : kKeywords) {
      if (run == keyword) return true;
    }
    return false;
  }

  // Scans a literal from the `/`; false (and nothing consumed) when no closing `/`
  // comes before the end of the line.
  bool regex_literal() {
    const std::size_t n = cs_.size();
    std::size_t j = i_ + 1;
    std::uint64_t lines = 0;
    bool in_class = false;
    while (j < n) {
      const std::uint8_t state = in_class ? kInRegexClass : kInRegex;
      if (!mark(j, state)) return false;
      const char32_t d = cs_[j];
      if (d == U'\n') break;
      if (d == U'\\') {
        if (j + 1 < n && cs_[j + 1] == U'\n') ++lines;
        j += 2;
        continue;
      }
      if (in_class) {
        if (d == U']') in_class = false;
      } else if (d == U'[') {
        in_class = true;
      } else if (d == U'/') {
        ++j;
        while (j < n && text::is_alphabetic(cs_[j])) ++j;  // the flags
        line_ += lines;
        i_ = j;
        return true;
      }
      ++j;
    }
    return false;
  }

  // A raw string (`r"…"`, `br#"…"#`); false when the text does not continue like one.
  bool raw_string(std::optional<std::string>& problem) {
    const std::size_t n = cs_.size();
    std::size_t j = i_;
    if (cs_[j] == U'b') ++j;
    if (j >= n || cs_[j] != U'r') return false;
    ++j;
    std::size_t hashes = 0;
    while (j < n && cs_[j] == U'#') {
      ++hashes;
      ++j;
    }
    if (j >= n || cs_[j] != U'"') return false;
    const std::uint64_t opened = line_;
    for (std::size_t k = j + 1; k < n; ++k) {
      if (cs_[k] == U'"') {
        std::size_t h = 0;
        while (h < hashes && k + 1 + h < n && cs_[k + 1 + h] == U'#') ++h;
        if (h == hashes) {
          i_ = k + 1 + hashes;
          return true;
        }
      }
      if (cs_[k] == U'\n') ++line_;
    }
    problem = fmt::format("unterminated raw string opened on line {}", opened);
    return true;
  }

  // A `'` in Rust: a character literal, or the quote of a lifetime or label.
  std::optional<std::string> rust_quote() {
    const std::size_t n = cs_.size();
    if (i_ + 1 == n) return fmt::format("unterminated character literal on line {}", line_);
    const char32_t next = cs_[i_ + 1];
    if ((text::is_alphabetic(next) || next == U'_') && !(i_ + 2 < n && cs_[i_ + 2] == U'\'')) {
      ++i_;
      return std::nullopt;
    }
    const std::uint64_t opened = line_;
    std::size_t k = i_ + 1;
    while (k < n) {
      if (cs_[k] == U'\\') {
        if (k + 1 < n && cs_[k + 1] == U'\n') ++line_;
        k += 2;
        continue;
      }
      if (cs_[k] == U'\'') {
        i_ = k + 1;
        return std::nullopt;
      }
      if (cs_[k] == U'\n') ++line_;
      ++k;
    }
    return fmt::format("unterminated character literal on line {}", opened);
  }

  std::optional<std::string> string_literal(char32_t q) {
    const std::size_t n = cs_.size();
    const std::uint64_t opened = line_;
    const bool script = family_ == SyntaxFamily::ScriptFamily;
    const std::uint8_t state = q == U'"' ? kInDoubleQuotes : kInSingleQuotes;
    std::uint64_t lines = 0;
    std::size_t k = i_ + 1;
    while (k < n) {
      if (script && !mark(k, state)) break;
      const char32_t d = cs_[k];
      if (d == U'\\') {
        if (k + 1 < n && cs_[k + 1] == U'\n') ++lines;
        k += 2;
        continue;
      }
      if (d == q) {
        line_ += lines;
        i_ = k + 1;
        return std::nullopt;
      }
      if (d == U'\n') {
        if (family_ == SyntaxFamily::RsFamily) {
          ++lines;
          ++k;
          continue;
        }
        if (script) break;
        return fmt::format("unterminated string opened on line {}", opened);
      }
      ++k;
    }
    if (script) {
      ++i_;  // not a string after all: the quote is ordinary
      return std::nullopt;
    }
    return fmt::format("unterminated string opened on line {}", opened);
  }

  // The states a scan (of a string or a regular-expression literal) can pass a point in.
  static constexpr std::uint8_t kInRegex = 1;
  static constexpr std::uint8_t kInRegexClass = 2;
  static constexpr std::uint8_t kInDoubleQuotes = 4;
  static constexpr std::uint8_t kInSingleQuotes = 8;

  // Marks `at` as passed in `state`; false when a scan passed it in that state before.
  bool mark(std::size_t at, std::uint8_t state) {
    if (passed_.empty()) passed_.assign(cs_.size(), 0);
    if (passed_[at] & state) return false;
    passed_[at] |= state;
    return true;
  }

  SyntaxFamily family_;
  std::u32string cs_;
  std::size_t i_ = 0;
  std::uint64_t line_ = 1;
  bool in_template_ = false;
  std::vector<Open> stack_;
  // Points passed by scans, by state bit; sized on the first scan.
  std::vector<std::uint8_t> passed_;
};

}  // namespace

std::optional<SyntaxFamily> syntax_family(std::string_view path) {
  const std::string_view name = file_name(path);
  const std::size_t dot = name.rfind('.');
  if (name.empty() || dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string ext = text::to_lower_ascii(name.substr(dot + 1));
  static constexpr std::array<std::string_view, 13> kC = {"c",    "h",  "cc", "cpp",   "hpp",  "cs",  "go",
                                                          "java", "kt", "swift", "css", "scss", "json"};
  static constexpr std::array<std::string_view, 6> kScript = {"js", "jsx", "mjs", "cjs", "ts", "tsx"};
  for (auto e : kC) {
    if (ext == e) return SyntaxFamily::CFamily;
  }
  for (auto e : kScript) {
    if (ext == e) return SyntaxFamily::ScriptFamily;
  }
  if (ext == "rs") return SyntaxFamily::RsFamily;
  if (ext == "py" || ext == "pyi") return SyntaxFamily::PyFamily;
  return std::nullopt;
}

std::optional<std::string> check_structure(std::string_view path, std::string_view text) {
  const auto family = syntax_family(path);
  if (!family) return std::nullopt;
  std::u32string chars;
  chars.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(text::decode_utf8(text, pos));
  return Scanner(*family, std::move(chars)).run();
}

std::optional<std::string> structure_warning(std::string_view path, std::string_view old_text,
                                             std::string_view new_text) {
  auto problem = check_structure(path, new_text);
  if (!problem) return std::nullopt;
  if (!old_text.empty() && check_structure(path, old_text)) return std::nullopt;
  return fmt::format(
      " — WARNING: this write appears to have broken the file's structure: {}. Re-read the file and fix it "
      "before moving on.",
      *problem);
}

}  // namespace morvaine::tool_host
