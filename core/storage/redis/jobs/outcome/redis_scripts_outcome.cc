#include "core/storage/redis/jobs/outcome/redis_scripts_outcome.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "core/base/text_forms.h"
#include "core/records/job.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile completion, job_errors_purge, dead_letter_move, step_end;
}  // namespace redis_lua

const StoreScript& CompletionCall::script() {
  return store_script<redis_lua::completion>();
}

void CompletionElementArgs::pack(ScriptArgs& out) const {
  out.arg("id", id);
  out.arg("job", job);
  out.arg("claim", claim);
  out.arg("read", read);
  out.arg("read_at", read_at ? std::to_string(*read_at) : std::string());
  out.flag("fenced", fenced);
  out.arg("owner", owner);
  out.arg("attempt", attempt);
  out.flag("ns_given", ns.has_value());
  out.arg("ns", ns.value_or(""));
  out.arg("epoch", epoch ? std::to_string(*epoch) : std::string());
  out.arg("dependents", dependents);
  out.arg("staged", staged.value_or(""));
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

namespace {

// The count of an element's fields before its commands (the ELEMENT line's
// names but its commands).
size_t completion_element_width() {
  static const size_t width = [] {
    ScriptArgs names = ScriptArgs::recording();
    CompletionElementArgs{}.pack(names);
    return names.arg_names().size() - 1;
  }();
  return width;
}

// The elements of a completion call in the script's shaped form
// (completion.lua's header says it): the values every element of a shape
// shares travel once, the others once per element. A batch's elements
// share their commands' names and counts, the keys of the sets and indexes
// they write and most fields, so an element sends its id, its keys, its
// documents and little else.
struct ShapedElements {
  std::vector<std::string> shapes, elements;
};

// A shape's layout gives a slot as one character, from "1" on.
constexpr size_t kMaxSlots = 255 - '0';

// The layout of the shape of elements `in` (of `flat`, each of the same
// commands): per position its slot, 0 for a value of the shape; and each
// slot's first position.
struct ShapeLayout {
  std::vector<size_t> slot;
  std::vector<size_t> slot_first;
};

ShapeLayout shape_layout(const std::vector<std::vector<std::string>>& flat, const std::vector<size_t>& in) {
  const std::vector<std::string>& first = flat[in.front()];
  ShapeLayout out;
  out.slot.assign(first.size(), 0);
  std::unordered_map<std::string_view, std::vector<size_t>> slots_by_value;
  for (size_t p = 0; p < first.size(); ++p) {
    if (std::all_of(in.begin() + 1, in.end(), [&](size_t e) { return flat[e][p] == first[p]; })) continue;
    // A value equal to an earlier slot's in every element shares it.
    std::vector<size_t>& same = slots_by_value[first[p]];
    for (size_t q : same) {
      if (std::all_of(in.begin() + 1, in.end(), [&](size_t e) { return flat[e][p] == flat[e][q]; })) {
        out.slot[p] = out.slot[q];
        break;
      }
    }
    if (out.slot[p] == 0) {
      out.slot_first.push_back(p);
      out.slot[p] = out.slot_first.size();
      same.push_back(p);
    }
  }
  return out;
}

ShapedElements shape_elements(const std::vector<CompletionElementArgs>& elements) {
  const size_t width = completion_element_width();
  std::vector<std::vector<std::string>> flat;
  flat.reserve(elements.size());
  for (const CompletionElementArgs& e : elements) {
    ScriptArgs a;
    e.pack(a);
    flat.push_back(std::move(a).take_args());
  }
  // Elements of one shape: the same commands (names and counts).
  std::unordered_map<std::string, size_t> shape_of_form;
  std::vector<std::vector<size_t>> members;
  for (size_t e = 0; e < flat.size(); ++e) {
    const std::vector<std::string>& v = flat[e];
    std::string form = std::to_string(v.size());
    for (size_t p = width; p + 1 < v.size();) {
      form.append(1, '\0').append(v[p]).append(1, '\0').append(v[p + 1]);
      p += static_cast<size_t>(parse_unsigned_decimal(v[p]).value_or(0)) + 1;
    }
    auto [it, added] = shape_of_form.try_emplace(std::move(form), members.size());
    if (added) members.emplace_back();
    members[it->second].push_back(e);
  }
  // A shape of more slots than a layout can name: an element a shape.
  std::vector<ShapeLayout> layouts;
  std::vector<std::vector<size_t>> shapes;
  std::vector<size_t> shape_of(elements.size());
  for (std::vector<size_t>& in : members) {
    ShapeLayout layout = shape_layout(flat, in);
    if (layout.slot_first.size() > kMaxSlots) {
      for (size_t e : in) {
        shape_of[e] = shapes.size();
        shapes.push_back({e});
        layouts.push_back(shape_layout(flat, shapes.back()));
      }
      continue;
    }
    for (size_t e : in) shape_of[e] = shapes.size();
    shapes.push_back(std::move(in));
    layouts.push_back(std::move(layout));
  }
  ShapedElements out;
  for (size_t s = 0; s < shapes.size(); ++s) {
    std::vector<std::string>& first = flat[shapes[s].front()];
    const ShapeLayout& layout = layouts[s];
    std::string codes;
    codes.reserve(first.size());
    for (size_t slot : layout.slot) codes.push_back(static_cast<char>('0' + slot));
    out.shapes.push_back(std::to_string(first.size()));
    out.shapes.push_back(std::to_string(layout.slot_first.size()));
    out.shapes.push_back(std::move(codes));
    for (size_t p = 0; p < first.size(); ++p) {
      if (layout.slot[p] == 0) out.shapes.push_back(std::move(first[p]));
    }
  }
  // Runs of elements of one shape, in the batch's order.
  for (size_t e = 0; e < flat.size();) {
    const size_t s = shape_of[e];
    size_t end = e;
    while (end < flat.size() && shape_of[end] == s) ++end;
    out.elements.push_back(std::to_string(s + 1));
    out.elements.push_back(std::to_string(end - e));
    for (; e < end; ++e) {
      for (size_t p : layouts[s].slot_first) out.elements.push_back(std::move(flat[e][p]));
    }
  }
  return out;
}

}  // namespace

void CompletionCall::pack(ScriptArgs& out) const {
  out.arg("mode", all ? "all" : "each");
  out.arg("running_word", std::string(job_status_document_word(JobStatus::Running)));
  out.arg("element_count", element_count);
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  ShapedElements shaped = shape_elements(elements);
  out.arg("shape_args", static_cast<int64_t>(shaped.shapes.size()));
  out.list("shapes...", std::move(shaped.shapes));
  out.list("elements...", std::move(shaped.elements));
}

const StoreScript& JobErrorsPurgeCall::script() {
  return store_script<redis_lua::job_errors_purge>();
}

void JobErrorsPurgeCall::pack(ScriptArgs& out) const {
  out.key("job_errors", job_errors);
  out.key("jobs_with_errors", jobs_with_errors);
  out.arg("cutoff", cutoff);
  out.arg("id", id);
}

const StoreScript& DeadLetterMoveCall::script() {
  return store_script<redis_lua::dead_letter_move>();
}

void DeadLetterMoveCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.arg("id", id);
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("reason", reason);
  out.arg("ns_given", ns ? "1" : "0");
  out.arg("ns", ns.value_or(""));
  out.arg("pending_word", std::string(job_status_document_word(JobStatus::Pending)));
  out.arg("cancelled_word", std::string(job_status_document_word(JobStatus::Cancelled)));
  out.arg("pending_set", pending_set);
  out.arg("archived_cancelled_set", archived_cancelled_set);
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

const StoreScript& WorkflowStepEndCall::script() { return store_script<redis_lua::step_end>(); }

void WorkflowStepEndCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("guard", guard);
  out.key("run", run);
  out.key("node", node);
  out.arg("id", id);
  out.arg("read_document", read_document);
  out.arg("run_state", run_state);
  out.arg("node_end", node_end);
  out.arg("node_error", node_error);
  out.arg("command_count", static_cast<int64_t>(commands.size()));
  out.commands("commands...", commands);
}

}  // namespace tarvon
