/*
 * Turns command-line options, environment variables, one configuration file and built-in defaults
 * into a typed Config. The table in Settings() drives it: LoadImpl walks the table, takes each
 * key's raw value from the highest-ranking source that has one, and lets Decode convert it to the
 * type of the bound member. LoadOrExit runs this for the process and fills Cfg(), then the group
 * id, then the kept sources. Lookup searches those sources by key and returns text without typed
 * decoding. Dump prints a Config with passwords and tokens masked.
 */
#include "runtime/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <variant>

#include <yaml-cpp/yaml.h>
#include <CLI/CLI.hpp>

namespace hj::config {

namespace {

// ---- the settings table

using TextRef = std::string& (*)(Config&);
using IntRef = std::int64_t& (*)(Config&);
using UintRef = std::uint64_t& (*)(Config&);
using Uint32Ref = std::uint32_t& (*)(Config&);
using BoolRef = bool& (*)(Config&);
using DurRef = std::chrono::nanoseconds& (*)(Config&);
using ListRef = std::vector<std::string>& (*)(Config&);
using OptInt32Ref = std::optional<std::int32_t>& (*)(Config&);
using OptBoolRef = std::optional<bool>& (*)(Config&);
using Target = std::variant<TextRef, IntRef, UintRef, Uint32Ref, BoolRef, DurRef, ListRef,
                            OptInt32Ref, OptBoolRef>;

// The alternative held by `target` selects the branch Decode takes, so a member of a new type
// needs a new alternative in Target and a branch there.
struct Setting {
  const char* key;  // as documented (lower camel case, dotted)
  Target target;
  // An empty text is not the same as nullptr: "" is decoded like a given value and makes the key
  // known to LoadImpl, while nullptr does neither.
  const char* def;      // registered default in text form; nullptr: none
  bool secret = false;  // never echoed in an error text
};

// A captureless lambda converts to a plain function pointer, and its deduced return type must
// match T exactly, so pairing a member with the wrong reference type does not compile.
#define HJ_REF(T, member) static_cast<T>([](Config & c) -> auto& { return c.member; })

// LoadImpl decodes in this order, so error texts come out in it too. Lookup and LoadImpl compare
// keys in lower case, which means two entries must differ in more than case.
const std::vector<Setting>& Settings() {
  static const std::vector<Setting> s = {
      {"serviceId", HJ_REF(TextRef, ServiceID), nullptr},
      {"groupId", HJ_REF(TextRef, GroupID), nullptr},
      {"project", HJ_REF(TextRef, Project), nullptr},
      {"driver.id", HJ_REF(TextRef, Driver.ID), nullptr},
      {"driver.name", HJ_REF(TextRef, Driver.Name), nullptr},
      {"driverGrpc.host", HJ_REF(TextRef, DriverGrpc.Host), "driver-service"},
      {"driverGrpc.port", HJ_REF(IntRef, DriverGrpc.Port), "9224"},
      {"driverGrpc.health.requestTime", HJ_REF(DurRef, DriverGrpc.Health.RequestTime), "10s"},
      {"driverGrpc.health.retry", HJ_REF(IntRef, DriverGrpc.Health.Retry), "3"},
      {"driverGrpc.waitTime", HJ_REF(DurRef, DriverGrpc.WaitTime), "5s"},
      {"driverGrpc.timeout", HJ_REF(DurRef, DriverGrpc.Timeout), "600s"},
      {"driverGrpc.limit", HJ_REF(IntRef, DriverGrpc.Limit), "100"},
      {"log.level", HJ_REF(Uint32Ref, Log.Level), "4"},
      {"log.format", HJ_REF(TextRef, Log.Format), "json"},
      {"log.output", HJ_REF(TextRef, Log.Output), "stdout"},
      {"log.outputFile", HJ_REF(TextRef, Log.OutputFile), nullptr},
      {"log.maxAge", HJ_REF(IntRef, Log.MaxAge), nullptr},
      {"log.rotationTime", HJ_REF(IntRef, Log.RotationTime), nullptr},
      {"log.rotationSize", HJ_REF(IntRef, Log.RotationSize), nullptr},
      {"log.rotationCount", HJ_REF(UintRef, Log.RotationCount), nullptr},
      {"log.syslog.serviceName", HJ_REF(TextRef, Log.syslog.ServiceName), nullptr},
      {"log.syslog.projectId", HJ_REF(TextRef, Log.syslog.ProjectId), nullptr},
      {"mq.type", HJ_REF(TextRef, MQ.Type), "mqtt"},
      {"mq.timeout", HJ_REF(DurRef, MQ.Timeout), "60s"},
      {"mq.mqtt.host", HJ_REF(TextRef, MQ.MQTT.Host), "mqtt"},
      {"mq.mqtt.port", HJ_REF(IntRef, MQ.MQTT.Port), "1883"},
      {"mq.mqtt.username", HJ_REF(TextRef, MQ.MQTT.Username), "admin"},
      {"mq.mqtt.password", HJ_REF(TextRef, MQ.MQTT.Password), "tovask", true},
      {"mq.mqtt.keepAlive", HJ_REF(UintRef, MQ.MQTT.KeepAlive), "60"},
      {"mq.mqtt.connectTimeout", HJ_REF(UintRef, MQ.MQTT.ConnectTimeout), "20"},
      {"mq.mqtt.protocolVersion", HJ_REF(UintRef, MQ.MQTT.ProtocolVersion), "4"},
      {"mq.mqtt.qos", HJ_REF(IntRef, MQ.MQTT.QoS), "0"},
      {"mq.rabbit.host", HJ_REF(TextRef, MQ.Rabbit.Host), "rabbitmq"},
      {"mq.rabbit.port", HJ_REF(IntRef, MQ.Rabbit.Port), "5672"},
      {"mq.rabbit.username", HJ_REF(TextRef, MQ.Rabbit.Username), "admin"},
      {"mq.rabbit.password", HJ_REF(TextRef, MQ.Rabbit.Password), "tovask", true},
      {"mq.rabbit.vHost", HJ_REF(TextRef, MQ.Rabbit.VHost), nullptr},
      {"mq.rabbit.exchange", HJ_REF(TextRef, MQ.Rabbit.Exchange), nullptr},
      {"mq.rabbit.queue", HJ_REF(TextRef, MQ.Rabbit.Queue), nullptr},
      {"mq.rabbit.confirm", HJ_REF(BoolRef, MQ.Rabbit.Confirm), "false"},
      {"mq.rabbit.persistent", HJ_REF(BoolRef, MQ.Rabbit.Persistent), "false"},
      {"mq.rabbit.mandatory", HJ_REF(BoolRef, MQ.Rabbit.Mandatory), "false"},
      {"mq.kafka.brokers", HJ_REF(ListRef, MQ.Kafka.Brokers), "kafka:9092"},
      {"mq.kafka.version", HJ_REF(TextRef, MQ.Kafka.Version), nullptr},
      {"mq.kafka.groupID", HJ_REF(TextRef, MQ.Kafka.GroupID), nullptr},
      {"mq.kafka.clientID", HJ_REF(TextRef, MQ.Kafka.ClientID), nullptr},
      {"mq.kafka.maxOpenRequests", HJ_REF(IntRef, MQ.Kafka.MaxOpenRequests), nullptr},
      {"mq.kafka.balancer", HJ_REF(TextRef, MQ.Kafka.Balancer), nullptr},
      {"mq.kafka.partition", HJ_REF(OptInt32Ref, MQ.Kafka.Partition), nullptr},
      {"mq.kafka.autoCommit", HJ_REF(OptBoolRef, MQ.Kafka.AutoCommit), nullptr},
      {"pprof.enable", HJ_REF(BoolRef, Pprof.Enable), "false"},
      {"pprof.host", HJ_REF(TextRef, Pprof.Host), ""},
      {"pprof.port", HJ_REF(TextRef, Pprof.Port), ""},
      {"pprof.consoleToken", HJ_REF(TextRef, Pprof.ConsoleToken), "", true},
      {"pprof.commandToken", HJ_REF(TextRef, Pprof.CommandToken), "", true},
      {"standalone.startConfig", HJ_REF(TextRef, Standalone.StartConfig), ""},
      {"outbox.maxMessages", HJ_REF(IntRef, Outbox.MaxMessages), "100000"},
      {"outbox.maxBytes", HJ_REF(IntRef, Outbox.MaxBytes), "67108864"},
      {"outbox.dir", HJ_REF(TextRef, Outbox.Dir), ""},
      {"outbox.syncInterval", HJ_REF(DurRef, Outbox.SyncInterval), "1s"},
      {"outbox.maxDiskBytes", HJ_REF(IntRef, Outbox.MaxDiskBytes), "1073741824"},
      {"outbox.drainTimeout", HJ_REF(DurRef, Outbox.DrainTimeout), "5s"},
      {"station.reply", HJ_REF(BoolRef, Station.Reply), "false"},
      {"station.dedupWindow", HJ_REF(DurRef, Station.DedupWindow), "10m"},
      {"station.dedupPerStation", HJ_REF(IntRef, Station.DedupPerStation), "64"},
      {"station.keyFile", HJ_REF(TextRef, Station.KeyFile), ""},
      {"station.frameTimeout", HJ_REF(DurRef, Station.FrameTimeout), "60s"},
      {"station.idleTimeout", HJ_REF(DurRef, Station.IdleTimeout), "0s"},
      {"station.bufferBudget", HJ_REF(IntRef, Station.BufferBudget), "67108864"},
      {"station.readTick", HJ_REF(DurRef, Station.ReadTick), "20ms"},
      {"station.ioThreads", HJ_REF(IntRef, Station.IoThreads), "0"},
      {"station.commands", HJ_REF(BoolRef, Station.Commands), "false"},
      {"station.commandTimeout", HJ_REF(DurRef, Station.CommandTimeout), "5s"},
      {"station.commandRetries", HJ_REF(IntRef, Station.CommandRetries), "3"},
      {"station.commandExecTimeout", HJ_REF(DurRef, Station.CommandExecTimeout), "60s"},
      {"station.encryptCommands", HJ_REF(BoolRef, Station.EncryptCommands), "false"},
      {"station.timeSync", HJ_REF(BoolRef, Station.TimeSync), "false"},
      {"station.maxClockSkew", HJ_REF(DurRef, Station.MaxClockSkew), "0s"},
      {"station.timeSyncInterval", HJ_REF(DurRef, Station.TimeSyncInterval), "1h"},
      {"station.stateDir", HJ_REF(TextRef, Station.StateDir), ""},
      {"station.refill.after", HJ_REF(DurRef, Station.RefillAfter), "0s"},
      {"station.refill.maxWindow", HJ_REF(DurRef, Station.RefillMaxWindow), "24h"},
      {"station.refill.concurrency", HJ_REF(IntRef, Station.RefillConcurrency), "16"},
  };
  return s;
}

#undef HJ_REF

// Command-line options bound to settings. `config` names the file's folder
// and is not part of the record.
struct OptionDef {
  const char* name;  // without the leading "--"
  // Must be spelled exactly as in Settings(), since LoadImpl matches the two without folding case.
  // The "config" entry has no setting and is read straight from the parsed options.
  const char* key;   // bound setting
  const char* def;   // the option's own default
  const char* help;
};
constexpr OptionDef kOptions[] = {
    {"project", "project", "default", "项目id"},
    {"serviceId", "serviceId", "", "服务id"},
    {"groupId", "groupId", "", "组id"},
    {"config", "config", "./etc/", "配置文件"},
    {"start-config", "standalone.startConfig", "", "独立运行时的启动配置文件(不连接平台)"},
};

// The order is the preference: with both config.json and config.yaml in the folder, config.json is
// taken. The extension only serves to find the file; ReadConfigFile hands the text to the YAML
// parser whichever name matched.
constexpr const char* kExtensions[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

std::string Lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char matters for bytes above 0x7F, such as UTF-8 text: std::tolower is
  // undefined for negative values other than EOF.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
std::string Upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// ---- raw values from the sources

struct Raw {
  std::string text;
  bool plain = false;  // a plain (unquoted) YAML scalar: a bare number is a number
  bool isList = false;
  std::vector<std::string> list;
  // Points at a string literal, so nothing owns it. When it is set, Decode and Lookup turn the
  // value down without using `text` or `list`.
  const char* badShape = nullptr;  // "a map" / "a list of non-texts" when not a leaf value
};

Raw TextRaw(std::string t) {
  Raw r;
  r.text = std::move(t);
  return r;
}

// The file's settings, flattened to lower-case dotted keys.
struct FileValues {
  std::map<std::string, Raw> leaves;
  std::set<std::string> maps;  // keys that hold a map
};

// Walks the tree depth first. `mq: {mqtt: {port: 1}}` gives the maps "mq" and "mq.mqtt" and the
// leaf "mq.mqtt.port". A key is kept in `leaves` or in `maps`, not both: inserting into one erases
// it from the other, so of two scalars spelled Port and port the later one counts.
void Flatten(const YAML::Node& n, const std::string& prefix, FileValues* out) {
  for (auto it = n.begin(); it != n.end(); ++it) {
    // YAML allows maps and sequences as keys; those cannot name a setting and are skipped.
    if (!it->first.IsScalar()) continue;
    std::string key = Lower(it->first.Scalar());
    if (!prefix.empty()) key = prefix + "." + key;
    const YAML::Node v = it->second;
    if (v.IsMap()) {
      out->maps.insert(key);
      out->leaves.erase(key);
      Flatten(v, key, out);
    } else if (v.IsSequence()) {
      Raw r;
      r.isList = true;
      for (const auto& e : v) {
        if (!e.IsScalar()) {
          // The items gathered so far stay in `list`, but badShape is tested first by the readers,
          // so the partial list is not used.
          r.badShape = "a list of non-text values";
          break;
        }
        r.list.push_back(e.Scalar());
      }
      out->maps.erase(key);
      out->leaves[key] = std::move(r);
    } else if (v.IsScalar()) {
      Raw r;
      r.text = v.Scalar();
      // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!", so 500 is plain and "500"
      // is not. The duration branch of Decode depends on the difference.
      r.plain = v.Tag() == "?";
      out->maps.erase(key);
      out->leaves[key] = std::move(r);
    }
    // A null value counts as not given.
  }
}

// stat follows symbolic links, so a link to a regular file counts while a directory named
// config.yaml does not. Any stat failure reads as "not there".
bool IsRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> FindConfigFile(const std::string& dir) {
  namespace fs = std::filesystem;
  // An empty folder, as `--config=` gives, means the current directory.
  fs::path d = dir.empty() ? fs::path(".") : fs::path(dir);
  for (const char* ext : kExtensions) {
    std::string p = (d / (std::string("config.") + ext)).string();
    if (IsRegularFile(p)) return p;
  }
  // The name without an extension is the last resort, tried after all the names with one.
  std::string p = (d / "config").string();
  if (IsRegularFile(p)) return p;
  std::error_code ec;
  fs::path abs = fs::absolute(d, ec);
  // For the error text only: "./etc/" seen from /app is shown as /app/etc. Normalizing keeps a
  // trailing slash, which is cut next, except when the path is the root itself.
  std::string shown = (ec ? d : abs).lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  return Error("Config File \"config\" Not Found in \"[" + shown + "]\"");
}

// The whole file; a failing read (an I/O error, say) is an error, never a
// short text.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arriving before any data was read is not a failure, so the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<FileValues> ReadConfigFile(const std::string& path) {
  HJ_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
  FileValues fv;
  // yaml-cpp reports errors by throwing. Flatten stays inside the block because node access can
  // throw too, and callers expect failures as a Result.
  try {
    YAML::Node root = YAML::Load(text);
    // An empty file parses to a null node. That is valid and means the file gives no settings.
    if (root.IsNull()) return fv;
    if (!root.IsMap())
      return Error("While parsing config: the top level of " + path + " is not a mapping");
    Flatten(root, "", &fv);
  } catch (const YAML::Exception& e) {
    return Error("While parsing config: " + std::string(e.what()));
  }
  return fv;
}

// ---- typed decoding

std::string Shown(const Setting& s, const std::string& v) {
  // The decoding errors quote the offending value through this function, which keeps a secret
  // setting's text out of them.
  return s.secret ? std::string("(hidden)") : "\"" + v + "\"";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Integer text: optional sign, decimal digits or 0x/0o/0b prefixed digits.
bool ParseInteger(std::string_view s, bool allowNeg, std::int64_t lo, std::uint64_t hi,
                  std::int64_t* sv, std::uint64_t* uv) {
  // Sign and magnitude are parsed apart so that one routine covers both signed and unsigned
  // targets. `lo` bounds negative input and `hi` the rest; on failure both outputs stay as they
  // were.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if (s[0] == '-') {
      if (!allowNeg) return false;
      neg = true;
    }
    s.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix, so "0x" alone stays decimal and fails at the
  // 'x'. "0x1F" gives 31 and "-0b101" gives -5, while "010" has no prefix letter and is decimal
  // 10.
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return false;
  std::uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The end check rejects trailing text such as "12ms", and the error code covers values above 64
  // bits. A second sign, as in "--5", fails as well, since from_chars accepts no minus for an
  // unsigned type.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (neg) {
    // The negative side reaches one further than the positive: 9223372036854775808 is allowed as a
    // magnitude here because its negative is the smallest int64.
    if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return false;
    // Negating while still unsigned avoids signed overflow: 5 wraps to 2^64 - 5, which converts to
    // -5.
    std::int64_t v = static_cast<std::int64_t>(0 - mag);
    if (v < lo) return false;
    *sv = v;
    *uv = 0;
    return true;
  }
  // With `hi` at the uint64 maximum the signed copy below can wrap. The unsigned branches of
  // Decode read only *uv.
  if (mag > hi) return false;
  *sv = static_cast<std::int64_t>(mag);
  *uv = mag;
  return true;
}

// Matches exact spellings, so "yes", "on" and "tRUE" fail and leave *out alone. The returns use
// the comma operator: assign first, then report success.
bool ParseBoolText(std::string_view s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* t : kTrue)
    if (s == t) return *out = true, true;
  for (auto* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

// Decodes `raw` into the member of `s`; an error text on failure.
std::optional<std::string> Decode(const Setting& s, const Raw& raw, Config& c) {
  const std::string k = "'" + std::string(s.key) + "' ";
  // Shape comes before content. A list for a single-valued setting is refused next, but a single
  // text for a list setting is accepted and split further down.
  if (raw.badShape) return k + "expected a value, got " + raw.badShape;
  bool isList = std::holds_alternative<ListRef>(s.target);
  if (raw.isList && !isList) return k + "expected a single value, got a list";

  auto integer = [&](bool allowNeg, std::int64_t lo, std::uint64_t hi, const char* what,
                     std::int64_t* sv, std::uint64_t* uv) -> std::optional<std::string> {
    // An empty text, such as `port: ""` in the file, decodes to 0 instead of failing.
    if (raw.text.empty()) {
      *sv = 0;
      *uv = 0;
      return std::nullopt;
    }
    if (!ParseInteger(raw.text, allowNeg, lo, hi, sv, uv))
      return k + "cannot parse " + Shown(s, raw.text) + " as " + what;
    return std::nullopt;
  };

  // The lambda is instantiated once for each reference type in Target, and `ref(c)` yields the
  // bound member. The branches need `if constexpr` because an assignment valid for one member type
  // would not compile for another.
  return std::visit(
      [&](auto ref) -> std::optional<std::string> {
        using R = decltype(ref);
        std::int64_t sv = 0;
        std::uint64_t uv = 0;
        if constexpr (std::is_same_v<R, TextRef>) {
          // Taken as it stands, without trimming; an unquoted number in the file arrives as its
          // written digits.
          ref(c) = raw.text;
        } else if constexpr (std::is_same_v<R, IntRef>) {
          if (auto e = integer(true, std::numeric_limits<std::int64_t>::min(),
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                               "int", &sv, &uv))
            return e;
          ref(c) = sv;
        } else if constexpr (std::is_same_v<R, UintRef>) {
          if (auto e =
                  integer(false, 0, std::numeric_limits<std::uint64_t>::max(), "uint", &sv, &uv))
            return e;
          ref(c) = uv;
        } else if constexpr (std::is_same_v<R, Uint32Ref>) {
          if (auto e =
                  integer(false, 0, std::numeric_limits<std::uint32_t>::max(), "uint32", &sv, &uv))
            return e;
          // The bound passed above already limits the value to 32 bits, so the cast loses nothing.
          ref(c) = static_cast<std::uint32_t>(uv);
        } else if constexpr (std::is_same_v<R, OptInt32Ref>) {
          if (auto e = integer(true, std::numeric_limits<std::int32_t>::min(),
                               static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                               "int32", &sv, &uv))
            return e;
          // Assigning engages the optional. It therefore stays empty only when LoadImpl finds no
          // source for the key and skips Decode.
          ref(c) = static_cast<std::int32_t>(sv);
        } else if constexpr (std::is_same_v<R, BoolRef> || std::is_same_v<R, OptBoolRef>) {
          bool b = false;
          // An empty text means false, for the optional flag as well, which then holds false
          // rather than being unset.
          if (!raw.text.empty() && !ParseBoolText(raw.text, &b))
            return k + "cannot parse " + Shown(s, raw.text) + " as bool";
          ref(c) = b;
        } else if constexpr (std::is_same_v<R, DurRef>) {
          // A bare number in the file counts nanoseconds.
          if (raw.plain && ParseInteger(raw.text, true, std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max(), &sv, &uv)) {
            ref(c) = std::chrono::nanoseconds(sv);
            return std::nullopt;
          }
          // Catches plain numbers the integer parser refuses: 1.5e9 becomes 1500000000 ns, or 1.5
          // s. The limits lie just inside the int64 range so the cast is defined, and a NaN fails
          // both comparisons and falls through to ParseDuration.
          if (raw.plain) {
            double d = 0;
            auto r = std::from_chars(raw.text.data(), raw.text.data() + raw.text.size(), d);
            if (r.ec == std::errc() && r.ptr == raw.text.data() + raw.text.size() && d > -9.2e18 &&
                d < 9.2e18) {
              ref(c) = std::chrono::nanoseconds(static_cast<std::int64_t>(d));
              return std::nullopt;
            }
          }
          // Quoted file values land here, and so does text from options, the environment and
          // registered defaults, because TextRaw leaves `plain` false. A bare number from those
          // sources is thus not taken as nanoseconds by the code above.
          auto d = ParseDuration(raw.text);
          if (!d.ok()) return k + (s.secret ? "is not a valid duration" : d.error().message());
          ref(c) = d.value();
        } else if constexpr (std::is_same_v<R, ListRef>) {
          std::vector<std::string> v;
          if (raw.isList) {
            // Items of a YAML list are used unchanged: no trimming, and empty ones are kept.
            v = raw.list;
          } else {
            // A single text is split at commas, with blanks trimmed and empty pieces dropped:
            // "k1:9092, k2:9092," gives two entries, and an empty text gives an empty list.
            std::string_view t = raw.text;
            while (!t.empty()) {
              size_t p = t.find(',');
              std::string_view e = Trim(t.substr(0, p));
              if (!e.empty()) v.emplace_back(e);
              // Without a further comma the piece just taken was the last. The break is required,
              // since npos + 1 wraps to 0 and would remove nothing, looping forever.
              if (p == std::string_view::npos) break;
              t.remove_prefix(p + 1);
            }
          }
          ref(c) = std::move(v);
        }
        return std::nullopt;
      },
      s.target);
}

// What one load read, kept for Lookup.
struct Sources {
  std::map<std::string, std::string> givenOptions;  // lower-case key -> value
  FileValues file;
  // Called again at each Lookup, so a later change of the environment is seen there, while the
  // options and the file stay as they were at load.
  Getenv getenv;
};

std::mutex& SourcesMu() {
  static std::mutex m;
  return m;
}
// Null until LoadOrExit has succeeded. The reference itself may be read or replaced only under
// SourcesMu(); the object behind a copied pointer is const and can be read without it.
std::shared_ptr<const Sources>& LoadedSources() {
  static std::shared_ptr<const Sources> s;
  return s;
}

// Declared ahead because Load calls it before its definition. `keep` may be null and is written
// only on success.
Result<Config> LoadImpl(const std::vector<std::string>& args, const Getenv& getenv,
                        LoadFailure* failure, std::string_view program,
                        std::shared_ptr<const Sources>* keep);

}  // namespace

// No lock guards this object. LoadOrExit assigns it as a whole, so that call has to finish before
// other threads read it.
Config& Cfg() {
  static Config c;
  return c;
}

namespace {
std::mutex& GroupMu() {
  static std::mutex m;
  return m;
}
// Disengaged until the first SetGroupID. An empty string set there still overrides, as GroupID
// tests for presence and not for content.
std::optional<std::string>& GroupOverride() {
  static std::optional<std::string> g;
  return g;
}
}  // namespace

// Returns a copy made under the lock, so a concurrent SetGroupID cannot change the string while
// the caller uses it.
std::string GroupID() {
  std::lock_guard lk(GroupMu());
  if (GroupOverride()) return *GroupOverride();
  return Cfg().GroupID;
}

// Cfg().GroupID is left alone, so a Dump of Cfg() still shows the id that was loaded.
void SetGroupID(std::string g) {
  std::lock_guard lk(GroupMu());
  GroupOverride() = std::move(g);
}

// Leaves Cfg() and the sources used by Lookup untouched; the caller owns the result.
Result<Config> Load(const std::vector<std::string>& args, const Getenv& getenv,
                    LoadFailure* failure, std::string_view program) {
  return LoadImpl(args, getenv, failure, program, nullptr);
}

namespace {
Result<Config> LoadImpl(const std::vector<std::string>& args, const Getenv& getenv,
                        LoadFailure* failure, std::string_view program,
                        std::shared_ptr<const Sources>* keep) {
  LoadFailure local;
  // Callers may pass no failure record; the local one then takes its place so the code below can
  // write without testing. The reset clears what an earlier call left in a reused record.
  LoadFailure& f = failure ? *failure : local;
  f = LoadFailure{};
  // The message is moved into the record first and the Error is built from there, because `msg` is
  // empty or unspecified after the move. Code 2 stands for command-line trouble or help, 1 for the
  // rest.
  auto fail = [&](int code, std::string msg) -> Error {
    f.exitCode = code;
    f.message = std::move(msg);
    return Error(f.message);
  };

  // 1. Options.
  CLI::App app{"HJ 212 station driver", std::string(program)};
  app.set_help_flag("--help", "显示帮助");
  // Unknown arguments are collected in remaining() instead of failing at once, which lets the loop
  // below tolerate stray words yet still refuse unknown options.
  app.allow_extras();
  std::map<std::string, std::string> optValue;
  std::map<std::string, CLI::Option*> opts;
  for (const auto& o : kOptions) {
    // Preset because an option that is not given leaves its variable alone. CLI11 keeps a
    // reference to the element, which works since std::map does not move elements when others are
    // added.
    optValue[o.key] = o.def;
    opts[o.key] = app.add_option(std::string("--") + o.name, optValue[o.key], o.help)
                      ->default_str(o.def)
                      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  // "--opt=" gives an empty value, as "--opt ''" does.
  std::vector<std::string> argv;
  for (const auto& a : args) {
    if (a.size() > 3 && a.compare(0, 2, "--") == 0 && a.back() == '=' &&
        a.find('=') == a.size() - 1) {
      // `--groupId=` becomes `--groupId` followed by an empty argument. In `--config=a=` the first
      // '=' is not the last character, so it passes through whole.
      argv.push_back(a.substr(0, a.size() - 1));
      argv.emplace_back();
    } else {
      argv.push_back(a);
    }
  }
  std::reverse(argv.begin(), argv.end());  // CLI11 takes them last first
  try {
    app.parse(argv);
    bool positional = false;
    for (const auto& r : app.remaining()) {
      if (positional) continue;
      if (r == "--") {
        positional = true;
        continue;
      }
      // Plain words and a lone "-" are ignored, and so is whatever follows a "--". The exception
      // is a ParseError, so an unknown option ends in the handler below with the usage text and
      // code 2.
      if (r.size() > 1 && r[0] == '-') throw CLI::ExtrasError({r});
    }
  } catch (const CLI::CallForHelp&) {
    // CallForHelp is itself derived from ParseError, so its handler has to come before the general
    // one.
    f.usage = app.help();
    return fail(2, "flag: help requested");
  } catch (const CLI::ParseError& e) {
    f.usage = app.help();
    return fail(2, e.what());
  } catch (const std::exception& e) {
    return fail(1, std::string("读取命令行参数错误, ") + e.what());
  }

  // 2.-5. Defaults, environment, bound options and the file.
  auto file = FindConfigFile(optValue["config"]);
  if (!file.ok()) return fail(1, "读取配置错误, " + file.error().message());
  auto values = ReadConfigFile(file.value());
  if (!values.ok()) return fail(1, "读取配置错误, " + values.error().message());
  const FileValues& fv = values.value();

  // 6. Decode every setting from its highest-precedence source.
  Config cfg;
  // Errors are gathered over the whole table so that one run reports all of them.
  std::vector<std::string> errors;
  // A bad section affects many settings: with `mq: abc` in the file each mq.* key meets the same
  // prefix, and this set lets only the first one report it.
  std::set<std::string> reported;
  for (const auto& s : Settings()) {
    std::string lk = Lower(s.key);
    // A text where the file should hold a section above this key.
    for (size_t p = lk.find('.'); p != std::string::npos; p = lk.find('.', p + 1)) {
      // For mq.mqtt.host the prefixes tested are "mq" and "mq.mqtt"; the full key is judged later
      // by Decode.
      std::string prefix = lk.substr(0, p);
      if (fv.leaves.count(prefix) && reported.insert(prefix).second)
        errors.push_back("'" + prefix + "' expected a map, got a single value");
    }
    auto opt = opts.find(s.key);
    bool bound = opt != opts.end();
    auto inFile = fv.leaves.find(lk);
    // The environment is asked only for known keys. driver.id has no default and no option, so its
    // variable counts only if the file also holds the key, whereas pprof.host is known through its
    // empty default.
    bool known = s.def != nullptr || bound || inFile != fv.leaves.end() || fv.maps.count(lk);

    std::optional<Raw> raw;
    // Counts what was really given, so `--groupId=` sets an empty id and beats both the
    // environment and the file.
    if (bound && opt->second->count() > 0) {
      raw = TextRaw(optValue[s.key]);
    }
    if (!raw && known && getenv) {
      // The variable's name is the key in upper case with its dots kept, such as DRIVERGRPC.HOST.
      // An empty variable counts as not set and lets the file or the default through.
      if (auto e = getenv(Upper(s.key)); e && !e->empty()) raw = TextRaw(*e);
    }
    // A section where a value belongs becomes a Raw that Decode rejects. It ranks below options
    // and environment, so a value from either of those prevents the error.
    if (!raw && fv.maps.count(lk)) {
      Raw r;
      r.badShape = "a map";
      raw = std::move(r);
    }
    if (!raw && inFile != fv.leaves.end()) raw = inFile->second;
    if (!raw && s.def) raw = TextRaw(s.def);
    // Reached only by option keys without a registered default: `project` ends up as "default"
    // here, and `serviceId` as an empty text.
    if (!raw && bound) raw = TextRaw(optValue[s.key]);  // the option's own default
    // With no source at all, the member keeps what Config's own initialization gave it.
    if (!raw) continue;
    if (auto err = Decode(s, *raw, cfg)) errors.push_back(*err);
  }
  if (!errors.empty()) {
    std::string msg = "配置解析错误: ";
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) msg += "; ";
      msg += errors[i];
    }
    return fail(1, msg);
  }
  if (keep) {
    auto src = std::make_shared<Sources>();
    // Only options really given are kept. Their defaults are left out so that Lookup does not rank
    // them above the environment and the file.
    for (const auto& o : kOptions)
      if (opts[o.key]->count() > 0) src->givenOptions[Lower(o.key)] = optValue[o.key];
    // `fv` refers to the object being moved from, so nothing may read it after this point.
    src->file = std::move(values.value());
    src->getenv = getenv;
    *keep = std::move(src);
  }
  return cfg;
}
}  // namespace

void LoadOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Only the last path component is shown in the usage text. argc can be 0, in which case argv[0]
  // must not be turned into a path.
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  LoadFailure f;
  std::shared_ptr<const Sources> sources;
  auto r = LoadImpl(
      args,
      [](const std::string& name) -> std::optional<std::string> {
        // The pointer belongs to the environment and may be invalidated by a later change to it,
        // hence the copy into a string.
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      &f, program, &sources);
  if (r.ok()) {
    Cfg() = std::move(r.value());
    // Has to follow the assignment to Cfg(), whose value it reads. It also replaces any group id
    // set before the load.
    SetGroupID(Cfg().GroupID);
    std::lock_guard lk(SourcesMu());
    LoadedSources() = std::move(sources);
    return;
  }
  // Command-line trouble and help go to stderr with the usage text; other failures go through the
  // log's plain print and exit with 1.
  if (f.exitCode == 2) {
    std::string out = f.message + "\n" + f.usage;
    // back() is valid even with an empty message and usage, since the line above put in a line
    // break.
    if (out.back() != '\n') out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
    std::exit(2);
  }
  log::PlainPrintln(f.message);
  std::exit(1);
}

// Follows the ranking of LoadImpl but returns raw text and asks the environment for unknown keys
// too. An option's own default is not considered: if nothing gives `project`, the result is none
// although Cfg().Project is "default". Before LoadOrExit succeeds, only registered defaults are
// found.
std::optional<std::string> Lookup(std::string_view key) {
  std::shared_ptr<const Sources> src;
  {
    std::lock_guard lk(SourcesMu());
    // Copying the pointer keeps these sources alive for the rest of the call, so the lock need not
    // be held during the search.
    src = LoadedSources();
  }
  std::string lk = Lower(key);
  if (src) {
    if (auto it = src->givenOptions.find(lk); it != src->givenOptions.end()) return it->second;
    if (src->getenv) {
      if (auto e = src->getenv(Upper(key)); e && !e->empty()) return e;
    }
    if (auto it = src->file.leaves.find(lk); it != src->file.leaves.end()) {
      // A list has no single text form. The result is none rather than the registered default,
      // because the file did give something for the key; a section is treated likewise below.
      if (it->second.isList || it->second.badShape) return std::nullopt;
      return it->second.text;
    }
    if (src->file.maps.count(lk)) return std::nullopt;
  }
  for (const auto& s : Settings())
    if (Lower(s.key) == lk && s.def) return std::string(s.def);
  return std::nullopt;
}

