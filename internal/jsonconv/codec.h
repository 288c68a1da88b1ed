#pragma once
// The value kinds behind json.h: how each C++ type is written and read. Included by json.h; include
// json.h, not this file.
//
// A further kind is added by specialising Codec<T> with
//   static void write(Writer& out, const T& value);
//   static Result<void> read(const Value& in, T& value, Unknown unknown);
//   static bool empty(const T& value);   // optional: when a member declared Omit::WhenEmpty is left out
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace jsonconv {

enum class Kind { Null, Boolean, Number, String, Array, Object };

// The name of a kind as it appears in error texts ("string", "number", ...).
std::string_view kindName(Kind kind);

namespace detail {

// One value of a parsed document: its kind, its exact bytes [begin, end) and the index just past its
// subtree. An object's children are its keys and values in turn, an array's its elements.
struct Node {
  Kind kind;
  std::size_t begin;
  std::size_t end;
  std::size_t next;
};

struct Tape {
  std::string_view text;
  std::vector<Node> nodes;
};

// Parses a text that check() has accepted, without recursion.
Tape parse(std::string_view text);

}  // namespace detail

// One value of a document being read.
class Value {
 public:
  Value(const detail::Tape& tape, std::size_t index) : tape_(&tape), index_(index) {}

  Kind kind() const { return node().kind; }
  // The value's exact bytes in the document.
  std::string_view raw() const { return tape_->text.substr(node().begin, node().end - node().begin); }
  // The decoded text of a string: escapes resolved, each invalid UTF-8 byte as U+FFFD.
  std::string text() const;
  // true or false of a boolean.
  bool boolean() const { return raw() == "true"; }
  // A number as an integer: an error for a fraction, an exponent or a value out of range.
  Result<std::int64_t> integer() const;
  Result<std::uint64_t> unsignedInteger() const;

  // Calls f(Value) for each element of an array, stopping at the first error.
  template <class F>
  Result<void> forEachElement(F&& f) const {
    for (std::size_t i = index_ + 1; i < node().next; i = tape_->nodes[i].next) {
      if (auto r = f(Value(*tape_, i)); !r) return r;
    }
    return {};
  }

  // Calls f(std::string key, Value) for each member of an object in document order, stopping at the
  // first error.
  template <class F>
  Result<void> forEachMember(F&& f) const {
    for (std::size_t i = index_ + 1; i < node().next;) {
      const std::size_t valueIndex = tape_->nodes[i].next;
      if (auto r = f(Value(*tape_, i).text(), Value(*tape_, valueIndex)); !r) return r;
      i = tape_->nodes[valueIndex].next;
    }
    return {};
  }

  // The error for a value of the wrong kind: "cannot decode <kind> into <expected>".
  Error mismatch(std::string_view expected) const;

 private:
  const detail::Node& node() const { return tape_->nodes[index_]; }
  const detail::Tape* tape_;
  std::size_t index_;
};

// The output of encoding: the document so far, and the first fault met (a raw value that is not JSON).
class Writer {
 public:
  void append(std::string_view bytes) { out_.append(bytes); }
  void append(char c) { out_.push_back(c); }
  void null() { out_.append("null"); }
  void boolean(bool b) { out_.append(b ? "true" : "false"); }
  void integer(std::int64_t n);
  void unsignedInteger(std::uint64_t n);
  // A string under the escaping rules of the conventions.
  void string(std::string_view text);
  // A raw JSON value, compacted; an invalid one is written null and recorded as the fault.
  void raw(std::string_view json);
  void fail(Error error) {
    if (!error_) error_ = std::move(error);
  }
  const std::optional<Error>& error() const { return error_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::optional<Error> error_;
};

template <class T>
struct Codec;

template <class T>
concept Record = requires { T::jsonFields(); };

// True when `value` counts as empty for a member declared Omit::WhenEmpty.
template <class T>
bool isEmpty(const T& value) {
  if constexpr (requires { Codec<T>::empty(value); }) {
    return Codec<T>::empty(value);
  } else {
    return false;
  }
}

template <>
struct Codec<std::string> {
  static void write(Writer& out, const std::string& value) { out.string(value); }
  static Result<void> read(const Value& in, std::string& value, Unknown) {
    if (in.kind() == Kind::Null) return {};
    if (in.kind() != Kind::String) return std::unexpected(in.mismatch("string"));
    value = in.text();
    return {};
  }
  static bool empty(const std::string& value) { return value.empty(); }
};

// Write-only: a text given as a view.
template <>
struct Codec<std::string_view> {
  static void write(Writer& out, std::string_view value) { out.string(value); }
  static bool empty(std::string_view value) { return value.empty(); }
};

template <>
struct Codec<bool> {
  static void write(Writer& out, bool value) { out.boolean(value); }
  static Result<void> read(const Value& in, bool& value, Unknown) {
    if (in.kind() == Kind::Null) return {};
    if (in.kind() != Kind::Boolean) return std::unexpected(in.mismatch("bool"));
    value = in.boolean();
    return {};
  }
  static bool empty(bool value) { return !value; }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static void write(Writer& out, T value) {
    if constexpr (std::is_signed_v<T>) {
      out.integer(value);
    } else {
      out.unsignedInteger(value);
    }
  }
  static Result<void> read(const Value& in, T& value, Unknown) {
    if (in.kind() == Kind::Null) return {};
    if (in.kind() != Kind::Number) return std::unexpected(in.mismatch("integer"));
    if constexpr (std::is_signed_v<T>) {
      auto n = in.integer();
      if (!n) return std::unexpected(n.error());
      if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
        return std::unexpected(in.mismatch("integer"));
      }
      value = static_cast<T>(*n);
    } else {
      auto n = in.unsignedInteger();
      if (!n) return std::unexpected(n.error());
      if (*n > std::numeric_limits<T>::max()) return std::unexpected(in.mismatch("integer"));
      value = static_cast<T>(*n);
    }
    return {};
  }
  static bool empty(T value) { return value == 0; }
};

template <>
struct Codec<Raw> {
  static void write(Writer& out, const Raw& value) {
    if (!value.present || value.bytes.empty()) {
      out.null();
    } else {
      out.raw(value.bytes);
    }
  }
  static Result<void> read(const Value& in, Raw& value, Unknown) {
    value = Raw::of(std::string(in.raw()));
    return {};
  }
  static bool empty(const Raw& value) { return !value.present || value.bytes.empty(); }
};

namespace detail {
std::string base64(std::string_view bytes);
std::optional<std::string> unbase64(std::string_view text);
}  // namespace detail

template <>
struct Codec<Bytes> {
  static void write(Writer& out, const Bytes& value) {
    if (!value.data) {
      out.null();
    } else {
      out.append('"');
      out.append(detail::base64(*value.data));
      out.append('"');
    }
  }
  static Result<void> read(const Value& in, Bytes& value, Unknown) {
    if (in.kind() == Kind::Null) {
      value.data.reset();
      return {};
    }
    if (in.kind() != Kind::String) return std::unexpected(in.mismatch("bytes"));
    auto data = detail::unbase64(in.text());
    if (!data) return std::unexpected(Error("invalid base64 text"));
    value.data = std::move(*data);
    return {};
  }
  static bool empty(const Bytes& value) { return !value.data || value.data->empty(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& out, const std::vector<T>& value) {
    out.append('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out.append(',');
      Codec<T>::write(out, value[i]);
    }
    out.append(']');
  }
  static Result<void> read(const Value& in, std::vector<T>& value, Unknown unknown) {
    if (in.kind() == Kind::Null) {
      value.clear();
      return {};
    }
    if (in.kind() != Kind::Array) return std::unexpected(in.mismatch("array"));
    std::vector<T> items;
    auto r = in.forEachElement([&](const Value& element) -> Result<void> {
      items.emplace_back();
      return Codec<T>::read(element, items.back(), unknown);
    });
    if (!r) return r;
    value = std::move(items);
    return {};
  }
  static bool empty(const std::vector<T>& value) { return value.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Writer& out, const std::map<std::string, T>& value) {
    // std::map orders std::string keys by their bytes taken as unsigned, which is the order written.
    out.append('{');
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out.append(',');
      first = false;
      out.string(key);
      out.append(':');
      Codec<T>::write(out, item);
    }
    out.append('}');
  }
  static Result<void> read(const Value& in, std::map<std::string, T>& value, Unknown unknown) {
    if (in.kind() == Kind::Null) {
      value.clear();
      return {};
    }
    if (in.kind() != Kind::Object) return std::unexpected(in.mismatch("object"));
    return in.forEachMember([&](std::string key, const Value& member) -> Result<void> {
      T item{};
      if (auto r = Codec<T>::read(member, item, unknown); !r) return r;
      value.insert_or_assign(std::move(key), std::move(item));
      return {};
    });
  }
  static bool empty(const std::map<std::string, T>& value) { return value.empty(); }
};

namespace detail {

// A reference (std::optional or std::shared_ptr): absent is written null, null makes it absent, and a
// value is read into the referenced value, which is made first when absent.
template <class Ref, class T>
struct ReferenceCodec {
  static void write(Writer& out, const Ref& value) {
    if (value) {
      Codec<T>::write(out, *value);
    } else {
      out.null();
    }
  }
  static Result<void> read(const Value& in, Ref& value, Unknown unknown) {
    if (in.kind() == Kind::Null) {
      value.reset();
      return {};
    }
    if (!value) {
      if constexpr (requires { value.emplace(); }) {
        value.emplace();
      } else {
        value = std::make_shared<T>();
      }
    }
    return Codec<T>::read(in, *value, unknown);
  }
  // An absent reference is empty; so is a present empty list, map or text, as omitting them then
  // writes the same document a reader would fill.
  static bool empty(const Ref& value) { return !value || isEmpty(*value); }
};

}  // namespace detail

template <class T>
struct Codec<std::optional<T>> : detail::ReferenceCodec<std::optional<T>, T> {};

template <class T>
struct Codec<std::shared_ptr<T>> : detail::ReferenceCodec<std::shared_ptr<T>, T> {};

namespace detail {

// The index of the declared name that `key` matches: an exact match first, then one under simple case
// folding; names.size() when none matches.
std::size_t matchName(const std::string_view* names, std::size_t count, std::string_view key);

template <class T, class... Fields, std::size_t... I>
Result<void> readFieldAt(std::size_t index, const std::tuple<Fields...>& fields, T& out, const Value& in,
                         Unknown unknown, std::index_sequence<I...>) {
  Result<void> result;
  ((I == index ? (void)(result = Codec<std::remove_cvref_t<decltype(out.*(std::get<I>(fields).member))>>::read(
                            in, out.*(std::get<I>(fields).member), unknown))
               : void()),
   ...);
  return result;
}

}  // namespace detail

// A record: an object of its declared members, in declaration order.
template <Record T>
struct Codec<T> {
  static void write(Writer& out, const T& value) {
    out.append('{');
    bool first = true;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                const auto& member = value.*(field.member);
                if (field.omit == Omit::WhenEmpty && isEmpty(member)) return;
                if (!first) out.append(',');
                first = false;
                out.string(field.name);
                out.append(':');
                Codec<std::remove_cvref_t<decltype(member)>>::write(out, member);
              }(),
              ...);
        },
        T::jsonFields());
    out.append('}');
  }

  static Result<void> read(const Value& in, T& value, Unknown unknown) {
    if (in.kind() == Kind::Null) return {};
    if (in.kind() != Kind::Object) return std::unexpected(in.mismatch("object"));
    const auto fields = T::jsonFields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    const auto names = std::apply(
        [](const auto&... field) { return std::array<std::string_view, count>{field.name...}; }, fields);
    return in.forEachMember([&](const std::string& key, const Value& member) -> Result<void> {
      const std::size_t index = detail::matchName(names.data(), count, key);
      if (index == count) {
        if (unknown == Unknown::Refuse) return std::unexpected(Error("unknown member \"" + key + "\""));
        return {};
      }
      auto r = detail::readFieldAt(index, fields, value, member, unknown, std::make_index_sequence<count>{});
      if (!r) return std::unexpected(Error("member \"" + std::string(names[index]) + "\": " + r.error().text()));
      return {};
    });
  }
};

}  // namespace jsonconv
