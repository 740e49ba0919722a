#include "support/line_search.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "morvaine/platform/text.hpp"
#include "support/search_walk.hpp"

namespace morvaine::tool_host::search {
namespace {

// How common a byte is in source code and prose, from 0 (practically never) to 255.
// Only the order matters: the finder looks for the needle's least common bytes.
constexpr std::array<std::uint8_t, 256> kByteRank = [] {
  std::array<std::uint8_t, 256> rank{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t r = 0;
    if (c >= 0x80) {
      r = c < 0xC0 ? 40 : (c == 0xC0 || c == 0xC1 || c >= 0xF5 ? 0 : 30);
    } else if (c >= 'a' && c <= 'z') {
      r = 150;
    } else if (c >= 'A' && c <= 'Z') {
      r = 110;
    } else if (c >= '0' && c <= '9') {
      r = 120;
    } else if (c < 0x20 || c == 0x7F) {
      r = 5;
    }
    rank[static_cast<std::size_t>(c)] = r;
  }
  const auto set = [&](std::string_view bytes, std::uint8_t r) {
    for (const char b : bytes) rank[static_cast<unsigned char>(b)] = r;
  };
  set(" ", 255);
  set("\n", 235);
  set("\t", 215);
  set("e", 250);
  set("tarinos", 240);
  set("lcdump", 225);
  set("hfgb", 205);
  set("_", 200);
  set("ywvk", 180);
  set("x", 160);
  set("jqz", 125);
  set("ETASRIONLCD", 140);
  set("01", 170);
  set("(),;.=*/-", 190);
  set(">\"'{}:<&[]", 160);
  set("#+!|%\\", 120);
  set("@$?~`^", 90);
  set("\r", 60);
  return rank;
}();

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
unsigned char lower(unsigned char c) { return is_ascii_letter(c) ? static_cast<unsigned char>(c | 0x20) : c; }
unsigned char upper(unsigned char c) { return is_ascii_letter(c) ? static_cast<unsigned char>(c & ~0x20) : c; }

std::uint8_t rank_of(unsigned char c, bool fold) {
  // Either case may match: the more common of the two decides.
  return fold ? std::max(kByteRank[lower(c)], kByteRank[upper(c)]) : kByteRank[c];
}

// Where the line holding `pos` starts and ends, looking back no further than `from`
// (a line start).
LineMatcher::Line line_around(std::string_view text, std::size_t from, std::size_t pos) {
  LineMatcher::Line line;
  line.start = from;
  if (pos > from) {
    if (const void* nl = ::memrchr(text.data() + from, '\n', pos - from)) {
      line.start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
  }
  const void* nl = pos < text.size() ? std::memchr(text.data() + pos, '\n', text.size() - pos) : nullptr;
  if (nl == nullptr) {
    line.content_end = text.size();
    line.next = text.size();
    return line;
  }
  line.content_end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
  line.next = line.content_end + 1;
  if (line.content_end > line.start && text[line.content_end - 1] == '\r') --line.content_end;
  return line;
}

re2::RE2::Options regex_options() {
  re2::RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Walks a pattern's text, escapes taken as pairs, and reports for each inline flag group
// ("(?flags)" or "(?flags:") its flags.
template <typename OnFlags, typename OnEscape, typename OnByte>
void scan_pattern(std::string_view pattern, OnFlags on_flags, OnEscape on_escape, OnByte on_byte) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    on_byte(c);
    if (c == '\\' && i + 1 < pattern.size()) {
      on_escape(pattern[++i]);
      on_byte(pattern[i]);
      continue;
    }
    if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      std::size_t j = i + 2;
      while (j < pattern.size() && (std::isalpha(static_cast<unsigned char>(pattern[j])) || pattern[j] == '-')) ++j;
      if (j < pattern.size() && (pattern[j] == ')' || pattern[j] == ':')) on_flags(pattern.substr(i + 2, j - i - 2));
    }
  }
}

// Whether the pattern's required literals, as the engine lists them (lower-cased), can
// be looked for with ASCII case folding without missing a match: no case-insensitive
// part (Unicode folding lets "K" stand for the Kelvin sign) and nothing that names a
// character outside ASCII.
bool atoms_are_safe(std::string_view pattern) {
  bool safe = true;
  scan_pattern(
      pattern, [&](std::string_view flags) { safe = safe && flags.find('i') == std::string_view::npos; },
      [&](char e) { safe = safe && e != 'x' && e != 'p' && e != 'P'; },
      [&](char b) { safe = safe && static_cast<unsigned char>(b) < 0x80; });
  return safe;
}

// Whether searching a whole text with the pattern in multi-line mode finds every line
// that the pattern matches on its own: nothing that anchors at the text's ends or at a
// line feed rather than at the line's end (which comes before a carriage return).
bool whole_text_is_safe(std::string_view pattern) {
  bool safe = true;
  scan_pattern(
      pattern, [&](std::string_view flags) { safe = safe && flags.find('m') == std::string_view::npos; },
      [&](char e) { safe = safe && e != 'A' && e != 'z' && e != '$'; },
      [&](char b) { safe = safe && b != '$'; });
  return safe;
}

constexpr std::size_t kMaxAtoms = 16;

#if defined(__x86_64__)
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Thirty-two candidate starts at a time: both rare bytes (in either case when folding)
// must sit where the needle has them. Advances `s` past what it looked at.
__attribute__((target("avx2"))) std::size_t find_pair_avx2(const LiteralFinder& finder, const char* data,
                                                            std::size_t& s, std::size_t last, std::size_t rare1,
                                                            std::size_t rare2, const std::array<char, 4>& bytes) {
  const __m256i lo1 = _mm256_set1_epi8(bytes[0]);
  const __m256i up1 = _mm256_set1_epi8(bytes[1]);
  const __m256i lo2 = _mm256_set1_epi8(bytes[2]);
  const __m256i up2 = _mm256_set1_epi8(bytes[3]);
  while (s <= last && last - s >= 31) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + s + rare1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + s + rare2));
    const __m256i hit = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, lo1), _mm256_cmpeq_epi8(a, up1)),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(b, lo2), _mm256_cmpeq_epi8(b, up2)));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
    while (mask != 0) {
      const std::size_t at = s + static_cast<std::size_t>(__builtin_ctz(mask));
      if (finder.same_at(data + at)) return at;
      mask &= mask - 1;
    }
    s += 32;
  }
  return std::string_view::npos;
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------
// LiteralFinder

