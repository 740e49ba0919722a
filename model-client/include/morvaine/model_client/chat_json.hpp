#pragma once
//! The JSON form of a chat message, used in model request bodies and in saved session
//! transcripts:
//!
//!     {"role":"user","content":"hello"}
//!     {"role":"user","content":[{"type":"text","text":"see"},
//!                               {"type":"image","media_type":"image/png","data":"iVBO..."}]}
//!
//! "content" is the text when the message has no image, else a list of parts: the text
//! (when not empty) then the images. Reading accepts the keys in any order, skips
//! unknown keys, takes a missing or null "content" as empty, joins several text parts
//! with line feeds, and rejects a repeated "role" or "content".

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvaine/model_client/chat.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/platform/json_reader.hpp"

namespace morvaine::model_client {

//! Appends the compact JSON of one message.
void write_chat_message(std::string& out, const ChatMessage& message);
//! Appends the compact JSON array of a transcript.
void write_chat_messages(std::string& out, std::span<const ChatMessage> messages);

//! The same form as a value, for documents laid out by their owner (pretty-printed
//! session files); keys in written order.
platform::OrderedJson chat_message_to_json(const ChatMessage& message);

//! Reads one message (an object); see the file comment for the rules.
void read_from_json(platform::JsonValueReader& reader, ChatMessage& message);
void read_from_json(platform::JsonValueReader& reader, Role& role);
void read_from_json(platform::JsonValueReader& reader, ModelClass& model_class);

//! Reads a transcript: a JSON array of messages, nothing but white space after it.
platform::JsonResult<std::vector<ChatMessage>> read_chat_messages(std::string_view text);

}  // namespace morvaine::model_client
