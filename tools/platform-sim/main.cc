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
// Run and batch-run requests can also be given on the command line; they are
// sent once the driver has answered its first start configuration:
//   --run 't1/d1={"cn":"1011"}'   --batch-run 't1/d1,d2={"cn":"1012","cp":{…}}'
// Their replies are "reply" events on stdout like any other.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "sim.h"

namespace {

// Held for a whole line, because events come from gRPC threads, the stdin thread and the
// scripted-request thread.
std::mutex outMu;

// Flushes after each line, so that a program reading stdout through a pipe sees an event at once.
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

// A missing member and one of another type both give an empty string: {"id":5} reads as no id.
std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer is passed on unchanged. Names map to numbers, and whatever is not listed, "SERVING"
// included, gives 1.
int HealthStatus(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int>();
  std::string s = v.is_string() ? v.get<std::string>() : "";
  if (s == "UNKNOWN") return 0;
  if (s == "NOT_SERVING") return 2;
  if (s == "SERVICE_UNKNOWN") return 3;
  return 1;
}

// Handles the control operations first; any other op must be the name of a stream kind and becomes
// a request on that stream. Failures are printed as error events, so a bad line does not stop the
// input loop.
void Command(hj::platformsim::Sim& sim, const std::string& line) {
  using namespace hj::platformsim;
  // The last argument turns exceptions off: malformed text gives a discarded value, tested on the
  // next line.
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return PrintError("not a JSON object: " + line);
  std::string op = Str(j, "op");
  if (op == "health") {
    // Built anew for each line and set as a whole, so a member left out returns to its default
    // instead of keeping its previous value.
    HealthAnswer a;
    if (j.contains("status")) a.status = HealthStatus(j["status"]);
    if (j.contains("delayMs") && j["delayMs"].is_number_integer())
      a.delay = std::chrono::milliseconds(j["delayMs"].get<int>());
    if (j.contains("grpcCode") && j["grpcCode"].is_number_integer())
      a.grpcCode = j["grpcCode"].get<int>();
    if (j.contains("errors") && j["errors"].is_array()) {
      // Entries that are not an [integer, string] pair are skipped without a message.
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
  // Success means only that the request was written; the driver's reply arrives later as an event.
  auto res = sim.Send(*k, std::move(r));
  if (!res.ok()) PrintError(res.error().message());
}

// "TABLE/ID=JSON" (ID a comma-separated list for a batch run) into a request.
bool ParseScripted(const std::string& arg, bool batch, hj::platformsim::Request& r) {
  // For "t1/d1,d2={}" the slash is at 2 and the equals sign at 8, which gives table "t1", ids
  // "d1,d2" and command "{}".
  const auto slash = arg.find('/');
  // The search starts at the slash and stops at the first match, so equals signs in the table name
  // or inside the command do not split the argument.
  const auto eq = arg.find('=', slash == std::string::npos ? 0 : slash);
  if (slash == std::string::npos || eq == std::string::npos) return false;
  r.tableId = arg.substr(0, slash);
  const std::string ids = arg.substr(slash + 1, eq - slash - 1);
  r.command = arg.substr(eq + 1);
  if (!batch) {
    r.id = ids;
    return !r.id.empty();
  }
  std::size_t at = 0;
  // With "d1," the second round starts at the end of the string, finds an empty item and stops.
  // Empty items are dropped, so "d1,,d2" gives two ids.
  while (at <= ids.size()) {
    const auto comma = ids.find(',', at);
    const std::string id =
        ids.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!id.empty()) r.ids.push_back(id);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return !r.ids.empty();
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
  std::vector<std::string> runs, batchRuns;
  app.add_option("--run", runs,
                 "TABLE/DEVICE=COMMAND: a run request, sent once the driver has answered its "
                 "start configuration (repeatable)");
  app.add_option("--batch-run", batchRuns,
                 "TABLE/D1,D2,...=COMMAND: a batch-run request, sent likewise (repeatable)");
  CLI11_PARSE(app, argc, argv);
  std::vector<std::pair<hj::platformsim::StreamKind, hj::platformsim::Request>> scripted;
  // The lists are held by pointer, which avoids copying them into the tuples.
  for (const auto& [list, kind, batch] :
       {std::tuple{&runs, hj::platformsim::StreamKind::Run, false},
        std::tuple{&batchRuns, hj::platformsim::StreamKind::BatchRun, true}}) {
    for (const std::string& arg : *list) {
      hj::platformsim::Request r;
      if (!ParseScripted(arg, batch, r)) {
        std::fprintf(stderr, "platform-sim: expected TABLE/ID=COMMAND, got %s\n", arg.c_str());
        return 2;
      }
      scripted.emplace_back(kind, std::move(r));
    }
  }

  hj::platformsim::Options o;
  o.listen = listen;
  o.sendSchema = schema;
  // Nothing is kept in memory for later queries; the events on stdout are the only record of a
  // run.
  o.record = false;
  // The scripted requests go out after the first answer on the start stream.
  std::mutex startMu;
  std::condition_variable startCv;
  // Guarded by startMu and never set back, so the scripted requests go out once even when the
  // driver reconnects.
  bool started = false;
  // Runs on gRPC threads and refers to main's locals. The sim is declared after them and therefore
  // destroyed first.
  o.eventLog = [&](const std::string& line) {
    Print(line);
    // Compares text, so it depends on the JSON writer putting no spaces around colons. Quotes
    // inside a payload are escaped and cannot match.
    if (scripted.empty() || line.find("\"event\":\"reply\"") == std::string::npos ||
        line.find("\"stream\":\"start\"") == std::string::npos)
      return;
    std::lock_guard lk(startMu);
    started = true;
    startCv.notify_all();
  };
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
  // Wrapped as a JSON string so that the option and the stdin command share one name mapping.
  h.status = HealthStatus(nlohmann::json(health));
  // Set before Start, so that the first health check already gets this answer.
  sim.SetHealth(h);
  auto st = sim.Start();
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }

  if (!scripted.empty()) {
    std::thread([&] {
      {
        std::unique_lock lk(startMu);
        // The predicate also covers an answer that arrived before this thread began to wait.
        startCv.wait(lk, [&] { return started; });
      }
      for (auto& [kind, r] : scripted) {
        auto res = sim.Send(kind, r);
        if (!res.ok()) PrintError(res.error().message());
      }
    }).detach();
  }

  // Detached because getline may block for good and could not be joined at exit. End of input ends
  // only this thread; the service runs on until a signal.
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
