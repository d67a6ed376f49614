/*
 * Builds protobuf request bodies by hand with a small writer, wraps them in the "k8s\0" magic and
 * a runtime.Unknown envelope, and checks DecodeProtobufObject against them. The first test decodes
 * one body per supported kind and compares the whole JSON result. The second feeds broken or
 * unsupported bodies and checks that the error text carries both the "protobuf: " prefix and a
 * specific reason. Pb calls chain, so nested messages are built inside-out: an inner Pb is
 * finished before Msg copies its bytes in as a length-delimited field.
 */
#include "devcluster/protobuf.h"

#include <gtest/gtest.h>

#include <string>

namespace devcluster {
namespace {

using Json = nlohmann::json;

// A minimal protobuf writer for building request bodies in tests.
class Pb {
 public:
  // Writes a wire-type-0 field even for zero, e.g. Varint(5, 0) emits 0x28 0x00, so an explicit
  // false or 0 is present on the wire and must survive decoding.
  Pb& Varint(int field, std::uint64_t v) {
    Key(field, 0);
    Raw(v);
    return *this;
  }
  // Wire type 2: key, then the length as a varint, then the bytes themselves; strings, raw bytes
  // and, through Msg, embedded messages all use this form.
  Pb& Bytes(int field, std::string_view s) {
    Key(field, 2);
    Raw(s.size());
    out_.append(s);
    return *this;
  }
  Pb& Msg(int field, const Pb& m) { return Bytes(field, m.out_); }
  // A protobuf map entry is a message with the key in field 1 and the value in field 2; calling
  // Entry twice on one field adds two entries to the same map.
  Pb& Entry(int field, std::string_view k, std::string_view v) { return Msg(field, Pb().Bytes(1, k).Bytes(2, v)); }
  // Appends bytes verbatim with no key or length, for hand-built input.
  Pb& Append(std::string_view raw) {
    out_.append(raw);
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  // The key is the field number shifted left 3 bits OR'd with the wire type, e.g. field 2 with
  // wire type 2 gives 0x12.
  void Key(int field, int wire) { Raw((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire)); }
  // Base-128 varint, low 7 bits first, high bit set on every byte but the last: 300 becomes 0xAC
  // 0x02, and a negative int cast to uint64 takes 10 bytes.
  void Raw(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

// Field 1 of the envelope is typeMeta {apiVersion = 1, kind = 2} and field 2 is raw. The magic is
// built with an explicit length of 4 so that its trailing NUL is kept.
std::string Envelope(std::string_view api_version, std::string_view kind, const Pb& raw) {
  Pb unknown;
  unknown.Msg(1, Pb().Bytes(1, api_version).Bytes(2, kind)).Bytes(2, raw.str());
  return std::string("k8s\0", 4) + unknown.str();
}

// ObjectMeta as typed clients write it: the zero creationTimestamp is an
// empty message, empty strings are present on the wire.
Pb Meta(std::string_view name, std::string_view ns) {
  Pb m;
  // Fields are name 1, generateName 2, namespace 3 and creationTimestamp 8; the expected JSON
  // below shows the empty generateName, the empty namespace and the empty timestamp all omitted.
  m.Bytes(1, name).Bytes(2, "").Bytes(3, ns).Msg(8, Pb());
  return m;
}

TEST(ProtobufDecode, BuiltinKindsReadBackEveryField) {
  struct Case {
    const char* label;
    std::string body;
    Json want;
  };
  // Traced values: Secret bytes "v\0\xff" come back as base64 "dgD/"; Lease renewTime 1714564810 s
  // plus 123456000 ns comes back as "…:10.123456Z"; the Pod priority -5 travels as a 10-byte
  // two's-complement varint and reads back as -5; the NetworkPolicy port is IntOrString with type
  // 0, so intVal 5432 comes out as a JSON number. An explicit 0 or false (Secret immutable,
  // DeleteOptions gracePeriodSeconds) is kept.
  const Case cases[] = {
      {"namespace", Envelope("v1", "Namespace", Pb().Msg(1, Meta("demo", "")).Msg(2, Pb()).Msg(3, Pb())),
       Json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"demo"},"spec":{},"status":{}})")},
      {"configmap",
       Envelope("v1", "ConfigMap",
                Pb().Msg(1, Meta("c", "default").Entry(11, "app", "web")).Entry(2, "a", "b").Entry(2, "c", "d")),
       Json::parse(R"({"apiVersion":"v1","kind":"ConfigMap",
                       "metadata":{"name":"c","namespace":"default","labels":{"app":"web"}},
                       "data":{"a":"b","c":"d"}})")},
      {"secret with bytes and an explicit false",
       Envelope("v1", "Secret",
                Pb().Msg(1, Meta("s", "default")).Entry(2, "k", std::string("v\0\xff", 3)).Bytes(3, "Opaque").Varint(5, 0)),
       Json::parse(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s","namespace":"default"},
                       "data":{"k":"dgD/"},"type":"Opaque","immutable":false})")},
      {"serviceaccount",
       Envelope("v1", "ServiceAccount",
                Pb().Msg(1, Meta("sa", "default")).Msg(3, Pb().Bytes(1, "pull")).Varint(4, 1)),
       Json::parse(R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":"sa","namespace":"default"},
                       "imagePullSecrets":[{"name":"pull"}],"automountServiceAccountToken":true})")},
      {"lease with micro times and a released holder",
       Envelope("coordination.k8s.io/v1", "Lease",
                Pb().Msg(1, Meta("l", "ns")).Msg(2, Pb().Bytes(1, "").Varint(2, 15)
                                                     .Msg(4, Pb().Varint(1, 1714564810).Varint(2, 123456000))
                                                     .Varint(5, 3))),
       Json::parse(R"({"apiVersion":"coordination.k8s.io/v1","kind":"Lease","metadata":{"name":"l","namespace":"ns"},
                       "spec":{"holderIdentity":"","leaseDurationSeconds":15,
                               "renewTime":"2024-05-01T12:00:10.123456Z","leaseTransitions":3}})")},
      {"pod with a container, env from a secret key and a negative int",
       Envelope("v1", "Pod",
                Pb().Msg(1, Meta("p", "default"))
                    .Msg(2, Pb().Msg(2, Pb().Bytes(1, "app").Bytes(2, "busybox").Bytes(3, "sleep").Bytes(3, "3600")
                                            .Msg(7, Pb().Bytes(1, "TOKEN").Msg(3, Pb().Msg(4, Pb().Msg(1, Pb().Bytes(1, "creds")).Bytes(2, "token"))))
                                            .Msg(8, Pb().Msg(2, Pb().Bytes(1, "cpu").Msg(2, Pb().Bytes(1, "100m")))))
                                .Varint(25, static_cast<std::uint64_t>(-5)))),
       Json::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","namespace":"default"},
                       "spec":{"containers":[{"name":"app","image":"busybox","command":["sleep","3600"],
                                              "env":[{"name":"TOKEN","valueFrom":{"secretKeyRef":{"name":"creds","key":"token"}}}],
                                              "resources":{"requests":{"cpu":"100m"}}}],
                               "priority":-5}})")},
      {"network policy with an int-or-string port",
       Envelope("networking.k8s.io/v1", "NetworkPolicy",
                Pb().Msg(1, Meta("np", "default"))
                    .Msg(2, Pb().Msg(1, Pb().Entry(1, "app", "db"))
                                .Msg(2, Pb().Msg(1, Pb().Bytes(1, "TCP").Msg(2, Pb().Varint(1, 0).Varint(2, 5432))))
                                .Bytes(4, "Ingress"))),
       Json::parse(R"({"apiVersion":"networking.k8s.io/v1","kind":"NetworkPolicy","metadata":{"name":"np","namespace":"default"},
                       "spec":{"podSelector":{"matchLabels":{"app":"db"}},
                               "ingress":[{"ports":[{"protocol":"TCP","port":5432}]}],"policyTypes":["Ingress"]}})")},
      {"delete options",
       Envelope("meta.k8s.io/v1", "DeleteOptions",
                Pb().Varint(1, 0).Msg(2, Pb().Bytes(1, "u-1")).Bytes(4, "Foreground").Bytes(5, "All")),
       Json::parse(R"({"apiVersion":"meta.k8s.io/v1","kind":"DeleteOptions","gracePeriodSeconds":0,
                       "preconditions":{"uid":"u-1"},"propagationPolicy":"Foreground","dryRun":["All"]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = DecodeProtobufObject(c.body);
    // ASSERT rather than EXPECT, because the comparison below dereferences the result and must not
    // run on an error.
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want) << got->dump();
  }
}

TEST(ProtobufDecode, MalformedInputIsAnErrorWithAReason) {
  // The truncated case drops the last 3 bytes of this body, so a length prefix points past the
  // end.
  const std::string good = Envelope("v1", "ConfigMap", Pb().Msg(1, Meta("c", "default")));
  struct Case {
    const char* label;
    std::string body;
    const char* want;  // part of the message
  };
  // Traced inputs: 11 bytes of 0xff are longer than the 10-byte varint maximum; "\x02\x00" is key
  // 0x02, which is field 0 with wire type 2; Varint(1, 3) puts a varint where metadata must be a
  // message; nanos 2000000000 is above 999999999.
  const Case cases[] = {
      {"empty", "", "envelope magic"},
      {"json instead", "{\"kind\":\"ConfigMap\"}", "envelope magic"},
      {"truncated", good.substr(0, good.size() - 3), "runs past the end"},
      {"unknown kind", Envelope("apps/v1", "Deployment", Pb()), "cannot be read from protobuf"},
      {"no kind", std::string("k8s\0", 4) + Pb().Bytes(2, "x").str(), "does not name a kind"},
      {"unknown field", Envelope("v1", "ConfigMap", Pb().Bytes(9, "x")), "field 9 of ConfigMap is not supported"},
      {"wrong wire type", Envelope("v1", "ConfigMap", Pb().Varint(1, 3)), "ConfigMap.metadata has wire type varint"},
      {"invalid utf-8", Envelope("v1", "ConfigMap", Pb().Msg(1, Pb().Bytes(1, "\xff"))), "not valid UTF-8"},
      {"overlong varint", std::string("k8s\0", 4) + std::string(11, '\xff'), "varint"},
      {"field number zero", std::string("k8s\0", 4) + std::string("\x02\x00", 2), "invalid field number 0"},
      {"bad timestamp", Envelope("v1", "ConfigMap", Pb().Msg(1, Pb().Msg(8, Pb().Varint(2, 2000000000)))),
       "nanos out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = DecodeProtobufObject(c.body);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.want), std::string::npos) << got.error().message;
    // rfind with position 0 returns 0 only when the message starts with "protobuf: ".
    EXPECT_EQ(got.error().message.rfind("protobuf: ", 0), 0u);
  }
}

}  // namespace
}  // namespace devcluster