LiteralFinder::LiteralFinder(std::string needle, bool ascii_case_insensitive)
    : needle_(std::move(needle)), fold_(ascii_case_insensitive) {
  if (needle_.empty()) return;
  const auto rank_at = [&](std::size_t i) { return rank_of(static_cast<unsigned char>(needle_[i]), fold_); };
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (rank_at(i) < rank_at(rare1_)) rare1_ = i;
  }
  // The second byte should differ from the first, so that together they say more.
  bool found = false;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i == rare1_) continue;
    const bool differs = lower(needle_[i]) != lower(needle_[rare1_]);
    if (!found || (differs && (lower(needle_[rare2_]) == lower(needle_[rare1_]) || rank_at(i) < rank_at(rare2_)))) {
      rare2_ = i;
      found = true;
    }
  }
  if (!found) rare2_ = rare1_;
}

bool LiteralFinder::same_at(const char* at) const {
  if (!fold_) return std::memcmp(at, needle_.data(), needle_.size()) == 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (lower(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(needle_[i])) return false;
  }
  return true;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (n == 0) return from <= text.size() ? from : std::string_view::npos;
  if (text.size() < n || from > text.size() - n) return std::string_view::npos;
  const std::size_t last = text.size() - n;  // the last possible start
  const char* data = text.data();
  const auto b1 = static_cast<unsigned char>(needle_[rare1_]);
  const auto b2 = static_cast<unsigned char>(needle_[rare2_]);
  std::size_t s = from;
  const std::array<char, 4> bytes = {static_cast<char>(fold_ ? lower(b1) : b1), static_cast<char>(fold_ ? upper(b1) : b1),
                                     static_cast<char>(fold_ ? lower(b2) : b2), static_cast<char>(fold_ ? upper(b2) : b2)};
#if defined(__x86_64__)
  if (kHasAvx2) {
    const std::size_t at = find_pair_avx2(*this, data, s, last, rare1_, rare2_, bytes);
    if (at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i lo1 = _mm_set1_epi8(bytes[0]);
  const __m128i up1 = _mm_set1_epi8(bytes[1]);
  const __m128i lo2 = _mm_set1_epi8(bytes[2]);
  const __m128i up2 = _mm_set1_epi8(bytes[3]);
  // Sixteen candidate starts at a time: both rare bytes must sit where the needle has them.
  while (s <= last && last - s >= 15) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + s + rare1_));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + s + rare2_));
    __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(a, lo1), _mm_cmpeq_epi8(a, up1)),
                                _mm_or_si128(_mm_cmpeq_epi8(b, lo2), _mm_cmpeq_epi8(b, up2)));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (mask != 0) {
      const std::size_t at = s + static_cast<std::size_t>(__builtin_ctz(mask));
      if (same_at(data + at)) return at;
      mask &= mask - 1;
    }
    s += 16;
  }
