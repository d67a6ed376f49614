/*
 * Renders objects as the meta.k8s.io/v1 Table that server-side printing returns. ToTable chooses
 * the column definitions: the fixed event columns when IsEvent holds, otherwise a Name column
 * followed by Columns(info). It then builds one Row per list item, or a single Row for a lone
 * object. Row fills cells either from EventCells or from the object's name plus one Cell per
 * column. Cell evaluates the column's JSONPath through EvalJsonPath, which parses it into Steps
 * with ParsePath and walks the JSON with Eval. Date cells become ages via AgeOf and HumanDuration
 * measured against the caller's now, so the output depends only on its inputs.
 */
#include "devcluster/table.h"

#include <cstdio>

#include "support/timefmt.h"

namespace devcluster {
namespace {

// Shared by the Name column of ordinary tables and the last event column.
constexpr std::string_view kNameDescription =
    "Name must be unique within a namespace. Is required when creating resources, although some resources may allow "
    "a client to request the generation of an appropriate name automatically. Name is primarily intended for "
    "creation idempotence and configuration definition. Cannot be updated. More info: "
    "https://kubernetes.io/docs/concepts/overview/working-with-objects/names#names";
constexpr std::string_view kAgeDescription =
    "CreationTimestamp is a timestamp representing the server time when this object was created. It is not "
    "guaranteed to be set in happens-before order across separate operations. Clients may not set this value. It "
    "is represented in RFC3339 form and is in UTC.\n\nPopulated by the system. Read-only. Null for lists. More "
    "info: https://git.k8s.io/community/contributors/devel/sig-architecture/api-conventions.md#metadata";

// The Name column is not part of this list; ToTable and Row add it in front, so a resource without
// printer columns ends up with Name and Age.
std::vector<PrinterColumn> Columns(const ResourceInfo& info) {
  if (!info.printer_columns.empty()) return info.printer_columns;
  PrinterColumn age;
  age.name = "Age";
  age.type = "date";
  age.description = std::string(kAgeDescription);
  age.json_path = ".metadata.creationTimestamp";
  return {age};
}

// One step of a path: a member name, an index, or a filter [?(@.k=="v")].
struct Step {
  enum Kind { kMember, kIndex, kFilter, kWildcard } kind = kMember;
  std::string name;  // member name, or the filter's key path
  // Negative indexes count from the end of the array; Eval resolves them.
  long index = 0;
  std::string value;  // filter value
};

// Appends one Step per segment and returns false on any form it does not handle; the caller then
// discards the partial steps. Accepted segments are .name, [*], [n], ['key'] or ["key"], and
// [?(@.k=="v")]. For example, ".spec.items[1].name" becomes member spec, member items, index 1,
// member name.
bool ParsePath(std::string_view path, std::vector<Step>& steps) {
  // Printer columns may be written with or without braces: "{.a.b}".
  if (path.size() >= 2 && path.front() == '{' && path.back() == '}') path = path.substr(1, path.size() - 2);
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
      std::size_t start = i;
      while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
      // Rejects an empty name, as in ".." or a trailing dot.
      if (i == start) return false;
      steps.push_back(Step{Step::kMember, std::string(path.substr(start, i - start)), 0, ""});
    } else if (path[i] == '[') {
      std::size_t close = path.find(']', i);
      if (close == std::string_view::npos) return false;
      std::string_view inner = path.substr(i + 1, close - i - 1);
      i = close + 1;
      if (inner == "*") {
        steps.push_back(Step{Step::kWildcard, "", 0, ""});
      } else if (inner.starts_with("?(@.") && inner.ends_with(")")) {
        // Drops the four-character "?(@." prefix and the closing parenthesis: ?(@.type=="Ready")
        // leaves type=="Ready", which is split into key type and value Ready.
        std::string_view cond = inner.substr(4, inner.size() - 5);
        std::size_t eq = cond.find("==");
        if (eq == std::string_view::npos) return false;
        std::string_view key = cond.substr(0, eq);
        std::string_view value = cond.substr(eq + 2);
        // Quotes are stripped only when both ends carry the same quote. An unquoted value stays as
        // written and is compared with ScalarText, so ==3 matches the number 3.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        steps.push_back(Step{Step::kFilter, std::string(key), 0, std::string(value)});
      } else if (inner.size() >= 2 && (inner.front() == '\'' || inner.front() == '"') &&
                 inner.back() == inner.front()) {
        steps.push_back(Step{Step::kMember, std::string(inner.substr(1, inner.size() - 2)), 0, ""});
      } else {
        // Reads an optional minus sign and decimal digits. A lone "-", an empty index or any other
        // character, such as the x in [x], fails the whole path. Stopping once n exceeds one
        // million keeps n * 10 far from overflow.
        long n = 0;
        bool neg = false;
        std::size_t k = 0;
        if (!inner.empty() && inner[0] == '-') {
          neg = true;
          k = 1;
        }
        if (k == inner.size()) return false;
        for (; k < inner.size(); ++k) {
          if (inner[k] < '0' || inner[k] > '9' || n > 1000000) return false;
          n = n * 10 + (inner[k] - '0');
        }
        steps.push_back(Step{Step::kIndex, "", neg ? -n : n, ""});
      }
    } else {
      // Every segment must begin with '.' or '[', so "spec" without its leading dot is rejected.
      return false;
    }
  }
  return true;
}

