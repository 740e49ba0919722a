#pragma once
//! The string value of a key in JSON text that is still arriving, found without
//! rescanning: the search keeps its place between calls on a text that only grows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvaine::agent_runtime::detail {

class StringFieldSearch {
 public:
  explicit StringFieldSearch(std::string_view key);

  //! `text` must extend the text of the previous call. Answers the value once its
  //! closing quote has arrived; nothing while it may still arrive or when the text can
  //! no longer give one (`settled()` tells the two apart).
  std::optional<std::string> update(std::string_view text);
  //! The answer can no longer change.
  bool settled() const { return state_ == State::found || state_ == State::failed; }

 private:
  enum class State { key, colon, space, value, found, failed };

  std::string pattern_;  // the key in double quotes
  State state_ = State::key;
  std::size_t pos_ = 0;  // where the search goes on
  std::string value_;
};

}  // namespace morvaine::agent_runtime::detail
