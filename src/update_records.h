// The records a verified manifest fills. They sit below the path policy and
// the manifest parser alike, so that the policy can judge a whole manifest
// without the two modules including each other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_arguments.h"

// One file of a verified release.
struct UpdateFileEntry {
  std::u16string path;  // relative to the game root, `\` separated, allowed by the domain's policy
  uint64_t size = 0;    // 1 .. 134217728
  std::string sha256;   // 64 lowercase hex digits
  std::u16string url;   // base_url + the path as the manifest wrote it
  bool restart = true;  // carried along; nothing depends on it
};

// A manifest that passed every check of VerifyAndParseEnvelope.
struct UpdateManifest {
  UpdateDomain domain = UpdateDomain::Legacy;
  std::u16string channel;
  std::string release_id;
  uint64_t sequence = 0;
  std::u16string base_url;
  std::vector<UpdateFileEntry> files;
};
