/*
 * Tests `ModelError` display texts, how error bodies are cut and marked, exact model-class ids,
 * the float form used for temperatures, and chat-message JSON in both directions. Message writing
 * is checked two ways: `write_chat_message` appending to a string, and `chat_message_to_json`
 * followed by `to_compact`. Both must give the same bytes, and `read_chat_messages` must read them
 * back into an equal message. The reader is also given looser forms that it must accept. Its fault
 * texts, including line and column, are compared byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/model_client/chat_json.hpp"
#include "morvaine/platform/http_client.hpp"
#include "wire.hpp"

namespace morvaine::model_client {
namespace {

// `write_chat_message` appends to `out`, so starting from an empty string yields that one message
// alone.
std::string message_json(const ChatMessage& m) {
  std::string out;
  write_chat_message(out, m);
  return out;
}

TEST(ModelError, DisplayTexts) {
  EXPECT_EQ(ModelError(ModelError::Transport{"connection refused"}).to_string(),
            "transport error: connection refused");
  EXPECT_EQ(ModelError(ModelError::Status{503, "busy"}).to_string(), "model gateway returned status 503: busy");
  EXPECT_EQ(ModelError(ModelError::Status{429, ""}).to_string(), "model gateway returned status 429: ");
  EXPECT_EQ(ModelError(ModelError::Decode{"no choices in response"}).to_string(),
            "decode error: no choices in response");
}

TEST(ModelError, ErrorChainTextJoinsCausesAndMarksTimeOuts) {
  // `error_chain_text` joins the top message and its causes with ": " and appends " (timed out)"
  // when `timed_out` is set. Either way the result is a `Transport` error.
  platform::HttpError error("a", {"b", "c"}, false);
  EXPECT_EQ(error_chain_text(error).to_string(), "transport error: a: b: c");
  error.timed_out = true;
  EXPECT_EQ(error_chain_text(error).to_string(), "transport error: a: b: c (timed out)");
  EXPECT_TRUE(std::holds_alternative<ModelError::Transport>(error_chain_text(error).value));
}

TEST(ModelError, ErrorBodiesAreKeptToTheLimitAndMarkedWhereCut) {
  // `error_body_text` keeps at most `kErrorBodyLimit` bytes, cut on a character boundary. It
  // replaces invalid bytes with U+FFFD and appends `kErrorBodyCutMark` only when something was
  // cut, either here or earlier by the reader (`cut_before`).
  const std::string mark(kErrorBodyCutMark);
  std::string accents = "a";
  while (accents.size() < 80'000) accents += "\u00e9";
  struct Case {
    std::string_view name;
    std::string bytes;
    bool cut_before;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"at the limit: whole", std::string(kErrorBodyLimit, 'x'), false, std::string(kErrorBodyLimit, 'x')},
      {"one byte over", std::string(kErrorBodyLimit + 1, 'x'), false, std::string(kErrorBodyLimit, 'x') + mark},
      {"cut inside a character", accents, false, accents.substr(0, kErrorBodyLimit - 1) + mark},
      {"invalid bytes grow to the limit", std::string(30'000, '\xff'), false,
       [] {
         // Each invalid byte becomes the three-byte U+FFFD, so 30,000 input bytes grow past the
         // limit. Only as many whole replacements as fit in the limit are kept, that is, the
         // largest multiple of 3 bytes that does not exceed it.
         std::string out;
         while (out.size() + 3 <= kErrorBodyLimit) out += "\ufffd";
         return out;
       }() + mark},
      {"cut by the reader, last character split", "ok \xc3", true, "ok " + mark},
      {"short and whole, invalid byte replaced", "bad \xff", false, "bad \ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // When the reader has already cut the body, a trailing lone lead byte is dropped rather than
    // replaced, because it is an incomplete character at the cut. In a body that was never cut, an
    // invalid byte is replaced and no mark is added.
    const auto text = error_body_text(c.bytes, c.cut_before);
    EXPECT_EQ(text.size(), c.expected.size());
    EXPECT_TRUE(text == c.expected);
  }
}

// Ids convert both ways for all four classes. Reading from JSON accepts only the exact id: a case
// or version difference is an "unknown variant" error that lists every accepted id.
TEST(ModelClass, IdsReadExactly) {
  EXPECT_EQ(model_id(ModelClass::Vant), "velkor-vant-1.0");
  EXPECT_EQ(model_id(ModelClass::Brisane), "velkor-brisane-1.0");
  EXPECT_EQ(kDefaultModelClass, ModelClass::Vant);
  for (auto c : {ModelClass::Vant, ModelClass::Velto, ModelClass::Brisane, ModelClass::Quon}) {
    EXPECT_EQ(model_class_from_id(model_id(c)), c);
  }

  auto read = [](std::string_view text) { return platform::read_json_text_as<ModelClass>(text); };
  ASSERT_TRUE(read(R"("velkor-vant-1.0")"));
  EXPECT_EQ(*read(R"("velkor-vant-1.0")"), ModelClass::Vant);
  for (std::string_view bad : {R"("velkor-Vant-1.0")", R"("velkor-vant-1")"}) {
    SCOPED_TRACE(bad);
    auto r = read(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("unknown variant `"));
    EXPECT_NE(r.error().message.find("expected one of `velkor-vant-1.0`, `velkor-velto-1.0`, "
                                     "`velkor-brisane-1.0`, `velkor-quon-1.0`"),
              std::string::npos)
        << r.error().message;
  }
}

// Each value is written in its shortest form that reads back as the same float, with ".0" added to
// whole numbers and the sign kept on -0.0. The cases pin where exponent form starts: 1e-7 and 1e13
// use it, while 1e-5, 1.5e-6 and 1e12 are written out in full.
TEST(Temperature, ShortestFormThatReadsBackAsTheSameFloat) {
  struct Case {
    float value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.2f, "0.2"},        {1.0f, "1.0"},          {0.0f, "0.0"},      {-0.0f, "-0.0"},   {0.7f, "0.7"},
      {1.5f, "1.5"},        {2.0f, "2.0"},          {100.0f, "100.0"},  {1e-7f, "1e-7"},   {1e-5f, "0.00001"},
      {1.5e-6f, "0.0000015"}, {1e13f, "1e13"},      {1e12f, "1000000000000.0"}, {3.4028235e38f, "3.4028235e38"},
      {-0.25f, "-0.25"},
  };
  for (const auto& c : cases) {
    std::string out;
    detail::write_json_f32(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  // JSON has no NaN or infinity, so each of these is written as `null`.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    std::string out;
    detail::write_json_f32(out, bad);
    EXPECT_EQ(out, "null");
  }
}

TEST(ChatMessageJson, WritesStringContentOrParts) {
  const ImagePart png{"image/png", "iVBORw0KGgo="};
  const ImagePart jpg{"image/jpeg", "/9j/4AAQ"};
  struct Case {
    std::string_view name;
    ChatMessage message;
    std::string_view json;
  };
  const Case cases[] = {
      {"text", {Role::User, "hello", {}}, R"({"role":"user","content":"hello"})"},
      {"empty text", {Role::Assistant, "", {}}, R"({"role":"assistant","content":""})"},
      {"image only", {Role::User, "", {png}},
       R"({"role":"user","content":[{"type":"image","media_type":"image/png","data":"iVBORw0KGgo="}]})"},
      {"text and two images", {Role::Tool, "see", {png, jpg}},
       R"({"role":"tool","content":[{"type":"text","text":"see"},)"
       R"({"type":"image","media_type":"image/png","data":"iVBORw0KGgo="},)"
       R"({"type":"image","media_type":"image/jpeg","data":"/9j/4AAQ"}]})"},
      {"escapes", {Role::System, "a\"b\\c\n\t\x1b/é\x7f", {}},
       "{\"role\":\"system\",\"content\":\"a\\\"b\\\\c\\n\\t\\u001b/é\x7f\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_json(c.message), c.json);
    EXPECT_EQ(platform::to_compact(chat_message_to_json(c.message)), c.json);
    // Writing and reading back gives the same message.
    auto back = read_chat_messages("[" + std::string(c.json) + "]");
    ASSERT_TRUE(back) << back.error().to_string();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], c.message);
  }
}

TEST(ChatMessageJson, ReadsTheLooserFormsOthersWrite) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view text;
    std::size_t images;
  };
  // A missing or null content gives empty text, and unknown keys are skipped. Text parts are
  // joined so that a "\n" goes before each part only once some text has been gathered. For
  // example, "a", "", "b" gives "a\n\nb", "", "b" gives "b", and "a", "" gives "a\n". Images are
  // taken out of that order and kept in `images`. Within a part, key order does not matter and
  // extra keys are ignored, even an image's numeric "text".
  const Case cases[] = {
      {"role only", R"({"role":"user"})", "", 0},
      {"null content", R"({"content":null,"role":"user"})", "", 0},
      {"unknown key skipped", R"({"role":"user","name":"bob","content":"hi"})", "hi", 0},
      {"empty part list", R"({"role":"user","content":[]})", "", 0},
      {"parts a, empty, b", R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""},)"
                            R"({"type":"text","text":"b"}]})",
       "a\n\nb", 0},
      {"empty then b", R"({"role":"user","content":[{"type":"text","text":""},{"type":"text","text":"b"}]})", "b", 0},
      {"a then empty", R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""}]})", "a\n",
       0},
      {"type last, extra keys",
       R"({"role":"user","content":[{"text":"x","cache":{"k":1},"type":"text"},)"
       R"({"data":"AA==","type":"image","media_type":"image/gif","text":5}]})",
       "x", 1},
      {"images between texts lose their place",
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image","media_type":"m","data":"d"},)"
       R"({"type":"text","text":"b"}]})",
       "a\nb", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_chat_messages("[" + std::string(c.json) + "]");
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].role, Role::User);
    EXPECT_EQ((*read)[0].text, c.text);
    EXPECT_EQ((*read)[0].images.size(), c.images);
  }
}

TEST(ChatMessageJson, FaultsUseTheReadersTexts) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view error;
  };
  // Duplicate fields are rejected and the role is case-sensitive. Any content that is not null, a
  // string or a valid part list, including a single bad part inside the list, is reported with the
  // single untagged-enum message. Only the column changes between those cases.
  const Case cases[] = {
      {"not an array", R"({"role":"user"})", "invalid type: map, expected a sequence at line 1 column 0"},
      {"message not an object", R"(["hi"])", "invalid type: string \"hi\", expected struct Raw at line 1 column 5"},
      {"message as a list", R"([["user","hi"]])", "invalid type: sequence, expected struct Raw at line 1 column 2"},
      {"no role", R"([{"content":"x"}])", "missing field `role` at line 1 column 16"},
      {"second role", R"([{"role":"user","role":"tool"}])", "duplicate field `role` at line 1 column 22"},
      {"second content", R"([{"role":"user","content":"a","content":"b"}])",
       "duplicate field `content` at line 1 column 39"},
      {"capital role", R"([{"role":"User"}])",
       "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 15"},
      {"content a number", R"([{"role":"user","content":5}])",
       "data did not match any variant of untagged enum ContentField at line 1 column 27"},
      {"content an object", R"([{"role":"user","content":{"type":"text","text":"x"}}])",
       "data did not match any variant of untagged enum ContentField at line 1 column 52"},
      {"unknown part type", R"([{"role":"user","content":[{"type":"video","text":"x"}]}])",
       "data did not match any variant of untagged enum ContentField at line 1 column 55"},
      {"text part with a number", R"([{"role":"user","content":[{"type":"text","text":5}]}])",
       "data did not match any variant of untagged enum ContentField at line 1 column 52"},
      {"image part without data", R"([{"role":"user","content":[{"type":"image","media_type":"m"}]}])",
       "data did not match any variant of untagged enum ContentField at line 1 column 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_chat_messages(c.json);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace morvaine::model_client
