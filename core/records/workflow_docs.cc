/*
 * Writes and reads the two documents of a workflow definition. Loading a DAG runs in stages, each
 * with its own error prefix: UTF-8 check, JSON parse, shape check into plain records, graph
 * building, then ordering. The graph numbers nodes by insertion, and those numbers index its
 * names, its successor lists and the loader's predecessor lists alike. Step metadata takes a
 * separate path, with one field table driving both its writer and its reader.
 */
#include "core/records/workflow_docs.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <nlohmann/json.hpp>

#include "core/base/doc_reader.h"
#include "core/base/doc_writer.h"

namespace tarvon {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The first invalid byte sequence, or none for valid UTF-8.
std::optional<std::string> utf8_fault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t len = 0;
    // The range allowed for the second byte; some lead bytes narrow it below. Later bytes always
    // use 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F
      // would encode a surrogate.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // F0 followed by less than 90 is overlong; F4 followed by more than 8F lies beyond U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A length still 0 means the byte cannot start a sequence, such as FF, a stray 80 or the
    // overlong leads C0 and C1. The bound is tested before the loop so that a sequence cut off at
    // the end is never read past.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = p[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (!ok) return "invalid utf-8 sequence starting at index " + std::to_string(i);
    i += len;
  }
  return std::nullopt;
}

// `form` brings its own trailing ": ", since the two parts are joined as they stand.
CoreError dag_fault(std::string_view form, std::string_view detail) {
  return CoreError::serialization(std::string(form) + std::string(detail));
}

// The document's shape, beyond being JSON: the text of the first fault.
std::expected<DagGraphRecord, std::string> dag_from_json(const OrderedJson& doc) {
  if (!doc.is_object()) return std::unexpected("expected an object with members `nodes` and `edges`");
  const auto nodes = doc.find("nodes");
  const auto edges = doc.find("edges");
  if (nodes == doc.end()) return std::unexpected("missing field `nodes`");
  if (edges == doc.end()) return std::unexpected("missing field `edges`");
  if (!nodes->is_array()) return std::unexpected("`nodes` must be an array");
  if (!edges->is_array()) return std::unexpected("`edges` must be an array");
  DagGraphRecord out;
  for (const auto& n : *nodes) {
    if (!n.is_object() || !n.contains("name") || !n["name"].is_string()) {
      return std::unexpected("every node needs a string `name`");
    }
    DagNodeRecord rec{n["name"].get<std::string>(), std::nullopt};
    // A payload of null is kept as the text "null", unlike a null label, which counts as absent.
    if (const auto p = n.find("payload"); p != n.end()) rec.payload = p->dump();
    out.nodes.push_back(std::move(rec));
  }
  for (const auto& e : *edges) {
    if (!e.is_object() || !e.contains("from") || !e["from"].is_string() || !e.contains("to") ||
        !e["to"].is_string()) {
      return std::unexpected("every edge needs string `from` and `to`");
    }
    DagEdgeRecord rec{e["from"].get<std::string>(), e["to"].get<std::string>(), 1.0, std::nullopt};
    if (const auto w = e.find("weight"); w != e.end()) {
      if (w->is_number()) {
        rec.weight = w->get<double>();
      } else if (w->is_null()) {
        // The writer turns a non-finite weight into null, so null has to be readable here. The
        // round trip is lossy: infinity comes back as NaN.
        rec.weight = std::nan("");
      } else {
        return std::unexpected("an edge's `weight` must be a number");
      }
    }
    if (const auto l = e.find("label"); l != e.end() && !l->is_null()) {
      if (!l->is_string()) return std::unexpected("an edge's `label` must be a string");
      rec.label = l->get<std::string>();
    }
    out.edges.push_back(std::move(rec));
  }
  return out;
}

}  // namespace

std::string write_workflow_dag(const DagGraphRecord& graph) {
  OrderedJson doc = OrderedJson::object();
  doc["nodes"] = OrderedJson::array();
  doc["edges"] = OrderedJson::array();
  for (const DagNodeRecord& n : graph.nodes) {
    OrderedJson node = OrderedJson::object();
    node["name"] = n.name;
    if (n.payload) node["payload"] = OrderedJson::parse(*n.payload, nullptr, false);
    doc["nodes"].push_back(std::move(node));
  }
  for (const DagEdgeRecord& e : graph.edges) {
    OrderedJson edge = OrderedJson::object();
    edge["from"] = e.from;
    edge["to"] = e.to;
    // nlohmann writes a non-finite double as null and a whole one with ".0".
    edge["weight"] = e.weight;
    if (e.label) edge["label"] = *e.label;
    doc["edges"].push_back(std::move(edge));
  }
  return doc.dump(2);
}

