// Hooks files: what is accepted, what is rejected whole, and how the two files merge.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core_test_support.hpp"
#include "morvaine/tool_host/hooks.hpp"

namespace morvaine::tool_host {
namespace {

using morvaine::testing::TempDir;
using testing::write_text;

// Each case must make parse_hooks_file return an empty result. The table covers JSON outside
// strict JSON: a trailing comma, a comment, a second top-level value. It also covers a wrong shape
// at each level, fields of the wrong type, and duplicate keys inside one hook or at the top level.
// Those duplicates are refused whole, while a duplicated event name is accepted in
// ReadsHookDefinitions.
TEST(HooksFile, RejectsAFileWhole) {
  struct Case {
    std::string_view name;
    std::string_view text;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"hooks null", R"({"hooks": null})"},
      {"trailing comma", R"({"hooks": {"stop": [],}})"},
      {"comment", "// hooks\n{\"hooks\": {}}"},
      {"second value", R"({"hooks": {}} {})"},
      {"not an object", R"([{"hooks": {}}])"},
      {"hooks not an object", R"({"hooks": []})"},
      {"event not an array", R"({"hooks": {"stop": {"command": "x"}}})"},
      {"hook not an object", R"({"hooks": {"stop": ["echo"]}})"},
      {"fractional timeout", R"({"hooks": {"stop": [{"command": "x", "timeout": 1.5}]}})"},
      {"negative timeout", R"({"hooks": {"stop": [{"command": "x", "timeout": -1}]}})"},
      {"string timeout", R"({"hooks": {"stop": [{"command": "x", "timeout": "5"}]}})"},
      {"fail_closed null", R"({"hooks": {"stop": [{"command": "x", "fail_closed": null}]}})"},
      {"fail_closed string", R"({"hooks": {"stop": [{"command": "x", "fail_closed": "yes"}]}})"},
      {"command a number", R"({"hooks": {"stop": [{"command": 5}]}})"},
      {"both fail_closed spellings",
       R"({"hooks": {"stop": [{"command": "x", "fail_closed": true, "failClosed": true}]}})"},
      {"a key twice in a hook", R"({"hooks": {"stop": [{"command": "a", "command": "b"}]}})"},
      {"hooks key twice", R"({"hooks": {}, "hooks": {}})"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the case name; the loop alone would report only the
    // EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_hooks_file(c.text));
  }
}

TEST(HooksFile, ReadsHookDefinitions) {
  // The input mixes tolerated extras. An unknown top-level key and an unknown hook key are
  // ignored. Null for type, command, matcher or timeout reads as absent. Either spelling of
  // fail_closed is accepted, as long as a hook uses only one.
  const auto table = parse_hooks_file(R"({
    "version": 1,
    "hooks": {
      "preToolUse": [
        {"command": "a", "matcher": "grep", "timeout": 500, "failClosed": true, "extra": [1]},
        {"type": "prompt", "command": null, "matcher": null, "timeout": null}
      ],
      "stop": [{"command": "first"}],
      "stop": [{"command": "second", "fail_closed": false}]
    }
  })");
  ASSERT_TRUE(table);
  // HookDef fields go in order type, command, matcher, timeout, fail_closed; a hook that never
  // states fail_closed gets false.
  const HookTable expected = {
      {"preToolUse",
       {HookDef{std::nullopt, "a", "grep", 500, true}, HookDef{"prompt", std::nullopt, std::nullopt, std::nullopt, false}}},
      // An event named twice keeps the later list.
      {"stop", {HookDef{std::nullopt, "second", std::nullopt, std::nullopt, false}}},
  };
  EXPECT_EQ(*table, expected);
  // A document without a "hooks" key and one with an empty object both parse to an empty table,
  // and whitespace around the value is allowed.
  EXPECT_EQ(parse_hooks_file("{}"), HookTable{});
  EXPECT_EQ(parse_hooks_file(" {\"hooks\": {}}\n"), HookTable{});
}

TEST(LoadHooks, MergesBothFilesPerEventAndSkipsABadOne) {
  TempDir dir;
  // The .morvaine file's hooks come first and the .cursor file's are appended after them per
  // event, so preToolUse reads m1, m2, c1.
  write_text(dir.path() / ".morvaine/hooks.json",
             R"({"hooks": {"preToolUse": [{"command": "m1"}, {"command": "m2"}]}})");
  write_text(dir.path() / ".cursor/hooks.json",
             R"({"hooks": {"preToolUse": [{"command": "c1"}], "stop": [{"type": "prompt", "command": "p"}]}})");
  HookSet set = load_hooks(dir.path());
  EXPECT_EQ(set.root, dir.path());
  ASSERT_EQ(set.hooks_for("preToolUse").size(), 3U);
  EXPECT_EQ(set.hooks_for("preToolUse")[0].command, "m1");
  EXPECT_EQ(set.hooks_for("preToolUse")[1].command, "m2");
  EXPECT_EQ(set.hooks_for("preToolUse")[2].command, "c1");
  // Event names are looked up case-sensitively, so a differently cased name finds nothing.
  EXPECT_TRUE(set.hooks_for("pretooluse").empty());
  // A prompt hook with a command still counts as a command hook.
  EXPECT_TRUE(set.has_command_hooks("stop"));
  EXPECT_FALSE(set.has_command_hooks("postToolUse"));
  EXPECT_FALSE(set.is_empty());

  // One bad hook discards its whole file; the other file still applies.
  write_text(dir.path() / ".morvaine/hooks.json",
             R"({"hooks": {"preToolUse": [{"command": "m1"}, {"command": "m2", "timeout": -5}]}})");
  // One negative timeout rejects the whole .morvaine file, so only c1 from the .cursor file is
  // left.
  set = load_hooks(dir.path());
  ASSERT_EQ(set.hooks_for("preToolUse").size(), 1U);
  EXPECT_EQ(set.hooks_for("preToolUse")[0].command, "c1");

  // A file that is not UTF-8 is skipped too.
  write_text(dir.path() / ".cursor/hooks.json", "{\"hooks\": {\"stop\": [{\"command\": \"\xff\"}]}}");
  // Both files now fail, so no event remains at all.
  set = load_hooks(dir.path());
  EXPECT_TRUE(set.is_empty());
}

TEST(LoadHooks, NoFilesGiveAnEmptySetButAnEmptyEventListCounts) {
  TempDir dir;
  // With neither file present the set is empty.
  EXPECT_TRUE(load_hooks(dir.path()).is_empty());
  // Something that is not a regular file under the name is skipped, not opened.
  std::filesystem::create_directories(dir.path() / ".morvaine");
  // A FIFO under the first name would block an open for reading. It and a directory under the
  // second name must both be passed over without error.
  ASSERT_EQ(::mkfifo((dir.path() / ".morvaine/hooks.json").c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / ".cursor/hooks.json");
  EXPECT_TRUE(load_hooks(dir.path()).is_empty());
  std::filesystem::remove(dir.path() / ".cursor/hooks.json");
  // An event with an empty list still makes the set non-empty, yet that event has no command
  // hooks.
  write_text(dir.path() / ".cursor/hooks.json", R"({"hooks": {"stop": []}})");
  const HookSet set = load_hooks(dir.path());
  EXPECT_FALSE(set.is_empty());
  EXPECT_FALSE(set.has_command_hooks("stop"));
}

}  // namespace
}  // namespace morvaine::tool_host
