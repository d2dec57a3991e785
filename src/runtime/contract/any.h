// A dynamically typed value as a driver reports it, keeping the kinds the
// runtime tells apart when it publishes a field.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace hj {

class Any {
 public:
  enum class Kind : std::uint8_t {
    Absent,
    Int,  // native word width (64-bit)
    Int8,
    Int16,
    Int32,
    Int64,
    Uint,  // native word width (64-bit)
    Uint8,
    Uint16,
    Uint32,
    Uint64,
    Float32,
    Float64,
    Bytes,
    String,
    Bool,
    Ref,    // a reference to one value of these kinds (may be null)
    Other,  // any other value, e.g. a nested record, kept as JSON
  };

  Any() = default;
  Any(std::int8_t v) : kind_(Kind::Int8) { n_.i = v; }
  Any(std::int16_t v) : kind_(Kind::Int16) { n_.i = v; }
  Any(std::int32_t v) : kind_(Kind::Int32) { n_.i = v; }
  Any(std::int64_t v) : kind_(Kind::Int64) { n_.i = v; }
  Any(std::uint8_t v) : kind_(Kind::Uint8) { n_.u = v; }
  Any(std::uint16_t v) : kind_(Kind::Uint16) { n_.u = v; }
  Any(std::uint32_t v) : kind_(Kind::Uint32) { n_.u = v; }
  Any(std::uint64_t v) : kind_(Kind::Uint64) { n_.u = v; }
  Any(float v) : kind_(Kind::Float32) { n_.f = v; }
  Any(double v) : kind_(Kind::Float64) { n_.d = v; }
  Any(bool v) : kind_(Kind::Bool) { n_.b = v; }
  Any(std::string v) : kind_(Kind::String), s_(std::move(v)) {}
  Any(const char* v) : kind_(Kind::String), s_(v) {}

  static Any Int(std::int64_t v) {
    Any a(v);
    a.kind_ = Kind::Int;
    return a;
  }
  static Any Uint(std::uint64_t v) {
    Any a(v);
    a.kind_ = Kind::Uint;
    return a;
  }
  static Any Bytes(std::string b) {
    Any a(std::move(b));
    a.kind_ = Kind::Bytes;
    return a;
  }
  // A reference; a null `target` is a null reference.
  static Any Ref(std::shared_ptr<const Any> target) {
    Any a;
    a.kind_ = Kind::Ref;
    a.ref_ = std::move(target);
    return a;
  }
  static Any Other(std::shared_ptr<const nlohmann::json> v) {
    Any a;
    a.kind_ = Kind::Other;
    a.other_ = std::move(v);
    return a;
  }

  // Makes this what Any(v) is, in place: storage reused value after value
  // (a reused point's fields) skips building and destroying a temporary.
  void SetFloat64(double v) {
    kind_ = Kind::Float64;
    n_.d = v;
    s_.clear();
    ref_.reset();
    other_.reset();
  }

  Kind kind() const { return kind_; }
  bool absent() const { return kind_ == Kind::Absent; }
  bool IsSigned() const { return kind_ >= Kind::Int && kind_ <= Kind::Int64; }
  bool IsUnsigned() const { return kind_ >= Kind::Uint && kind_ <= Kind::Uint64; }
  bool IsFloat() const { return kind_ == Kind::Float32 || kind_ == Kind::Float64; }

  std::int64_t i() const { return n_.i; }
  std::uint64_t u() const { return n_.u; }
  float f32() const { return n_.f; }
  double f64() const { return n_.d; }
  bool b() const { return n_.b; }
  const std::string& str() const { return s_; }  // String and Bytes
  const std::shared_ptr<const Any>& ref() const { return ref_; }
  const std::shared_ptr<const nlohmann::json>& other() const { return other_; }

 private:
  Kind kind_ = Kind::Absent;
  union {
    std::int64_t i;
    std::uint64_t u;
    float f;
    double d;
    bool b;
  } n_{};
  std::string s_;
  std::shared_ptr<const Any> ref_;
  std::shared_ptr<const nlohmann::json> other_;
};

}  // namespace hj
