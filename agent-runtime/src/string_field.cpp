#include "string_field.hpp"

#include "morvaine/platform/text.hpp"

namespace morvaine::agent_runtime::detail {
namespace {

// Length of the UTF-8 sequence a lead byte announces (1 for anything invalid, which
// the decoder then replaces).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

StringFieldSearch::StringFieldSearch(std::string_view key) {
  pattern_.reserve(key.size() + 2);
  pattern_.push_back('"');
  pattern_.append(key);
  pattern_.push_back('"');
}

std::optional<std::string> StringFieldSearch::update(std::string_view text) {
  for (;;) {
    switch (state_) {
      case State::key: {
        const std::size_t at = text.find(pattern_, pos_);
        if (at == std::string_view::npos) {
          // A match may still begin in the last pattern_.size() - 1 bytes.
          if (text.size() >= pattern_.size()) pos_ = text.size() - pattern_.size() + 1;
          return std::nullopt;
        }
        pos_ = at + pattern_.size();
        state_ = State::colon;
        break;
      }
      case State::colon: {
        const std::size_t at = text.find(':', pos_);
        if (at == std::string_view::npos) {
          pos_ = text.size();
          return std::nullopt;
        }
        pos_ = at + 1;
        state_ = State::space;
        break;
      }
      case State::space: {
        while (pos_ < text.size()) {
          const auto lead = static_cast<unsigned char>(text[pos_]);
          // A character cut at the end of what has arrived is read once it is whole.
          if (pos_ + sequence_length(lead) > text.size() && lead >= 0xC0) return std::nullopt;
          std::size_t next = pos_;
          const char32_t c = platform::decode_utf8(text, next);
          if (!platform::is_whitespace(c)) break;
          pos_ = next;
        }
        if (pos_ >= text.size()) return std::nullopt;
        if (text[pos_] != '"') {
          state_ = State::failed;
          return std::nullopt;
        }
        ++pos_;
        state_ = State::value;
        break;
      }
      case State::value: {
        while (pos_ < text.size()) {
          const char c = text[pos_];
          if (c == '\\') {
            // The escaped character is taken literally once it has arrived.
            if (pos_ + 1 >= text.size()) return std::nullopt;
            value_.push_back(text[pos_ + 1]);
            pos_ += 2;
            continue;
          }
          if (c == '"') {
            state_ = State::found;
            return value_;
          }
          value_.push_back(c);
          ++pos_;
        }
        return std::nullopt;
      }
      case State::found:
        return value_;
      case State::failed:
        return std::nullopt;
    }
  }
}

}  // namespace morvaine::agent_runtime::detail
