// unified_diff: the removed and added lines of a write, for the IDE to show.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "morvaine/tool_host/diff.hpp"

#include <fmt/format.h>

#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {
namespace {

// The listing is the walk over L(i, j) = LCS(old[i..], new[j..]) that advances both on
// equal lines, adds when L(i+1, j) < L(i, j+1) and removes otherwise. Filling the whole
// (m+1) x (n+1) table is what the listing is defined by, but two 50,000-line versions
// of a lock file would need 20 GB for it. The same walk is reproduced here from:
//
// - the common prefix: the walk matches it line by line anyway;
// - the common suffix S: for cells of the middle, L(i, j) = L_mid(i, j) + |S|, so the
//   middle's decisions are the same. Once the walk leaves the middle at its last old
//   line, it is left with S against (rest of new + S), where L stays maximal while it
//   adds every line that does not match; leaving at the last new line, it removes
//   every line that does not match. So the tail is a greedy match in one direction.
// - the middle: bit-parallel LCS rows (one bit per column: whether L grows there) over
//   the reversed lines, checkpointed every sqrt(rows) rows and recomputed block by
//   block as the walk goes, so memory stays near 2 * sqrt(m) * n bits.
class MiddleWalk {
 public:
  MiddleWalk(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
             std::uint32_t id_count)
      : a_(a), b_(b), m_(a.size()), n_(b.size()), words_((n_ + 63) / 64) {
    // Column k of a row stands for new line n-1-k (the lines are walked reversed, so
    // that a row of the prefix table is a row of the suffix table L).
    occ_start_.assign(static_cast<std::size_t>(id_count) + 1, 0);
    for (auto id : b_) ++occ_start_[id + 1];
    for (std::size_t x = 1; x < occ_start_.size(); ++x) occ_start_[x] += occ_start_[x - 1];
    occ_.resize(n_);
    std::vector<std::uint32_t> fill(occ_start_.begin(), occ_start_.end() - 1);
    for (std::size_t k = 0; k < n_; ++k) occ_[fill[b_[n_ - 1 - k]]++] = static_cast<std::uint32_t>(k);
    scratch_.assign(words_, 0);
    // Lines that occur more often than a row has words (in a lock file, "},") get a
    // ready match mask: setting their bits one by one for every row would cost more than
    // the row itself. There are at most n / words = 64 of them.
    dense_of_.assign(id_count, kSparse);
    for (std::uint32_t x = 0; x < id_count; ++x) {
      if (occ_start_[x + 1] - occ_start_[x] <= words_) continue;
      dense_of_[x] = static_cast<std::uint32_t>(dense_.size() / words_);
      dense_.resize(dense_.size() + words_, 0);
      std::uint64_t* mask = &dense_[dense_.size() - words_];
      for (std::uint32_t p = occ_start_[x]; p < occ_start_[x + 1]; ++p) {
        mask[occ_[p] >> 6] |= std::uint64_t{1} << (occ_[p] & 63);
      }
    }
    last_mask_ = (n_ % 64 == 0) ? ~std::uint64_t{0} : ((std::uint64_t{1} << (n_ % 64)) - 1);

    block_ = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(double(m_)))));
    const std::size_t checkpoints = m_ / block_ + 1;
    checkpoints_.assign(checkpoints * words_, 0);
    std::vector<std::uint64_t> row(words_, ~std::uint64_t{0});
    row[words_ - 1] = last_mask_;
    std::copy(row.begin(), row.end(), checkpoints_.begin());
    for (std::size_t r = 1; r <= m_; ++r) {
      step(row.data(), row.data(), r);
      if (r % block_ == 0) std::copy(row.begin(), row.end(), checkpoints_.begin() + (r / block_) * words_);
    }
    cache_.assign((block_ + 1) * words_, 0);
  }

  // Walks the middle from (0, 0) until it reaches its last old or new line; appends
  // the lines it writes and returns where it stopped.
  std::pair<std::size_t, std::size_t> walk(std::string& out, const std::vector<std::string_view>& a_lines,
                                           const std::vector<std::string_view>& b_lines) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < m_ && j < n_) {
      if (a_[i] == b_[j]) {
        ++i;
        ++j;
        continue;
      }
      const std::size_t r = m_ - i;
      const std::size_t k = n_ - j;
      // Row r first: loading its block brings row r - 1 along.
      const std::uint64_t right = lcs(r, k - 1);  // L(i, j + 1)
      const std::uint64_t below = lcs(r - 1, k);  // L(i + 1, j)
      if (below < right) {
        out.push_back('+');
        out.append(b_lines[j]);
        out.push_back('\n');
        ++j;
      } else {
        out.push_back('-');
        out.append(a_lines[i]);
        out.push_back('\n');
        ++i;
      }
    }
    return {i, j};
  }

 private:
  // Row r from row r - 1: (V + U) | (V & ~U) with U = V & match(old line m - r).
  void step(const std::uint64_t* prev, std::uint64_t* next, std::size_t r) {
    const std::uint32_t x = a_[m_ - r];
    const bool sparse = dense_of_[x] == kSparse;
    const std::uint64_t* match = sparse ? scratch_.data() : &dense_[dense_of_[x] * words_];
    if (sparse) {
      for (std::uint32_t p = occ_start_[x]; p < occ_start_[x + 1]; ++p) {
        scratch_[occ_[p] >> 6] |= std::uint64_t{1} << (occ_[p] & 63);
      }
    }
    unsigned char carry = 0;
    for (std::size_t w = 0; w < words_; ++w) {
      const std::uint64_t v = prev[w];
      const std::uint64_t u = v & match[w];
      unsigned long long sum = 0;
      carry = static_cast<unsigned char>(__builtin_uaddll_overflow(v, u, &sum) |
                                         __builtin_uaddll_overflow(sum, carry, &sum));
      next[w] = sum | (v & ~u);
    }
    next[words_ - 1] &= last_mask_;
    if (sparse) {
      for (std::uint32_t p = occ_start_[x]; p < occ_start_[x + 1]; ++p) scratch_[occ_[p] >> 6] = 0;
    }
  }

  const std::uint64_t* row(std::size_t r) {
    if (!cache_valid_ || r < cache_lo_ || r > cache_lo_ + block_) {
      // The walk asks for rows r and r - 1 with r falling; load the block holding both.
      const std::size_t b = (r == 0 ? 0 : (r - 1) / block_);
      cache_lo_ = b * block_;
      std::copy(checkpoints_.begin() + b * words_, checkpoints_.begin() + (b + 1) * words_, cache_.begin());
      const std::size_t hi = std::min(m_, cache_lo_ + block_);
      for (std::size_t q = cache_lo_ + 1; q <= hi; ++q) {
        step(&cache_[(q - 1 - cache_lo_) * words_], &cache_[(q - cache_lo_) * words_], q);
      }
      cache_valid_ = true;
    }
    return &cache_[(r - cache_lo_) * words_];
  }

  // LCS of the last r old lines and the last k new lines: zero bits of row r below k.
  std::uint64_t lcs(std::size_t r, std::size_t k) {
    const std::uint64_t* v = row(r);
    std::uint64_t ones = 0;
    const std::size_t full = k / 64;
    for (std::size_t w = 0; w < full; ++w) ones += std::popcount(v[w]);
    if (k % 64 != 0) ones += std::popcount(v[full] & ((std::uint64_t{1} << (k % 64)) - 1));
    return k - ones;
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::size_t m_;
  std::size_t n_;
  std::size_t words_;
  std::uint64_t last_mask_ = 0;
  std::vector<std::uint32_t> occ_start_;
  std::vector<std::uint32_t> occ_;
  std::vector<std::uint64_t> scratch_;
  static constexpr std::uint32_t kSparse = UINT32_MAX;
  std::vector<std::uint32_t> dense_of_;   // per line id: its mask's index, or kSparse
  std::vector<std::uint64_t> dense_;      // masks of the frequent lines
  std::size_t block_ = 1;
  std::vector<std::uint64_t> checkpoints_;
  std::vector<std::uint64_t> cache_;
  std::size_t cache_lo_ = 0;
  bool cache_valid_ = false;
};