#endif
  for (; s <= last; ++s) {
    const auto c1 = static_cast<unsigned char>(data[s + rare1_]);
    if ((fold_ ? lower(c1) != lower(b1) : c1 != b1)) continue;
    if (same_at(data + s)) return s;
  }
  return std::string_view::npos;
}

// ---------------------------------------------------------------------------------------
// LineMatcher

struct LineMatcher::Impl {
  enum class Mode {
    Literal,    //!< `literal` found in the text, checked to lie inside one line
    Atoms,      //!< a required literal found, then the line checked with `regex`
    WholeText,  //!< `whole_text` finds candidate lines, each checked with `regex`
    PerLine,    //!< `regex` run on every line
  };
  Mode mode = Mode::Literal;
  LiteralFinder literal{""};
  std::unique_ptr<re2::RE2> regex;
  std::unique_ptr<re2::RE2> whole_text;
  std::vector<LiteralFinder> atoms;
  //! Per atom: its next position in the current text (npos: none left), when known.
  std::vector<std::size_t> next_hit;
  std::vector<bool> hit_known;

  bool line_matches(std::string_view text, const Line& line) const {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data() + line.start, line.content_end - line.start),
                                  *regex);
  }

  bool next_literal(std::string_view text, std::size_t from, Line& line) const {
    while (from < text.size()) {
      const std::size_t hit = literal.find(text, from);
      if (hit == std::string_view::npos) return false;
      line = line_around(text, from, hit);
      if (hit + literal.size() <= line.content_end) return true;
      from = line.next;
    }
    return false;
  }

  bool next_atom(std::string_view text, std::size_t from, Line& line) {
    while (from < text.size()) {
      std::size_t best = std::string_view::npos;
      for (std::size_t k = 0; k < atoms.size(); ++k) {
        if (!hit_known[k] || (next_hit[k] != std::string_view::npos && next_hit[k] < from)) {
          next_hit[k] = atoms[k].find(text, from);
          hit_known[k] = true;
        }
        best = std::min(best, next_hit[k]);
      }
      if (best == std::string_view::npos) return false;
      line = line_around(text, from, best);
      if (line_matches(text, line)) return true;
      from = line.next;
    }
    return false;
  }

  bool next_whole_text(std::string_view text, std::size_t from, Line& line) const {
    const re2::StringPiece whole(text.data(), text.size());
    while (from < text.size()) {
      re2::StringPiece found;
      if (!whole_text->Match(whole, from, text.size(), re2::RE2::UNANCHORED, &found, 1)) return false;
      const auto at = static_cast<std::size_t>(found.data() - text.data());
      line = line_around(text, from, at);
      if (line.start == text.size()) return false;  // an empty match after the last line
      if (line_matches(text, line)) return true;
      from = line.next;
    }
    return false;
  }

  bool next_per_line(std::string_view text, std::size_t from, Line& line) const {
    while (from < text.size()) {
      line = line_around(text, from, from);
      if (line_matches(text, line)) return true;
      from = line.next;
    }
    return false;
  }
};

