/*
 * Exercises loading of the configuration from command line, environment, file and defaults, and
 * the text forms of durations. The fixture gives each test its own folder; LoadYaml writes
 * config.yaml there, and LoadWith passes that folder as --config together with a map in place of
 * the process environment. Failures are read from LoadFailure: message, exit code and usage.
 * LoadOrExit and the group id work on process-wide state instead, so those tests use child
 * processes or set the state before reading it.
 */
#include "runtime/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace hj::config {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

class ConfigTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart; the folder is emptied first because an
  // earlier process may have had the same id.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hj_cfg_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A death test's child ends inside the test: its folder goes at exit.
    static std::vector<fs::path>* leftovers = [] {
      // Never deleted, so the list still exists when the exit handler walks it. The handler is a
      // plain function without captures, which works because leftovers is static.
      auto* v = new std::vector<fs::path>;
      std::atexit([] {
        std::error_code ec;
        for (auto& p : *leftovers) fs::remove_all(p, ec);
      });
      return v;
    }();
    leftovers->push_back(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteFile(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a following Load reads the file.
    std::ofstream(dir_ / name) << content;
  }

  // --config goes in front of the test's own arguments. failure may stay null when a test needs
  // just the result.
  Result<Config> LoadWith(std::vector<std::string> args, const Env& env = {},
                          LoadFailure* failure = nullptr) {
    args.insert(args.begin(), "--config=" + dir_.string());
    // Load gets a copy of env as its lookup: names are matched exactly, and one not in the map
    // counts as unset.
    return Load(
        args,
        [env](const std::string& name) -> std::optional<std::string> {
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        failure);
  }

  // Loads a file holding `yaml` and returns the result.
  Result<Config> LoadYaml(const std::string& yaml, const Env& env = {},
                          LoadFailure* failure = nullptr) {
    WriteFile("config.yaml", yaml);
    return LoadWith({}, env, failure);
  }

  // The "配置解析错误: " text of a file that must fail to decode.
  std::string DecodeError(const std::string& yaml, const Env& env = {}) {
    LoadFailure f;
    auto r = LoadYaml(yaml, env, &f);
    EXPECT_FALSE(r.ok()) << yaml;
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.message.rfind("配置解析错误: ", 0), 0u) << f.message;
    return f.message;
  }

  fs::path dir_;
};

// Shared by the empty-file and shipped-example tests, so a changed default or a new field has to
// be entered here. Passwords show as the mask, unset optionals as nil, and durations in normalized
// form, 600s as 10m0s.
constexpr const char* kDefaultsDump =
    "{ServiceID: GroupID: Project:default Driver:{ID: Name:} "
    "DriverGrpc:{Host:driver-service Port:9224 Health:{RequestTime:10s Retry:3} WaitTime:5s "
    "Timeout:10m0s Limit:100} "
    "Log:{Level:4 Format:json Output:stdout OutputFile: MaxAge:0 RotationTime:0 RotationSize:0 "
    "RotationCount:0 Syslog:{ServiceName: ProjectId:}} "
    "MQ:{Type:mqtt Timeout:1m0s "
    "MQTT:{Host:mqtt Port:1883 Username:admin Password:****** KeepAlive:60 ConnectTimeout:20 "
    "ProtocolVersion:4 QoS:0} "
    "Rabbit:{Host:rabbitmq Port:5672 Username:admin Password:****** VHost: Exchange: Queue: "
    "Confirm:false Persistent:false Mandatory:false} "
    "Kafka:{Brokers:[kafka:9092] Version: GroupID: ClientID: MaxOpenRequests:0 Balancer: "
    "Partition:<nil> AutoCommit:<nil>}} "
    "Pprof:{Enable:false Host: Port: ConsoleToken: CommandToken:} Standalone:{StartConfig:} "
    "Outbox:{MaxMessages:100000 MaxBytes:67108864 Dir: SyncInterval:1s MaxDiskBytes:1073741824 "
    "DrainTimeout:5s} "
    "Station:{Reply:false DedupWindow:10m0s DedupPerStation:64 KeyFile: FrameTimeout:1m0s "
    "IdleTimeout:0s BufferBudget:67108864 ReadTick:20ms IoThreads:0 Commands:false "
    "CommandTimeout:5s "
    "CommandRetries:3 "
    "CommandExecTimeout:1m0s EncryptCommands:false TimeSync:false MaxClockSkew:0s "
    "TimeSyncInterval:1h0m0s StateDir: RefillAfter:0s RefillMaxWindow:24h0m0s "
    "RefillConcurrency:16}}";

