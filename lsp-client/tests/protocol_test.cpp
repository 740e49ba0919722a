// The language-server bridge's pure parts: framing, document URIs, the reader's
// dispatch, location and hover reading, the diagnostics report and symbol lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvaine/lsp/client.hpp"
#include "morvaine/lsp/framing.hpp"
#include "morvaine/lsp/locations.hpp"
#include "morvaine/lsp/uri.hpp"
#include "morvaine/lsp/tools.hpp"
#include "morvaine/platform/json.hpp"
#include "morvaine/testing/temp_dir.hpp"

namespace morvaine::lsp {
namespace {

namespace fs = std::filesystem;
using Kind = LspFrameDecoder::Next::Kind;

// --------------------------------------------------------------------------------------
// Framing

TEST(LspFraming, WritesOnlyTheContentLengthHeader) {
  // The body {"a":"é"} is 9 characters but 10 bytes, because é takes two bytes in UTF-8, so the
  // header counts bytes, not characters.
  EXPECT_EQ(lsp_frame(R"({"a":"é"})"), "Content-Length: 10\r\n\r\n{\"a\":\"é\"}");
}

// Each case lists a raw stream and the bodies it must yield, covering the header spellings the
// decoder accepts: optional blank after the colon, trailing blanks, bare LF line ends, a plus
// sign, unrelated headers, and a repeated length where the last one wins.
TEST(LspFraming, ReadsHeaderVariantsAndSplitChunks) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> bodies;
  };
  const std::vector<Case> cases = {
      {"plain", "Content-Length: 2\r\n\r\n{}", {"{}"}},
      {"no blank after colon, blanks after the number", "Content-Length:2  \r\n\r\n{}", {"{}"}},
      {"bare line feeds", "Content-Length: 2\n\n{}", {"{}"}},
      {"plus sign", "Content-Length: +2\r\n\r\n{}", {"{}"}},
      {"other headers skipped", "Content-Type: application/vscode-jsonrpc\r\nContent-Length: 2\r\n\r\n{}", {"{}"}},
      {"the later length counts", "Content-Length: 9\r\nContent-Length: 2\r\n\r\n{}", {"{}"}},
      {"two messages", "Content-Length: 1\r\n\r\n1Content-Length: 1\r\n\r\n2", {"1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time: a message split anywhere reads the same.
    for (const bool bytewise : {false, true}) {
      LspFrameDecoder decoder;
      std::vector<std::string> bodies;
      // Pulls messages until the decoder asks for more input; any kind other than body fails here
      // and prints the decoder's error text.
      auto drain = [&] {
        for (auto next = decoder.next(); next.kind != Kind::need_more; next = decoder.next()) {
          ASSERT_EQ(next.kind, Kind::body) << next.error;
          bodies.push_back(next.body);
        }
      };
      // Feeding one byte at a time splits the header and body at every possible point, so each
      // case also checks that partial input is buffered rather than misread.
      if (bytewise) {
        for (char ch : c.stream) {
          decoder.feed(std::string(1, ch));
          drain();
        }
      } else {
        decoder.feed(c.stream);
        drain();
      }
      EXPECT_EQ(bodies, c.bodies);
    }
  }
}

TEST(LspFraming, BrokenStreams) {
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  };
  // The expected errors are compared as exact text. In the third case a later unreadable
  // Content-Length wipes the valid earlier one, so the result matches having no length at all.
  const std::vector<Case> cases = {
      {"no length", "Content-Type: x\r\n\r\n{}", "missing Content-Length"},
      {"lower-case name is not the header", "content-length: 2\r\n\r\n{}", "missing Content-Length"},
      {"unreadable length clears it", "Content-Length: 2\r\nContent-Length: two\r\n\r\n{}", "missing Content-Length"},
      {"not UTF-8", "X-Bad: \xff\r\n\r\n", "header line is not UTF-8"},
      {"over the cap", "Content-Length: 65\r\n\r\n", "announced body of 65 bytes is over the limit of 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64-byte cap makes the 65-byte announcement in the last case fail from the header alone,
    // before any body bytes arrive.
    LspFrameDecoder decoder(64);
    decoder.feed(c.stream);
    auto next = decoder.next();
    EXPECT_EQ(next.kind, Kind::broken);
    EXPECT_EQ(next.error, c.error);
    // Broken for good.
    decoder.feed("Content-Length: 2\r\n\r\n{}");
    EXPECT_EQ(decoder.next().kind, Kind::broken);
  }
}

TEST(LspFraming, EndlessHeaderLineIsBroken) {
  LspFrameDecoder decoder;
  // 70 KiB with no line end makes one header line that never finishes; the default decoder reports
  // this as broken instead of waiting for more input.
  decoder.feed(std::string(70 * 1024, 'x'));
  EXPECT_EQ(decoder.next().kind, Kind::broken);
}

// --------------------------------------------------------------------------------------
// Document URIs

TEST(LspUri, PercentEncodesAndDecodesPaths) {
  struct Case {
    const char* path;
    const char* uri;
  };
  // Space, '#', '%', ':', '@' and the two UTF-8 bytes of é are escaped with upper-case hex, while
  // '~', '_' and '-' stay literal.
  const Case cases[] = {
      {"/w/app/src/a.rs", "file:///w/app/src/a.rs"},
      {"/w/my app/a#1.py", "file:///w/my%20app/a%231.py"},
      {"/w/100%/é.ts", "file:///w/100%25/%C3%A9.ts"},
      {"/w/a:b@c~d_e-f.go", "file:///w/a%3Ab%40c~d_e-f.go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_uri(c.path), c.uri);
    // Decoding each produced URI must give back the original path, so encoding and decoding are
    // checked as a round trip.
    EXPECT_EQ(file_uri_path(c.uri), fs::path(c.path));
  }
}

TEST(LspUri, ReadsWhatServersWrite) {
  // Servers may write lower-case escapes, raw non-ASCII, an upper-case scheme, a localhost
  // authority or the single-slash form, and all of these are read. '#' and '?' stay part of the
  // path rather than starting a fragment or query.
  EXPECT_EQ(file_uri_path("file:///w/a%3ab.py"), fs::path("/w/a:b.py"));
  EXPECT_EQ(file_uri_path("file:///w/é b.py"), fs::path("/w/é b.py"));
  EXPECT_EQ(file_uri_path("FILE://localhost/w/a.py"), fs::path("/w/a.py"));
  EXPECT_EQ(file_uri_path("file:/w/a.py"), fs::path("/w/a.py"));
  EXPECT_EQ(file_uri_path("file:///w/a#1?.py"), fs::path("/w/a#1?.py"));
  // Other schemes, a remote host, an empty or relative path, and an escaped NUL byte give no path
  // at all.
  for (const char* other : {"untitled:Untitled-1", "file://server/share/a.py", "file://", "file:a.py",
                            "file:///w/a%00b.py", "https://x/a.py"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(file_uri_path(other).has_value());
  }
  // Normalising upper-cases existing escapes and escapes raw non-ASCII, so differently spelled
  // URIs for one file compare equal. A non-file URI is returned unchanged.
  EXPECT_EQ(normalize_document_uri("file:///w/%c3%a9%3a.py"), "file:///w/%C3%A9%3A.py");
  EXPECT_EQ(normalize_document_uri("file:///w/é.py"), "file:///w/%C3%A9.py");
  EXPECT_EQ(normalize_document_uri("untitled:x y"), "untitled:x y");
}

TEST(LspUri, DocumentPathsStayInTheWorkspace) {
  morvaine::testing::TempDir tmp("morvaine-lsp-paths");
  const fs::path root = tmp.make("ws");
  tmp.make("outside");
  // The link sits inside the workspace but points to the sibling "outside" directory.
  fs::create_directory_symlink(tmp.path() / "outside", root / "link");
  EXPECT_EQ(*resolve_document_path(root, "src/a.rs"), root / "src/a.rs");
  // Leading slashes do not make the path absolute; it is still taken relative to the root.
  EXPECT_EQ(*resolve_document_path(root, "///src/a.rs"), root / "src/a.rs");
  EXPECT_EQ(*resolve_document_path(root, "src/../b.py"), root / "b.py");
  // An empty path resolves to the root itself, and its URI is the root's URI with a trailing "/".
  EXPECT_EQ(file_uri(*resolve_document_path(root, "")), file_uri(root) + "/");
  EXPECT_EQ(resolve_document_path(root, "../outside/a.py").error(), DocumentPathError::escapes);
  // This path's text stays under the root, yet it is refused because the link it passes through
  // leads outside.
  EXPECT_EQ(resolve_document_path(root, "link/a.py").error(), DocumentPathError::escapes);
  // The explicit length of 6 keeps the embedded NUL byte in the string; built from the bare
  // literal, the string would end at it.
  EXPECT_EQ(resolve_document_path(root, std::string("a\0b.py", 6)).error(), DocumentPathError::nul_byte);
}

// --------------------------------------------------------------------------------------
// The reader's dispatch

struct ChannelHarness {
  // The channel gets the sending end of a write queue and the harness keeps the receiving end, so
  // every frame the channel would send can be inspected.
  ChannelHarness() {
    auto [sender, receiver] = platform::make_channel<detail::LspWrite>();
    writes = std::move(receiver);
    channel = std::make_unique<detail::LspChannel>("stand-in", std::move(sender));
  }
  // Drains whatever is queued without waiting, so each call returns only the frames written since
  // the previous call.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    while (auto item = writes.try_recv()) out.push_back(item->frame);
    return out;
  }
  platform::Receiver<detail::LspWrite> writes;
  std::unique_ptr<detail::LspChannel> channel;
};

// Three waiters are registered under integer ids. An error response still completes its waiter,
// but with null. The string id "3" and the fractional id 3.0 do not match id 3, so that waiter
// gets nothing.
TEST(LspDispatch, ResponsesReachTheirRequestAsResultOrNull) {
  ChannelHarness h;
  auto [ok_sender, ok] = platform::make_oneshot<Json>();
  auto [err_sender, err] = platform::make_oneshot<Json>();
  auto [str_sender, str] = platform::make_oneshot<Json>();
  ASSERT_TRUE(h.channel->add_pending(1, std::move(ok_sender)));
  ASSERT_TRUE(h.channel->add_pending(2, std::move(err_sender)));
  ASSERT_TRUE(h.channel->add_pending(3, std::move(str_sender)));
  h.channel->dispatch(Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"x":1}})"));
  h.channel->dispatch(Json::parse(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"no"}})"));
  h.channel->dispatch(Json::parse(R"({"jsonrpc":"2.0","id":"3","result":7})"));
  h.channel->dispatch(Json::parse(R"({"jsonrpc":"2.0","id":3.0,"result":7})"));
  EXPECT_EQ(ok.try_take(), Json::parse(R"({"x":1})"));
  EXPECT_EQ(err.try_take(), Json(nullptr));
  EXPECT_FALSE(str.try_take().has_value()) << "a string or fractional id answers no request";
  // Responses are consumed without sending anything back.
  EXPECT_TRUE(h.written().empty());
}

