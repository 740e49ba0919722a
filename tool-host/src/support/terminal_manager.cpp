/*
 * Keeps a mutex-guarded table of background commands keyed by id. Each record carries a serial,
 * and readers hold a key of id and serial, so a reader left over from an earlier registration of
 * the same id cannot touch the newer record. Readers feed output through append_output, which
 * keeps only the newest kTerminalOutputCap bytes, while snapshot hands out the part not yet read
 * and advances the read offset. mark_exited freezes the run time, and an exited command is
 * announced once, either by take_finished_notices or by a snapshot taken after the exit.
 * start_reader and stop share a stopping flag so that no reader task outlives stop.
 */
#include "morvaine/tool_host/terminal_manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {

namespace text = morvaine::platform;

// An exited command reports its frozen ran_for. A running one reports now minus started, clamped
// to zero when `now` was taken before `started`.
SteadyClock::duration BackgroundTerminal::elapsed(SteadyClock::time_point now) const {
  if (ran_for) return *ran_for;
  auto d = now - started;
  return d < SteadyClock::duration::zero() ? SteadyClock::duration::zero() : d;
}

// Negative durations give 0. duration_cast truncates toward zero, so 59.9 s gives 59.
std::uint64_t whole_seconds(SteadyClock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::shared_ptr<TerminalManager> TerminalManager::create() {
  return std::make_shared<TerminalManager>();
}

// An id that is already present has its record replaced outright. The new serial makes every key
// issued for the old record stale, so find_ drops that record's late appends and exit marks.
TerminalRecordKey TerminalManager::register_terminal(std::string id, std::string command,
                                                     std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  BackgroundTerminal record;
  record.command = std::move(command);
  record.pid = pid;
  record.started = SteadyClock::now();
  record.serial = next_serial_++;
  // The key copies `id` here, before the next line moves it into the map.
  TerminalRecordKey key{id, record.serial};
  terminals_.insert_or_assign(std::move(id), std::move(record));
  return key;
}

// Callers must hold mutex_. Returns null for an unknown id, and also for a known id whose serial
// belongs to a later registration.
BackgroundTerminal* TerminalManager::find_(const TerminalRecordKey& key) {
  auto it = terminals_.find(key.id);
  if (it == terminals_.end() || it->second.serial != key.serial) return nullptr;
  return &it->second;
}

void TerminalManager::append_output(const TerminalRecordKey& key, std::string_view piece) {
  std::lock_guard lock(mutex_);
  BackgroundTerminal* record = find_(key);
  if (record == nullptr) return;
  record->buffer.append(piece);
  const std::string_view kept = record->output();
  // Example: with a cap of 10 and 12 kept bytes the surplus is 2. If byte 2 is inside a multibyte
  // character, the cut moves to 3 and 9 bytes stay. The read offset moves back by the cut, or to 0
  // if the reader had not got past the dropped part.
  if (kept.size() > kTerminalOutputCap) {
    // Keep only the newest output, cut at the first character start at or beyond the
    // surplus so no character is split.
    const std::size_t cut = text::ceil_char_boundary(kept, kept.size() - kTerminalOutputCap);
    record->kept_from += cut;
    record->read_offset = record->read_offset > cut ? record->read_offset - cut : 0;
    record->output_dropped = true;
  }
  // The dropped prefix is erased only once it reaches the cap, so an erase does not run on every
  // append. After this step kept_from is below the cap.
  if (record->kept_from >= kTerminalOutputCap) {
    record->buffer.erase(0, record->kept_from);
    record->kept_from = 0;
  }
}

void TerminalManager::mark_exited(const TerminalRecordKey& key,
                                  std::optional<std::int32_t> exit_code) {
  std::lock_guard lock(mutex_);
  BackgroundTerminal* record = find_(key);
  // A second exit mark changes nothing: the first exit code and run time stay.
  if (record == nullptr || record->exited) return;
  record->exit_code = exit_code;
  record->exited = true;
  record->ran_for = record->elapsed(SteadyClock::now());
}

// Looks up by id alone, with no serial check, so it reads the latest registration. Each call
// returns only output added since the previous call, and it clears the dropped flag after
// reporting it once. Seeing an exited command here counts as reporting it, so
// take_finished_notices will not announce it later.
std::optional<TerminalSnapshot> TerminalManager::snapshot(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(std::string(id));
  if (it == terminals_.end()) return std::nullopt;
  BackgroundTerminal& record = it->second;
  TerminalSnapshot snap;
  const std::string_view kept = record.output();
  snap.new_output = std::string(kept.substr(record.read_offset));
  record.read_offset = kept.size();
  snap.output_dropped = record.output_dropped;
  record.output_dropped = false;
  if (record.exited) record.reported = true;
  snap.command = record.command;
  snap.exit_code = record.exit_code;
  snap.exited = record.exited;
  snap.elapsed = record.elapsed(SteadyClock::now());
  return snap;
}

TerminalState TerminalManager::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(std::string(id));
  if (it == terminals_.end()) return TerminalState::unknown;
  return it->second.exited ? TerminalState::exited : TerminalState::running;
}

