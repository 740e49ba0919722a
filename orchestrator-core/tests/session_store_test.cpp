// Session files: the folder rule, the exact file text, the round trip through restore,
// and the files restore must pass over.
#include "morvaine/orchestrator/session_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/orchestrator/session_requests.hpp"
#include "morvaine/platform/runtime.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/run_sync.hpp"
#include "morvaine/testing/scoped_env.hpp"
#include "morvaine/testing/temp_dir.hpp"
#include "morvaine/tool_host/policy.hpp"

namespace morvaine::orchestrator {
namespace {

namespace fs = std::filesystem;
using model_client::ChatMessage;
using model_client::ModelClass;
using model_client::Role;
using testing::run_sync;

using testing::TempDir;

using testing::ScopedEnv;

// The file is opened in binary mode so no newline translation happens and the layout test can
// compare its text byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode writes the text unchanged, so the invalid UTF-8, byte-order-mark and truncated cases
// reach the disk exactly as built.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The mask keeps only the permission bits and drops the file-type and special bits. Because `st`
// is zero-initialized, a path that `stat` cannot read gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Every field except the transcript is fixed, so each test varies only the messages. The level
// parsed from "autopilot" is written as "permission": "full-auto" and comes back from restore as
// FullAuto.
SessionEntry entry_with(std::vector<ChatMessage> transcript) {
  SessionEntry entry;
  entry.goal = "fix the build";
  entry.agent_name = "coder";
  entry.agent_role = "engineer";
  entry.root = "/work/space";
  auto policy = std::make_shared<tool_host::SessionPolicy>();
  policy->allow = {"npm test"};
  policy->level = tool_host::parse_autonomy_level("autopilot");
  entry.policy = policy;
  entry.settings.model_class = ModelClass::Brisane;
  entry.transcript = std::make_shared<AsyncGuarded<std::vector<ChatMessage>>>(std::move(transcript));
  return entry;
}

// Every persistence test works in a fresh temporary state folder, so `sessions_dir()` resolves to
// `<temp>/sessions` and nothing outside it is touched. `env_` is declared after `state_`, so it is
// destroyed first: the variable is restored before the folder is removed.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("MORVAINE_STATE_DIR", state_.path().c_str()); }
  fs::path dir() const { return state_.path() / "sessions"; }

  TempDir state_;
  ScopedEnv env_;
};

// Resolution order: a usable MORVAINE_STATE_DIR, then HOME/.morvaine, then ./.morvaine. Each step
// changes one variable and checks which rule now decides the result.
TEST(SessionsDir, FollowsStateDirThenHomeThenCurrentFolder) {
  ScopedEnv env;
  env.set("MORVAINE_STATE_DIR", "/s");
  env.set("HOME", "/h");
  EXPECT_EQ(sessions_dir(), fs::path("/s/sessions"));
  // An empty value still counts as set: joining "" with "sessions" gives the relative path
  // "sessions", not the HOME fallback.
  env.set("MORVAINE_STATE_DIR", "");
  EXPECT_EQ(sessions_dir(), fs::path("sessions"));
  env.set("MORVAINE_STATE_DIR", "\xff");  // not UTF-8: counts as unset
  EXPECT_EQ(sessions_dir(), fs::path("/h/.morvaine/sessions"));
  env.set("MORVAINE_STATE_DIR", nullptr);
  EXPECT_EQ(sessions_dir(), fs::path("/h/.morvaine/sessions"));
  env.set("HOME", nullptr);
  EXPECT_EQ(sessions_dir(), fs::path("./.morvaine/sessions"));
}

// Only exact, case-sensitive ids select a class. No value, an empty string, upper case or a
// leading space all give Vant.
TEST(ParseModelClass, ExactIdsElseTheDefault) {
  const std::pair<std::optional<std::string_view>, ModelClass> cases[] = {
      {std::nullopt, ModelClass::Vant},
      {"velkor-velto-1.0", ModelClass::Velto},
      {"velkor-brisane-1.0", ModelClass::Brisane},
      {"velkor-quon-1.0", ModelClass::Quon},
      {"VELKOR-QUON-1.0", ModelClass::Vant},
      {" velkor-quon-1.0", ModelClass::Vant},
      {"", ModelClass::Vant},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("<none>"));
    EXPECT_EQ(parse_model_class(text), expected);
  }
}

