/*
 * Converts chat messages to and from JSON. A message with no images is written with its text as a
 * plain "content" string; with images, "content" becomes an array holding an optional text part
 * followed by one image part per image. The writer forms build straight into a string or as an
 * ordered JSON value with the same shape. Reading goes through the "Raw" record, whose
 * read_content takes either form and joins several text parts with newlines.
 */
#include "morvaine/model_client/chat_json.hpp"

#include <array>

#include "wire_names.hpp"

namespace morvaine::model_client {
namespace {

using platform::json_member;
using platform::json_record;
using platform::JsonFieldRule;
using platform::JsonKind;
using platform::JsonValueReader;

// Reported for any content that is neither a string nor an array made entirely of valid parts,
// whatever the element's own fault.
constexpr std::string_view kNoContentForm = "data did not match any variant of untagged enum ContentField";

//! One key of a content part as read: absent, a string, something else, or repeated.
struct PartKey {
  // repeated is kept apart from string so that a key given twice disqualifies the part.
  enum class State { absent, string, other, repeated } state = State::absent;
  std::string value;

  bool is_string() const { return state == State::string; }
};

//! Reads one element of a "content" array. Returns false (having consumed the element)
//! when it is not a valid text or image part.
bool read_content_part(JsonValueReader& reader, std::string& text, std::vector<ImagePart>& images) {
  // Without a kind nothing is consumed and the part counts as invalid.
  const auto kind = reader.peek_kind();
  if (!kind) return false;
  if (*kind != JsonKind::Object) {
    reader.skip_value();
    return false;
  }
  PartKey type, part_text, media_type, data;
  // Each known key goes to its slot; unknown keys are skipped, so extra fields in a part are
  // allowed.
  reader.read_map([&](std::string key_text, JsonValueReader& value) {
    const std::string_view key = key_text;
    PartKey* slot = key == "type"         ? &type
                    : key == "text"       ? &part_text
                    : key == "media_type" ? &media_type
                    : key == "data"       ? &data
                                          : nullptr;
    if (slot == nullptr) {
      value.skip_value();
      return;
    }
    const auto value_kind = value.peek_kind();
    // A second occurrence overwrites nothing: the slot becomes repeated, so
    // {"type":"text","text":"a","text":"b"} is not a valid text part.
    if (slot->state != PartKey::State::absent) {
      value.skip_value();
      slot->state = PartKey::State::repeated;
      return;
    }
    if (value_kind == JsonKind::String) {
      // The part's type decides what the part is; its text and data are only passed on.
      slot->value = slot == &type ? value.read_string() : value.read_text();
      slot->state = PartKey::State::string;
    } else {
      value.skip_value();
      slot->state = PartKey::State::other;
    }
  });
  // A part with no string "type" is invalid, whatever else it holds.
  if (reader.failed() || !type.is_string()) return false;
  if (type.value == "text" && part_text.is_string()) {
    // Text parts are joined with one newline, so parts "a" and "b" give "a\nb".
    if (!text.empty()) text.push_back('\n');
    text += part_text.value;
    return true;
  }
  // An image needs both media_type and data as strings; either missing or non-string makes the
  // part invalid.
  if (type.value == "image" && media_type.is_string() && data.is_string()) {
    images.push_back({std::move(media_type.value), std::move(data.value)});
    return true;
  }
  return false;
}

//! "content": null and absent never get here (the field is optional).
void read_content(JsonValueReader& reader, ChatMessage& message) {
  const auto kind = reader.peek_kind();
  if (!kind) return;
  // String content sets only the text; images stay as read_from_json reset them, i.e. empty.
  if (*kind == JsonKind::String) {
    message.text = reader.read_text();
    return;
  }
  // Numbers, booleans and objects are consumed and then fail the read.
  if (*kind != JsonKind::Array) {
    reader.skip_value();
    reader.fail(std::string(kNoContentForm));
    return;
  }
  std::string text;
  std::vector<ImagePart> images;
  bool all_valid = true;
  // Every element is read even after a bad one, so the reader ends past the whole array.
  reader.read_list([&](JsonValueReader& element) {
    if (!read_content_part(element, text, images)) all_valid = false;
  });
  // A failure inside the reader takes precedence over the generic no-match text.
  if (reader.failed()) return;
  if (!all_valid) {
    // Like any no-match of an untagged form: the element's own fault is not reported.
    reader.fail(std::string(kNoContentForm));
    return;
  }
  // Text and images are stored only when every part was valid, so a rejected array leaves the
  // message unchanged.
  message.text = std::move(text);
  message.images = std::move(images);
}

// A message passes through the record "Raw" while it is read.
constexpr auto kRaw = json_record<ChatMessage>(
    "Raw", {json_member<&ChatMessage::role>("role"), {{"content", JsonFieldRule::Optional}, &read_content}}, false);

}  // namespace

// Example: empty text and one image gives "content":[{"type":"image",...}] with no text part; text
// "hi" and no images gives "content":"hi".
void write_chat_message(std::string& out, const ChatMessage& message) {
  platform::JsonObjectWriter writer(out);
  writer.field("role", role_text(message.role));
  if (message.images.empty()) {
    writer.field("content", message.text);
  } else {
    std::string& content = writer.raw_field("content");
    content.push_back('[');
    // first decides where commas go, since the text part may or may not lead.
    bool first = true;
    if (!message.text.empty()) {
      platform::JsonObjectWriter part(content);
      part.field("type", "text").field("text", message.text);
      part.close();
      first = false;
    }
    for (const auto& image : message.images) {
      if (!first) content.push_back(',');
      first = false;
      platform::JsonObjectWriter part(content);
      part.field("type", "image").field("media_type", image.media_type).field("data", image.data);
      part.close();
    }
    content.push_back(']');
  }
  writer.close();
}

void write_chat_messages(std::string& out, std::span<const ChatMessage> messages) {
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_chat_message(out, messages[i]);
  }
  out.push_back(']');
}