TEST_F(ConfigTest, EmptyFileGivesEveryDefault) {
  auto r = LoadYaml("");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Dump(*r), kDefaultsDump);
  // The dump masks passwords, so their defaults are checked in the record itself.
  EXPECT_EQ(r->MQ.MQTT.Password, "tovask");
  EXPECT_EQ(r->MQ.Rabbit.Password, "tovask");
  EXPECT_EQ(r->DriverGrpc.Timeout, std::chrono::seconds(600));
}

TEST_F(ConfigTest, ShippedExampleLoadsWithTheDefaults) {
  fs::copy_file(fs::path(HJ_SOURCE_DIR) / "etc/config.yaml", dir_ / "config.yaml");
  auto r = LoadWith({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Driver.ID, "hj212");
  EXPECT_EQ(r->Driver.Name, "hj212");
  Config c = *r;
  // The example names a driver, which has no default. With it cleared, the rest must equal the
  // defaults, so the shipped file cannot drift from them.
  c.Driver = {};
  EXPECT_EQ(Dump(c), kDefaultsDump);
}

// A file that opens but cannot be read (reading /proc/self/mem at offset 0
// fails with an I/O error) is a read error, not an empty configuration.
TEST_F(ConfigTest, FailingReadIsAReadError) {
  fs::create_symlink("/proc/self/mem", dir_ / "config.yaml");
  LoadFailure f;
  auto r = LoadWith({}, {}, &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_EQ(f.message,
            "读取配置错误, read " + (dir_ / "config.yaml").string() + ": Input/output error");
}

TEST_F(ConfigTest, NoConfigFileIsAReadError) {
  WriteFile("other.yaml", "project: x\n");
  fs::create_directories(dir_ / "config.yaml");  // a folder is not the file
  LoadFailure f;
  auto r = LoadWith({}, {}, &f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f.exitCode, 1);
  EXPECT_EQ(f.message,
            "读取配置错误, Config File \"config\" Not Found in \"[" + dir_.string() + "]\"");
}

TEST_F(ConfigTest, FileSearchOrderAlwaysReadsYaml) {
  // Rows with several files fix their rank: json beats yaml, yaml beats yml, dotenv beats env,
  // prop beats hcl and tfvars, properties beats props, and a bare config comes after config.ini.
  struct Case {
    std::vector<std::string> files;
    std::string chosen;
  } cases[] = {
      {{"config.yml"}, "config.yml"},
      {{"config.yml", "config.yaml"}, "config.yaml"},
      {{"config.yml", "config.yaml", "config.toml", "config.json"}, "config.json"},
      {{"config", "config.ini"}, "config.ini"},
      {{"config.env", "config.dotenv"}, "config.dotenv"},
      {{"config.hcl", "config.tfvars", "config.prop"}, "config.prop"},
      {{"config.props", "config.properties"}, "config.properties"},
      {{"config"}, "config"},
  };
  for (const auto& c : cases) {
    // A config.json left over from the third row could win the rows after it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Every file is YAML whatever its extension; each names itself.
    for (const auto& name : c.files) WriteFile(name, "project: \"" + name + "\"\n");
    auto r = LoadWith({});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Project, c.chosen);
  }
}

TEST_F(ConfigTest, PrecedenceOptionEnvironmentFileDefault) {
  // In the second row option p2, variable pe and file pf all compete and p2 wins. Without the
  // option pe beats pf, and with neither variable nor file entry the default stays. An option
  // given twice keeps its last value.
  struct Case {
    bool inFile;
    std::vector<std::string> args;
    Env env;
    std::string project;
  } cases[] = {
      {true, {"--project", "p2"}, {}, "p2"},
      {true, {"--project=p2"}, {{"PROJECT", "pe"}}, "p2"},
      {true, {}, {}, "pf"},
      {false, {}, {}, "default"},
      {true, {}, {{"PROJECT", "pe"}}, "pe"},
      {false, {}, {{"PROJECT", "pe"}}, "pe"},  // bound to an option: known
      {true, {}, {{"PROJECT", ""}}, "pf"},     // empty means unset
      {true, {"--project="}, {}, ""},          // given empty on the command line
      {true, {"--project", "a", "--project", "b"}, {}, "b"},
  };
  for (const auto& c : cases) {
    // With inFile false an empty file is still written, since a missing one is a read error.
    WriteFile("config.yaml", c.inFile ? "project: pf\n" : "");
    auto got = LoadWith(c.args, c.env);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Project, c.project) << ::testing::PrintToString(c.args);
  }
}