LineMatcher::LineMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineMatcher::LineMatcher(LineMatcher&&) noexcept = default;
LineMatcher& LineMatcher::operator=(LineMatcher&&) noexcept = default;
LineMatcher::~LineMatcher() = default;

LineMatcher LineMatcher::literal(std::string_view needle) {
  auto impl = std::make_unique<Impl>();
  impl->mode = Impl::Mode::Literal;
  impl->literal = LiteralFinder(std::string(needle));
  return LineMatcher(std::move(impl));
}

boost::system::result<LineMatcher, std::string> LineMatcher::regex(std::string_view pattern) {
  auto impl = std::make_unique<Impl>();
  const re2::StringPiece text(pattern.data(), pattern.size());
  impl->regex = std::make_unique<re2::RE2>(text, regex_options());
  if (!impl->regex->ok()) return regex_error_text(*impl->regex);
  impl->mode = Impl::Mode::PerLine;

  // Required literals of two bytes or more are rare enough to look for first; single
  // characters (a digit, a brace) turn up on most lines, so a search of the whole text
  // is then faster, where it finds every matching line.
  std::vector<std::string> atoms;
  if (atoms_are_safe(pattern)) {
    re2::FilteredRE2 filter(1);
    int id = 0;
    if (filter.Add(text, regex_options(), &id) == re2::RE2::NoError) {
      filter.Compile(&atoms);
      std::vector<int> none;
      std::vector<int> unfiltered;
      filter.AllPotentials(none, &unfiltered);
      // With no required literal found the pattern can still match: no use here.
      if (!unfiltered.empty() || atoms.size() > kMaxAtoms) atoms.clear();
    }
  }
  const bool long_atoms = !atoms.empty() && std::all_of(atoms.begin(), atoms.end(), [](const std::string& a) {
    return a.size() >= 2;
  });
  if (!long_atoms && whole_text_is_safe(pattern)) {
    auto whole = std::make_unique<re2::RE2>("(?m)" + std::string(pattern), regex_options());
    if (whole->ok()) {
      impl->whole_text = std::move(whole);
      impl->mode = Impl::Mode::WholeText;
    }
  }
  if (impl->mode == Impl::Mode::PerLine && !atoms.empty()) {
    for (auto& atom : atoms) impl->atoms.emplace_back(std::move(atom), /*ascii_case_insensitive=*/true);
    impl->next_hit.assign(impl->atoms.size(), std::string_view::npos);
    impl->hit_known.assign(impl->atoms.size(), false);
    impl->mode = Impl::Mode::Atoms;
  }
  return LineMatcher(std::move(impl));
}

bool LineMatcher::piece_matches(std::string_view piece, bool line_start, bool line_end) const {
  const std::size_t from = line_start ? 0 : std::min<std::size_t>(1, piece.size());
  const std::size_t to = line_end ? piece.size() : std::max(from, piece.size() - std::min<std::size_t>(1, piece.size()));
  if (impl_->mode == Impl::Mode::Literal) return impl_->literal.find(piece.substr(0, to), from) != std::string_view::npos;
  // The whole piece is the context: `^` holds only at its start and `$` only at its
  // end, and a word boundary sees the bytes just outside the searched stretch.
  return impl_->regex->Match(re2::StringPiece(piece.data(), piece.size()), from, to, re2::RE2::UNANCHORED, nullptr, 0);
}

std::size_t LineMatcher::piece_overlap(std::size_t piece_size) const {
  if (impl_->mode == Impl::Mode::Literal) return impl_->literal.size() + 1;
  return piece_size / 2;
}

void LineMatcher::begin_text() { std::fill(impl_->hit_known.begin(), impl_->hit_known.end(), false); }

