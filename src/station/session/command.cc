/*
 * Turns a platform's JSON into a checked CommandBody, and later request fields into frame text and
 * a CommandResult into JSON. ParseCommandBody feeds the text to BodySax, whose callbacks track the
 * nesting depth and pass scalars to Scalar, where names and values are checked. CommandSegment
 * joins what it is given without checking or escaping, so it relies on its input having been
 * checked before.
 */
#include "station/session/command.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace hj::station {

namespace {

// Folds ASCII letters only, independent of the locale; other bytes must match exactly. It lets the
// body's member names be written as "CP" or "Cn".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A key is written straight before '=' in the CP area, so the separators ';', '=' and '&' must not
// occur in it. Empty keys and keys over 64 characters are refused.
bool ValidKey(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  for (char c : k)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.'))
      return false;
  return true;
}

// A value may not end its pair or the data area: no ';', '=', '&', and
// printable ASCII only.
bool ValidValue(std::string_view v) {
  // An empty value passes, and so does a space. Bytes above 0x7F are refused whether char is
  // signed (they are below 0x20) or unsigned (they are above 0x7E).
  for (char c : v)
    if (c < 0x20 || c > 0x7E || c == ';' || c == '=' || c == '&') return false;
  return true;
}

// Reads the command body keeping the CP members in document order and the
// numbers as written.
class BodySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  CommandBody body;
  std::string error;

  bool null() override { return Scalar(std::nullopt, "null"); }
  bool boolean(bool) override { return Scalar(std::nullopt, "boolean"); }
  bool number_integer(number_integer_t v) override { return Scalar(std::to_string(v), "number"); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(std::to_string(v), "number"); }
  // Takes the parser's source text instead of the double, so 1.50 stays "1.50". Integers too large
  // for 64 bits arrive here as well and keep their digits.
  bool number_float(number_float_t, const string_t& s) override { return Scalar(s, "number"); }
  bool string(string_t& s) override { return Scalar(s, "string"); }
  bool binary(binary_t&) override { return Scalar(std::nullopt, "binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // CP is flat: an object as the value of a CP member would sit at depth 3 and has no form in
    // the frame.
    if (inCp_ && depth_ == 2) return Fail(fmt::format("cp 成员 {} 的值必须是文本或数字", key_));
    if (depth_ == 1 && (EqualFold(key_, "cp") || EqualFold(key_, "params"))) {
      inCp_ = true;
      sawCp_ = true;
      body.cp.clear();  // a member given twice: the last wins
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    // Closing the CP object goes from depth 2 to 1, which ends CP mode; later members of the root
    // are then read as ordinary ones.
    --depth_;
    if (depth_ == 1) inCp_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail("指令必须是 JSON 对象");
    if (inCp_ && depth_ == 2) return Fail(fmt::format("cp 成员 {} 的值必须是文本或数字", key_));
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error.empty()) error = e.what();
    return false;
  }

 private:
  // Returning false stops the parser. The first message is kept, as it is the one nearest the
  // cause.
  bool Fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  // Meaning depends on the depth: 0 is a bare scalar instead of an object, 2 inside CP is a CP
  // member, 1 is a member of the root. Scalars elsewhere, and root members with unknown names, are
  // accepted and ignored. `text` is absent for null, boolean and binary, so it is read only after
  // those have been ruled out.
  bool Scalar(const std::optional<std::string>& text, const char* type) {
    if (depth_ == 0) return Fail("指令必须是 JSON 对象");
    if (inCp_ && depth_ == 2) {
      if (!text || std::string_view(type) == "binary")
        return Fail(fmt::format("cp 成员 {} 的值必须是文本或数字", key_));
      if (!ValidKey(key_)) return Fail(fmt::format("cp 成员名 {} 不允许", key_));
      if (!ValidValue(*text)) return Fail(fmt::format("cp 成员 {} 的值含有不允许的字符", key_));
      // A repeated key takes the new value but keeps its first position: {"a":1,"b":2,"a":3} gives
      // a=3, b=2.
      for (auto& kv : body.cp)
        if (kv.first == key_) {
          kv.second = *text;
          return true;
        }
      body.cp.emplace_back(key_, *text);
      return true;
    }
    if (depth_ == 1) {
      if (EqualFold(key_, "cn")) {
        if (std::string_view(type) != "string" && std::string_view(type) != "number")
          return Fail("cn 必须是4位数字");
        body.cn = *text;
      } else if (EqualFold(key_, "command")) {
        if (std::string_view(type) != "string") return Fail("command 必须是文本");
        body.command = *text;
      } else if (EqualFold(key_, "cp") || EqualFold(key_, "params")) {
        // A null "cp" or "params" means no members.
        if (std::string_view(type) != "null") return Fail(fmt::format("{} 必须是对象", key_));
      }
    }
    return true;
  }

  int depth_ = 0;
  bool inCp_ = false;
  bool sawCp_ = false;
  std::string key_;
};

}  // namespace

