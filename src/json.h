// The JSON reader. A document is first checked as a whole (RFC 8259, one value,
// only space, tab, CR and LF around it, nesting at most kMaxDepth), and only a
// document that passes is decoded into the caller's records through a table of
// fields. Nothing of a malformed document is used.
//
// Decoding rules: keys match a field exactly first, then ignoring ASCII case
// (with U+017F matching "s" and U+212A matching "k"), first field in table
// order; unknown keys are skipped; null or absent leaves a field untouched; a
// later duplicate key wins unless it is null or of the wrong type. A value of
// the wrong type is remembered and decoding goes on; the first such mismatch
// is reported at the end. A bad timestamp stops decoding at once.
//
// Every function here returns "" on success and the message otherwise; the
// callers turn a message into the program's abort. Linear time, no allocation
// per character.
//
// The reader's layers, one file each: json-scan.h (byte classes and the block
// scans, SSE2 and portable), json-syntax.cc (the check), json-string.cc
// (unescaping and UTF-8) and json-decode.cc (the field tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rfc3339.h"

namespace folvane::json {

inline constexpr int kMaxDepth = 10000;

// The undecoded JSON text of a member, e.g. "null" or "[{...}]", in place in
// the document: valid as long as the document's text is. Empty when the member
// was absent.
struct RawJson {
  std::string_view Text;
};

// A text field whose value is checked for its type (a string) and not kept.
struct UnkeptText {};
inline constexpr UnkeptText kUnkeptText;

// Where a member's value goes. The pointer's type is the field's type:
// int64_t (a number with no fraction or exponent that fits in 64 signed bits),
// std::string (a string, unescaped to UTF-8; lone surrogates and invalid UTF-8
// bytes become U+FFFD), bool, Timestamp (null or an RFC 3339 string, compared
// raw), RawJson (any value kept as text; null is kept only when the member
// came first, so a single null reads "null" and a later one changes nothing),
// UnkeptText (like a string field, but the value goes nowhere).
using Target = std::variant<int64_t*, std::string*, bool*, Timestamp*, RawJson*, const UnkeptText*>;

struct Field {
  std::string_view Key;  // lower case, as the server documents it
  Target Into;
};

// Checks the syntax of the whole document. Empty and truncated documents give
// "unexpected end of JSON input"; other errors say what was found where.
[[nodiscard]] std::string CheckSyntax(std::string_view text);

// Decodes a document holding one object (or null, which leaves every field
// untouched) into `fields`. `record` names the record in messages ("Page").
[[nodiscard]] std::string DecodeObject(std::string_view text, std::string_view record,
                                       std::span<const Field> fields);

// Decodes a document holding an array of objects (or null: no elements). For
// each element `add` is called once; it appends a zero record and returns
// that record's fields, which are used before `add` is called again. A null
// element gives a zero record, so does one of the wrong type (a mismatch).
[[nodiscard]] std::string DecodeObjectArray(std::string_view text, std::string_view record,
                                            const std::function<std::span<const Field>()>& add);

// The one piece of writing: `s` as a JSON string, with quotes, backslashes
// and control characters (C0 and DEL) escaped and every other byte kept as it
// is, so that UTF-8 text reads back as written. Pure.
std::string EncodeString(std::string_view s);

}  // namespace folvane::json
