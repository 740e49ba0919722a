// Model stream benchmarks: how soon a streamed piece reaches its consumer, and how fast a
// long event stream is read.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "morvaine/model_client/openai.hpp"
#include "morvaine/testing/http_fixture.hpp"

namespace {

namespace asio = boost::asio;
using morvaine::model_client::ChatRequest;
using morvaine::model_client::ModelResult;
using morvaine::model_client::OpenAiClient;
using morvaine::model_client::OpenAiStreamReader;
using morvaine::model_client::Role;
using morvaine::model_client::StreamPiece;
using morvaine::testing::ReplyPart;
using morvaine::testing::ScriptedHttpServer;
using morvaine::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;

std::string frame(std::string_view content) {
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"m\",\"choices\":[{\"index\":0,"
         "\"delta\":{\"content\":\"" +
         std::string(content) + "\"},\"finish_reason\":null}]}\n\n";
}

ChatRequest request() {
  ChatRequest r;
  r.messages = {{Role::User, "hello", {}}};
  r.max_tokens = 1024;
  return r;
}

//! One step at a time between the benchmark thread, the server thread (which writes
//! the next data line when told) and the consumer thread (which reports each piece).
struct Relay {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t released = 0;   // lines the server may write
  std::uint64_t received = 0;   // pieces the consumer has seen
  bool finishing = false;       // write the rest without waiting
  Clock::time_point written;    // when the server wrote the latest line
  Clock::time_point arrived;    // when the consumer got the latest piece
};

// Time from the server writing one data line to its piece reaching the task that reads
// the stream's channel, through loopback TCP, the HTTP engine thread, the event-stream
// reader and the channel.
void BM_DataLineToPiece(benchmark::State& state) {
  constexpr std::size_t kLines = 20000;
  Relay relay;
  ScriptedHttpServer server;
  std::vector<ReplyPart> parts;
  parts.reserve(kLines + 1);
  for (std::size_t i = 0; i < kLines; ++i) {
    parts.push_back({frame("token "), std::chrono::milliseconds(0), [&relay, i] {
                       std::unique_lock lock(relay.mutex);
                       relay.changed.wait(lock, [&] { return relay.finishing || relay.released > i; });
                       relay.written = Clock::now();
                     }});
  }
  parts.push_back({"data: [DONE]\n\n"});
  server.enqueue(ScriptedReply::sse(std::move(parts)));

  auto http = morvaine::platform::HttpClient::create();
  OpenAiClient client(server.url("/v1"), "", *http);
  asio::io_context io;
  auto [tx, rx] = morvaine::platform::make_channel<StreamPiece>();
  auto req = request();
  asio::co_spawn(io, client.stream(std::move(req), std::move(tx)), [](std::exception_ptr, ModelResult) {});
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto piece = co_await rx.recv()) {
          std::lock_guard lock(relay.mutex);
          relay.arrived = Clock::now();
          ++relay.received;
          relay.changed.notify_all();
        }
      },
      asio::detached);
  std::thread consumer([&] { io.run(); });

  for (auto _ : state) {
    std::unique_lock lock(relay.mutex);
    const auto target = relay.received + 1;
    ++relay.released;
    relay.changed.notify_all();
    relay.changed.wait(lock, [&] { return relay.received >= target; });
    state.SetIterationTime(std::chrono::duration<double>(relay.arrived - relay.written).count());
  }
  {
    std::lock_guard lock(relay.mutex);
    relay.finishing = true;
    relay.changed.notify_all();
  }
  consumer.join();
}
BENCHMARK(BM_DataLineToPiece)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

std::string long_stream(std::size_t frames) {
  std::string body;
  for (std::size_t i = 0; i < frames; ++i) {
    body += frame(i % 7 == 0 ? "naïve café " : "token ");
    if (i % 50 == 0) body += ": keep-alive\n\n";
  }
  body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":10,"
          "\"completion_tokens\":20000}}\n\ndata: [DONE]\n\n";
  return body;
}

// The event-stream reader alone, fed 16 KiB chunks of a long stream.
void BM_StreamReaderParseRate(benchmark::State& state) {
  const std::string body = long_stream(20000);
  constexpr std::size_t kChunk = 16 * 1024;
  for (auto _ : state) {
    auto [tx, rx] = morvaine::platform::make_channel<StreamPiece>();
    OpenAiStreamReader reader(std::move(tx));
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      auto step = reader.feed(std::string_view(body).substr(at, kChunk));
      if (!step || *step == OpenAiStreamReader::Progress::done) break;
    }
    benchmark::DoNotOptimize(reader.response("m", 5));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 20000));
}
BENCHMARK(BM_StreamReaderParseRate)->Unit(benchmark::kMillisecond);

// A whole stream call over loopback HTTP, the body sent at once.
void BM_StreamCallParseRate(benchmark::State& state) {
  const std::string body = long_stream(20000);
  ScriptedHttpServer server;
  server.on_request([&](const morvaine::testing::ReceivedRequest&) { return ScriptedReply::sse({{body}}); });
  auto http = morvaine::platform::HttpClient::create();
  OpenAiClient client(server.url("/v1"), "", *http);
  for (auto _ : state) {
    auto [tx, rx] = morvaine::platform::make_channel<StreamPiece>();
    auto req = request();
    auto result = morvaine::testing::run_sync(client.stream(std::move(req), std::move(tx)));
    if (!result) state.SkipWithError(result.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 20000));
}
BENCHMARK(BM_StreamCallParseRate)->UseRealTime()->Unit(benchmark::kMillisecond);

// From cancelling a stream call that is waiting mid-reply to the call having returned
// (the transfer removed and the channel closed), over loopback HTTP.
void BM_CancelMidReply(benchmark::State& state) {
  ScriptedHttpServer server;
  server.on_request([](const morvaine::testing::ReceivedRequest&) {
    return ScriptedReply::sse({{frame("first")}}, ScriptedReply::Ending::hang);
  });
  auto http = morvaine::platform::HttpClient::create();
  OpenAiClient client(server.url("/v1"), "", *http);
  client.stall_limit = std::chrono::hours(1);
  for (auto _ : state) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto [tx, rx] = morvaine::platform::make_channel<StreamPiece>();
    Clock::time_point cancelled;
    Clock::time_point returned;
    auto req = request();
    asio::co_spawn(io, client.stream(std::move(req), std::move(tx)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, ModelResult) {
                     returned = Clock::now();
                   }));
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          co_await rx.recv();
          cancelled = Clock::now();
          cancel.emit(asio::cancellation_type::terminal);
          co_await rx.recv();  // the channel ends with the call
        },
        asio::detached);
    io.run();
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelled).count());
  }
}
BENCHMARK(BM_CancelMidReply)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