TEST_F(ConfigTest, EnvironmentOverridesKnownKeysByUpperCaseDottedName) {
  // A variable counts when its key is known in some other way: LOG.LEVEL has a default, DRIVER.ID
  // stands in the file, SERVICEID has an option. DRIVER.NAME has none of these, so its value is
  // dropped.
  auto r = LoadYaml("mq:\n  timeout: 10s\n  mqtt: {host: filehost}\ndriver:\n  id: file-id\n",
                    {{"MQ.TIMEOUT", "5s"},
                     {"MQ.MQTT.HOST", "envhost"},
                     {"LOG.LEVEL", "5"},
                     {"DRIVER.ID", "env-id"},
                     {"DRIVER.NAME", "ignored"},  // no default, no option, not in the file
                     {"MQ.MQTT.PASSWORD", "envpw"},
                     {"mq.mqtt.port", "1"},  // lower case is not the variable's name
                     {"STANDALONE.STARTCONFIG", "/etc/start.json"},
                     {"SERVICEID", "s-env"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->MQ.Timeout, std::chrono::seconds(5));
  EXPECT_EQ(r->MQ.MQTT.Host, "envhost");
  EXPECT_EQ(r->Log.Level, 5u);
  EXPECT_EQ(r->Driver.ID, "env-id");
  EXPECT_EQ(r->Driver.Name, "");
  EXPECT_EQ(r->MQ.MQTT.Password, "envpw");
  EXPECT_EQ(r->MQ.MQTT.Port, 1883);
  EXPECT_EQ(r->Standalone.StartConfig, "/etc/start.json");
  EXPECT_EQ(r->ServiceID, "s-env");
}

TEST_F(ConfigTest, KeysMatchWithoutLetterCase) {
  auto r = LoadYaml(
      "LOG:\n  LEVEL: 3\nMq:\n  MQTT: {HOST: h1, KeepAlive: 7}\nDRIVERGRPC:\n"
      "  Health: {REQUESTTIME: 2s}\nServiceID: s1\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Log.Level, 3u);
  EXPECT_EQ(r->MQ.MQTT.Host, "h1");
  EXPECT_EQ(r->MQ.MQTT.KeepAlive, 7u);
  EXPECT_EQ(r->DriverGrpc.Health.RequestTime, std::chrono::seconds(2));
  EXPECT_EQ(r->ServiceID, "s1");
}

TEST_F(ConfigTest, DurationsFromFileAndEnvironment) {
  using namespace std::chrono;
  // 1h2m3.5s is 3600 + 120 + 3.5 seconds. An unquoted 5 is a YAML number of nanoseconds, while
  // quoted text needs a unit, except for 0.
  struct Case {
    std::string yaml;
    nanoseconds want;
  } cases[] = {
      {"1m30s", seconds(90)},
      {"5", nanoseconds(5)},  // a bare number counts nanoseconds
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"-1s", seconds(-1)},
      {"0", nanoseconds(0)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {"2us", microseconds(2)},
      {"\"0\"", nanoseconds(0)},
  };
  for (const auto& c : cases) {
    auto r = LoadYaml("driverGrpc:\n  waitTime: " + c.yaml + "\n");
    ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error().message();
    EXPECT_EQ(r->DriverGrpc.WaitTime, c.want) << c.yaml;
  }
  EXPECT_NE(DecodeError("driverGrpc: {waitTime: \"5\"}\n")
                .find("'driverGrpc.waitTime' time: missing unit in duration \"5\""),
            std::string::npos);
  // Environment values are text, so the bare 5 that passes unquoted in a file fails here.
  EXPECT_NE(DecodeError("", {{"MQ.TIMEOUT", "5"}}).find("missing unit"), std::string::npos);
  EXPECT_NE(DecodeError("mq: {timeout: 5x}\n").find("unknown unit \"x\""), std::string::npos);
}

TEST(DurationText, ParseAndFormatLikeGo) {
  using namespace std::chrono;
  // Formatting normalizes: 90s comes back as 1m30s and .5s as 500ms. The micro sign is compared as
  // the UTF-8 bytes C2 B5, whether the input wrote us or µs. The last row is the largest count of
  // nanoseconds an int64 holds.
  struct Case {
    const char* text;
    nanoseconds d;
    const char* formatted;
  } cases[] = {
      {"0", nanoseconds(0), "0s"},
      {"1ns", nanoseconds(1), "1ns"},
      {"1.5us", nanoseconds(1500), "1.5\xC2\xB5s"},
      {"1µs", microseconds(1), "1\xC2\xB5s"},
      {"300ms", milliseconds(300), "300ms"},
      {"1.5s", milliseconds(1500), "1.5s"},
      {"90s", seconds(90), "1m30s"},
      {"600s", seconds(600), "10m0s"},
      {"1.5h", minutes(90), "1h30m0s"},
      {"-1m", minutes(-1), "-1m0s"},
      {"+2h", hours(2), "2h0m0s"},
      {".5s", milliseconds(500), "500ms"},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.d) << c.text;
    EXPECT_EQ(FormatDuration(c.d), c.formatted) << c.text;
  }
  // The last two overflow: one nanosecond past the int64 maximum, and 3000000h, about 1.08e19 ns
  // against a limit of about 9.22e18.
  for (const char* bad :
       {"", "s", "1", "1x", ".s", "-", "1.s2", "9223372036854775808ns", "3000000h"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

TEST_F(ConfigTest, NumbersBooleansListsAndOptionals) {
  // Conversions go by the target field: 0x10 becomes 16, pprof.port keeps its digits as text, and
  // a comma-separated string becomes a list with the blank after the comma trimmed.
  auto r = LoadYaml(
      "driverGrpc: {port: 0x10, limit: -5}\n"
      "log: {rotationCount: 7, rotationSize: 12}\n"
      "pprof: {enable: True, port: 10002}\n"
      "mq:\n  kafka:\n    brokers: \"k1:9092, k2:9092\"\n    partition: -3\n"
      "    autoCommit: f\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DriverGrpc.Port, 16);
  EXPECT_EQ(r->DriverGrpc.Limit, -5);
  EXPECT_EQ(r->Log.RotationCount, 7u);
  EXPECT_EQ(r->Log.RotationSize, 12);
  EXPECT_TRUE(r->Pprof.Enable);
  EXPECT_EQ(r->Pprof.Port, "10002");
  EXPECT_EQ(r->MQ.Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(r->MQ.Kafka.Partition, std::optional<std::int32_t>(-3));
  EXPECT_EQ(r->MQ.Kafka.AutoCommit, std::optional<bool>(false));

  r = LoadYaml("mq:\n  kafka:\n    brokers: [a:1, b:2]\n", {{"PPROF.ENABLE", "1"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_FALSE(r->MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(r->MQ.Kafka.AutoCommit.has_value());
  EXPECT_TRUE(r->Pprof.Enable);

  // The variable replaces the file's list as a whole; a:1 does not remain beside x:1 and y:2.
  r = LoadYaml("mq: {kafka: {brokers: [a:1]}}\n", {{"MQ.KAFKA.BROKERS", "x:1,y:2"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->MQ.Kafka.Brokers, (std::vector<std::string>{"x:1", "y:2"}));
}

TEST_F(ConfigTest, BadValuesAreDecodeErrors) {
  // 4294967296 is 2^32, one past uint32, and 3000000000 exceeds the int32 maximum of 2147483647.
  // Unquoted yes is not a bool here, though True and f are. The quoted dotted key tells which
  // setting to correct.
  struct Case {
    std::string yaml;
    std::string fragment;
  } cases[] = {
      {"driverGrpc: {port: abc}\n", "'driverGrpc.port' cannot parse \"abc\" as int"},
      {"log: {level: -1}\n", "'log.level' cannot parse \"-1\" as uint32"},
      {"log: {level: 4294967296}\n", "as uint32"},
      {"pprof: {enable: yes}\n", "'pprof.enable' cannot parse \"yes\" as bool"},
      {"mq: {kafka: {partition: 3000000000}}\n", "as int32"},
      {"project: [a, b]\n", "'project' expected a single value, got a list"},
      {"project: {a: 1}\n", "'project' expected a value, got a map"},
      {"mq: 5\n", "'mq' expected a map, got a single value"},
      {"mq: {kafka: {brokers: [[a]]}}\n", "got a list of non-text values"},
  };
  for (const auto& c : cases) {
    std::string msg = DecodeError(c.yaml);
    EXPECT_NE(msg.find(c.fragment), std::string::npos) << c.yaml << " -> " << msg;
  }
  // Several errors share one line.
  std::string both = DecodeError("driverGrpc: {port: x, limit: y}\n");
  // Decoding goes on after the first bad field, so both are named, and the joined text must stay
  // free of line breaks.
  EXPECT_NE(both.find("port"), std::string::npos);
  EXPECT_NE(both.find("limit"), std::string::npos);
  EXPECT_EQ(both.find('\n'), std::string::npos);
}

TEST_F(ConfigTest, PasswordsNeverShowInErrorsOrDump) {
  // A list and a map are the wrong shape for a password, which forces an error about a value that
  // other messages would quote. The map even carries the secret as a key.
  for (const char* yaml :
       {"mq: {mqtt: {password: [s3cret]}}\n", "mq: {rabbit: {password: {s3cret: 1}}}\n"}) {
    std::string msg = DecodeError(yaml);
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
  }
  auto r = LoadYaml("mq: {mqtt: {password: s3cret}, rabbit: {password: r4bbit}}\n");
  ASSERT_TRUE(r.ok());
  std::string dump = Dump(*r);
  EXPECT_EQ(dump.find("s3cret"), std::string::npos);
  EXPECT_EQ(dump.find("r4bbit"), std::string::npos);
  EXPECT_EQ(dump.find("tovask"), std::string::npos);
  EXPECT_NE(dump.find("Password:******"), std::string::npos);
}

TEST_F(ConfigTest, UnreadableFileIsAReadError) {
  // The second content is valid YAML but a list at the top, where a map of settings is needed. All
  // three report a parse failure, whose prefix differs from that of decode errors although the
  // exit code is 1 in both.
  for (const char* content : {"project: [unclosed\n", "- a\n- b\n", "a: b: c\n"}) {
    LoadFailure f;
    auto r = LoadYaml(content, {}, &f);
    ASSERT_FALSE(r.ok()) << content;
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.message.rfind("读取配置错误, While parsing config: ", 0), 0u) << f.message;
    EXPECT_EQ(f.message.find('\n'), std::string::npos);
  }
}

TEST_F(ConfigTest, CommandLineRejections) {
  WriteFile("config.yaml", "");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus", "1"}, "--bogus"},
      {{"-x"}, "-x"},
      {{"--help"}, "flag: help requested"},
      {{"--project"}, "--project"},
  };
  for (const auto& c : cases) {
    LoadFailure f;
    auto r = LoadWith(c.args, {}, &f);
    ASSERT_FALSE(r.ok());
    // Bad arguments, and --help too, end with 2; file and value errors end with 1.
    EXPECT_EQ(f.exitCode, 2);
    EXPECT_NE(f.message.find(c.error), std::string::npos) << f.message;
    for (const char* h : {"--project", "项目id", "--serviceId", "服务id", "--groupId", "组id",
                          "--config", "配置文件", "--start-config"})
      EXPECT_NE(f.usage.find(h), std::string::npos) << h;
  }
  // Values after the options that are not options are left alone.
  auto r = LoadWith({"--serviceId", "s1", "extra", "--groupId=g1", "--start-config", "/x.json"});
  // extra does not end option parsing: --groupId and --start-config after it still take effect.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ServiceID, "s1");
  EXPECT_EQ(r->GroupID, "g1");
  EXPECT_EQ(r->Standalone.StartConfig, "/x.json");
}

TEST_F(ConfigTest, LoadOrExitStatusesAndLines) {
  // In this style the child starts the binary anew and repeats the test up to its own EXPECT_EXIT,
  // so it gets its own folder, named by its process id, and writes the files again.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dirArg = "--config=" + dir_.string();
  // argv points into these strings. storage must not grow afterwards, as short strings would move;
  // later arguments therefore live in locals of their own.
  std::vector<std::string> storage = {"hj212-driver", dirArg};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  EXPECT_EXIT(LoadOrExit(static_cast<int>(argv.size()), argv.data()), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 读取配置错误, Config File");

  WriteFile("config.yaml", "log: {level: x}\n");
  EXPECT_EXIT(LoadOrExit(static_cast<int>(argv.size()), argv.data()), ::testing::ExitedWithCode(1),
              "[0-9] 配置解析错误: 'log.level'");

  std::string bogus = "--bogus";
  argv.push_back(bogus.data());
  // config.yaml still holds the bad log level, yet the exit code is 2: the arguments are judged
  // before the file's values.
  EXPECT_EXIT(LoadOrExit(static_cast<int>(argv.size()), argv.data()), ::testing::ExitedWithCode(2),
              "--bogus(.|\n)*Usage: hj212-driver");

  WriteFile("config.yaml", "serviceId: s9\ngroupId: g9\nlog: {format: text}\n");
  argv.pop_back();
  std::string project = "--project=p7";
  argv.push_back(project.data());
  // LoadOrExit takes no lookup function, so the real environment is changed here and restored at
  // the end for tests that follow in this process.
  setenv("PPROF", "true", 1);
  LoadOrExit(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(Cfg().ServiceID, "s9");
  EXPECT_EQ(GroupID(), "g9");
  // Any key, also one outside the record, is looked up like a setting.
  EXPECT_EQ(LookupBool("pprof"), std::optional<bool>(true));
  EXPECT_EQ(LookupBool("pprof.enable"), std::optional<bool>(false));
  EXPECT_EQ(Lookup("PROJECT"), std::optional<std::string>("p7"));
  EXPECT_EQ(Lookup("log.format"), std::optional<std::string>("text"));
  // log is a section without a value of its own and yields nothing, as an unknown key does. pprof
  // above is a section too, but has a value through its variable.
  EXPECT_EQ(Lookup("log"), std::nullopt);
  EXPECT_EQ(Lookup("mq.type"), std::optional<std::string>("mqtt"));
  EXPECT_EQ(Lookup("nothing"), std::nullopt);
  unsetenv("PPROF");
}

TEST(GroupIdTest, ReplacedAndReadSafelyAcrossThreads) {
  // A start value with the common prefix is needed, because a reader may run before the first
  // writer.
  SetGroupID("group-start");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Threads 1 and 3 write while 0 and 2 read, 2000 rounds each. t is captured by value since the
    // loop changes it while the threads run.
    ts.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        // A reader must see some whole value; a half-replaced string could lose the prefix.
        if (t % 2)
          SetGroupID("group-" + std::to_string(i));
        else
          EXPECT_EQ(GroupID().rfind("group-", 0), 0u);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(GroupID().rfind("group-", 0), 0u);
}

}  // namespace
}  // namespace hj::config
