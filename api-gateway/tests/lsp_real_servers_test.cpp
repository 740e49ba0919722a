// The bridge against real language servers (pinned npm peers and Debian's gopls), in
// workspaces whose paths hold spaces, "#" and non-ASCII letters. Real servers are slow
// to their first report, more so on a loaded machine: every wait here is generous.
#include <fstream>
#include <set>

#include "http/path_router.hpp"
#include "lsp/routes.hpp"
#include "morvaine/lsp/tools.hpp"
#include "morvaine/lsp/uri.hpp"
#include "morvaine/testing/blocking_pool.hpp"
#include "morvaine/testing/lsp_fixture.hpp"
#include "state/app_state.hpp"

namespace morvaine::api_gateway::testing {
namespace {

using namespace morvaine::lsp;
using namespace morvaine::lsp::testing;
using tool_host::ToolResult;

// Raises the request and initialize timeouts to 120 seconds each and keeps every other LspLimits
// default.
LspLimits patient_limits() {
  LspLimits limits;
  limits.request_timeout = std::chrono::seconds(120);
  limits.initialize_timeout = std::chrono::seconds(120);
  return limits;
}

// The request and body are taken by value, so they live in the coroutine frame for every
// suspension of router.handle.
boost::asio::awaitable<HttpResponse> serve(const Router& router, HttpRequest request, std::string body) {
  FixedBody source(std::move(body));
  co_return co_await router.handle(request, source);
}

class LspRealServers : public LspTest {
 protected:
  // Each test gets its own LspManager with the patient limits, built only after LspTest::SetUp has
  // prepared the fixture.
  void SetUp() override {
    LspTest::SetUp();
    use_path(false);
    manager_ = std::make_shared<LspManager>(patient_limits());
  }
  // Shutdown is awaited on the fixture runtime, so nothing started by this test's manager outlives
  // the test. It relies on SetUp having created manager_.
  void TearDown() override { run_on(runtime_, manager_->shutdown()); }

  //! A workspace whose path a uri must escape.
  fs::path odd_root(const std::string& name) { return tmp_.make(name + " #é"); }

  // Creates missing parent directories first, so nested paths like node_modules/typescript/lib
  // need one call. An existing file is overwritten, which the tests use to fix errors in place.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  // Both tools are rooted at the given workspace and share the test's manager and blocking pool.
  // Call it after writing the workspace and before the first call_ok, which would otherwise use a
  // null tool.
  void make_tools(const fs::path& root) {
    LspToolLimits limits{std::chrono::seconds(120)};
    get_errors_ = std::make_shared<GetErrorsTool>(root, manager_, runtime_.blocking_pool(), limits);
    find_references_ = std::make_shared<FindReferencesTool>(root, manager_, runtime_.blocking_pool(), limits);
  }

  // Records a failure both when the call itself errors and when the tool reports ok == false.
  // After a call error the text is empty, so the caller's string checks fail instead of crashing.
  std::string call_ok(const std::shared_ptr<tool_host::Tool>& tool, Json args) {
    auto result = run_on(runtime_, call_tool(tool, std::move(args)));
    EXPECT_TRUE(result) << (result ? "" : result.error().to_string());
    if (!result) return {};
    EXPECT_TRUE(result->ok) << result->text;
    return result->text;
  }

