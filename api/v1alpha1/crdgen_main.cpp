// Writes one CRD manifest per kind into the directory given as the only
// argument (deploy/crds in the source tree).
#include <cstdio>
#include <fstream>
#include <string>

#include "api/v1alpha1/crd.h"
#include "api/v1alpha1/register.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrin-crdgen <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const auto& r : api::v1alpha1::Resources()) {
    const std::string path = dir + "/" + api::v1alpha1::CrdFileName(r);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << api::v1alpha1::CrdYaml(r);
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
