// Throughput of parse_dsn_xml on the real DSN Now document, next to the bare
// pull reader and to expat parsing the same bytes with empty handlers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "orrery/dsn.hpp"
#include "xml_reader.hpp"

#ifdef ORRERY_HAVE_EXPAT
#include <expat.h>
#endif

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The captured feed document (7.5 KB).
const std::string& feed() {
  static const std::string text = read_file(std::string(ORRERY_FIXTURES_DIR) + "/dsn-now-20250130.xml");
  return text;
}

// The feed's stations and dishes repeated up to about 1 MB, the largest
// document the client accepts, so that per-document setup hardly counts.
const std::string& large_feed() {
  static const std::string text = [] {
    const std::string& one = feed();
    const std::size_t begin = one.find("<dsn>") + 5;
    const std::size_t end = one.rfind("</dsn>");
    const std::string_view inner = std::string_view(one).substr(begin, end - begin);
    std::string out = "<dsn>";
    while (out.size() + inner.size() + 6 < 1'000'000) out += inner;
    return out + "</dsn>";
  }();
  return text;
}

const std::string& document(const benchmark::State& state) { return state.range(0) == 0 ? feed() : large_feed(); }

void label(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.SetLabel(state.range(0) == 0 ? "feed 7.5 KB" : "feed x130, 1 MB");
}

void BM_parse_dsn_xml(benchmark::State& state) {
  const std::string& text = document(state);
  if (!orrery::parse_dsn_xml(text)) state.SkipWithError("document did not parse");
  for (auto _ : state) {
    auto status = orrery::parse_dsn_xml(text);
    benchmark::DoNotOptimize(status);
  }
  label(state, text);
}
BENCHMARK(BM_parse_dsn_xml)->Arg(0)->Arg(1);

// The pull reader alone: every event, no attribute read.
void BM_xml_reader_events(benchmark::State& state) {
  const std::string& text = document(state);
  for (auto _ : state) {
    orrery::xml::Reader reader(text);
    orrery::xml::Event event;
    std::size_t events = 0;
    while (reader.next(event) && event.kind != orrery::xml::EventKind::end_of_document) ++events;
    benchmark::DoNotOptimize(events);
  }
  label(state, text);
}
BENCHMARK(BM_xml_reader_events)->Arg(0)->Arg(1);

#ifdef ORRERY_HAVE_EXPAT
void XMLCALL on_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL on_end(void*, const XML_Char*) {}
void XMLCALL on_text(void*, const XML_Char*, int) {}

// A fresh parser per document, as each poll of the feed would need.
void BM_expat_empty_handlers(benchmark::State& state) {
  const std::string& text = document(state);
  for (auto _ : state) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    const auto status = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
    XML_ParserFree(parser);
    if (status != XML_STATUS_OK) {
      state.SkipWithError("expat rejected the document");
      break;
    }
  }
  label(state, text);
}
BENCHMARK(BM_expat_empty_handlers)->Arg(0)->Arg(1);
#endif

}  // namespace

BENCHMARK_MAIN();
