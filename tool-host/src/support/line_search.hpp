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
  //! A line longer than this makes the file unsearchable (it is passed over like an
  //! unreadable one) rather than held whole.
  std::size_t max_line = std::size_t{64} << 20;
};

//! Reads files in pieces of at most `ScanLimits::chunk` bytes (more only while one line
//! is longer than that) and reports their matching lines in order. The buffer is kept
//! from one file to the next. Blocking.
class FileScanner {
 public:
  explicit FileScanner(ScanLimits limits = {});

  enum class Outcome {
    Searched,  //!< read to the end; its lines as reported count
    Rejected,  //!< unreadable, not UTF-8, or a line over the limit: nothing it reported counts
  };

  //! Scans the open file `fd`. `on_match(line_number, line_text)` is called for each
  //! matching line in order and returns whether more lines are wanted; once it says no,
  //! the rest of the file is still read when needed to tell whether it is valid UTF-8
  //! (the reported lines count only then). Validity is checked only for files that
  //! matched or that do not fit in one piece.
  template <typename OnMatch>
  Outcome scan(int fd, LineMatcher& matcher, OnMatch&& on_match);

 private:
  struct MatchSink {
    void* object;
    bool (*call)(void*, std::uint64_t, std::string_view);
  };
  Outcome scan_with(int fd, LineMatcher& matcher, MatchSink sink);

  ScanLimits limits_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
};

template <typename OnMatch>
FileScanner::Outcome FileScanner::scan(int fd, LineMatcher& matcher, OnMatch&& on_match) {
  using F = std::remove_reference_t<OnMatch>;
  MatchSink sink{static_cast<void*>(&on_match), [](void* object, std::uint64_t number, std::string_view text) {
                   return static_cast<bool>((*static_cast<F*>(object))(number, text));
                 }};
  return scan_with(fd, matcher, sink);
}

}  // namespace morvaine::tool_host::search
