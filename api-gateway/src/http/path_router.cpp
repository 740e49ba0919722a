/*
 * Builds a tree of route nodes keyed by path segment, and hands each request's path, query and
 * parameters to the chosen handler. `route` walks or extends the tree one segment at a time, and
 * the node where a pattern ends points to one Route record owned by `routes_`. `handle` splits the
 * target, matches its segments with backtracking that tries static children before the parameter
 * child, then picks the handler by method, using GET for HEAD when no HEAD handler exists.
 * Parameters found during matching are written straight into the RequestContext, so a failed
 * branch must remove what it added.
 */
#include "http/path_router.hpp"

#include <chrono>
#include <map>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "morvaine/platform/text.hpp"
#include "morvaine/platform/url.hpp"

namespace morvaine::api_gateway {

namespace asio = boost::asio;

// A body longer than `limit` is refused whole; otherwise its bytes are moved out, so a second read
// yields an empty body.
asio::awaitable<BodyOutcome> FixedBody::read(std::size_t limit) {
  BodyOutcome out;
  if (bytes_.size() > limit) {
    out.fault = BodyFault::too_large;
    co_return out;
  }
  out.bytes = std::move(bytes_);
  co_return out;
}

asio::awaitable<void> BodySource::closed() {
  // A timer set to the farthest time point does not fire on its own, so only cancellation ends the
  // wait, and that is rethrown as an error: this `closed` never returns normally.
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

std::optional<std::string_view> RequestContext::param(std::string_view name) const {
  // A linear scan in the order the parameters were matched; when a name occurs twice, the first
  // pair wins.
  for (const auto& [key, value] : params_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

bool RequestContext::is_websocket_upgrade() const {
  if (request_.method != "GET") return false;
  const auto upgrade = request_.headers.find("upgrade");
  return upgrade && platform::iequals_ascii(*upgrade, "websocket");
}

struct Router::Route {
  std::string pattern;
  std::vector<std::pair<std::string, Handler>> methods;
  //! "GET,HEAD,PUT": the methods in registration order, GET followed by HEAD.
  std::string allow;
};

// `statics` uses a transparent comparator so string_view segments are looked up without copying; a
// node has at most one parameter child, and `route` is non-null only where a registered pattern
// ends.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  Route* route = nullptr;
};

namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
  // The path begins with "/"; every "/" after it starts a new segment, so "/a/" has the
  // segments "a" and "" and never matches "/a".
  std::vector<std::string_view> segments;
  // Callers must pass a path beginning with "/"; "/" alone yields one empty segment, so a "/"
  // pattern sits under the root's static child "".
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_target(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: "scheme://authority/path?query".
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    target.remove_prefix(scheme_end + 3);
    const auto path_start = target.find_first_of("/?");
    if (path_start == std::string_view::npos) return std::pair{std::string("/"), std::string()};
    target.remove_prefix(path_start);
    if (target.front() == '?') {
      return std::pair{std::string("/"), std::string(target.substr(1))};
    }
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::pair{std::string(target), std::string()};
  return std::pair{std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

Router& Router::route(std::string_view pattern, std::string_view method, Handler handler) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("route pattern must begin with /");
  Node* node = root_.get();
  // Because a node holds one parameter name, "/s/:id" and "/s/:name" cannot share that depth and
  // the second is rejected.
  for (const auto segment : split_segments(pattern)) {
    if (segment.starts_with(':')) {
      const auto name = segment.substr(1);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param->param_name = std::string(name);
      } else if (node->param->param_name != name) {
        throw std::invalid_argument("conflicting parameter names in route " + std::string(pattern));
      }
      node = node->param.get();
    } else {
      auto it = node->statics.find(segment);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(segment), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  // Registering an existing pattern again reuses its Route, so its methods accumulate.
  if (!node->route) {
    routes_.push_back(std::make_unique<Route>());
    node->route = routes_.back().get();
    node->route->pattern = std::string(pattern);
  }
  Route& r = *node->route;
  for (const auto& [m, h] : r.methods) {
    if (m == method) throw std::invalid_argument("method registered twice for " + std::string(pattern));
  }
  r.methods.emplace_back(std::string(method), std::move(handler));
  if (!r.allow.empty()) r.allow.push_back(',');
  r.allow.append(method);
  // Example: PUT then GET gives allow "PUT,GET,HEAD".
  if (method == "GET") r.allow.append(",HEAD");
  return *this;
}

namespace {

template <typename NodeT, typename RouteT>
RouteT* match(const NodeT& node, const std::vector<std::string_view>& segments, std::size_t index,
              std::vector<std::pair<std::string, std::string>>& params) {
  // Success only where a pattern ended; a node that is only a prefix returns null so the caller
  // backtracks.
  if (index == segments.size()) return node.route;
  const auto segment = segments[index];
  if (auto it = node.statics.find(segment); it != node.statics.end()) {
    if (auto* found = match<NodeT, RouteT>(*it->second, segments, index + 1, params)) return found;
  }
  // An empty segment never binds a parameter. The pushed pair is popped when the deeper match
  // fails, so `params` holds only the winning branch: with "/a/b" and "/:x/c", the path "/a/c"
  // fails under static "a", then binds x = "a".
  if (node.param && !segment.empty()) {
    params.emplace_back(node.param->param_name, platform::percent_decode(segment));
    if (auto* found = match<NodeT, RouteT>(*node.param, segments, index + 1, params)) return found;
    params.pop_back();
  }
  return nullptr;
}

}  // namespace

asio::awaitable<HttpResponse> Router::handle(const HttpRequest& request, BodySource& body) const {
  auto parts = split_target(request.target);
  // A target naming no path, such as "*", is answered 404.
  if (!parts || parts->first.empty() || parts->first.front() != '/') co_return HttpResponse::empty(404);

  RequestContext ctx(request, body);
  ctx.path_ = std::move(parts->first);
  ctx.query_ = std::move(parts->second);
  // The segments view `ctx.path_`, which lives in `ctx`, so they stay valid throughout matching.
  const Route* route = match<Node, Route>(*root_, split_segments(ctx.path_), 0, ctx.params_);
  if (route == nullptr) co_return HttpResponse::empty(404);

  const Handler* handler = nullptr;
  // Method names compare case-sensitively; an explicitly registered HEAD handler is found here
  // before the GET fallback below.
  for (const auto& [m, h] : route->methods) {
    if (m == request.method) handler = &h;
  }
  if (handler == nullptr && request.method == "HEAD") {
    for (const auto& [m, h] : route->methods) {
      if (m == "GET") handler = &h;
    }
  }
  if (handler == nullptr) {
    auto response = HttpResponse::empty(405);
    response.headers.add("allow", route->allow);
    co_return response;
  }
  // The handler is awaited here so `ctx`, which refers to the request and body, outlives it.
  co_return co_await (*handler)(ctx);
}

}  // namespace morvaine::api_gateway