// A missing key and an unreadable value both give none. So does an empty text, which Decode would
// take as false.
std::optional<bool> LookupBool(std::string_view key) {
  auto v = Lookup(key);
  bool b = false;
  if (!v || !ParseBoolText(*v, &b)) return std::nullopt;
  return b;
}

// ---- the "%+v" dump

namespace {
std::string Masked(const std::string& s) {
  // The stars are fixed in number so that the length stays hidden, while an empty result still
  // shows that nothing is set.
  return s.empty() ? "" : "******";
}
}  // namespace

// Builds one line such as {ServiceID:a GroupID:b Driver:{ID:1 Name:x}}. The fields are written out
// by hand, so a new member of Config does not appear until it is added here, and a secret one has
// to go through Masked.
std::string Dump(const Config& c) {
  std::string o;
  auto add = [&](std::string_view name, const std::string& v) {
    // Separates fields with a space except directly after an opening brace. back() needs a
    // non-empty string, so the outer open("") must come before the first add.
    if (o.back() != '{') o += ' ';
    o += name;
    o += ':';
    o += v;
  };
  auto open = [&](std::string_view name) {
    // The outermost call finds `o` empty, hence the test before back(). It also passes no name,
    // which gives a bare brace.
    if (!o.empty() && o.back() != '{') o += ' ';
    if (!name.empty()) {
      o += name;
      o += ':';
    }
    o += '{';
  };
  // Nothing checks the pairing: each open needs its own close, or later fields appear under the
  // wrong section.
  auto close = [&] { o += '}'; };
  auto num = [](auto v) { return std::to_string(v); };
  auto dur = [](std::chrono::nanoseconds d) { return FormatDuration(d); };

  open("");
  add("ServiceID", c.ServiceID);
  add("GroupID", c.GroupID);
  add("Project", c.Project);
  open("Driver");
  add("ID", c.Driver.ID);
  add("Name", c.Driver.Name);
  close();
  open("DriverGrpc");
  add("Host", c.DriverGrpc.Host);
  add("Port", num(c.DriverGrpc.Port));
  open("Health");
  add("RequestTime", dur(c.DriverGrpc.Health.RequestTime));
  add("Retry", num(c.DriverGrpc.Health.Retry));
  close();
  add("WaitTime", dur(c.DriverGrpc.WaitTime));
  add("Timeout", dur(c.DriverGrpc.Timeout));
  add("Limit", num(c.DriverGrpc.Limit));
  close();
  open("Log");
  add("Level", num(c.Log.Level));
  add("Format", c.Log.Format);
  add("Output", c.Log.Output);
  add("OutputFile", c.Log.OutputFile);
  add("MaxAge", num(c.Log.MaxAge));
  add("RotationTime", num(c.Log.RotationTime));
  add("RotationSize", num(c.Log.RotationSize));
  add("RotationCount", num(c.Log.RotationCount));
  open("Syslog");
  add("ServiceName", c.Log.syslog.ServiceName);
  add("ProjectId", c.Log.syslog.ProjectId);
  close();
  close();
  open("MQ");
  add("Type", c.MQ.Type);
  add("Timeout", dur(c.MQ.Timeout));
  open("MQTT");
  add("Host", c.MQ.MQTT.Host);
  add("Port", num(c.MQ.MQTT.Port));
  add("Username", c.MQ.MQTT.Username);
  add("Password", Masked(c.MQ.MQTT.Password));
  add("KeepAlive", num(c.MQ.MQTT.KeepAlive));
  add("ConnectTimeout", num(c.MQ.MQTT.ConnectTimeout));
  add("ProtocolVersion", num(c.MQ.MQTT.ProtocolVersion));
  add("QoS", num(c.MQ.MQTT.QoS));
  close();
  open("Rabbit");
  add("Host", c.MQ.Rabbit.Host);
  add("Port", num(c.MQ.Rabbit.Port));
  add("Username", c.MQ.Rabbit.Username);
  add("Password", Masked(c.MQ.Rabbit.Password));
  add("VHost", c.MQ.Rabbit.VHost);
  add("Exchange", c.MQ.Rabbit.Exchange);
  add("Queue", c.MQ.Rabbit.Queue);
  add("Confirm", c.MQ.Rabbit.Confirm ? "true" : "false");
  add("Persistent", c.MQ.Rabbit.Persistent ? "true" : "false");
  add("Mandatory", c.MQ.Rabbit.Mandatory ? "true" : "false");
  close();
  open("Kafka");
  // Brokers are joined by spaces inside brackets, as in [k1:9092 k2:9092]; an empty list prints as
  // [].
  std::string brokers = "[";
  for (size_t i = 0; i < c.MQ.Kafka.Brokers.size(); ++i) {
    if (i) brokers += ' ';
    brokers += c.MQ.Kafka.Brokers[i];
  }
  brokers += ']';
  add("Brokers", brokers);
  add("Version", c.MQ.Kafka.Version);
  add("GroupID", c.MQ.Kafka.GroupID);
  add("ClientID", c.MQ.Kafka.ClientID);
  add("MaxOpenRequests", num(c.MQ.Kafka.MaxOpenRequests));
  add("Balancer", c.MQ.Kafka.Balancer);
  // "<nil>" keeps an unset optional apart from a partition of 0 or, in the next field, a flag set
  // to false.
  add("Partition", c.MQ.Kafka.Partition ? num(*c.MQ.Kafka.Partition) : "<nil>");
  add("AutoCommit", c.MQ.Kafka.AutoCommit ? (*c.MQ.Kafka.AutoCommit ? "true" : "false") : "<nil>");
  close();
  close();
  open("Pprof");
  add("Enable", c.Pprof.Enable ? "true" : "false");
  add("Host", c.Pprof.Host);
  add("Port", c.Pprof.Port);
  add("ConsoleToken", Masked(c.Pprof.ConsoleToken));
  add("CommandToken", Masked(c.Pprof.CommandToken));
  close();
  open("Standalone");
  add("StartConfig", c.Standalone.StartConfig);
  close();
  open("Outbox");
  add("MaxMessages", num(c.Outbox.MaxMessages));
  add("MaxBytes", num(c.Outbox.MaxBytes));
  add("Dir", c.Outbox.Dir);
  add("SyncInterval", dur(c.Outbox.SyncInterval));
  add("MaxDiskBytes", num(c.Outbox.MaxDiskBytes));
  add("DrainTimeout", dur(c.Outbox.DrainTimeout));
  close();
  open("Station");
  add("Reply", c.Station.Reply ? "true" : "false");
  add("DedupWindow", dur(c.Station.DedupWindow));
  add("DedupPerStation", num(c.Station.DedupPerStation));
  add("KeyFile", c.Station.KeyFile);
  add("FrameTimeout", dur(c.Station.FrameTimeout));
  add("IdleTimeout", dur(c.Station.IdleTimeout));
  add("BufferBudget", num(c.Station.BufferBudget));
  add("ReadTick", dur(c.Station.ReadTick));
  add("IoThreads", num(c.Station.IoThreads));
  add("Commands", c.Station.Commands ? "true" : "false");
  add("CommandTimeout", dur(c.Station.CommandTimeout));
  add("CommandRetries", num(c.Station.CommandRetries));
  add("CommandExecTimeout", dur(c.Station.CommandExecTimeout));
  add("EncryptCommands", c.Station.EncryptCommands ? "true" : "false");
  add("TimeSync", c.Station.TimeSync ? "true" : "false");
  add("MaxClockSkew", dur(c.Station.MaxClockSkew));
  add("TimeSyncInterval", dur(c.Station.TimeSyncInterval));
  add("StateDir", c.Station.StateDir);
  // Config holds the station.refill.* settings directly in Station, so they print here without a
  // section of their own.
  add("RefillAfter", dur(c.Station.RefillAfter));
  add("RefillMaxWindow", dur(c.Station.RefillMaxWindow));
  add("RefillConcurrency", num(c.Station.RefillConcurrency));
  close();
  // Closes the unnamed outer brace, after the Station section has been closed.
  close();
  return o;
}

}  // namespace hj::config