// Walks a dotted key path through nested objects only and returns a pointer into j, or nullptr
// when a segment is missing or the current value is not an object; "metadata.name" gives
// &j["metadata"]["name"]. It has no brackets or indexes, so filter keys are limited to plain
// dotted names.
const Json* Member(const Json& j, std::string_view dotted) {
  const Json* cur = &j;
  std::size_t start = 0;
  while (start <= dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    std::string key(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

// Strings lose their quotes while every other value becomes its JSON text, so 3 becomes "3" and
// true becomes "true"; both filters and joined results rely on this.
std::string ScalarText(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

// Walks depth-first. Each branch that consumes all steps appends a pointer to its value, in
// document order. A step that does not fit the current value drops its branch silently, so a path
// that matches nothing leaves out empty rather than failing.
void Eval(const Json& cur, const std::vector<Step>& steps, std::size_t i, std::vector<const Json*>& out) {
  if (i == steps.size()) {
    out.push_back(&cur);
    return;
  }
  const Step& s = steps[i];
  switch (s.kind) {
    case Step::kMember:
      if (cur.is_object()) {
        auto it = cur.find(s.name);
        if (it != cur.end()) Eval(*it, steps, i + 1, out);
      }
      return;
    case Step::kIndex:
      if (cur.is_array()) {
        long n = static_cast<long>(cur.size());
        // With two elements, -1 resolves to 1 and -3 to -1, which the range check then skips.
        long idx = s.index < 0 ? n + s.index : s.index;
        if (idx >= 0 && idx < n) Eval(cur[static_cast<std::size_t>(idx)], steps, i + 1, out);
      }
      return;
    case Step::kWildcard:
      if (cur.is_array() || cur.is_object()) {
        // On an object the wildcard visits its values, not its keys.
        for (const auto& e : cur) Eval(e, steps, i + 1, out);
      }
      return;
    case Step::kFilter:
      if (cur.is_array()) {
        for (const auto& e : cur) {
          const Json* m = Member(e, s.name);
          // Elements lacking the key or holding null there never match. A matching element, not
          // its member, feeds the next step, so [?(@.type=="Ready")].status reads status from the
          // element itself.
          if (m != nullptr && !m->is_null() && ScalarText(*m) == s.value) Eval(e, steps, i + 1, out);
        }
      }
      return;
  }
}

// Returns "<unknown>" for a missing or non-string value and "<invalid>" for text ParseRFC3339
// rejects. Otherwise the difference is truncated to whole seconds, so a timestamp in the future
// yields a negative duration that HumanDuration renders as "0s" or "<invalid>".
std::string AgeOf(const Json& timestamp, std::chrono::system_clock::time_point now) {
  if (!timestamp.is_string()) return "<unknown>";
  auto t = support::ParseRFC3339(timestamp.get<std::string>());
  if (!t) return "<invalid>";
  return HumanDuration(std::chrono::duration_cast<std::chrono::seconds>(now - *t));
}

Json Cell(const PrinterColumn& c, const Json& object, std::chrono::system_clock::time_point now) {
  Json v = EvalJsonPath(object, c.json_path);
  if (v.is_null()) return c.type == "date" ? Json("<unknown>") : Json(nullptr);
  if (c.type == "date") return AgeOf(v, now);
  if (c.type == "integer") return v.is_number_integer() ? v : Json(nullptr);
  if (c.type == "number") return v.is_number() ? v : Json(nullptr);
  if (c.type == "boolean") return v.is_boolean() ? v : Json(nullptr);
  if (c.type == "string") return v.is_string() ? v : Json(v.dump());
  return v;
}

// ---- Events: the server's own printer, for both event versions -------------

bool IsEvent(const ResourceInfo& info) {
  // A custom resource named events does not count; only the built-in resource in the core group or
  // events.k8s.io gets the event printer.
  return !info.custom && info.resource.resource == "events" &&
         (info.resource.group.empty() || info.resource.group == "events.k8s.io");
}

// Defines the ten event columns in the order EventCells fills them, so the two must change
// together. Priority 1 marks the columns shown only in wide output, and every column is typed
// string.
Json EventColumns() {
  const char* kLastSeen = "The time at which the most recent occurrence of this event was recorded.";
  const char* kType = "Type of this event (Normal, Warning), new types could be added in the future";
  const char* kReason =
      "This should be a short, machine understandable string that gives the reason for the transition into the "
      "object's current status.";
  const char* kObject = "The object that this event is about.";
  const char* kSubobject =
      "If referring to a piece of an object instead of an entire object, this string should contain a valid "
      "JSON/Go field access statement, such as desiredState.manifest.containers[2]. For example, if the object "
      "reference is to a container within a pod, this would take on a value like: \"spec.containers{name}\" "
      "(where \"name\" refers to the name of the container that triggered the event) or if no container name is "
      "specified \"spec.containers[2]\" (container with index 2 in this pod). This syntax is chosen only to have "
      "some well-defined way of referencing a part of an object.";
  const char* kSource = "The component reporting this event. Should be a short machine understandable string.";
  const char* kMessage = "A human-readable description of the status of this operation.";
  const char* kFirstSeen = "The time at which the event was first recorded. (Time of server receipt is in TypeMeta.)";
  const char* kCount = "The number of times this event has occurred.";
  auto col = [](const char* name, const char* description, int priority, const char* format = "") {
    return Json{{"name", name}, {"type", "string"}, {"format", format}, {"description", description},
                {"priority", priority}};
  };
  return Json::array({col("Last Seen", kLastSeen, 0), col("Type", kType, 0), col("Reason", kReason, 0),
                      col("Object", kObject, 0), col("Subobject", kSubobject, 1), col("Source", kSource, 1),
                      col("Message", kMessage, 0), col("First Seen", kFirstSeen, 1), col("Count", kCount, 1),
                      col("Name", std::string(kNameDescription).c_str(), 1, "name")});
}

// A field of an event in whichever version it is written.
const Json& EventField(const Json& ev, const char* core, const char* events_v1) {
  // Static, so the returned reference stays valid after the call.
  static const Json kNull;
  if (auto it = ev.find(core); it != ev.end()) return *it;
  if (auto it = ev.find(events_v1); it != ev.end()) return *it;
  return kNull;
}

std::string EventText(const Json& ev, const char* core, const char* events_v1) {
  const Json& v = EventField(ev, core, events_v1);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Yields an empty string for a non-object reference, a missing key or a non-string value, so event
// rows never fail on partial references.
std::string RefText(const Json& ref, const char* key) {
  auto it = ref.is_object() ? ref.find(key) : ref.end();
  return ref.is_object() && it != ref.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Trims spaces, tabs and line breaks at both ends, so " audit " becomes "audit" and an all-blank
// message becomes empty.
std::string Trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// First Seen is the age of firstTimestamp, or of eventTime when that is not a string. Last Seen
// defaults to First Seen unless lastTimestamp is a string. A series object overrides both Last
// Seen, from lastObservedTime, and Count. For an eventTime 150 seconds before now and a series
// lastObservedTime 30 seconds before now, the row shows Last Seen 30s and First Seen 2m30s.
Json EventCells(const Json& ev, std::chrono::system_clock::time_point now) {
  const Json& first_ts = EventField(ev, "firstTimestamp", "deprecatedFirstTimestamp");
  const Json& last_ts = EventField(ev, "lastTimestamp", "deprecatedLastTimestamp");
  const std::string first = first_ts.is_string() ? AgeOf(first_ts, now) : AgeOf(EventField(ev, "eventTime", ""), now);
  std::string last = last_ts.is_string() ? AgeOf(last_ts, now) : first;
  const Json& count_field = EventField(ev, "count", "deprecatedCount");
  std::int64_t count = count_field.is_number_integer() ? count_field.get<std::int64_t>() : 0;
  const Json& series = EventField(ev, "series", "");
  if (series.is_object()) {
    // A series without lastObservedTime makes Last Seen "<unknown>", and one without an integer
    // count gives 0.
    last = AgeOf(series.contains("lastObservedTime") ? series["lastObservedTime"] : Json(), now);
    count = series.contains("count") && series["count"].is_number_integer() ? series["count"].get<std::int64_t>() : 0;
  } else if (count == 0) {
    count = 1;  // singleton events have no count in the new API
  }
  const Json& ref = EventField(ev, "involvedObject", "regarding");
  std::string kind = RefText(ref, "kind");
  // The kind is lowercased for the Object column. Pod with name p gives "pod/p", a kind without a
  // name gives just "configmap", and an empty reference gives "".
  for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string target = RefText(ref, "name").empty() ? kind : kind + "/" + RefText(ref, "name");
  const Json& source = EventField(ev, "source", "deprecatedSource");
  std::string component = RefText(source, "component");
  // An empty source component falls back to reportingComponent or reportingController, and an
  // empty host to reportingInstance. The Source cell is "component, host", or the component alone.
  if (component.empty()) component = EventText(ev, "reportingComponent", "reportingController");
  std::string host = RefText(source, "host");
  if (host.empty()) host = EventText(ev, "reportingInstance", "");
  const Json* name = Member(ev, "metadata.name");
  // The order must match EventColumns. The message comes from message or, in the events.k8s.io
  // form, note.
  return Json::array({last, EventText(ev, "type", ""), EventText(ev, "reason", ""), target,
                      RefText(ref, "fieldPath"), host.empty() ? component : component + ", " + host,
                      Trimmed(EventText(ev, "message", "note")), first, count,
                      name != nullptr && name->is_string() ? *name : Json("")});
}

// For resources other than events, the cells are the name followed by one Cell per column,
// matching the definitions ToTable emits. The include setting decides the row's object member: the
// whole object, a PartialObjectMetadata wrapping its metadata (an empty object when it has none),
// or no member at all for kNone.
Json Row(const ResourceInfo& info, const std::vector<PrinterColumn>& cols, const Json& object, IncludeObject include,
         std::chrono::system_clock::time_point now) {
  Json cells;
  if (IsEvent(info)) {
    cells = EventCells(object, now);
  } else {
    cells = Json::array();
    const Json* name = Member(object, "metadata.name");
    cells.push_back(name != nullptr && name->is_string() ? *name : Json(""));
    for (const auto& c : cols) cells.push_back(Cell(c, object, now));
  }
  Json row{{"cells", cells}};
  if (include == IncludeObject::kObject) {
    row["object"] = object;
  } else if (include == IncludeObject::kMetadata) {
    Json meta = object.contains("metadata") ? object["metadata"] : Json::object();
    row["object"] = Json{{"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", meta}};
  }
  return row;
}

}  // namespace

// Matching is case-sensitive; any other value fails with a 400 BadRequest listing the accepted
// values.
support::Result<IncludeObject> ParseIncludeObject(std::string_view text) {
  if (text.empty() || text == "Metadata") return IncludeObject::kMetadata;
  if (text == "None") return IncludeObject::kNone;
  if (text == "Object") return IncludeObject::kObject;
  return support::Fail("includeObject: Unsupported value: \"" + std::string(text) +
                           "\": supported values: \"Metadata\", \"None\", \"Object\"",
                       400, "BadRequest");
}

// Switches to a coarser unit as the duration grows. Below two minutes it prints whole seconds;
// below ten minutes, minutes and seconds; below three hours, minutes alone; below eight hours,
// hours and minutes; below two days, hours. Below eight days it prints days and hours; below two
// years, days; below eight years, 365-day years with leftover days; beyond that, years alone. A
// delta of -1 still prints "0s", so one second of clock skew reads as zero.
std::string HumanDuration(std::chrono::seconds d) {
  const long long seconds = d.count();
  char buf[64];
  if (seconds < -1) return "<invalid>";
  if (seconds < 0) return "0s";
  if (seconds < 60 * 2) {
    std::snprintf(buf, sizeof(buf), "%llds", seconds);
    return buf;
  }
  // For example, 150 seconds gives 2 minutes with 30 left over, printed "2m30s".
  const long long minutes = seconds / 60;
  if (minutes < 10) {
    const long long s = seconds % 60;
    if (s == 0) std::snprintf(buf, sizeof(buf), "%lldm", minutes);
    else std::snprintf(buf, sizeof(buf), "%lldm%llds", minutes, s);
    return buf;
  }
  if (minutes < 60 * 3) {
    std::snprintf(buf, sizeof(buf), "%lldm", minutes);
    return buf;
  }
  const long long hours = seconds / 3600;
  if (hours < 8) {
    const long long m = minutes % 60;
    // Zero remainders are dropped, so exactly 3 hours prints "3h" rather than "3h0m".
    if (m == 0) std::snprintf(buf, sizeof(buf), "%lldh", hours);
    else std::snprintf(buf, sizeof(buf), "%lldh%lldm", hours, m);
  } else if (hours < 48) {
    std::snprintf(buf, sizeof(buf), "%lldh", hours);
  } else if (hours < 24 * 8) {
    const long long h = hours % 24;
    if (h == 0) std::snprintf(buf, sizeof(buf), "%lldd", hours / 24);
    else std::snprintf(buf, sizeof(buf), "%lldd%lldh", hours / 24, h);
  } else if (hours < 24 * 365 * 2) {
    std::snprintf(buf, sizeof(buf), "%lldd", hours / 24);
  } else if (hours < 24 * 365 * 8) {
    const long long dy = (hours / 24) % 365;
    if (dy == 0) std::snprintf(buf, sizeof(buf), "%lldy", hours / 24 / 365);
    else std::snprintf(buf, sizeof(buf), "%lldy%lldd", hours / 24 / 365, dy);
  } else {
    std::snprintf(buf, sizeof(buf), "%lldy", hours / 24 / 365);
  }
  return buf;
}

// Returns null when the path does not parse or matches nothing. A single match returns the matched
// value itself with its type, so ".spec.replicas" stays the number 3.
Json EvalJsonPath(const Json& object, std::string_view path) {
  std::vector<Step> steps;
  if (!ParsePath(path, steps)) return nullptr;
  std::vector<const Json*> found;
  Eval(object, steps, 0, found);
  if (found.empty()) return nullptr;
  if (found.size() == 1) return *found[0];
  // Several results print as one comma-separated cell, as kubectl shows them.
  std::string joined;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i) joined += ",";
    joined += ScalarText(*found[i]);
  }
  return joined;
}

// Anything with an "items" array is treated as a list and gets one row per item; everything else
// is a single object. The list's resourceVersion and remainingItemCount are copied whenever
// present, and continue only when it is a non-empty string, so a page without more data carries no
// continue token.
Json ToTable(const ResourceInfo& info, const Json& object_or_list, IncludeObject include,
             std::chrono::system_clock::time_point now) {
  // Computed for events too, though Row ignores it there.
  const std::vector<PrinterColumn> cols = Columns(info);
  Json defs = Json::array();
  if (IsEvent(info)) {
    defs = EventColumns();
  } else {
    defs.push_back(Json{{"name", "Name"},
                        {"type", "string"},
                        {"format", "name"},
                        {"description", kNameDescription},
                        {"priority", 0}});
    for (const auto& c : cols) {
      defs.push_back(Json{{"name", c.name},
                          {"type", c.type},
                          {"format", c.format},
                          {"description", c.description},
                          {"priority", c.priority}});
    }
  }
  Json rows = Json::array();
  Json meta = Json::object();
  if (object_or_list.contains("items") && object_or_list["items"].is_array()) {
    for (const auto& item : object_or_list["items"]) rows.push_back(Row(info, cols, item, include, now));
    if (object_or_list.contains("metadata") && object_or_list["metadata"].is_object()) {
      const Json& lm = object_or_list["metadata"];
      if (lm.contains("resourceVersion")) meta["resourceVersion"] = lm["resourceVersion"];
      if (lm.contains("continue") && lm["continue"].is_string() && !lm["continue"].get<std::string>().empty()) {
        meta["continue"] = lm["continue"];
      }
      if (lm.contains("remainingItemCount")) meta["remainingItemCount"] = lm["remainingItemCount"];
    }
  } else {
    rows.push_back(Row(info, cols, object_or_list, include, now));
    // A single object's own resourceVersion becomes the Table's, when it has one.
    const Json* rv = Member(object_or_list, "metadata.resourceVersion");
    if (rv != nullptr) meta["resourceVersion"] = *rv;
  }
  return Json{{"kind", "Table"},
              {"apiVersion", "meta.k8s.io/v1"},
              {"metadata", meta},
              {"columnDefinitions", defs},
              {"rows", rows}};
}

}  // namespace devcluster
