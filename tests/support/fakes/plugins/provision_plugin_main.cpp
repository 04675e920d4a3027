// A provision plugin for tests. It answers one JSON-RPC request read from standard input, as
// script.json in its directory says:
//   {"replies": {"provision.manage": {"<action>": <response>, "*": <response>}, ...},
//    "exit": <status>, "invalid": true, "output": "<standard output as it stands>", "sleep_ms": <n>}
// and appends every request it gets, one per line, to calls.jsonl.
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::ordered_json request = nlohmann::ordered_json::parse(input, nullptr, false);
  {
    std::ofstream log("calls.jsonl", std::ios::app);
    log << (request.is_discarded() ? nlohmann::ordered_json(input) : request).dump() << "\n";
  }
  nlohmann::ordered_json script = nlohmann::ordered_json::object();
  if (std::ifstream in("script.json"); in) {
    std::stringstream ss;
    ss << in.rdbuf();
    script = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
    if (!script.is_object()) script = nlohmann::ordered_json::object();
  }
  if (script.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<long>()));
  }
  if (script.contains("exit")) {
    std::cerr << "provision plugin failed on purpose\n";
    return script["exit"].get<int>();
  }
  if (script.contains("output") && script["output"].is_string()) {
    std::cout << script["output"].get<std::string>();
    return 0;
  }
  if (script.value("invalid", false)) {
    std::cout << "this is not JSON-RPC";
    return 0;
  }
  const std::string method = request.is_object() ? request.value("method", "") : "";
  std::string action;
  if (request.is_object() && request.contains("params") && request["params"].is_object()) {
    action = request["params"].value("action", "");
  }
  nlohmann::ordered_json response = {{"ok", true}, {"message", "done"}, {"result", nlohmann::ordered_json::object()}};
  if (script.contains("replies") && script["replies"].contains(method)) {
    const auto& byAction = script["replies"][method];
    if (byAction.contains(action)) {
      response = byAction[action];
    } else if (byAction.contains("*")) {
      response = byAction["*"];
    }
  }
  nlohmann::ordered_json reply = {{"jsonrpc", "2.0"},
                                  {"id", request.is_object() ? request.value("id", nlohmann::ordered_json()) : nullptr},
                                  {"result", response}};
  std::cout << reply.dump();
  return 0;
}
