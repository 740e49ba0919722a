#pragma once
//! Finding the lines of a file that hold a literal text or match a regular expression,
//! fast: whole buffers are searched at once and line boundaries are looked for only
//! around a hit, and files are read in bounded pieces so a huge file never has to fit
//! in memory.
//!
//! A line is the text between line feeds, without a carriage return just before its
//! line feed; the text after the last line feed is a line when it is not empty. Lines
//! are numbered from 1.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/system/result.hpp>

namespace morvaine::tool_host::search {

//! Finds a fixed byte string in a buffer: two of its rarest bytes are looked for at
//! once, sixteen positions at a time, and only positions holding both are compared in
//! full. Optionally ASCII letters match either case (the needle must then be lower case).
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle, bool ascii_case_insensitive = false);

  //! The first position at or after `from` where the needle starts; npos when none.
  //! An empty needle is found at `from`.
  std::size_t find(std::string_view text, std::size_t from) const;
  std::size_t size() const { return needle_.size(); }
  //! Whether the needle starts at `at` (which has room for it).
  bool same_at(const char* at) const;

 private:

  std::string needle_;
  bool fold_ = false;
  //! The rarest byte and the next rarest one, by offset in the needle.
  std::size_t rare1_ = 0;
  std::size_t rare2_ = 0;
};

//! Decides which lines match: a literal (byte-exact, case-sensitive) or a regular
//! expression found anywhere in the line (`^` and `$` anchor at the line's ends).
//! One matcher serves one search at a time.
class LineMatcher {
 public:
  //! A line of the text `next_match` was given, as byte offsets into it.
  struct Line {
    std::size_t start = 0;
    //! Where the line's text ends: before its line feed and a carriage return before it.
    std::size_t content_end = 0;
    //! The start of the following line (after the line feed), or the text's end.
    std::size_t next = 0;
  };

  static LineMatcher literal(std::string_view needle);
  //! Fails with the engine's text when the pattern does not compile.
  static boost::system::result<LineMatcher, std::string> regex(std::string_view pattern);

  LineMatcher(LineMatcher&&) noexcept;
  LineMatcher& operator=(LineMatcher&&) noexcept;
  ~LineMatcher();

  //! Starts a new text: forgets what was found in the previous one.
  void begin_text();
  //! The first matching line of `text` starting at or after `from`, which is the start
  //! of a line. `text` holds whole lines: it ends just after a line feed, or at the end
  //! of the file. Successive calls for one text must not go backwards.
  bool next_match(std::string_view text, std::size_t from, Line& line);

  //! For a line too long to hold whole, searched as a run of overlapping pieces:
  //! whether a match lies in `piece`, a stretch of one line without its line break.
  //! `line_start` and `line_end` say whether the piece begins and ends where the line
  //! does; where it does not, its first and last bytes only tell what surrounds the
  //! rest (for `\b`), so `^` and `$` never match inside a line.
  bool piece_matches(std::string_view piece, bool line_start, bool line_end) const;
  //! How many bytes successive pieces must share so that every match lies whole in one
  //! of them: a literal's length plus one. A regular expression's matches have no
  //! bound: they are found when shorter than half of `piece_size`, which is what it gets.
  std::size_t piece_overlap(std::size_t piece_size) const;

 private:
  struct Impl;
  explicit LineMatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

//! Whether the bytes are valid UTF-8 (runs of ASCII are checked sixteen bytes at a time).
bool is_valid_utf8_fast(std::string_view bytes);

//! Line feeds in `text`.
std::size_t count_newlines(std::string_view text);

//! How much of a file is held in memory at once.
struct ScanLimits {
  //! The size of one read, and of the buffer while lines are shorter than it.
  std::size_t chunk = std::size_t{1} << 20;
  //! Lines up to this long are held whole; a longer one is searched in overlapping
  //! pieces of this size, so no line, however long, is held whole.
  std::size_t max_line = std::size_t{64} << 20;
};

//! Bytes kept of the start of a line too long to hold whole, after its leading white
//! space: what a report of the line shows of it.
inline constexpr std::size_t kLongLineHead = 1024;

//! A matching line as the scanner reports it.
struct FoundLine {
  std::uint64_t number = 0;
  //! The line without its line break. For a line longer than `ScanLimits::max_line`:
  //! the line trimmed of Unicode white space at both ends, and only its first
  //! `kLongLineHead` bytes when longer.
  std::string_view text;
  //! Set for such a long line only: its length in bytes once trimmed at both ends.
  std::optional<std::uint64_t> trimmed_bytes;
};

//! Reads files in pieces of at most `ScanLimits::chunk` bytes (more only while one line
//! is longer than that, up to `ScanLimits::max_line`) and reports their matching lines
//! in order. The buffer is kept from one file to the next. Blocking.
class FileScanner {
 public:
  explicit FileScanner(ScanLimits limits = {});

  enum class Outcome {
    Searched,  //!< read to the end; its lines as reported count
    Rejected,  //!< unreadable or not UTF-8: nothing it reported counts
  };

  //! Scans the open file `fd`. `on_match(const FoundLine&)` is called for each matching
  //! line in order and returns whether more lines are wanted; once it says no, the rest
  //! of the file is still read when needed to tell whether it is valid UTF-8 (the
  //! reported lines count only then). Validity is checked only for files that matched
  //! or that do not fit in one piece.
  template <typename OnMatch>
  Outcome scan(int fd, LineMatcher& matcher, OnMatch&& on_match);

 private:
  struct MatchSink {
    void* object;
    bool (*call)(void*, const FoundLine&);
  };
  Outcome scan_with(int fd, LineMatcher& matcher, MatchSink sink);
  //! Goes through the line that fills the whole buffer, piece by piece, up to its line
  //! feed (or the end of the file), and leaves in the buffer what follows it.
  Outcome scan_long_line(int fd, LineMatcher& matcher, MatchSink sink, std::uint64_t number, std::size_t& have,
                         bool& want_more, bool& eof);
  //! Fills the buffer from `have` on; false on a read error. Sets `eof` at the end.
  bool fill(int fd, std::size_t& have, bool& eof);

  ScanLimits limits_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

template <typename OnMatch>
FileScanner::Outcome FileScanner::scan(int fd, LineMatcher& matcher, OnMatch&& on_match) {
  using F = std::remove_reference_t<OnMatch>;
  MatchSink sink{static_cast<void*>(&on_match), [](void* object, const FoundLine& line) {
                   return static_cast<bool>((*static_cast<F*>(object))(line));
                 }};
  return scan_with(fd, matcher, sink);
}

}  // namespace morvaine::tool_host::search
