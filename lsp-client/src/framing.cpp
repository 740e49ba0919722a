/*
 * Frames language-server messages as a `Content-Length` header, a blank line and the body.
 * `LspFrameDecoder` keeps received bytes in `buffer_`, and each `next` call returns one complete
 * body, asks for more bytes, or reports the stream broken. Once broken, it stays broken, with the
 * same error each time.
 */
#include "morvaine/lsp/framing.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "morvaine/platform/text.hpp"

namespace morvaine::lsp {

namespace {

constexpr std::string_view kLengthHeader = "Content-Length:";
// Enforced even before a newline arrives, so the buffer cannot grow without bound while waiting
// for the end of a header line.
constexpr std::size_t kMaxHeaderLine = 64 * 1024;

//! An unsigned decimal with an optional "+"; nothing when the whole text is not one.
std::optional<std::size_t> parse_length(std::string_view text) {
  // "+12" gives 12, while "12a", "", "+" and values too large for `size_t` give nothing. A bad
  // value therefore clears the length and leads to "missing Content-Length".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string lsp_frame(std::string_view body) {
  // The length counts bytes of the body.
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

LspFrameDecoder::Next LspFrameDecoder::broken(std::string error) {
  broken_ = error;
  // The buffer is dropped because nothing after a broken frame is read.
  buffer_.clear();
  pos_ = 0;
  return {Next::Kind::broken, {}, std::move(error)};
}

LspFrameDecoder::Next LspFrameDecoder::next() {
  if (broken_) return {Next::Kind::broken, {}, *broken_};
  for (;;) {
    if (in_body_) {
      const std::size_t length = *content_length_;
      // An incomplete body leaves the loop so consumed headers are compacted and more bytes are
      // requested.
      if (buffer_.size() - pos_ < length) break;
      Next out{Next::Kind::body, buffer_.substr(pos_, length), {}};
      pos_ += length;
      in_body_ = false;
      content_length_.reset();
      // Drop what was consumed so the buffer holds at most one message plus what follows.
      buffer_.erase(0, pos_);
      pos_ = 0;
      return out;
    }
    const auto newline = buffer_.find('\n', pos_);
    if (newline == std::string::npos) {
      if (buffer_.size() - pos_ > kMaxHeaderLine) return broken("header line too long");
      break;
    }
    if (newline - pos_ > kMaxHeaderLine) return broken("header line too long");
    const std::string_view raw(buffer_.data() + pos_, newline - pos_);
    pos_ = newline + 1;
    if (!platform::is_valid_utf8(raw)) return broken("header line is not UTF-8");
    // Trimming removes the "\r" of a CRLF ending, so a line of only "\r" ends the headers.
    const std::string_view line = platform::trim(raw);
    if (line.empty()) {
      if (!content_length_) return broken("missing Content-Length");
      if (*content_length_ > max_body_) {
        return broken(fmt::format("announced body of {} bytes is over the limit of {} bytes", *content_length_,
                                  max_body_));
      }
      in_body_ = true;
      continue;
    }
    // The name is matched case-sensitively; other headers are skipped, and the last
    // `Content-Length` read wins.
    if (line.size() >= kLengthHeader.size() && line.starts_with(kLengthHeader)) {
      content_length_ = parse_length(platform::trim(line.substr(kLengthHeader.size())));
    }
  }
  // Consumed header lines are dropped, so `pos_` always starts at 0 on the next call.
  buffer_.erase(0, pos_);
  pos_ = 0;
  return {};
}

}  // namespace morvaine::lsp