TEST_F(PersistenceTest, WritesTheExactLayoutPrivatelyAndRestoresTheSameSession) {
  const auto id = *platform::parse_uuid("0f8e2a7c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
  // `blocking_pool()` is the shared test pool; `run_sync` below drives each coroutine to
  // completion on the test thread.
  SessionStore store({}, morvaine::testing::blocking_pool());
  store.insert(id, entry_with({
                       {Role::User, "look \u00e9 \"here\"", {{"image/png", "iVBO"}}},
                       {Role::Assistant, "", {{"image/gif", "R0lG"}}},
                       {Role::Tool, "", {}},
                   }));
  run_sync(store.persist(id));

  // The file is named after the id in lower-case hyphenated form plus ".json".
  const auto file = dir() / "0f8e2a7c-1b3d-4e5f-8a9b-0c1d2e3f4a5b.json";
  // Members come in a fixed order with a two-space indent. A message with text and images writes a
  // list of parts, and an empty text writes no text part. A message with neither writes
  // `"content": ""`. The é is written raw, quotes are escaped, and unset options are written as
  // null.
  EXPECT_EQ(read_file(file), R"({
  "id": "0f8e2a7c-1b3d-4e5f-8a9b-0c1d2e3f4a5b",
  "goal": "fix the build",
  "transcript": [
    {
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "look )" "\u00e9" R"( \"here\""
        },
        {
          "type": "image",
          "media_type": "image/png",
          "data": "iVBO"
        }
      ]
    },
    {
      "role": "assistant",
      "content": [
        {
          "type": "image",
          "media_type": "image/gif",
          "data": "R0lG"
        }
      ]
    },
    {
      "role": "tool",
      "content": ""
    }
  ],
  "agent_name": "coder",
  "agent_role": "engineer",
  "agent_mode": null,
  "root": "/work/space",
  "permission": "full-auto",
  "allow": [
    "npm test"
  ],
  "deny": [],
  "privacy_strict": false,
  "model_class": "velkor-brisane-1.0",
  "model_override": null,
  "reasoning_effort": null,
  "context_size": null
})");
  // The folder is created private to the owner (0700) and the file readable and writable by the
  // owner only (0600).
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  // Exactly one entry: the write left no temporary file beside the session file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

  // Restore reads the same folder, found through the fixture's MORVAINE_STATE_DIR, and keys each
  // entry by the session's id.
  auto restored = restore_sessions(morvaine::testing::blocking_pool());
  ASSERT_EQ(restored.size(), 1u);
  const auto& entry = restored.at(id);
  EXPECT_EQ(entry.goal, "fix the build");
  EXPECT_EQ(entry.agent_name, "coder");
  EXPECT_EQ(entry.agent_mode, std::nullopt);
  EXPECT_EQ(entry.root, fs::path("/work/space"));
  EXPECT_EQ(entry.settings.model_class, ModelClass::Brisane);
  EXPECT_EQ(entry.settings.context_window, std::nullopt);
  ASSERT_TRUE(entry.policy);
  EXPECT_EQ(entry.policy->level, tool_host::AutonomyLevel::FullAuto);
  EXPECT_EQ(entry.policy->allow, std::vector<std::string>{"npm test"});
  // The restored policy does not carry approval of everything.
  EXPECT_FALSE(entry.policy->approvals->all_approved());
  // `lock()` yields a guard; dereferencing and copying it gives the messages read back from the
  // file.
  const auto messages = *run_sync(entry.transcript->lock());
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, "look \u00e9 \"here\"");
  EXPECT_EQ(messages[0].images, (std::vector<model_client::ImagePart>{{"image/png", "iVBO"}}));
  EXPECT_EQ(messages[1].role, Role::Assistant);
  EXPECT_EQ(messages[1].text, "");
  EXPECT_EQ(messages[2].role, Role::Tool);
  // Nothing runs for it: it reads as finished, with no outcomes and no steering.
  ASSERT_TRUE(entry.outcomes);
  EXPECT_TRUE(entry.outcomes->outcomes.empty());
  EXPECT_FALSE(entry.is_running());
  EXPECT_FALSE(entry.steer_inbox);
  EXPECT_FALSE(entry.cancel.is_cancelled());
  EXPECT_EQ(entry.event_log->size(), 0u);
}

