/*
 * Converts Event objects between a core v1 view, an events.k8s.io/v1 view and one stored form in
 * core layout, and reproduces the server's Go-style error text. EventFromView looks up each body
 * key in a per-view FieldSpec table, type-checks it through ReadField and collects unknown keys,
 * then Canonical fills in the fields the stored form always carries. EventToView renames stored
 * keys back for the events view. ValidateEvent applies the shared legacy rules, then create or
 * update rules for the events view only. ParseApiTime follows Go's time.Parse for the two API
 * layouts and returns normalized UTC text.
 */
#include "devcluster/events.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>

#include "devcluster/codec.h"
#include "support/timefmt.h"

namespace devcluster {
namespace {

using kube::ApiStatus;
using kube::Json;
using kube::StatusCause;

// ---- Typed reading of request bodies ----------------------------------------

enum class Ty { kString, kInt32, kTime, kMicroTime, kRef, kSource, kSeries };

// One request-body field: its key in the view, the key it is stored under, and the type that picks
// ReadField's branch.
struct FieldSpec {
  std::string_view name;    // in the view
  std::string_view stored;  // in the stored (core) form
  Ty type;
};

// The core view's names equal the stored names; lookup is by name, so order does not matter.
constexpr std::array<FieldSpec, 14> kCoreFields{{
    {"involvedObject", "involvedObject", Ty::kRef},
    {"reason", "reason", Ty::kString},
    {"message", "message", Ty::kString},
    {"source", "source", Ty::kSource},
    {"firstTimestamp", "firstTimestamp", Ty::kTime},
    {"lastTimestamp", "lastTimestamp", Ty::kTime},
    {"count", "count", Ty::kInt32},
    {"type", "type", Ty::kString},
    {"eventTime", "eventTime", Ty::kMicroTime},
    {"series", "series", Ty::kSeries},
    {"action", "action", Ty::kString},
    {"related", "related", Ty::kRef},
    {"reportingComponent", "reportingComponent", Ty::kString},
    {"reportingInstance", "reportingInstance", Ty::kString},
}};

// The events view renames several stored fields, e.g. "note" is stored as "message", "regarding"
// as "involvedObject" and "deprecatedCount" as "count".
constexpr std::array<FieldSpec, 14> kEventsFields{{
    {"eventTime", "eventTime", Ty::kMicroTime},
    {"series", "series", Ty::kSeries},
    {"reportingController", "reportingComponent", Ty::kString},
    {"reportingInstance", "reportingInstance", Ty::kString},
    {"action", "action", Ty::kString},
    {"reason", "reason", Ty::kString},
    {"regarding", "involvedObject", Ty::kRef},
    {"related", "related", Ty::kRef},
    {"note", "message", Ty::kString},
    {"type", "type", Ty::kString},
    {"deprecatedSource", "source", Ty::kSource},
    {"deprecatedFirstTimestamp", "firstTimestamp", Ty::kTime},
    {"deprecatedLastTimestamp", "lastTimestamp", Ty::kTime},
    {"deprecatedCount", "count", Ty::kInt32},
}};

// Keys accepted inside an ObjectReference; EventFieldLabel also uses them to allow selector labels
// on reference subfields.
constexpr std::array<std::string_view, 7> kRefFields{"kind",       "namespace",       "name",     "uid",
                                                     "apiVersion", "resourceVersion", "fieldPath"};

// Any view other than kCore gets the events.k8s.io table.
const std::span<const FieldSpec> Fields(EventView view) {
  if (view == EventView::kCore) return kCoreFields;
  return kEventsFields;
}

// Compact JSON without ASCII escaping; invalid UTF-8 is replaced instead of making dump throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Every decode failure becomes a bad-request status behind the server's fixed prefix.
ApiStatus Undecodable(std::string_view why) {
  return kube::BadRequestStatus("Event in version \"v1\" cannot be handled as a Event: " + std::string(why));
}

// How encoding/json names a JSON value it cannot store: "string", "number",
// "number 1.5" (into an integer), "bool", "object", "array".
std::string JsonKind(const Json& v, bool into_int) {
  // Checks run from string down to number, and anything else reports as "null"; for example, 1.5
  // read into an int32 reads "number 1.5".
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_number()) return into_int ? "number " + Dump(v) : "number";
  return "null";
}

// Yields e.g. "json: cannot unmarshal bool into Go struct field Event.reason of type string".
ApiStatus TypeError(const Json& v, bool into_int, std::string_view go_struct, const std::string& path,
                    std::string_view go_type) {
  return Undecodable("json: cannot unmarshal " + JsonKind(v, into_int) + " into Go struct field " +
                     std::string(go_struct) + "." + path + " of type " + std::string(go_type));
}

// A struct of string fields (ObjectReference, EventSource): the non-empty ones.
std::optional<ApiStatus> ReadStrings(const Json& v, std::span<const std::string_view> names,
                                     std::string_view go_struct, const std::string& path, Json* out,
                                     std::vector<std::string>* unknown) {
  *out = Json::object();
  // The caller has already checked that v is an object. Unknown keys are recorded with their path,
  // e.g. "regarding.foo", and the loop goes on. Nulls and empty strings leave no key. The first
  // non-string value aborts the read.
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = false;
    // A linear scan is enough for lists of two or seven names.
    for (std::string_view n : names) known = known || n == it.key();
    if (!known) {
      unknown->push_back(path + "." + it.key());
      continue;
    }
    if (it->is_null()) continue;
    if (!it->is_string()) return TypeError(*it, false, go_struct, path + "." + it.key(), "string");
    if (!it->get_ref<const std::string&>().empty()) (*out)[it.key()] = *it;
  }
  return std::nullopt;
}