std::optional<std::string> TerminalManager::status(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(std::string(id));
  if (it == terminals_.end()) return std::nullopt;
  return shorten_middle(it->second.command, 80);
}

// Each line starts with its id, so sorting the lines mostly orders them by id.
std::vector<std::string> TerminalManager::running() const {
  std::lock_guard lock(mutex_);
  auto now = SteadyClock::now();
  std::vector<std::string> lines;
  for (const auto& [id, record] : terminals_) {
    if (!record.exited) lines.push_back(running_terminal_line(id, record, now));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> TerminalManager::take_finished_notices() {
  std::lock_guard lock(mutex_);
  // These pointers into the map stay valid because the map is not changed while the lock is held.
  std::vector<std::pair<std::string_view, BackgroundTerminal*>> due;
  for (auto& [id, record] : terminals_) {
    if (record.exited && !record.reported) due.emplace_back(id, &record);
  }
  // Any order would do; id order keeps the text stable from run to run.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto now = SteadyClock::now();
  std::vector<std::string> notices;
  for (auto& [id, record] : due) {
    record->reported = true;
    std::string code = record->exit_code ? std::to_string(*record->exit_code) : "unknown";
    notices.push_back(fmt::format(
        "Background command {} finished (exit {}) after {}: {}. Call check_terminal with this "
        "id to read its output.",
        id, code, format_duration(whole_seconds(record->elapsed(now))),
        shorten_middle(record->command, 160)));
  }
  return notices;
}

std::string TerminalManager::list_text() const {
  std::lock_guard lock(mutex_);
  // Exited records stay in the table, so this text appears only when nothing at all has been
  // registered.
  if (terminals_.empty()) return "no background commands are running";
  auto now = SteadyClock::now();
  std::vector<std::string> lines;
  lines.reserve(terminals_.size());
  for (const auto& [id, record] : terminals_) lines.push_back(terminal_status_line(id, record, now));
  std::sort(lines.begin(), lines.end());
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// Examples: 59 gives "59s", 125 gives "2m 5s", and 3725 gives "1h 2m" (the seconds are dropped).
std::string format_duration(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {}s", s / 60, s % 60);
  return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
}

// Counts characters, not bytes. Example with limit 80: a 100-character command becomes its first
// 40 characters, " … ", then its last 40. An odd limit loses one character to the halving.
std::string shorten_middle(std::string_view s, std::size_t limit) {
  if (text::char_count(s) <= limit) return std::string(s);
  std::size_t half = limit / 2;
  return fmt::format("{} … {}", text::take_chars(s, half), text::last_chars(s, half));
}

std::string running_terminal_line(std::string_view id, const BackgroundTerminal& record,
                                  SteadyClock::time_point now) {
  return fmt::format("{} (running {}): {}", id, format_duration(whole_seconds(record.elapsed(now))),
                     shorten_middle(record.command, 120));
}

std::string terminal_status_line(std::string_view id, const BackgroundTerminal& record,
                                 SteadyClock::time_point now) {
  // An exit without a known code shows plain "exited".
  std::string state = !record.exited      ? std::string("running")
                      : record.exit_code ? fmt::format("exited {}", *record.exit_code)
                                          : std::string("exited");
  return fmt::format("{}  [{} after {}]  pid {}  {}", id, state,
                     format_duration(whole_seconds(record.elapsed(now))), record.pid,
                     shorten_middle(record.command, 120));
}

void TerminalManager::start_reader(const boost::asio::any_io_executor& executor,
                                   boost::asio::awaitable<void> reader) {
  auto handle = readers_.spawn(executor, std::move(reader));
  // A reader added after `stop` cancelled the others is cancelled here: either this
  // load sees the flag, or the spawn came first and `stop`'s cancel reaches it.
  if (stopping_.load()) handle.abort();
}

// Not a coroutine: the readers are cancelled by the call itself.
boost::asio::awaitable<void> TerminalManager::stop() {
  // The flag is set before the cancel. A start_reader that spawned too late for cancel_all then
  // sees the flag and aborts its own reader.
  stopping_.store(true);
  readers_.cancel_all();
  // The caller must await this to know that every reader has finished.
  return readers_.wait_all();
}

}  // namespace morvaine::tool_host