  std::shared_ptr<LspManager> manager_;
  std::shared_ptr<tool_host::Tool> get_errors_;
  std::shared_ptr<tool_host::Tool> find_references_;
};

TEST_F(LspRealServers, PyrightReportsFixesAndReferences) {
  const fs::path root = odd_root("py proj");
  write(root / "lib.py", "def helper(n: int) -> int:\n    return n + 1\n");
  write(root / "main.py", "from lib import helper\n\nvalue: int = helper(2)\nbad: int = \"text\"\n");
  write(root / "odd name #2.py", "count: str = 5\n");
  make_tools(root);

  // Positions are one-based: "bad: int = " is 11 characters, so the literal is at column 12. The
  // report quotes the offending line indented by four spaces.
  const std::string broken = call_ok(get_errors_, {{"path", "main.py"}});
  EXPECT_TRUE(broken.starts_with("1 error(s), 0 warning(s) in main.py\n\nmain.py:4:12: error: ")) << broken;
  EXPECT_NE(broken.find("\n    bad: int = \"text\""), std::string::npos) << broken;

  // Overwriting main.py checks that the next report reflects the new contents rather than the
  // earlier error.
  write(root / "main.py", "from lib import helper\n\nvalue: int = helper(2)\nbad: int = 3\n");
  EXPECT_EQ(call_ok(get_errors_, {{"path", "main.py"}}), "no problems reported in main.py");

  const std::string odd = call_ok(get_errors_, {{"path", "odd name #2.py"}});
  EXPECT_TRUE(odd.starts_with("1 error(s), 0 warning(s) in odd name #2.py\n\nodd name #2.py:1:14: error: ")) << odd;

  // Three references across two files: the definition in lib.py, and the import and the call in
  // main.py.
  const std::string references = call_ok(find_references_, {{"symbol", "helper"}, {"path", "lib.py"}});
  EXPECT_TRUE(references.starts_with("3 reference(s) to `helper` across 2 file(s)\n\n")) << references;
  for (const char* line : {"lib.py:1: def helper(n: int) -> int:", "main.py:1: from lib import helper",
                           "main.py:3: value: int = helper(2)"}) {
    EXPECT_NE(references.find(line), std::string::npos) << line << "\n" << references;
  }
}

TEST_F(LspRealServers, TypeScriptToolsAndRoutesNeverRunTheWorkspacesTypeScript) {
  const fs::path root = odd_root("ts proj");
  write(root / "tsconfig.json", R"({"compilerOptions":{"strict":true,"noEmit":true}})");
  // A TypeScript an agent planted: the server would prefer it to its own and run it.
  const std::string plant =
      "require('fs').writeFileSync(require('path').join(__dirname, '../../../planted-ran'), '');\n";
  // The planted script sits in root/node_modules/typescript/lib, so '../../../' from there is the
  // workspace root. It would create root/planted-ran, which the last check looks for.
  write(root / "node_modules" / "typescript" / "package.json",
        R"({"name":"typescript","version":"5.9.3","main":"lib/typescript.js"})");
  write(root / "node_modules" / "typescript" / "lib" / "tsserver.js", plant);
  write(root / "node_modules" / "typescript" / "lib" / "typescript.js", plant);
  const std::string util = "export function greet(name: string): string {\n  return 'hi ' + name;\n}\n";
  const std::string app = "import { greet } from './util';\n\nexport const n: number = greet('x');\n";
  write(root / "src" / "util.ts", util);
  write(root / "src" / "app.ts", app);
  make_tools(root);

  // The text is matched exactly, including the bracketed diagnostic code. Column 14 is n, after
  // the 13 characters of "export const ".
  const std::string broken = call_ok(get_errors_, {{"path", "src/app.ts"}});
  EXPECT_EQ(broken,
            "1 error(s), 0 warning(s) in src/app.ts\n\nsrc/app.ts:3:14: error: Type 'string' is not assignable to type "
            "'number'. [2322]\n    export const n: number = greet('x');");
  const std::string fixed_app = "import { greet } from './util';\n\nexport const n: string = greet('x');\n";
  write(root / "src" / "app.ts", fixed_app);
  EXPECT_EQ(call_ok(get_errors_, {{"path", "src/app.ts"}}), "no problems reported in src/app.ts");

  // Changing n's type to string clears the error. greet then has three references: its declaration
  // in util.ts, and the import and the call in app.ts.
  const std::string references = call_ok(find_references_, {{"symbol", "greet"}, {"path", "src/util.ts"}});
  EXPECT_TRUE(references.starts_with("3 reference(s) to `greet` across 2 file(s)\n\n")) << references;
  EXPECT_NE(references.find("src/util.ts:1: export function greet(name: string): string {"), std::string::npos)
      << references;
  EXPECT_NE(references.find("src/app.ts:3: export const n: string = greet('x');"), std::string::npos) << references;

  // The IDE's routes, on the same servers.
  auto shared = std::make_shared<AppState>(
      AppState::Parts{.roots = WorkspaceRoots{root, {root}}, .bus = event_bus::EventBus::create(16),
                      .blocking = morvaine::testing::blocking_pool(), .lsp = manager_});
  // The routes reach the same manager through AppState as the tools above.
  Router router;
  router.post("/v1/lsp/definition", lsp_definition(shared));
  router.post("/v1/lsp/references", lsp_references(shared));
  router.post("/v1/lsp/hover", lsp_hover(shared));
  router.post("/v1/lsp/rename", lsp_rename(shared));
  router.get("/v1/lsp/health", lsp_health(shared));
  // Each POST carries a JSON content type and the serialised body, so the route reads it through
  // the same body extractor as any client request.
  auto post = [&](const std::string& path, Json body) {
    HttpRequest request{"POST", path, 11, {}};
    request.headers.add("content-type", "application/json");
    return run_on(runtime_, serve(router, request, body.dump()));
  };
  auto get = [&](const std::string& target) {
    return run_on(runtime_, serve(router, HttpRequest{"GET", target, 11, {}}, ""));
  };
  // At `greet` in "export const n: string = greet('x');".
  const Json at_call = {{"lang", "typescript"}, {"path", "/src/app.ts"}, {"text", fixed_app},
                        {"line", 2},            {"character", 27}};

  auto definition = post("/v1/lsp/definition", at_call);
  ASSERT_EQ(definition.status, 200u) << definition.body;
  EXPECT_EQ(Json::parse(definition.body),
            Json::parse(R"([{"path":"src/util.ts","line":0,"character":16,"end_line":0,"end_character":21}])"));

  // Only the set of files is compared; the count and order of locations come from the server.
  auto refs = post("/v1/lsp/references", at_call);
  ASSERT_EQ(refs.status, 200u) << refs.body;
  std::set<std::string> paths;
  for (const auto& location : Json::parse(refs.body)) paths.insert(location["path"].get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{"src/app.ts", "src/util.ts"})) << refs.body;

