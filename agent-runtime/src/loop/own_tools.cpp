// The tools the loop carries out itself: questions to the user, the checklist and
// sub-agents; and the announcement of a wait on a background command.
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loop/run_state.hpp"
#include "morvaine/agent_runtime/catalogue.hpp"
#include "morvaine/agent_runtime/limits.hpp"
#include "morvaine/agent_runtime/loop_tools.hpp"
#include "morvaine/agent_runtime/output.hpp"
#include "morvaine/tool_host/terminal_manager.hpp"

// GCC 12 reports a false -Wmismatched-new-delete on the frames of larger coroutines that
// it inlines (Asio's frame allocator pairs its own new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morvaine::agent_runtime::detail {

using platform::Json;

namespace {

// Each sub-agent's summary or failure text is cut to this many characters with truncate_middle
// before it joins the combined report.
constexpr std::size_t kSubagentReportChars = 6000;

constexpr std::string_view kSubagentsUnavailable =
    "launch_subagent is not available in this session. Do the work yourself with the other tools.";
constexpr std::string_view kNoUsableSpec =
    "No sub-agent was started: pass {\"agents\":[{\"name\":\"\u2026\",\"goal\":\"\u2026\"}]} with a non-empty goal "
    "for each.";

// Every own tool reports back through a user message headed "Observation from <tool>:", which the
// model reads on its next turn.
void observe(RunState& state, std::string_view tool, std::string_view text) {
  state.append_user("Observation from " + std::string(tool) + ":\n" + std::string(text));
}

// One question record per spec: the "questions" array when it is a non-empty array,
// else the arguments themselves as the only question.
Json question_records(const Json& args) {
  Json records = Json::array();
  if (args.is_object()) {
    const auto found = args.find("questions");
    // A "questions" key that is missing, not an array or empty falls through, so {"questions":[]}
    // yields one record parsed from the whole argument object.
    if (found != args.end() && found->is_array() && !found->empty()) {
      for (const Json& spec : *found) records.push_back(parse_question_args(spec));
      return records;
    }
  }
  records.push_back(parse_question_args(args));
  return records;
}

std::vector<std::vector<std::string>> option_labels(const Json& records) {
  std::vector<std::vector<std::string>> labels;
  labels.reserve(records.size());
  for (const Json& record : records) {
    std::vector<std::string>& own = labels.emplace_back();
    // Labels are kept per record and in record order; they are later handed, with the raw reply,
    // to answers_as_text.
    for (const Json& option : record.at("options")) own.push_back(option.at("label").get<std::string>());
  }
  return labels;
}

std::string answer_text(const std::vector<std::string>& answers) {
  // One answer stays inline; several are numbered from 1, so two answers give "The user
  // answered:\n1. a\n2. b".
  if (answers.size() == 1) return "The user answered: " + answers.front();
  std::string text = "The user answered:";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    text += "\n" + std::to_string(i + 1) + ". " + answers[i];
  }
  return text;
}

boost::asio::awaitable<TurnEnd> ask_question(RunState& state, const Json& args) {
  // The same id ties together the Question event, the wait inside ask_user and the
  // QuestionAnswered event.
  const std::string id = platform::to_string(platform::new_uuid_v4());
  Json records = question_records(args);
  // The count and the labels are read here because records is moved into the announcement just
  // below.
  const std::size_t count = records.size();
  const auto labels = option_labels(records);

  event_bus::EventKind announcement = event_bus::Question{id, std::move(records)};
  UserAnswer answer = co_await ask_user(state, id, std::move(announcement));
  // A cancel during the wait ends the whole run, not only this turn.
  if (answer.cancelled) co_return cancelled_run(state);
  // A dropped waiter reads as no answer to any question.
  const Json reply = answer.answer ? std::move(*answer.answer) : Json::object();

  state.publish(event_bus::QuestionAnswered{id, normalize_question_answers(reply, count)});
  observe(state, "ask_question", answer_text(answers_as_text(reply, labels)));
  // An empty TurnEnd lets the loop go on to its next turn.
  co_return std::nullopt;
}

// A sub-agent works under its parent's settings, always on autopilot, with a smaller
// step budget and one level deeper.
AgentConfig subagent_config(const AgentConfig& parent, const SubagentSpec& spec) {
  AgentConfig config = AgentConfig::create(spec.name, "subagent", spec.goal, parent.session_id, parent.settings);
  config.settings.autopilot = true;
  config.mode = parent.mode;
  config.max_steps = kSubagentMaxSteps;
  // The depth grows by one per level of nesting.
  config.depth = static_cast<std::uint8_t>(parent.depth + 1);
  return config;
}