// Only JSON integers pass; a float such as 1.5 or an out-of-range value such as 2147483648 yields
// the int32 type error.
std::optional<ApiStatus> ReadInt32(const Json& v, std::string_view go_struct, const std::string& path,
                                   std::int64_t* out) {
  if (v.is_number_integer()) {
    // Unsigned values are compared as uint64 so that a huge positive number cannot wrap into range
    // through the int64 conversion.
    const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= INT32_MAX
                                             : v.get<std::int64_t>() >= INT32_MIN && v.get<std::int64_t>() <= INT32_MAX;
    if (fits) {
      *out = v.get<std::int64_t>();
      return std::nullopt;
    }
  }
  return TypeError(v, true, go_struct, path, "int32");
}

// A non-string names a "Go value" rather than a struct field. A bad string carries ParseApiTime's
// message, and a good one is stored in its normalized form.
std::optional<ApiStatus> ReadTime(const Json& v, bool micro, Json* out) {
  if (!v.is_string()) {
    return Undecodable("json: cannot unmarshal " + JsonKind(v, false) + " into Go value of type string");
  }
  std::string why;
  auto t = ParseApiTime(v.get_ref<const std::string&>(), micro, &why);
  if (!t) return Undecodable(why);
  *out = *t;
  return std::nullopt;
}