// A saved transcript lives in its file only: locking it reads it back (on the blocking
// pool), and once the file is gone there is nothing left to continue from.
TEST_F(PersistenceTest, ASavedOrRestoredTranscriptIsReadFromItsFileWhenLocked) {
  // A pool with a single thread still serves every file read the locks below need.
  platform::BlockingPool pool{1};
  const std::vector<ChatMessage> messages = {{Role::System, "rules"}, {Role::User, "hi", {{"image/png", "iVBO"}}}};
  const auto id = platform::new_uuid_v4();
  const auto file = dir() / (platform::to_string(id) + ".json");
  SessionStore store({}, pool);
  store.insert(id, entry_with(messages));
  run_sync(store.persist(id));
  ASSERT_TRUE(fs::exists(file));
  auto transcript = store.find(id)->transcript;
  // Locking right after persisting reads the file back and gives exactly the messages that were
  // inserted.
  EXPECT_EQ(*run_sync(transcript->lock()), messages);

  auto restored = restore_sessions(pool);
  ASSERT_EQ(restored.size(), 1u);
  // The file is removed after restore. The empty lock that follows shows the restored entry kept
  // no in-memory copy of its transcript.
  fs::remove(file);
  EXPECT_TRUE(run_sync(restored.at(id).transcript->lock())->empty());
  {
    // The saved session's copy was brought back above; put back, it is gone too.
    auto held = run_sync(transcript->lock());
    held.put_back();
  }
  // With the held copy put back, this lock goes to the file again, and the file no longer exists.
  EXPECT_TRUE(run_sync(transcript->lock())->empty());

  // A file under another name than its session's is read back from that name.
  const auto other = platform::new_uuid_v4();
  store.insert(other, entry_with(messages));
  run_sync(store.persist(other));
  // The file is renamed after it is written. Restore still keys it by its `id` member, and the
  // later lock reads the renamed file.
  fs::rename(dir() / (platform::to_string(other) + ".json"), dir() / "renamed.json");
  restored = restore_sessions(pool);
  // Only one session comes back, because the first session's file was removed above.
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(*run_sync(restored.at(other).transcript->lock()), messages);
}

TEST_F(PersistenceTest, WritesNothingForAnEmptyTranscriptOrAnUnknownSession) {
  SessionStore store({}, morvaine::testing::blocking_pool());
  const auto id = platform::new_uuid_v4();
  // An empty transcript leaves nothing worth continuing, so persisting it writes nothing;
  // persisting an id the store never saw writes nothing as well.
  store.insert(id, entry_with({}));
  run_sync(store.persist(id));
  run_sync(store.persist(platform::new_uuid_v4()));
  // Not even the folder is created.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(PersistenceTest, AFailedWriteLeavesNoTemporaryFileAndTheOldPathUntouched) {
  SessionStore store({}, morvaine::testing::blocking_pool());
  const auto id = platform::new_uuid_v4();
  store.insert(id, entry_with({{Role::User, "hi", {}}}));
  // A non-empty folder in the file's place: the file cannot replace it.
  const auto blocker = dir() / (platform::to_string(id) + ".json");
  // The folder has a file in it so that it cannot be replaced by a rename.
  fs::create_directories(blocker);
  write_file(blocker / "keep", "x");
  // Persist finishes here even though the write cannot take the folder's place.
  run_sync(store.persist(id));
  EXPECT_EQ(read_file(blocker / "keep"), "x");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);  // the folder alone
}

