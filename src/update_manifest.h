// The signed envelope's verification and the records it fills.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_util.h"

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

// Bounds, tokenizes and verifies `envelope` (signature over the decoded
// payload bytes with the build's public key), then checks every header field
// and file entry for `domain` and, when not empty, `channel`. On false `error`
// holds one fixed sentence and `manifest` is to be discarded.
bool VerifyAndParseEnvelope(const std::vector<uint8_t>& envelope, UpdateDomain domain, const std::u16string& channel,
                            UpdateManifest& manifest, std::u16string& error);

// The same checks under another public key: the release tool verifies what
// it made with the key it was given, before the key is built into a program.
bool VerifyAndParseEnvelopeWithKey(const std::vector<uint8_t>& envelope, const uint8_t public_key[32],
                                   UpdateDomain domain, const std::u16string& channel, UpdateManifest& manifest,
                                   std::u16string& error);