boost::asio::awaitable<TurnEnd> launch_subagents(RunState& state, const Json& args) {
  const AgentRun& parent = state.run;
  // Refusals here are observations, not run ends, so the model can carry on with its other tools.
  if (!subagents_allowed(parent)) {
    observe(state, "launch_subagent", kSubagentsUnavailable);
    co_return std::nullopt;
  }
  const std::vector<SubagentSpec> specs = parse_subagent_specs(args);
  if (specs.empty()) {
    observe(state, "launch_subagent", kNoUsableSpec);
    co_return std::nullopt;
  }
  // Computed once from the parent's settings and reported in every ExploreStart event.
  const std::string model_id = model_id_for(parent.config.settings);

  // The records stay put while their runs are awaited: each run reads its own record.
  std::vector<AgentRun> runs;
  std::vector<std::string> ids;
  runs.reserve(specs.size());
  ids.reserve(specs.size());
  for (const SubagentSpec& spec : specs) {
    AgentConfig config = subagent_config(parent.config, spec);
    // Ids are kept in spec order so each ExploreEnd below pairs with its ExploreStart.
    ids.push_back(platform::to_string(config.agent_id));
    state.publish(event_bus::ExploreStart{ids.back(), spec.goal, spec.name, model_id});
    // Every sub-agent shares the parent's services and tools.
    runs.push_back(AgentRun{std::move(config), parent.services, parent.tools});
  }

  // All sub-agents at once on this run's executor, inside its own coroutine; their
  // results are read in spec order once every one has ended.
  const auto executor = co_await boost::asio::this_coro::executor;
  using RunOp = decltype(boost::asio::co_spawn(executor, std::declval<boost::asio::awaitable<RunResult>>(),
                                               boost::asio::deferred));
  std::vector<RunOp> ops;
  ops.reserve(runs.size());
  // With deferred, co_spawn only builds the operation; each run starts when the parallel group
  // launches it, and the group waits for all of them.
  for (const AgentRun& run : runs) ops.push_back(boost::asio::co_spawn(executor, run.run(), boost::asio::deferred));
  auto [order, faults, results] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  (void)order;
  // A sub-agent that threw makes this coroutine rethrow the first such fault in spec order, after
  // all runs have ended, and no report is built.
  for (const auto& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }

  std::string body;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const RunResult& result = results[i];
    state.publish(event_bus::ExploreEnd{ids[i], result.has_value()});
    std::string text;
    if (result.has_value()) {
      // Tokens from successful and failed runs both count toward the parent's totals.
      text = result->summary;
      add_tokens(state, result->input_tokens, result->output_tokens);
    } else {
      text = "FAILED: " + result.error().to_string();
      add_tokens(state, result.error().input_tokens, result.error().output_tokens);
    }
    // Each section reads "## <name>" followed by its text and a blank line; the final trailing
    // blank is trimmed below.
    body += "## " + specs[i].name + "\n" + truncate_middle(text, kSubagentReportChars) + "\n\n";
  }
  const auto end = body.find_last_not_of(" \t\r\n\v\f");
  body.erase(end == std::string::npos ? 0 : end + 1);
  observe(state, "launch_subagent", body);
  co_return std::nullopt;
}

}  // namespace

bool is_own_tool(std::string_view tool) {
  return tool == "ask_question" || tool == "update_todos" || tool == "launch_subagent";
}

boost::asio::awaitable<TurnEnd> run_own_tool(RunState& state, const std::string& tool, const Json& args) {
  // Any open explore group is closed before an own tool runs.
  close_explore_group(state.run, state.explore);
  if (tool == "ask_question") co_return co_await ask_question(state, args);
  if (tool == "launch_subagent") co_return co_await launch_subagents(state, args);
  // Any tool other than the two above is handled as update_todos, so callers must have checked
  // is_own_tool first.
  observe(state, "update_todos", apply_todos_update(state.run, args));
  co_return std::nullopt;
}

void announce_terminal_wait(RunState& state, const Json& args) {
  // Only a positive integer wait_s announces anything: 0, -5, 2.5 or a missing key publish
  // nothing.
  if (!args.is_object()) return;
  const auto wait = args.find("wait_s");
  if (wait == args.end() || !wait->is_number_integer()) return;
  // Unsigned values are read as uint64 so a count above the int64 range is still seen as positive.
  const bool positive = wait->is_number_unsigned() ? wait->get<std::uint64_t>() > 0 : wait->get<std::int64_t>() > 0;
  if (!positive) return;

  std::string what = "a background command";
  const auto id = args.find("id");
  // The terminal manager's status names the command; without an id string, a terminal manager or a
  // status, the generic phrase stays.
  if (id != args.end() && id->is_string() && state.run.tools.terminals) {
    if (auto command = state.run.tools.terminals->status(id->get_ref<const std::string&>())) what = std::move(*command);
  }
  state.publish(event_bus::Status{"Pausing here until " + what +
                                  " finishes \u2014 not using the model while it waits, and picking straight back up "
                                  "when it is done"});
}

}  // namespace morvaine::agent_runtime::detail
