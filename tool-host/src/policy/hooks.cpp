/*
 * Reads hook definitions from JSON files and merges them into one lookup by event name.
 * parse_hooks_file turns one file's text into a table from event name to a list of HookDef,
 * reading each hook through the kHookDef record. load_hooks reads each file named in kHooksFiles
 * under a shared root, skips any file that cannot be read or parsed, and appends each event's
 * hooks in file order. HookSet then answers per event: hooks_for gives the merged list, and
 * has_command_hooks reports whether any hook in it has a command.
 */
#include "morvaine/tool_host/hooks.hpp"

#include <iterator>
#include <utility>

#include "morvaine/platform/file_io.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "morvaine/platform/text.hpp"

namespace morvaine::tool_host {

using platform::JsonFieldRule;
using platform::json_member;
using platform::JsonValueReader;

namespace {

// Extra key names accepted for fail_closed, so a file may also write "failClosed".
constexpr std::string_view kFailClosedAliases[] = {"failClosed"};
// Hooks are read as JSON objects by key (not positionally); every field but fail_closed may be
// absent.
constexpr auto kHookDef = platform::json_record<HookDef>(
    "HookDef",
    {
        json_member<&HookDef::type>("type", JsonFieldRule::Optional),
        json_member<&HookDef::command>("command", JsonFieldRule::Optional),
        json_member<&HookDef::matcher>("matcher", JsonFieldRule::Optional),
        json_member<&HookDef::timeout>("timeout", JsonFieldRule::Optional),
        // Absent means false; null is refused like any other non-boolean.
        json_member<&HookDef::fail_closed>("fail_closed", JsonFieldRule::Defaulted, kFailClosedAliases),
    },
    /*positional=*/false);

// "hooks" is Defaulted, so a file without it yields an empty table instead of failing.
constexpr platform::JsonFieldSpec kHooksFileFields[] = {{"hooks", JsonFieldRule::Defaulted}};
constexpr platform::JsonRecordSpec kHooksFileSpec{"HooksFile", kHooksFileFields, /*positional=*/false};

}  // namespace

void read_from_json(JsonValueReader& r, HookDef& out) { kHookDef.read(r, out); }

std::span<const HookDef> HookSet::hooks_for(std::string_view event) const {
  const auto found = hooks.find(event);
  // An unknown event gives an empty span, so callers can loop over the result without checking
  // first.
  if (found == hooks.end()) return {};
  // The span views the set's stored list and stays valid only while that list is unchanged.
  return found->second;
}

bool HookSet::has_command_hooks(std::string_view event) const {
  for (const HookDef& hook : hooks_for(event)) {
    if (hook.command) return true;
  }
  return false;
}

std::optional<HookTable> parse_hooks_file(std::string_view text) {
  HookTable table;
  // Each event's array is read element by element through read_from_json above.
  auto done = platform::read_json_text(text, [&](JsonValueReader& r) {
    r.read_record(kHooksFileSpec, [&](std::size_t, JsonValueReader& v) {
      v.read_map([&](std::string event, JsonValueReader& entry) {
        std::vector<HookDef> list;
        entry.read(list);
        // An event named twice keeps its later list.
        table.insert_or_assign(std::move(event), std::move(list));
      });
    });
  });
  // Any malformed part rejects the whole file, so no partial table is returned.
  if (!done) return std::nullopt;
  return table;
}

const std::filesystem::path& SharedPath::empty_path() {
  // A function-local static, so the returned reference stays valid for the program's life.
  static const std::filesystem::path empty;
  return empty;
}

HookSet load_hooks(SharedPath root) {
  HookSet set;
  set.root = std::move(root);
  // Files are read in kHooksFiles order, so for each event the hooks of an earlier file come
  // first.
  for (std::string_view relative : kHooksFiles) {
    const std::filesystem::path path = set.root.get() / relative;
    // Only a regular file is read, and opening never waits: a FIFO planted under that
    // name would otherwise block session creation for good.
    const platform::FileBytes file = platform::read_utf8_file(path);
    // A missing or unreadable file is skipped without an error.
    if (!file.bytes) continue;
    const std::string& text = *file.bytes;
    auto table = parse_hooks_file(text);
    if (!table) continue;
    for (auto& [event, list] : *table) {
      // operator[] creates an empty list the first time an event is seen.
      auto& merged = set.hooks[event];
      // Lists are appended, never replaced, so the same hook defined in two files runs twice.
      merged.insert(merged.end(), std::make_move_iterator(list.begin()),
                    std::make_move_iterator(list.end()));
    }
  }
  return set;
}

}  // namespace morvaine::tool_host
