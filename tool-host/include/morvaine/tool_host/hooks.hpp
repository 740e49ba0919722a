#pragma once
//! Hooks files and the session's hook set.
//!
//! A workspace declares hooks in ".morvaine/hooks.json" and ".cursor/hooks.json" under
//! its root: shell commands attached to fixed points of an agent's work, each of which
//! sees the action as JSON on its standard input and may veto it (see hook_runner.hpp).
//! The two files are read once per session and merged, per event, into one `HookSet`
//! that is never changed afterwards.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvaine::tool_host {

//! One hook as a hooks file declares it.
struct HookDef {
  //! "prompt" marks a prompt hook, which is never run; anything else is a command hook.
  std::optional<std::string> type;
  //! The shell command; a hook without one is never run.
  std::optional<std::string> command;
  //! When present, the hook runs only for targets that contain it (plain, case-sensitive).
  std::optional<std::string> matcher;
  //! Time limit of one run in milliseconds; 30000 when absent.
  std::optional<std::uint64_t> timeout;
  //! A run that fails (cannot start, breaks, runs out of time) blocks the action.
  bool fail_closed = false;

  friend bool operator==(const HookDef&, const HookDef&) = default;
};

//! The hooks of one file, by event name, each list in file order.
using HookTable = std::map<std::string, std::vector<HookDef>, std::less<>>;

//! A path that its copies share: a workspace root named by every session (and its hook
//! set) that works in it is held once, not once per session. Immutable; reads as the
//! `std::filesystem::path` it holds, and compares by that path.
class SharedPath {
 public:
  SharedPath() = default;
  //! From anything a path is made from (a path, a string, a C string).
  template <typename Source>
    requires(!std::same_as<std::remove_cvref_t<Source>, SharedPath> &&
             std::constructible_from<std::filesystem::path, Source &&>)
  SharedPath(Source&& source)  // NOLINT(google-explicit-constructor): stands in for a path
      : path_(std::make_shared<const std::filesystem::path>(std::forward<Source>(source))) {}

  const std::filesystem::path& get() const { return path_ ? *path_ : empty_path(); }
  operator const std::filesystem::path&() const { return get(); }  // NOLINT(google-explicit-constructor)
  const std::filesystem::path* operator->() const { return &get(); }

  friend bool operator==(const SharedPath& a, const SharedPath& b) { return a.get() == b.get(); }
  friend bool operator==(const SharedPath& a, const std::filesystem::path& b) { return a.get() == b; }

 private:
  static const std::filesystem::path& empty_path();

  std::shared_ptr<const std::filesystem::path> path_;
};

//! A session's hooks: immutable once loaded, read concurrently without locking.
struct HookSet {
  //! The workspace root the files were read from; hooks run with it as working directory.
  SharedPath root;
  //! Event name -> hooks in run order.
  HookTable hooks;

  //! The event's hooks in run order (exact, case-sensitive name); empty when none.
  std::span<const HookDef> hooks_for(std::string_view event) const;
  //! True when the event has at least one hook with a command (type and matcher aside).
  bool has_command_hooks(std::string_view event) const;
  //! True when the set holds no event at all.
  bool is_empty() const { return hooks.empty(); }
};

//! The hooks files under a workspace root, in the order they are merged.
inline constexpr std::string_view kHooksFiles[] = {".morvaine/hooks.json", ".cursor/hooks.json"};

//! Reads the text of one hooks file. None when the file is to be skipped: not exactly one
//! JSON object, `hooks` not an object of arrays of hook objects, a value of the wrong
//! type, or a key given twice in one hook (`fail_closed` and `failClosed` count as one).
//! An event named twice in `hooks` keeps its later list.
std::optional<HookTable> parse_hooks_file(std::string_view text);

//! Reads both hooks files under `root` and merges them: per event, the hooks of
//! ".morvaine/hooks.json" first, then those of ".cursor/hooks.json". A missing,
//! unreadable, non-UTF-8 or malformed file contributes nothing and is not reported.
//! The set keeps `root` itself (shared, not copied).
HookSet load_hooks(SharedPath root);

}  // namespace morvaine::tool_host
