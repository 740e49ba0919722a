#pragma once
//! Bounded capture of a command's output, shared by the foreground terminal and the
//! IDE's command runner.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvaine::tool_host {

//! The output of one stream of a command, bounded: the first `head` and the last `tail`
//! bytes are kept and what lies between is counted, so a command that prints without
//! end (`yes`) cannot exhaust the daemon's memory.
class BoundedCapture {
 public:
  BoundedCapture(std::size_t head, std::size_t tail) : head_cap_(head), tail_cap_(tail) {}

  void append(std::string_view bytes);
  //! The stream decoded as UTF-8 (invalid sequences replaced). When bytes were dropped,
  //! the kept head and tail are cut on character boundaries and joined by a line that
  //! says how many bytes are missing.
  std::string text() const;
  std::uint64_t total_bytes() const { return total_; }

 private:
  std::size_t head_cap_;
  std::size_t tail_cap_;
  std::string head_;
  std::string tail_;  // may hold up to twice `tail_cap_` between trims
  std::uint64_t total_ = 0;
};

//! The marker put where a command's output was dropped.
std::string dropped_output_marker(std::uint64_t bytes);

}  // namespace morvaine::tool_host