TEST(LspDispatch, ServerRequestsGetANullResult) {
  ChannelHarness h;
  h.channel->dispatch(Json::parse(R"({"jsonrpc":"2.0","id":7,"method":"workspace/configuration","params":{}})"));
  // An integer id makes it a request whatever the method, "$/progress" included.
  h.channel->dispatch(Json::parse(R"({"id":8,"method":"$/progress","params":{"token":"t","value":{"kind":"begin"}}})"));
  // A string id is no request: it is handled as a notification of its method.
  h.channel->dispatch(Json::parse(R"({"id":"9","method":"$/progress","params":{"token":"s","value":{"kind":"begin"}}})"));
  // Replies carry their keys in the order id, jsonrpc, result, and only ids 7 and 8 get one.
  EXPECT_EQ(h.written(), (std::vector<std::string>{lsp_frame(R"({"id":7,"jsonrpc":"2.0","result":null})"),
                                                   lsp_frame(R"({"id":8,"jsonrpc":"2.0","result":null})")}));
  // Only "s" is recorded: id 8 went the request path and was answered rather than tracked, while
  // id "9" was tracked as a notification.
  EXPECT_EQ(h.channel->test_hooks().progress_tokens(), (std::set<std::string>{"s"}));
}

TEST(LspDispatch, ProgressTokensBeginAndEndByText) {
  ChannelHarness h;
  auto progress = [&](const char* token, const char* kind) {
    h.channel->dispatch(Json::parse(std::string(R"({"method":"$/progress","params":{"token":)") + token +
                                    R"(,"value":{"kind":")" + kind + R"("}}})"));
  };
  // The numeric token 3 is stored as the text "3", so the string token "3" ends it below.
  progress("3", "begin");
  progress(R"("w")", "begin");
  progress(R"("w")", "report");
  EXPECT_EQ(h.channel->test_hooks().progress_tokens(), (std::set<std::string>{"3", "w"}));
  progress(R"("3")", "end");
  progress(R"("w")", "end");
  EXPECT_TRUE(h.channel->test_hooks().progress_tokens().empty());
  h.channel->dispatch(Json::parse(R"({"method":"$/progress","params":{"value":{"kind":"begin"}}})"));
  // A progress message without a token is tracked under the text "null".
  EXPECT_EQ(h.channel->test_hooks().progress_tokens(), (std::set<std::string>{"null"}));
}

