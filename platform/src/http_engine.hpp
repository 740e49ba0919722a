#pragma once
//! The HTTP client's engine: libcurl's multi interface driven by one thread that owns
//! the multi handle. It sends one request as it is told and hands the response head
//! and body over as they arrive; what to send (redirects, hop checks, proxies, time-outs
//! of the whole exchange) is decided by the request API in http_client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "curl_library.hpp"
#include "morvaine/platform/detail/wait.hpp"
#include "morvaine/platform/http_client.hpp"

namespace morvaine::platform::detail {

//! One request, shared by the engine thread (which drives it) and the awaiting side.
struct HttpTransfer {
  HttpTransfer() = default;
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  ~HttpTransfer() {
    if (header_list != nullptr) curl().slist_free_all(header_list);
  }

  // Set up before the transfer starts, read-only afterwards.
  std::string log_url;
  std::string request_body;
  std::optional<std::size_t> error_body_limit;
  // Set for a hop that was checked and goes straight to its target: every connection
  // must go to an address the check saw, or pass `recheck`.
  bool check_connections = false;
  std::vector<PeerAddress> checked_addresses;  // engine thread only once started
  PeerCheck recheck;

  // Engine thread only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  bool in_multi = false;
  std::string refusal;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::vector<HttpHeader> hop_headers;

  // Guarded by `mutex`; the head fields are fixed once `head_ready` is set.
  std::mutex mutex;
  bool head_ready = false;
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string effective_url;
  std::string buffered;
  //! Body bytes taken from libcurl so far (read or still buffered).
  std::size_t body_bytes = 0;
  bool body_cut = false;
  bool paused = false;
  bool done = false;
  std::optional<HttpError> error;

  // The awaiting side, parked until the state above changes.
  WaitQueue waiters;

  //! Caller holds `mutex`.
  void notify_locked() { waiters.wake_all(); }
};

//! One request of a redirect chain, as it will be sent.
struct HopPlan {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  bool default_accept = true;
};

//! How a checked hop reaches its target: which proxy (empty: none), and what its
//! connections must go to when it goes straight there.
struct HopRoute {
  std::string proxy;
  std::vector<PeerAddress> addresses;
  PeerCheck recheck;
};

inline HttpError build_error(std::string log_url, std::string cause) {
  return HttpError{"error building request for url (" + std::move(log_url) + ")", {std::move(cause)}, false};
}

//! Waits until the engine drives transfers, starting it on the first call. Nothing
//! once it does; why it cannot otherwise (the same text for every later request).
//! On cancellation: throws `operation_aborted`; the engine goes on starting.
boost::asio::awaitable<std::optional<std::string>> engine_started();

//! A transfer of one hop, ready to start; only once `engine_started` said nothing.
//! `route`: how a checked hop reaches its target (null for an unchecked one).
HttpResult<std::shared_ptr<HttpTransfer>> make_transfer(HopPlan plan, const std::string& log_url,
                                                        std::optional<std::chrono::milliseconds> timeout,
                                                        std::optional<std::chrono::milliseconds> connect_timeout,
                                                        std::optional<std::size_t> error_body_limit,
                                                        const HopRoute* route);

//! Any thread: hands the transfer to the engine.
void start_transfer(std::shared_ptr<HttpTransfer> transfer);
//! Any thread: stops the transfer at once.
void abort_transfer(std::shared_ptr<HttpTransfer> transfer);
//! Any thread: resumes a transfer paused for a slow reader.
void resume_transfer(std::shared_ptr<HttpTransfer> transfer);

}  // namespace morvaine::platform::detail
