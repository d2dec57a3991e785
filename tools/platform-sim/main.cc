// platform-sim: a stand-in driver-management service for trying the driver.
//
//   platform-sim --listen 127.0.0.1:9224 --start-config start.json --schema
//
// Every event is written to stdout as one JSON object per line. Requests are
// scripted on stdin, one JSON object per line, e.g.
//   {"op":"run","tableId":"t1","id":"d1","serialNo":"s1","command":"{}"}
//   {"op":"batchRun","tableId":"t1","ids":["d1","d2"],"command":"{}"}
//   {"op":"writeTag"|"debug"|"httpProxy"|"schema"|"start", ...}
//   {"op":"health","status":2,"delayMs":0,"errors":[[1,"text"]]}
//   {"op":"end","stream":"run"}   {"op":"endAll"}   {"op":"restart"}
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "sim.h"

namespace {

std::mutex outMu;

void Print(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& text) {
  std::string out;
  hj::json::Writer w(out);
  w.BeginObject().Key("event").String("error").Key("error").String(text).EndObject();
  Print(out);
}

std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int HealthStatus(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int>();
  std::string s = v.is_string() ? v.get<std::string>() : "";
  if (s == "UNKNOWN") return 0;
  if (s == "NOT_SERVING") return 2;
  if (s == "SERVICE_UNKNOWN") return 3;
  return 1;
}

void Command(hj::platformsim::Sim& sim, const std::string& line) {
  using namespace hj::platformsim;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return PrintError("not a JSON object: " + line);
  std::string op = Str(j, "op");
  if (op == "health") {
    HealthAnswer a;
    if (j.contains("status")) a.status = HealthStatus(j["status"]);
    if (j.contains("delayMs") && j["delayMs"].is_number_integer())
      a.delay = std::chrono::milliseconds(j["delayMs"].get<int>());
    if (j.contains("grpcCode") && j["grpcCode"].is_number_integer())
      a.grpcCode = j["grpcCode"].get<int>();
    if (j.contains("errors") && j["errors"].is_array()) {
      for (const auto& e : j["errors"])
        if (e.is_array() && e.size() == 2 && e[0].is_number_integer() && e[1].is_string())
          a.errors.emplace_back(e[0].get<int>(), e[1].get<std::string>());
    }
    sim.SetHealth(a);
    return;
  }
  if (op == "end") {
    auto k = KindFromName(Str(j, "stream"));
    if (!k || !sim.EndStream(*k)) PrintError("no open stream " + Str(j, "stream"));
    return;
  }
  if (op == "endAll") return sim.EndAllStreams();
  if (op == "restart") {
    auto st = sim.Restart();
    if (!st.ok()) PrintError(st.error().message());
    return;
  }
  auto k = KindFromName(op);
  if (!k) return PrintError("unknown op: " + op);
  Request r;
  r.request = Str(j, "request");
  r.tableId = Str(j, "tableId");
  r.id = Str(j, "id");
  r.serialNo = Str(j, "serialNo");
  r.command = Str(j, "command");
  r.config = Str(j, "config");
  r.data = Str(j, "data");
  r.type = Str(j, "type");
  r.headers = Str(j, "headers");
  if (j.contains("ids") && j["ids"].is_array())
    for (const auto& id : j["ids"])
      if (id.is_string()) r.ids.push_back(id.get<std::string>());
  auto res = sim.Send(*k, std::move(r));
  if (!res.ok()) PrintError(res.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"platform-sim: a stand-in driver-management service"};
  std::string listen = "127.0.0.1:9224";
  std::string startConfig;
  bool schema = false;
  std::string health = "SERVING";
  app.add_option("--listen", listen, "host:port to listen on");
  app.add_option("--start-config", startConfig,
                 "file whose content is sent on the start stream whenever all seven streams "
                 "of a driver are open");
  app.add_flag("--schema", schema, "send a schema request at the same moments");
  app.add_option("--health", health, "HealthCheck answer: SERVING, NOT_SERVING, SERVICE_UNKNOWN");
  CLI11_PARSE(app, argc, argv);

  hj::platformsim::Options o;
  o.listen = listen;
  o.sendSchema = schema;
  o.record = false;
  o.eventLog = Print;
  if (!startConfig.empty()) {
    std::ifstream f(startConfig, std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "platform-sim: cannot read %s\n", startConfig.c_str());
      return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    o.startConfig = ss.str();
  }

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  hj::platformsim::Sim sim(o);
  hj::platformsim::HealthAnswer h;
  h.status = HealthStatus(nlohmann::json(health));
  sim.SetHealth(h);
  auto st = sim.Start();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }

  std::thread([&sim] {
    std::string line;
    while (std::getline(std::cin, line))
      if (!line.empty()) Command(sim, line);
  }).detach();

  int sig = 0;
  sigwait(&set, &sig);
  sim.Shutdown();
  return 0;
}
