#pragma once
//! The base framing of the Language Server Protocol: a header block whose one header
//! that matters is "Content-Length", an empty line, then exactly that many bytes of
//! JSON body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvaine::lsp {

//! The largest body the daemon accepts from a language server. A server that announces
//! more is treated as broken: nothing is allocated for it.
inline constexpr std::size_t kMaxLspBodyBytes = 64 * 1024 * 1024;

//! "Content-Length: {n}\r\n\r\n{body}": the only header the daemon writes.
std::string lsp_frame(std::string_view body);

//! Cuts a byte stream into message bodies. Bytes are fed as they arrive, in chunks of
//! any size; `next` returns each complete body in order.
//!
//! Header lines end with "\n" and are trimmed of white space (so "\r\n" works); an empty
//! line ends the block. Only a line that begins with "Content-Length:" (exactly this
//! case) is read: the rest, trimmed, is an unsigned decimal number with an optional
//! "+", and the last such line of a block counts (an unreadable one clears the length).
//! Every other header line is skipped.
//!
//! The stream is broken, for good, when a header block ends without a length, announces
//! more than the body limit, holds a line that is not UTF-8, or a header line passes
//! 64 KiB without ending.
class LspFrameDecoder {
 public:
  explicit LspFrameDecoder(std::size_t max_body = kMaxLspBodyBytes) : max_body_(max_body) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  struct Next {
    enum class Kind { need_more, body, broken };
    Kind kind = Kind::need_more;
    std::string body;   //!< for `body`
    std::string error;  //!< for `broken`: why
  };
  //! The next complete body, `need_more` until one is complete, or `broken`.
  Next next();

 private:
  Next broken(std::string error);

  std::size_t max_body_;
  std::string buffer_;
  std::size_t pos_ = 0;  // start of what has not been consumed
  std::optional<std::size_t> content_length_;
  bool in_body_ = false;
  std::optional<std::string> broken_;
};

}  // namespace morvaine::lsp