TEST(LspDispatch, PublishedDiagnosticsAreKeptByNormalisedUri) {
  ChannelHarness h;
  // Diagnostics are kept only for documents marked as synced, so this registration comes first.
  h.channel->sync_started(file_uri("/w/a:b c.py"));
  // The server escapes ':' as "%3a" while file_uri writes "%3A"; after normalising, both name the
  // same document.
  h.channel->dispatch(Json::parse(
      R"({"method":"textDocument/publishDiagnostics","params":{"uri":"file:///w/a%3ab%20c.py","diagnostics":[{"message":"m"}]}})"));
  EXPECT_EQ(h.channel->test_hooks().diagnostics(file_uri("/w/a:b c.py")), std::vector<Json>{Json::parse(R"({"message":"m"})")});
  // Without a list: an empty one, replacing the earlier.
  h.channel->dispatch(
      Json::parse(R"({"method":"textDocument/publishDiagnostics","params":{"uri":"file:///w/a:b%20c.py"}})"));
  EXPECT_EQ(h.channel->test_hooks().diagnostics(file_uri("/w/a:b c.py")), std::vector<Json>{});
  // A document the daemon never synced keeps nothing.
  h.channel->dispatch(Json::parse(
      R"({"method":"textDocument/publishDiagnostics","params":{"uri":"file:///w/other.py","diagnostics":[{}]}})"));
  EXPECT_FALSE(h.channel->test_hooks().diagnostics(file_uri("/w/other.py")).has_value());
  // Only the synced document holds an entry, so the unsynced one was not added.
  EXPECT_EQ(h.channel->test_hooks().published_documents(), 1u);
  // A non-string uri, an unhandled method and a non-object message are each dropped without any
  // reply.
  h.channel->dispatch(Json::parse(R"({"method":"textDocument/publishDiagnostics","params":{"uri":5}})"));
  h.channel->dispatch(Json::parse(R"({"method":"window/logMessage","params":{"type":3,"message":"x"}})"));
  h.channel->dispatch(Json::parse(R"([1,2])"));
  EXPECT_TRUE(h.written().empty());
}

TEST(LspDispatch, ClosingReleasesWaitersAndRefusesWrites) {
  ChannelHarness h;
  auto [sender, answer] = platform::make_oneshot<Json>();
  ASSERT_TRUE(h.channel->add_pending(4, std::move(sender)));
  // Closing drops pending waiters without a value, refuses new writes and new waiters, and closes
  // the write queue.
  h.channel->close("test");
  EXPECT_TRUE(h.channel->is_closed());
  EXPECT_FALSE(answer.try_take().has_value());
  EXPECT_FALSE(h.channel->queue_write({"x", std::nullopt}));
  auto [late_sender, late] = platform::make_oneshot<Json>();
  EXPECT_FALSE(h.channel->add_pending(5, std::move(late_sender)));
  EXPECT_TRUE(h.writes.is_closed());
}

// --------------------------------------------------------------------------------------
// Locations and hover text

TEST(LspLocations, ReadsLocationsAndLinksUnderTheRoot) {
  const fs::path root = "/w/my app";
  // The list mixes Location objects (uri and range) with LocationLink objects (targetUri,
  // targetRange and targetSelectionRange), plus malformed entries.
  const Json result = Json::parse(R"([
    {"uri":"file:///w/my%20app/src/a.rs","range":{"start":{"line":1,"character":2},"end":{"line":1,"character":5}}},
    {"targetUri":"file:///w/my%20app","targetRange":{"start":{"line":9,"character":9},"end":{"line":9,"character":9}},
     "targetSelectionRange":{"start":{"line":3,"character":4},"end":{"line":3,"character":6}}},
    {"targetUri":"file:///w/my%20app2/b.rs","targetRange":{"start":{"line":-1,"character":2.5},"end":{"line":"x"}}},
    {"targetUri":"file:///w/x.rs"},
    {"uri":"file:///w/y.rs","targetUri":"file:///w/z.rs","targetRange":{}},
    {"uri":"untitled:Untitled-1","range":{}},
    {"uri":7,"range":{"start":{"line":4294967297}}},
    "not an object"
  ])");
  // Paths under the root become relative, and the root itself becomes "". A link reports its
  // selection range. "my app2" only shares a text prefix with the root, so it stays absolute.
  // Negative, fractional or non-numeric positions read as 0. A non-file URI is kept verbatim. The
  // x.rs entry, the y.rs entry and the bare string yield nothing.
  const std::vector<LspLocation> expected = {
      {"src/a.rs", 1, 2, 1, 5},
      {"", 3, 4, 3, 6},
      {"/w/my app2/b.rs", 0, 0, 0, 0},
      {"untitled:Untitled-1", 0, 0, 0, 0},
      {"", 1, 0, 0, 0},
  };
  EXPECT_EQ(parse_lsp_locations(result, root), expected);
  EXPECT_TRUE(parse_lsp_locations(nullptr, root).empty());
  // A single object rather than an array is read as a one-element result.
  EXPECT_EQ(parse_lsp_locations(result[0], root), std::vector<LspLocation>{expected[0]});
}

TEST(LspHover, TextOfEveryContentsForm) {
  struct Case {
    const char* result;
    const char* text;
  };
  // Hover contents may be a plain string, a MarkupContent object or an array of MarkedStrings. In
  // an array, each string or {value} item is followed by "\n" and the number 3 adds nothing. A
  // non-string value, null contents or a null result all give "".
  const Case cases[] = {
      {R"({"contents":"plain"})", "plain"},
      {R"({"contents":{"kind":"markdown","value":"**md**"}})", "**md**"},
      {R"({"contents":["a",{"language":"ts","value":"let x"},3]})", "a\nlet x\n"},
      {R"({"contents":{"value":5}})", ""},
      {R"({"contents":null})", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_EQ(lsp_hover_text(Json::parse(c.result)), c.text);
  }
}

// --------------------------------------------------------------------------------------
// The get_errors report

TEST(LspReport, SortedCappedAndQuotingTheSource) {
  // Source lines are "a = 1\r", "\tb = c   " and an empty third line after the final newline.
  const std::string text = "a = 1\r\n\tb = c   \n";
  std::vector<Json> diagnostics = {
      Json::parse(R"({"range":{"start":{"line":1,"character":4}},"severity":2,"message":"unused\nvar","code":7})"),
      Json::parse(R"({"range":{"start":{"line":0,"character":0}},"message":"no severity","code":"E1"})"),
      Json::parse(R"({"range":{"start":{"line":2,"character":0}},"severity":0,"message":"zero","code":""})"),
      Json::parse(R"({"range":{"start":{"line":9,"character":1}},"severity":4,"message":"beyond","code":null})"),
  };
  // The entries come out in severity order 0, 1 (missing severity), 2, 4. Line and column are
  // shown 1-based. A newline in a message becomes a space. The quoted source line keeps its
  // leading tab but loses its trailing blanks and CR, and a line past the text's end is not
  // quoted. The code "" is omitted while null is shown as [null]. Only errors and warnings are
  // counted in the header.
  EXPECT_EQ(render_diagnostics_report("src/x.py", text, diagnostics),
            "1 error(s), 1 warning(s) in src/x.py\n\n"
            "src/x.py:3:1: hint: zero\n    \n"
            "src/x.py:1:1: error: no severity [E1]\n    a = 1\n"
            "src/x.py:2:5: warning: unused var [7]\n    \tb = c\n"
            "src/x.py:10:2: hint: beyond [null]");
}

TEST(LspReport, ListsFiftyAndCountsAll) {
  // Diagnostics without a range are placed at 1:1.
  std::vector<Json> diagnostics(51, Json::parse(R"({"severity":1,"message":"m"})"));
  const auto report = render_diagnostics_report("a.ts", "x", diagnostics);
  EXPECT_TRUE(report.starts_with("51 error(s), 0 warning(s) in a.ts\n\n")) << report;
  EXPECT_TRUE(report.ends_with("a.ts:1:1: error: m\n    x\n\n[1 more not shown]")) << report;
  // The header and blank line give 2 newlines; 50 two-line entries joined by newlines give 50 + 49
  // = 99; the blank line before "[1 more not shown]" gives 2 more, 103 in all.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2 + 50 * 2 - 1 + 2);
}

TEST(LspToolPaths, LanguageByExtension) {
  struct Case {
    const char* path;
    const char* language;  // nullptr: none
  };
  // Extensions match without regard to case, and .jsx, .mjs and .cjs all map to typescript. A
  // trailing slash is ignored. A dotfile, a bare trailing dot, "..", an empty path or an unknown
  // extension give no language.
  const Case cases[] = {
      {"src/App.JSX", "typescript"}, {"a.mjs", "typescript"}, {"a.cjs", "typescript"}, {"stub.pyi", "python"},
      {"m.rs", "rust"},              {"x/y.go", "go"},         {"dir.py/", "python"},  {"Makefile", nullptr},
      {".env", nullptr},             {"notes.", nullptr},      {"a.txt", nullptr},     {"..", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto language = language_for_path(c.path);
    if (c.language == nullptr) {
      EXPECT_FALSE(language.has_value());
    } else {
      EXPECT_EQ(language, c.language);
    }
  }
}

// --------------------------------------------------------------------------------------
// Symbol lookup

TEST(LspSymbol, WholeIdentifiersWithUtf16OffsetsAndHints) {
  struct Case {
    const char* name;
    std::string text;
    std::string symbol;
    std::string hint;
    std::optional<SymbolPosition> position;
  };
  const std::vector<Case> cases = {
      {"inside a longer name does not count", "let my_count = count", "count", "", SymbolPosition{0, 15}},
      {"hint picks the line", "f(x)\ng(x)\nh(x)", "x", "h(", SymbolPosition{2, 2}},
      {"hint matching no line: first occurrence", "f(x)\ng(x)", "x", "zz", SymbolPosition{0, 2}},
      {"tab and non-ASCII letters count one unit", "\t\xC3\xA9 = v", "v", "", SymbolPosition{0, 5}},
      {"outside the BMP counts two", "\xF0\x9F\x98\x80 v", "v", "", SymbolPosition{0, 3}},
      {"a letter next to it is part of the name", "\xC3\xA9v v", "v", "", SymbolPosition{0, 3}},
      {"CR stays with the line", "a\r\nb a", "a", "b", SymbolPosition{1, 2}},
      {"absent", "counter", "count", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first position is compared; later ones are checked in the next test.
    const auto found = locate_symbol(c.text, c.symbol, c.hint, 5);
    EXPECT_EQ(found.empty() ? std::nullopt : std::optional(found.front()), c.position);
  }
}

TEST(LspSymbol, LaterOccurrencesFollowUnlessAHintedLineHasOne) {
  const std::string text = "// a\na = a\nb(a)";
  using P = SymbolPosition;
  // The occurrences are at (0,3), (1,0), (1,4) and (2,2); the limit of 3 keeps the first three in
  // text order.
  EXPECT_EQ(locate_symbol(text, "a", "", 3), (std::vector<P>{{0, 3}, {1, 0}, {1, 4}}));
  // When the hinted line contains the symbol, only that line's occurrences are returned.
  EXPECT_EQ(locate_symbol(text, "a", "b(", 3), (std::vector<P>{{2, 2}}));
  // A hint that matches no line falls back to all occurrences, cut to the limit of 2.
  EXPECT_EQ(locate_symbol(text, "a", "zz", 2), (std::vector<P>{{0, 3}, {1, 0}}));
}

}  // namespace
}  // namespace morvaine::lsp
