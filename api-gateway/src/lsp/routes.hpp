#pragma once
//! The /v1/lsp routes: the IDE asks the language servers about the document it is
//! editing (definition, references, hover, rename) and whether a language's server can
//! run (health).
//!
//! The IDE's buffer is the source of truth: every POST route hands the server the text
//! the request carries before it asks, and never reads the document from disk.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "http/extract.hpp"
#include "http/message.hpp"
#include "http/path_router.hpp"
#include "morvaine/lsp/client.hpp"
#include "morvaine/lsp/locations.hpp"
#include "morvaine/platform/json_reader.hpp"
#include "routes/routes.hpp"

namespace morvaine::api_gateway {

class AppState;

//! The body of the four POST routes.
struct LspReq {
  std::string lang;  //!< a key of the launch table, exactly
  std::string path;  //!< relative to the root; leading "/" ignored
  std::string text;  //!< the IDE's whole current text of the document
  std::uint32_t line = 0;
  std::uint32_t character = 0;
  std::string new_name;  //!< rename only
  std::string root;      //!< empty: the default root
};
void read_from_json(platform::JsonValueReader& r, LspReq& out);

//! The query of GET /v1/lsp/health.
struct LspHealthQuery {
  std::string lang;
  std::string root;
};
//! Reads the query (`read_query`): "lang" required, "root" optional; a root holding a
//! NUL is refused, a language is only looked up.
Extracted<LspHealthQuery> read_lsp_health_query(const RequestContext& ctx);

//! A document handed to its server: the resolved root, the server, the document's uri.
struct PreparedLspDocument {
  std::filesystem::path root;
  std::shared_ptr<lsp::LspClient> client;
  std::string uri;
};

//! The shared first step of the POST routes: refuses a text above the manager's
//! document limit (413), resolves the root (400 with its text), confines the path to it
//! (400 "path escapes workspace") and refuses one that names a FIFO, socket or device
//! (400 "not a regular file"), both on the state's blocking pool; gets the language
//! server (503 with its text), and syncs the request's text as the document's content
//! (500 with its text).
boost::asio::awaitable<boost::system::result<PreparedLspDocument, RouteError>> prepare_lsp_document(
    const AppState& state, const LspReq& request);

//! 200 with the JSON array of locations.
HttpResponse lsp_locations_reply(const std::vector<lsp::LspLocation>& locations);

Handler lsp_definition(std::shared_ptr<AppState> state);
Handler lsp_references(std::shared_ptr<AppState> state);
Handler lsp_hover(std::shared_ptr<AppState> state);
Handler lsp_rename(std::shared_ptr<AppState> state);
Handler lsp_health(std::shared_ptr<AppState> state);

}  // namespace morvaine::api_gateway
