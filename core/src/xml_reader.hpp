#pragma once
// A small pull reader for XML documents: start, empty-element and end tags,
// text, and the end of the document. Comments, processing instructions, CDATA
// sections and document type declarations are skipped; no entity is ever
// declared, so nothing beyond the five predefined entities and character
// references is expanded. The reader keeps a stack of open element names (no
// recursion) and rejects an end tag that does not close the open element, and
// a document that ends while elements are still open.
// Attributes are left raw in the tag; callers read them with AttributeCursor
// only for the elements they care about.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orrery::xml {

enum class EventKind { start_tag, empty_tag, end_tag, text, end_of_document };

struct Event {
  EventKind kind = EventKind::end_of_document;
  // Element name as written (tags only).
  std::string_view name;
  // The raw attribute list of a start or empty-element tag, or the raw text
  // of a text event (references not yet resolved).
  std::string_view body;
};

class Reader {
 public:
  explicit Reader(std::string_view document) : doc_(document) {}

  // Reads the next event. Returns false when the document is malformed;
  // error() then describes the fault and where it is. After the end of the
  // document every call reports end_of_document again.
  bool next(Event& event);

  const std::string& error() const { return error_; }

 private:
  bool fail(std::size_t at, std::string_view what);
  bool read_end_tag(Event& event);
  bool read_start_tag(Event& event);
  bool skip_past(std::size_t from, std::string_view terminator, std::string_view what);
  bool skip_doctype(std::size_t from);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::string error_;
};

// Walks the raw attribute list of one tag. Malformed attributes (no "=", a
// value without quotes, a value whose quote is never closed) are skipped and
// reading resumes at the next attribute.
class AttributeCursor {
 public:
  explicit AttributeCursor(std::string_view body) : body_(body) {}

  // The next well-formed attribute: its name as written and its raw value.
  bool next(std::string_view& name, std::string_view& raw_value);

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
};

// Appends `raw` with the predefined entities (&lt; &gt; &amp; &apos; &quot;)
// and character references (&#N; &#xH;) resolved, and invalid UTF-8 replaced
// by U+FFFD. Returns false, with `out` in an unspecified state, when a
// reference is malformed, names another entity or a character XML does not
// allow.
bool resolve_references(std::string_view raw, std::string& out);

// True when `raw` needs resolve_references to become valid UTF-8 text
// (it holds a reference or a non-ASCII byte).
bool needs_resolving(std::string_view raw);

}  // namespace orrery::xml
