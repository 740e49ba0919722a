#pragma once
//! The daemon's own view of an HTTP exchange: plain values, no Beast, so that route
//! handlers and their tests compile without the HTTP library. The server converts
//! between these and the wire.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvaine::api_gateway {

//! Header fields in the order they were added; names compare without regard to case.
class HttpHeaders {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  //! The first field of that name.
  std::optional<std::string_view> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }
  //! Every field of that name, in order.
  std::vector<std::string_view> find_all(std::string_view name) const;

  void add(std::string name, std::string value);
  //! Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct HttpRequest {
  std::string method;   //!< as sent, for example "GET"
  std::string target;   //!< the request target as sent: path and query
  unsigned version = 11;  //!< 10 or 11
  HttpHeaders headers;
  //! The port of the daemon's listener that took the request (0: not known).
  std::uint16_t local_port = 0;
};

struct WebSocketUpgrade;
class BodyStream;

struct HttpResponse {
  unsigned status = 200;
  HttpHeaders headers;
  std::string body;

  //! Set by a route that upgrades the connection to a WebSocket (see `websocket.hpp`):
  //! the server completes the handshake and hands the connection over instead of
  //! writing this response.
  std::shared_ptr<WebSocketUpgrade> upgrade;

  //! Set for a body that is sent piece by piece as it is produced (a file read from
  //! disk) instead of `body`, with exactly `stream_length` bytes announced in the
  //! content length (see `body_stream.hpp`).
  std::shared_ptr<BodyStream> stream;
  std::uint64_t stream_length = 0;

  //! A plain-text answer ("text/plain; charset=utf-8"), the form of every error.
  static HttpResponse text(unsigned status, std::string body);
  //! A JSON answer ("application/json"); `body` is already compact JSON text.
  static HttpResponse json(unsigned status, std::string body);
  //! No body and no content type.
  static HttpResponse empty(unsigned status);
  //! A body of `length` bytes taken from `stream`; no content type.
  static HttpResponse streamed(unsigned status, std::uint64_t length, std::shared_ptr<BodyStream> stream);
};

}  // namespace morvaine::api_gateway
