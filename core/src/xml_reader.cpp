/*
 * Reads an XML document held in memory as a stream of events, one for each call to Reader::next.
 * Comments, processing instructions, CDATA sections and the document type are skipped on the way.
 * A stack of open element names checks nesting, and the first error stops the reader for good.
 * Names, tag bodies and text are raw slices of the document; AttributeCursor splits a tag body
 * into attributes, and resolve_references turns a raw slice into finished text.
 */
#include "xml_reader.hpp"

#include "orrery/platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace orrery::xml {
namespace {

using ByteSet = std::array<bool, 256>;

// Builds a lookup table with one entry per byte value, so a scan tests each byte with a single
// read. The cast matters because char may be signed, and bytes from 0x80 up would then give a
// negative index.
constexpr ByteSet byte_set(std::string_view chars) {
  ByteSet set{};
  for (const char c : chars) set[static_cast<unsigned char>(c)] = true;
  return set;
}

constexpr ByteSet kWhiteSpace = byte_set(" \t\r\n");
// Bytes that end an element name.
constexpr ByteSet kNameEnd = byte_set(" \t\r\n/>=<\"'");
// Bytes that matter while looking for the end of a tag.
constexpr ByteSet kTagStop = byte_set(">\"'");
// Bytes that end an attribute name.
constexpr ByteSet kAttributeNameEnd = byte_set(" \t\r\n=\"'");

bool in(const ByteSet& set, char c) { return set[static_cast<unsigned char>(c)]; }

std::size_t skip_white_space(std::string_view s, std::size_t i) {
  while (i < s.size() && in(kWhiteSpace, s[i])) ++i;
  return i;
}

// Returns i itself when no name starts there, which callers use to detect an empty name.
std::size_t name_end(std::string_view s, std::size_t i) {
  while (i < s.size() && !in(kNameEnd, s[i])) ++i;
  return i;
}

// i must not be past the end of s, or the unsigned subtraction wraps.
bool starts_with_at(std::string_view s, std::size_t i, std::string_view prefix) {
  return s.size() - i >= prefix.size() && s.compare(i, prefix.size(), prefix) == 0;
}

// Only the document's bytes are folded to upper case, so the prefix must be given in capitals.
bool starts_with_at_ignoring_case(std::string_view s, std::size_t i, std::string_view upper_prefix) {
  if (s.size() - i < upper_prefix.size()) return false;
  for (std::size_t k = 0; k < upper_prefix.size(); ++k) {
    char c = s[i + k];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_prefix[k]) return false;
  }
  return true;
}

// A start at or past the end counts as not found, so callers can pass the position after a quote
// without checking it.
std::size_t find_char(std::string_view s, std::size_t from, char c) {
  if (from >= s.size()) return std::string_view::npos;
  const void* hit = std::memchr(s.data() + from, c, s.size() - from);
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
}

// A name quoted in an error description: at most 40 bytes, valid UTF-8.
std::string quoted_name(std::string_view name) {
  std::string out;
  // The cut can fall inside a multi-byte character, so the slice goes through the lossy conversion
  // instead of being copied.
  utf8::append_lossy(out, name.substr(0, 40));
  if (name.size() > 40) out += "...";
  return out;
}

// The characters an XML 1.0 document may contain, and so may reference.
bool is_xml_char(std::uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  if (cp < 0xD800) return true;
  // Surrogate code points, which are not characters on their own.
  if (cp < 0xE000) return false;
  if (cp < 0x10000) return cp != 0xFFFE && cp != 0xFFFF;
  return cp <= 0x10FFFF;
}