bool LineMatcher::next_match(std::string_view text, std::size_t from, Line& line) {
  switch (impl_->mode) {
    case Impl::Mode::Literal: return impl_->next_literal(text, from, line);
    case Impl::Mode::Atoms: return impl_->next_atom(text, from, line);
    case Impl::Mode::WholeText: return impl_->next_whole_text(text, from, line);
    case Impl::Mode::PerLine: return impl_->next_per_line(text, from, line);
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Bytes

bool is_valid_utf8_fast(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  const auto cont = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= 16) {
      const unsigned high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
      if (high == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(high));
    }
#endif
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 1 >= n) return false;
      const unsigned char c1 = s[i + 1];
      const bool second = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : (c1 & 0xC0) == 0x80;
      if (!second || !cont(i + 2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 1 >= n) return false;
      const unsigned char c1 = s[i + 1];
      const bool second = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : (c1 & 0xC0) == 0x80;
      if (!second || !cont(i + 2) || !cont(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::size_t count_newlines(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t count = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    count += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, nl)))));
    p += 16;
  }
#endif
  for (; p < end; ++p) count += *p == '\n' ? 1 : 0;
  return count;
}

// ---------------------------------------------------------------------------------------
// FileScanner

namespace {

//! Where the bytes of `text` stop forming whole characters: before an incomplete
//! sequence at its end (one that the next bytes may complete), else its end.
std::size_t complete_prefix(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? n - back : n;
  }
  return n;
}

//! What a report of a line needs from it, gathered piece by piece: its length, how
//! much white space it starts and ends with, and the start of the rest. Pieces hold
//! whole characters of valid UTF-8.
class LineSummary {
 public:
  void add(std::string_view piece) {
    bytes_ += piece.size();
    if (!seen_text_) {
      const std::string_view rest = platform::trim_start(piece);
      lead_ += piece.size() - rest.size();
      if (rest.empty()) return;
      seen_text_ = true;
      piece = rest;
    }
    if (head_.size() < kLongLineHead) head_.append(piece.substr(0, kLongLineHead - head_.size()));
    const std::string_view kept = platform::trim_end(piece);
    trail_ = kept.empty() ? trail_ + piece.size() : piece.size() - kept.size();
  }

  std::uint64_t trimmed_bytes() const { return seen_text_ ? bytes_ - lead_ - trail_ : 0; }
  //! The trimmed line, or its first `kLongLineHead` bytes.
  std::string_view head() const {
    return std::string_view(head_).substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(head_.size(), trimmed_bytes())));
  }

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t lead_ = 0;   // white space before the first other character
  std::uint64_t trail_ = 0;  // white space after the last other character
  bool seen_text_ = false;
  std::string head_;
};

}  // namespace

FileScanner::FileScanner(ScanLimits limits) : limits_(limits) {
  limits_.chunk = std::max<std::size_t>(limits_.chunk, 16);
  limits_.max_line = std::max(limits_.max_line, limits_.chunk);
}

bool FileScanner::fill(int fd, std::size_t& have, bool& eof) {
  while (have < capacity_) {
    const ssize_t n = ::read(fd, buffer_.get() + have, capacity_ - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      eof = true;
      return true;
    }
    have += static_cast<std::size_t>(n);
  }
  return true;
}

FileScanner::Outcome FileScanner::scan_with(int fd, LineMatcher& matcher, MatchSink sink) {
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<char[]>(limits_.chunk);
    capacity_ = limits_.chunk;
  }
  std::size_t have = 0;
  std::uint64_t line_base = 1;  // the number of the buffer's first line
  bool streamed = false;        // the file did not fit in one piece
  bool matched = false;
  bool want_more = true;
  bool eof = false;
  for (;;) {
    if (!eof && !fill(fd, have, eof)) return Outcome::Rejected;
    std::size_t end = have;
    if (!eof) {
      const void* nl = ::memrchr(buffer_.get(), '\n', have);
      if (nl == nullptr) {
        if (capacity_ < limits_.max_line) {
          // One line fills the buffer: make room for it, within the limit.
          const std::size_t grown = std::min(capacity_ * 2, limits_.max_line);
          auto bigger = std::make_unique_for_overwrite<char[]>(grown);
          std::memcpy(bigger.get(), buffer_.get(), have);
          buffer_ = std::move(bigger);
          capacity_ = grown;
          continue;
        }
        // Longer than any line held whole: searched in pieces.
        streamed = true;
        if (scan_long_line(fd, matcher, sink, line_base, have, want_more, eof) == Outcome::Rejected) {
          return Outcome::Rejected;
        }
        ++line_base;
        if (eof && have == 0) return Outcome::Searched;
        continue;
      }
      end = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.get()) + 1;
      streamed = true;
    }
    const std::string_view region(buffer_.get(), end);
    if (want_more) {
      matcher.begin_text();
      std::size_t pos = 0;
      std::size_t counted = 0;
      LineMatcher::Line line;
      while (pos < end && matcher.next_match(region, pos, line)) {
        line_base += count_newlines(region.substr(counted, line.start - counted));
        counted = line.start;
        matched = true;
        const FoundLine found{line_base, region.substr(line.start, line.content_end - line.start), std::nullopt};
        if (!sink.call(sink.object, found)) {
          want_more = false;
          break;
        }
        pos = line.next;
      }
      if (want_more && !eof) line_base += count_newlines(region.substr(counted));
    }
    if ((streamed || matched) && !is_valid_utf8_fast(region)) return Outcome::Rejected;
    if (eof) return Outcome::Searched;
    std::memmove(buffer_.get(), buffer_.get() + end, have - end);
    have -= end;
  }
}

