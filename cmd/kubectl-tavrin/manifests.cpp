/*
 * Turns files, folders and standard input into PolicyManifest records. Each path is read: folders
 * recursively, filtered by extension and sorted. Its text is parsed into YAML documents, and each
 * mapping document goes to AddObject, which unrolls `kind: List` items and keeps only ToolPolicy
 * objects of the resource's group. For each kept object it records the shared file text and parsed
 * document, the object's JSON pointer within the document, the members the kind's schema lacks,
 * and either the decoded object or the decode error. Read and parse failures become InputError
 * entries instead of stopping the load, so later paths are still read.
 */
#include "cmd/kubectl-tavrin/manifests.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "api/v1alpha1/codec.h"
#include "api/v1alpha1/crd.h"
#include "support/file.h"

namespace kubectl_tavrin {
namespace {

namespace fs = std::filesystem;
namespace v1 = api::v1alpha1;
using Json = nlohmann::json;

// Only the last extension counts, compared case-sensitively, so "a.YAML" and "a.yaml.bak" are both
// skipped.
bool ManifestFile(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".yaml" || ext == ".yml" || ext == ".json";
}

// Walks `value` along the structural `schema` and collects members it does
// not declare (objects without properties or with additionalProperties take
// any key; metadata is the API server's).
void UnknownFields(const v1::OrderedJson& schema, const Json& value, const std::string& pointer,
                   const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  // A key listed in properties is descended into. An unlisted key is reported only when the schema
  // has neither additionalProperties nor x-kubernetes-preserve-unknown-fields. Without properties,
  // an object-valued additionalProperties schema is applied to every value, with the key shown in
  // brackets (labels[app]).
  if (value.is_object()) {
    const auto props = schema.find("properties");
    const auto extra = schema.find("additionalProperties");
    for (const auto& [k, v] : value.items()) {
      // Pointer and dotted path grow side by side: key acton under rules item 0 yields pointer
      // /spec/rules/0/acton and path spec.rules[0].acton.
      const std::string child = pointer + "/" + support::yaml::PointerToken(k);
      const std::string child_path = path.empty() ? k : path + "." + k;
      if (props != schema.end()) {
        const auto p = props->find(k);
        if (p != props->end()) {
          UnknownFields(*p, v, child, child_path, out);
        } else if (extra == schema.end() && !schema.value("x-kubernetes-preserve-unknown-fields", false)) {
          out.emplace_back(child, child_path);
        }
      } else if (extra != schema.end() && extra->is_object()) {
        UnknownFields(*extra, v, child, path + "[" + k + "]", out);
      }
    }
  } else if (value.is_array()) {
    const auto items = schema.find("items");
    // An array whose schema has no items is not inspected, and scalars fall through both branches,
    // so neither is ever reported.
    if (items == schema.end()) return;
    for (std::size_t i = 0; i < value.size(); ++i) {
      UnknownFields(*items, value[i], pointer + "/" + std::to_string(i), path + "[" + std::to_string(i) + "]", out);
    }
  }
}

// Built on first use and then shared by every AddObject call of the process.
const v1::OrderedJson& ToolPolicySchema() {
  static const v1::OrderedJson schema = v1::KindSchema(v1::ToolPolicy::GetResource());
  return schema;
}

void AddObject(Loaded& out, const std::string& file, const std::shared_ptr<const std::string>& text,
               const std::shared_ptr<const support::yaml::Document>& doc, const std::string& pointer,
               const Json& obj, const std::string& default_namespace) {
  // Non-object entries, such as a scalar among a List's items, are dropped without an error.
  if (!obj.is_object()) return;
  // Lists recurse, nested Lists included, and each item's pointer gains /items/i so later
  // positions land inside that item.
  if (obj.value("kind", Json()).is_string() && obj["kind"] == "List" && obj.contains("items") &&
      obj["items"].is_array()) {
    for (std::size_t i = 0; i < obj["items"].size(); ++i) {
      AddObject(out, file, text, doc, pointer + "/items/" + std::to_string(i), obj["items"][i], default_namespace);
    }
    return;
  }
  const auto kind = obj.find("kind");
  const auto api_version = obj.find("apiVersion");
  // Any other kind is skipped silently; it is neither a policy nor an input error.
  if (kind == obj.end() || *kind != "ToolPolicy") return;
  // The group plus "/" must prefix apiVersion, so any version of the group is accepted, while a
  // group that merely starts with the same letters is not.
  if (api_version == obj.end() || !api_version->is_string() ||
      api_version->get<std::string>().rfind(v1::ToolPolicy::GetResource().group + "/", 0) != 0) {
    return;  // another group's ToolPolicy
  }
  PolicyManifest m;
  m.text = text;
  m.doc = doc;
  m.pointer = pointer;
  // The object's own position serves as the manifest's position and as the "first at" of duplicate
  // reports.
  const support::yaml::Mark at = doc->At(pointer);
  m.at = Position{file, at.line, at.column};
  // Runs on the object as written, before the namespace is defaulted, so a filled-in namespace is
  // never reported.
  UnknownFields(ToolPolicySchema(), obj, "", "", m.unknown_fields);
  // The copy is what gets decoded with the default namespace; the parsed document stays as written
  // for position lookups.
  Json copy = obj;
  if (copy.contains("metadata") && copy["metadata"].is_object()) {
    const Json& md = copy["metadata"];
    if (md.contains("name") && md["name"].is_string()) m.name = md["name"].get<std::string>();
    // A missing, null or empty namespace takes the default, as kubectl's -n does. A non-string
    // namespace is left in place, and namespace_ then stays empty.
    if (!md.contains("namespace") || md["namespace"].is_null() ||
        (md["namespace"].is_string() && md["namespace"].get<std::string>().empty())) {
      copy["metadata"]["namespace"] = default_namespace;
    }
    if (copy["metadata"]["namespace"].is_string()) m.namespace_ = copy["metadata"]["namespace"].get<std::string>();
  }
  // A manifest that fails to decode is still kept, with decode_error, so the check can report it
  // at its own position.
  auto decoded = v1::FromJson<v1::ToolPolicy>(copy);
  if (decoded) {
    m.object = std::move(decoded).value();
  } else {
    m.decode_error = decoded.error().message;
  }
  out.policies.push_back(std::move(m));
}

void LoadText(Loaded& out, const std::string& file, std::string content, const std::string& default_namespace) {
  auto text = std::make_shared<const std::string>(std::move(content));
  support::yaml::Mark bad;
  auto docs = support::yaml::ParseDocuments(*text, &bad);
  if (!docs) {
    // The position goes in front; the parser's text follows it.
    std::string why = docs.error().message;
    if (bad.line > 0 && why.rfind("line ", 0) == 0 && why.find(": ") != std::string::npos) {
      why = why.substr(why.find(": ") + 2);
    }
    // A syntax error rejects the whole file: none of its documents is loaded, not even those
    // before the error.
    out.errors.push_back(InputError{Position{file, bad.line, bad.column}, "YAML syntax error: " + why});
    return;
  }
  for (auto& d : *docs) {
    auto doc = std::make_shared<const support::yaml::Document>(std::move(d));
    // A non-mapping document is reported at its start, and the file's other documents are still
    // loaded.
    if (!doc->value.is_object()) {
      out.errors.push_back(
          InputError{Position{file, doc->start.line, doc->start.column}, "a manifest must be a YAML mapping"});
      continue;
    }
    AddObject(out, file, text, doc, "", doc->value, default_namespace);
  }
}

void LoadFile(Loaded& out, const std::string& file, const std::string& default_namespace) {
  // Counted before reading, so an unreadable file still appears in the summary's file count.
  ++out.files;
  auto read = support::ReadFile(file, "manifest");
  if (!read) {
    out.errors.push_back(InputError{Position{file, 0, 0}, read.error().message});
    return;
  }
  LoadText(out, file, std::move(read).value(), default_namespace);
}

}  // namespace

Position PolicyManifest::Where(const std::string& relative) const {
  // relative is appended to the object's pointer: "/metadata/name" of the third List item resolves
  // /items/2/metadata/name.
  const support::yaml::Mark m = doc->At(pointer + relative);
  return Position{at.file, m.line, m.column};
}

Position PolicyManifest::Key(const std::string& relative) const {
  auto k = doc->keys.find(pointer + relative);
  // Falls back to the value's position when no key mark exists or its line is 0.
  if (k == doc->keys.end() || k->second.line == 0) return Where(relative);
  return Position{at.file, k->second.line, k->second.column};
}

Loaded LoadToolPolicies(const std::vector<std::string>& paths, const std::string& default_namespace,
                        std::istream* stdin_stream) {
  Loaded out;
  for (const std::string& path : paths) {
    std::error_code ec;
    // Each "-" drains the stream to its end, so a second "-" gets only what is left.
    if (path == "-") {
      ++out.files;
      std::string text;
      if (stdin_stream != nullptr) {
        text.assign(std::istreambuf_iterator<char>(*stdin_stream), std::istreambuf_iterator<char>());
      }
      // Only a null stream or badbit counts as failure; the eof and fail bits set by reading to
      // the end do not.
      if (stdin_stream == nullptr || stdin_stream->bad()) {
        out.errors.push_back(InputError{Position{"<stdin>", 0, 0}, "read manifests from standard input failed"});
        continue;
      }
      LoadText(out, "<stdin>", std::move(text), default_namespace);
    } else if (fs::is_directory(path, ec)) {
      std::vector<std::string> files;
      // Iteration stops at the first error. Everything found in that folder is then discarded and
      // a single error is reported.
      for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file(ec) && ManifestFile(it->path())) files.push_back(it->path().string());
      }
      if (ec) {
        out.errors.push_back(InputError{Position{path, 0, 0}, "read folder " + path + ": " + ec.message()});
        continue;
      }
      // Sorting by full path string gives an order that does not depend on the filesystem's
      // enumeration.
      std::sort(files.begin(), files.end());
      for (const auto& f : files) LoadFile(out, f, default_namespace);
    } else {
      LoadFile(out, path, default_namespace);
    }
  }
  return out;
}

}  // namespace kubectl_tavrin
