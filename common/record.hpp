// Strict JSON record reader and writer.
//
// Each record is declared once as a field table (a specialisation of `Record<T>`); the same
// table drives reading and writing. Reading follows the rules every stored file and API answer
// share: exact member names, unknown members skipped (but still well formed), a known member
// given twice refused, null only where the field allows it, exact integer widths, the array form
// (members by position, missing trailing ones treated as absent), and nothing but white space
// after the value. nlohmann's own parser keeps the last of two duplicate keys, so reading works
// on our own pull parser over the text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace krvn::common {

using Json = nlohmann::json;                 // sorted member names
using OrderedJson = nlohmann::ordered_json;  // declared member order

// Field behaviour flags.
enum FieldFlags : unsigned {
  kOptional = 0,           // absent member keeps the value of Record<T>::defaults()
  kRequired = 1u << 0,     // absent member fails: "missing field `x`"
  kNullDefault = 1u << 1,  // null is accepted and keeps the default value
  kSkipWrite = 1u << 2,    // never written by to_json
};

// A custom reader gets the member's value already parsed (any JSON) and returns the field's
// value or an error text.
template <class M>
using CustomReader = std::expected<M, std::string> (*)(const Json&);

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags = kOptional;
  CustomReader<M> custom = nullptr;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = kOptional) {
  return {name, member, flags, nullptr};
}
template <class T, class M>
constexpr Field<T, M> required(std::string_view name, M T::*member) {
  return {name, member, kRequired, nullptr};
}
// The reader is not deduced, so a capture-less lambda works as well as a function.
template <class T, class M>
constexpr Field<T, M> custom(std::string_view name, M T::*member,
                             std::type_identity_t<CustomReader<M>> reader,
                             unsigned flags = kOptional) {
  return {name, member, flags, reader};
}

// Specialise for each record:
//   template <> struct krvn::common::Record<RelayInfo> {
//     static constexpr std::string_view name = "RelayInfo";
//     static constexpr auto fields = std::make_tuple(
//         required("name", &RelayInfo::name), ...);
//     // optional: static RelayInfo defaults();   (else RelayInfo{})
//   };
//   KRVN_RECORD_EXTERN(RelayInfo);   (and KRVN_RECORD_INSTANTIATE in one .cpp; see the end)
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
  Record<T>::name;
};

// Reads a whole JSON text as T (record, scalar, optional, vector, map, Json).
// Error texts follow one style:
//   "missing field `x`", "duplicate field `x`",
//   "invalid type: string \"4\", expected u8", "invalid value: integer `300`, expected u8",
//   "invalid length 1, expected struct RelayInfo with 3 elements",
//   "invalid type: null, expected struct Settings", "trailing characters at line 1 column 5".
// Syntax errors name their place (" at line L column C"); the record rules' errors do not.
template <class T>
std::expected<T, std::string> parse(std::string_view text);

// As parse, but every error ends with the place where reading stopped.
template <class T>
std::expected<T, std::string> parse_located(std::string_view text);

// Reads an already parsed value as T by the same rules.
template <class T>
std::expected<T, std::string> from_json(const Json& value);

// Writes every member in declared order except kSkipWrite ones; a missing optional is null.
// Text members (and map keys) have invalid UTF-8 replaced by U+FFFD so dump() cannot throw;
// Json members pass through as they are, so dump those with Json::error_handler_t::replace.
template <class T>
OrderedJson to_json(const T& value);

}  // namespace krvn::common

#include "common/record_impl.hpp"

// One copy of the reader's code per type: the header that declares Record<T> follows it with
// KRVN_RECORD_EXTERN(T); and one .cpp file of its library holds KRVN_RECORD_INSTANTIATE(T);.
// Without them every unit that reads or writes T compiles parse, parse_located, from_json and
// to_json for it once more, and under the sanitizers that is most of such a unit's compile
// time. Both go at global scope; a type whose name holds a comma goes through an alias.
#define KRVN_RECORD_EXTERN(T) KRVN_RECORD_FUNCTIONS_(extern template, T)
#define KRVN_RECORD_INSTANTIATE(T) KRVN_RECORD_FUNCTIONS_(template, T)
#define KRVN_RECORD_FUNCTIONS_(how, T)                                                      \
  how std::expected<T, std::string> krvn::common::parse<T>(std::string_view);               \
  how std::expected<T, std::string> krvn::common::parse_located<T>(std::string_view);       \
  how std::expected<T, std::string> krvn::common::from_json<T>(const krvn::common::Json&);  \
  how krvn::common::OrderedJson krvn::common::to_json<T>(const T&)

// The scalars and values read on their own in many places; record.cpp holds them.
KRVN_RECORD_EXTERN(bool);
KRVN_RECORD_EXTERN(std::uint64_t);
KRVN_RECORD_EXTERN(std::string);
KRVN_RECORD_EXTERN(krvn::common::Json);