bool ValidCn(std::string_view cn) {
  if (cn.size() != 4) return false;
  for (char c : cn)
    if (c < '0' || c > '9') return false;
  return true;
}

// Fails on malformed JSON, on a member BodySax refuses, when both cn and command are empty, and
// when a given cn is not four digits. A numeric cn works like a text one: 1011 and "1011" give the
// same body.
Result<CommandBody> ParseCommandBody(std::string_view json) {
  BodySax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax);
  } catch (const std::exception& e) {
    if (sax.error.empty()) sax.error = e.what();
  }
  if (!ok || !sax.error.empty())
    return Error(fmt::format("指令格式错误: {}", sax.error.empty() ? "不是 JSON 对象" : sax.error));
  CommandBody& b = sax.body;
  if (b.cn.empty() && b.command.empty())
    return Error(
        "指令格式错误: 需要 cn (如 {\"cn\":\"1011\",\"cp\":{}}) 或 command (设备配置的指令)");
  if (!b.cn.empty() && !ValidCn(b.cn))
    return Error(fmt::format("指令格式错误: cn = {} 不是4位数字", b.cn));
  return std::move(sax.body);
}

std::string_view QnRtnMeaning(int code) {
  switch (code) {
    case 1:
      return "准备执行请求";
    case 2:
      return "请求被拒绝";
    case 3:
      return "PW 错误";
    case 4:
      return "MN 错误";
    case 5:
      return "ST 错误";
    case 6:
      return "Flag 错误";
    case 7:
      return "QN 错误";
    case 8:
      return "CN 错误";
    case 9:
      return "CRC 校验错误";
    case 100:
      return "未知错误";
    default:
      return "未定义的应答代码";
  }
}

// The numbers overlap with those of QnRtnMeaning but mean other things: 3 is a PW error there and
// a wrong request condition here.
std::string_view ExeRtnMeaning(int code) {
  switch (code) {
    case 1:
      return "执行成功";
    case 2:
      return "执行失败, 原因未知";
    case 3:
      return "命令请求条件错误";
    case 4:
      return "通讯超时";
    case 5:
      return "系统繁忙不能执行";
    case 6:
      return "系统故障";
    case 100:
      return "没有数据";
    default:
      return "未定义的执行结果";
  }
}

// Whole seconds go through the local zone and the remainder is appended as three digits:
// 1700000000123 at UTC+8 gives 20231115061320123.
std::string FormatQn(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string FormatSystemTime(std::int64_t ms, bool hj2025) {
  std::string t = FormatQn(ms);
  // Drops the three millisecond digits from the 17-character QN form.
  if (!hj2025) t.resize(14);
  return t;
}

// Members are joined by ';' with none after the last: a=1 and b=2 give CP=&&a=1;b=2&&, and an
// empty `cp` gives CP=&&&&.
std::string CommandSegment(std::string_view qn, std::string_view st, std::string_view cn,
                           std::string_view pw, std::string_view mn, std::int64_t flag,
                           const CpMembers& cp) {
  std::string s =
      fmt::format("QN={};ST={};CN={};PW={};MN={};Flag={};CP=&&", qn, st, cn, pw, mn, flag);
  for (std::size_t i = 0; i < cp.size(); ++i) {
    if (i) s += ';';
    s += cp[i].first;
    s += '=';
    s += cp[i].second;
  }
  s += "&&";
  return s;
}

std::string CommandResultJson(const CommandResult& r) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("mn").String(r.mn).Key("cn").String(r.cn).Key("qn").String(r.qn);
  w.Key("qnRtn").Int(r.qnRtn);
  w.Key("exeRtn");
  if (r.exeRtn)
    w.Int(*r.exeRtn);
  else
    w.Null();
  // One object per data frame, in the order of r.data; without data frames the array is empty, not
  // null.
  w.Key("data").BeginArray();
  for (const CpMembers& frame : r.data) {
    w.BeginObject();
    for (const auto& [k, v] : frame) w.Key(k).String(v);
    w.EndObject();
  }
  w.EndArray();
  w.Key("points").Uint(r.points);
  w.EndObject();
  return out;
}

}  // namespace hj::station
