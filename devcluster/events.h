// File: events.h
//
// Events are one resource served in two versions, as on a real API server:
// core `v1` Events and `events.k8s.io/v1` Events are two views of the same
// stored objects. They are stored in the core form, and the events.k8s.io
// view renames fields on the way in and out:
//
//   note <-> message                regarding <-> involvedObject
//   reportingController <-> reportingComponent
//   deprecatedSource <-> source     deprecatedCount <-> count
//   deprecatedFirstTimestamp <-> firstTimestamp
//   deprecatedLastTimestamp <-> lastTimestamp
//   series, related, reportingInstance, eventTime, action, type, reason: same
//
// Request bodies are read as the typed object: unknown fields are dropped
// (and reported), a wrong JSON type or a malformed time is a 400 with the
// server's decoding message, times are rewritten in UTC as the server writes
// them. Validation follows the server: the legacy rules for every write, the
// strict ones (eventTime required, deprecated fields unset, immutable fields)
// for writes through events.k8s.io.
//
//   Json stored;
//   if (auto bad = EventFromView(EventView::kEventsV1, body, &stored, &unknown)) return *bad;
//   Json shown = EventToView(EventView::kEventsV1, stored);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/errors.h"
#include "kube/meta.h"

namespace devcluster {

enum class EventView { kCore, kEventsV1 };

// Reads a request body of `view` into the stored form. `unknown` gets the
// dotted paths of fields the type does not have. std::nullopt on success.
std::optional<kube::ApiStatus> EventFromView(EventView view, const kube::Json& body, kube::Json* stored,
                                             std::vector<std::string>* unknown);

// The stored event as a client of `view` sees it.
kube::Json EventToView(EventView view, const kube::Json& stored);

// The server's checks of an event being created (`old` null) or updated,
// written through `view`. Field names in causes are those of the core form,
// as the server reports them.
std::vector<kube::StatusCause> ValidateEvent(EventView view, const kube::Json& stored, const kube::Json* old);

// The stored field a field-selector label of `view` selects on, or
// std::nullopt when the label is not supported.
std::optional<std::string> EventFieldLabel(EventView view, std::string_view label);

// The value of a stored field label (as returned by EventFieldLabel) of a
// stored event. "source" is the source component, or the reporting
// controller when there is none.
std::string EventFieldValue(const kube::Json& stored, std::string_view label);

// Go's time.Parse with the layout RFC 3339 (`micro` false: metav1.Time) or
// RFC 3339 with exactly six fraction digits (`micro` true: metav1.MicroTime),
// returning the instant in UTC as the server writes it back. On failure
// `*error` gets Go's message ("parsing time \"x\" as \"...\": cannot parse ...").
std::optional<std::string> ParseApiTime(std::string_view text, bool micro, std::string* error);

}  // namespace devcluster