// Returns -1 for anything that is not a digit in the base. Letters count only in base 16, in
// either case.
int digit_value(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Resolves the reference whose text (between "&" and ";") is `ref`.
bool append_reference(std::string_view ref, std::string& out) {
  // These five names are the ones XML predefines. Any other name fails, because declarations in a
  // document type are skipped and never recorded.
  if (ref == "lt") {
    out += '<';
    return true;
  }
  if (ref == "gt") {
    out += '>';
    return true;
  }
  if (ref == "amp") {
    out += '&';
    return true;
  }
  if (ref == "apos") {
    out += '\'';
    return true;
  }
  if (ref == "quot") {
    out += '"';
    return true;
  }
  if (ref.size() < 2 || ref[0] != '#') return false;
  int base = 10;
  std::size_t i = 1;
  // XML allows only a lower-case x here. With "#X41" the base stays 10 and the X fails as a digit.
  if (ref[1] == 'x') {
    base = 16;
    i = 2;
  }
  if (i == ref.size()) return false;
  std::uint32_t cp = 0;
  for (; i < ref.size(); ++i) {
    const int d = digit_value(ref[i], base);
    if (d < 0) return false;
    cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    // Checked after every digit so that cp cannot overflow: it is at most 0x10FFFF before a step,
    // and 16 times that still fits in 32 bits. "#65" goes through 6 to 65, the letter A.
    if (cp > 0x10FFFF) return false;
  }
  if (!is_xml_char(cp)) return false;
  utf8::append(out, static_cast<char32_t>(cp));
  return true;
}

}  // namespace

bool Reader::fail(std::size_t at, std::string_view what) {
  at = std::min(at, doc_.size());
  const std::string_view before = doc_.substr(0, at);
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  error_.assign(what);
  error_ += " at line ";
  error_ += std::to_string(line);
  error_ += ", column ";
  error_ += std::to_string(column);
  // Moves to the end and drops the open names, so no further input is read. The error text itself
  // makes later calls to next fail.
  pos_ = doc_.size();
  open_.clear();
  return false;
}

// Returns false only for an error. The end of the document is a success that yields a default
// Event, and further calls yield it again.
bool Reader::next(Event& event) {
  if (!error_.empty()) return false;
  for (;;) {
    if (pos_ >= doc_.size()) {
      // A document cut short (a dropped connection, a body without a length)
      // is not a smaller document.
      if (!open_.empty()) {
        // Names the outermost open element, the first one pushed.
        error_ = "unexpected end of input, <" + quoted_name(open_.front()) + "> not closed";
        open_.clear();
        return false;
      }
      event = Event{};
      return true;
    }
    if (doc_[pos_] != '<') {
      std::size_t lt = find_char(doc_, pos_, '<');
      if (lt == std::string_view::npos) lt = doc_.size();
      // The text runs up to the next '<' and is passed on as it stands, including runs of white
      // space only. A comment in the middle splits it into two events.
      event = Event{EventKind::text, {}, doc_.substr(pos_, lt - pos_)};
      pos_ = lt;
      return true;
    }
    if (pos_ + 1 >= doc_.size()) return fail(pos_, "unexpected end of input after '<'");
    switch (doc_[pos_ + 1]) {
      case '/':
        return read_end_tag(event);
      case '?':
        if (!skip_past(pos_ + 2, "?>", "unterminated processing instruction")) return false;
        // Skipped markup goes round the loop instead of calling next again, so a long run of it
        // does not deepen the stack.
        continue;
      case '!':
        if (starts_with_at(doc_, pos_, "<!--")) {
          // The search starts after the four opening bytes, so the dashes of "<!-->" do not also
          // count as the end.
          if (!skip_past(pos_ + 4, "-->", "unterminated comment")) return false;
        } else if (starts_with_at(doc_, pos_, "<![CDATA[")) {
          // The content is dropped and does not appear as text.
          if (!skip_past(pos_ + 9, "]]>", "unterminated CDATA section")) return false;
        } else if (starts_with_at_ignoring_case(doc_, pos_ + 2, "DOCTYPE")) {
          // Starts after "<!" and the seven letters of DOCTYPE.
          if (!skip_doctype(pos_ + 9)) return false;
        } else {
          return fail(pos_, "unknown markup declaration after '<!'");
        }
        continue;
      default:
        return read_start_tag(event);
    }
  }
}