  auto hover = post("/v1/lsp/hover", at_call);
  ASSERT_EQ(hover.status, 200u) << hover.body;
  EXPECT_NE(Json::parse(hover.body)["contents"].get<std::string>().find("greet(name: string): string"),
            std::string::npos)
      << hover.body;

  Json rename_body = at_call;
  rename_body["new_name"] = "salute";
  auto rename = post("/v1/lsp/rename", rename_body);
  ASSERT_EQ(rename.status, 200u) << rename.body;
  // The server's own uris, percent-encoded as it wrote them.
  EXPECT_NE(rename.body.find("salute"), std::string::npos) << rename.body;
  // file_uri percent-encodes the space, '#' and 'é' in the root, and the rename response must
  // contain that form for app.ts.
  EXPECT_NE(rename.body.find(file_uri(root / "src" / "app.ts")), std::string::npos) << rename.body;

  // A relative path that climbs out of the root is refused with 400 and a plain message.
  Json outside = at_call;
  outside["path"] = "../elsewhere/app.ts";
  auto refused = post("/v1/lsp/definition", outside);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "path escapes workspace");

  // Health reports availability for a language and an optional root: an unknown language or a root
  // like /nowhere gives false, and a missing lang is a 400 from query parsing.
  EXPECT_EQ(get("/v1/lsp/health?lang=typescript").body, R"({"available":true})");
  EXPECT_EQ(get("/v1/lsp/health?lang=cobol").body, R"({"available":false})");
  EXPECT_EQ(get("/v1/lsp/health?lang=go&root=%2Fnowhere").body, R"({"available":false})");
  auto no_lang = get("/v1/lsp/health?root=x");
  EXPECT_EQ(no_lang.status, 400u);
  EXPECT_EQ(no_lang.body, "Failed to deserialize query string: missing field `lang`");
  // Checked last, after every tool call and route, so the file would exist if the planted script
  // had been run at any point.
  EXPECT_FALSE(fs::exists(root / "planted-ran")) << "the workspace's TypeScript ran";
}

TEST_F(LspRealServers, GoplsReportsClearsAndFindsReferencesPastADocComment) {
  const fs::path root = odd_root("go proj");
  // go.mod makes the root a module. In main.go the tab counts as one column, so the string literal
  // after "var x int = " is at column 14.
  write(root / "go.mod", "module example.com/m\n\ngo 1.19\n");
  write(root / "main.go", "package main\n\nfunc main() {\n\tvar x int = \"s\"\n\t_ = x\n}\n");
  // The symbol's first mention in its file is the doc comment above its declaration.
  write(root / "greet.go", "package main\n\n// Greet says hello to name.\nfunc Greet(name string) string {\n"
                           "\treturn \"hi \" + name\n}\n");
  write(root / "use.go", "package main\n\nfunc a() string { return Greet(\"a\") }\n\n"
                         "func b() string { return Greet(\"b\") }\n");
  make_tools(root);
  const std::string broken = call_ok(get_errors_, {{"path", "main.go"}});
  EXPECT_TRUE(broken.starts_with("1 error(s), 0 warning(s) in main.go\n\nmain.go:4:14: error: ")) << broken;
  write(root / "main.go", "package main\n\nfunc main() {\n\tvar x int = 1\n\t_ = x\n}\n");
  EXPECT_EQ(call_ok(get_errors_, {{"path", "main.go"}}), "no problems reported in main.go");

  const std::string references = call_ok(find_references_, {{"symbol", "Greet"}, {"path", "greet.go"}});
  EXPECT_TRUE(references.starts_with("3 reference(s) to `Greet` across 2 file(s)\n\n")) << references;
  for (const char* line : {"greet.go:4: func Greet(name string) string {", "use.go:3: func a() string { return "
                           "Greet(\"a\") }", "use.go:5: func b() string { return Greet(\"b\") }"}) {
    EXPECT_NE(references.find(line), std::string::npos) << line << "\n" << references;
  }
}

}  // namespace
}  // namespace morvaine::api_gateway::testing