// Builds the same shape as write_chat_message as a key-ordered JSON value, with "role" before
// "content".
platform::OrderedJson chat_message_to_json(const ChatMessage& message) {
  platform::OrderedJson json = platform::OrderedJson::object();
  json["role"] = std::string(role_text(message.role));
  if (message.images.empty()) {
    json["content"] = message.text;
    return json;
  }
  auto parts = platform::OrderedJson::array();
  if (!message.text.empty()) {
    platform::OrderedJson part = platform::OrderedJson::object();
    part["type"] = "text";
    part["text"] = message.text;
    parts.push_back(std::move(part));
  }
  for (const auto& image : message.images) {
    platform::OrderedJson part = platform::OrderedJson::object();
    part["type"] = "image";
    part["media_type"] = image.media_type;
    part["data"] = image.data;
    parts.push_back(std::move(part));
  }
  json["content"] = std::move(parts);
  return json;
}

void read_from_json(JsonValueReader& reader, Role& role) {
  const auto index = reader.read_variant(detail::kRoleTexts);
  // An out-of-range index means no text matched; the role is left as it was.
  if (index < std::size(detail::kRoleTexts)) role = static_cast<Role>(index);
}

void read_from_json(JsonValueReader& reader, ModelClass& model_class) {
  const auto index = reader.read_variant(detail::kModelIds);
  // Same rule as for roles: no match leaves the model class untouched.
  if (index < std::size(detail::kModelIds)) model_class = static_cast<ModelClass>(index);
}

void read_from_json(JsonValueReader& reader, ChatMessage& message) {
  // Reset first so fields the input leaves out, such as images, do not keep earlier values.
  message = ChatMessage{};
  kRaw.read(reader, message);
}

platform::JsonResult<std::vector<ChatMessage>> read_chat_messages(std::string_view text) {
  return platform::read_json_text_as<std::vector<ChatMessage>>(text);
}

}  // namespace morvaine::model_client
