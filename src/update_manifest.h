// The signed envelope's verification and the records it fills.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "update_records.h"
#include "update_arguments.h"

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