// Finds the end of the tag first and leaves the attributes unparsed in the event's body.
bool Reader::read_start_tag(Event& event) {
  const std::size_t name_begin = pos_ + 1;
  const std::size_t name_stop = name_end(doc_, name_begin);
  if (name_stop == name_begin) return fail(pos_, "expected an element name after '<'");

  // The tag ends at the first '>' outside a quoted value.
  std::size_t i = name_stop;
  for (;;) {
    while (i < doc_.size() && !in(kTagStop, doc_[i])) ++i;
    if (i >= doc_.size()) return fail(pos_, "unexpected end of input inside a tag");
    if (doc_[i] == '>') break;
    // Jumps to the matching quote, so a '>' inside a value does not end the tag.
    const std::size_t close = find_char(doc_, i + 1, doc_[i]);
    if (close == std::string_view::npos) return fail(i, "unterminated attribute value");
    i = close + 1;
  }

  const std::string_view name = doc_.substr(name_begin, name_stop - name_begin);
  // For "<a/>" the name stops at the slash and i is one further on, so the tag is empty and its
  // body has no bytes. For "<a>" i equals name_stop, and the name's last byte is not examined.
  const bool empty = i > name_stop && doc_[i - 1] == '/';
  const std::size_t body_end = empty ? i - 1 : i;
  event =
      Event{empty ? EventKind::empty_tag : EventKind::start_tag, name, doc_.substr(name_stop, body_end - name_stop)};
  // An empty tag is not pushed, and no end event follows it.
  if (!empty) open_.push_back(name);
  pos_ = i + 1;
  return true;
}

// Accepts white space between the name and '>'. The name must equal the innermost open one byte
// for byte, so case matters.
bool Reader::read_end_tag(Event& event) {
  const std::size_t name_begin = pos_ + 2;
  const std::size_t name_stop = name_end(doc_, name_begin);
  const std::size_t gt = skip_white_space(doc_, name_stop);
  if (gt >= doc_.size()) return fail(pos_, "unexpected end of input inside an end tag");
  if (name_stop == name_begin || doc_[gt] != '>') return fail(pos_, "malformed end tag");

  const std::string_view name = doc_.substr(name_begin, name_stop - name_begin);
  if (open_.empty()) return fail(pos_, "end tag </" + quoted_name(name) + "> has no open element");
  if (open_.back() != name) {
    return fail(pos_, "end tag </" + quoted_name(name) + "> does not match the open element <" +
                          quoted_name(open_.back()) + ">");
  }
  open_.pop_back();
  event = Event{EventKind::end_tag, name, {}};
  pos_ = gt + 1;
  return true;
}

bool Reader::skip_past(std::size_t from, std::string_view terminator, std::string_view what) {
  const std::size_t at = doc_.find(terminator, from);
  // pos_ has not moved yet, so the error points at the start of the unclosed construct.
  if (at == std::string_view::npos) return fail(pos_, what);
  pos_ = at + terminator.size();
  return true;
}