void append_line(std::string& out, char sign, std::string_view line) {
  out.push_back(sign);
  out.append(line);
  out.push_back('\n');
}

}  // namespace

std::string omitted_diff(std::string_view path, std::uint64_t old_size, std::uint64_t new_size) {
  return fmt::format("--- a/{}\n+++ b/{}\ndiff omitted: {} bytes before, {} bytes after; too large for a line diff\n",
                     path, path, old_size, new_size);
}

std::optional<std::string> unified_diff(std::string_view path, std::string_view old_text,
                                        std::string_view new_text) {
  return bounded_unified_diff(path, old_text, new_text,
                              DiffLimits{SIZE_MAX, std::numeric_limits<std::uint64_t>::max()});
}

std::optional<std::string> bounded_unified_diff(std::string_view path, std::string_view old_text,
                                                std::string_view new_text, const DiffLimits& limits) {
  if (old_text.size() > limits.max_bytes || new_text.size() > limits.max_bytes) {
    if (old_text == new_text) return std::nullopt;
    return omitted_diff(path, old_text.size(), new_text.size());
  }
  const auto a_lines = platform::split_lines(old_text);
  const auto b_lines = platform::split_lines(new_text);
  const std::size_t m = a_lines.size();
  const std::size_t n = b_lines.size();

  std::size_t prefix = 0;
  while (prefix < m && prefix < n && a_lines[prefix] == b_lines[prefix]) ++prefix;
  if (prefix == m && prefix == n) return std::nullopt;
  std::size_t suffix = 0;
  while (suffix < m - prefix && suffix < n - prefix &&
         a_lines[m - 1 - suffix] == b_lines[n - 1 - suffix]) {
    ++suffix;
  }

  const std::uint64_t middle_pairs = static_cast<std::uint64_t>(m - prefix - suffix) * (n - prefix - suffix);
  if (middle_pairs > limits.max_line_pairs) return omitted_diff(path, old_text.size(), new_text.size());

  std::string out = "--- a/";
  out.append(path);
  out.append("\n+++ b/");
  out.append(path);
  out.push_back('\n');

  // The changed middle, with each distinct line numbered so that rows compare numbers.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto id_of = [&](std::string_view line) {
    return ids.emplace(line, static_cast<std::uint32_t>(ids.size())).first->second;
  };
  std::vector<std::uint32_t> a_mid;
  std::vector<std::uint32_t> b_mid;
  a_mid.reserve(m - prefix - suffix);
  b_mid.reserve(n - prefix - suffix);
  for (std::size_t i = prefix; i < m - suffix; ++i) a_mid.push_back(id_of(a_lines[i]));
  for (std::size_t j = prefix; j < n - suffix; ++j) b_mid.push_back(id_of(b_lines[j]));

  std::size_t i = prefix;
  std::size_t j = prefix;
  if (!a_mid.empty() && !b_mid.empty()) {
    std::vector<std::string_view> a_view(a_lines.begin() + prefix, a_lines.end() - suffix);
    std::vector<std::string_view> b_view(b_lines.begin() + prefix, b_lines.end() - suffix);
    MiddleWalk middle(a_mid, b_mid, static_cast<std::uint32_t>(ids.size()));
    auto [mi, mj] = middle.walk(out, a_view, b_view);
    i += mi;
    j += mj;
  }

  // Past the middle: greedy matching, adding when the old middle is used up, removing
  // when the new one is.
  const bool adding = (i == m - suffix);
  while (i < m && j < n) {
    if (a_lines[i] == b_lines[j]) {
      ++i;
      ++j;
    } else if (adding) {
      append_line(out, '+', b_lines[j++]);
    } else {
      append_line(out, '-', a_lines[i++]);
    }
  }
  while (i < m) append_line(out, '-', a_lines[i++]);
  while (j < n) append_line(out, '+', b_lines[j++]);
  return out;
}

}  // namespace morvaine::tool_host