// A compact, valid session. Its root does not exist, its permission word is unknown and
// `privacy_strict` is true. `extra_members` is appended after `model_class` and just before the
// closing brace, so it can add unknown, repeated or oversized members.
std::string session_text(std::string_view id, std::string_view extra_members = {},
                         std::string_view model = "velkor-vant-1.0") {
  return std::string(R"({"id":")") + std::string(id) +
         R"(","goal":"g","transcript":[{"role":"user","content":"hi"}],"agent_name":"a","agent_role":"r",)"
         R"("root":"/nowhere/at/all","permission":"weird word","allow":[],"deny":[],"privacy_strict":true,)"
         R"("model_class":")" + std::string(model) + "\"" + std::string(extra_members) + "}";
}

TEST_F(PersistenceTest, RestorePassesOverEveryFileItCannotUse) {
  fs::create_directories(dir());
  const std::string good = "6f1c1d9e-2d0b-4c8e-9a37-5b7a2d7c0e11";
  // Upper-case digits and another file name: the member `id` is what counts.
  write_file(dir() / "anything.json", session_text("6F1C1D9E-2D0B-4C8E-9A37-5B7A2D7C0E11"));
  const std::string plain = "a3bb189e8bf94a12b8e7a0d4d6f7e8c9";  // 32 bare digits
  // Unknown members such as "later" and an explicit null `context_size` do not stop a file from
  // being restored.
  write_file(dir() / "plain.json", session_text(plain, R"(,"context_size":null,"later":{"x":[1]})"));

  const std::string other = platform::to_string(platform::new_uuid_v4());
  // Each entry shows one reason a file is skipped: wrong or upper-case extension, bare ".json", a
  // temporary name, truncated, empty, a leading byte-order mark, a non-UTF-8 byte, an unknown
  // model id, an empty transcript, a repeated member, a null goal, a context size of 4294967296
  // (one past the 32-bit unsigned range) or trailing text. They can all share `other` because none
  // of them is restored.
  const std::pair<std::string, std::string> skipped[] = {
      {"notes.txt", session_text(other)},
      {"x.JSON", session_text(other)},
      {".json", session_text(other)},
      {"." + other + ".json.tmp", session_text(other)},
      {"cut.json", session_text(other).substr(0, 40)},
      {"empty.json", ""},
      {"bom.json", "\xEF\xBB\xBF" + session_text(other)},
      {"latin1.json", session_text(other, ",\"agent_mode\":\"caf\xe9\"")},
      {"model.json", session_text(other, {}, "gpt-4")},
      {"no-transcript.json", R"({"id":")" + other + R"(","goal":"g","transcript":[],"agent_name":"a",)"
                                 R"("agent_role":"r","root":"/","permission":"","allow":[],"deny":[],)"
                                 R"("privacy_strict":false,"model_class":"velkor-vant-1.0"})"},
      {"dup.json", session_text(other, R"(,"goal":"again")")},
      {"null-goal.json", session_text(other, {}).replace(session_text(other).find("\"g\""), 3, "null")},
      {"big-context.json", session_text(other, R"(,"context_size":4294967296)")},
      {"trailing.json", session_text(other) + " x"},
  };
  for (const auto& [name, text] : skipped) write_file(dir() / name, text);
  // Without `deny` (a required member) and a folder whose name ends in .json.
  {
    auto text = session_text(other);
    // `"deny":[],` is 10 characters long, so the erase removes exactly that member and its comma.
    text.erase(text.find(R"("deny":[],)"), 10);
    write_file(dir() / "no-deny.json", text);
  }
  // A folder whose name ends in .json must be passed over like a file that cannot be read.
  fs::create_directories(dir() / "old.json");

  auto restored = restore_sessions(morvaine::testing::blocking_pool());
  // Two sessions come back: anything.json and plain.json.
  ASSERT_EQ(restored.size(), 2u);
  const auto& entry = restored.at(*platform::parse_uuid(good));
  // An unrecognised permission word falls back to DefaultApprovals rather than rejecting the file.
  EXPECT_EQ(entry.policy->level, tool_host::AutonomyLevel::DefaultApprovals);  // unknown word
  EXPECT_TRUE(entry.settings.privacy_strict);
  EXPECT_TRUE(entry.policy->hooks.is_empty());  // the root is gone: no hooks files
  // The 32 bare digits are read as the same uuid as its hyphenated form.
  EXPECT_EQ(restored.count(*platform::parse_uuid("a3bb189e-8bf9-4a12-b8e7-a0d4d6f7e8c9")), 1u);
  // Nothing was removed or repaired.
  EXPECT_TRUE(fs::exists(dir() / "cut.json"));
  EXPECT_TRUE(fs::exists(dir() / ("." + other + ".json.tmp")));
}

