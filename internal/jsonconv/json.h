#pragma once
// The JSON conventions shared by all three programs: one reader and one writer.
//
// A record declares its members once, and both directions use that declaration:
//
//   struct Request {
//     std::string operation;
//     std::string token;
//     jsonconv::Raw input;
//     static constexpr auto jsonFields() {
//       return std::tuple{jsonconv::field("operation", &Request::operation),
//                         jsonconv::field("token", &Request::token),
//                         jsonconv::field("input", &Request::input)};
//     }
//   };
//
// Use:
//
//   std::string line = jsonconv::encode(request);                    // {"operation":...,"input":null}
//   if (auto r = jsonconv::writeLine(STDOUT_FILENO, request); !r) ...  // document + "\n", one write
//   Request in;
//   if (auto r = jsonconv::decode(text, in, jsonconv::Unknown::Refuse); !r) ...  // r.error().text()
//   jsonconv::Decoder decoder(source);      // source(buffer, size) -> Result<std::size_t>, 0 at the end
//   auto got = decoder.next(in);            // true: a value; false: only white space was left
//
// Member kinds (the C++ type of the member decides):
//   std::string                           text
//   bool                                  boolean
//   signed and unsigned integer types     integer (range-checked on reading)
//   jsonconv::Raw                         raw JSON value (exact bytes on reading, compacted on writing)
//   jsonconv::Bytes                       byte sequence, written as base64 or null
//   std::string_view                      text, written only
//   std::optional<std::vector<T>>         list; nullopt is the absent list, written null
//   std::optional<std::map<std::string,T>> map with text keys, written sorted by key; nullopt written null
//   std::optional<R> / std::shared_ptr<R> reference to a record R; absent written null
//   any type with jsonFields()            nested record
// Further kinds can be added by specialising jsonconv::Codec<T> (see codec.h).
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"

namespace jsonconv {

using native::Error;
using native::Result;

// A raw JSON value: the exact bytes of the value as they stood in the document. `present` is false for
// the absent value, which is written as null.
struct Raw {
  std::string bytes;
  bool present = false;
  static Raw of(std::string text) { return Raw{std::move(text), true}; }
  bool operator==(const Raw&) const = default;
};

// A byte sequence, written as a base64 string (standard alphabet, padded), or null when absent; read
// from such a string or null.
struct Bytes {
  std::optional<std::string> data;
  bool operator==(const Bytes&) const = default;
};

enum class Omit { Never, WhenEmpty };
enum class Unknown { Skip, Refuse };

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  Omit omit;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, Omit omit = Omit::Never) {
  return Field<T, M>{name, member, omit};
}

}  // namespace jsonconv

#include "jsonconv/codec.h"  // the templates behind the interface below

namespace jsonconv {

// Encodes a value into one compact document.
template <class T>
std::string encode(const T& value);

// Encodes a value into one compact document, or fails when a raw value inside it is not valid JSON
// (encode writes such a raw value as null).
template <class T>
Result<std::string> encodeChecked(const T& value);

// Encodes a value and writes it with one line feed after it, in one write, to the file descriptor
// (repeated only for a partial write or an interruption). Fails when encodeChecked fails.
template <class T>
Result<void> writeLine(int fd, const T& value);

// Decodes one document (exactly one value with only white space around it) into `out`.
template <class T>
Result<void> decode(std::string_view document, T& out, Unknown unknown = Unknown::Skip);

// True when `bytes` is exactly one JSON value with only white space around it.
bool valid(std::string_view bytes);

// Writes a raw JSON value compacted (white space between tokens dropped, "<", ">", "&", U+2028 and
// U+2029 escaped inside strings, everything else copied as written). `raw` must be valid.
std::string compact(std::string_view raw);

// Reads values one after another from a byte source. The source fills the buffer it is given and
// returns the number of bytes read, 0 at the end of the input, or an error.
class Decoder {
 public:
  using Source = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
  explicit Decoder(Source source);

  // Decodes the next value into `out`: true when a value was decoded, false at the end of the input
  // (nothing but white space left), or an error (a syntax error, a value cut off by the end of input, a
  // value of the wrong kind, an unknown member when refused).
  template <class T>
  Result<bool> next(T& out, Unknown unknown = Unknown::Skip);

 private:
  // Implementation state; see decoder.cpp.
  // The text of the next value (valid only until the next call), nullopt at the end of the input.
  Result<std::optional<std::string_view>> nextValueText();
  Result<void> fill();
  Source source_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
  std::optional<Error> error_;  // a syntax or source error ends the stream
};

}  // namespace jsonconv

#include "jsonconv/json_impl.h"  // template definitions of encode, writeLine, decode, Decoder::next