// Skips "<!DOCTYPE ...>" including an internal subset in brackets. Nothing in
// it is interpreted: declared entities are never expanded.
bool Reader::skip_doctype(std::size_t from) {
  // Counts open brackets, because a '>' ends the declaration only outside them. In "<!DOCTYPE r
  // [<!ELEMENT r ANY>]>" the first '>' is met at depth 1 and passed over, and the second ends the
  // skip.
  std::size_t depth = 0;
  std::size_t i = from;
  while (i < doc_.size()) {
    const char c = doc_[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = find_char(doc_, i + 1, c);
      if (close == std::string_view::npos) break;
      i = close + 1;
    } else if (c == '[') {
      ++depth;
      ++i;
    } else if (c == ']') {
      if (depth > 0) --depth;
      ++i;
    } else if (c == '<' && depth > 0 && starts_with_at(doc_, i, "<!--")) {
      // Comments are jumped as a whole; otherwise an apostrophe in one would be taken for an
      // opening quote.
      const std::size_t end = doc_.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
    } else if (c == '<' && depth > 0 && starts_with_at(doc_, i, "<?")) {
      const std::size_t end = doc_.find("?>", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else if (c == '>' && depth == 0) {
      pos_ = i + 1;
      return true;
    } else {
      ++i;
    }
  }
  return fail(pos_, "unterminated document type declaration");
}

// Yields the next attribute with a quoted value and steps over whatever does not fit that form
// without reporting an error. The value comes without its quotes and with references unresolved.
// The outputs are set only when it returns true.
bool AttributeCursor::next(std::string_view& name, std::string_view& raw_value) {
  const std::string_view s = body_;
  for (;;) {
    std::size_t i = skip_white_space(s, pos_);
    if (i >= s.size()) {
      pos_ = i;
      return false;
    }
    if (s[i] == '"' || s[i] == '\'') {  // a stray quoted run: skip it whole
      const std::size_t close = find_char(s, i + 1, s[i]);
      pos_ = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    if (s[i] == '=') {
      pos_ = i + 1;
      continue;
    }
    const std::size_t name_begin = i;
    while (i < s.size() && !in(kAttributeNameEnd, s[i])) ++i;
    const std::string_view candidate = s.substr(name_begin, i - name_begin);
    i = skip_white_space(s, i);
    if (i >= s.size() || s[i] != '=') {  // a name without a value
      // Resumes at the byte that was not '=', so in 'checked a="1"' the first name is dropped and
      // a is still found.
      pos_ = i;
      continue;
    }
    i = skip_white_space(s, i + 1);
    if (i >= s.size()) {
      pos_ = i;
      return false;
    }
    const char quote = s[i];
    if (quote != '"' && quote != '\'') {  // an unquoted value: skip it
      while (i < s.size() && !in(kWhiteSpace, s[i])) ++i;
      // Resumes at the next white space: in 'a=b c="1"' the pair a=b is dropped and c is returned.
      pos_ = i;
      continue;
    }
    const std::size_t close = find_char(s, i + 1, quote);
    if (close == std::string_view::npos) {
      pos_ = s.size();
      return false;
    }
    name = candidate;
    raw_value = s.substr(i + 1, close - i - 1);
    pos_ = close + 1;
    return true;
  }
}

// When this is false, the raw slice can be used without a copy. Bytes from 0x80 up count as well
// as '&', because they have to pass through the lossy UTF-8 conversion.
bool needs_resolving(std::string_view raw) {
  for (const char c : raw) {
    if (c == '&' || static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Appends to out without clearing it. On failure out keeps whatever was added before the bad
// reference, so a caller must not take it for the full text.
bool resolve_references(std::string_view raw, std::string& out) {
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = find_char(raw, i, '&');
    if (amp == std::string_view::npos) {
      utf8::append_lossy(out, raw.substr(i));
      return true;
    }
    // Cutting at '&' cannot split a character, since that byte does not occur inside a multi-byte
    // UTF-8 sequence.
    utf8::append_lossy(out, raw.substr(i, amp - i));
    // A reference is a run of name characters or '#' ended by ';'. Any
    // failure ends the whole call, so the scan stays linear.
    std::size_t end = amp + 1;
    while (end < raw.size()) {
      const char c = raw[end];
      const bool ref_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
      if (!ref_char) break;
      ++end;
    }
    // A bare '&' ends here: in "a & b" the scan stops at the space, which is not ';'. For "a &lt;
    // b" it stops at the semicolon, "lt" becomes '<', and reading goes on after it.
    if (end >= raw.size() || raw[end] != ';') return false;
    if (!append_reference(raw.substr(amp + 1, end - amp - 1), out)) return false;
    i = end + 1;
  }
  return true;
}

}  // namespace orrery::xml