// Start-up checks each transcript without keeping it; a file is restored exactly when
// reading its transcript in full (as continuing the session does) succeeds with a
// message. Skipped members are only checked for form, kept strings in full.
TEST_F(PersistenceTest, RestoreJudgesTranscriptsAsTheFullReadingDoes) {
  fs::create_directories(dir());
  const std::string_view transcripts[] = {
      R"([{"role":"user","content":"hi"},{"role":"tool","content":""}])",
      R"([{"role":"assistant"}])",
      R"([{"role":"user","content":null,"extra":{"deep":[1,2,{"x":"\ud800"}]}}])",
      R"([{"role":"user","content":"caf\u00e9 \ud83d\ude00 \"quoted\"\n"}])",
      R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image","media_type":"image/png","data":"QQ=="}]}])",
      R"([{"role":"user","content":[{"type":"text","text":"a","other":5}]}])",
      R"([{"role":"user","content":[{"type":"te\u0078t","text":"\u00e9"},{"type":"image","media_type":"i","data":"Q\/"}]}])",
      R"([])",
      R"(null)",
      R"({"role":"user","content":"hi"})",
      R"([["user","hi"]])",
      R"([{"role":"robot","content":"hi"}])",
      R"([{"content":"hi"}])",
      R"([{"role":"user","role":"user"}])",
      R"([{"role":"user","content":5}])",
      R"([{"role":"user","content":{"text":"hi"}}])",
      R"([{"role":"user","content":[{"type":"image","media_type":"image/png"}]}])",
      R"([{"role":"user","content":[{"type":"text","text":"a","text":"b"}]}])",
      R"([{"role":"user","content":[{"type":"text","text":7}]}])",
      R"([{"role":"user","content":[7]}])",
      R"([{"role":"user","content":"\ud800"}])",
      R"([{"role":"user","content":"\udc00x"}])",
      R"([{"role":"user","content":"ok\ud83dx"}])",
      R"([{"role":"user","content":[{"type":"text","text":"\ud800"}]}])",
      R"([{"role":"user","content":[{"type":"image","media_type":"i","data":"\z"}]}])",
      R"([{"role":"user","content":"bad \q escape"}])",
      "[{\"role\":\"user\",\"content\":\"raw\ttab\"}]",
      R"([{"role":"user","content":"hi"},])",
      R"([{"role":"user","content":"hi"})",
  };
  const std::string_view plain = R"([{"role":"user","content":"hi"}])";
  std::vector<std::pair<platform::Uuid, bool>> expected;
  for (const auto transcript : transcripts) {
    const auto id = platform::new_uuid_v4();
    std::string text = session_text(platform::to_string(id));
    // Only the transcript member of the valid session text is swapped for the case under test, so
    // the transcript is the only reason a file can fail.
    text.replace(text.find(plain), plain.size(), transcript);
    write_file(dir() / (platform::to_string(id) + ".json"), text);
    // The expected verdict comes from the full reader: the file is restored exactly when the
    // transcript parses and holds at least one message, so `[]` counts as a rejection.
    const auto full = model_client::read_chat_messages(transcript);
    expected.emplace_back(id, full && !full->empty());
  }
  const auto restored = restore_sessions(morvaine::testing::blocking_pool());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(transcripts[i]);
    // Each case is checked against its own verdict. The total of 7 checked next also pins how many
    // of the cases are accepted.
    EXPECT_EQ(restored.count(expected[i].first) == 1, expected[i].second);
  }
  // The table holds both verdicts.
  EXPECT_EQ(restored.size(), 7u);
}