// Reads one field of the view into `stored` (under its stored name); zero
// values are left out, as the server's typed encoding leaves them out.
std::optional<ApiStatus> ReadField(EventView view, const FieldSpec& f, const Json& v, Json* stored,
                                   std::vector<std::string>* unknown) {
  // An explicit null counts as absent, so the stored form gets no key for it.
  if (v.is_null()) return std::nullopt;
  const std::string path(f.name);
  const std::string key(f.stored);
  switch (f.type) {
    case Ty::kString:
      if (!v.is_string()) return TypeError(v, false, "Event", path, "string");
      // Empty strings are dropped, so "" and a missing field store the same way.
      if (!v.get_ref<const std::string&>().empty()) (*stored)[key] = v;
      return std::nullopt;
    case Ty::kInt32: {
      std::int64_t n = 0;
      if (auto bad = ReadInt32(v, "Event", path, &n)) return bad;
      // A zero count is omitted, matching the omitted-zero rule above.
      if (n != 0) (*stored)[key] = n;
      return std::nullopt;
    }
    case Ty::kTime:
    case Ty::kMicroTime: {
      Json t;
      // A parsed time is never empty, so it is always stored.
      if (auto bad = ReadTime(v, f.type == Ty::kMicroTime, &t)) return bad;
      (*stored)[key] = std::move(t);
      return std::nullopt;
    }
    case Ty::kRef: {
      // A reference is stored even when every subfield was empty or null, as an empty object.
      if (!v.is_object()) return TypeError(v, false, "Event", path, "v1.ObjectReference");
      Json ref;
      if (auto bad = ReadStrings(v, kRefFields, "ObjectReference", path, &ref, unknown)) return bad;
      (*stored)[key] = std::move(ref);
      return std::nullopt;
    }
    case Ty::kSource: {
      if (!v.is_object()) return TypeError(v, false, "Event", path, "v1.EventSource");
      static constexpr std::array<std::string_view, 2> kSource{"component", "host"};
      Json src;
      if (auto bad = ReadStrings(v, kSource, "EventSource", path, &src, unknown)) return bad;
      (*stored)[key] = std::move(src);
      return std::nullopt;
    }
    // Series is read by hand because its subfields mix an int32 and a micro-time; any other subkey
    // is recorded as unknown.
    case Ty::kSeries: {
      if (!v.is_object()) return TypeError(v, false, "Event", path, "v1.EventSeries");
      Json series = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it.key() == "count") {
          if (it->is_null()) continue;
          std::int64_t n = 0;
          if (auto bad = ReadInt32(*it, "EventSeries", path + ".count", &n)) return bad;
          // A zero series count is left out, like other zero values.
          if (n != 0) series["count"] = n;
        } else if (it.key() == "lastObservedTime") {
          if (it->is_null()) continue;
          Json t;
          if (auto bad = ReadTime(*it, true, &t)) return bad;
          series["lastObservedTime"] = std::move(t);
        } else if (view == EventView::kCore && it.key() == "state") {
          // Removed from the core type; old clients still send it.
          unknown->push_back(path + ".state");
        } else {
          // The path prefix is the view's field name, e.g. "series.foo".
          unknown->push_back(path + "." + it.key());
        }
      }
      (*stored)[key] = std::move(series);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Missing keys and non-object inputs both give a reference to one static null. Calls can therefore
// chain, as in At(At(ev, "metadata"), "namespace"), without checks or copies.
const Json& At(const Json& j, const char* key) {
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// Non-strings and missing keys read as "".
std::string Str(const Json& j, const char* key) {
  const Json& v = At(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Non-integers and missing keys read as 0, so an absent count compares equal to zero.
std::int64_t Int(const Json& j, const char* key) {
  const Json& v = At(j, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

// The stored form with every field the core type always writes.
Json Canonical(const Json& meta, const Json& fields) {
  // The envelope is fixed to core v1 whatever view the body came from.
  Json out = {{"apiVersion", "v1"}, {"kind", "Event"}, {"metadata", meta}};
  auto obj_or_empty = [&](const char* k) {
    const Json& v = At(fields, k);
    return v.is_object() ? v : Json::object();
  };
  auto copy_if = [&](const char* k) {
    if (const Json& v = At(fields, k); !v.is_null()) out[k] = v;
  };
  // involvedObject and source always appear, as empty objects when absent or not objects.
  out["involvedObject"] = obj_or_empty("involvedObject");
  copy_if("reason");
  copy_if("message");
  out["source"] = obj_or_empty("source");
  // The timestamps and eventTime are assigned even when null, so the key exists with a null value;
  // the copy_if fields appear only when present.
  out["firstTimestamp"] = At(fields, "firstTimestamp");
  out["lastTimestamp"] = At(fields, "lastTimestamp");
  copy_if("count");
  copy_if("type");
  out["eventTime"] = At(fields, "eventTime");
  // In series, a zero count is dropped, but lastObservedTime is always written, null if it was
  // missing.
  if (const Json& s = At(fields, "series"); s.is_object()) {
    Json series = Json::object();
    if (Int(s, "count") != 0) series["count"] = Int(s, "count");
    series["lastObservedTime"] = At(s, "lastObservedTime");
    out["series"] = std::move(series);
  }
  copy_if("action");
  copy_if("related");
  // The reporting fields are always written, as "" when absent.
  out["reportingComponent"] = Str(fields, "reportingComponent");
  out["reportingInstance"] = Str(fields, "reportingInstance");
  return out;
}

// ---- Go's formatting of values in field errors --------------------------------

std::string GoQuote(std::string_view s) { return Dump(Json(std::string(s))); }

// Prints all seven fields in Go struct order, with absent ones as "", e.g.
// core.ObjectReference{Kind:"Pod", Namespace:"", Name:"a", ...}.
std::string GoRef(const Json& ref) {
  static constexpr std::array<std::pair<const char*, const char*>, 7> kGoNames{{{"kind", "Kind"},
                                                                                 {"namespace", "Namespace"},
                                                                                 {"name", "Name"},
                                                                                 {"uid", "UID"},
                                                                                 {"apiVersion", "APIVersion"},
                                                                                 {"resourceVersion", "ResourceVersion"},
                                                                                 {"fieldPath", "FieldPath"}}};
  std::string out = "core.ObjectReference{";
  for (std::size_t i = 0; i < kGoNames.size(); ++i) {
    // The separator is left off only before the first field.
    out += (i ? ", " : "") + std::string(kGoNames[i].second) + ":" + GoQuote(Str(ref, kGoNames[i].first));
  }
  return out + "}";
}

// Both fields are always shown, as "" when missing.
std::string GoSource(const Json& src) {
  return "core.EventSource{Component:" + GoQuote(Str(src, "component")) + ", Host:" + GoQuote(Str(src, "host")) + "}";
}

// time.Time's String(): "2006-01-02 15:04:05.999999999 -0700 MST" in UTC.
std::string GoTime(const Json& t) {
  // A null or absent time prints as Go's zero time.
  if (!t.is_string()) return "0001-01-01 00:00:00 +0000 UTC";
  std::string s = t.get<std::string>();  // canonical: ...THH:MM:SS[.ffffff]Z
  // Text too short for the normalized layout is returned unchanged rather than sliced out of
  // bounds.
  if (s.size() < 20) return s;
  // Takes the date, then the clock after the 'T'.
  std::string out = s.substr(0, 10) + " " + s.substr(11, 8);
  // Trailing zeros are trimmed as Go does: ".120000" prints as ".12", and ".000000" prints no
  // fraction.
  if (s[19] == '.') {
    // The length minus 21 skips the '.' and drops the final 'Z'.
    std::string frac = s.substr(20, s.size() - 21);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
  }
  return out + " +0000 UTC";
}

// The shown value is passed in preformatted: quoted strings, Go struct text or Go time text.
StatusCause Immutable(const std::string& field, const std::string& shown) {
  return {"FieldValueInvalid", "Invalid value: " + shown + ": field is immutable", field};
}

// The message always shows "" as the value, whatever the field really holds.
StatusCause InvalidEmpty(const std::string& field, const std::string& detail) {
  return {"FieldValueInvalid", "Invalid value: \"\": " + detail, field};
}

StatusCause Required(const std::string& field) { return {"FieldValueRequired", "Required value", field}; }

// The rules every event meets, whichever version wrote it.
void LegacyValidate(EventView view, const Json& ev, std::vector<StatusCause>& causes) {
  // Both namespaces read as "" when missing.
  const std::string ns = Str(At(ev, "metadata"), "namespace");
  const std::string involved_ns = Str(At(ev, "involvedObject"), "namespace");
  auto ns_mismatch = [&] {
    causes.push_back({"FieldValueInvalid",
                      "Invalid value: " + GoQuote(involved_ns) + ": does not match event.namespace",
                      "involvedObject.namespace"});
  };
  // Without an eventTime, an empty involved namespace requires the event namespace to be empty or
  // "default"; otherwise the two must match. No reporting checks follow.
  if (At(ev, "eventTime").is_null()) {
    if (involved_ns.empty() ? !(ns.empty() || ns == "default") : ns != involved_ns) ns_mismatch();
    return;
  }
  // With an eventTime, an empty involved namespace is allowed only in "default" or "kube-system".
  // A non-empty one is not compared here.
  if (involved_ns.empty() && ns != "default" && ns != "kube-system") ns_mismatch();
  // The stored key is always reportingComponent, but errors name the field as the view spells it.
  const std::string controller_field = view == EventView::kCore ? "reportingComponent" : "reportingController";
  const std::string controller = Str(ev, "reportingComponent");
  // An empty controller can produce both a Required cause and any QualifiedNameErrors messages for
  // "".
  if (controller.empty()) causes.push_back(Required(controller_field));
  for (const std::string& msg : QualifiedNameErrors(controller)) {
    causes.push_back({"FieldValueInvalid", "Invalid value: " + GoQuote(controller) + ": " + msg, controller_field});
  }
  // Lengths are counted in bytes of the stored string, and an overlong value is reported through
  // InvalidEmpty.
  auto limited = [&](const char* key, const char* field, std::size_t limit, bool required) {
    const std::string v = Str(ev, key);
    if (required && v.empty()) causes.push_back(Required(field));
    if (v.size() > limit) {
      causes.push_back(InvalidEmpty(field, "can have at most " + std::to_string(limit) + " characters"));
    }
  };
  limited("reportingInstance", "reportingInstance", 128, true);
  limited("action", "action", 128, true);
  limited("reason", "reason", 128, true);
  // The message is the only optional field, with the larger limit of 1024.
  limited("message", "message", 1024, false);
}

// Runs only when a series object exists; a missing count reads as 0 and fails the "at least 2"
// rule.
void ValidateSeries(const Json& ev, std::vector<StatusCause>& causes) {
  const Json& s = At(ev, "series");
  if (!s.is_object()) return;
  if (Int(s, "count") < 2) causes.push_back(InvalidEmpty("series.count", "should be at least 2"));
  if (At(s, "lastObservedTime").is_null()) causes.push_back(Required("series.lastObservedTime"));
}

// ---- Go's time.Parse for the two API layouts ----------------------------------

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
// Both layouts appear only in error text; the parser below checks each element by hand.
constexpr std::string_view kMicroLayout = "2006-01-02T15:04:05.000000Z07:00";

// Empty input is rejected, so a short slice never passes as digits.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A parse failure leaves 0; every caller passes only digits it has already checked.
int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// On success, returns normalized UTC text with 'Z', plus a six-digit fraction when micro is set.
// On failure, it writes Go's message to *error, which must not be null, and returns nullopt.
std::optional<std::string> ParseApiTime(std::string_view text, bool micro, std::string* error) {
  const std::string_view layout = micro ? kMicroLayout : kLayout;
  const std::string quoted = GoQuote(text);
  std::string_view v = text;
  // rest is the unparsed remainder, elem the layout element that failed.
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    *error = "parsing time " + quoted + " as \"" + std::string(layout) + "\": cannot parse " + GoQuote(rest) +
             " as \"" + std::string(elem) + "\"";
    return std::nullopt;
  };
  // Range errors name the element without the layout.
  auto range = [&](std::string_view what) {
    *error = "parsing time " + quoted + ": " + std::string(what) + " out of range";
    return std::nullopt;
  };
  // Consumes one expected character, or leaves v as it was.
  auto literal = [&](char c) {
    if (v.empty() || v.front() != c) return false;
    v.remove_prefix(1);
    return true;
  };
  // Fixed-width numbers; the hour may have one digit, as in Go.
  auto number = [&](std::size_t width, bool fixed, int* out) {
    // A fixed number needs exactly width digits; a non-fixed one takes 1 to width digits.
    std::size_t n = 0;
    while (n < width && n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    if (n == 0 || (fixed && n < width)) return false;
    *out = Num(v.substr(0, n));
    v.remove_prefix(n);
    return true;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  // The year needs four digits, checked without consuming so the error shows the full text.
  if (v.size() < 4 || !Digits(v.substr(0, 4))) return cannot(v, "2006");
  year = Num(v.substr(0, 4));
  v.remove_prefix(4);
  if (!literal('-')) return cannot(v, "-");
  // at keeps the text from the failing element onward for the error message.
  if (std::string_view at = v; !number(2, true, &month)) return cannot(at, "01");
  if (month < 1 || month > 12) return range("month");
  if (!literal('-')) return cannot(v, "-");
  if (std::string_view at = v; !number(2, true, &day)) return cannot(at, "02");
  // Only 1 to 31 is checked here; ymd.ok() later rejects days the month lacks.
  if (day < 1 || day > 31) return range("day");
  if (!literal('T')) return cannot(v, "T");
  if (std::string_view at = v; !number(2, false, &hour)) return cannot(at, "15");
  // The hour is not fixed width, so "T9:05:00Z" parses.
  if (hour > 23) return range("hour");
  if (!literal(':')) return cannot(v, ":");
  if (std::string_view at = v; !number(2, true, &minute)) return cannot(at, "04");
  if (minute > 59) return range("minute");
  if (!literal(':')) return cannot(v, ":");
  if (std::string_view at = v; !number(2, true, &second)) return cannot(at, "05");
  if (second > 59) return range("second");
  if (micro) {
    // The micro layout needs '.' or ',' plus exactly six digits. A seventh digit is left for the
    // zone check, which then fails on it.
    if (v.size() < 7 || (v[0] != '.' && v[0] != ',') || !Digits(v.substr(1, 6))) return cannot(v, ".000000");
    micros = Num(v.substr(1, 6));
    v.remove_prefix(7);
  } else if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && v[1] >= '0' && v[1] <= '9') {
    // A fraction the layout does not name is accepted and dropped.
    std::size_t n = 1;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    // Skips the separator and every digit after it.
    v.remove_prefix(n);
  }
  // For example, "-05:30" gives -(5*60+30)*60 = -19800.
  int offset = 0;  // seconds east of UTC
  if (!v.empty() && v.front() == 'Z') {
    v.remove_prefix(1);
  } else {
    // A numeric zone must be exactly sign, two digits, ':' and two digits.
    if (v.size() < 6 || v[3] != ':' || (v[0] != '+' && v[0] != '-') || !Digits(v.substr(1, 2)) ||
        !Digits(v.substr(4, 2))) {
      return cannot(v, "Z07:00");
    }
    const int oh = Num(v.substr(1, 2)), om = Num(v.substr(4, 2));
    // Hours up to 24 and minutes up to 60 are accepted, as the limits are written.
    if (oh > 24) return range("time zone offset hour");
    if (om > 60) return range("time zone offset minute");
    offset = (oh * 60 + om) * 60 * (v[0] == '-' ? -1 : 1);
    v.remove_prefix(6);
  }
  // Anything left after the zone is reported as extra text.
  if (!v.empty()) {
    *error = "parsing time " + quoted + ": extra text: " + GoQuote(v);
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // Catches impossible dates such as the 30th of February, reported as a day out of range.
  if (!ymd.ok()) return range("day");
  // Subtracting the offset converts to UTC; 10:00 at -05:30 becomes 15:30.
  const sys_seconds t = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  std::string out = support::FormatRFC3339(t);
  if (micro) {
    char frac[8];
    // micros is at most 999999, so ".%06d" writes 7 characters plus the terminator into frac[8];
    // the fraction goes in before the string's last character.
    std::snprintf(frac, sizeof frac, ".%06d", micros);
    out.insert(out.size() - 1, frac);
  }
  return out;
}

// The envelope keys are skipped; metadata is taken whole if it is an object, or replaced by an
// empty object.
std::optional<ApiStatus> EventFromView(EventView view, const Json& body, Json* stored,
                                       std::vector<std::string>* unknown) {
  Json fields = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() == "apiVersion" || it.key() == "kind" || it.key() == "metadata") continue;
    const FieldSpec* spec = nullptr;
    // Field names are unique within each table, so at most one spec matches.
    for (const FieldSpec& f : Fields(view)) {
      if (f.name == it.key()) spec = &f;
    }
    if (spec == nullptr) {
      // Unknown top-level keys are recorded without a prefix and do not stop decoding.
      unknown->push_back(it.key());
      continue;
    }
    // The first bad field returns its status, and *stored is left untouched.
    if (auto bad = ReadField(view, *spec, *it, &fields, unknown)) return bad;
  }
  *stored = Canonical(At(body, "metadata").is_object() ? At(body, "metadata") : Json::object(), fields);
  return std::nullopt;
}

// The core view is the stored form itself; only the events view is rebuilt.
Json EventToView(EventView view, const Json& stored) {
  if (view == EventView::kCore) return stored;
  Json out = {{"apiVersion", "events.k8s.io/v1"}, {"kind", "Event"}, {"metadata", At(stored, "metadata")}};
  out["eventTime"] = At(stored, "eventTime");
  if (const Json& s = At(stored, "series"); s.is_object()) {
    // Series count is always written here, as 0 when absent.
    out["series"] = {{"count", Int(s, "count")}, {"lastObservedTime", At(s, "lastObservedTime")}};
  }
  // Empty or missing strings are left out of the events view.
  auto nonempty = [&](const char* from, const char* to) {
    if (std::string v = Str(stored, from); !v.empty()) out[to] = std::move(v);
  };
  nonempty("reportingComponent", "reportingController");
  nonempty("reportingInstance", "reportingInstance");
  nonempty("action", "action");
  nonempty("reason", "reason");
  const Json& regarding = At(stored, "involvedObject");
  // regarding and deprecatedSource are always objects, and the deprecated timestamps are copied
  // even when null.
  out["regarding"] = regarding.is_object() ? regarding : Json::object();
  if (const Json& r = At(stored, "related"); r.is_object()) out["related"] = r;
  nonempty("message", "note");
  nonempty("type", "type");
  const Json& source = At(stored, "source");
  out["deprecatedSource"] = source.is_object() ? source : Json::object();
  out["deprecatedFirstTimestamp"] = At(stored, "firstTimestamp");
  out["deprecatedLastTimestamp"] = At(stored, "lastTimestamp");
  // A zero count is left out, matching how EventFromView drops it.
  if (std::int64_t n = Int(stored, "count"); n != 0) out["deprecatedCount"] = n;
  return out;
}

// A null old means a create; otherwise old is the stored event being replaced.
std::vector<StatusCause> ValidateEvent(EventView view, const Json& ev, const Json* old) {
  std::vector<StatusCause> causes;
  LegacyValidate(view, ev, causes);
  // The core view gets only the shared legacy rules.
  if (view == EventView::kCore) return causes;
  if (old == nullptr) {
    ValidateSeries(ev, causes);
    if (At(ev, "eventTime").is_null()) causes.push_back(Required("eventTime"));
    const std::string type = Str(ev, "type");
    // Any value other than "Normal" or "Warning", including "", is rejected, though the message
    // shows the value as "".
    if (type != "Normal" && type != "Warning") causes.push_back(InvalidEmpty("type", "has invalid value: " + type));
    // The deprecated fields must be unset on create; they are checked by their stored names.
    if (!At(ev, "firstTimestamp").is_null()) causes.push_back(InvalidEmpty("firstTimestamp", "needs to be unset"));
    if (!At(ev, "lastTimestamp").is_null()) causes.push_back(InvalidEmpty("lastTimestamp", "needs to be unset"));
    if (Int(ev, "count") != 0) causes.push_back(InvalidEmpty("count", "needs to be unset"));
    // An empty source object is allowed because Canonical always writes source.
    if (const Json& src = At(ev, "source"); src.is_object() && !src.empty()) {
      causes.push_back(InvalidEmpty("source", "needs to be unset"));
    }
    return causes;
  }
  // Series rules are rechecked only when the series changed.
  if (At(ev, "series") != At(*old, "series")) ValidateSeries(ev, causes);
  // At maps missing keys to null, so a missing key and an explicit null count as the same.
  auto same = [&](const char* key) { return At(ev, key) == At(*old, key); };
  auto string_field = [&](const char* key, const char* field) {
    if (!same(key)) causes.push_back(Immutable(field, GoQuote(Str(ev, key))));
  };
  // Treats a missing reference and {} as equal, since Canonical writes the empty object.
  auto ref_or_empty = [](const Json& j) { return j.is_object() ? j : Json::object(); };
  if (ref_or_empty(At(ev, "involvedObject")) != ref_or_empty(At(*old, "involvedObject"))) {
    causes.push_back(Immutable("involvedObject", GoRef(At(ev, "involvedObject"))));
  }
  string_field("reason", "reason");
  string_field("message", "message");
  if (ref_or_empty(At(ev, "source")) != ref_or_empty(At(*old, "source"))) {
    causes.push_back(Immutable("source", GoSource(At(ev, "source"))));
  }
  if (!same("firstTimestamp")) causes.push_back(Immutable("firstTimestamp", GoTime(At(ev, "firstTimestamp"))));
  if (!same("lastTimestamp")) causes.push_back(Immutable("lastTimestamp", GoTime(At(ev, "lastTimestamp"))));
  // Counts are compared through Int, so a missing count equals 0.
  if (Int(ev, "count") != Int(*old, "count")) causes.push_back(Immutable("count", std::to_string(Int(ev, "count"))));
  // The server compares the reason twice; its message lists it once.
  string_field("reason", "reason");
  string_field("type", "type");
  if (!same("eventTime")) causes.push_back(Immutable("eventTime", GoTime(At(ev, "eventTime"))));
  string_field("action", "action");
  if (!same("related")) {
    const Json& r = At(ev, "related");
    // A related value that is not an object prints as "null".
    causes.push_back(Immutable("related", r.is_object() ? GoRef(r) : "null"));
  }
  // Error names use the events view's spelling of the stored key.
  string_field("reportingComponent", "reportingController");
  string_field("reportingInstance", "reportingInstance");
  return causes;
}

// Maps a field selector label to the stored-form label that EventFieldValue reads, or returns
// nullopt when the view does not support it.
std::optional<std::string> EventFieldLabel(EventView view, std::string_view label) {
  if (label == "metadata.name" || label == "metadata.namespace" || label == "reason" || label == "type") {
    return std::string(label);
  }
  if (view == EventView::kCore) {
    if (label.starts_with("involvedObject.")) {
      for (std::string_view f : kRefFields) {
        // 15 is the length of "involvedObject.", so only the seven reference keys are accepted.
        if (label.substr(15) == f) return std::string(label);
      }
    }
    if (label == "reportingComponent" || label == "source") return std::string(label);
    return std::nullopt;
  }
  if (label.starts_with("regarding.")) {
    for (std::string_view f : kRefFields) {
      // 10 is the length of "regarding."; the label is rewritten to its stored form.
      if (label.substr(10) == f) return "involvedObject." + std::string(f);
    }
  }
  // The events view offers no selector on source.
  if (label == "reportingController") return std::string("reportingComponent");
  return std::nullopt;
}

// Expects a label already mapped by EventFieldLabel; missing values read as "".
std::string EventFieldValue(const Json& stored, std::string_view label) {
  if (label == "source") {
    std::string component = Str(At(stored, "source"), "component");
    // An event with no source component matches on its reporting component instead.
    return component.empty() ? Str(stored, "reportingComponent") : component;
  }
  if (label.starts_with("involvedObject.")) {
    return Str(At(stored, "involvedObject"), std::string(label.substr(15)).c_str());
  }
  if (label == "metadata.name" || label == "metadata.namespace") {
    // 9 is the length of "metadata.", leaving "name" or "namespace".
    return Str(At(stored, "metadata"), std::string(label.substr(9)).c_str());
  }
  // The remaining labels, such as reason, type and reportingComponent, are top-level strings.
  return Str(stored, std::string(label).c_str());
}

}  // namespace devcluster
