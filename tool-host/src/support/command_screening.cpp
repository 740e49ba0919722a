/*
 * Heuristics over a shell command's text. They flag a dev server or watcher that will not exit on
 * its own, a last "&&" step that opens something, and the total number of seconds the command
 * would spend in sleep, and they supply the refusal text for that last case. Dev-server patterns
 * are matched as whole words in the lowercased command, where '_' and alphabetic or numeric code
 * points are word characters. Words are split on Unicode white space. sleep_seconds_in_command
 * adds up the duration after each sleep word, stops at the uint64 maximum, and returns 0 for any
 * command containing a loop keyword.
 */
#include "morvaine/tool_host/command_screening.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {
namespace {

namespace text = morvaine::platform;

// Each pattern may appear anywhere as whole words, so "python -m http.server 8000" matches but
// "runserverx" does not.
constexpr std::array<std::string_view, 27> kDevServerPatterns = {
    "--watch",        "nodemon",          "next dev",      "nuxt dev",
    "astro dev",      "remix dev",        "ng serve",      "webpack serve",
    "webpack-dev-server", "http-server",  "live-server",   "http.server",
    "manage.py runserver", "runserver",   "rails server",  "mix phx.server",
    "hugo server",    "jekyll serve",     "expo start",    "react-scripts start",
    "uvicorn",        "gunicorn",         "hypercorn",     "flask run",
    "vite dev",       "vite serve",       "vite preview",
};
// A runner word counts only when a word from kLongRunningScripts follows it, either directly or
// after "run".
constexpr std::array<std::string_view, 5> kScriptRunners = {"npm", "pnpm", "yarn", "bun", "deno"};
constexpr std::array<std::string_view, 5> kLongRunningScripts = {"dev", "start", "serve", "watch",
                                                                 "preview"};
// Checked only against the first word of the command's last "&&" step.
constexpr std::array<std::string_view, 3> kOpenerWords = {"open", "start", "xdg-open"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& set) {
  for (auto candidate : set) {
    if (word == candidate) return true;
  }
  return false;
}

// Letters and digits of any script count, while '-' and '.' do not, so "--watch" is found in "tsc
// --watch".
bool is_word_char(char32_t c) { return c == U'_' || text::is_alphabetic(c) || text::is_numeric(c); }

//! The words of a text: pieces between runs of Unicode white space, empty ones dropped.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t here = pos;
    char32_t c = text::decode_utf8(s, pos);
    if (text::is_whitespace(c)) {
      if (start != std::string_view::npos) {
        // here is the offset of the white-space character, so the word stops just before it.
        words.push_back(s.substr(start, here - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

//! Whether the occurrence [begin, end) of a pattern stands as a whole word.
bool at_word_boundaries(std::string_view s, std::size_t begin, std::size_t end) {
  if (begin > 0) {
    std::size_t prev = begin - 1;
    // Step back to the first byte of the previous character.
    while (prev > 0 && begin - prev < 4 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
    std::size_t pos = prev;
    if (is_word_char(text::decode_utf8(s, pos))) return false;
  }
  if (end < s.size()) {
    std::size_t pos = end;
    // Decoding at end reads the character that follows the occurrence.
    if (is_word_char(text::decode_utf8(s, pos))) return false;
  }
  return true;
}

bool contains_whole_word(std::string_view s, std::string_view pattern) {
  std::size_t from = 0;
  while (true) {
    std::size_t at = s.find(pattern, from);
    if (at == std::string_view::npos) return false;
    if (at_word_boundaries(s, at, at + pattern.size())) return true;
    // Retry from the next character, so overlapping occurrences are tried too.
    std::size_t next = at;
    text::decode_utf8(s, next);
    from = next;
  }
}

//! Reads a decimal floating-point number in the usual notation (optional sign, digits
//! with an optional fraction, an optional exponent, or inf/infinity/nan in any case).
//! The whole word must be the number.
std::optional<double> parse_decimal(std::string_view s) {
  std::size_t i = 0;
  // A single leading sign is allowed.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (text::iequals_ascii(rest, "inf") || text::iequals_ascii(rest, "infinity") ||
      text::iequals_ascii(rest, "nan")) {
    double v = text::iequals_ascii(rest, "nan") ? std::numeric_limits<double>::quiet_NaN()
                                                : std::numeric_limits<double>::infinity();
    // s[0] is the sign when there is one, so "-inf" is negative and "+inf" or "inf" positive.
    return (s[0] == '-') ? -v : v;
  }
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  std::size_t int_digits = 0;
  while (digit(i)) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (digit(i)) ++i, ++frac_digits;
  }
  // "", "." and "+" alone have no digits and are refused.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent needs digits, so "1e" and "1e+" are refused.
    if (!digit(i)) return std::nullopt;
    while (digit(i)) ++i;
  }
  // Trailing text such as "5x" makes the whole word fail.
  if (i != s.size()) return std::nullopt;
  // The grammar is checked above; strtod only converts (overflow gives infinity,
  // underflow zero, as wanted).
  std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

std::uint64_t duration_word_seconds(std::string_view word) {
  // Strips separators glued to the word: "10)&&" becomes "10".
  while (!word.empty() && (word.back() == ';' || word.back() == '&' || word.back() == ')')) {
    word.remove_suffix(1);
  }
  double factor = 1;
  if (!word.empty()) {
    // One unit letter at most: "2m" gives 120 and "1.5h" gives 5400, while "5ms" leaves "5m",
    // which fails to parse and gives 0.
    switch (word.back()) {
      case 'h': factor = 3600; word.remove_suffix(1); break;
      case 'm': factor = 60; word.remove_suffix(1); break;
      case 's': factor = 1; word.remove_suffix(1); break;
      default: break;
    }
  }
  auto value = parse_decimal(word);
  if (!value) return 0;
  double product = *value * factor;
  // Zero, negative values, NaN and -inf all count as no sleep.
  if (std::isnan(product) || product <= 0) return 0;
  // The limit is 2^64; anything at or above it, including "inf", saturates.
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Fractions are truncated, so "0.5" gives 0 seconds.
  return static_cast<std::uint64_t>(product);
}

bool is_sleep_word(std::string_view word) {
  // Also catches sleep glued after a separator, as in "make;sleep" or "a&&sleep"; the duration is
  // the next word.
  return word == "sleep" || word.ends_with(";sleep") || word.ends_with("&&sleep") ||
         word.ends_with("|sleep");
}

}  // namespace

bool looks_like_dev_server(std::string_view command) {
  // The pattern tables are all lowercase, so the command is lowered before matching.
  std::string lower = text::to_lower(command);
  for (auto pattern : kDevServerPatterns) {
    if (contains_whole_word(lower, pattern)) return true;
  }
  auto words = split_words(lower);
  if (words.size() < 2) return false;
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (!is_one_of(words[k], kScriptRunners)) continue;
    std::size_t j = k + 1;
    // Both "npm run dev" and "npm dev" match; for "npm run" at the end, "run" itself is checked.
    if (words[j] == "run" && j + 1 < words.size()) ++j;
    if (is_one_of(words[j], kLongRunningScripts)) return true;
  }
  return false;
}

bool looks_like_opener(std::string_view command) {
  // Only "&&" splits steps, so "build; open x" keeps "build;" as its first word and is not
  // flagged.
  std::size_t last = command.rfind("&&");
  std::string_view step = last == std::string_view::npos ? command : command.substr(last + 2);
  auto words = split_words(text::trim(step));
  return !words.empty() && is_one_of(words.front(), kOpenerWords);
}

std::uint64_t sleep_seconds_in_command(std::string_view command) {
  std::string lower = text::to_lower(command);
  // A plain substring test, so these words anywhere in the text, even inside a quoted argument,
  // give 0.
  for (std::string_view loop : {"while ", "until ", "for "}) {
    if (lower.find(loop) != std::string::npos) return 0;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Splits the original, unlowered command, so "SLEEP 5" is not counted, since is_sleep_word is
  // case-sensitive.
  auto words = split_words(command);
  std::uint64_t total = 0;
  // The last word has no following duration, so it is never checked.
  for (std::size_t k = 0; k + 1 < words.size(); ++k) {
    if (!is_sleep_word(words[k])) continue;
    std::uint64_t seconds = duration_word_seconds(words[k + 1]);
    // Saturating sum: "sleep 5; sleep 2m" gives 5 + 120 = 125.
    total = seconds > kMax - total ? kMax : total + seconds;
  }
  return total;
}

std::string sleep_refusal_text(std::uint64_t seconds) {
  // Braces are doubled because fmt treats single braces as placeholders.
  return fmt::format(
      "blocked: this command would sit in `sleep` for {}s. Polling with sleep spends a full "
      "model turn doing nothing, and it is never necessary — waiting is free in the "
      "background.\nInstead:\n1. run_terminal {{\"command\":\"…\",\"background\":true}} → "
      "returns a terminal id straight away;\n2. check_terminal "
      "{{\"id\":\"…\",\"wait_s\":1800}} → blocks in the orchestrator and returns the moment "
      "the command exits, at no cost.\nTo wait for a *condition* rather than a process, "
      "background a loop that exits when it is met, e.g. `until curl -sf localhost:3000 "
      ">/dev/null; do sleep 5; done`, then await that with check_terminal.",
      seconds);
}

}  // namespace morvaine::tool_host