TEST_F(PersistenceTest, AFolderOfManyFilesIsReadWithThePoolsHelp) {
  fs::create_directories(dir());
  std::vector<std::string> ids;
  // 300 files, of which i = 0, 10, …, 290 (30 files) are cut to 60 characters, so 270 should come
  // back.
  for (int i = 0; i < 300; ++i) {
    ids.push_back(platform::to_string(platform::new_uuid_v4()));
    const auto text = session_text(ids.back());
    write_file(dir() / (ids.back() + ".json"), i % 10 == 0 ? text.substr(0, 60) : text);  // every tenth cut short
  }
  // Three threads read the files at once, and the result must match what a single reader would
  // give.
  platform::BlockingPool pool{3};
  const auto restored = restore_sessions(pool);
  EXPECT_EQ(restored.size(), 270u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The id of each file is checked individually, so a valid file cannot be lost or a truncated
    // one restored while the total still happens to be right.
    EXPECT_EQ(restored.count(*platform::parse_uuid(ids[i])), i % 10 == 0 ? 0u : 1u) << ids[i];
  }
}

TEST(SharedRoots, HandsOutOneCopyOfEachRoot) {
  SharedRoots roots;
  // Equal paths, given as a string or as a `fs::path`, yield the same stored object; different
  // paths yield different objects.
  tool_host::SharedPath a = roots.share("/work/a");
  const tool_host::SharedPath again = roots.share(fs::path("/work/a"));
  const tool_host::SharedPath b = roots.share("/work/b");
  EXPECT_EQ(&a.get(), &again.get());
  EXPECT_NE(&a.get(), &b.get());
  // A shared path compares equal to the plain path it holds.
  EXPECT_EQ(b, fs::path("/work/b"));
  // Copying, from a const or a mutable one, shares the path rather than making another.
  const tool_host::SharedPath copy = a;
  EXPECT_EQ(&copy.get(), &a.get());
}

// A root is held once however many sessions name it: the sessions of one root and their
// hook sets share it.
TEST_F(PersistenceTest, RestoredSessionsOfOneRootShareIt) {
  fs::create_directories(dir());
  const std::string ids[] = {platform::to_string(platform::new_uuid_v4()), platform::to_string(platform::new_uuid_v4()),
                             platform::to_string(platform::new_uuid_v4())};
  for (const auto& id : ids) write_file(dir() / (id + ".json"), session_text(id));
  {
    auto text = session_text(ids[2]);
    // "/nowhere/at/all" is 15 characters long, so only the third session's root becomes
    // "/elsewhere".
    text.replace(text.find("/nowhere/at/all"), 15, "/elsewhere");
    write_file(dir() / (ids[2] + ".json"), text);
  }
  const auto restored = restore_sessions(morvaine::testing::blocking_pool());
  ASSERT_EQ(restored.size(), 3u);
  const auto& a = restored.at(*platform::parse_uuid(ids[0]));
  const auto& b = restored.at(*platform::parse_uuid(ids[1]));
  const auto& other = restored.at(*platform::parse_uuid(ids[2]));
  EXPECT_EQ(&a.root.get(), &b.root.get());
  // The hook set of one session refers to the same root object that another session of that root
  // holds.
  EXPECT_EQ(&a.root.get(), &b.policy->hooks.root.get());
  EXPECT_EQ(other.root, fs::path("/elsewhere"));
  // A root named by a single session is still shared between that session and its hooks.
  EXPECT_EQ(&other.root.get(), &other.policy->hooks.root.get());
  EXPECT_NE(&a.root.get(), &other.root.get());
}

// A state folder without a sessions folder yields an empty table rather than an error.
TEST_F(PersistenceTest, NoFolderMeansNoSessions) { EXPECT_TRUE(restore_sessions(morvaine::testing::blocking_pool()).empty()); }

}  // namespace
}  // namespace morvaine::orchestrator
