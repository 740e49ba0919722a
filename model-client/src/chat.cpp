/*
 * Shared pieces of the model client: enum-to-text tables, error text for ModelError, a capped and
 * UTF-8-safe rendering of error bodies, and a default stream that wraps complete. The detail
 * helpers build the POST request, send it and turn transport failures and non-2xx statuses into
 * ModelError, leaving the 2xx body unread for the caller. write_json_f32 writes a float as JSON
 * with the fewest digits that round-trip as a 32-bit float.
 */
#include "morvaine/model_client/chat.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "morvaine/model_client/model_client.hpp"
#include "morvaine/platform/http_client.hpp"
#include "morvaine/platform/text.hpp"
#include "wire.hpp"
#include "wire_names.hpp"

namespace morvaine::model_client {
namespace {

// Merges several lambdas into one visitor for std::visit; the deduction guide lets it be built
// straight from the lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Indexes the table by the enum's value, so the enum order and kRoleTexts must match entry for
// entry.
std::string_view role_text(Role role) { return detail::kRoleTexts[static_cast<std::size_t>(role)]; }

std::string_view model_id(ModelClass model_class) {
  return detail::kModelIds[static_cast<std::size_t>(model_class)];
}

// Linear scan of kModelIds: the first equal entry gives the class, and an unknown id gives
// nullopt.
std::optional<ModelClass> model_class_from_id(std::string_view id) {
  for (std::size_t i = 0; i < std::size(detail::kModelIds); ++i) {
    if (detail::kModelIds[i] == id) return static_cast<ModelClass>(i);
  }
  return std::nullopt;
}

std::string ModelError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Transport& e) { return fmt::format("transport error: {}", e.text); },
          [](const Status& e) { return fmt::format("model gateway returned status {}: {}", e.code, e.body); },
          [](const Decode& e) { return fmt::format("decode error: {}", e.text); },
      },
      value);
}

// boost::system::result finds this by argument lookup when value() is taken from a result holding
// a ModelError; it throws a runtime_error with to_string's text and ignores the source location.
void throw_exception_from_error(const ModelError& error, const boost::source_location&) {
  throw std::runtime_error(error.to_string());
}

// cut says the caller's bytes were already truncated upstream. Example: with a body of
// kErrorBodyLimit + 10 bytes, the first kErrorBodyLimit bytes are kept, cut becomes true, and the
// text ends with kErrorBodyCutMark.
std::string error_body_text(std::string_view bytes, bool cut) {
  if (bytes.size() > kErrorBodyLimit) {
    bytes = bytes.substr(0, kErrorBodyLimit);
    cut = true;
  }
  // A cut may have split the last character: what is held back of it goes.
  platform::Utf8StreamDecoder decoder;
  std::string text = decoder.feed(bytes);
  // finish() flushes a partial character held at the end; it runs only for an uncut body, so a
  // complete body ending in a broken character still yields its replacement.
  if (!cut) text += decoder.finish();
  // An invalid byte becomes three: cut again so that the limit holds for the text.
  if (text.size() > kErrorBodyLimit) {
    text.resize(platform::floor_char_boundary(text, kErrorBodyLimit));
    cut = true;
  }
  if (cut) text += kErrorBodyCutMark;
  return text;
}

// Turns any HTTP failure into a Transport error; a timeout is visible in the text so logs can tell
// it from a refused connection.
ModelError error_chain_text(const platform::HttpError& error) {
  std::string text = error.chain_text();
  if (error.timed_out) text += " (timed out)";
  return ModelError::Transport{std::move(text)};
}

// Fallback for backends without streaming: one complete call, then the whole answer as a single
// piece. The result is returned whether or not the piece was delivered.
boost::asio::awaitable<ModelResult> ModelClient::stream(ChatRequest request, platform::Sender<StreamPiece> pieces) {
  auto result = co_await complete(std::move(request));
  if (!result) co_return result;  // `pieces` goes with this frame, unsent
  // A receiver that went away only drops the piece.
  pieces.send(StreamPiece::answer(result->text));
  co_return result;
}

namespace detail {

// Non-finite values become null, since JSON has no NaN or infinity.
void write_json_f32(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back as the same 32-bit float, laid out the way
  // ryu-based writers do: plain decimal for 1e-6 <= |v| < 1e13, else d.ddde±x.
  char buf[32];
  // 32 characters hold any float in scientific form, so the error code is not checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // The sign goes out first and only the magnitude is laid out; -0.0f comes out as "-0.0".
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  // Mantissa digits with the point removed, e.g. "1.5e+03" gives digits "15" and exponent 3.
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Only zero reaches a lone "0", written as "0.0" so the value still reads as a float.
  if (digits == "0") {
    out.append("0.0");
    return;
  }
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;    // v = digits * 10^k
  // Whole numbers: 1500.0f gives digits "15", kk 4, k 2, so "15" + "00" + ".0" = "1500.0".
  if (k >= 0 && kk <= 13) {
    out.append(digits);
    out.append(static_cast<std::size_t>(k), '0');
    out.append(".0");
  } else if (kk > 0 && kk <= 13) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.append(std::to_string(kk - 1));
  }
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // Clamps to zero instead of letting a negative duration wrap in the unsigned cast.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::string request_model(const ChatRequest& request) {
  // An explicit override wins over the class's table id.
  if (request.model_override) return *request.model_override;
  return std::string(model_id(request.model_class));
}

// Counts only message text bytes, not images; used to size request buffers and to estimate input
// tokens when a server reports none.
std::uint64_t request_text_bytes(std::span<const ChatMessage> messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += m.text.size();
  return total;
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

platform::HttpRequest json_post(std::string url, std::string_view bearer_token, std::string body) {
  platform::HttpRequest request("POST", std::move(url));
  // The authorization header is always set, so an empty token sends just "Bearer ".
  request.headers = {{"authorization", bearer(bearer_token)}, {"content-type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// Three outcomes: a transport failure becomes Transport, a 2xx response comes back with its body
// unread, and any other status becomes Status with the body read and capped.
boost::asio::awaitable<boost::system::result<platform::HttpResponse, ModelError>> send_to_backend(
    const platform::HttpClient& client, platform::HttpRequest request) {
  // Sets the cap the HTTP client applies to an error body; body_cut later reports whether that cap
  // cut it.
  request.error_body_limit = kErrorBodyLimit;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return error_chain_text(response.error());
  const auto status = response->status();
  if (status >= 200 && status <= 299) co_return std::move(*response);
  auto body = co_await response->read_all();
  // If the error body cannot be read, the status is still reported, with empty text.
  co_return ModelError::Status{status, body ? error_body_text(*body, response->body_cut()) : std::string()};
}

}  // namespace detail
}  // namespace morvaine::model_client