FileScanner::Outcome FileScanner::scan_long_line(int fd, LineMatcher& matcher, MatchSink sink, std::uint64_t number,
                                                 std::size_t& have, bool& want_more, bool& eof) {
  // A literal longer than half the piece needs a larger piece to fit across a boundary.
  const std::size_t literal_room = 2 * matcher.piece_overlap(0);
  if (literal_room > capacity_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(literal_room);
    std::memcpy(bigger.get(), buffer_.get(), have);
    buffer_ = std::move(bigger);
    capacity_ = literal_room;
    if (!fill(fd, have, eof)) return Outcome::Rejected;
  }
  const std::size_t overlap = std::max<std::size_t>(matcher.piece_overlap(capacity_), 1);
  LineSummary summary;
  bool matched = false;
  bool line_start = true;
  std::size_t fresh = 0;  // where the bytes not yet validated and summarised begin
  for (;;) {
    const char* data = buffer_.get();
    const void* nl = std::memchr(data + fresh, '\n', have - fresh);
    const bool line_end = nl != nullptr || eof;
    std::size_t next = have;         // where the following line starts
    std::size_t content_end = have;  // where the line's text ends in the buffer
    std::size_t done = have;         // how far the bytes are validated and summarised now
    if (nl != nullptr) {
      content_end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      next = content_end + 1;
      if (content_end > 0 && data[content_end - 1] == '\r') --content_end;
      done = content_end;
    } else if (!eof) {
      // Whole characters only, and a carriage return waits to see whether a line feed
      // follows (then it is no part of the line).
      done = fresh + complete_prefix(std::string_view(data + fresh, have - fresh));
      if (done > fresh && data[done - 1] == '\r') --done;
    }
    const std::string_view checked(data + fresh, done - fresh);
    if (!is_valid_utf8_fast(checked)) return Outcome::Rejected;
    if (want_more) {  // else only the bytes' validity matters
      summary.add(checked);
      if (!matched) matched = matcher.piece_matches(std::string_view(data, content_end), line_start, line_end);
    }
    if (line_end) {
      if (matched && want_more) {
        want_more = sink.call(sink.object, FoundLine{number, summary.head(), summary.trimmed_bytes()});
      }
      std::memmove(buffer_.get(), data + next, have - next);
      have -= next;
      return Outcome::Searched;
    }
    // Keep what the next piece must share with this one (from a character's start), and
    // the bytes held back, then read on.
    std::size_t keep_from = have - std::min(have, std::max(overlap, have - done));
    for (int step = 0; step < 3 && keep_from > 0 && (static_cast<unsigned char>(data[keep_from]) & 0xC0) == 0x80;
         ++step) {
      --keep_from;
    }
    std::memmove(buffer_.get(), data + keep_from, have - keep_from);
    have -= keep_from;
    fresh = done - keep_from;
    line_start = false;
    if (!fill(fd, have, eof)) return Outcome::Rejected;
  }
}

}  // namespace morvaine::tool_host::search