// --- graph ---

std::optional<size_t> WorkflowGraph::find(std::string_view name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::expected<size_t, std::string> WorkflowGraph::add_node(std::string name) {
  if (index_.contains(name)) return std::unexpected("node `" + name + "` is already in the graph");
  const size_t id = names_.size();
  // The name is copied into the index before it is moved into names_; the other way round would
  // index a moved-from string. All three containers must grow together, because the id is a
  // position in names_ and successors_.
  index_.emplace(name, id);
  names_.push_back(std::move(name));
  successors_.emplace_back();
  return id;
}

std::vector<size_t> WorkflowGraph::path(size_t from, size_t to) const {
  // names_.size() is no node's id, so it marks a node as not yet visited. `from` must be a valid
  // id, as it indexes this vector unchecked.
  std::vector<size_t> parent(names_.size(), names_.size());
  std::deque<size_t> queue{from};
  // The start is its own parent, which marks it visited.
  parent[from] = from;
  while (!queue.empty()) {
    const size_t at = queue.front();
    queue.pop_front();
    // With `from` equal to `to` this matches at once and gives a path of one node, which is how
    // add_edge catches a self edge.
    if (at == to) {
      std::vector<size_t> out{to};
      for (size_t n = to; n != from; n = parent[n]) out.push_back(parent[n]);
      std::reverse(out.begin(), out.end());
      return out;
    }
    for (size_t next : successors_[at]) {
      // A node gets its parent when it is queued, not when it is taken out, so it is queued at
      // most once and keeps the parent that reached it first.
      if (parent[next] == names_.size()) {
        parent[next] = at;
        queue.push_back(next);
      }
    }
  }
  return {};
}

std::expected<void, std::string> WorkflowGraph::add_edge(std::string_view from, std::string_view to) {
  const auto a = find(from);
  if (!a) return std::unexpected("node `" + std::string(from) + "` is not in the graph");
  const auto b = find(to);
  if (!b) return std::unexpected("node `" + std::string(to) + "` is not in the graph");
  // The edge closes a cycle exactly when `from` is already reachable from `to`.
  const std::vector<size_t> back = path(*b, *a);
  if (!back.empty()) {
    std::string cycle;
    // `back` runs from `to` round to `from`, and the new edge returns to `to`. For c -> a over a
    // -> b -> c it is a, b, c, and adding a again gives "a -> b -> c -> a".
    for (size_t n : back) cycle += names_[n] + " -> ";
    cycle += names_[*b];
    return std::unexpected("Edge " + std::string(from) + " -> " + std::string(to) +
                           " would create a cycle: " + cycle);
  }
  // A repeated edge is stored again. topological_order counts it twice and takes it off twice, so
  // the counts still reach zero.
  successors_[*a].push_back(*b);
  return {};
}

std::expected<std::vector<size_t>, std::string> WorkflowGraph::topological_order() const {
  const auto by_name = [this](size_t x, size_t y) { return names_[x] < names_[y]; };
  std::vector<size_t> incoming(names_.size(), 0);
  for (const auto& succ : successors_) {
    for (size_t s : succ) ++incoming[s];
  }
  std::vector<size_t> sources;
  for (size_t n = 0; n < names_.size(); ++n) {
    if (incoming[n] == 0) sources.push_back(n);
  }
  std::stable_sort(sources.begin(), sources.end(), by_name);
  // The queue is first in, first out, so names are ordered only within the sources and within each
  // group one node releases. With a -> b, a -> c, b -> e and c -> d the order is a, b, c, e, d: b
  // is taken before c and so releases e first.
  std::deque<size_t> ready(sources.begin(), sources.end());
  std::vector<size_t> order;
  order.reserve(names_.size());
  while (!ready.empty()) {
    const size_t n = ready.front();
    ready.pop_front();
    order.push_back(n);
    // Sorted as a copy, because path() follows the stored edge order.
    std::vector<size_t> succ = successors_[n];
    std::stable_sort(succ.begin(), succ.end(), by_name);
    for (size_t s : succ) {
      if (--incoming[s] == 0) ready.push_back(s);
    }
  }
  // A node on a cycle, or reachable from one, keeps a nonzero count and never enters the queue, so
  // the order comes out short.
  if (order.size() < names_.size()) return std::unexpected("Graph contains a cycle");
  return order;
}

Result<std::vector<OrderedStep>> load_workflow_dag(std::string_view document) {
  // Checked ahead of the parser so that bad bytes get their own message form with a byte index.
  if (auto bad = utf8_fault(document)) return fail(dag_fault("workflow DAG is not valid UTF-8: ", *bad));
  OrderedJson doc;
  try {
    doc = OrderedJson::parse(document);
  } catch (const OrderedJson::exception& e) {
    return fail(dag_fault("failed to deserialize workflow DAG: ", e.what()));
  }
  auto record = dag_from_json(doc);
  if (!record) return fail(dag_fault("failed to deserialize workflow DAG: ", record.error()));

  WorkflowGraph graph;
  // All nodes go in before any edge, since add_edge refuses a name it cannot find. Only names and
  // edge ends are used from here on; payloads, weights and labels were checked for shape and are
  // then dropped.
  for (const DagNodeRecord& n : record->nodes) {
    if (auto added = graph.add_node(n.name); !added) return fail(dag_fault("failed to build DAG: ", added.error()));
  }
  std::vector<std::vector<std::string>> predecessors(graph.size());
  for (const DagEdgeRecord& e : record->edges) {
    if (auto added = graph.add_edge(e.from, e.to); !added) {
      return fail(dag_fault("failed to build DAG: ", added.error()));
    }
    // The lookup can be dereferenced because add_edge has just succeeded for this name. A repeated
    // edge lists its predecessor again.
    predecessors[*graph.find(e.to)].push_back(e.from);
  }
  auto order = graph.topological_order();
  if (!order) return fail(dag_fault("topological sort failed: ", order.error()));
  std::vector<OrderedStep> out;
  out.reserve(order->size());
  // Each node occurs once in the order, so its predecessor list can be moved out.
  for (size_t n : *order) out.push_back(OrderedStep{graph.name(n), std::move(predecessors[n])});
  return out;
}

// --- step metadata ---

namespace {

// The keys of one step's member, in order.
constexpr RecordField<StepMetadata> kStepFields[] = {
    {"task_name", &StepMetadata::task_name},
    {"queue", &StepMetadata::queue},
    {"args_template", &StepMetadata::args_template},
    {"kwargs_template", &StepMetadata::kwargs_template},
    {"max_retries", &StepMetadata::max_retries},
    {"timeout_ms", &StepMetadata::timeout_ms},
    {"priority", &StepMetadata::priority},
    {"fan_out", &StepMetadata::fan_out},
    {"fan_in", &StepMetadata::fan_in},
    {"condition", &StepMetadata::condition},
    {"gate", &StepMetadata::gate},
    {"sub_workflow", &StepMetadata::sub_workflow},
    {"compensate", &StepMetadata::compensate},
    {"cache", &StepMetadata::cache},
};

// Absent fields are left out, never written as null.
std::string write_step(const StepMetadata& m) {
  DocWriter w;
  write_present_fields(w, m, std::span<const RecordField<StepMetadata>>(kStepFields));
  return std::move(w).finish();
}

}  // namespace

std::string write_step_metadata_map(const StepMetadataMap& steps) {
  DocWriter w;
  // The map iterates in byte order of step names, so equal maps give identical documents.
  for (const auto& [name, meta] : steps) w.raw(name, write_step(meta));
  return std::move(w).finish();
}

std::expected<StepMetadataMap, std::string> read_step_metadata_map(std::string_view document) {
  DocReader r(document);
  StepMetadataMap out;
  DocStatus st = r.read_map([&](std::string key) -> DocStatus {
    static constexpr auto kStepDefs = field_defs(kStepFields);
    // A fresh value for each step: when a name repeats, the later step inherits nothing from the
    // earlier one.
    StepMetadata m;
    // The index handed to the callback selects the row of kStepFields, so the definitions must be
    // derived from that same table.
    TARVON_DOC_TRY(r.read_struct("StepMetadata", kStepDefs, 1,
                                 [&](size_t i) { return read_described_field(r, m, kStepFields[i]); }));
    out.insert_or_assign(std::move(key), std::move(m));
    return {};
  });
  // The check for trailing text runs only after a successful read, so an earlier fault is not
  // overwritten.
  if (st) st = r.finish();
  if (!st) return std::unexpected(st.error().text());
  return out;
}

Result<StepMetadataMap> parse_step_metadata_map(std::string_view document) {
  auto read = read_step_metadata_map(document);
  // The "invalid JSON: " wording covers every reading fault, including well-formed JSON whose step
  // lacks task_name.
  if (!read) return fail(invalid_step_metadata("invalid JSON: " + read.error()));
  return std::move(*read);
}

}  // namespace tarvon
