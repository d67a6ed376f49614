// File: locate.h
//
// Where in its manifest a validation message of the operator points: the
// message names the policy, the rule (by name or "#i"), the member and often
// the offending value; this finds that member's line and column. A Cedar
// diagnostic ("<policy>.cedar:L:C: ...") is placed at its own line and
// column inside the manifest's `cedar` text where the text's layout allows
// (literal block scalars, single-line scalars), else at the `cedar` member.
#pragma once

#include <string>

#include "cmd/kubectl-tavrin/manifests.h"

namespace kubectl_tavrin {

// The JSON pointer (relative to the object) of what `message` is about.
std::string PointerOf(const PolicyManifest& m, const std::string& message);

// The position in the file of what `message` is about.
Position Locate(const PolicyManifest& m, const std::string& message);

// The JSON pointer of a decoder path ("spec.rules[0].when[1].arg").
std::string PointerOfPath(const std::string& path);

}  // namespace kubectl_tavrin
